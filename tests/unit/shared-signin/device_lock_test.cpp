#include "shared-signin/device_lock.h"
#include "shared-signin/store.h"
#include "shared-signin/stamp.h"

#include "child_test.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using shared_signin::acquire_device_lock;
using shared_signin::LockFailureKind;
using signin_test::TempDir;
using signin_test::read_file;
using signin_test::set_age;

// Plants a lock file of another (possibly dead) holder whose modification time lies `age` in the past.
void plant_lock(std::filesystem::path const& dir, std::chrono::milliseconds age)
{
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "device.lock") << "999999\n";
    set_age(dir / "device.lock", age);
}

struct ChildRun {
    bool exited = false; // false: it was still running at the deadline and was killed
    int status = -1;
    std::chrono::milliseconds elapsed { 0 };
    std::chrono::milliseconds cpu { 0 };
};

// Runs body in a child process (a lock that never returns must not hang the test binary), and waits
// for it up to `deadline`.
template <class Body> ChildRun run_in_child(Body body, std::chrono::milliseconds deadline)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    ChildRun run;
    if (pid < 0)
        return run;
    for (;;) {
        int status = 0;
        struct rusage usage {};
        pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (done == pid) {
            run.exited = WIFEXITED(status);
            run.status = run.exited ? WEXITSTATUS(status) : -1;
            run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
            auto cpu = [](struct timeval const& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
            run.cpu = std::chrono::duration_cast<std::chrono::milliseconds>(cpu(usage.ru_utime) + cpu(usage.ru_stime));
            return run;
        }
        if (elapsed > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
            return run;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// Takes the lock and holds it for a moment, during which a second holder would find the marker.
// 0: held alone, 2: the lock timed out, 3: someone held it at the same time.
int hold_alone_once(std::filesystem::path const& dir, std::filesystem::path const& marker, std::chrono::milliseconds hold)
{
    auto lock = acquire_device_lock(dir, 10s);
    if (!lock)
        return 2;
    int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0)
        return 3;
    ::close(fd);
    std::this_thread::sleep_for(hold);
    ::unlink(marker.c_str());
    return 0;
}

// Runs `count` children at once, each ending with what `child` returns, and gives back their exit
// codes (-1 for one that did not exit on its own).
template <class Child> std::vector<int> exit_codes_of_children(int count, Child child, std::function<void()> started = {})
{
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(child());
        if (pid > 0)
            children.push_back(pid);
    }
    if (started)
        started();
    std::vector<int> codes;
    for (pid_t pid : children) {
        int status = -1;
        bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        codes.push_back(exited ? WEXITSTATUS(status) : -1);
    }
    codes.resize(static_cast<std::size_t>(count), -1);   // a fork that failed counts as a failed child
    return codes;
}

TEST(SharedSigninLock, HoldsThePidUntilReleasedOnEveryPath)
{
    TempDir tmp;
    auto dir = tmp.path() / "a" / "b";
    {
        auto lock = acquire_device_lock(dir, 0ms);
        ASSERT_TRUE(lock.has_value()) << lock.error().text;
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(read_file(dir / "device.lock"), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(kavlo::testing::mode_bits(dir), 0700u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));

    // An early return, a moved guard and a double release all leave no file behind.
    auto take_and_bail = [&]() -> bool {
        auto lock = acquire_device_lock(dir, 0ms);
        if (lock)
            return false;
        return true;
    };
    EXPECT_FALSE(take_and_bail());
    EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));

    auto first = acquire_device_lock(dir, 0ms);
    ASSERT_TRUE(first.has_value());
    shared_signin::DeviceLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_TRUE(moved.held());
    shared_signin::release_device_lock(moved);
    EXPECT_FALSE(moved.held());
    EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
    // Released twice: the second release must not take the lock of whoever holds it now.
    std::ofstream(dir / "device.lock") << "4242\n";
    shared_signin::release_device_lock(moved);
    EXPECT_EQ(read_file(dir / "device.lock"), "4242\n");
    // Nor may the moved-from guard when it goes.
    { auto gone = std::move(*first); }
    EXPECT_EQ(read_file(dir / "device.lock"), "4242\n");
}

TEST(SharedSigninLock, IsNotReentrantAndTimesOut)
{
    TempDir tmp;
    auto held = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_TRUE(held.has_value());
    auto again = acquire_device_lock(tmp.path(), 120ms);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, LockFailureKind::TimedOut);
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "device.lock"));
}

