#pragma once
// The two downloads the page hands over in base64 chunks: the shell's own update installer and an
// add-on. Each kind has one open download at most, kept in a DownloadSlot behind its own lock. The
// begin and chunk logic takes the guarded slot and its folder, so it runs without a running app.
#include "framework/json.h"
#include "src/main/unique_fd.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fw {
class App;
}

namespace kavlo {

struct DownloadSlot {
    std::optional<std::filesystem::path> path; // absent when no download is open
    std::uint64_t total = 0;                   // announced size; 0 when none was announced
    std::uint64_t received = 0;                // bytes appended since the last begin
    // The file has been handed to a running installer: it takes no more chunks and no later begin
    // removes it.
    bool handed_over = false;
};

// A DownloadSlot behind a mutex. The mutex lives on the heap so the state can be moved into
// App::manage at setup; it is never moved once commands use it.
class GuardedSlot {
public:
    GuardedSlot();
    GuardedSlot(GuardedSlot&&) noexcept = default;
    GuardedSlot& operator=(GuardedSlot&&) noexcept = default;

    // The slot, locked for as long as this handle lives.
    class Locked {
    public:
        DownloadSlot& operator*() { return *slot_; }
        DownloadSlot* operator->() { return slot_; }
        // Room for the decoded pieces of a chunk, kept with the slot: chunks are written from
        // whichever pool thread runs them, and a buffer of each thread's own would stay with it.
        std::string& scratch() { return *scratch_; }
        // The folder of last resort this kind's begins made (see own_download_folder), kept so that
        // every later begin of this process goes there too instead of making another.
        std::optional<std::filesystem::path>& fallback_folder() { return *fallback_; }

    private:
        friend class GuardedSlot;
        Locked(std::mutex& mutex, DownloadSlot& slot, std::string& scratch,
            std::optional<std::filesystem::path>& fallback)
            : lock_(mutex)
            , slot_(&slot)
            , scratch_(&scratch)
            , fallback_(&fallback)
        {
        }
        std::unique_lock<std::mutex> lock_;
        DownloadSlot* slot_;
        std::string* scratch_;
        std::optional<std::filesystem::path>* fallback_;
    };

    [[nodiscard]] Locked lock();
    // A copy of the fields, taken under the lock.
    [[nodiscard]] DownloadSlot snapshot();

private:
    struct Shared {
        std::mutex mutex;
        DownloadSlot slot;
        std::string scratch;
        std::optional<std::filesystem::path> fallback;
    };
    std::unique_ptr<Shared> shared_;
};

// The managed states, one type per kind so that each command finds its own by type.
struct UpdateSlot {
    GuardedSlot download;
};
struct TolvexSlot {
    GuardedSlot download;
};

enum class DownloadKind { Update, Tolvex };

// $TMPDIR (or /tmp when unset or empty), made absolute, joined with the kind's folder name. An update
// installer runs from its download, so where that temporary directory is mounted noexec the update
// folder is "kavlo-update" in $XDG_CACHE_HOME (else ~/.cache) instead, when programs may run there.
[[nodiscard]] std::filesystem::path download_folder(DownloadKind kind);

// Whether programs may be started from files at `path` (judged by its nearest existing folder).
[[nodiscard]] bool allows_running(const std::filesystem::path& path);

// The folder this user's downloads of a kind go to: `preferred` when it is a real directory of ours,
// else `preferred` with "-<uid>" appended, else `fallback` when that is one of ours made for this
// `preferred`, else a fresh one beside them, which `fallback` then names. Each is made with mode 0700;
// one that belongs to someone else, or is a link, is passed over rather than refused.
[[nodiscard]] std::expected<std::filesystem::path, std::string> own_download_folder(
    const std::filesystem::path& preferred, std::optional<std::filesystem::path>& fallback);

// The last path component reduced to [A-Za-z0-9._-] without outer dots, at most 128 bytes, with one
// of the installer suffixes; else "bad installer name" or "unsupported installer kind".
[[nodiscard]] std::expected<std::string, std::string> sanitize_installer_name(std::string_view proposed);

// Standard-alphabet base64; tab, LF, CR and space are skipped, the first "=" ends the text, a lone
// trailing symbol is dropped. Any other byte: "bad base64".
[[nodiscard]] std::expected<std::string, std::string> decode_base64_lenient(std::string_view text);

// Cleans the name and creates an empty file of that name in a fresh folder of its own (0700) inside
// own_download_folder(preferred), so no later begin, chunk or cancel can touch a file already taken
// out of the slot. Then opens the slot on that file; the superseded download's file is discarded
// unless it was handed over. Answers the file's path as UTF-8 text. A failure leaves the slot as it
// was.
[[nodiscard]] std::expected<std::string, std::string> begin_download(GuardedSlot& slot,
    const std::filesystem::path& preferred, std::string_view filename, std::optional<std::uint64_t> total);

// Removes a download's file and the folder begin_download made for it; failures are ignored.
void discard_download(const std::filesystem::path& file);

// Whether `answered` (a begin's answer) names the slot's open download; an absent one names whatever
// is open. Lets a caller act only on the download it began.
[[nodiscard]] bool names_open_download(
    const DownloadSlot& download, const std::optional<std::string>& answered);

// Opens `path` without following a link and without waiting (a FIFO never blocks), and only when
// it is a regular file: anything else is "Invalid argument (os error 22)".
[[nodiscard]] std::expected<UniqueFd, std::string> open_regular(const std::filesystem::path& path, int flags);

struct ChunkCount {
    std::uint64_t received = 0; // after this chunk
    std::uint64_t total = 0;
};

// Decodes the chunk and appends it to the open download's file, all under the slot's lock. The text
// is decoded and written in pieces, so the decoded chunk is never held whole; a chunk found not to be
// base64 is cut off the file again, which is left as it was.
[[nodiscard]] std::expected<ChunkCount, std::string> append_chunk(GuardedSlot& slot, std::string_view data);
// The same, but only into `meant_for`: a chunk that finds another download open (or none) answers
// "no download in progress".
[[nodiscard]] std::expected<ChunkCount, std::string> append_chunk(GuardedSlot& slot, std::string_view data,
    const std::optional<std::filesystem::path>& meant_for);

enum class DownloadCheck { Incomplete, SizeMismatch };

// The slot's file, opened for reading, when it arrived whole: a regular file, not empty, holding
// what was received (else Incomplete), and that is the announced total when there was one (else
// SizeMismatch). Holding the descriptor, the caller checks and uses the same file.
[[nodiscard]] std::expected<UniqueFd, DownloadCheck> open_whole_download(const DownloadSlot& download);

struct UpdateProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::int32_t percent = -1;
};

// Whole percent, rounded half away from zero, at most 100; -1 when total is 0.
[[nodiscard]] std::int32_t percent(std::uint64_t received, std::uint64_t total);
[[nodiscard]] UpdateProgress update_progress(ChunkCount count);
// {"received":…,"total":…,"percent":…} in that key order.
[[nodiscard]] fw::OrderedJson update_progress_json(const UpdateProgress& progress);

inline constexpr std::string_view kUpdateProgressEvent = "kavlo://update-progress";
std::expected<void, std::string> emit_update_progress(fw::App& app, const UpdateProgress& progress);

}
