/*
 * Checks the sign-in calls from both ends over real TLS: what reached the server, and which value
 * or NetFailure came back. Each test starts a FakePanel, skips if it is not ready, and sets a
 * reply before the call that needs it. The panel comes before the client, because its constructor
 * sets the certificate variable. Across the cases Refused stands for 401 and 403, BadReply for a
 * successful status whose body cannot be used, and Unavailable for other statuses, connection
 * trouble and input that is not sent.
 */
#include "shared-signin/http.h"

#include "fake_panel.h"

#include <gtest/gtest.h>

namespace {

using shared_signin::NetFailure;
using signin_test::FakePanel;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the helper and let the test run on.
#define REQUIRE_PANEL(panel) \
    if (!(panel).ready())    \
    GTEST_SKIP() << "the fake panel server did not start (needs python3 and openssl)"

const std::string kTicket = "ticket-0123456789"; // 17 bytes

// Turns a missing header into "(absent)", so that a test can also assert that one was not sent.
// The name has to be in lower case, as in the log.
std::string header(nlohmann::json const& request, std::string const& name)
{
    auto const& headers = request["headers"];
    return headers.contains(name) ? headers[name].get<std::string>() : "(absent)";
}

TEST(SharedSigninHttp, TicketCallSendsTheBearerTokenAndReturnsTheTicket)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    panel.reply("/api/sso/ticket", 200, R"({"ticket":"0123456789abcdef","other":1})");
    auto client = shared_signin::build_signin_client();
    auto ticket = shared_signin::request_panel_ticket(client, panel.base(), "access.token-1");
    ASSERT_TRUE(ticket.has_value());
    EXPECT_EQ(*ticket, "0123456789abcdef");

    auto requests = panel.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/sso/ticket");
    // Compared as text, so member order and spacing count as well as the values.
    EXPECT_EQ(requests[0]["body"], R"({"panel":"qimo-desktop"})");
    EXPECT_EQ(header(requests[0], "content-type"), "application/json");
    EXPECT_EQ(header(requests[0], "authorization"), "Bearer access.token-1");
    EXPECT_EQ(header(requests[0], "user-agent"), "KavloDesktop-Signin/0.1.0");
}

TEST(SharedSigninHttp, ClientSessionAndRefreshSendTheirBodies)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    panel.reply("/api/sso/client-session", 200, R"({"user":{"id":"u-7","name":"x"},"token":"at","refreshToken":"rt"})");
    // Line ends after the JSON value are accepted, while the failure table further down has " {}"
    // after it as a BadReply.
    panel.reply("/api/auth/refresh", 200, "{\"token\":\"at2\",\"refreshToken\":\"rt2\"}\r\n\n");
    auto client = shared_signin::build_signin_client();

    // The quote shows that the ticket is escaped and not just pasted in: t"icket has to arrive as
    // t\"icket inside the body.
    auto session = shared_signin::exchange_ticket_for_session(client, panel.base(), "t\"icket");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->user_id, "u-7");
    EXPECT_EQ(session->access_token, "at");
    EXPECT_EQ(session->refresh_token, "rt");

    auto tokens = shared_signin::refresh_session_tokens(client, panel.base(), "refresh/token");
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->access_token, "at2");
    EXPECT_EQ(tokens->refresh_token, "rt2");

    auto requests = panel.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/sso/client-session");
    EXPECT_EQ(requests[0]["body"], R"({"ticket":"t\"icket"})");
    EXPECT_EQ(requests[1]["path"], "/api/auth/refresh");
    EXPECT_EQ(requests[1]["body"], R"({"refreshToken":"refresh/token"})");
    for (auto const& request : requests) {
        EXPECT_EQ(header(request, "content-type"), "application/json");
        // Both calls carry their secret in the body, so no access token may appear in a header.
        EXPECT_EQ(header(request, "authorization"), "(absent)");
        EXPECT_EQ(header(request, "user-agent"), "KavloDesktop-Signin/0.1.0");
    }
}

