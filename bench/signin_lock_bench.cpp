// The device lock under contention and the start-up sign-in's cost.
//   signin_lock_bench [seconds per lock scenario] [start-up runs]
// Lock: 8 processes take and release device.lock in a loop for the given time, with an empty and a
// 1 ms critical section; figures are acquisitions per second (all processes together) and the wait
// for the lock (p50, p99, max). Start-up: run_startup_signin against a local HTTPS server (the unit
// tests' fake panel), with a valid record in the keyring (refresh + ticket call, keyring read and
// write) and without one (keyring read only), beside the switched-off start. The start-up part needs
// a Secret Service: run it as
//   dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$0" "$@"' signin_lock_bench
#include "shared-signin/device_lock.h"
#include "shared-signin/keyring.h"
#include "shared-signin/store.h"
#include "src/main/panel.h"
#include "src/signin/startup_signin.h"
#include "tests/unit/shared-signin/fake_panel.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kProcesses = 8;

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
    };
    return { at(0.50), at(0.99), values.back() };
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One contender: waits for the start signal, then takes and releases the lock until the deadline,
// writing each wait (ms) to its own file.
[[noreturn]] void contend(const fs::path& dir, int start_fd, std::chrono::milliseconds hold, double seconds, int index)
{
    char go = 0;
    if (::read(start_fd, &go, 1) != 1)
        std::_Exit(1);
    std::vector<double> waits;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        auto asked = Clock::now();
        auto lock = shared_signin::acquire_device_lock(dir / "shared", std::chrono::milliseconds(30'000));
        if (!lock)
            std::_Exit(2);
        waits.push_back(ms_since(asked));
        if (hold.count() > 0)
            std::this_thread::sleep_for(hold);
    }
    std::ofstream out(dir / ("waits." + std::to_string(index)));
    for (double w : waits)
        out << w << '\n';
    out.close();
    std::_Exit(0);
}

void lock_scenario(std::chrono::milliseconds hold, double seconds)
{
    signin_test::TempDir dir;
    int start[2];
    if (::pipe(start) != 0)
        std::abort();
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            contend(dir.path(), start[0], hold, seconds, i);
        }
        children.push_back(pid);
    }
    ::close(start[0]);
    auto began = Clock::now();
    char go[kProcesses] = {};
    if (::write(start[1], go, sizeof go) != static_cast<ssize_t>(sizeof go))
        std::abort();
    ::close(start[1]);
    bool all_ok = true;
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    double wall = ms_since(began) / 1000.0;
    std::vector<double> waits;
    std::vector<double> slept; // acquisitions that found the lock taken and polled at least once
    std::size_t fewest = SIZE_MAX, most = 0, over_timeout = 0;
    for (int i = 0; i < kProcesses; ++i) {
        std::ifstream in(dir.path() / ("waits." + std::to_string(i)));
        std::size_t mine = 0;
        for (double w; in >> w; ++mine) {
            waits.push_back(w);
            if (w >= shared_signin::kLockPollInterval.count())
                slept.push_back(w);
            if (w > 3000)
                ++over_timeout;
        }
        fewest = std::min(fewest, mine);
        most = std::max(most, mine);
    }
    Figures f = figures(waits);
    Figures s = figures(slept);
    std::printf("| %d processes, hold %lld ms | %zu | %.0f | %zu-%zu | %.2f | %.2f | %.2f | %zu | %.1f | %.1f | %zu |%s\n",
        kProcesses, static_cast<long long>(hold.count()), waits.size(), static_cast<double>(waits.size()) / wall, fewest,
        most, f.p50, f.p99, f.max, slept.size(), s.p50, s.p99, over_timeout, all_ok ? "" : " (a contender failed)");
}

void uncontended(int rounds)
{
    signin_test::TempDir dir;
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        {
            auto lock = shared_signin::acquire_device_lock(dir.path() / "shared", std::chrono::milliseconds(0));
            if (!lock)
                std::abort();
        }
        us.push_back(ms_since(start) * 1000.0);
    }
    Figures f = figures(us);
    std::printf("uncontended take + release: p50 %.1f us, p99 %.1f us (%d rounds)\n", f.p50, f.p99, rounds);
}

