#include "src/main/commands.h"
#include "src/main/panel.h"
#include "src/remote/engine.h"
#include "src/remote/rd_actions.h"

#include "tests/unit/speech/fake_programs.h"
#include "tests/unit/invoke_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/resource.h>

namespace {

using kavlo::remote::RdSetting;
using program_test::Call;
using program_test::ProgramDir;

namespace fs = std::filesystem;

// The processes whose parent is this one, read from /proc without reaping anything.
std::set<int> children_of_this_process()
{
    std::set<int> out;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ")".
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state;
        int ppid;
        if (rest >> state >> ppid && ppid == ::getpid())
            out.insert(std::stoi(name));
    }
    return out;
}

// An open gate, the three candidate places inside a temp dir, and stand-ins for pkexec and
// systemctl alone on the search path.
struct RemoteFixture {
    ProgramDir programs;
    signin_test::EnvOverride env;
    RdSetting setting;
    fs::path beside, opt, usr;

    RemoteFixture()
        : beside(programs.path() / "app/engine/kavloremotedesktop")
        , opt(programs.path() / "opt/kavlo-remote-desktop/kavloremotedesktop")
        , usr(programs.path() / "usr/bin/kavloremotedesktop")
    {
        setting = { true, { beside, opt, usr } };
        fs::create_directories(programs.path() / "bin");
        env.set("PATH", (programs.path() / "bin").string());
        env.set("APPDIR", "/inherited/value");
    }

    // An engine that records its argument, APPDIR and whether its input is empty, prints `report`
    // on standard output, noise on standard error, and ends with `status`.
    fs::path add_engine(fs::path const& at, std::string const& report, int status = 0) const
    {
        fs::create_directories(at.parent_path());
        std::ofstream(at.string() + ".out", std::ios::binary) << report;
        return ProgramDir::add_script_at(at,
            "set -- \"$@\" \"APPDIR=$APPDIR\"\n"
            "[ /proc/$$/fd/0 -ef /dev/null ] && set -- \"$@\" '(no input)'\n"
            + programs.record_line("engine")
            + "/bin/cat '" + at.string() + ".out'\n"
              "echo '{\"from\":\"stderr\"}' >&2\n"
              "exit " + std::to_string(status) + "\n");
    }

    void add_tool(std::string const& name, int status = 0) const
    {
        ProgramDir::add_script_at(programs.path() / "bin" / name, programs.record_line(name) + "exit " + std::to_string(status) + "\n");
    }
};

TEST(RemoteGate, OpensOnlyForTheRemoteDesktopPanel)
{
    struct Case {
        std::string_view url;
        bool open;
    };
    const Case cases[] = {
        { kavlo::kDefaultPanelUrl, false },
        { "https://panel.kavlo.ir/app/remote-desktop", true },
        { "https://panel.kavlo.ir/app/remote-desktop?standalone=1", true },
        { "https://panel.kavlo.ir/x?next=/app/remote-desktop", true },
        { "https://panel.kavlo.ir/APP/remote-desktop", false },
        { "https://panel.kavlo.ir/app/remote_desktop", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(kavlo::remote::remote_desktop_gate(c.url), c.open);
    }
}

TEST(RemoteGate, ThisBuildRefusesEveryCommandAndRunsNothing)
{
    RemoteFixture fixture;
    fixture.add_engine(fixture.usr, R"({"service":true})");
    fixture.add_tool("pkexec");
    fixture.add_tool("systemctl");
    RdSetting setting = kavlo::remote::build_rd_setting();
    setting.engine_candidates = fixture.setting.engine_candidates;
    ASSERT_FALSE(setting.gate_open);
    const fw::Answer answers[] = {
        kavlo::remote::rd_info(setting),
        kavlo::remote::rd_new_password(setting),
        kavlo::remote::rd_set_password(setting, "a good password"),
        kavlo::remote::rd_set_password(setting, "bad"),
        kavlo::remote::rd_start(setting),
    };
    for (auto const& answer : answers) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "not the remote-desktop app");
    }
    EXPECT_TRUE(fixture.programs.calls().empty());
}