TEST(SharedSigninHttp, LogoutSendsEverywhereFirstAndIgnoresTheReply)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    panel.reply("/api/auth/logout", 500, "not json");
    auto client = shared_signin::build_signin_client();
    // Returns nothing to check: the 500 and the unreadable body must not disturb the caller, and
    // the proof lies in the request log.
    shared_signin::send_logout_everywhere(client, panel.base(), "rt-0123456789abcdef");
    auto requests = panel.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/api/auth/logout");
    EXPECT_EQ(requests[0]["body"], R"({"everywhere":true,"refreshToken":"rt-0123456789abcdef"})");
    EXPECT_EQ(header(requests[0], "content-type"), "application/json");
}

TEST(SharedSigninHttp, CallsGoThroughAProxyFromTheEnvironment)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    panel.reply("/api/auth/logout", 200, "{}");
    panel.reply("/api/sso/ticket", 200, R"({"ticket":"0123456789abcdef"})");
    signin_test::EnvOverride env;
    env.set("https_proxy", panel.proxy());
    for (const char* name : { "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
        env.set(name, std::nullopt);
    auto client = shared_signin::build_signin_client();

    // The proxy's own reply head must not pass for the server's: the logout reads no body and
    // would stop at that head, before its request is sent.
    shared_signin::send_logout_everywhere(client, panel.base(), "rt-0123456789abcdef");
    auto ticket = shared_signin::request_panel_ticket(client, panel.base(), "at");
    ASSERT_TRUE(ticket.has_value()) << "failure " << static_cast<int>(ticket.error());
    EXPECT_EQ(*ticket, "0123456789abcdef");

    auto requests = panel.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/api/auth/logout");
    EXPECT_EQ(requests[1]["path"], "/api/sso/ticket");
    // Without the scheme this is the address and port, the form in which a CONNECT request names
    // its target.
    std::string target = panel.base().substr(std::string("https://").size());
    // One tunnel for each call: the ticket call did not go through the one the logout had used,
    // unlike the two calls in CallsOfOneClientShareOneConnection, which share a connection.
    EXPECT_EQ(panel.tunnels(), (std::vector<std::string> { target, target }));
}

TEST(SharedSigninHttp, MapsStatusesAndBodiesToFailures)
{
    struct Case {
        int status;
        std::string body;
        std::string mode;
        std::optional<NetFailure> failure; // nullopt: success
    };
    // Sent with the failing statuses too, so that only the status can explain the failure.
    const std::string good = R"({"ticket":"0123456789abcdef"})";
    // A 201 passes, and a 204 is a BadReply for its empty body, so success is not limited to 200.
    // The ticket's minimum length shows between 15 characters (BadReply) and 16 (accepted). The
    // number has 20 digits, so it fails for its type and not its length, and the key is matched
    // with its case.
    const Case cases[] = {
        { 200, good, "reply", std::nullopt },
        { 201, good + "\n\n", "reply", std::nullopt },
        { 401, good, "reply", NetFailure::Refused },
        { 403, good, "reply", NetFailure::Refused },
        { 400, good, "reply", NetFailure::Unavailable },
        { 404, good, "reply", NetFailure::Unavailable },
        { 500, good, "reply", NetFailure::Unavailable },
        { 302, good, "reply", NetFailure::Unavailable },
        { 204, "", "reply", NetFailure::BadReply },
        { 200, good + " {}", "reply", NetFailure::BadReply },
        { 200, good + "x", "reply", NetFailure::BadReply },
        { 200, "not json", "reply", NetFailure::BadReply },
        { 200, R"({"ticket":"0123456789abcde"})", "reply", NetFailure::BadReply },
        { 200, R"({"ticket":12345678901234567890})", "reply", NetFailure::BadReply },
        { 200, R"(["0123456789abcdef"])", "reply", NetFailure::BadReply },
        { 200, R"({"Ticket":"0123456789abcdef"})", "reply", NetFailure::BadReply },
        { 200, "", "huge", NetFailure::BadReply },
        { 200, "", "close", NetFailure::Unavailable },
    };
    FakePanel panel;
    REQUIRE_PANEL(panel);
    auto client = shared_signin::build_signin_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.mode + " " + c.body);
        panel.reply("/api/sso/ticket", c.status, c.body, c.mode);
        auto ticket = shared_signin::request_panel_ticket(client, panel.base(), "at");
        if (c.failure) {
            // The message is built only when the assertion fails, and only then does ticket hold a
            // value to read.
            ASSERT_FALSE(ticket.has_value()) << *ticket;
            EXPECT_EQ(ticket.error(), *c.failure);
        } else {
            ASSERT_TRUE(ticket.has_value()) << "failure " << static_cast<int>(ticket.error());
            EXPECT_EQ(*ticket, "0123456789abcdef");
        }
    }
}

