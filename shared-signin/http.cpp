#include "shared-signin/http.h"

#include "shared-signin/text.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace shared_signin {

// A libcurl share of connections, TLS sessions and name lookups; the lock callbacks keep it sound
// should two threads ever use one client.
struct ConnectionPool {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    ConnectionPool(ConnectionPool const&) = delete;
    ConnectionPool& operator=(ConnectionPool const&) = delete;
    ConnectionPool()
        : share(curl_share_init())
    {
        if (!share)
            return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        for (auto data : { CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS })
            curl_share_setopt(share, CURLSHOPT_SHARE, data);
    }
    // Every easy handle that used the share is gone by now: each call cleans its own up.
    ~ConnectionPool()
    {
        if (share)
            curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<ConnectionPool*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<ConnectionPool*>(self)->locks[data].unlock(); }
};

namespace {

using Clock = std::chrono::steady_clock;

// A reply body larger than this is not a sign-in reply; refusing it bounds memory.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
constexpr std::chrono::milliseconds kFallbackTotalTimeout { 30'000 };

enum class ReadBody { Yes, No };

struct Exchange {
    ReadBody read_body = ReadBody::Yes;
    bool head_done = false;
    long status = 0;
    Clock::time_point head_at;
    std::string body;
    bool body_too_large = false;
};

struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiCleanup {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
        // An interim 1xx head is followed by the real one.
        if (exchange->status >= 200) {
            exchange->head_done = true;
            exchange->head_at = Clock::now();
            bool success = exchange->status >= 200 && exchange->status <= 299;
            if (exchange->read_body == ReadBody::No || !success)
                return 0; // stop here: the body is not wanted
        }
    } else if (line.starts_with("HTTP/")) {
        auto space = line.find(' ');
        exchange->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    if (exchange->body.size() + size * count > kMaxBodyBytes) {
        exchange->body_too_large = true;
        return 0;
    }
    exchange->body.append(data, size * count);
    return size * count;
}

// Applies the client's settings; false when the HTTP library refuses one of them.
bool apply_settings(CURL* curl, SigninClient const& client)
{
    bool ok = true;
    if (client.connect_timeout.count() > 0)
        ok &= curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count())) == CURLE_OK;
    if (!client.user_agent.empty())
        ok &= curl_easy_setopt(curl, CURLOPT_USERAGENT, client.user_agent.c_str()) == CURLE_OK;
    if (!client.ca_file.empty())
        ok &= curl_easy_setopt(curl, CURLOPT_CAINFO, client.ca_file.c_str()) == CURLE_OK;
    if (!client.ca_path.empty())
        ok &= curl_easy_setopt(curl, CURLOPT_CAPATH, client.ca_path.c_str()) == CURLE_OK;
    return ok;
}

// True for a value that cannot go into a header line (it would end the line or break it).
bool breaks_header(std::string_view value)
{
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            return true;
    }
    return false;
}

struct Outcome {
    Exchange exchange;
    bool transfer_ok = false;
    bool timed_out = false;
};

// Sends one POST and waits for its reply: the head within the total time-out, the body within the
// total time-out again, counted from the head. Nothing about the request is ever printed.
std::optional<Outcome> post(SigninClient const& client, std::string const& url, std::string const& body,
    std::optional<std::string> const& authorization, ReadBody read_body)
{
    init_curl_once();
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!curl || !multi) {
        std::fputs("[kavlo-signin] cannot create an HTTP client\n", stderr);
        std::abort();
    }
    // Settings the HTTP library refuses are all dropped, and the fallback time-out applies.
    bool applied = apply_settings(curl.get(), client);
    if (!applied)
        curl_easy_reset(curl.get());
    if (client.connections && client.connections->share)
        curl_easy_setopt(curl.get(), CURLOPT_SHARE, client.connections->share);
    auto total = applied && client.total_timeout.count() > 0 ? client.total_timeout : kFallbackTotalTimeout;

    std::unique_ptr<curl_slist, ListFree> headers;
    auto add_header = [&](std::string const& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown) {
            (void)headers.release();
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    bool built = add_header("Content-Type: application/json") && add_header("Expect:");
    if (authorization)
        built = built && add_header("Authorization: " + *authorization);
    if (!built)
        return std::nullopt;

    Outcome outcome;
    outcome.exchange.read_body = read_body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Through a proxy, its CONNECT reply head would otherwise reach on_header as if it were the server's.
    curl_easy_setopt(curl.get(), CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &outcome.exchange);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &outcome.exchange);
    if (curl_multi_add_handle(multi.get(), curl.get()) != CURLM_OK)
        return std::nullopt;

    auto start = Clock::now();
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                finished = true;
            }
        }
        if (finished || running == 0)
            break;
        auto deadline = (outcome.exchange.head_done ? outcome.exchange.head_at : start) + total;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1000)), nullptr);
    }
    curl_multi_remove_handle(multi.get(), curl.get());
    outcome.transfer_ok = finished && result == CURLE_OK;
    return outcome;
}

