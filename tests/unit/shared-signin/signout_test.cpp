/*
 * Checks sign_out_shared by its effects: a test builds a store over a directory of its own, signs
 * out, then looks at the returned result and, as the case needs, at the keyring entry, the
 * signed-out-at stamp, the lock file and the requests the fake panel received. The cases that read
 * or write a keyring entry skip when no test keyring is there, while the busy-lock case runs
 * without that check. The case without a session bus is split in two: NoVaultWithoutABus starts
 * the test binary again with a changed environment, and ReportsNoVault does the checking in that
 * child.
 */
#include "shared-signin/signout.h"

#include "shared-signin/device_lock.h"
#include "shared-signin/stamp.h"

#include "child_test.h"
#include "keyring_support.h"
#include "fake_panel.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::chrono_literals;
using shared_signin::SignOutFailure;
using signin_test::FakePanel;
using signin_test::TempDir;

using signin_test::keyring_available;

const std::string kToken = "refresh-token-0123456789";

// A store of its own for each test: a unique keyring entry and a private shared directory.
shared_signin::SigninStore test_store(std::filesystem::path const& dir, std::string base)
{
    // The identity and directory that make_signin_store fills in are replaced before the store is
    // used, so no test touches the entry or directory of another test.
    auto store = shared_signin::make_signin_store(std::move(base));
    store.identity = signin_test::unique_entry("signout");
    store.shared_dir = dir;
    return store;
}

// ASSERT_TRUE needs a function that returns void. When it fails it leaves only this helper, so the
// calling test goes on without a record.
void store_record(shared_signin::SigninStore const& store)
{
    auto record = shared_signin::new_shared_record("user-1", kToken);
    ASSERT_TRUE(shared_signin::store_shared_record(store.identity, shared_signin::shared_record_to_json(*record)).has_value());
}

TEST(SharedSigninSignOut, TellsTheServerDeletesTheRecordAndAdvancesTheStamp)
{
    if (!keyring_available())
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";
    FakePanel panel;
    if (!panel.ready())
        GTEST_SKIP() << "the fake panel server did not start";
    panel.reply("/api/auth/logout", 200, "{}");
    TempDir tmp;
    auto store = test_store(tmp.path() / "shared", panel.base());
    store_record(store);

    // Read before the call, so a stamp taken from the clock during the sign-out can't be smaller.
    // The check further down uses >= because both readings can be equal.
    auto before = static_cast<std::int64_t>(shared_signin::now_ms());
    auto result = shared_signin::sign_out_shared(store);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->had_record);

    auto requests = panel.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/auth/logout");
    // The body is compared as text, so key order and spacing count: "everywhere" comes first and
    // there are no blanks.
    EXPECT_EQ(requests[0]["body"], R"({"everywhere":true,"refreshToken":")" + kToken + "\"}");
    auto after = shared_signin::load_shared_record(store.identity);
    // Two layers: the outer value says that the keyring could be read, the inner one whether a
    // record was found. Only a successful read that finds nothing proves the deletion.
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
    EXPECT_GE(shared_signin::read_signed_out_at(store.shared_dir), before);
    EXPECT_FALSE(std::filesystem::exists(store.shared_dir / "device.lock"));
}

TEST(SharedSigninSignOut, WithoutARecordSendsNothingButStillStamps)
{
    if (!keyring_available())
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";
    FakePanel panel;
    if (!panel.ready())
        GTEST_SKIP() << "the fake panel server did not start";
    TempDir tmp;
    // Both rounds use the same directory but a new keyring entry. The second round therefore
    // starts with the stamp of the first, and must exceed it even if the clock has not moved on
    // between them.
    for (auto secret : { std::optional<std::string>(), std::optional<std::string>("not a record") }) {
        SCOPED_TRACE(secret.value_or("(no entry)"));
        auto store = test_store(tmp.path() / "shared", panel.base());
        if (secret) {
            ASSERT_TRUE(shared_signin::store_shared_record(store.identity, *secret).has_value());
        }
        auto stamp_before = shared_signin::read_signed_out_at(store.shared_dir);
        auto result = shared_signin::sign_out_shared(store);
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->had_record);
        // A failed read becomes "left", which differs from nullopt, so a keyring error can't pass
        // for a deleted entry. The text that was no record has to be gone as well.
        EXPECT_EQ(shared_signin::read_keyring_secret(store.identity).value_or("left"), std::nullopt);
        EXPECT_GT(shared_signin::read_signed_out_at(store.shared_dir), stamp_before);
    }
    EXPECT_TRUE(panel.requests().empty());
}

TEST(SharedSigninSignOut, StampGrowsPastAFutureStampAndServerOutagesDoNotMatter)
{
    if (!keyring_available())
        GTEST_SKIP() << "no test keyring (run under scripts/run-tests.sh)";
    TempDir tmp;
    auto store = test_store(tmp.path(), "https://127.0.0.1:1"); // nothing listens there
    store_record(store);
    // One hour ahead, in milliseconds. The sign-out can't use the clock's value here, as that
    // would move the stamp backwards, so it has to store the old stamp plus one.
    auto future = static_cast<std::int64_t>(shared_signin::now_ms()) + 3'600'000;
    ASSERT_TRUE(shared_signin::write_signed_out_at(store.shared_dir, future).has_value());
    auto result = shared_signin::sign_out_shared(store);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->had_record);
    EXPECT_EQ(shared_signin::read_signed_out_at(store.shared_dir), future + 1);
    EXPECT_EQ(shared_signin::read_keyring_secret(store.identity).value_or("left"), std::nullopt);
}

TEST(SharedSigninSignOut, IsBusyWhileAnotherHolderHasTheLock)
{
    TempDir tmp;
    auto store = test_store(tmp.path(), "https://127.0.0.1:1");
    // Keeps the test short: sign_out_shared waits for the lock up to this limit before it reports
    // Busy.
    store.lock_timeout = 100ms;
    auto other = shared_signin::acquire_device_lock(store.shared_dir, 0ms);
    ASSERT_TRUE(other.has_value());
    auto result = shared_signin::sign_out_shared(store);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SignOutFailure::Busy);
    // The stamp is written only under the lock, so a sign-out that never got it leaves no stamp
    // behind.
    EXPECT_FALSE(std::filesystem::exists(store.shared_dir / "signed-out-at"));
}

TEST(SharedSigninSignOutNoBusChild, ReportsNoVault)
{
    if (!g_getenv("KAVLO_TEST_NO_BUS_CHILD"))
        GTEST_SKIP() << "runs only as the child of NoVaultWithoutABus";
    std::filesystem::path dir = g_getenv("KAVLO_TEST_SHARED_DIR");
    auto store = test_store(dir, "https://127.0.0.1:1");
    auto result = shared_signin::sign_out_shared(store);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), SignOutFailure::NoVault);
    // A sign-out that can't reach the keyring must not announce itself to others through a stamp,
    // and must leave no lock file either.
    EXPECT_FALSE(std::filesystem::exists(dir / "signed-out-at"));
    EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
}

TEST(SharedSigninSignOut, NoVaultWithoutABus)
{
    TempDir tmp;
    // The bus address names a socket that nothing creates, so the child can't connect. The
    // temporary directory has to outlive the child, which gets its shared directory from there
    // too.
    signin_test::expect_child_test_passes("SharedSigninSignOutNoBusChild.*",
        { { "KAVLO_TEST_NO_BUS_CHILD", "1" }, { "KAVLO_TEST_SHARED_DIR", (tmp.path() / "shared").string() },
            { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string() } });
}

}