TEST(SharedSigninHttp, EveryCallReportsRefusedAndUnavailable)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    auto client = shared_signin::build_signin_client();
    for (int status : { 401, 403, 500 }) {
        SCOPED_TRACE(status);
        // All three paths get the same status and a body of {} that lacks every field: Refused or
        // Unavailable then shows that the status is judged before the body.
        for (auto path : { "/api/sso/ticket", "/api/sso/client-session", "/api/auth/refresh" })
            panel.reply(path, status, "{}");
        auto expected = status == 500 ? NetFailure::Unavailable : NetFailure::Refused;
        EXPECT_EQ(shared_signin::request_panel_ticket(client, panel.base(), "at").error(), expected);
        EXPECT_EQ(shared_signin::exchange_ticket_for_session(client, panel.base(), kTicket).error(), expected);
        EXPECT_EQ(shared_signin::refresh_session_tokens(client, panel.base(), "rt").error(), expected);
    }
}

TEST(SharedSigninHttp, ChecksTheSessionReplyFields)
{
    struct Case {
        std::string body;
        bool ok;
    };
    // Either token may be an empty string, but the user id may not. All three must be present and
    // be strings; a number, a null or a plain string in place of the user object makes the whole
    // reply a BadReply.
    const Case cases[] = {
        { R"({"user":{"id":"u"},"token":"a","refreshToken":""})", true },
        { R"({"user":{"id":"u"},"token":"","refreshToken":"r"})", true },
        { R"({"user":{"id":""},"token":"a","refreshToken":"r"})", false },
        { R"({"user":{"id":7},"token":"a","refreshToken":"r"})", false },
        { R"({"user":"u","token":"a","refreshToken":"r"})", false },
        { R"({"token":"a","refreshToken":"r"})", false },
        { R"({"user":{"id":"u"},"refreshToken":"r"})", false },
        { R"({"user":{"id":"u"},"token":"a","refreshToken":null})", false },
        { R"({"user":{"id":"u"},"token":1,"refreshToken":"r"})", false },
    };
    FakePanel panel;
    REQUIRE_PANEL(panel);
    auto client = shared_signin::build_signin_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        panel.reply("/api/sso/client-session", 200, c.body);
        auto session = shared_signin::exchange_ticket_for_session(client, panel.base(), kTicket);
        EXPECT_EQ(session.has_value(), c.ok);
        if (!session) {
            EXPECT_EQ(session.error(), NetFailure::BadReply);
        }
    }
    // Each body has one token missing or of the wrong type; the call must fail as a whole and not
    // return half a pair.
    for (auto body : { R"({"token":"a"})", R"({"refreshToken":"r"})", R"({"token":"a","refreshToken":5})" }) {
        SCOPED_TRACE(body);
        panel.reply("/api/auth/refresh", 200, body);
        auto tokens = shared_signin::refresh_session_tokens(client, panel.base(), "rt");
        ASSERT_FALSE(tokens.has_value());
        EXPECT_EQ(tokens.error(), NetFailure::BadReply);
    }
}

TEST(SharedSigninHttp, RefusesAnAccessTokenThatWouldBreakTheHeader)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    // A good reply is ready, so a failure can only come from the client's own check of the token.
    panel.reply("/api/sso/ticket", 200, R"({"ticket":"0123456789abcdef"})");
    auto client = shared_signin::build_signin_client();
    // CR LF would end the header and start another. The explicit length 3 keeps the zero byte,
    // where the literal alone would stop at "a". 0x7f is the DEL control character.
    for (std::string const& token : { std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3), std::string("a\x7f") }) {
        SCOPED_TRACE(token);
        auto ticket = shared_signin::request_panel_ticket(client, panel.base(), token);
        ASSERT_FALSE(ticket.has_value());
        EXPECT_EQ(ticket.error(), NetFailure::Unavailable);
    }
    // Empty because the token is turned down before a request goes out; the call with a tab after
    // it succeeds, which shows that the server was there to log one.
    EXPECT_TRUE(panel.requests().empty());
    EXPECT_TRUE(shared_signin::request_panel_ticket(client, panel.base(), "with\ttab").has_value());
}

