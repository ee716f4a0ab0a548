#include "src/main/dispatch.h"

#include "framework/app.h"
#include "src/main/commands.h"

#include <algorithm>
#include <array>

namespace kavlo {
namespace {

// Sorted by name, so lookup is a binary search with exact byte comparison.
constexpr std::array kCommands = std::to_array<Command>({
    { "kavlo_app_ready", Runs::Inline, kavlo_app_ready },
    { "kavlo_gate_open", Runs::Inline, kavlo_gate_open },
    { "kavlo_gate_show", Runs::Inline, kavlo_gate_show },
    { "kavlo_open_app_window", Runs::Inline, kavlo_open_app_window },
    { "kavlo_open_window", Runs::Task, kavlo_open_window },
    { "kavlo_rd_info", Runs::Blocking, kavlo_rd_info },
    { "kavlo_rd_new_password", Runs::Blocking, kavlo_rd_new_password },
    { "kavlo_rd_set_password", Runs::Blocking, kavlo_rd_set_password },
    { "kavlo_rd_start", Runs::Blocking, kavlo_rd_start },
    { "kavlo_signin_forget", Runs::Blocking, kavlo_signin_forget },
    { "kavlo_signin_forget_here", Runs::Blocking, kavlo_signin_forget_here },
    { "kavlo_signin_mint", Runs::Blocking, kavlo_signin_mint },
    { "kavlo_signin_share", Runs::Blocking, kavlo_signin_share },
    { "kavlo_signin_state", Runs::Blocking, kavlo_signin_state },
    { "kavlo_tolvex_begin", Runs::Inline, kavlo_tolvex_begin },
    { "kavlo_tolvex_cancel", Runs::Inline, kavlo_tolvex_cancel },
    { "kavlo_tolvex_chunk", Runs::Placed, kavlo_tolvex_chunk, place_tolvex_chunk },
    { "kavlo_tolvex_install", Runs::PlacedBlocking, kavlo_tolvex_install, place_tolvex_install },
    { "kavlo_tolvex_installed", Runs::Blocking, kavlo_tolvex_installed },
    { "kavlo_tolvex_launch", Runs::Inline, kavlo_tolvex_launch },
    { "kavlo_update_begin", Runs::Inline, kavlo_update_begin },
    { "kavlo_update_chunk", Runs::Inline, kavlo_update_chunk },
    { "kavlo_update_install", Runs::Inline, kavlo_update_install },
    { "kavlo_window_ctl", Runs::Task, kavlo_window_ctl },
    // Speech waits for short child programs: off the main thread, on one queue, so that speaks and
    // stops reach the speech service in the order the page sent them.
    { "tts_available", Runs::Ordered, tts_available },
    { "tts_speak", Runs::Ordered, tts_speak },
    { "tts_stop", Runs::Ordered, tts_stop },
});

static_assert(std::ranges::is_sorted(kCommands, {}, &Command::name));

}

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name)
{
    auto it = std::ranges::lower_bound(kCommands, name, {}, &Command::name);
    return it != kCommands.end() && it->name == name ? &*it : nullptr;
}

bool invoke_handler(fw::Invoke call)
{
    const Command* command = find_command(call.command);
    if (!command) {
        call.responder.release_to_framework();
        return false;
    }
    Handler handler = command->handler;
    switch (command->runs) {
    case Runs::Inline:
        call.responder.answer(handler(call));
        return true;
    case Runs::Task:
    case Runs::Blocking:
    case Runs::Ordered: {
        fw::App* app = call.app;
        auto task = [handler, call = std::move(call)]() mutable { call.responder.answer(handler(call)); };
        if (command->runs == Runs::Task)
            app->spawn(std::move(task));
        else if (command->runs == Runs::Blocking)
            app->spawn_blocking(std::move(task));
        else
            app->spawn_ordered(std::move(task));
        return true;
    }
    case Runs::Placed:
    case Runs::PlacedBlocking: {
        fw::App* app = call.app;
        PlacedWork work = command->place(call);
        auto task = [work = std::move(work), call = std::move(call)]() mutable { call.responder.answer(work(call)); };
        if (command->runs == Runs::Placed)
            app->spawn(std::move(task));
        else
            app->spawn_blocking(std::move(task));
        return true;
    }
    }
    return false;
}

}
