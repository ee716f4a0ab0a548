#include "src/main/process.h"

#include "shared-signin/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavlo::process {
namespace {

using Fd = shared_signin::UniqueFd;

struct Pipe {
    Fd read, write;
};

std::expected<Pipe, int> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    return Pipe { Fd(fds[0]), Fd(fds[1]) };
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The environment of the child: ours with the overrides applied.
std::vector<std::string> child_environment(const Options& options)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [key, value] : options.env)
            replaced = replaced || key == name;
        if (!replaced)
            env.emplace_back(entry);
    }
    for (const auto& [key, value] : options.env)
        env.push_back(key + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct Spawned {
    pid_t pid;
    Fd out, err;
};

std::expected<Spawned, std::string> spawn(const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty())
        return std::unexpected(os_error_text(EINVAL));
    // A NUL inside an argument cannot reach the program: refuse instead of cutting it short.
    for (const auto& arg : argv)
        if (arg.find('\0') != std::string::npos)
            return std::unexpected(os_error_text(EINVAL));
    for (const auto& [key, value] : options.env)
        if (key.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return std::unexpected(os_error_text(EINVAL));

    FileActions fa;
    Pipe out_pipe, err_pipe;
    auto wire = [&](Stream how, int target, Pipe& pipe) -> int {
        if (how == Stream::Null)
            return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        if (how == Stream::Capture) {
            auto made = make_pipe();
            if (!made)
                return made.error();
            pipe = std::move(*made);
            return posix_spawn_file_actions_adddup2(&fa.actions, pipe.write.get(), target);
        }
        return 0;
    };
    Pipe unused;
    int rc = wire(options.in == Stream::Capture ? Stream::Null : options.in, 0, unused);
    if (rc == 0)
        rc = wire(options.out, 1, out_pipe);
    if (rc == 0)
        rc = wire(options.err, 2, err_pipe);
    // After the three above: nothing else of ours reaches the program.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    if (rc != 0)
        return std::unexpected(os_error_text(rc));

    std::vector<std::string> args = argv;
    auto arg_ptrs = pointers(args);
    std::vector<std::string> env = child_environment(options);
    auto env_ptrs = pointers(env);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions and an empty mask whatever our threads set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session)
        flags |= POSIX_SPAWN_SETSID;
    else if (options.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const char* program = options.program.empty() ? arg_ptrs[0] : options.program.c_str();
    rc = posix_spawnp(&pid, program, &fa.actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(os_error_text(rc));
    return Spawned { pid, std::move(out_pipe.read), std::move(err_pipe.read) };
}

using Clock = std::chrono::steady_clock;

// Readable once the child ends; none (an old kernel) means looking again every 50 ms.
// (Called by number: this C library's header declares the wrapper without C linkage.)
Fd open_handle(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Whether the child has ended, without reaping it.
bool has_ended(pid_t pid)
{
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The poll time-out until the deadline (-1: none), at most 50 ms when there is no handle to wake us.
int poll_timeout(const std::optional<Clock::time_point>& deadline, bool have_handle)
{
    int timeout = -1;
    if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (!have_handle && (timeout < 0 || timeout > 50))
        timeout = 50;
    return timeout;
}

bool past(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

// Keeps what fits under the bound of the stream; the rest is dropped.
void keep(std::string& sink, const char* data, std::size_t size, std::size_t bound)
{
    if (sink.size() < bound)
        sink.append(data, std::min(size, bound - sink.size()));
}

// Takes what the pipe holds now, and no more: a writer that stays may keep adding to it.
void read_buffered(int fd, std::string& sink, std::size_t bound)
{
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0)
        return;
    char buffer[16384];
    for (auto left = static_cast<std::size_t>(available); left > 0;) {
        ssize_t n = ::read(fd, buffer, std::min(left, sizeof buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        keep(sink, buffer, static_cast<std::size_t>(n), bound);
        left -= static_cast<std::size_t>(n);
    }
}

// Reads both pipes without letting one fill up while we wait on the other, until both end or the
// child has ended; then what it left in them is taken. A process the child left behind may hold
// the pipes open for as long as it likes, so their end alone cannot be waited for. False when the
// deadline came first.
bool drain(pid_t pid, const Fd& ended, Fd& out, Fd& err, Finished& finished, const Options& options,
    const std::optional<Clock::time_point>& deadline)
{
    pollfd fds[3] = { { out.get(), POLLIN, 0 }, { err.get(), POLLIN, 0 }, { ended.get(), POLLIN, 0 } };
    std::string* sinks[2] = { &finished.out, &finished.err };
    char buffer[16384];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (past(deadline))
            return false;
        if (::poll(fds, 3, poll_timeout(deadline, ended.get() >= 0)) < 0) {
            if (errno == EINTR)
                continue;
            return true;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                keep(*sinks[i], buffer, static_cast<std::size_t>(n), options.keep_at_most);
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;
        }
        if (has_ended(pid)) {
            // Everything the child wrote is in the pipes by now.
            for (int i = 0; i < 2; ++i)
                if (fds[i].fd >= 0)
                    read_buffered(fds[i].fd, *sinks[i], options.keep_at_most);
            return true;
        }
    }
    return true;
}

// Waits until the child ends or the deadline passes (false), without reaping it.
bool await_end(pid_t pid, const Fd& ended, const std::optional<Clock::time_point>& deadline)
{
    pollfd fd { ended.get(), POLLIN, 0 };
    while (!has_ended(pid)) {
        if (past(deadline))
            return false;
        if (::poll(&fd, ended.get() >= 0 ? 1 : 0, poll_timeout(deadline, ended.get() >= 0)) < 0 && errno != EINTR)
            return true;
    }
    return true;
}

std::expected<int, std::string> wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(os_error_text(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string duration_text(std::chrono::milliseconds limit)
{
    auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One small reaper per child keeps the answer immediate and leaves no zombie behind.
void reap_in_background(pid_t pid)
{
    std::thread([pid] { (void)wait_for(pid); }).detach();
}

Options without_capture(const Options& options)
{
    Options detached = options;
    if (detached.out == Stream::Capture)
        detached.out = Stream::Null;
    if (detached.err == Stream::Capture)
        detached.err = Stream::Null;
    return detached;
}

}

std::expected<Finished, std::string> run(const std::vector<std::string>& argv, const Options& options)
{
    auto spawned = spawn(argv, options);
    if (!spawned)
        return std::unexpected(spawned.error());
    // Unreaped until wait_for below, so the number cannot pass to another process before then.
    Fd ended = open_handle(spawned->pid);
    std::optional<Clock::time_point> deadline;
    if (options.time_limit)
        deadline = Clock::now() + *options.time_limit;
    Finished finished;
    bool in_time = true;
    if (spawned->out.get() >= 0 || spawned->err.get() >= 0)
        in_time = drain(spawned->pid, ended, spawned->out, spawned->err, finished, options, deadline);
    // Also for a child that closed its outputs and runs on.
    if (in_time && deadline)
        in_time = await_end(spawned->pid, ended, deadline);
    if (!in_time)
        ::kill(spawned->pid, SIGKILL);
    auto code = wait_for(spawned->pid);
    if (!in_time) {
        std::string name = std::filesystem::path(argv[0]).filename().string();
        return std::unexpected(name + " did not exit within " + duration_text(*options.time_limit) + " and was ended");
    }
    if (!code)
        return std::unexpected(code.error());
    finished.exit_code = *code;
    return finished;
}

std::expected<pid_t, std::string> start_detached(const std::vector<std::string>& argv, const Options& options)
{
    auto spawned = spawn(argv, without_capture(options));
    if (!spawned)
        return std::unexpected(spawned.error());
    reap_in_background(spawned->pid);
    return spawned->pid;
}

std::expected<Running, std::string> start_tracked(const std::vector<std::string>& argv, const Options& options)
{
    // In a group of its own, so that ending it also ends what it started.
    Options grouped = without_capture(options);
    grouped.own_group = !grouped.new_session;
    auto spawned = spawn(argv, grouped);
    if (!spawned)
        return std::unexpected(spawned.error());
    // Taken before the reaper may collect it: the handle then names this child and no other.
    Running child { spawned->pid, open_handle(spawned->pid) };
    reap_in_background(spawned->pid);
    return child;
}

void end_now(Running& child, std::chrono::milliseconds bound)
{
    if (!child.handle)
        return;
    // After the reaper collected it the handle refuses the signal: nothing else can be hit. While
    // the handle still reaches it, its number, and so its group's, names no other process, and the
    // group holds what it started (a wrapper's real program, which would deliver the text).
    if (::syscall(SYS_pidfd_send_signal, child.handle.get(), 0, nullptr, 0) == 0)
        (void)::kill(-child.pid, SIGKILL);
    (void)::syscall(SYS_pidfd_send_signal, child.handle.get(), SIGKILL, nullptr, 0);
    pollfd fd { child.handle.get(), POLLIN, 0 };
    auto deadline = Clock::now() + bound;
    while (::poll(&fd, 1, poll_timeout(deadline, true)) < 0 && errno == EINTR && !past(deadline)) {
    }
    child.handle.reset();
}

}
