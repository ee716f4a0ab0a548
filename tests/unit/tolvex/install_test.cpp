#include "src/tolvex/install.h"

#include "tests/unit/downloads/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace kavlo::tolvex {
namespace {

using kavlo::testing::ScopedEnv;
using kavlo::testing::TempDir;

class TolvexInstall : public ::testing::Test {
protected:
    TempDir temp;
    std::filesystem::path folder = temp.path() / "kavlo-tolvex";
    std::filesystem::path home = temp.path() / "home";
    std::filesystem::path bin = temp.path() / "bin";
    ScopedEnv home_env { "HOME", home.string() };
    GuardedSlot slot;

    void SetUp() override { std::filesystem::create_directories(bin); }

    std::filesystem::path download(const std::string& name, const std::string& bytes, std::optional<std::uint64_t> total)
    {
        auto path = begin_download(slot, folder, name, total);
        EXPECT_TRUE(path.has_value());
        EXPECT_TRUE(append_chunk(slot, kavlo::testing::encode_base64(bytes)).has_value());
        return *path;
    }

    // A pkexec first on PATH that records its arguments and exits with `code`.
    std::filesystem::path fake_pkexec(const std::string& body)
    {
        auto record = temp.path() / "pkexec.args";
        kavlo::testing::write_file(bin / "pkexec",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n" + body + "\n");
        std::filesystem::permissions(bin / "pkexec", std::filesystem::perms(0755));
        return record;
    }

    void expect_idle_after(const fw::Answer& answer, const std::string& error)
    {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), error);
        EXPECT_FALSE(slot.snapshot().path);
    }

    // Out of the slot, a download nothing installed is of no use: it goes, with its own folder.
    static void expect_discarded(const std::filesystem::path& download)
    {
        EXPECT_FALSE(std::filesystem::exists(download));
        EXPECT_FALSE(std::filesystem::exists(download.parent_path()));
    }
};

TEST_F(TolvexInstall, NothingDownloaded)
{
    expect_idle_after(install_download(slot, ""), "no download in progress");
}

TEST_F(TolvexInstall, FileThatDidNotArriveWholeIsRemoved)
{
    struct Case {
        std::string label;
        std::string bytes;
        std::optional<std::uint64_t> total;
        std::function<void(const std::filesystem::path&)> meddle;
    };
    const Case cases[] = {
        { "no chunks", "", std::nullopt, {} },
        { "announced size differs", "abcdef", 100, {} },
        { "grown afterwards", "abcdef", 6, [](auto& p) { std::ofstream(p, std::ios::app) << "x"; } },
        { "shortened afterwards", "abcdef", 6, [](auto& p) { std::filesystem::resize_file(p, 2); } },
        { "removed afterwards", "abcdef", 6, [](auto& p) { std::filesystem::remove(p); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto path = download("Tool.AppImage", c.bytes, c.total);
        if (c.meddle)
            c.meddle(path);
        auto answer = install_download(slot, "");
        expect_idle_after(answer, "incomplete download");
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(home / "Applications" / "Tool.AppImage"));
        // The counts stay until the next begin or cancel.
        EXPECT_EQ(slot.snapshot().received, c.bytes.size());
    }
}

TEST_F(TolvexInstall, AppImageGoesToApplicationsExecutable)
{
    auto path = download("Tool.AppImage", "ELF image bytes", 15);
    auto answer = install_download(slot, "");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto installed = home / "Applications" / "Tool.AppImage";
    EXPECT_EQ(answer->dump(), fw::Json({ { "exit", 0 }, { "path", installed.string() } }).dump());
    EXPECT_EQ(kavlo::testing::read_file(installed), "ELF image bytes");
    EXPECT_EQ(kavlo::testing::mode_bits(installed), 0755u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(slot.snapshot().path);
    // No temporary file is left next to it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "Applications"), {}), 1);
}

TEST_F(TolvexInstall, ReinstallReplacesTheEarlierCopy)
{
    download("Tool.AppImage", "first", std::nullopt);
    ASSERT_TRUE(install_download(slot, ""));
    download("Tool.AppImage", "second version", std::nullopt);
    ASSERT_TRUE(install_download(slot, ""));
    EXPECT_EQ(kavlo::testing::read_file(home / "Applications" / "Tool.AppImage"), "second version");
}

TEST_F(TolvexInstall, KindAppImageWinsOverTheDebSuffix)
{
    for (std::string kind : { "AppImage", "APPIMAGE", "appimage" }) {
        SCOPED_TRACE(kind);
        auto path = download("tool.deb", "bytes", std::nullopt);
        auto answer = install_download(slot, kind);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ((*answer)["path"], (home / "Applications" / "tool.deb").string());
        EXPECT_EQ(kavlo::testing::mode_bits(home / "Applications" / "tool.deb"), 0755u);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(TolvexInstall, DebGoesThroughPkexecAndItsExitCodeComesBack)
{
    auto record = fake_pkexec("exit 3");
    ScopedEnv path_env("PATH", bin.string() + ":" + std::getenv("PATH"));
    for (std::string kind : { "", "deb", "exe" }) {
        SCOPED_TRACE(kind);
        auto path = download("kavlo-tool_1.0.deb", "debian package", std::nullopt);
        auto answer = install_download(slot, kind);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->dump(), R"({"exit":3})");
        EXPECT_EQ(kavlo::testing::lines(kavlo::testing::read_file(record)),
            (std::vector<std::string> { "apt-get", "install", "-y", path.string() }));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(home / "Applications"));
    }
}

TEST_F(TolvexInstall, DebEndedBySignalAnswersMinusOne)
{
    fake_pkexec("kill -9 $$");
    ScopedEnv path_env("PATH", bin.string() + ":" + std::getenv("PATH"));
    download("tool.deb", "debian package", std::nullopt);
    auto answer = install_download(slot, "");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"exit":-1})");
}

