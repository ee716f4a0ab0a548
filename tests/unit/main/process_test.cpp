#include "src/main/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::set<std::string> descriptors_of(pid_t pid)
{
    std::set<std::string> out;
    for (auto const& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        out.insert(entry.path().filename().string() + " " + fs::read_symlink(entry.path()).string());
    return out;
}

// The child is asleep in its program's own call: the loader's passing descriptors are closed again.
bool asleep(pid_t pid)
{
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
        || number == SYS_nanosleep
#endif
        ;
}

// Gone, or ended and not yet collected by its reaper.
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(Process, AChildGetsTheThreeStandardStreamsAndNothingElse)
{
    // As the libraries we load leave theirs: open, and without close-on-exec.
    kavlo::process::Options quiet;
    quiet.in = kavlo::process::Stream::Null;
    quiet.out = kavlo::process::Stream::Null;
    quiet.err = kavlo::process::Stream::Null;
    shared_signin::UniqueFd leaky(::open("/dev/zero", O_RDONLY));
    shared_signin::UniqueFd high(::fcntl(leaky.get(), F_DUPFD, 200));
    ASSERT_TRUE(leaky && high);
    // The program itself, not a script: its descriptors are all it was given.
    auto started = kavlo::process::start_detached({ "/bin/sleep", "30" }, quiet);
    ASSERT_TRUE(started.has_value()) << started.error();
    for (int tries = 0; tries < 500 && !asleep(*started); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto seen = descriptors_of(*started);
    ::kill(*started, SIGKILL);
    EXPECT_EQ(seen, (std::set<std::string> { "0 /dev/null", "1 /dev/null", "2 /dev/null" }));
}

TEST(Process, ARunPastItsTimeLimitIsEndedAndAnswersWhy)
{
    kavlo::process::Options bounded;
    bounded.time_limit = std::chrono::milliseconds(300);
    struct Case {
        kavlo::process::Stream out;
        std::string_view name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        { kavlo::process::Stream::Inherit, "waiting for the exit alone", { "/bin/sleep", "600" } },
        { kavlo::process::Stream::Capture, "reading its output", { "/bin/sleep", "600" } },
        { kavlo::process::Stream::Capture, "its output closed early",
            { "/bin/sh", "-c", "exec >&- 2>&-; exec /bin/sleep 600" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        bounded.out = c.out;
        bounded.err = c.out;
        auto began = std::chrono::steady_clock::now();
        auto finished = kavlo::process::run(c.argv, bounded);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error(),
            std::filesystem::path(c.argv[0]).filename().string() + " did not exit within 300 ms and was ended");
    }
    bounded.time_limit = std::chrono::seconds(1);
    EXPECT_EQ(kavlo::process::run({ "/bin/sleep", "600" }, bounded).error(),
        "sleep did not exit within 1 s and was ended");
    // One that ends in time is not touched.
    bounded.time_limit = std::chrono::seconds(60);
    auto in_time = kavlo::process::run({ "/bin/sh", "-c", "exit 3" }, bounded);
    ASSERT_TRUE(in_time.has_value()) << in_time.error();
    EXPECT_EQ(in_time->exit_code, 3);
}

TEST(Process, CapturedOutputIsKeptUpToItsBoundAndTheRestDrained)
{
    kavlo::process::Options capture;
    capture.in = kavlo::process::Stream::Null;
    capture.out = kavlo::process::Stream::Capture;
    capture.err = kavlo::process::Stream::Capture;
    capture.keep_at_most = 1000;
    // Far more than a pipe holds on each stream: the writer ends only when both are read on.
    auto finished = kavlo::process::run({ "/bin/sh", "-c",
                                            "/usr/bin/head -c 3000000 /dev/zero;"
                                            " /usr/bin/head -c 3000000 /dev/zero >&2; echo end" },
        capture);
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(finished->exit_code, 0);
    EXPECT_EQ(finished->out, std::string(1000, '\0'));
    EXPECT_EQ(finished->err, std::string(1000, '\0'));
}

TEST(Process, ATrackedChildIsEndedOnRequest)
{
    auto child = kavlo::process::start_tracked({ "/bin/sleep", "600" });
    ASSERT_TRUE(child.has_value()) << child.error();
    EXPECT_FALSE(ended(child->pid));
    kavlo::process::end_now(*child, std::chrono::seconds(5));
    EXPECT_TRUE(ended(child->pid));
    // Once ended, its handle is gone: a second request signals nothing, whoever has the number now.
    EXPECT_FALSE(child->handle);
    kavlo::process::end_now(*child, std::chrono::seconds(5));

    // One that already ended by itself.
    auto quick = kavlo::process::start_tracked({ "/bin/true" });
    ASSERT_TRUE(quick.has_value()) << quick.error();
    while (!ended(quick->pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kavlo::process::end_now(*quick, std::chrono::seconds(5));
    EXPECT_TRUE(ended(quick->pid));

    // A wrapper that runs the real program as its own child: ending it ends that child as well.
    auto folder = fs::temp_directory_path() / ("tracked-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto noted = folder / "inner";
    auto wrapper = kavlo::process::start_tracked(
        { "/bin/sh", "-c", "/bin/sleep 600 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", noted.string() });
    ASSERT_TRUE(wrapper.has_value()) << wrapper.error();
    pid_t inner = -1;
    for (int tries = 0; tries < 500 && inner < 0; ++tries) {
        std::ifstream(noted) >> inner;
        if (inner < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(inner, 0);
    kavlo::process::end_now(*wrapper, std::chrono::seconds(5));
    // Its end is signalled at once; it may take a moment to be seen.
    for (int tries = 0; tries < 500 && !ended(inner); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool inner_ended = ended(inner);
    if (!inner_ended)
        ::kill(inner, SIGKILL);
    fs::remove_all(folder);
    EXPECT_TRUE(inner_ended);
}

}