TEST(RemoteEngine, TakesTheFirstCandidateThatIsARegularFile)
{
    struct Case {
        std::string_view name;
        bool beside_dir, beside_dangling, opt_file, opt_link, usr_file;
        int found; // index into the candidates, -1 for none
    };
    const Case cases[] = {
        { "all three", false, false, true, false, true, 0 },
        { "nothing", false, false, false, false, false, -1 },
        { "only /usr/bin", false, false, false, false, true, 2 },
        { "directory skipped", true, false, true, false, true, 1 },
        { "dangling link skipped", false, true, false, false, true, 2 },
        { "link to a file accepted", true, false, false, true, true, 1 },
        { "only a directory", true, false, false, false, false, -1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture fixture;
        fs::create_directories(fixture.beside.parent_path());
        if (c.beside_dir)
            fs::create_directories(fixture.beside);
        else if (c.beside_dangling)
            fs::create_symlink(fixture.programs.path() / "missing", fixture.beside);
        else if (c.name == "all three")
            fixture.add_engine(fixture.beside, "");
        if (c.opt_file)
            fixture.add_engine(fixture.opt, "");
        if (c.usr_file)
            fixture.add_engine(fixture.usr, "");
        if (c.opt_link) {
            fs::create_directories(fixture.opt.parent_path());
            fs::create_symlink(fixture.usr, fixture.opt);
        }
        auto found = kavlo::remote::find_engine_binary(fixture.setting.engine_candidates);
        if (c.found < 0)
            EXPECT_EQ(found, std::nullopt);
        else
            EXPECT_EQ(found, fixture.setting.engine_candidates[static_cast<std::size_t>(c.found)]);
    }
}

TEST(RemoteEngine, DefaultCandidatesStartBesideTheRunningProgram)
{
    auto candidates = kavlo::remote::engine_candidates();
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], fs::read_symlink("/proc/self/exe").parent_path() / "engine/kavloremotedesktop");
    EXPECT_EQ(candidates[1], "/opt/kavlo-remote-desktop/kavloremotedesktop");
    EXPECT_EQ(candidates[2], "/usr/bin/kavloremotedesktop");
}

TEST(RemoteEngine, ReportIsTheFirstObjectLine)
{
    struct Case {
        std::string_view name;
        std::string output;
        std::string answer;
    };
    const Case cases[] = {
        { "log lines first", "starting\nlistening on :5900\n{\"service\":true,\"id\":\"123 456\",\"z\":1,\"a\":[1]}",
            R"({"a":[1],"id":"123 456","installed":true,"service":true,"z":1})" },
        { "indented", "   {\"service\": true,\n  \"id\": 7}", R"({"id":null,"installed":true})" },
        { "indented on one line", "\t  {\"service\": true, \"id\": 7}  ", R"({"id":7,"installed":true,"service":true})" },
        { "service false", R"({"service":false,"id":"x"})", R"({"id":null,"installed":true,"service":false})" },
        { "service as text", R"({"service":"true","id":"x"})", R"({"id":null,"installed":true,"service":"true"})" },
        { "service true, no id", R"({"service":true,"installed":false})", R"({"installed":true,"service":true})" },
        { "nothing", "", R"({"id":null,"installed":true})" },
        { "garbage", "no report here\n[1,2]", R"({"id":null,"installed":true})" },
        { "broken object", "{\"service\":true,", R"({"id":null,"installed":true})" },
        { "text after the object", R"({"a":1} {"b":2})", R"({"id":null,"installed":true})" },
        { "first object wins", "{\"a\":1}\r\n{\"b\":2}", R"({"a":1,"id":null,"installed":true})" },
        { "carriage returns", "log\r\n{\"a\":1}\r\n", R"({"a":1,"id":null,"installed":true})" },
        { "nesting too deep", "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}", R"({"id":null,"installed":true})" },
        { "nesting allowed", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
            "{\"a\":" + std::string(100, '[') + std::string(100, ']') + ",\"id\":null,\"installed\":true}" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kavlo::remote::engine_report(c.output).dump(), c.answer);
    }
}

TEST(RemoteInfo, RunsTheEngineWithItsDirectoryAndNoInput)
{
    struct Case {
        std::string_view name;
        bool beside;
        int status;
    };
    const Case cases[] = {
        { "only in /usr/bin", false, 0 },
        { "beside the program, exit status 1", true, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteFixture fixture;
        fs::path engine = c.beside ? fixture.beside : fixture.usr;
        fixture.add_engine(fixture.usr, "\n {\"from\":\"usr \xff\"}\n\n");
        if (c.beside)
            fixture.add_engine(fixture.beside, "log line\n{\"service\":true,\"id\":\"42\"}\n", c.status);
        auto before = children_of_this_process();
        auto answer = kavlo::remote::rd_info(fixture.setting);
        EXPECT_EQ(children_of_this_process(), before);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->dump(), c.beside ? R"({"id":"42","installed":true,"service":true})" : "{\"from\":\"usr \xef\xbf\xbd\",\"id\":null,\"installed\":true}");
        EXPECT_EQ(fixture.programs.calls(),
            (std::vector<Call> { { "engine", "--kavlo-info", "APPDIR=" + engine.parent_path().string(), "(no input)" } }));
    }
}

