#include "shared-signin/locale.h"

#include "shared-signin/text.h"

#include <array>

namespace shared_signin {

bool is_persian_locale(std::string_view value)
{
    value = trim_unicode_space(value);
    std::string_view language = value.substr(0, value.find_first_of("-.@_"));
    if (language.empty())
        return false;
    static constexpr std::array<std::string_view, 5> persian = { "fa", "fas", "per", "pes", "prs" };
    std::string lower = ascii_lower(language);
    for (auto code : persian)
        if (lower == code)
            return true;
    return false;
}

}
