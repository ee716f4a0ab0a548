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

// A file system without advisory locks (some network file systems) answers flock with one of these.
bool no_advisory_locks(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL; }

// Holds an advisory lock on the shared directory while a taker removes a stale lock or a holder
// releases its own, so that a removal never hits a lock file another taker has just created. Where the
// file system has no advisory locks the guard cannot be had, and the removal goes ahead without it.
class DirectoryGuard {
public:
    enum class Wait { No, Yes };

    DirectoryGuard(int dir, Wait wait)
    {
        int operation = wait == Wait::Yes ? LOCK_EX : LOCK_EX | LOCK_NB;
        int result = 0;
        while ((result = ::flock(dir, operation)) != 0 && errno == EINTR) { }
        if (result == 0)
            m_locked = dir;
        else
            m_unguarded = no_advisory_locks(errno);
    }
    DirectoryGuard(DirectoryGuard const&) = delete;
    DirectoryGuard& operator=(DirectoryGuard const&) = delete;
    ~DirectoryGuard()
    {
        if (m_locked >= 0)
            ::flock(m_locked, LOCK_UN);
    }
    // False only while another taker holds the guard.
    [[nodiscard]] bool may_remove() const { return m_locked >= 0 || m_unguarded; }

private:
    int m_locked = -1;
    bool m_unguarded = false;
};

enum class Stale { No, Removed };

// Removes a lock file older than the stale age. Only a removal that happened (or a file that is gone
// already) lets the caller try again at once; a stale lock that cannot be removed (a directory, an
// immutable file) is waited on like a live one, until the time-out.
Stale remove_if_stale(int dir)
{
    DirectoryGuard guard(dir, DirectoryGuard::Wait::No);
    if (!guard.may_remove())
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

LockRefresher::LockRefresher(int file)
    : m_file(::fcntl(file, F_DUPFD_CLOEXEC, 0))
    , m_thread([this] {
        std::unique_lock lock(m_mutex);
        while (!m_stop.wait_for(lock, kLockRefreshInterval, [this] { return m_stopping; }))
            (void)::futimens(m_file.get(), nullptr);
    })
{
}

LockRefresher::~LockRefresher()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop.notify_all();
    m_thread.join();
}

DeviceLock::DeviceLock(UniqueFd dir, UniqueFd file, struct stat const& identity)
    : m_dir(std::move(dir))
    , m_file(std::move(file))
    , m_device(identity.st_dev)
    , m_inode(identity.st_ino)
    , m_held(true)
    , m_refresher(std::make_unique<LockRefresher>(m_file.get()))
{
}

DeviceLock::DeviceLock(DeviceLock&& other) noexcept
    : m_dir(std::move(other.m_dir))
    , m_file(std::move(other.m_file))
    , m_device(other.m_device)
    , m_inode(other.m_inode)
    , m_held(std::exchange(other.m_held, false))
    , m_refresher(std::move(other.m_refresher))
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
        m_refresher = std::move(other.m_refresher);
    }
    return *this;
}

DeviceLock::~DeviceLock() { release_device_lock(*this); }

bool DeviceLock::still_owned() const
{
    struct stat st {};
    return m_held && ::fstatat(m_dir.get(), kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == m_device
        && st.st_ino == m_inode;
}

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
    lock.m_refresher.reset();
    {
        // Our file may have been taken for stale and replaced by another holder's: leave theirs in
        // place. Waits for a taker's removal in progress (a few system calls), never for a holder.
        DirectoryGuard guard(lock.m_dir.get(), DirectoryGuard::Wait::Yes);
        if (lock.still_owned())
            ::unlinkat(lock.m_dir.get(), kLockName, 0);
        lock.m_held = false;
    }
    lock.m_dir.reset();
    lock.m_file.reset();
}

}