TEST_F(TolvexInstall, MissingPkexecDiscardsTheDownload)
{
    ScopedEnv path_env("PATH", bin.string());
    auto path = download("tool.deb", "debian package", std::nullopt);
    expect_idle_after(install_download(slot, ""), "No such file or directory (os error 2)");
    expect_discarded(path);
}

TEST_F(TolvexInstall, OtherKindsAreRefused)
{
    auto path = download("Setup.exe", "MZ", std::nullopt);
    expect_idle_after(install_download(slot, "deb"), "unknown package kind");
    expect_discarded(path);
}

TEST_F(TolvexInstall, AppImageNeedsHome)
{
    ScopedEnv no_home("HOME", std::nullopt);
    auto path = download("Tool.AppImage", "bytes", std::nullopt);
    expect_idle_after(install_download(slot, ""), "no home");
    expect_discarded(path);

    ScopedEnv bad_home("HOME", "/tmp/\xFF");
    download("Tool.AppImage", "bytes", std::nullopt);
    expect_idle_after(install_download(slot, ""), "no home");
}

TEST_F(TolvexInstall, FailedCopyLeavesNoPartialFileAndNoDownload)
{
    auto applications = home / "Applications";
    std::filesystem::create_directories(applications);
    auto path = download("Tool.AppImage", std::string(1 << 20, 'x'), std::nullopt);
    // A full disk stops root too; without root, a folder closed to writing does.
    auto outcome = kavlo::testing::in_small_tmpfs(applications, 64 << 10, [&] {
        auto answer = install_download(slot, "");
        return (answer ? std::string("installed") : answer.error()) + " | "
            + (std::filesystem::exists(path) ? "kept" : "gone") + " | "
            + (std::filesystem::is_empty(applications) ? "empty" : "not empty");
    });
    if (outcome) {
        EXPECT_EQ(*outcome, "No space left on device (os error 28) | gone | empty");
        return;
    }
    ASSERT_NE(::geteuid(), 0u);
    std::filesystem::permissions(applications, std::filesystem::perms(0555));
    expect_idle_after(install_download(slot, ""), "Permission denied (os error 13)");
    expect_discarded(path);
    EXPECT_TRUE(std::filesystem::is_empty(applications));
}

TEST_F(TolvexInstall, SomethingElseThanARegularFileIsNeitherCopiedNorWaitedFor)
{
    // Nobody writes to the FIFO: a blocking open for the copy would wait forever.
    std::filesystem::create_directories(folder);
    auto fifo = folder / "Tool.AppImage";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto answer = install_package(fifo, "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Invalid argument (os error 22)");
    EXPECT_FALSE(std::filesystem::exists(home / "Applications" / "Tool.AppImage"));
}

TEST_F(TolvexInstall, BeginAfterTheInstallWasPlacedLeavesItItsOwnFile)
{
    // The install has taken its download out; the next job's begin comes before the install's work runs.
    auto path = download("Tool.AppImage", "first job", std::nullopt);
    DownloadSlot taken = take_download(slot);
    EXPECT_FALSE(slot.snapshot().path);
    auto next = begin_download(slot, folder, "Other.AppImage", std::nullopt);
    ASSERT_TRUE(next);
    EXPECT_TRUE(std::filesystem::exists(path)) << "the begin discarded the file the install is about to use";
    auto answer = install_taken(taken, "");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(kavlo::testing::read_file(home / "Applications" / "Tool.AppImage"), "first job");
    EXPECT_EQ(slot.snapshot().path, std::filesystem::path(*next));
    EXPECT_TRUE(std::filesystem::exists(*next));
}