TEST(SharedSigninHttp, UnreachableOrUntrustedServerIsUnavailable)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    panel.reply("/api/auth/refresh", 200, R"({"token":"a","refreshToken":"r"})");
    auto client = shared_signin::build_signin_client();
    // Nothing listens on port 1 of the loopback address.
    EXPECT_EQ(shared_signin::refresh_session_tokens(client, "https://127.0.0.1:1", "rt").error(), NetFailure::Unavailable);
    // Without the test CA the server's certificate is not trusted.
    auto untrusting = shared_signin::build_signin_client();
    untrusting.ca_file = "/nonexistent/ca.pem";
    EXPECT_EQ(shared_signin::refresh_session_tokens(untrusting, panel.base(), "rt").error(), NetFailure::Unavailable);
    EXPECT_EQ(shared_signin::refresh_session_tokens(client, "https://localhost:1", "rt").error(), NetFailure::Unavailable);
}

// The real time-outs, measured: the reply head is awaited 8 s, and a body that starts but never ends
// 8 s more, counted from the head (which here comes 2 s late).
TEST(SharedSigninHttp, WaitsEightSecondsForTheHeadAndEightForTheBody)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::string mode;
        std::chrono::milliseconds head_delay;
        NetFailure failure;
        std::chrono::milliseconds at_least;
    };
    // In the second row 2000 ms for the head and 8000 ms for the body make 10000. A single limit
    // of 8 s over the whole call would end near 8000 and miss the lower bound of 9900. The kind of
    // failure tells the phases apart: no head is Unavailable, a head with an unfinished body is
    // BadReply.
    const Case cases[] = {
        { "no reply head", "hang", 0ms, NetFailure::Unavailable, 8000ms },
        { "a body that never ends", "slow-body", 2000ms, NetFailure::BadReply, 10000ms },
    };
    FakePanel panel;
    REQUIRE_PANEL(panel);
    auto client = shared_signin::build_signin_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        panel.reply("/api/auth/refresh", 200, R"({"token":"a",)", c.mode, c.head_delay);
        // Started after the reply is set, so that the panel's own start is not measured.
        auto start = std::chrono::steady_clock::now();
        auto tokens = shared_signin::refresh_session_tokens(client, panel.base(), "rt");
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        ASSERT_FALSE(tokens.has_value());
        EXPECT_EQ(tokens.error(), c.failure);
        // The client's timer may fire a few milliseconds before ours says the time is up.
        EXPECT_GE(elapsed, c.at_least - 100ms);
        // Room for a loaded machine, still well short of a time-out twice as long.
        EXPECT_LT(elapsed, c.at_least + 3000ms);
    }
}

TEST(SharedSigninHttp, CallsOfOneClientShareOneConnection)
{
    FakePanel panel;
    REQUIRE_PANEL(panel);
    panel.reply("/api/auth/refresh", 200, R"({"token":"a","refreshToken":"r"})");
    panel.reply("/api/sso/ticket", 200, R"({"ticket":"0123456789abcdef"})");
    // Reads the whole log anew at each call and gives one connection number per request, oldest
    // first.
    auto connections = [&] {
        std::vector<int> out;
        for (auto const& request : panel.requests())
            out.push_back(request["connection"].get<int>());
        return out;
    };
    {
        auto client = shared_signin::build_signin_client();
        ASSERT_TRUE(shared_signin::refresh_session_tokens(client, panel.base(), "rt").has_value());
        ASSERT_TRUE(shared_signin::request_panel_ticket(client, panel.base(), "a").has_value());
    }
    auto one = connections();
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0], one[1]);
    // Another operation, with a client of its own, opens its own connection.
    auto client = shared_signin::build_signin_client();
    ASSERT_TRUE(shared_signin::refresh_session_tokens(client, panel.base(), "rt").has_value());
    auto all = connections();
    ASSERT_EQ(all.size(), 3u);
    // Index 2 is the second client's request, since the log still begins with the first two. An
    // equal number would mean that the connection had outlived the client that opened it.
    EXPECT_NE(all[2], all[0]);
}

}