TEST(SharedSigninLock, TakesOverOnlyStaleLocks)
{
    struct Case {
        std::chrono::milliseconds age;
        std::chrono::milliseconds timeout;
        bool taken;
    };
    constexpr Case cases[] = {
        { 21s, 0ms, true },             // stale: removed and taken without waiting
        { 10s, 200ms, false },          // fresh: the wait runs out
        { 19'800ms, 3s, true },         // turns stale while we wait
        { -60s, 200ms, false },         // modified in the future: never stale
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.age.count()) + " ms old");
        TempDir tmp;
        plant_lock(tmp.path(), c.age);
        auto lock = acquire_device_lock(tmp.path(), c.timeout);
        ASSERT_EQ(lock.has_value(), c.taken);
        if (lock)
            EXPECT_EQ(read_file(tmp.path() / "device.lock"), std::to_string(::getpid()) + "\n");
        else
            EXPECT_EQ(lock.error().kind, LockFailureKind::TimedOut);
    }
}

TEST(SharedSigninLock, StaleLockThatCannotBeRemovedTimesOutWithoutSpinning)
{
    TempDir tmp;
    // A directory in place of the lock file: unlinking it fails however often it is tried.
    std::filesystem::create_directories(tmp.path() / "device.lock" / "inside");
    set_age(tmp.path() / "device.lock", 60s);
    auto run = run_in_child(
        [&] {
            auto lock = acquire_device_lock(tmp.path(), shared_signin::kSigninLockTimeout);
            if (lock)
                return 1;
            return lock.error().kind == LockFailureKind::TimedOut ? 0 : 2;
        },
        10s);
    ASSERT_TRUE(run.exited) << "still trying after " << run.elapsed.count() << " ms";
    EXPECT_EQ(run.status, 0) << "1: taken, 2: an I/O failure instead of the time-out";
    // The real time-out, measured: not before 3 s, and not much after.
    EXPECT_GE(run.elapsed, 3000ms);
    EXPECT_LT(run.elapsed, 4000ms);
    // It slept between attempts instead of retrying at once.
    EXPECT_LT(run.cpu, 500ms);
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "device.lock"));
}

TEST(SharedSigninLock, ReleaseLeavesALockThatReplacedOurs)
{
    TempDir tmp;
    auto ours = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_TRUE(ours.has_value());
    // Someone found our lock stale and took it over.
    std::filesystem::remove(tmp.path() / "device.lock");
    std::ofstream(tmp.path() / "device.lock") << "4242\n";
    shared_signin::release_device_lock(*ours);
    EXPECT_EQ(read_file(tmp.path() / "device.lock"), "4242\n");
}

TEST(SharedSigninLock, FailsAtOnceInADirectoryOfAnotherUser)
{
    TempDir tmp;
    auto dir = tmp.path() / "theirs";
    std::filesystem::create_directory(dir);
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    else
        dir = "/";
    auto lock = acquire_device_lock(dir, 5s);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind, LockFailureKind::Io);
    EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST(SharedSigninLock, FollowsNoLinkPlantedInPlaceOfTheDirectory)
{
    TempDir tmp;
    auto mine = tmp.path() / "mine";
    std::filesystem::create_directory(mine);
    ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
    auto planted = tmp.path() / "shared";
    std::filesystem::create_directory_symlink(mine, planted);

    auto lock = acquire_device_lock(planted, 0ms);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind, LockFailureKind::Io);
    EXPECT_FALSE(shared_signin::write_signed_out_at(planted, 5).has_value());
    EXPECT_EQ(kavlo::testing::mode_bits(mine), 0755u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mine), {}), 0);
}

TEST(SharedSigninLock, FailsWhenTheDirectoryCannotBeMade)
{
    TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    auto lock = acquire_device_lock(tmp.path() / "file" / "dir", 0ms);
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind, LockFailureKind::Io);
    EXPECT_FALSE(lock.error().text.empty());
}

