#include "src/main/title.h"

#include "shared-signin/locale.h"
#include "shared-signin/text.h"

#include <optional>

namespace kavlo {
namespace {

constexpr std::string_view kPersianTitle = "آموزش و مهارت\u200Cافزایی";
constexpr std::string_view kEnglishTitle = "Training & Onboarding";

std::optional<std::string> trimmed_env(const char* name)
{
    auto value = shared_signin::env_text(name);
    if (!value)
        return std::nullopt;
    auto trimmed = shared_signin::trim_unicode_space(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

bool persian_interface()
{
    auto language = trimmed_env("LANGUAGE");
    std::optional<std::string> locale;
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
        if ((locale = trimmed_env(name)))
            break;
    if (!locale || *locale == "C" || *locale == "POSIX" || locale->starts_with("C."))
        return false;
    if (language) {
        std::string_view rest = *language;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto piece = shared_signin::trim_unicode_space(rest.substr(0, colon));
            if (!piece.empty())
                return shared_signin::is_persian_locale(piece);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return shared_signin::is_persian_locale(*locale);
}

}

std::string ui_title_for_locale() { return std::string(persian_interface() ? kPersianTitle : kEnglishTitle); }

}
