#include "src/tolvex/launch.h"

#include "shared-signin/text.h"
#include "src/main/process.h"

#include <filesystem>
#include <system_error>

namespace kavlo::tolvex {
namespace {

constexpr std::string_view kWord = "kavlo";
constexpr std::string_view kPersianWord = "\xDA\xA9\xD8\xA7\xD9\x88\xD9\x84\xD9\x88";
// KELVIN SIGN: the one non-ASCII character whose lower-case form is one of the word's letters.
// Persian script has no letter case.
constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";

}

bool names_product(std::string_view path)
{
    std::string lower;
    lower.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path.substr(i).starts_with(kKelvinSign)) {
            lower.push_back('k');
            i += kKelvinSign.size() - 1;
        } else {
            char c = path[i];
            lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return lower.find(kWord) != std::string::npos || lower.find(kPersianWord) != std::string::npos;
}

std::expected<std::string, std::string> check_launch_path(std::string_view path)
{
    auto first = path.find_first_not_of('"');
    std::string_view unquoted = first == std::string_view::npos ? std::string_view() : path.substr(first);
    unquoted = unquoted.substr(0, unquoted.find_last_not_of('"') + 1);
    if (!names_product(unquoted))
        return std::unexpected(std::string("not a Kavlo program"));
    std::string program(unquoted);
    // A NUL would cut the name short: no such file exists.
    if (program.find('\0') != std::string::npos)
        return std::unexpected(std::string("not installed"));
    // The word must hold for the file that will run, not only for the text: "kavlo/../../bin/sh" and
    // a link named after the product must not pass.
    std::error_code error;
    std::string resolved = std::filesystem::canonical(program, error).string();
    if (error)
        return std::unexpected(std::string("not installed"));
    if (!names_product(resolved))
        return std::unexpected(std::string("not a Kavlo program"));
    return resolved;
}

fw::Answer launch_program(std::string_view path)
{
    auto program = check_launch_path(path);
    if (!program)
        return std::unexpected(program.error());
    // The checked path is absolute, so PATH plays no part in what starts.
    auto started = process::start_detached({ *program });
    if (!started)
        return std::unexpected(started.error());
    return nullptr;
}

}
