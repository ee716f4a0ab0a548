// The name helpers: add-on versions and names, window labels and ops, installer names and the speech
// argument list. Input: one line that chooses nothing, the text for every helper.
#include "fuzz_support.h"
#include "src/main/download_slot.h"
#include "src/main/speech.h"
#include "src/main/window_rules.h"
#include "src/tolvex/installed_list.h"

#include <string>

namespace {

bool is_label_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    std::string owned(text);

    auto version = kavlo::tolvex::version_from_name(text);
    // An empty version is a permitted answer for text that holds none. Each check has to let it
    // through, because front() and back() are undefined on an empty string.
    fuzz::require(
        version.empty() || text.find(version) != std::string_view::npos, "the version is part of the name");
    fuzz::require(version.empty() || (version.front() != '.' && version.back() != '.'), "no outer dots");
    for (char c : version)
        fuzz::require((c >= '0' && c <= '9') || c == '.', "digits and dots");
    auto program = kavlo::tolvex::program_name(text);
    fuzz::require(text.starts_with(program), "the program name is a prefix");

    auto label = kavlo::window::clean_window_label(owned);
    // Unlike the version, a label may never be empty: even empty input, or input made only of
    // refused characters, has to produce one.
    fuzz::require(
        !label.empty() && label.size() <= kavlo::window::kMaxWindowLabel, "a label of 1 to 48 characters");
    for (char c : label)
        fuzz::require(is_label_char(c), "label characters");
    (void)kavlo::window::parse_window_op(text);

    // A refused name is a fine outcome. An accepted one must be usable as a single file name: 1 to
    // 128 bytes, not hidden by a leading dot, and without a slash.
    if (auto name = kavlo::sanitize_installer_name(text)) {
        fuzz::require(!name->empty() && name->size() <= 128, "a bounded installer name");
        fuzz::require(name->front() != '.' && name->find('/') == std::string::npos, "no path in the name");
    }

    auto [lang, said] = fuzz::split_line(text);
    auto prefix = kavlo::speech::first_scalars(said, kavlo::speech::kMaxSpokenScalars);
    fuzz::require(said.starts_with(prefix), "the spoken part is a prefix");
    auto part = kavlo::speech::language_part(lang);
    fuzz::require(lang.starts_with(part), "the language part is a prefix");
    // The rate comes from the input's length, so the corpus also sweeps it: 0 bytes give -3.0, 111
    // bytes give 0.0.
    auto argv = kavlo::speech::speak_argv(
        kavlo::speech::rate_value(static_cast<double>(size) / 37.0 - 3.0), std::string(lang), prefix);
    // The size test comes first because size() - 2 would wrap on a shorter list.
    fuzz::require(argv.size() >= 5 && argv[argv.size() - 2] == "--" && argv.back() == prefix,
        "the text comes last, after --");
    return 0;
}
