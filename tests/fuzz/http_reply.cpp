// The panel server's replies as the sign-in calls read them: a loopback server answers every request
// with the input's bytes (after one byte that picks the call) and closes.
#include "fuzz_support.h"
#include "shared-signin/http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

class ReplyServer {
public:
    ReplyServer()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        fuzz::require(listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0
                && ::listen(listener_, 8) == 0
                && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "a loopback listener");
        base_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    ~ReplyServer() { ::close(listener_); }
    ReplyServer(const ReplyServer&) = delete;
    ReplyServer& operator=(const ReplyServer&) = delete;

    [[nodiscard]] const std::string& base() const { return base_; }
    [[nodiscard]] int listener() const { return listener_; }

private:
    int listener_ = -1;
    std::string base_;
};

// Serves one connection on this thread once the client has sent its request: the client runs in
// its own thread below, so this side reads the whole request (head and body) before it answers.
void serve_one(int listener, std::string_view reply)
{
    pollfd ready { listener, POLLIN, 0 };
    if (::poll(&ready, 1, 2000) != 1)
        return;
    int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0)
        return;
    std::string request;
    char buffer[4096];
    for (;;) {
        auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            auto length_at = request.find("Content-Length: ");
            std::size_t body
                = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
            if (request.size() >= head_end + 4 + body)
                break;
        }
        pollfd in { connection, POLLIN, 0 };
        if (::poll(&in, 1, 2000) != 1)
            break;
        auto got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t sent = 0; sent < reply.size();) {
        auto wrote = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            break;
        sent += static_cast<std::size_t>(wrote);
    }
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ReplyServer server;
    static const bool direct = [] {
        // The replies come from this process: no proxy may stand between.
        ::setenv("no_proxy", "127.0.0.1", 1);
        return true;
    }();
    (void)direct;
    if (size == 0)
        return 0;
    auto reply = fuzz::as_text(data + 1, size - 1);
    shared_signin::SigninClient client;
    client.connect_timeout = std::chrono::milliseconds(1000);
    client.total_timeout = std::chrono::milliseconds(2000);

    std::thread serving(serve_one, server.listener(), reply);
    switch (data[0] % 3) {
    case 0:
        if (auto ticket = shared_signin::request_panel_ticket(client, server.base(), "access"))
            fuzz::require(ticket->size() >= 16, "a ticket of at least 16 bytes");
        break;
    case 1:
        (void)shared_signin::exchange_ticket_for_session(client, server.base(), "ticket-0123456789");
        break;
    default:
        (void)shared_signin::refresh_session_tokens(client, server.base(), "refresh");
        break;
    }
    serving.join();
    return 0;
}
