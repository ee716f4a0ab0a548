#include "src/main/commands.h"

#include "framework/app.h"
#include "src/main/download_commands.h"
#include "src/main/update_install.h"

namespace kavlo {

fw::Answer kavlo_update_begin(fw::Invoke& call)
{
    auto slot = managed_download<UpdateSlot>(call);
    if (!slot)
        return std::unexpected(slot.error());
    return begin_download_call(call, **slot, DownloadKind::Update);
}

fw::Answer kavlo_update_chunk(fw::Invoke& call)
{
    auto slot = managed_download<UpdateSlot>(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto count = chunk_download_call(call, **slot);
    if (!count)
        return std::unexpected(count.error());
    // Progress is a courtesy to the page; a failed emit does not fail the chunk.
    (void)emit_update_progress(*call.app, update_progress(*count));
    return count->received;
}

fw::Answer kavlo_update_install(fw::Invoke& call)
{
    auto slot = managed_download<UpdateSlot>(call);
    if (!slot)
        return std::unexpected(slot.error());
    fw::App& app = *call.app;
    return start_update_installer(**slot, [&app] { exit_after_installer_soon(app); });
}

}
