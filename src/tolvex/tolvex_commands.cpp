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

// Runs on the blocking pool (see the dispatcher), so it may wait for the copy or the package tool.
fw::Answer kavlo_tolvex_install(fw::Invoke& call)
{
    auto slot = managed_download<TolvexSlot>(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto kind = fw::arg_opt_string(call, "kind");
    if (!kind)
        return std::unexpected(kind.error());
    return tolvex::install_download(**slot, kind->value_or(""));
}

fw::Answer kavlo_tolvex_installed(fw::Invoke&) { return tolvex::list_installed_programs(); }

fw::Answer kavlo_tolvex_launch(fw::Invoke& call)
{
    auto path = fw::arg_string(call, "path");
    if (!path)
        return std::unexpected(path.error());
    return tolvex::launch_program(*path);
}

}
