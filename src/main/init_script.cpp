#include "src/main/init_script.h"

#include "shared-signin/text.h"

#include <glib.h>

#include <memory>

namespace embedded {
extern const std::string_view page_scripts_text;
}

namespace kavlo {
namespace {

bool needs_unicode_escape(gunichar c)
{
    if (c == ' ')
        return false;
    if (g_unichar_ismark(c) && g_unichar_type(c) != G_UNICODE_SPACING_MARK)
        return true;
    switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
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
            out += "\\0";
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
        if (needs_unicode_escape(c))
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
