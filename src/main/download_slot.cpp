#include "src/main/download_slot.h"

#include "framework/app.h"
#include "shared-signin/shared_dir.h"
#include "shared-signin/text.h"
#include "src/main/process.h"
#include "src/main/unique_fd.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kavlo {

GuardedSlot::GuardedSlot()
    : shared_(std::make_unique<Shared>())
{
}

GuardedSlot::Locked GuardedSlot::lock()
{
    return Locked(shared_->mutex, shared_->slot, shared_->scratch, shared_->fallback);
}

DownloadSlot GuardedSlot::snapshot()
{
    auto locked = lock();
    return *locked;
}

namespace {

using process::os_error_text;

constexpr std::size_t kMaxInstallerName = 128;

// Decoder table: 0..63 are symbol values; the rest mark how a byte is treated.
constexpr std::uint8_t kSkip = 0x40;
constexpr std::uint8_t kEnd = 0x41;
constexpr std::uint8_t kBad = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table()
{
    std::array<std::uint8_t, 256> table {};
    table.fill(kBad);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    for (unsigned char c : { '\t', '\n', '\r', ' ' })
        table[c] = kSkip;
    table['='] = kEnd;
    return table;
}

constexpr auto kDecode = make_decode_table();

// Where a decode stopped, so a text can be decoded in consecutive pieces.
struct DecodeState {
    std::uint32_t bits = 0; // collected bits, the newest in the low end
    int count = 0;          // how many of them are not yet written
    bool ended = false;     // an "=" was seen: the rest is ignored
};

// Decodes into `out`, which has room for `capacity` bytes (at least (size / 4) * 3 + 3). Gives the
// decoded length, or nothing when a byte is outside the accepted set.
std::optional<std::size_t> decode_into(std::string_view text, char* out, std::size_t capacity, DecodeState& state)
{
    if (state.ended)
        return 0;
    auto const* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t const n = text.size();
    char* const start = out;
    std::uint32_t bits = state.bits;
    int count = state.count;
    std::size_t i = 0;
    while (i < n) {
        // Fast paths while on a byte boundary: eight symbols give six bytes, written with one
        // unaligned store of eight (the overhang stays inside the buffer, see `capacity`), and four
        // symbols give three.
        if (count == 0) {
            while (i + 8 <= n && static_cast<std::size_t>(out - start) + 8 <= capacity) {
                std::uint64_t v[8];
                std::uint64_t any = 0;
                for (int k = 0; k < 8; ++k) {
                    v[k] = kDecode[in[i + k]];
                    any |= v[k];
                }
                if (any >= 64)
                    break;
                std::uint64_t word = (v[0] << 42 | v[1] << 36 | v[2] << 30 | v[3] << 24 | v[4] << 18 | v[5] << 12
                                         | v[6] << 6 | v[7])
                    << 16;
                if constexpr (std::endian::native == std::endian::little)
                    word = std::byteswap(word);
                std::memcpy(out, &word, 8);
                out += 6;
                i += 8;
            }
            if (i + 4 <= n) {
                std::uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
                if ((a | b | c | d) < 64) {
                    std::uint32_t word = a << 18 | b << 12 | c << 6 | d;
                    out[0] = static_cast<char>(word >> 16);
                    out[1] = static_cast<char>(word >> 8);
                    out[2] = static_cast<char>(word);
                    out += 3;
                    i += 4;
                    continue;
                }
            }
            if (i >= n)
                break;
        }
        std::uint8_t value = kDecode[in[i++]];
        if (value < 64) {
            bits = (bits << 6 | value) & 0xFFFFFFu;
            count += 6;
            if (count >= 8) {
                count -= 8;
                *out++ = static_cast<char>(bits >> count);
            }
        } else if (value == kSkip) {
            continue;
        } else if (value == kEnd) {
            state.ended = true;
            break;
        } else {
            return std::nullopt;
        }
    }
    state.bits = bits;
    state.count = count;
    return static_cast<std::size_t>(out - start);
}

// Text decoded per piece when a chunk is written: the decoded chunk is never held whole.
constexpr std::size_t kDecodeSlice = 128 << 10;

// Decodes `text` piece by piece into `buffer`, handing each piece's bytes to `sink` (which may fail
// with a text). "bad base64" when a byte is outside the accepted set; the pieces before it have been
// handed on.
template <class Sink>
std::expected<std::uint64_t, std::string> decode_in_pieces(std::string_view text, std::string& buffer, Sink&& sink)
{
    buffer.resize(kDecodeSlice / 4 * 3 + 3 + 8);
    DecodeState state;
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < text.size() && !state.ended; at += kDecodeSlice) {
        auto got = decode_into(text.substr(at, kDecodeSlice), buffer.data(), buffer.size(), state);
        if (!got)
            return std::unexpected(std::string("bad base64"));
        if (auto put = sink(std::string_view(buffer.data(), *got)); !put)
            return std::unexpected(put.error());
        total += *got;
    }
    return total;
}

