/*
 * Drives run_startup_signin with a fixture that supplies the keyring entry, the shared directory
 * and a panel with canned replies, then checks what comes back and what is left behind. The call
 * returns either a hand-off address carrying a ticket or the panel URL it was given, and one log
 * line tells which. The table test walks through the server's answers; the later tests each take
 * one situation, such as a held lock or an invalid record. LAST_SEEN_STAMP is shared by the whole
 * process, so a test that checks it sets it first.
 */
#include "src/signin/startup_signin.h"

#include "shared-signin/stamp.h"
#include "src/main/panel.h"
#include "src/signin/last_seen_stamp.h"
#include "signin_fixture.h"

#include <fstream>

namespace kavlo {
namespace {

using namespace signin_shell_test;

// What the keyring must hold after the call. Absent and Deleted are checked alike and differ only
// in whether a record was there before; Rotated applies even if the ticket request after the
// refresh fails.
enum class After { Absent, Unchanged, Rotated, Deleted };

// The path and query of the default panel URL, percent-encoded:
// /app/training?standalone=1&sv=1.0.0.10. The inner & has to be %26, or sv would become a
// parameter of the hand-off address itself.
const std::string kDefaultNext = "&next=%2Fapp%2Ftraining%3Fstandalone%3D1%26sv%3D1.0.0.10";
const Reply kRefreshed { 200, R"({"token":"access-2","refreshToken":")" + kNewToken + R"("})" };
const Reply kTicketed { 200, R"({"ticket":")" + kTicket + R"("})" };

// The temporary stream closes at the end of its statement, so the text is in the file before the
// caller goes on.
void write_stamp(SigninFixture const& fixture, std::string_view text)
{
    std::filesystem::create_directories(fixture.dir.path() / "shared");
    std::ofstream(fixture.dir.path() / "shared" / "signed-out-at") << text;
}

TEST(StartupSignin, FallsBackOrHandsOffByTheServersAnswers)
{
    struct Case {
        const char* name;
        bool seeded;
        Reply refresh;
        Reply ticket;
        std::string_view reason; // empty: the hand-off address
        After after;
        std::vector<std::string> calls;
    };
    // A ticket is requested only after a usable refresh, so a row expects no calls, the first
    // alone, or both in this order.
    const std::vector<std::string> refresh_only { "/api/auth/refresh" };
    const std::vector<std::string> both { "/api/auth/refresh", "/api/sso/ticket" };
    // A 401 or 403 from either request deletes the record, while a 500 or an unusable body keeps
    // it. With a ticket 500 the reason is offline, yet the record is Rotated, because the new
    // refresh token is stored before the ticket is requested.
    const Case cases[] = {
        { "no record", false, kRefreshed, kTicketed, "no-record", After::Absent, {} },
        { "refresh 401", true, { 401, "{}" }, kTicketed, "refused", After::Deleted, refresh_only },
        { "refresh 403", true, { 403, "" }, kTicketed, "refused", After::Deleted, refresh_only },
        { "refresh 500", true, { 500, "{}" }, kTicketed, "offline", After::Unchanged, refresh_only },
        { "refresh without refreshToken", true, { 200, R"({"token":"access-2"})" }, kTicketed, "offline",
            After::Unchanged, refresh_only },
        { "refresh not JSON", true, { 200, "<html>" }, kTicketed, "offline", After::Unchanged, refresh_only },
        { "new refresh token of 15 bytes", true, { 200, R"({"token":"a","refreshToken":"abcdefghijklmno"})" },
            kTicketed, "no-vault", After::Unchanged, refresh_only },
        { "ticket 403", true, kRefreshed, { 403, "" }, "refused", After::Deleted, both },
        { "ticket 401", true, kRefreshed, { 401, "" }, "refused", After::Deleted, both },
        { "ticket 500", true, kRefreshed, { 500, "" }, "offline", After::Rotated, both },
        { "ticket of 15 bytes", true, kRefreshed, { 200, R"({"ticket":"abcdefghijklmno"})" }, "offline",
            After::Rotated, both },
        { "success", true, kRefreshed, kTicketed, "", After::Rotated, both },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SigninFixture fixture;
        REQUIRE_KEYRING_AND_PANEL(fixture);
        if (c.seeded)
            fixture.seed();
        // Both replies are set up even for rows that should stop early, so a missing request shows
        // that the call stopped by itself.
        fixture.panel.reply("/api/auth/refresh", c.refresh.status, c.refresh.body);
        if (c.ticket.status)
            fixture.panel.reply("/api/sso/ticket", c.ticket.status, c.ticket.body);
        write_stamp(fixture, "1234\n");
        // 7 differs from the file's 1234, so the check below fails unless the file was read.
        LAST_SEEN_STAMP = 7;

        StderrCapture log;
        std::string address = run_startup_signin(fixture.store(), kDefaultPanelUrl);
        std::string logged = log.take();

        if (c.reason.empty()) {
            EXPECT_EQ(address, fixture.panel.base() + "/api/sso/session?ticket=" + kTicket + kDefaultNext);
            EXPECT_EQ(logged, "[kavlo-signin] start: shared session \u2192 ticket hand-off\n");
        } else {
            EXPECT_EQ(address, kDefaultPanelUrl);
            EXPECT_EQ(logged, "[kavlo-signin] start: own sign-in (" + std::string(c.reason) + ")\n");
        }
        // Compares order and count too, so a repeated request would fail the row.
        EXPECT_EQ(fixture.request_paths(), c.calls);
        EXPECT_FALSE(fixture.lock_file_exists());
        EXPECT_EQ(LAST_SEEN_STAMP.load(), 1234);

        Stored stored = fixture.stored();
        switch (c.after) {
        case After::Absent:
        case After::Deleted:
            EXPECT_FALSE(stored.present);
            break;
        case After::Unchanged:
            ASSERT_TRUE(stored.present);
            // The seeded record has updated_at 5. Finding 5 again shows that nothing was
            // rewritten, and a rotated record must carry a later value.
            EXPECT_EQ(stored.refresh_token, kOldToken);
            EXPECT_EQ(stored.updated_at, 5u);
            break;
        case After::Rotated:
            ASSERT_TRUE(stored.present);
            // The refresh reply names no user, so the id has to be carried over from the old
            // record.
            EXPECT_EQ(stored.user_id, "user-1");
            EXPECT_EQ(stored.refresh_token, kNewToken);
            EXPECT_GT(stored.updated_at, 5u);
            break;
        }
    }
}

TEST(StartupSignin, SendsTheOldRefreshTokenAndTheNewAccessToken)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    fixture.panel.reply("/api/auth/refresh", kRefreshed.status, kRefreshed.body);
    fixture.panel.reply("/api/sso/ticket", kTicketed.status, kTicketed.body);
    StderrCapture log;
    (void)run_startup_signin(fixture.store(), kDefaultPanelUrl);

