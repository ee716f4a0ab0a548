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

fw::Answer kavlo_tolvex_chunk(fw::Invoke& call)
{
    auto slot = managed_download<TolvexSlot>(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto count = chunk_download_call(call, **slot);
    if (!count)
        return std::unexpected(count.error());
    return count->received;
}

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
