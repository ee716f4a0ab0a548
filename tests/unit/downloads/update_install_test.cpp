#include "src/main/update_install.h"

#include "tests/unit/downloads/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace kavlo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(InstallerCommand, DependsOnTheFileName)
{
    struct Case {
        std::string path;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        { "/t/Setup.exe", { "/t/Setup.exe", "/S", "/UPDATE", "/R" } },
        { "/t/Setup.Exe", { "/t/Setup.Exe", "/S", "/UPDATE", "/R" } },
        { "/t/Setup.MSI", { "/t/Setup.MSI", "/S", "/UPDATE", "/R" } },
        { "/t/Tool.AppImage", { "/t/Tool.AppImage" } },
        { "/t/tool.APPIMAGE", { "/t/tool.APPIMAGE" } },
        { "/t/kavlo.deb", { "xdg-open", "/t/kavlo.deb" } },
        { "/t/exe", { "xdg-open", "/t/exe" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(installer_command(c.path), c.argv);
    }
}

class UpdateInstall : public ::testing::Test {
protected:
    TempDir temp;
    std::filesystem::path folder = temp.path() / "kavlo-update";
    std::filesystem::path bin = temp.path() / "bin";
    GuardedSlot slot;
    int started = 0;

    void SetUp() override { std::filesystem::create_directories(bin); }

    // Hands `bytes` over as the page would: begin, then one chunk.
    std::filesystem::path download(const std::string& name, const std::string& bytes, std::optional<std::uint64_t> total)
    {
        auto path = begin_download(slot, folder, name, total);
        EXPECT_TRUE(path.has_value());
        EXPECT_TRUE(append_chunk(slot, testing::encode_base64(bytes)).has_value());
        return *path;
    }

    fw::Answer install()
    {
        return start_update_installer(slot, [this] { ++started; });
    }

    void expect_refused(const std::string& error)
    {
        DownloadSlot before = slot.snapshot();
        auto answer = install();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), error);
        EXPECT_EQ(started, 0);
        DownloadSlot after = slot.snapshot();
        EXPECT_EQ(after.path, before.path);
        EXPECT_EQ(after.received, before.received);
        EXPECT_EQ(after.total, before.total);
    }
};

TEST_F(UpdateInstall, NothingDownloaded)
{
    expect_refused("no download in progress");
}

TEST_F(UpdateInstall, BeginWithoutChunksIsIncomplete)
{
    ASSERT_TRUE(begin_download(slot, folder, "Setup.exe", std::nullopt));
    expect_refused("incomplete download");
}

TEST_F(UpdateInstall, FileChangedOrRemovedAfterTheLastChunkIsIncomplete)
{
    auto path = download("Setup.exe", "payload", 7);
    std::ofstream(path, std::ios::app) << "more";
    expect_refused("incomplete download");
    std::filesystem::resize_file(path, 3);
    expect_refused("incomplete download");
    std::filesystem::remove(path);
    expect_refused("incomplete download");
}

TEST_F(UpdateInstall, AnnouncedSizeIsCheckedAfterTheLength)
{
    auto path = download("Setup.exe", "payload", 100);
    expect_refused("size mismatch");
    // Length and count disagree too: that answer comes first.
    std::ofstream(path, std::ios::app) << "x";
    expect_refused("incomplete download");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(UpdateInstall, DebWithoutXdgOpenReportsTheSystemError)
{
    ScopedEnv path("PATH", bin.string());
    download("kavlo.deb", "package", std::nullopt);
    expect_refused("Failed to start installer: No such file or directory (os error 2)");
}

TEST_F(UpdateInstall, DebIsOpenedWithXdgOpen)
{
    auto record = temp.path() / "xdg-open.args";
    testing::write_recording_program(bin / "xdg-open", record);
    ScopedEnv path("PATH", bin.string());
    auto file = download("kavlo.deb", "package", 7);

    auto answer = install();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, file.string());
    EXPECT_EQ(started, 1);
    auto args = testing::read_when_present(record);
    ASSERT_TRUE(args);
    EXPECT_EQ(testing::lines(*args), (std::vector<std::string> { (bin / "xdg-open").string(), file.string() }));
    // The download stays open after the start.
    auto state = slot.snapshot();
    EXPECT_EQ(state.path, file);
    EXPECT_EQ(state.received, 7u);
}