TEST(SharedSigninLock, NeverHasTwoHoldersAcrossProcesses)
{
    TempDir tmp;
    auto dir = tmp.path() / "shared";
    auto marker = tmp.path() / "inside";
    constexpr int kProcesses = 5;
    constexpr int kRounds = 8;
    // Each child enters the guarded section a few times; a second holder would find the marker.
    auto codes = exit_codes_of_children(kProcesses, [&] {
        int status = 0;
        for (int round = 0; round < kRounds && status == 0; ++round)
            status = hold_alone_once(dir, marker, 3ms);
        return status;
    });
    for (int code : codes)
        EXPECT_EQ(code, 0) << "-1: the child did not exit, 2: lock timed out, 3: two holders at once";
    EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST(SharedSigninLock, EightTakersOfOneStaleLockNeverHoldItTogether)
{
    TempDir tmp;
    auto dir = tmp.path() / "shared";
    auto marker = tmp.path() / "inside";
    constexpr int kTakers = 8;
    constexpr int kRounds = 60;
    // A start line in memory shared with the children, so that all of them meet the stale lock at once.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* go = new (shared) std::atomic<int>(0);
    for (int round = 0; round < kRounds; ++round) {
        plant_lock(dir, 25s);
        go->store(0);
        auto codes = exit_codes_of_children(kTakers, [&] {
            while (go->load() == 0) { }
            return hold_alone_once(dir, marker, 2ms);
        }, [&] { go->store(1); });
        for (int code : codes)
            ASSERT_EQ(code, 0) << "round " << round << " (-1: the child did not exit, 2: lock timed out, 3: two holders at once)";
        ASSERT_FALSE(std::filesystem::exists(dir / "device.lock"));
    }
    ::munmap(shared, sizeof(std::atomic<int>));
}


TEST(SharedSigninLock, HolderKeepsItsLockFresh)
{
    TempDir tmp;
    auto held = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_TRUE(held.has_value());
    // As if the holder had waited a minute on slow server calls without renewing the file.
    set_age(tmp.path() / "device.lock", 60s);
    auto stale_age = [&] {
        struct stat st {};
        EXPECT_EQ(::stat((tmp.path() / "device.lock").c_str(), &st), 0);
        auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        return std::chrono::system_clock::now().time_since_epoch() - modified;
    };
    auto give_up = std::chrono::steady_clock::now() + shared_signin::kLockRefreshInterval + 3s;
    while (stale_age() > shared_signin::kStaleLockAge && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(50ms);
    EXPECT_LT(stale_age(), shared_signin::kStaleLockAge);
    // So nobody takes it for a dead holder's.
    auto other = acquire_device_lock(tmp.path(), 100ms);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().kind, LockFailureKind::TimedOut);
    EXPECT_TRUE(held->still_owned());
}

TEST(SharedSigninLock, KnowsWhenItsFileWasTakenOver)
{
    TempDir tmp;
    auto held = acquire_device_lock(tmp.path(), 0ms);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->still_owned());
    std::filesystem::remove(tmp.path() / "device.lock");
    EXPECT_FALSE(held->still_owned());
    std::ofstream(tmp.path() / "device.lock") << "4242\n";
    EXPECT_FALSE(held->still_owned());
}

// Runs in a child whose flock() always fails (see TakesStaleLocksWithoutAdvisoryLocking).
TEST(SharedSigninLockNoFlockChild, TakesAStaleLockAndReleasesIt)
{
    const char* dir = g_getenv("KAVLO_TEST_NO_FLOCK_DIR");
    if (!dir)
        GTEST_SKIP() << "runs only as the child of TakesStaleLocksWithoutAdvisoryLocking";
    std::filesystem::path shared(dir);
    plant_lock(shared, 60s);
    auto held = acquire_device_lock(shared, 500ms);
    ASSERT_TRUE(held.has_value()) << held.error().text;
    EXPECT_EQ(read_file(shared / "device.lock"), std::to_string(::getpid()) + "\n");
    shared_signin::release_device_lock(*held);
    EXPECT_FALSE(std::filesystem::exists(shared / "device.lock"));
    // A live holder's lock is still waited on, and then refused.
    plant_lock(shared, 1s);
    auto busy = acquire_device_lock(shared, 100ms);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, LockFailureKind::TimedOut);
}

TEST(SharedSigninLock, TakesStaleLocksWithoutAdvisoryLocking)
{
    // A file system without advisory locks (some network file systems) answers flock with these.
    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = { { "ENOLCK", ENOLCK }, { "EOPNOTSUPP", EOPNOTSUPP }, { "EINVAL", EINVAL } };
    std::string asan = g_getenv("ASAN_OPTIONS") ? g_getenv("ASAN_OPTIONS") : "";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        signin_test::expect_child_test_passes("SharedSigninLockNoFlockChild.*",
            { { "KAVLO_TEST_NO_FLOCK_DIR", (tmp.path() / "shared").string() }, { "LD_PRELOAD", KAVLO_FLOCK_FAILS_LIB },
                { "KAVLO_TEST_FLOCK_ERRNO", std::to_string(c.error) },
                // The shim comes before the sanitizer's runtime in a sanitized build.
                { "ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0" } });
    }
}

}
