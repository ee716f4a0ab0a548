#include "framework/call_body.h"

namespace fw {

namespace {

Json parse_part(const std::string& body, std::size_t from, std::size_t to)
{
    return Json::parse(body.begin() + static_cast<std::ptrdiff_t>(from), body.begin() + static_cast<std::ptrdiff_t>(to),
        nullptr, false);
}

}

CallArguments read_call_arguments(std::string body, std::size_t start)
{
    const CallArguments unreadable { Json::object(), true };
    if (start > body.size())
        return unreadable;
    if (start < body.size() && body[start] == '@') {
        auto name_end = body.find('\n', start);
        auto rest_end = name_end == std::string::npos ? std::string::npos : body.find('\n', name_end + 1);
        if (rest_end == std::string::npos)
            return unreadable;
        Json name = parse_part(body, start + 1, name_end);
        Json rest = parse_part(body, name_end + 1, rest_end);
        if (!name.is_string() || !rest.is_object())
            return unreadable;
        body.erase(0, rest_end + 1);
        rest[name.get<std::string>()] = std::move(body);
        return { std::move(rest), false };
    }
    Json args = parse_part(body, start, body.size());
    if (args.is_discarded())
        return unreadable;
    return { std::move(args), false };
}

}