void startup_runs(int runs)
{
    signin_test::FakePanel panel;
    if (!panel.ready()) {
        std::printf("start-up: skipped (the fake panel needs python3 and openssl)\n");
        return;
    }
    const std::string token = "bench-refresh-token-000000000001";
    panel.reply("/api/auth/refresh", 200, R"({"token":"bench-access","refreshToken":")" + token + R"("})");
    panel.reply("/api/sso/ticket", 200, R"({"ticket":"bench-ticket-0123456789"})");

    signin_test::TempDir dir;
    shared_signin::SigninStore store;
    store.identity = { "ir.kavlo.bench.signin." + std::to_string(::getpid()), "shared" };
    store.shared_dir = dir.path() / "shared";
    store.client = shared_signin::build_signin_client();
    store.base = panel.base();
    if (!shared_signin::delete_shared_record(store.identity)) {
        std::printf("start-up: skipped (no Secret Service on the session bus)\n");
        return;
    }
    // Our own log lines would drown the figures.
    std::fflush(stderr);
    int saved_stderr = ::dup(2);
    std::FILE* null = std::fopen("/dev/null", "w");
    ::dup2(::fileno(null), 2);

    auto measure = [&](auto&& run) {
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            auto start = Clock::now();
            run();
            ms.push_back(ms_since(start));
        }
        return figures(ms);
    };
    std::string expected_prefix = panel.base() + "/api/sso/session?";
    bool handed_off = true;
    Figures off = measure([&] {
        ::setenv("KAVLO_SHARED_SIGNIN", "0", 1);
        (void)kavlo::startup_signin(kavlo::kDefaultPanelUrl);
        ::unsetenv("KAVLO_SHARED_SIGNIN");
    });
    // Every start builds its own client, so no connection outlives a run.
    Figures absent = measure([&] {
        store.client = shared_signin::build_signin_client();
        (void)kavlo::run_startup_signin(store, kavlo::kDefaultPanelUrl);
    });
    std::string secret = R"({"v":1,"user_id":"bench-user","refresh_token":")" + token + R"(","updated_at":1})";
    (void)shared_signin::store_shared_record(store.identity, secret);
    Figures present = measure([&] {
        store.client = shared_signin::build_signin_client();
        handed_off = kavlo::run_startup_signin(store, kavlo::kDefaultPanelUrl).starts_with(expected_prefix) && handed_off;
    });
    (void)shared_signin::delete_shared_record(store.identity);

    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    std::fclose(null);
    std::printf("| start-up sign-in | p50 ms | p99 ms | max ms |\n|---|---|---|---|\n");
    std::printf("| switched off | %.3f | %.3f | %.3f |\n", off.p50, off.p99, off.max);
    std::printf("| on, no record (keyring read) | %.2f | %.2f | %.2f |\n", absent.p50, absent.p99, absent.max);
    std::printf("| on, record present (refresh + ticket, keyring write) | %.2f | %.2f | %.2f |%s\n", present.p50,
        present.p99, present.max, handed_off ? "" : " (some runs did not hand off)");
    std::printf("(%d runs each)\n", runs);
}

// Reads of a present entry, as kavlo_signin_state, the state flag and every sign-in make them.
void keyring_reads(int runs)
{
    shared_signin::StoreIdentity entry { "ir.kavlo.bench.read." + std::to_string(::getpid()), "shared" };
    std::string secret = R"({"v":1,"user_id":"bench-user","refresh_token":"bench-refresh-token-0001","updated_at":1})";
    if (!shared_signin::store_shared_record(entry, secret)) {
        std::printf("keyring reads: skipped (no Secret Service on the session bus)\n");
        return;
    }
    std::vector<double> ms;
    bool all_read = true;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto loaded = shared_signin::load_shared_record(entry);
        ms.push_back(ms_since(start));
        all_read = all_read && loaded && loaded->has_value();
    }
    (void)shared_signin::delete_shared_record(entry);
    Figures read = figures(ms);
    std::printf("| keyring read of a present entry | p50 ms | p99 ms | max ms |\n|---|---|---|---|\n");
    std::printf("| load_shared_record | %.2f | %.2f | %.2f |%s\n", read.p50, read.p99, read.max,
        all_read ? "" : " (some reads failed)");
    std::printf("(%d reads, the first one included)\n\n", runs);
}

}

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    int runs = argc > 2 ? std::atoi(argv[2]) : 50;

    uncontended(2000);
    std::printf("| device lock | acquisitions | per second | per process | wait p50 ms | wait p99 ms | wait max ms "
                "| waits that polled | their p50 ms | their p99 ms | waits over 3 s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    lock_scenario(std::chrono::milliseconds(0), seconds);
    lock_scenario(std::chrono::milliseconds(1), seconds);
    std::printf("\n");
    keyring_reads(runs);
    startup_runs(runs);
}
