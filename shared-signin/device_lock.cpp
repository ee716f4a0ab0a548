#include "shared-signin/device_lock.h"

#include "shared-signin/shared_dir.h"

#include <fcntl.h>
#include <sys/file.h>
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

// Holds an advisory lock on the shared directory while a taker removes a stale lock or a holder
// releases its own, so that a removal never hits a lock file another taker has just created.
class DirectoryGuard {
public:
    explicit DirectoryGuard(int dir)
        : m_dir(::flock(dir, LOCK_EX | LOCK_NB) == 0 ? dir : -1)
    {
    }
    DirectoryGuard(DirectoryGuard const&) = delete;
    DirectoryGuard& operator=(DirectoryGuard const&) = delete;
    ~DirectoryGuard()
    {
        if (m_dir >= 0)
            ::flock(m_dir, LOCK_UN);
    }
    [[nodiscard]] bool held() const { return m_dir >= 0; }

private:
    int m_dir;
};

enum class Stale { No, Removed };

// Removes a lock file older than the stale age. Only a removal that happened (or a file that is gone
// already) lets the caller try again at once; a stale lock that cannot be removed (a directory, an
// immutable file) is waited on like a live one, until the time-out.
Stale remove_if_stale(int dir)
{
    DirectoryGuard guard(dir);
    if (!guard.held())
        return Stale::No; // another taker is removing it right now
    struct stat st {};
    if (::fstatat(dir, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Stale::Removed : Stale::No;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto modified = since_epoch(st.st_mtim);
    if (modified > now || now - modified <= kStaleLockAge)
        return Stale::No;
    if (::unlinkat(dir, kLockName, 0) == 0 || errno == ENOENT)
        return Stale::Removed;
    return Stale::No;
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
        if (remove_if_stale(dir->get()) == Stale::Removed)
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
    // Waits for a taker's removal in progress (a few system calls), never for a holder.
    while (::flock(lock.m_dir.get(), LOCK_EX) != 0 && errno == EINTR) { }
    struct stat st {};
    if (::fstatat(lock.m_dir.get(), kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == lock.m_device
        && st.st_ino == lock.m_inode)
        ::unlinkat(lock.m_dir.get(), kLockName, 0);
    ::flock(lock.m_dir.get(), LOCK_UN);
    lock.m_dir.reset();
    lock.m_file.reset();
}

}
