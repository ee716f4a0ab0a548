// A keyring whose collection is locked, with no unlock prompt that could be shown: every sign-in path
// reports the keyring's failure and the record stays. The test runs again as a child under a keyring
// daemon of its own, so that locking it touches no other test.
#include "src/signin/maintenance.h"
#include "src/signin/startup_signin.h"
#include "src/signin/workers.h"

#include "signin_fixture.h"

namespace kavlo {
namespace {

using namespace signin_shell_test;
using signin_test::PrivateKeyring;

TEST(SigninLockedKeyringChild, EveryPathFailsAndKeepsTheRecord)
{
    if (!PrivateKeyring::in_child())
        GTEST_SKIP() << "runs only as the child of SigninLockedKeyring.EveryPathFailsAndKeepsTheRecord";
    ASSERT_TRUE(PrivateKeyring::wait_for_daemon());
    SigninFixture fixture;
    if (!fixture.panel.ready())
        GTEST_SKIP() << "the fake panel server did not start";
    fixture.seed();
    fixture.panel.reply("/api/auth/logout", 200, "{}");
    fixture.panel.reply("/api/auth/refresh", 200, R"({"token":"a","refreshToken":")" + kNewToken + R"("})");
    fixture.panel.reply("/api/sso/client-session", 200,
        R"({"user":{"id":"user-9"},"token":"a","refreshToken":")" + kNewToken + R"("})");
    ASSERT_TRUE(PrivateKeyring::lock_default_collection());
    auto store = fixture.store();

    StderrCapture log;
    EXPECT_EQ(run_startup_signin(store, "https://panel.kavlo.ir/app/x"), "https://panel.kavlo.ir/app/x");
    auto forgot = forget_shared_record(store);
    ASSERT_FALSE(forgot.has_value());
    EXPECT_EQ(forgot.error(), SigninFailure::NoVault);
    auto adopted = adopt_shared_record(store, kTicket);
    ASSERT_FALSE(adopted.has_value());
    EXPECT_EQ(adopted.error(), SigninFailure::NoVault);
    EXPECT_EQ(log.take(),
        "[kavlo-signin] start: own sign-in (no-vault)\n[kavlo-signin] forget: no-vault\n"
        "[kavlo-signin] adopt: no-vault\n");

    auto signout = run_maintenance(MaintenanceMode::SignOut, store);
    EXPECT_EQ(signout.status, 2);
    EXPECT_EQ(signout.out, "");
    EXPECT_EQ(signout.err, "shared sign-in: sign-out failed (no-vault)\n");
    EXPECT_EQ(run_maintenance(MaintenanceMode::State, store).out, "shared sign-in: signed out\n");
    // Nothing was refreshed and nobody was signed out at the server.
    EXPECT_EQ(fixture.request_paths(), std::vector<std::string> { "/api/sso/client-session" });
    EXPECT_FALSE(fixture.lock_file_exists());
    EXPECT_FALSE(std::filesystem::exists(store.shared_dir / "signed-out-at"));

    // Once the keyring is unlocked again, the record is what it was.
    ASSERT_TRUE(PrivateKeyring::stop_daemon());
    ASSERT_TRUE(PrivateKeyring::start_daemon());
    Stored stored = fixture.stored();
    EXPECT_TRUE(stored.present);
    EXPECT_EQ(stored.refresh_token, kOldToken);
}

TEST(SigninLockedKeyring, EveryPathFailsAndKeepsTheRecord)
{
    if (!PrivateKeyring::available())
        GTEST_SKIP() << "needs dbus-run-session and gnome-keyring-daemon";
    PrivateKeyring keyring;
    keyring.run_child("SigninLockedKeyringChild.*");
}

}
}
