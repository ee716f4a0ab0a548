#include "shared-signin/device_lock.h"

#include "shared-signin/shared_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

namespace shared_signin {
namespace {

constexpr char kLockName[] = "device.lock";

std::chrono::nanoseconds since_epoch(struct timespec const& ts)
{
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Removes a lock file older than the stale age. The file is looked at again right before removal so
// that a lock another taker has just created in its place is left alone.
bool remove_if_stale(int dir)
{
    struct stat st {};
    if (::fstatat(dir, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto modified = since_epoch(st.st_mtim);
    if (modified > now || now - modified <= kStaleLockAge)
        return false;
    struct stat again {};
    if (::fstatat(dir, kLockName, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_ino != st.st_ino
        || again.st_dev != st.st_dev || since_epoch(again.st_mtim) != modified)
        return true;
    ::unlinkat(dir, kLockName, 0);
    return true;
}

}

DeviceLock::DeviceLock(UniqueFd dir, UniqueFd file, struct stat const& identity)
    : m_dir(std::move(dir))
    , m_file(std::move(file))
    , m_device(identity.st_dev)
    , m_inode(identity.st_ino)
    , m_held(true)
{
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : m_dir(std::move(other.m_dir))
    , m_file(std::move(other.m_file))
    , m_device(other.m_device)
    , m_inode(other.m_inode)
    , m_held(std::exchange(other.m_held, false))
{
}

DeviceLock& DeviceLock::operator=(DeviceLock&& other) noexcept
{
    if (this != &other) {
        release_device_lock(*this);
        m_dir = std::move(other.m_dir);
        m_file = std::move(other.m_file);
        m_device = other.m_device;
        m_inode = other.m_inode;
        m_held = std::exchange(other.m_held, false);
    }
    return *this;
}

DeviceLock::~DeviceLock() { release_device_lock(*this); }

std::expected<DeviceLock, LockFailure> acquire_device_lock(
    std::filesystem::path const& shared_dir, std::chrono::milliseconds timeout)
{
    auto dir = open_own_shared_dir(shared_dir);
    if (!dir)
        return std::unexpected(LockFailure { LockFailureKind::Io, dir.error() });
    if (::fchmod(dir->get(), 0700) != 0)
        return std::unexpected(LockFailure { LockFailureKind::Io, "cannot set the mode of " + shared_dir.string() + ": " + os_error_text(errno) });

    auto start = std::chrono::steady_clock::now();
    for (;;) {
        UniqueFd file(::openat(dir->get(), kLockName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file) {
            // The holder's pid is only a hint for people; the lock is the file's existence.
            (void)write_all(file.get(), std::to_string(::getpid()) + "\n");
            struct stat st {};
            if (::fstat(file.get(), &st) != 0) {
                int error = errno;
                ::unlinkat(dir->get(), kLockName, 0);
                return std::unexpected(LockFailure { LockFailureKind::Io, "cannot inspect the lock: " + os_error_text(error) });
            }
            return DeviceLock(std::move(*dir), std::move(file), st);
        }
        if (errno != EEXIST)
            return std::unexpected(LockFailure { LockFailureKind::Io, "cannot create " + (shared_dir / kLockName).string() + ": " + os_error_text(errno) });
        if (remove_if_stale(dir->get()))
            continue;
        if (std::chrono::steady_clock::now() - start >= timeout)
            return std::unexpected(LockFailure { LockFailureKind::TimedOut, "timed out waiting for " + (shared_dir / kLockName).string() });
        std::this_thread::sleep_for(kLockPollInterval);
    }
}

void release_device_lock(DeviceLock& lock)
{
    if (!lock.m_held)
        return;
    lock.m_held = false;
    // Our file may have been taken for stale and replaced by another holder's: leave theirs in place.
    struct stat st {};
    if (::fstatat(lock.m_dir.get(), kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == lock.m_device
        && st.st_ino == lock.m_inode)
        ::unlinkat(lock.m_dir.get(), kLockName, 0);
    lock.m_dir.reset();
    lock.m_file.reset();
}

}
