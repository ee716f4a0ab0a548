// A worker whose lock another application took for stale while it waited on the panel server: the
// other application signs the user out, and the worker must not write its record after that. The
// other application is a second process (this test binary again) on the same keyring and directory.
#include "shared-signin/stamp.h"
#include "src/signin/workers.h"

#include "signin_fixture.h"
#include "tests/unit/shared-signin/child_test.h"

#include <thread>

namespace kavlo {
namespace {

using namespace signin_shell_test;
using namespace std::chrono_literals;

constexpr char kDirVar[] = "KAVLO_TEST_TAKEOVER_DIR";
constexpr char kServiceVar[] = "KAVLO_TEST_TAKEOVER_SERVICE";

// The other application: finds the lock stale (its holder, as far as it can tell, stopped renewing
// it a minute ago), takes it over and signs out everywhere.
TEST(SigninStaleTakeoverChild, SignsOutOverTheStaleLock)
{
    const char* dir = g_getenv(kDirVar);
    const char* service = g_getenv(kServiceVar);
    if (!dir || !service)
        GTEST_SKIP() << "runs only as the child of SigninStaleTakeover.NoRecordAfterTheOtherSignOut";
    std::filesystem::path shared(dir);
    ASSERT_NO_FATAL_FAILURE(signin_test::set_age(shared / "device.lock", 60s));

    shared_signin::SigninStore store;
    store.identity = { service, "shared" };
    store.shared_dir = shared;
    store.client = shared_signin::build_signin_client();
    store.base = "https://127.0.0.1:9"; // never reached: the logout call's outcome is ignored
    auto removed = forget_shared_record(store);
    ASSERT_TRUE(removed.has_value()) << signin_failure_text(removed.error());
    EXPECT_TRUE(*removed);
}

TEST(SigninStaleTakeover, NoRecordAfterTheOtherSignOut)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    // Slow, but inside the client's time-out: the worker holds the lock all that time.
    fixture.panel.reply("/api/sso/ticket", 200, R"({"ticket":")" + kTicket + R"("})", "reply", 4000ms);
    fixture.panel.reply("/api/sso/client-session", 200,
        R"({"user":{"id":"user-9"},"token":"a","refreshToken":")" + kNewToken + R"("})");
    auto store = fixture.store();

    std::expected<void, SigninFailure> minted;
    std::thread mint([&] { minted = mint_shared_record(store, "access-1"); });
    for (int i = 0; i < 200 && !fixture.lock_file_exists(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fixture.lock_file_exists());
    signin_test::expect_child_test_passes("SigninStaleTakeoverChild.*",
        { { kDirVar, store.shared_dir.string() }, { kServiceVar, fixture.entry.service } });
    mint.join();

    ASSERT_FALSE(minted.has_value());
    EXPECT_EQ(minted.error(), SigninFailure::Busy);
    EXPECT_FALSE(fixture.stored().present);
    EXPECT_GT(shared_signin::read_signed_out_at(store.shared_dir), 0);
    EXPECT_FALSE(fixture.lock_file_exists());
}

}
}
