#pragma once
// The begin and chunk commands are the same for both download kinds; only the managed state and
// the folder differ.
#include "framework/app.h"
#include "framework/invoke.h"
#include "src/main/download_slot.h"

#include <expected>
#include <string>

namespace kavlo {

// The kind's managed slot (UpdateSlot or TolvexSlot), or the missing-state error.
template <class Managed> std::expected<GuardedSlot*, std::string> managed_download(const fw::Invoke& call)
{
    Managed* managed = call.app ? call.app->state<Managed>() : nullptr;
    if (!managed)
        return std::unexpected(fw::state_missing_text(call.command, "slot"));
    return &managed->download;
}

// Reads "filename" and "total" and opens the slot on a fresh file in the kind's folder.
[[nodiscard]] fw::Answer begin_download_call(fw::Invoke& call, GuardedSlot& slot, DownloadKind kind);

// Reads "data" and appends it to the slot's open file; with `meant_for`, only while that is the file
// open.
[[nodiscard]] std::expected<ChunkCount, std::string> chunk_download_call(fw::Invoke& call, GuardedSlot& slot,
    const std::optional<std::filesystem::path>& meant_for);
[[nodiscard]] std::expected<ChunkCount, std::string> chunk_download_call(fw::Invoke& call, GuardedSlot& slot);

}
