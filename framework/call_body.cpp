#include "framework/call_body.h"

#include "framework/call_text.h"

#include <algorithm>
#include <utility>

namespace fw {

namespace {

// One JSON part, read whole. The reader takes a NUL byte for the end of its input, so a part with
// one (which no JSON text holds) is unreadable rather than read up to it.
Json parse_part(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<char16_t> escaped_unit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    char16_t unit = 0;
    for (char c : text.substr(at + 2, 4)) {
        int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'       ? c - 'a' + 10
            : c >= 'A' && c <= 'F'       ? c - 'A' + 10
                                         : -1;
        if (digit < 0)
            return std::nullopt;
        unit = static_cast<char16_t>(unit << 4 | digit);
    }
    return unit;
}

bool is_high(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// An object text whose strings hold escaped lone surrogates, which the reader refuses together with
// the whole text: the text with each such escape written as U+FFFD (as long, so every offset stays),
// and where the keys of the members that held one are.
struct Mended {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> keys;
};

Mended mend_lone_surrogates(std::string_view original)
{
    Mended mended { std::string(original), {} };
    std::string& text = mended.text;
    std::size_t depth = 0, string_start = 0;
    bool in_string = false, key_next = false, in_key = false, member_mended = false;
    std::pair<std::size_t, std::size_t> key {};
    for (std::size_t at = 0; at < text.size(); ++at) {
        char c = text[at];
        if (in_string) {
            if (c == '"') {
                in_string = false;
                if (in_key)
                    key = { string_start, at + 1 };
                in_key = false;
            } else if (c == '\\') {
                auto unit = escaped_unit(text, at);
                if (!unit) {
                    ++at;
                    continue;
                }
                auto next = escaped_unit(text, at + 6);
                if (is_high(*unit) && next && is_low(*next)) {
                    at += 11;
                } else if (is_high(*unit) || is_low(*unit)) {
                    text.replace(at + 2, 4, "fffd");
                    member_mended = true;
                    at += 5;
                } else {
                    at += 5;
                }
            }
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            string_start = at;
            in_key = depth == 1 && key_next;
            key_next = false;
            break;
        case '{':
        case '[':
            key_next = ++depth == 1 && c == '{';
            break;
        case ',':
        case '}':
        case ']':
            if (depth == 1 && c != ']') {
                if (member_mended)
                    mended.keys.push_back(key);
                member_mended = false;
                key_next = c == ',';
            }
            if (c != ',' && depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return mended;
}

// An object part: its members, and the keys of those whose strings are no text. Members that hold an
// escaped lone surrogate are kept (mended) so that the readers can name them when they are read.
struct ObjectPart {
    Json json;
    std::vector<std::string> not_text;
};

ObjectPart read_part(std::string_view text)
{
    Json json = parse_part(text);
    if (!json.is_discarded())
        return { std::move(json), {} };
    Mended mended = mend_lone_surrogates(text);
    if (mended.keys.empty())
        return { std::move(json), {} };
    ObjectPart part { parse_part(mended.text), {} };
    for (auto [from, to] : mended.keys) {
        Json key = parse_part(std::string_view(mended.text).substr(from, to - from));
        if (key.is_string())
            part.not_text.push_back(key.get<std::string>());
    }
    return part;
}

}

CallParts read_call_parts(std::string_view body, std::size_t start)
{
    const CallParts unreadable { Json::object(), true, std::nullopt, {} };
    if (start > body.size())
        return unreadable;
    if (start < body.size() && body[start] == '@') {
        auto name_end = body.find('\n', start);
        auto rest_end = name_end == std::string_view::npos ? std::string_view::npos : body.find('\n', name_end + 1);
        if (rest_end == std::string_view::npos)
            return unreadable;
        Json name = parse_part(body.substr(start + 1, name_end - start - 1));
        ObjectPart rest = read_part(body.substr(name_end + 1, rest_end - name_end - 1));
        if (!name.is_string() || !rest.json.is_object())
            return unreadable;
        const auto& key = name.get_ref<const std::string&>();
        // The text wins over a member of the same name in the JSON part.
        rest.json.erase(key);
        std::erase(rest.not_text, key);
        std::string_view text = body.substr(rest_end + 1);
        if (!is_page_text(text))
            rest.not_text.push_back(key);
        return { std::move(rest.json), false, LargeMember { key, text, nullptr }, std::move(rest.not_text) };
    }
    ObjectPart args = read_part(body.substr(start));
    if (args.json.is_discarded())
        return unreadable;
    return { std::move(args.json), false, std::nullopt, std::move(args.not_text) };
}

CallArguments read_call_arguments(std::string body, std::size_t start)
{
    CallParts parts = read_call_parts(body, start);
    if (parts.large && std::ranges::find(parts.not_text, parts.large->name) == parts.not_text.end()) {
        body.erase(0, static_cast<std::size_t>(parts.large->text.data() - body.data()));
        parts.args[parts.large->name] = std::move(body);
    }
    return { std::move(parts.args), parts.raw, std::move(parts.not_text) };
}

}