    auto requests = fixture.panel.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["body"], R"({"refreshToken":")" + kOldToken + R"("})");
    // access-2 comes from the refresh reply, which ties the second request to the first.
    EXPECT_EQ(requests[1]["headers"]["authorization"], "Bearer access-2");
    // Neither token nor ticket reaches the log.
    std::string logged = log.take();
    // The std::string around the literal gives the braced list one element type, without which the
    // loop would not compile.
    for (auto const& secret : { kOldToken, kNewToken, kTicket, std::string("access-2") })
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST(StartupSignin, NextPathFollowsAPanelUrlOverride)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    fixture.panel.reply("/api/auth/refresh", kRefreshed.status, kRefreshed.body);
    fixture.panel.reply("/api/sso/ticket", kTicketed.status, kTicketed.body);
    StderrCapture log;
    std::string address = run_startup_signin(fixture.store(), "https://panel.kavlo.ir/app/other?x=1");
    // Only the path and query of the given URL go into next; its scheme and host are dropped.
    EXPECT_TRUE(address.ends_with("&next=%2Fapp%2Fother%3Fx%3D1")) << address;
}

TEST(StartupSignin, UnreachableServerIsOfflineAndKeepsTheRecord)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    auto store = fixture.store();
    // A failed connection ends like a 500 from the refresh: reason offline, old token kept.
    store.base = "https://127.0.0.1:1"; // nothing listens there
    StderrCapture log;
    EXPECT_EQ(run_startup_signin(store, kDefaultPanelUrl), kDefaultPanelUrl);
    EXPECT_EQ(log.take(), "[kavlo-signin] start: own sign-in (offline)\n");
    EXPECT_EQ(fixture.stored().refresh_token, kOldToken);
}

TEST(StartupSignin, BusyWhileAnotherHolderHasTheLock)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    write_stamp(fixture, "99\n");
    LAST_SEEN_STAMP = 0;
    // The lock lives as long as this variable, so it stays held through the call and the checks.
    auto held = shared_signin::acquire_device_lock(fixture.dir.path() / "shared", std::chrono::milliseconds(0));
    ASSERT_TRUE(held.has_value());

    StderrCapture log;
    EXPECT_EQ(run_startup_signin(fixture.store(std::chrono::milliseconds(120)), kDefaultPanelUrl), kDefaultPanelUrl);
    EXPECT_EQ(log.take(), "[kavlo-signin] start: own sign-in (busy)\n");
    EXPECT_TRUE(fixture.request_paths().empty());
    EXPECT_EQ(fixture.stored().refresh_token, kOldToken);
    EXPECT_TRUE(held->held() && fixture.lock_file_exists()); // ours, untouched
    EXPECT_EQ(LAST_SEEN_STAMP.load(), 99); // read before the lock was tried
}

TEST(StartupSignin, InvalidSecretCountsAsNoRecordAndStays)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    const std::string v2 = R"({"v":2,"user_id":"user-1","refresh_token":")" + kOldToken + R"("})";
    ASSERT_TRUE(shared_signin::store_shared_record(fixture.entry, v2).has_value());
    LAST_SEEN_STAMP = 55; // no stamp file: reads as 0
    StderrCapture log;
    EXPECT_EQ(run_startup_signin(fixture.store(), kDefaultPanelUrl), kDefaultPanelUrl);
    EXPECT_EQ(log.take(), "[kavlo-signin] start: own sign-in (no-record)\n");
    // value_or turns a failed read into an empty optional, so an error and a missing secret both
    // fail the comparison.
    EXPECT_EQ(shared_signin::read_keyring_secret(fixture.entry).value_or(std::nullopt), v2);
    // A start takes over the file's value even when it is lower: 55 becomes 0.
    EXPECT_EQ(LAST_SEEN_STAMP.load(), 0);
}

}
}
