#include "src/main/init_script.h"

#include "shared-signin/text.h"

#include <glib.h>
#include <unicode/uchar.h>

#include <memory>

namespace embedded {
extern const std::string_view page_scripts_text;
}

namespace kavlo {
namespace {

// Not printable, or extending the grapheme before it: the Grapheme_Extend property (non-spacing and
// enclosing marks, and such as U+09BE and the half-width sound marks) and the emoji modifiers, which
// grapheme breaking treats alike.
bool needs_unicode_escape(UChar32 c)
{
    if (c == ' ')
        return false;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)
        || u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_EXTEND)
        return true;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return true;
    default:
        return false;
    }
}

std::string hex(unsigned value)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value);
    return out;
}

}

std::string_view page_scripts_text() { return embedded::page_scripts_text; }

std::string quoted_script_literal(std::string_view text)
{
    std::string valid = shared_signin::to_valid_utf8(text);
    std::string out = "\"";
    for (const char* p = valid.c_str(); p < valid.c_str() + valid.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case 0:
            // "\0" before a digit would be read as an octal escape ("\01" is U+0001).
            out += g_ascii_isdigit(p[1]) ? "\\x00" : "\\0";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (needs_unicode_escape(static_cast<UChar32>(c)))
            out += "\\u{" + hex(c) + "}";
        else
            out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    out += '"';
    return out;
}

std::string boot_language()
{
    for (const char* name : { "LC_ALL", "LC_MESSAGES", "LANG" }) {
        auto value = shared_signin::env_text(name);
        if (!value)
            continue;
        std::string_view piece(*value);
        piece = piece.substr(0, piece.find_first_of("_.-@"));
        std::unique_ptr<char, decltype(&g_free)> lower(g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size())), g_free);
        if (std::string_view(lower.get()).size() == 2)
            return lower.get();
    }
    return "";
}

std::string main_window_init_script(std::string_view panel_url, std::string_view boot_lang)
{
    std::string script = "window.__KV_PANEL_URL=" + quoted_script_literal(panel_url) + ";\n";
    script += "window.__KV_BOOT_LANG=" + quoted_script_literal(boot_lang) + ";\n";
    script += page_scripts_text();
    return script;
}

std::string new_window_init_script(std::string_view panel_url)
{
    return "window.__KV_PANEL_URL=" + quoted_script_literal(panel_url) + ";\n" + std::string(page_scripts_text());
}

}
