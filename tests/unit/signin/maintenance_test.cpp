/*
 * Checks the two command-line maintenance modes: how maintenance_mode picks one from the
 * arguments, and what status and texts run_maintenance returns for it. The ordinary runs use a
 * SigninFixture, whose keyring entry and directory carry the state from one call to the next. The
 * full-disk case needs a small file system, so a parent test mounts one in a mount namespace of
 * its own and runs the child test inside it.
 */
#include "src/signin/maintenance.h"

#include "shared-signin/stamp.h"
#include "signin_fixture.h"
#include "tests/unit/shared-signin/child_test.h"

#include <fcntl.h>
#include <unistd.h>

namespace kavlo {
namespace {

using namespace signin_shell_test;

TEST(MaintenanceFlags, MatchWholeArgumentsAnywhereAndStateWins)
{
    using Mode = MaintenanceMode;
    struct Case {
        std::vector<std::string> args;
        std::optional<Mode> mode;
    };
    // An argument has to match in full and in lower case, so "=1" or a leading blank switches
    // nothing on. With both flags present the one that only reports wins in either order, and
    // nobody is signed out.
    const Case cases[] = {
        { { "kavlo-training" }, std::nullopt },
        { { "kavlo-training", "--kavlo-signout" }, Mode::SignOut },
        { { "kavlo-training", "https://panel.kavlo.ir/x", "--kavlo-signout" }, Mode::SignOut },
        { { "kavlo-training", "--kavlo-signin-state" }, Mode::State },
        { { "kavlo-training", "--kavlo-signout", "--kavlo-signin-state" }, Mode::State },
        { { "kavlo-training", "--kavlo-signin-state", "--kavlo-signout" }, Mode::State },
        { { "--kavlo-signout" }, Mode::SignOut }, // the program's own name counts too
        { { "kavlo-training", "--KAVLO-SIGNOUT" }, std::nullopt },
        { { "kavlo-training", "--kavlo-signout=1" }, std::nullopt },
        { { "kavlo-training", " --kavlo-signin-state" }, std::nullopt },
    };
    for (auto const& c : cases) {
        std::string joined;
        // The brackets make the limits of each argument visible in a failure message, such as the
        // leading blank in the last case.
        for (auto const& a : c.args)
            joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        EXPECT_EQ(maintenance_mode(c.args), c.mode);
    }
}

TEST(MaintenanceFlags, ReportTheRecordAndSignOut)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.panel.reply("/api/auth/logout", 200, "{}");
    struct Step {
        const char* name;
        bool seed;
        MaintenanceMode mode;
        int status;
        std::string out;
    };
    // The order matters, because each step finds the keyring entry as the step before left it.
    // Only the second step seeds a record; the third removes it, so the last sign-out has none to
    // remove and still succeeds with status 0.
    const Step steps[] = {
        { "state without a record", false, MaintenanceMode::State, 0, "shared sign-in: signed out\n" },
        { "state with a record", true, MaintenanceMode::State, 0, "shared sign-in: signed in\n" },
        { "sign-out with a record", false, MaintenanceMode::SignOut, 0, "shared sign-in: signed out (record removed)\n" },
        { "state afterwards", false, MaintenanceMode::State, 0, "shared sign-in: signed out\n" },
        { "sign-out without a record", false, MaintenanceMode::SignOut, 0, "shared sign-in: signed out (no record)\n" },
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.seed)
            fixture.seed();
        auto report = run_maintenance(s.mode, fixture.store());
        EXPECT_EQ(report.status, s.status);
        EXPECT_EQ(report.out, s.out);
        EXPECT_EQ(report.err, "");
    }
}

TEST(MaintenanceFlags, SignOutFailsBusyWhileTheLockIsHeld)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    // This has to be the directory that fixture.store() uses, or the two would not compete for the
    // same lock.
    auto held = shared_signin::acquire_device_lock(fixture.dir.path() / "shared", std::chrono::milliseconds(0));
    ASSERT_TRUE(held.has_value());
    auto report = run_maintenance(MaintenanceMode::SignOut, fixture.store(std::chrono::milliseconds(120)));
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.out, "");
    EXPECT_EQ(report.err, "shared sign-in: sign-out failed (busy)\n");
    // A busy sign-out fails before it touches the keyring, so the user can simply try again.
    EXPECT_TRUE(fixture.stored().present);
}