TEST_F(UpdateInstall, ExeGetsTheSilentUpdateArguments)
{
    auto record = temp.path() / "exe.args";
    testing::write_recording_program(temp.path() / "script", record);
    auto file = download("Setup.EXE", testing::read_file(temp.path() / "script"), std::nullopt);
    std::filesystem::permissions(file, std::filesystem::perms(0755));

    auto answer = install();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(started, 1);
    auto args = testing::read_when_present(record);
    ASSERT_TRUE(args);
    EXPECT_EQ(testing::lines(*args), (std::vector<std::string> { file.string(), "/S", "/UPDATE", "/R" }));
}

TEST_F(UpdateInstall, ExeWithoutExecuteBitsIsNotStarted)
{
    download("Setup.msi", "MZ not really", std::nullopt);
    expect_refused("Failed to start installer: Permission denied (os error 13)");
}

TEST_F(UpdateInstall, AppImageIsMadeExecutableAndStartedBare)
{
    auto record = temp.path() / "appimage.args";
    testing::write_recording_program(temp.path() / "script", record);
    auto file = download("Kavlo-2.0.AppImage", testing::read_file(temp.path() / "script"), std::nullopt);
    ASSERT_NE(testing::mode_bits(file) & 0111, 0111u);

    auto answer = install();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(testing::mode_bits(file), 0755u);
    auto args = testing::read_when_present(record);
    ASSERT_TRUE(args);
    EXPECT_EQ(testing::lines(*args), (std::vector<std::string> { file.string() }));
}


TEST_F(UpdateInstall, InstallerRunsInASessionOfItsOwn)
{
    // It outlives the shell: what ends the shell's terminal session or process group must miss it.
    auto record = temp.path() / "session";
    std::string script = "#!/bin/sh\nread pid comm state ppid group session rest < /proc/$$/stat\n"
                         "echo \"$pid $group $session\" > '"
        + record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n";
    download("Kavlo-2.0.AppImage", script, std::nullopt);
    auto answer = install();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto seen = testing::read_when_present(record);
    ASSERT_TRUE(seen);
    std::istringstream fields(*seen);
    pid_t pid = 0, group = 0, session = 0;
    fields >> pid >> group >> session;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(group, pid);
    EXPECT_NE(session, ::getsid(0));
}

TEST_F(UpdateInstall, LaterBeginsAndChunksLeaveTheStartedInstallerAlone)
{
    auto go = temp.path() / "go";
    auto record = temp.path() / "seen";
    // Waits (at most about 30 s) until told, then copies what it runs from.
    std::string script = "#!/bin/sh\ni=0\nwhile [ ! -e '" + go.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
        "cat \"$0\" > '" + record.string() + ".part' && mv '" + record.string() + ".part' '" + record.string() + "'\n";
    auto file = download("Kavlo-2.0.AppImage", script, script.size());
    auto answer = install();
    ASSERT_TRUE(answer.has_value()) << answer.error();

    auto refused = append_chunk(slot, "QUJD");
    ASSERT_FALSE(refused.has_value()) << "a chunk went into the started installer";
    EXPECT_EQ(refused.error(), "no download in progress");
    auto again = begin_download(slot, folder, "Kavlo-2.0.AppImage", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, file.string());
    ASSERT_TRUE(append_chunk(slot, "QUJD"));
    testing::write_file(go, "");
    auto seen = testing::read_when_present(record);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(*seen == script) << "the running installer's file changed";
    EXPECT_TRUE(testing::read_file(file) == script);
    EXPECT_EQ(testing::read_file(*again), "ABC");
}

TEST(ExitAfterInstaller, AsksTheMainLoopAndEndsTheProcessOnlyWhenTheLoopIsGone)
{
    // The loop takes the request: the thread just ends.
    int asked = 0;
    exit_after_installer([&] { return ++asked, true; }, std::chrono::milliseconds(0));
    EXPECT_EQ(asked, 1);

    // The loop is gone: the process ends with code 0 at once, after the clean-up flushed its output.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        ::dup2(out[1], STDOUT_FILENO);
        std::fputs("buffered", stdout);
        exit_after_installer([] { return false; }, std::chrono::milliseconds(0));
        ::_exit(3);
    }
    ::close(out[1]);
    char buffer[64];
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    ::close(out[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "buffered");
}

}
}
