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

// The optional "path" of the chunk, cancel and install calls is the begin's answer: the caller's own
// download. Given, the call acts only while that download is open, so a caller whose download another
// begin has replaced can neither write into, install nor drop the one that replaced it.
namespace {

std::expected<std::optional<std::string>, std::string> caller_download(const fw::Invoke& call)
{
    return fw::arg_opt_string(call, "path");
}

PlacedWork answer_error(std::string error)
{
    return [error = std::move(error)](fw::Invoke&) -> fw::Answer { return std::unexpected(error); };
}

}

// In arrival order on the main thread, the chunk notes which download is open; its decode and write
// (at most 2 MiB) then run on the worker pool, and only into that download: a begin or cancel that
// came after it cannot be overtaken. The worker pool's few threads, not the blocking pool's many,
// so that the memory each thread keeps after its first chunk stays small.
PlacedWork place_tolvex_chunk(fw::Invoke& call)
{
    auto open = managed_download<TolvexSlot>(call);
    if (!open)
        return answer_error(open.error());
    auto own = caller_download(call);
    if (!own)
        return answer_error(own.error());
    DownloadSlot now = (*open)->snapshot();
    // When another download than the caller's is open, the chunk is meant for none.
    std::optional<std::filesystem::path> meant_for;
    if (names_open_download(now, *own))
        meant_for = std::move(now.path);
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
    auto own = caller_download(call);
    if (!own)
        return std::unexpected(own.error());
    tolvex::cancel_download(**slot, *own);
    return nullptr;
}

// The download is taken out of the slot in arrival order on the main thread, so a begin that came
// after the install can neither hand it another file nor discard its own; the check and the install,
// which may wait for the copy or the package tool, then run on the blocking pool.
PlacedWork place_tolvex_install(fw::Invoke& call)
{
    auto slot = managed_download<TolvexSlot>(call);
    if (!slot)
        return answer_error(slot.error());
    auto kind = fw::arg_opt_string(call, "kind");
    if (!kind)
        return answer_error(kind.error());
    auto own = caller_download(call);
    if (!own)
        return answer_error(own.error());
    return [taken = tolvex::take_download(**slot, *own), kind = kind->value_or("")](fw::Invoke&) {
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