// The parent sets this variable and its shell command expands it by the same name; the child takes
// the mount point from it.
constexpr char kFullDiskVar[] = "KAVLO_TEST_FULL_DISK";

// Fills the file system that holds `dir` until it has no block left.
void fill_disk(std::filesystem::path const& dir)
{
    // Appending lets a second call carry on behind the bytes of the first one, so the disk can be
    // filled again after something was deleted.
    int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    // Each size is written until a write fails or comes up short, then half of it is tried: 4096,
    // 2048 and so on down to 1. Dividing 1 by 2 gives 0 and ends the loop.
    for (std::size_t size = block.size(); size > 0; size /= 2)
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) { }
    ::close(fd);
}

// Runs in a child with a 64 KiB file system of its own under KAVLO_TEST_FULL_DISK (see
// SignOutOnAFullDiskAdvancesTheStampOrFails).
TEST(MaintenanceFlagsFullDiskChild, SignOutRewritesTheStampOrFails)
{
    const char* disk = g_getenv(kFullDiskVar);
    if (!disk)
        GTEST_SKIP() << "runs only as the child of SignOutOnAFullDiskAdvancesTheStampOrFails";
    std::filesystem::path shared = std::filesystem::path(disk) / "shared";
    // The stamp has to exist before the disk is filled, so that its file already has room of its
    // own. 1000 lies far behind the clock, which makes any new stamp larger.
    ASSERT_TRUE(shared_signin::write_signed_out_at(shared, 1000).has_value());
    fill_disk(disk);
    shared_signin::SigninStore store;
    store.identity = signin_test::unique_entry("full-disk");
    store.shared_dir = shared;
    store.client = shared_signin::build_signin_client();
    store.base = "https://127.0.0.1:9"; // no record: no logout call

    // No room for a temporary file: the stamp that is there takes the new value.
    auto report = run_maintenance(MaintenanceMode::SignOut, store);
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.out, "shared sign-in: signed out (no record)\n");
    EXPECT_GT(shared_signin::read_signed_out_at(shared), 1000);

    // No stamp file and no room for one: the sign-out says so.
    std::filesystem::remove(shared / "signed-out-at");
    // Removing the stamp gave its space back, so the disk has to be filled once more.
    fill_disk(disk);
    report = run_maintenance(MaintenanceMode::SignOut, store);
    EXPECT_EQ(report.status, 2);
    EXPECT_EQ(report.out, "");
    EXPECT_EQ(report.err, "shared sign-in: sign-out failed (no-stamp)\n");
    // The lock file must be gone even after the sign-out that failed.
    EXPECT_FALSE(std::filesystem::exists(shared / "device.lock"));
}

TEST(MaintenanceFlags, SignOutOnAFullDiskAdvancesTheStampOrFails)
{
    if (!keyring_available())
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";
    // Being root isn't enough, as a container can still forbid new mount namespaces, so unshare is
    // tried once with a harmless command.
    if (::geteuid() != 0 || !signin_test::run_quietly({ "unshare", "-m", "true" }))
        GTEST_SKIP() << "needs root and a mount namespace of its own for a small file system";
    TempDir disk;
    // The last "sh" becomes $0 of the script, and the child's command line follows as "$@", which
    // exec runs once the mount is made. Marking all mounts private first keeps the small file
    // system out of the parent's namespace, and it goes away with the child's.
    signin_test::expect_child_test_passes("MaintenanceFlagsFullDiskChild.*", { { kFullDiskVar, disk.path().string() } },
        { "unshare", "-m", "sh", "-c",
            "mount --make-rprivate / && mount -t tmpfs -o size=64k kavlo-full \"$" + std::string(kFullDiskVar)
                + "\" && exec \"$@\"",
            "sh" });
}

}
}
