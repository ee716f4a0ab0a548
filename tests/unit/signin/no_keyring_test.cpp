// With the keyring out of reach every sign-in path reports its keyring failure. The keyring client
// keeps its bus connection for the life of a process, so the checks run in a child process started
// without a usable session bus.
#include "src/signin/maintenance.h"
#include "src/signin/startup_signin.h"
#include "src/signin/workers.h"

#include "signin_fixture.h"
#include "tests/unit/shared-signin/child_test.h"

namespace kavlo {
namespace {

using namespace signin_shell_test;

// The variable is the gate: in an ordinary run of the whole test binary this test skips itself.
TEST(SigninNoKeyringChild, EveryPathReportsNoVault)
{
    if (!g_getenv("KAVLO_TEST_SIGNIN_NO_BUS_CHILD"))
        GTEST_SKIP() << "runs only as the child of SigninNoKeyring.EveryPathReportsNoVault";
    SigninFixture fixture;
    if (!fixture.panel.ready())
        GTEST_SKIP() << "the fake panel server did not start";
    // The panel gives a good answer here, so a NoVault from the adoption has to come from the
    // keyring and not from a failed exchange.
    fixture.panel.reply("/api/sso/client-session", 200,
        R"({"user":{"id":"user-9"},"token":"a","refreshToken":")" + kNewToken + R"("})");
    auto store = fixture.store();

    // Capturing spans all three calls, so the expected text also fixes one log line for each, in
    // the order of the calls.
    StderrCapture log;
    EXPECT_EQ(run_startup_signin(store, "https://panel.kavlo.ir/app/x"), "https://panel.kavlo.ir/app/x");
    auto adopted = adopt_shared_record(store, kTicket);
    ASSERT_FALSE(adopted.has_value());
    EXPECT_EQ(adopted.error(), SigninFailure::NoVault);
    auto forgot = forget_shared_record(store);
    ASSERT_FALSE(forgot.has_value());
    EXPECT_EQ(forgot.error(), SigninFailure::NoVault);
    EXPECT_EQ(log.take(),
        "[kavlo-signin] start: own sign-in (no-vault)\n[kavlo-signin] adopt: no-vault\n"
        "[kavlo-signin] forget: no-vault\n");

    // The state report can't tell an unreachable keyring from an empty one: it says "signed out"
    // with status 0, while the sign-out below fails with 2.
    auto state = run_maintenance(MaintenanceMode::State, store);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(state.out, "shared sign-in: signed out\n");
    auto signout = run_maintenance(MaintenanceMode::SignOut, store);
    EXPECT_EQ(signout.status, 2);
    EXPECT_EQ(signout.err, "shared sign-in: sign-out failed (no-vault)\n");
    EXPECT_FALSE(shared_record_present(store.identity));
    EXPECT_FALSE(fixture.lock_file_exists());
}

TEST(SigninNoKeyring, EveryPathReportsNoVault)
{
    TempDir runtime;
    // Every way to a bus is closed: the address names a socket that doesn't exist, the runtime
    // directory is empty, and without a display no bus can be started through one. A nullopt value
    // removes the variable from the child's environment.
    signin_test::expect_child_test_passes("SigninNoKeyringChild.*",
        { { "KAVLO_TEST_SIGNIN_NO_BUS_CHILD", "1" }, { "XDG_RUNTIME_DIR", runtime.path().string() },
            { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "none").string() }, { "DISPLAY", std::nullopt },
            { "WAYLAND_DISPLAY", std::nullopt } });
}

}
}
