#pragma once
// The panel server's sign-in calls over HTTPS. Each call blocks until the reply has been read or the
// request failed; the base address (an https origin, no trailing slash) is passed to every call.
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace shared_signin {

enum class NetFailure {
    Refused,     // status 401 or 403
    Unavailable, // not sent, no reply head, or another status outside 200..299
    BadReply,    // 2xx, but the body is late, not one JSON value, or lacks a required field
};

// The connections of one client, kept open between its calls.
struct ConnectionPool;

// The settings of the HTTP client and its connections: the calls of one sign-in operation share one
// connection to the panel server. Copies share the connections; every operation builds its own client.
struct SigninClient {
    std::chrono::milliseconds connect_timeout { 0 }; // 0: the HTTP library's own
    std::chrono::milliseconds total_timeout { 0 };   // bound for the reply head, and again for the body
    std::string user_agent;                          // empty: none of ours
    std::string ca_file;                             // from SSL_CERT_FILE; empty: the system's
    std::string ca_path;                             // from SSL_CERT_DIR
    std::shared_ptr<ConnectionPool> connections;     // null: a new connection for every call
};

inline constexpr char kSigninUserAgent[] = "KavloDesktop-Signin/0.1.0";

// Connect time-out 4 s, total 8 s, our User-Agent, the CA locations from SSL_CERT_FILE / SSL_CERT_DIR.
[[nodiscard]] SigninClient build_signin_client();

struct ClientSession {
    std::string user_id;
    std::string access_token;
    std::string refresh_token;
};

struct SessionTokens {
    std::string access_token;
    std::string refresh_token;
};

// POST /api/sso/ticket with the access token as Bearer; a ticket of at least 16 bytes.
[[nodiscard]] std::expected<std::string, NetFailure> request_panel_ticket(
    SigninClient const& client, std::string_view base, std::string_view access_token);

// POST /api/sso/client-session: the session the ticket opens.
[[nodiscard]] std::expected<ClientSession, NetFailure> exchange_ticket_for_session(
    SigninClient const& client, std::string_view base, std::string_view ticket);

// POST /api/auth/refresh: fresh tokens for a refresh token.
[[nodiscard]] std::expected<SessionTokens, NetFailure> refresh_session_tokens(
    SigninClient const& client, std::string_view base, std::string_view refresh_token);

// POST /api/auth/logout with everywhere=true; waits for the reply head (or the failure) and ignores it.
void send_logout_everywhere(SigninClient const& client, std::string_view base, std::string_view refresh_token);

}