TEST_F(TolvexInstall, DebBeginDuringTheInstallLeavesThePackageAsVerified)
{
    // The package tool starts, then waits (at most about 30 s) until told before it reads the package.
    auto started = temp.path() / "started";
    auto go = temp.path() / "go";
    auto record = fake_pkexec("touch '" + started.string() + "'\ni=0\nwhile [ ! -e '" + go.string()
        + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\ncat \"$4\" > '" + temp.path().string()
        + "/package'\nexit 0");
    ScopedEnv path_env("PATH", bin.string() + ":" + std::getenv("PATH"));
    std::string package(100'000, 'p');
    download("kavlo-tool_1.0.deb", package, package.size());
    fw::Answer answer;
    std::thread install([&] { answer = install_download(slot, ""); });
    ASSERT_TRUE(kavlo::testing::read_when_present(started));
    // A second job of the same name begins, writes and is cancelled meanwhile.
    auto second = begin_download(slot, folder, "kavlo-tool_1.0.deb", std::nullopt);
    EXPECT_TRUE(append_chunk(slot, "QUJD"));
    cancel_download(slot);
    kavlo::testing::write_file(go, "");
    install.join();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"exit":0})");
    EXPECT_TRUE(kavlo::testing::read_file(temp.path() / "package") == package) << "the package tool got other bytes";
    ASSERT_TRUE(second);
    EXPECT_FALSE(std::filesystem::exists(*second));
}

TEST_F(TolvexInstall, AppImageBeginsDuringTheCopyLeaveTheCopyAsVerifiedAndTheirOwnFiles)
{
    std::string image(32 << 20, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 131 + 7);
    download("Tool.AppImage", image, image.size());
    std::atomic<bool> done = false;
    fw::Answer answer;
    std::thread install([&] {
        answer = install_download(slot, "");
        done = true;
    });
    // Once the install has taken its download out, other downloads of the same name begin and write
    // for as long as the copy runs.
    while (slot.snapshot().path && !done)
        std::this_thread::yield();
    std::optional<std::string> latest;
    int begins = 0;
    do {
        auto begun = begin_download(slot, folder, "Tool.AppImage", std::nullopt);
        if (!begun || !append_chunk(slot, "QUJD"))
            break;
        latest = *begun;
        ++begins;
    } while (!done);
    install.join();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_GT(begins, 0);
    EXPECT_TRUE(kavlo::testing::read_file(home / "Applications" / "Tool.AppImage") == image)
        << "the installed copy differs from the verified download";
    ASSERT_TRUE(latest);
    EXPECT_EQ(kavlo::testing::read_file(*latest), "ABC") << "the newest download lost its file";
}

TEST_F(TolvexInstall, FailedRenameLeavesNoTemporaryFile)
{
    // A folder stands under the final name, so the last step of the install fails.
    std::filesystem::create_directories(home / "Applications" / "Tool.AppImage" / "inside");
    auto path = download("Tool.AppImage", "bytes", std::nullopt);
    expect_idle_after(install_download(slot, ""), "Is a directory (os error 21)");
    expect_discarded(path);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "Applications"), {}), 1);
}

TEST_F(TolvexInstall, ApplicationsThatIsAFileFailsWithTheSystemError)
{
    std::filesystem::create_directories(home);
    kavlo::testing::write_file(home / "Applications", "not a folder");
    auto path = download("Tool.AppImage", "bytes", std::nullopt);
    expect_idle_after(install_download(slot, ""), "Not a directory (os error 20)");
    expect_discarded(path);
}

TEST_F(TolvexInstall, CancelTwice)
{
    auto path = download("Tool.AppImage", "bytes", 5);
    cancel_download(slot);
    EXPECT_FALSE(std::filesystem::exists(path));
    auto state = slot.snapshot();
    EXPECT_FALSE(state.path);
    EXPECT_EQ(state.total, 0u);
    EXPECT_EQ(state.received, 0u);
    // An unrelated file of the same name appearing later is not touched by a second cancel.
    std::filesystem::create_directories(path.parent_path());
    kavlo::testing::write_file(path, "other");
    cancel_download(slot);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(append_chunk(slot, "QUJD").error(), "no download in progress");
}

TEST_F(TolvexInstall, CallsNamingAReplacedDownloadLeaveTheOpenOneAlone)
{
    auto first = download("First.AppImage", "first", std::nullopt);
    auto second = download("Second.AppImage", "second", std::nullopt);
    const std::optional<std::string> stale = first.native();
    cancel_download(slot, stale);
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_FALSE(take_download(slot, stale).path);
    EXPECT_EQ(slot.snapshot().path, second);

    auto answer = install_taken(take_download(slot, second.native()), "");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(kavlo::testing::read_file(home / "Applications" / "Second.AppImage"), "second");
    EXPECT_FALSE(slot.snapshot().path);
    EXPECT_FALSE(std::filesystem::exists(first.parent_path()));

    auto third = download("Third.AppImage", "third", std::nullopt);
    cancel_download(slot, third.native());
    EXPECT_FALSE(std::filesystem::exists(third));
    EXPECT_FALSE(slot.snapshot().path);
}

TEST_F(TolvexInstall, ChunkAfterInstallFindsNoDownload)
{
    download("Tool.AppImage", "bytes", std::nullopt);
    ASSERT_TRUE(install_download(slot, ""));
    EXPECT_EQ(append_chunk(slot, "QUJD").error(), "no download in progress");
}

}
}
