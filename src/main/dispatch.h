#pragma once
// The command dispatcher: exact-name table, each command inline on the main thread or as a task.
#include "framework/invoke.h"

#include <functional>
#include <span>
#include <string_view>

namespace kavlo {

enum class Runs {
    Inline,     // inside the dispatcher's call, on the main thread
    Task,       // one task on the runtime's worker pool
    Blocking,   // one task on the runtime's blocking pool (the command's work blocks)
    Ordered,    // one task on the runtime's ordered queue: blocks, and keeps the order of the calls
    Placed,         // placed on the main thread in arrival order, its short work then one task on the worker pool
    PlacedBlocking, // placed likewise, its work then one task on the blocking pool
};

using Handler = fw::Answer (*)(fw::Invoke& call);
// The main-thread step of a placed command: notes what the call meets at its place in the order and
// hands back the work, which runs later with the same call.
using PlacedWork = std::move_only_function<fw::Answer(fw::Invoke& call)>;
using Placer = PlacedWork (*)(fw::Invoke& call);

struct Command {
    std::string_view name;
    Runs runs;
    Handler handler; // the whole command, placing and work at once
    Placer place = nullptr;
};

[[nodiscard]] std::span<const Command> command_table();
[[nodiscard]] const Command* find_command(std::string_view name);

// The handler of every page call; false hands an unknown name back to the framework.
bool invoke_handler(fw::Invoke call);

}
