#include "src/main/commands.h"

#include "framework/app.h"
#include "src/main/download_slot.h"
#include "src/main/update_install.h"

namespace kavlo {
namespace {

std::expected<UpdateSlot*, std::string> update_slot(const fw::Invoke& call)
{
    UpdateSlot* slot = call.app ? call.app->state<UpdateSlot>() : nullptr;
    if (!slot)
        return std::unexpected(fw::state_missing_text(call.command, "slot"));
    return slot;
}

}

fw::Answer kavlo_update_begin(fw::Invoke& call)
{
    auto slot = update_slot(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto filename = fw::arg_string(call, "filename");
    if (!filename)
        return std::unexpected(filename.error());
    auto total = fw::arg_opt_u64(call, "total");
    if (!total)
        return std::unexpected(total.error());
    auto path = begin_download((*slot)->download, download_folder(DownloadKind::Update), *filename, *total);
    if (!path)
        return std::unexpected(path.error());
    return *path;
}

fw::Answer kavlo_update_chunk(fw::Invoke& call)
{
    auto slot = update_slot(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto data = fw::arg_string(call, "data");
    if (!data)
        return std::unexpected(data.error());
    auto count = append_chunk((*slot)->download, *data);
    if (!count)
        return std::unexpected(count.error());
    // Progress is a courtesy to the page; a failed emit does not fail the chunk.
    (void)emit_update_progress(*call.app, update_progress(*count));
    return count->received;
}

fw::Answer kavlo_update_install(fw::Invoke& call)
{
    auto slot = update_slot(call);
    if (!slot)
        return std::unexpected(slot.error());
    fw::App& app = *call.app;
    return start_update_installer((*slot)->download, [&app] { exit_after_installer_soon(app); });
}

}
