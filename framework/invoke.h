#pragma once
// One page call as the shell's handler receives it, and the means to answer it.
#include "framework/json.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace fw {

class App;
using Answer = std::expected<Json, std::string>;

namespace detail {
struct PendingReply;
}

// Settles the page's promise exactly once, from any thread. A responder that is dropped unanswered
// rejects the call, so no promise is left pending forever.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::shared_ptr<detail::PendingReply> pending);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(Answer result);
    // Gives up without answering: the framework answers with its own text.
    void release_to_framework();

private:
    std::shared_ptr<detail::PendingReply> pending_;
};

// One large string member that the page sent beside the JSON of the others (see call_body.h), read
// in place from the message it came in instead of being copied into the arguments.
struct LargeMember {
    std::string name;
    std::string_view text;
    std::shared_ptr<const void> keep; // holds the bytes `text` points into
};

struct Invoke {
    std::string command;
    Json args = Json::object();        // the named arguments
    std::optional<LargeMember> large;  // one more, found by the argument readers before `args`
    bool raw_payload = false;          // the page sent bytes, not a JSON object
    // Members whose strings are no text (a lone surrogate, which UTF-8 cannot carry): reading one
    // is an argument error that names it, where reading on past it would take changed text.
    std::vector<std::string> not_text;
    std::string window_label;          // the calling window (each window has exactly one web view)
    App* app = nullptr;
    Responder responder;
};

// Argument readers: the first argument that cannot be read gives the framework's argument error,
// which names the command and the key.
[[nodiscard]] std::expected<std::string, std::string> arg_string(const Invoke&, std::string_view key);
// The same without a copy, for megabyte strings; valid while the call's arguments live.
[[nodiscard]] std::expected<std::string_view, std::string> arg_string_view(const Invoke&, std::string_view key);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> arg_opt_string(const Invoke&, std::string_view key);
[[nodiscard]] std::expected<std::optional<double>, std::string> arg_opt_number(const Invoke&, std::string_view key);
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> arg_opt_u64(const Invoke&, std::string_view key);

// The argument error for a member of `not_text`.
[[nodiscard]] std::string not_text_error(std::string_view command, std::string_view key);

// The same error for a value that was read but that the command cannot take.
[[nodiscard]] std::string arg_error_text(const Invoke&, std::string_view key, std::string_view what);

[[nodiscard]] std::string command_not_found_text(std::string_view command);
[[nodiscard]] std::string state_missing_text(std::string_view command, std::string_view parameter);

}