std::string system_error(const std::error_code& error) { return os_error_text(error.value()); }

enum class FolderState { Ours, Foreign };

// Makes `folder` (mode 0700) unless it exists, and tells whether it is a real directory of ours. One
// of ours that others could write into is closed to them first.
std::expected<FolderState, std::string> claim_folder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return FolderState::Foreign;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(os_error_text(errno));
    return FolderState::Ours;
}

// A fresh folder from `pattern` (ending in XXXXXX), mode 0700.
std::expected<std::filesystem::path, std::string> make_fresh_folder(std::string pattern)
{
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(os_error_text(errno));
    return std::filesystem::path(std::move(pattern));
}

}

namespace {

// A relative TMPDIR is taken against the working directory: the paths answered are full ones.
std::filesystem::path temporary_directory()
{
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(base, error);
    return error ? base : full;
}

std::optional<std::filesystem::path> cache_directory()
{
    if (auto cache = shared_signin::env_text("XDG_CACHE_HOME"); cache && cache->starts_with('/'))
        return std::filesystem::path(*cache);
    if (auto home = shared_signin::env_text("HOME"); home && home->starts_with('/'))
        return std::filesystem::path(*home) / ".cache";
    return std::nullopt;
}

}

bool allows_running(const std::filesystem::path& path)
{
    std::filesystem::path at = path;
    struct statvfs info {};
    while (::statvfs(at.c_str(), &info) != 0) {
        if (at == at.parent_path() || at.empty())
            return true;
        at = at.parent_path();
    }
    return (info.f_flag & ST_NOEXEC) == 0;
}

std::filesystem::path download_folder(DownloadKind kind)
{
    std::string_view name = kind == DownloadKind::Update ? "kavlo-update" : "kavlo-tolvex";
    std::filesystem::path in_tmp = temporary_directory() / name;
    if (kind != DownloadKind::Update || allows_running(in_tmp))
        return in_tmp;
    if (auto cache = cache_directory(); cache && allows_running(*cache))
        return *cache / name;
    return in_tmp;
}

std::expected<std::string, std::string> sanitize_installer_name(std::string_view proposed)
{
    auto slash = proposed.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? proposed : proposed.substr(slash + 1);

    std::string kept;
    kept.reserve(last.size());
    for (char c : last) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_';
        if (keep)
            kept.push_back(c);
    }
    auto first = kept.find_first_not_of('.');
    if (first == std::string::npos)
        return std::unexpected(std::string("bad installer name"));
    auto end = kept.find_last_not_of('.') + 1;
    std::string name = kept.substr(first, end - first);
    if (name.size() > kMaxInstallerName)
        return std::unexpected(std::string("bad installer name"));

    std::string lower = shared_signin::ascii_lower(name);
    for (std::string_view suffix : { ".exe", ".msi", ".appimage", ".deb" })
        if (lower.ends_with(suffix))
            return name;
    return std::unexpected(std::string("unsupported installer kind"));
}

std::expected<std::string, std::string> decode_base64_lenient(std::string_view text)
{
    std::string bytes;
    bool bad = false;
    bytes.resize_and_overwrite(text.size() / 4 * 3 + 3, [&](char* out, std::size_t capacity) {
        DecodeState state;
        auto decoded = decode_into(text, out, capacity, state);
        bad = !decoded;
        return decoded.value_or(0);
    });
    if (bad)
        return std::unexpected(std::string("bad base64"));
    return bytes;
}

std::expected<std::filesystem::path, std::string> own_download_folder(
    const std::filesystem::path& preferred, std::optional<std::filesystem::path>& fallback)
{
    std::error_code error;
    std::filesystem::create_directories(preferred.parent_path(), error);
    if (error)
        return std::unexpected(system_error(error));
    // The shared temporary directory may already hold these names, made by another user or planted
    // as links: such a folder is passed over, never refused.
    std::string per_user = preferred.native() + "-" + std::to_string(::geteuid());
    for (const std::filesystem::path& candidate : { preferred, std::filesystem::path(per_user) }) {
        auto state = claim_folder(candidate);
        if (!state)
            return std::unexpected(state.error());
        if (*state == FolderState::Ours)
            return candidate;
    }
    // One folder of last resort per process, not one per download.
    std::string prefix = per_user + "-";
    if (fallback && fallback->native().starts_with(prefix)
        && fallback->native().find('/', prefix.size()) == std::string::npos) {
        auto state = claim_folder(*fallback);
        if (state && *state == FolderState::Ours)
            return *fallback;
    }
    auto fresh = make_fresh_folder(prefix + "XXXXXX");
    if (fresh)
        fallback = *fresh;
    return fresh;
}

std::expected<UniqueFd, std::string> open_regular(const std::filesystem::path& path, int flags)
{
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd)
        return std::unexpected(os_error_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(os_error_text(EINVAL));
    return fd;
}

void discard_download(const std::filesystem::path& file)
{
    ::unlink(file.c_str());
    // Fails, harmlessly, unless it is the download's own folder and now empty.
    ::rmdir(file.parent_path().c_str());
}

