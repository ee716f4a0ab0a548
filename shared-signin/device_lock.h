#pragma once
// The lock between the maker's desktop applications (and between threads of one process) that every
// change of the shared record holds: a device.lock file in the shared directory.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "shared-signin/unique_fd.h"

namespace shared_signin {

enum class LockFailureKind { TimedOut, Io };

struct LockFailure {
    LockFailureKind kind;
    std::string text;
};

// Keeps a held lock file's modification time fresh, so that a holder that waits on slow server calls
// is never taken for one that died. Touches the file it was given, never a path.
class LockRefresher {
public:
    explicit LockRefresher(int file);
    LockRefresher(LockRefresher const&) = delete;
    LockRefresher& operator=(LockRefresher const&) = delete;
    ~LockRefresher();

private:
    UniqueFd m_file;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::thread m_thread; // last: it reads the members above
};

// Held while alive; releasing removes device.lock (only while it is still the file this guard made).
class DeviceLock {
public:
    DeviceLock(DeviceLock&&) noexcept;
    DeviceLock& operator=(DeviceLock&&) noexcept;
    DeviceLock(DeviceLock const&) = delete;
    DeviceLock& operator=(DeviceLock const&) = delete;
    ~DeviceLock();

    [[nodiscard]] bool held() const { return m_held; }
    // Whether device.lock is still the file this guard created: another taker may have found it stale
    // (a holder stopped or suspended for longer than the stale age) and replaced it. Callers check this
    // right before each change of the shared record and make no change when it is false.
    [[nodiscard]] bool still_owned() const;

private:
    friend std::expected<DeviceLock, LockFailure> acquire_device_lock(
        std::filesystem::path const&, std::chrono::milliseconds);
    friend void release_device_lock(DeviceLock&);
    DeviceLock(UniqueFd dir, UniqueFd file, struct stat const& identity);

    UniqueFd m_dir;
    // The file this guard created, kept open so that its inode number cannot be reused by another file.
    UniqueFd m_file;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_held = false;
    std::unique_ptr<LockRefresher> m_refresher;
};

// A lock older than this is taken to belong to a holder that died.
inline constexpr std::chrono::seconds kStaleLockAge { 20 };
// How often a holder renews its lock file's time: well inside the stale age.
inline constexpr std::chrono::seconds kLockRefreshInterval { 5 };
inline constexpr std::chrono::milliseconds kLockPollInterval { 40 };

// Creates the shared directory (mode 0700), then tries to create device.lock every 40 ms until the
// time-out; the first attempt is always made. A lock older than 20 seconds is removed at once.
[[nodiscard]] std::expected<DeviceLock, LockFailure> acquire_device_lock(
    std::filesystem::path const& shared_dir, std::chrono::milliseconds timeout);

// Removes device.lock if the guard still holds it; a second call does nothing.
void release_device_lock(DeviceLock& lock);

}
