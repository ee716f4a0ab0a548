#include "src/main/commands.h"

#include "framework/app.h"
#include "src/main/download_commands.h"
#include "src/tolvex/install.h"
#include "src/tolvex/installed_list.h"
#include "src/tolvex/launch.h"

namespace kavlo {

fw::Answer kavlo_tolvex_begin(fw::Invoke& call)
{
    auto slot = managed_download<TolvexSlot>(call);
    if (!slot)
        return std::unexpected(slot.error());
    return begin_download_call(call, **slot, DownloadKind::Tolvex);
}

// In arrival order on the main thread, the chunk notes which download is open; its decode and write
// (at most 2 MiB) then run on the worker pool, and only into that download: a begin or cancel that
// came after it cannot be overtaken. The worker pool's few threads, not the blocking pool's many,
// so that the memory each thread keeps after its first chunk stays small.
PlacedWork place_tolvex_chunk(fw::Invoke& call)
{
    auto open = managed_download<TolvexSlot>(call);
    std::optional<std::filesystem::path> meant_for = open ? (*open)->snapshot().path : std::nullopt;
    return [meant_for = std::move(meant_for)](fw::Invoke& later) -> fw::Answer {
        auto slot = managed_download<TolvexSlot>(later);
        if (!slot)
            return std::unexpected(slot.error());
        auto count = chunk_download_call(later, **slot, meant_for);
        if (!count)
            return std::unexpected(count.error());
        return count->received;
    };
}

fw::Answer kavlo_tolvex_chunk(fw::Invoke& call) { return place_tolvex_chunk(call)(call); }

fw::Answer kavlo_tolvex_cancel(fw::Invoke& call)
{
    auto slot = managed_download<TolvexSlot>(call);
    if (!slot)
        return std::unexpected(slot.error());
    tolvex::cancel_download(**slot);
    return nullptr;
}

// The download is taken out of the slot in arrival order on the main thread, so a begin that came
// after the install can neither hand it another file nor discard its own; the check and the install,
// which may wait for the copy or the package tool, then run on the blocking pool.
PlacedWork place_tolvex_install(fw::Invoke& call)
{
    auto slot = managed_download<TolvexSlot>(call);
    if (!slot)
        return [error = slot.error()](fw::Invoke&) -> fw::Answer { return std::unexpected(error); };
    auto kind = fw::arg_opt_string(call, "kind");
    if (!kind)
        return [error = kind.error()](fw::Invoke&) -> fw::Answer { return std::unexpected(error); };
    return [taken = tolvex::take_download(**slot), kind = kind->value_or("")](fw::Invoke&) {
        return tolvex::install_taken(taken, kind);
    };
}

fw::Answer kavlo_tolvex_install(fw::Invoke& call) { return place_tolvex_install(call)(call); }

fw::Answer kavlo_tolvex_installed(fw::Invoke&) { return tolvex::list_installed_programs(); }

fw::Answer kavlo_tolvex_launch(fw::Invoke& call)
{
    auto path = fw::arg_string(call, "path");
    if (!path)
        return std::unexpected(path.error());
    return tolvex::launch_program(*path);
}

}
