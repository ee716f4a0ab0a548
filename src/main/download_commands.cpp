#include "src/main/download_commands.h"

namespace kavlo {

fw::Answer begin_download_call(fw::Invoke& call, GuardedSlot& slot, DownloadKind kind)
{
    auto filename = fw::arg_string(call, "filename");
    if (!filename)
        return std::unexpected(filename.error());
    auto total = fw::arg_opt_u64(call, "total");
    if (!total)
        return std::unexpected(total.error());
    auto path = begin_download(slot, download_folder(kind), *filename, *total);
    if (!path)
        return std::unexpected(path.error());
    return *path;
}

std::expected<ChunkCount, std::string> chunk_download_call(fw::Invoke& call, GuardedSlot& slot,
    const std::optional<std::filesystem::path>& meant_for)
{
    auto data = fw::arg_string_view(call, "data");
    if (!data)
        return std::unexpected(data.error());
    return append_chunk(slot, *data, meant_for);
}

std::expected<ChunkCount, std::string> chunk_download_call(fw::Invoke& call, GuardedSlot& slot)
{
    auto data = fw::arg_string_view(call, "data");
    if (!data)
        return std::unexpected(data.error());
    return append_chunk(slot, *data);
}

}