TEST(RemoteInfo, AnEngineThatLeavesAChildBehindDoesNotHoldTheCall)
{
    // The engine's report and its own exit are all the call waits for; the child it leaves holds
    // both outputs open for eight seconds more (a daemonising engine would hold them for good).
    RemoteFixture fixture;
    fs::path child_pid = fixture.programs.path() / "child.pid";
    ProgramDir::add_script_at(fixture.usr,
        "/bin/sleep 8 &\n"
        "echo $! > '" + child_pid.string() + "'\n"
        "echo 'log line'\n"
        "echo '{\"service\":true,\"id\":\"7\"}'\n"
        "echo noise >&2\n");
    auto began = std::chrono::steady_clock::now();
    auto answer = kavlo::remote::rd_info(fixture.setting);
    auto took = std::chrono::steady_clock::now() - began;
    if (std::ifstream in(child_pid); in) {
        int pid = 0;
        if (in >> pid && pid > 0)
            ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"id":"7","installed":true,"service":true})");
    EXPECT_LT(took, std::chrono::seconds(4)) << "the call waited for the engine's child";
}

TEST(RemoteInfo, AnswersNotInstalledOrTheStartFailure)
{
    RemoteFixture fixture;
    auto answer = kavlo::remote::rd_info(fixture.setting);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->dump(), R"({"installed":false})");

    // Found by being a regular file, but it may not be run.
    fixture.add_engine(fixture.opt, "{}");
    fs::permissions(fixture.opt, fs::perms::owner_read);
    if (::access(fixture.opt.c_str(), X_OK) == 0)
        GTEST_SKIP() << "running as a user that may execute anything";
    answer = kavlo::remote::rd_info(fixture.setting);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Permission denied (os error 13)");
}

TEST(RemoteNewPassword, RunsTheEngineAndDropsItsOutput)
{
    RemoteFixture fixture;
    auto missing = kavlo::remote::rd_new_password(fixture.setting);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "engine not installed");

    fixture.add_engine(fixture.opt, "{\"password\":\"secret\"}", 3);
    auto before = children_of_this_process();
    auto answer = kavlo::remote::rd_new_password(fixture.setting);
    EXPECT_EQ(children_of_this_process(), before);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(fixture.programs.calls(),
        (std::vector<Call> { { "engine", "--kavlo-new-password", "APPDIR=" + fixture.opt.parent_path().string(), "(no input)" } }));
}

TEST(RemotePassword, FollowsTheLengthAndQuoteRules)
{
    auto persian = [](std::size_t letters) {
        std::string out;
        for (std::size_t i = 0; i < letters; ++i)
            out += "\xd8\xb3"; // س, two bytes
        return out;
    };
    struct Case {
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        { "1234567", false },
        { "12345678", true },
        { persian(8), true },
        { persian(7) + "a", true },
        { persian(7), false },
        { persian(64), true },
        { persian(65), false },
        { std::string(128, 'a'), true },
        { std::string(129, 'a'), false },
        { "it's long enough", false },
        { "say \"cheese\" now", false },
        { "tab\there and\nnewline", true },
        { std::string("nul\0inside", 10), true },
        { "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.password);
        EXPECT_EQ(kavlo::remote::password_acceptable(c.password), c.accepted);
    }
}

TEST(RemoteSetPassword, TestsThePasswordThenTheEngineThenRunsPkexec)
{
    RemoteFixture fixture;
    fixture.add_tool("pkexec", 126);
    auto bad = kavlo::remote::rd_set_password(fixture.setting, "short");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "bad password");
    auto missing = kavlo::remote::rd_set_password(fixture.setting, "long enough");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "engine not installed");
    EXPECT_TRUE(fixture.programs.calls().empty());

    fixture.add_engine(fixture.usr, "{}");
    auto before = children_of_this_process();
    auto answer = kavlo::remote::rd_set_password(fixture.setting, "-- two words; $(x)");
    EXPECT_EQ(children_of_this_process(), before);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(fixture.programs.calls(), (std::vector<Call> { { "pkexec", fixture.usr.string(), "--password", "-- two words; $(x)" } }));
}

TEST(RemoteSetPassword, MissingPkexecGivesTheSystemText)
{
    RemoteFixture fixture;
    fixture.add_engine(fixture.usr, "{}");
    auto answer = kavlo::remote::rd_set_password(fixture.setting, "long enough");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
}

