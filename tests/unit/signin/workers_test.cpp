/*
 * Exercises the workers that write, remove and look for the shared record. Minting trades an
 * access token for a ticket and the ticket for a session; adopting starts from a ticket and makes
 * only the second request. Both store the session's user id and refresh token, and a failure
 * leaves the earlier record in place. Forgetting removes the record, tells the server and advances
 * the signed-out stamp. Those three need the device lock and report busy when they cannot get it,
 * while shared_record_present only looks at the keyring entry.
 */
#include "src/signin/workers.h"

#include "shared-signin/stamp.h"
#include "signin_fixture.h"

namespace kavlo {
namespace {

using namespace signin_shell_test;

const Reply kTicketed { 200, R"({"ticket":")" + kTicket + R"("})" };
// user-9 differs from the seeded user-1, so the stored id shows whether the session replaced the
// record.
const Reply kSession { 200, R"({"user":{"id":"user-9"},"token":"access-9","refreshToken":")" + kNewToken + R"("})" };

// Folds success and failure into one string, so a table row can hold either.
std::string failure_of(const std::expected<void, SigninFailure>& outcome)
{
    return outcome ? "ok" : std::string(signin_failure_text(outcome.error()));
}

enum class Worker { Mint, Adopt };

struct ExchangeCase {
    const char* name;
    Worker worker;
    std::string input; // the access token or the ticket
    Reply ticket;
    Reply session;
    std::string outcome; // "ok" or the failure's code
    std::vector<std::string> calls;
};

TEST(SigninWorkers, MintAndAdoptStoreTheSessionOrKeepTheRecord)
{
    const std::vector<std::string> mint_calls { "/api/sso/ticket", "/api/sso/client-session" };
    const std::vector<std::string> adopt_calls { "/api/sso/client-session" };
    // Blank input is turned down before any request, and a no-break space counts as blank. A token
    // with a line feed is not blank, but it cannot stand in a header, so it ends as unavailable
    // with no request made. A numeric user id is a bad-reply because the reply has the wrong
    // shape; "a.b" has the right type but cannot be stored, hence no-vault.
    const ExchangeCase cases[] = {
        { "mint", Worker::Mint, "access-1", kTicketed, kSession, "ok", mint_calls },
        { "mint refused", Worker::Mint, "access-1", { 401, "" }, kSession, "refused", { "/api/sso/ticket" } },
        { "mint ticket 500", Worker::Mint, "access-1", { 500, "" }, kSession, "unavailable", { "/api/sso/ticket" } },
        { "mint short ticket", Worker::Mint, "access-1", { 200, R"({"ticket":"abcdefghijklmno"})" }, kSession,
            "bad-reply", { "/api/sso/ticket" } },
        { "mint session refused", Worker::Mint, "access-1", kTicketed, { 403, "" }, "refused", mint_calls },
        { "mint blank token", Worker::Mint, " \t\u00a0", kTicketed, kSession, "bad-token", {} },
        { "mint token with a line feed", Worker::Mint, "access\n1", kTicketed, kSession, "unavailable", {} },
        { "adopt", Worker::Adopt, kTicket, {}, kSession, "ok", adopt_calls },
        { "adopt empty refresh token", Worker::Adopt, kTicket, {},
            { 200, R"({"user":{"id":"user-9"},"token":"a","refreshToken":""})" }, "no-vault", adopt_calls },
        { "adopt numeric user id", Worker::Adopt, kTicket, {},
            { 200, R"({"user":{"id":9},"token":"a","refreshToken":")" + kNewToken + R"("})" }, "bad-reply",
            adopt_calls },
        { "adopt bad user id", Worker::Adopt, kTicket, {},
            { 200, R"({"user":{"id":"a.b"},"token":"a","refreshToken":")" + kNewToken + R"("})" }, "no-vault",
            adopt_calls },
        { "adopt empty ticket", Worker::Adopt, "", {}, kSession, "bad-ticket", {} },
        { "adopt blank ticket", Worker::Adopt, "  ", {}, kSession, "bad-ticket", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SigninFixture fixture;
        REQUIRE_KEYRING_AND_PANEL(fixture);
        // Every row starts with a record, so a failing row can show that the old one survived.
        fixture.seed();
        // Adopt rows leave this reply empty, as they never ask for a ticket.
        if (c.ticket.status)
            fixture.panel.reply("/api/sso/ticket", c.ticket.status, c.ticket.body);
        fixture.panel.reply("/api/sso/client-session", c.session.status, c.session.body);

        StderrCapture log;
        auto outcome = c.worker == Worker::Mint ? mint_shared_record(fixture.store(), c.input)
                                                : adopt_shared_record(fixture.store(), c.input);
        std::string logged = log.take();
        std::string who = c.worker == Worker::Mint ? "mint" : "adopt";

        EXPECT_EQ(failure_of(outcome), c.outcome);
        // The whole output is compared: one line per call, ending in the same code that the caller
        // gets.
        EXPECT_EQ(logged, "[kavlo-signin] " + who + (outcome ? ": shared record written" : ": " + c.outcome) + "\n");
        EXPECT_EQ(fixture.request_paths(), c.calls);
        EXPECT_FALSE(fixture.lock_file_exists());
        Stored stored = fixture.stored();
        ASSERT_TRUE(stored.present);
        if (outcome) {
            EXPECT_EQ(stored.user_id, "user-9");
            EXPECT_EQ(stored.refresh_token, kNewToken);
        } else {
            EXPECT_EQ(stored.user_id, "user-1");
            EXPECT_EQ(stored.refresh_token, kOldToken);
        }
    }
}

TEST(SigninWorkers, PassTheTokenAndTheTicketOnUntrimmed)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.panel.reply("/api/sso/ticket", kTicketed.status, kTicketed.body);
    fixture.panel.reply("/api/sso/client-session", kSession.status, kSession.body);
    StderrCapture log;
    ASSERT_TRUE(mint_shared_record(fixture.store(), " access-1 ").has_value());
    ASSERT_TRUE(adopt_shared_record(fixture.store(), " " + kTicket + " ").has_value());

    auto requests = fixture.panel.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Two spaces follow Bearer: one belongs to the scheme, the other to the token. Blanks matter
    // for the emptiness check only and are not cut off before sending.
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer  access-1 ");
    // The mint's second request carries the ticket from the server's reply; the padded one below
    // is the adopt call's own input.
    EXPECT_EQ(requests[1]["body"], R"({"ticket":")" + kTicket + R"("})");
    EXPECT_EQ(requests[2]["body"], R"({"ticket":" )" + kTicket + R"( "})");
    std::string logged = log.take();
    for (auto const& secret : { kNewToken, kTicket, std::string("access-1") })
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST(SigninWorkers, BusyWhileTheLockIsHeldButBlankInputFirst)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    fixture.seed();
    auto held = shared_signin::acquire_device_lock(fixture.dir.path() / "shared", std::chrono::milliseconds(0));
    ASSERT_TRUE(held.has_value());
    // Each call that reaches the lock gives up after 120 ms, so the test stays short.
    auto store = fixture.store(std::chrono::milliseconds(120));

    StderrCapture log;
    // Gives bad-token although the lock is held, so the input is checked before the lock is tried.
    EXPECT_EQ(failure_of(mint_shared_record(store, "   ")), "bad-token");
    EXPECT_EQ(failure_of(mint_shared_record(store, "access-1")), "busy");
    EXPECT_EQ(failure_of(adopt_shared_record(store, kTicket)), "busy");
    auto forgot = forget_shared_record(store);
    ASSERT_FALSE(forgot.has_value());
    EXPECT_EQ(forgot.error(), SigninFailure::Busy);
    EXPECT_EQ(log.take(),
        "[kavlo-signin] mint: bad-token\n[kavlo-signin] mint: busy\n[kavlo-signin] adopt: busy\n"
        "[kavlo-signin] forget: busy\n");
    EXPECT_TRUE(fixture.request_paths().empty());
    EXPECT_EQ(fixture.stored().refresh_token, kOldToken);
    // The file belongs to the lock held above, and the three failed attempts must not remove it.
    EXPECT_TRUE(fixture.lock_file_exists());
}

TEST(SigninWorkers, ForgetRemovesTheRecordTellsTheServerAndAdvancesTheStamp)
{
    struct Case {
        const char* name;
        bool seeded;
        bool removed;
        std::vector<std::string> calls;
    };
    // Having no record is a success that returns false. No logout is sent then, as there is no
    // token to send, but the stamp still advances.
    const Case cases[] = {
        { "with a record", true, true, { "/api/auth/logout" } },
        { "without a record", false, false, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SigninFixture fixture;
        REQUIRE_KEYRING_AND_PANEL(fixture);
        if (c.seeded)
            fixture.seed();
        fixture.panel.reply("/api/auth/logout", 200, "{}");
        auto store = fixture.store();
        // Read before the call, because the check below needs the earlier value to compare with.
        auto before = shared_signin::read_signed_out_at(store.shared_dir);

        StderrCapture log;
        auto removed = forget_shared_record(store);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(*removed, c.removed);
        EXPECT_EQ(log.take(), c.removed ? "[kavlo-signin] forget: record removed\n" : "[kavlo-signin] forget: no record\n");
        EXPECT_EQ(fixture.request_paths(), c.calls);
        if (c.seeded) {
            // The body carries the token that was stored, so it has to be read before the record
            // is removed.
            EXPECT_EQ(fixture.panel.requests()[0]["body"], R"({"everywhere":true,"refreshToken":")" + kOldToken + R"("})");
        }
        EXPECT_FALSE(fixture.stored().present);
        // Strictly greater, because watchers act only on a stamp newer than the last one they saw;
        // an equal value would go unnoticed.
        EXPECT_GT(shared_signin::read_signed_out_at(store.shared_dir), before);
        EXPECT_FALSE(fixture.lock_file_exists());
    }
}

TEST(SigninWorkers, StateReadsOnlyAValidRecord)
{
    SigninFixture fixture;
    REQUIRE_KEYRING_AND_PANEL(fixture);
    EXPECT_FALSE(shared_record_present(fixture.entry));
    fixture.seed();
    EXPECT_TRUE(shared_record_present(fixture.entry));
    // Replaces the valid record with one whose token is too short. A secret is still in the entry,
    // so a mere test for existence would wrongly say true.
    fixture.seed("user-1", "abcdefghijklmno"); // a refresh token of 15 bytes
    EXPECT_FALSE(shared_record_present(fixture.entry));
}

}
}