bool names_open_download(const DownloadSlot& download, const std::optional<std::string>& answered)
{
    if (!answered)
        return true;
    return download.path && shared_signin::to_valid_utf8(download.path->native()) == *answered;
}

std::expected<std::string, std::string> begin_download(GuardedSlot& slot, const std::filesystem::path& preferred,
    std::string_view filename, std::optional<std::uint64_t> total)
{
    auto name = sanitize_installer_name(filename);
    if (!name)
        return std::unexpected(name.error());
    std::optional<std::filesystem::path> fallback = slot.lock().fallback_folder();
    auto folder = own_download_folder(preferred, fallback);
    if (!folder)
        return std::unexpected(folder.error());
    slot.lock().fallback_folder() = std::move(fallback);
    // A folder per download: the file keeps its cleaned name, and a file an install has taken out of
    // the slot can never be truncated or removed by a later download of the same name.
    auto own = make_fresh_folder((*folder / "XXXXXX").native());
    if (!own)
        return std::unexpected(own.error());
    std::filesystem::path file = *own / *name;
    auto created = open_regular(file, O_WRONLY | O_CREAT | O_EXCL);
    if (!created) {
        discard_download(file);
        return std::unexpected(created.error());
    }
    created->reset();

    std::string answer = shared_signin::to_valid_utf8(file.native());
    DownloadSlot superseded;
    {
        auto locked = slot.lock();
        superseded = std::exchange(*locked, DownloadSlot { std::move(file), total.value_or(0), 0 });
    }
    // Its content was never going to be used again; a running installer's file stays.
    if (superseded.path && !superseded.handed_over)
        discard_download(*superseded.path);
    return answer;
}

namespace {

// `meant_for` null: whatever download is open.
std::expected<ChunkCount, std::string> append_to(
    GuardedSlot& slot, std::string_view data, const std::optional<std::filesystem::path>* meant_for)
{
    auto nothing = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    auto locked = slot.lock();
    if (!locked->path || locked->handed_over || (meant_for && *meant_for != locked->path)) {
        // A bad chunk is named as such before the missing download.
        if (auto checked = decode_in_pieces(data, locked.scratch(), nothing); !checked)
            return std::unexpected(checked.error());
        return std::unexpected(std::string("no download in progress"));
    }
    // Never created here: a file removed meanwhile is an error, not a fresh start.
    auto fd = open_regular(*locked->path, O_WRONLY | O_APPEND);
    if (!fd)
        return std::unexpected(fd.error());
    struct stat before {};
    if (::fstat(fd->get(), &before) != 0)
        return std::unexpected(os_error_text(errno));
    auto written = decode_in_pieces(
        data, locked.scratch(), [&](std::string_view bytes) { return shared_signin::write_all(fd->get(), bytes); });
    if (!written) {
        // Nothing of a chunk that turns out not to be base64 stays in the file.
        if (written.error() == "bad base64")
            (void)::ftruncate(fd->get(), before.st_size);
        return std::unexpected(written.error());
    }
    if (fd->close() != 0)
        return std::unexpected(os_error_text(errno));
    locked->received += *written;
    return ChunkCount { locked->received, locked->total };
}

}

std::expected<ChunkCount, std::string> append_chunk(GuardedSlot& slot, std::string_view data)
{
    return append_to(slot, data, nullptr);
}

std::expected<ChunkCount, std::string> append_chunk(
    GuardedSlot& slot, std::string_view data, const std::optional<std::filesystem::path>& meant_for)
{
    return append_to(slot, data, &meant_for);
}

std::expected<UniqueFd, DownloadCheck> open_whole_download(const DownloadSlot& download)
{
    if (!download.path)
        return std::unexpected(DownloadCheck::Incomplete);
    auto fd = open_regular(*download.path, O_RDONLY);
    struct stat info {};
    if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_size == 0
        || static_cast<std::uint64_t>(info.st_size) != download.received)
        return std::unexpected(DownloadCheck::Incomplete);
    if (download.total != 0 && download.total != download.received)
        return std::unexpected(DownloadCheck::SizeMismatch);
    return std::move(*fd);
}

std::int32_t percent(std::uint64_t received, std::uint64_t total)
{
    if (total == 0)
        return -1;
    // Within 0..100: received is never negative and total is positive.
    double value = std::min(std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0), 100.0);
    return static_cast<std::int32_t>(value);
}

UpdateProgress update_progress(ChunkCount count)
{
    return UpdateProgress { count.received, count.total, percent(count.received, count.total) };
}

fw::OrderedJson update_progress_json(const UpdateProgress& progress)
{
    fw::OrderedJson json = fw::OrderedJson::object();
    json["received"] = progress.received;
    json["total"] = progress.total;
    json["percent"] = progress.percent;
    return json;
}

std::expected<void, std::string> emit_update_progress(fw::App& app, const UpdateProgress& progress)
{
    return app.emit(kUpdateProgressEvent, update_progress_json(progress));
}

}
