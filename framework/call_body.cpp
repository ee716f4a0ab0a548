#include "framework/call_body.h"

namespace fw {

namespace {

Json parse_part(std::string_view body, std::size_t from, std::size_t to)
{
    return Json::parse(body.begin() + static_cast<std::ptrdiff_t>(from), body.begin() + static_cast<std::ptrdiff_t>(to),
        nullptr, false);
}

}

CallParts read_call_parts(std::string_view body, std::size_t start)
{
    const CallParts unreadable { Json::object(), true, std::nullopt };
    if (start > body.size())
        return unreadable;
    if (start < body.size() && body[start] == '@') {
        auto name_end = body.find('\n', start);
        auto rest_end = name_end == std::string_view::npos ? std::string_view::npos : body.find('\n', name_end + 1);
        if (rest_end == std::string_view::npos)
            return unreadable;
        Json name = parse_part(body, start + 1, name_end);
        Json rest = parse_part(body, name_end + 1, rest_end);
        if (!name.is_string() || !rest.is_object())
            return unreadable;
        // The text wins over a member of the same name in the JSON part.
        rest.erase(name.get_ref<const std::string&>());
        return { std::move(rest), false, LargeMember { name.get<std::string>(), body.substr(rest_end + 1), nullptr } };
    }
    Json args = parse_part(body, start, body.size());
    if (args.is_discarded())
        return unreadable;
    return { std::move(args), false, std::nullopt };
}

CallArguments read_call_arguments(std::string body, std::size_t start)
{
    CallParts parts = read_call_parts(body, start);
    if (parts.large) {
        body.erase(0, static_cast<std::size_t>(parts.large->text.data() - body.data()));
        parts.args[parts.large->name] = std::move(body);
    }
    return { std::move(parts.args), parts.raw };
}

}
