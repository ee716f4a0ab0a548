// With the keyring out of reach every sign-in path reports its keyring failure. The keyring client
// keeps its bus connection for the life of a process, so the checks run in a child process started
// without a usable session bus.
#include "src/signin/maintenance.h"
#include "src/signin/startup_signin.h"
#include "src/signin/workers.h"

#include "signin_fixture.h"

#include <sys/wait.h>

namespace kavlo {
namespace {

using namespace signin_shell_test;

TEST(SigninNoKeyringChild, EveryPathReportsNoVault)
{
    if (!g_getenv("KAVLO_TEST_SIGNIN_NO_BUS_CHILD"))
        GTEST_SKIP() << "runs only as the child of SigninNoKeyring.EveryPathReportsNoVault";
    SigninFixture fixture;
    if (!fixture.panel.ready())
        GTEST_SKIP() << "the fake panel server did not start";
    fixture.panel.reply("/api/sso/client-session", 200,
        R"({"user":{"id":"user-9"},"token":"a","refreshToken":")" + kNewToken + R"("})");
    auto store = fixture.store();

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
    char** env = g_get_environ();
    env = g_environ_setenv(env, "KAVLO_TEST_SIGNIN_NO_BUS_CHILD", "1", TRUE);
    env = g_environ_setenv(env, "XDG_RUNTIME_DIR", runtime.path().c_str(), TRUE);
    env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (runtime.path() / "none").string()).c_str(), TRUE);
    env = g_environ_unsetenv(env, "DISPLAY");
    env = g_environ_unsetenv(env, "WAYLAND_DISPLAY");
    const char* argv[] = { "/proc/self/exe", "--gtest_filter=SigninNoKeyringChild.*", nullptr };
    gchar* out = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
        nullptr, &status, nullptr));
    g_strfreev(env);
    std::string text = out ? out : "";
    g_free(out);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}
}
