#include "framework/invoke.h"

#include "framework/ipc_reply.h"

#include <algorithm>

namespace fw {

Responder::Responder(std::shared_ptr<detail::PendingReply> pending)
    : pending_(std::move(pending))
{
}

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (pending_)
            detail::settle(*pending_, std::unexpected(std::string("command ended without an answer")));
        pending_ = std::move(other.pending_);
    }
    return *this;
}

Responder::~Responder()
{
    if (pending_)
        detail::settle(*pending_, std::unexpected(std::string("command ended without an answer")));
}

void Responder::answer(Answer result)
{
    if (auto pending = std::exchange(pending_, nullptr))
        detail::settle(*pending, std::move(result));
}

void Responder::release_to_framework()
{
    pending_.reset();
}

namespace {

std::string arg_error(std::string_view command, std::string_view key, std::string_view what)
{
    return "invalid argument `" + std::string(key) + "` of command " + std::string(command) + ": " + std::string(what);
}

std::string arg_error(const Invoke& call, std::string_view key, std::string_view what)
{
    return arg_error(call.command, key, what);
}

// A member as the readers see it: a JSON value, or the large member's text.
struct Member {
    const Json* json = nullptr;
    std::string_view text;

    bool is_string() const { return !json || json->is_string(); }
    std::string_view string() const { return json ? std::string_view(json->get_ref<const std::string&>()) : text; }
};

// The member, or none when absent or null; an error when the payload is no object.
std::expected<std::optional<Member>, std::string> member(const Invoke& call, std::string_view key)
{
    if (call.raw_payload || !call.args.is_object())
        return std::unexpected(arg_error(call, key, "the arguments are not a JSON object"));
    if (std::ranges::find(call.not_text, key) != call.not_text.end())
        return std::unexpected(not_text_error(call.command, key));
    if (call.large && call.large->name == key)
        return Member { nullptr, call.large->text };
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null())
        return std::nullopt;
    return Member { &*it, {} };
}

}

std::expected<std::string_view, std::string> arg_string_view(const Invoke& call, std::string_view key)
{
    auto value = member(call, key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::unexpected(arg_error(call, key, "missing required key"));
    if (!(*value)->is_string())
        return std::unexpected(arg_error(call, key, "expected a string"));
    return (*value)->string();
}

std::expected<std::string, std::string> arg_string(const Invoke& call, std::string_view key)
{
    auto text = arg_string_view(call, key);
    if (!text)
        return std::unexpected(text.error());
    return std::string(*text);
}

std::expected<std::optional<std::string>, std::string> arg_opt_string(const Invoke& call, std::string_view key)
{
    auto value = member(call, key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<std::string>();
    if (!(*value)->is_string())
        return std::unexpected(arg_error(call, key, "expected a string"));
    return std::string((*value)->string());
}

std::expected<std::optional<double>, std::string> arg_opt_number(const Invoke& call, std::string_view key)
{
    auto value = member(call, key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<double>();
    const Json* number = (*value)->json;
    if (!number || !number->is_number())
        return std::unexpected(arg_error(call, key, "expected a number"));
    return number->get<double>();
}

std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const Invoke& call, std::string_view key)
{
    auto value = member(call, key);
    if (!value)
        return std::unexpected(value.error());
    if (!*value)
        return std::optional<std::uint64_t>();
    const Json* number = (*value)->json;
    bool non_negative_integer = number
        && (number->is_number_unsigned() || (number->is_number_integer() && number->get<std::int64_t>() >= 0));
    if (!non_negative_integer)
        return std::unexpected(arg_error(call, key, "expected an unsigned integer"));
    return number->get<std::uint64_t>();
}

std::string not_text_error(std::string_view command, std::string_view key)
{
    return arg_error(command, key, "not valid Unicode text (a lone surrogate)");
}

std::string arg_error_text(const Invoke& call, std::string_view key, std::string_view what)
{
    return arg_error(call, key, what);
}

std::string command_not_found_text(std::string_view command)
{
    return "command " + std::string(command) + " not found";
}

std::string state_missing_text(std::string_view command, std::string_view parameter)
{
    return "state not managed for field `" + std::string(parameter) + "` on command `" + std::string(command) + "`";
}

}
