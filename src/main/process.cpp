#include "src/main/process.h"

#include "shared-signin/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    const char* program = options.program.empty() ? arg_ptrs[0] : options.program.c_str();
    rc = posix_spawnp(&pid, program, &fa.actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(os_error_text(rc));
    return Spawned { pid, std::move(out_pipe.read), std::move(err_pipe.read) };
}

// Whether the child has ended, without reaping it.
bool has_ended(pid_t pid)
{
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Takes what the pipe holds now, and no more: a writer that stays may keep adding to it.
void read_buffered(int fd, std::string& sink)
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
        sink.append(buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
}

// Reads both pipes without letting one fill up while we wait on the other, until both end or the
// child has ended; then what it left in them is taken. A process the child left behind may hold
// the pipes open for as long as it likes, so their end alone cannot be waited for.
void drain(pid_t pid, Fd& out, Fd& err, std::string& out_text, std::string& err_text)
{
    // Readable once the child ends; without one (an old kernel) we look again every 50 ms.
    // (Called by number: this C library's header declares the wrapper without C linkage.)
    Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const int timeout_ms = ended.get() >= 0 ? -1 : 50;
    pollfd fds[3] = { { out.get(), POLLIN, 0 }, { err.get(), POLLIN, 0 }, { ended.get(), POLLIN, 0 } };
    std::string* sinks[2] = { &out_text, &err_text };
    char buffer[16384];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 3, timeout_ms) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;
        }
        if (has_ended(pid)) {
            // Everything the child wrote is in the pipes by now.
            for (int i = 0; i < 2; ++i)
                if (fds[i].fd >= 0)
                    read_buffered(fds[i].fd, *sinks[i]);
            return;
        }
    }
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

}

std::expected<Finished, std::string> run(const std::vector<std::string>& argv, const Options& options)
{
    auto spawned = spawn(argv, options);
    if (!spawned)
        return std::unexpected(spawned.error());
    Finished finished;
    if (spawned->out.get() >= 0 || spawned->err.get() >= 0)
        drain(spawned->pid, spawned->out, spawned->err, finished.out, finished.err);
    auto code = wait_for(spawned->pid);
    if (!code)
        return std::unexpected(code.error());
    finished.exit_code = *code;
    return finished;
}

std::expected<pid_t, std::string> start_detached(const std::vector<std::string>& argv, const Options& options)
{
    Options detached = options;
    if (detached.out == Stream::Capture)
        detached.out = Stream::Null;
    if (detached.err == Stream::Capture)
        detached.err = Stream::Null;
    auto spawned = spawn(argv, detached);
    if (!spawned)
        return std::unexpected(spawned.error());
    pid_t pid = spawned->pid;
    // One small reaper per child keeps the answer immediate and leaves no zombie behind.
    std::thread([pid] { (void)wait_for(pid); }).detach();
    return pid;
}

}
