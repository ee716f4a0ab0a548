#pragma once
// Child processes, always started directly from an argument vector (never through a shell).
#include "shared-signin/shared_dir.h"
#include "shared-signin/unique_fd.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kavlo::process {

enum class Stream { Inherit, Null, Capture };

struct Options {
    Stream in = Stream::Inherit;
    Stream out = Stream::Inherit;
    Stream err = Stream::Inherit;
    // Variables set (or replaced) in the child's environment; the rest is inherited.
    std::vector<std::pair<std::string, std::string>> env;
    // The file to start when it is not argv[0], which is then only the name the program sees.
    std::string program;
    // run(): a child that has not ended after this long is killed, and the run answers an error.
    std::optional<std::chrono::milliseconds> time_limit;
    // At most this much of each captured stream is kept; the rest is read and dropped.
    std::size_t keep_at_most = std::numeric_limits<std::size_t>::max();
    // In a session of its own (setsid): off our terminal and out of our process group, so that what
    // ends them (a closing terminal, a launcher ending the group) does not end the child.
    bool new_session = false;
    // In a process group of its own (start_tracked's children always are), so that one signal to
    // the group ends the child and what it started.
    bool own_group = false;
};

struct Finished {
    int exit_code = -1;         // -1 when ended by a signal
    std::string out;            // captured standard output (Stream::Capture)
    std::string err;
};

// The operating system's text for an error number: "No such file or directory (os error 2)".
inline std::string os_error_text(int error_number) { return shared_signin::os_error_text(error_number); }

// Starts the program (argv[0] is looked up on PATH when it has no slash) and waits for it. Every
// child gets standard input, output and error and no other descriptor of ours: libraries we load
// open descriptors without close-on-exec and keep them for the life of the process.
[[nodiscard]] std::expected<Finished, std::string> run(const std::vector<std::string>& argv, const Options& options = {});

// Starts the program without waiting; its exit status is collected in the background so that it
// never lingers as a zombie of the shell.
[[nodiscard]] std::expected<pid_t, std::string> start_detached(const std::vector<std::string>& argv, const Options& options = {});

// A child started without waiting that its starter may end early. It is collected in the background
// like a detached one; the handle (a pidfd) keeps signals from ever reaching a later process that
// took over its number.
struct Running {
    pid_t pid = -1;
    shared_signin::UniqueFd handle;
};
[[nodiscard]] std::expected<Running, std::string> start_tracked(
    const std::vector<std::string>& argv, const Options& options = {});

// Kills the child, and what it started in its process group, if it still runs and returns once it
// has ended (at most `bound` later).
void end_now(Running& child, std::chrono::milliseconds bound);

}
