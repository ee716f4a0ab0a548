/*
 * Test and server work through files in one temporary directory. The constructor makes the
 * certificates, spawns the server and polls for its port file; reply() then hands over the answers
 * as replies.json, and requests() and tunnels() read the logs back afresh on each call. A test has
 * to check ready() first, since a failed start leaves the addresses empty. The destructor stops
 * the server before the directory object goes.
 */
#pragma once
// Starts tests/unit/shared-signin/fake_panel.py as a child process on 127.0.0.1 with a throw-away CA
// and server certificate, and points the HTTP client at that CA through SSL_CERT_FILE.
#include "test_support.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace signin_test {

// True only if the program started and exited with status 0. Its output is discarded, so the
// caller learns that a step failed but not why.
inline bool run_quietly(std::vector<std::string> const& args)
{
    std::vector<char*> argv;
    for (auto const& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    gint status = 0;
    return g_spawn_sync(nullptr, argv.data(), nullptr,
               static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
               nullptr, nullptr, nullptr, nullptr, &status, nullptr)
        && g_spawn_check_wait_status(status, nullptr);
}

class FakePanel {
public:
    FakePanel()
    {
        auto d = m_dir.path().string();
        std::ofstream(m_dir.path() / "leaf.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
        // Each step reads files written before it (CA, then leaf key and request, then the signed
        // leaf), so the first failure ends the chain.
        m_ready = run_quietly({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Kavlo Test CA",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign" })
            && run_quietly({ "openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", d + "/leaf.key", "-out", d + "/leaf.csr", "-subj", "/CN=127.0.0.1" })
            && run_quietly({ "openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey",
                d + "/ca.key", "-CAcreateserial", "-out", d + "/leaf.pem", "-days", "2", "-extfile", d + "/leaf.ext" });
        if (!m_ready)
            return;
        std::string script = std::string(KAVLO_SOURCE_DIR) + "/tests/unit/shared-signin/fake_panel.py";
        std::vector<std::string> args = { "python3", script, d };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would leave no child for the destructor's waitpid
        // to collect.
        m_ready = g_spawn_async(nullptr, argv.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &m_pid, nullptr);
        if (!m_ready)
            return;
        // From here m_ready means that the port is known. The loop tries 1000 times, 10 ms apart,
        // so for about 10 seconds; if it gives up, m_pid is still set and the destructor ends the
        // process.
        m_ready = false;
        for (int i = 0; i < 1000 && !m_ready; ++i) {
            std::ifstream port(m_dir.path() / "port");
            int number = 0;
            if (port >> number) {
                m_base = "https://127.0.0.1:" + std::to_string(number);
                std::ifstream(m_dir.path() / "proxy-port") >> number;
                m_proxy = "http://127.0.0.1:" + std::to_string(number);
                m_ready = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Set only after the spawn, so the server inherits the environment without these changes.
        m_env.set("SSL_CERT_FILE", d + "/ca.pem");
        m_env.set("SSL_CERT_DIR", std::nullopt);
    }
    FakePanel(FakePanel const&) = delete;
    FakePanel& operator=(FakePanel const&) = delete;
    ~FakePanel()
    {
        // m_pid stays 0 when nothing was spawned, and kill() with 0 would signal this whole
        // process group.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            g_spawn_close_pid(m_pid);
        }
    }

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] std::string const& base() const { return m_base; }
    // A CONNECT proxy in front of the server, and the tunnel targets it was asked for.
    [[nodiscard]] std::string const& proxy() const { return m_proxy; }
    [[nodiscard]] std::vector<std::string> tunnels() const
    {
        std::vector<std::string> out;
        std::ifstream in(m_dir.path() / "proxy.log");
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // What the server answers on `path` from now on, after `delay`.
    void reply(std::string const& path, int status, std::string const& body, std::string const& mode = "reply",
        std::chrono::milliseconds delay = std::chrono::milliseconds(0))
    {
        // The file holds the replies of all paths set so far: a new one replaces that of its own
        // path and keeps the rest. The delay is written in seconds, so 2000 ms becomes 2.0.
        m_replies[path] = { { "status", status }, { "body", body }, { "mode", mode }, { "delay", delay.count() / 1000.0 } };
        // Written beside the target and renamed over it, so the server never reads a half-written
        // file.
        auto tmp = m_dir.path() / "replies.json.tmp";
        std::ofstream(tmp) << m_replies.dump();
        std::filesystem::rename(tmp, m_dir.path() / "replies.json");
    }

    // Every request received so far, oldest first: {"path", "headers" (lower-case names), "body",
    // "connection" (a number per TLS connection)}.
    [[nodiscard]] std::vector<nlohmann::json> requests() const
    {
        // With no log file yet the list is empty, which lets a test show that nothing was sent.
        std::vector<nlohmann::json> out;
        std::ifstream in(m_dir.path() / "requests.jsonl");
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    TempDir m_dir;
    EnvOverride m_env;
    GPid m_pid = 0;
    bool m_ready = false;
    std::string m_base;
    std::string m_proxy;
    nlohmann::json m_replies = nlohmann::json::object();
};

}
