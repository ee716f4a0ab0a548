#include "src/main/commands.h"

#include "framework/app.h"
#include "src/main/download_slot.h"
#include "src/tolvex/install.h"
#include "src/tolvex/installed_list.h"
#include "src/tolvex/launch.h"

namespace kavlo {
namespace {

std::expected<TolvexSlot*, std::string> tolvex_slot(const fw::Invoke& call)
{
    TolvexSlot* slot = call.app ? call.app->state<TolvexSlot>() : nullptr;
    if (!slot)
        return std::unexpected(fw::state_missing_text(call.command, "slot"));
    return slot;
}

}

fw::Answer kavlo_tolvex_begin(fw::Invoke& call)
{
    auto slot = tolvex_slot(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto filename = fw::arg_string(call, "filename");
    if (!filename)
        return std::unexpected(filename.error());
    auto total = fw::arg_opt_u64(call, "total");
    if (!total)
        return std::unexpected(total.error());
    auto path = begin_download((*slot)->download, download_folder(DownloadKind::Tolvex), *filename, *total);
    if (!path)
        return std::unexpected(path.error());
    return *path;
}

fw::Answer kavlo_tolvex_chunk(fw::Invoke& call)
{
    auto slot = tolvex_slot(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto data = fw::arg_string(call, "data");
    if (!data)
        return std::unexpected(data.error());
    auto count = append_chunk((*slot)->download, *data);
    if (!count)
        return std::unexpected(count.error());
    return count->received;
}

fw::Answer kavlo_tolvex_cancel(fw::Invoke& call)
{
    auto slot = tolvex_slot(call);
    if (!slot)
        return std::unexpected(slot.error());
    tolvex::cancel_download((*slot)->download);
    return nullptr;
}

// Runs on the blocking pool (see the dispatcher), so it may wait for the copy or the package tool.
fw::Answer kavlo_tolvex_install(fw::Invoke& call)
{
    auto slot = tolvex_slot(call);
    if (!slot)
        return std::unexpected(slot.error());
    auto kind = fw::arg_opt_string(call, "kind");
    if (!kind)
        return std::unexpected(kind.error());
    return tolvex::install_download((*slot)->download, kind->value_or(""));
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