TEST(RemoteStart, StartsTheUserUnitWhateverItsStatus)
{
    RemoteFixture fixture;
    auto missing = kavlo::remote::rd_start(fixture.setting);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    fixture.add_tool("systemctl", 5);
    auto before = children_of_this_process();
    auto answer = kavlo::remote::rd_start(fixture.setting);
    EXPECT_EQ(children_of_this_process(), before);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(fixture.programs.calls(), (std::vector<Call> { { "systemctl", "--user", "start", "kavlo-remote-desktop.service" } }));
}

TEST(RemoteCommands, ReadThePasswordBeforeTheGateAndThenRefuse)
{
    const fw::Json bad_arguments[] = { fw::Json::object(), { { "password", nullptr } }, { { "password", 12345678 } } };
    for (auto const& args : bad_arguments) {
        SCOPED_TRACE(args.dump());
        auto invoke = kavlo::testing::invoke_of("kavlo_rd_set_password", args);
        auto answer = kavlo::kavlo_rd_set_password(invoke);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), fw::arg_string(invoke, "password").error());
    }
    auto with_password = kavlo::testing::invoke_of("kavlo_rd_set_password", { { "password", "x" } });
    auto info = kavlo::testing::invoke_of("kavlo_rd_info", fw::Json::object());
    auto renew = kavlo::testing::invoke_of("kavlo_rd_new_password", fw::Json::object());
    auto start = kavlo::testing::invoke_of("kavlo_rd_start", fw::Json::object());
    const fw::Answer answers[] = { kavlo::kavlo_rd_set_password(with_password), kavlo::kavlo_rd_info(info),
        kavlo::kavlo_rd_new_password(renew), kavlo::kavlo_rd_start(start) };
    for (auto const& answer : answers) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "not the remote-desktop app");
    }
}

// The most this process has ever held in memory, in bytes.
long peak_memory()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss * 1024;
}

TEST(RemoteEngineRun, KeepsAMebibytePerStreamAndEndsAnEngineThatDoesNotExit)
{
    EXPECT_EQ(kavlo::remote::EngineLimits {}.kept_per_stream, 1u << 20);
    EXPECT_EQ(kavlo::remote::EngineLimits {}.time, std::chrono::seconds(30));

    RemoteFixture fixture;
    fixture.setting.engine_limits.time = std::chrono::milliseconds(1500);
    const std::string ended = "kavloremotedesktop did not exit within 1500 ms and was ended";
    long peak_before = peak_memory();
    {
        SCOPED_TRACE("writes without end on both streams");
        ProgramDir::add_script_at(fixture.usr,
            "/usr/bin/yes 'log line' >&2 &\n"
            "exec /usr/bin/yes '{\"service\":true}'\n");
        auto output = kavlo::remote::run_engine(fixture.usr, "--kavlo-info", fixture.setting.engine_limits);
        ASSERT_FALSE(output.has_value());
        EXPECT_EQ(output.error(), ended);
        EXPECT_EQ(kavlo::remote::rd_info(fixture.setting).error(), ended);
        EXPECT_EQ(kavlo::remote::rd_new_password(fixture.setting).error(), ended);
    }
    {
        SCOPED_TRACE("writes 24 MiB of log on each stream after its report, then exits");
        ProgramDir::add_script_at(fixture.usr,
            "echo '{\"service\":true,\"id\":\"9\"}'\n"
            "/usr/bin/head -c 25165824 /dev/zero | /usr/bin/tr '\\0' x\n"
            "/usr/bin/head -c 25165824 /dev/zero >&2\n");
        auto output = kavlo::remote::run_engine(fixture.usr, "--kavlo-info", fixture.setting.engine_limits);
        ASSERT_TRUE(output.has_value()) << output.error();
        EXPECT_EQ(output->size(), (1u << 20));
        EXPECT_TRUE(output->starts_with("{\"service\":true,\"id\":\"9\"}\nxxx"));
        auto answer = kavlo::remote::rd_info(fixture.setting);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->dump(), R"({"id":"9","installed":true,"service":true})");
    }
    // Several hundred megabytes went through; a few mebibytes were ever kept.
    EXPECT_LT(peak_memory() - peak_before, 64l << 20);
    {
        SCOPED_TRACE("never exits, and is no more when the call answers");
        fs::path pid_file = fixture.programs.path() / "engine.pid";
        ProgramDir::add_script_at(fixture.usr, "echo $$ > '" + pid_file.string() + "'\nexec /bin/sleep 600\n");
        auto before = children_of_this_process();
        auto answer = kavlo::remote::rd_info(fixture.setting);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), ended);
        EXPECT_EQ(children_of_this_process(), before);
        int pid = 0;
        std::ifstream(pid_file) >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    }
}

}
