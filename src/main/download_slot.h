#pragma once
// The two downloads the page hands over in base64 chunks: the shell's own update installer and an
// add-on. Each kind has one open download at most, kept in a DownloadSlot behind its own lock. The
// begin and chunk logic takes the guarded slot and its folder, so it runs without a running app.
#include "framework/json.h"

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

    private:
        friend class GuardedSlot;
        Locked(std::mutex& mutex, DownloadSlot& slot)
            : lock_(mutex)
            , slot_(&slot)
        {
        }
        std::unique_lock<std::mutex> lock_;
        DownloadSlot* slot_;
    };

    [[nodiscard]] Locked lock();
    // A copy of the fields, taken under the lock.
    [[nodiscard]] DownloadSlot snapshot();

private:
    struct Shared {
        std::mutex mutex;
        DownloadSlot slot;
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

// $TMPDIR (or /tmp when unset or empty) joined with the kind's folder name.
[[nodiscard]] std::filesystem::path download_folder(DownloadKind kind);

// The last path component reduced to [A-Za-z0-9._-] without outer dots, at most 128 bytes, with one
// of the installer suffixes; else "bad installer name" or "unsupported installer kind".
[[nodiscard]] std::expected<std::string, std::string> sanitize_installer_name(std::string_view proposed);

// Standard-alphabet base64; tab, LF, CR and space are skipped, the first "=" ends the text, a lone
// trailing symbol is dropped. Any other byte: "bad base64".
[[nodiscard]] std::expected<std::string, std::string> decode_base64_lenient(std::string_view text);

// Cleans the name, creates the folder (which must be a real directory of ours) and an empty file
// in it, then opens the slot on that file. Answers the file's path as UTF-8 text. A failure leaves
// the slot as it was.
[[nodiscard]] std::expected<std::string, std::string> begin_download(GuardedSlot& slot,
    const std::filesystem::path& folder, std::string_view filename, std::optional<std::uint64_t> total);

struct ChunkCount {
    std::uint64_t received = 0; // after this chunk
    std::uint64_t total = 0;
};

// Decodes the chunk and appends it to the open download's file, all under the slot's lock.
[[nodiscard]] std::expected<ChunkCount, std::string> append_chunk(GuardedSlot& slot, std::string_view data);

enum class DownloadCheck { Whole, Incomplete, SizeMismatch };

// Whether the slot's file arrived whole: it exists, is not empty and holds what was received
// (Incomplete), and that is the announced total when there was one (SizeMismatch).
[[nodiscard]] DownloadCheck check_download(const DownloadSlot& download);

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