// The reply check of every call: status first, then the whole body as one JSON value.
std::expected<nlohmann::json, NetFailure> read_json_reply(std::optional<Outcome> const& outcome)
{
    if (!outcome || !outcome->exchange.head_done)
        return std::unexpected(NetFailure::Unavailable);
    long status = outcome->exchange.status;
    if (status == 401 || status == 403)
        return std::unexpected(NetFailure::Refused);
    if (status < 200 || status > 299)
        return std::unexpected(NetFailure::Unavailable);
    if (!outcome->transfer_ok || outcome->timed_out || outcome->exchange.body_too_large)
        return std::unexpected(NetFailure::BadReply);
    auto json = nlohmann::json::parse(outcome->exchange.body, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded())
        return std::unexpected(NetFailure::BadReply);
    return json;
}

std::optional<std::string> text_field(nlohmann::json const& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The request body: compact, keys in byte order (nlohmann's default map sorts them so).
std::optional<std::string> body_text(nlohmann::json const& body)
{
    try {
        return body.dump();
    } catch (nlohmann::json::exception const&) {
        return std::nullopt; // a text that is not UTF-8
    }
}

std::expected<nlohmann::json, NetFailure> call(SigninClient const& client, std::string_view base, std::string_view path,
    nlohmann::json const& body, std::optional<std::string> const& authorization = std::nullopt)
{
    auto text = body_text(body);
    if (!text)
        return std::unexpected(NetFailure::Unavailable);
    return read_json_reply(post(client, std::string(base) + std::string(path), *text, authorization, ReadBody::Yes));
}

}

SigninClient build_signin_client()
{
    SigninClient client;
    client.connect_timeout = std::chrono::milliseconds(4000);
    client.total_timeout = std::chrono::milliseconds(8000);
    client.user_agent = kSigninUserAgent;
    init_curl_once();
    client.connections = std::make_shared<ConnectionPool>();
    // libcurl does not read these itself; honour them as OpenSSL-based tools do.
    if (auto file = env_text("SSL_CERT_FILE"))
        client.ca_file = *file;
    if (auto dir = env_text("SSL_CERT_DIR"))
        client.ca_path = *dir;
    return client;
}

std::expected<std::string, NetFailure> request_panel_ticket(
    SigninClient const& client, std::string_view base, std::string_view access_token)
{
    if (breaks_header(access_token))
        return std::unexpected(NetFailure::Unavailable);
    auto reply = call(client, base, "/api/sso/ticket", { { "panel", "qimo-desktop" } },
        "Bearer " + std::string(access_token));
    if (!reply)
        return std::unexpected(reply.error());
    auto ticket = text_field(*reply, "ticket");
    if (!ticket || ticket->size() < 16)
        return std::unexpected(NetFailure::BadReply);
    return *ticket;
}

std::expected<ClientSession, NetFailure> exchange_ticket_for_session(
    SigninClient const& client, std::string_view base, std::string_view ticket)
{
    auto reply = call(client, base, "/api/sso/client-session", { { "ticket", std::string(ticket) } });
    if (!reply)
        return std::unexpected(reply.error());
    std::optional<std::string> user_id;
    if (reply->is_object() && reply->contains("user"))
        user_id = text_field((*reply)["user"], "id");
    auto token = text_field(*reply, "token");
    auto refresh = text_field(*reply, "refreshToken");
    if (!user_id || user_id->empty() || !token || !refresh)
        return std::unexpected(NetFailure::BadReply);
    return ClientSession { std::move(*user_id), std::move(*token), std::move(*refresh) };
}

std::expected<SessionTokens, NetFailure> refresh_session_tokens(
    SigninClient const& client, std::string_view base, std::string_view refresh_token)
{
    auto reply = call(client, base, "/api/auth/refresh", { { "refreshToken", std::string(refresh_token) } });
    if (!reply)
        return std::unexpected(reply.error());
    auto token = text_field(*reply, "token");
    auto refresh = text_field(*reply, "refreshToken");
    if (!token || !refresh)
        return std::unexpected(NetFailure::BadReply);
    return SessionTokens { std::move(*token), std::move(*refresh) };
}

void send_logout_everywhere(SigninClient const& client, std::string_view base, std::string_view refresh_token)
{
    nlohmann::json body = { { "everywhere", true }, { "refreshToken", std::string(refresh_token) } };
    auto text = body_text(body);
    if (text)
        (void)post(client, std::string(base) + "/api/auth/logout", *text, std::nullopt, ReadBody::No);
}

}
