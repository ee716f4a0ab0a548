/*
 * Tests a download that arrives as base64 chunks, from cleaning the proposed name and choosing the
 * folder to decoding, writing and counting. In the fixture tests begin_download creates the file
 * and records it in a GuardedSlot, append_chunk decodes text and adds it to the recorded file, and
 * snapshot shows what the slot holds. A chunk needs an earlier begin, and a later successful begin
 * replaces the download before it. Failure cases look at the slot's state and often at the file as
 * well, since a failed step must not count. Cases that need root are skipped without it.
 */
#include "src/main/download_slot.h"

#include "src/main/unique_fd.h"
#include "tests/unit/downloads/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include <sys/mount.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavlo {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;

// The cases fix the order of cleaning. Only the part after the last slash or backslash counts,
// characters outside the permitted ASCII set are dropped, outer dots are stripped, and then length
// and ending are judged. So ".exe" becomes "exe", which has no known ending left, while "x.exe/"
// leaves nothing at all.
TEST(SanitizeInstallerName, CleansHostileNames)
{
    struct Case {
        std::string name;
        std::string cleaned; // empty: an error is expected
        std::string error;
    };
    // 124 letters plus ".exe" make 128 characters, the longest name accepted; one more letter is
    // refused.
    const std::string a128 = std::string(124, 'a') + ".exe";
    const std::string a129 = std::string(125, 'a') + ".exe";
    const Case cases[] = {
        { "../../x.exe", "x.exe", "" },
        { "C:\\Users\\a\\Setup.EXE", "Setup.EXE", "" },
        { "my app (1).AppImage", "myapp1.AppImage", "" },
        { "r\xC3\xA9sum\xC3\xA9.exe", "rsum.exe", "" },
        { "setup.exe ", "setup.exe", "" },
        { "..exe", "", "unsupported installer kind" },
        { ".....", "", "bad installer name" },
        { "dir/", "", "bad installer name" },
        { "dir\\", "", "bad installer name" },
        { "", "", "bad installer name" },
        { a128, a128, "" },
        { a129, "", "bad installer name" },
        // Dropped characters do not count towards the length.
        { std::string(40, ' ') + a128, a128, "" },
        { "app.tar.gz", "", "unsupported installer kind" },
        { "/etc/passwd", "", "unsupported installer kind" },
        { "..\\..\\..\\evil.deb", "evil.deb", "" },
        { "a/b\\c/tool.AppImage", "tool.AppImage", "" },
        { "...hidden.msi...", "hidden.msi", "" },
        { "x.exe/", "", "bad installer name" },
        { "x\n.exe", "x.exe", "" },
        { std::string("x\0y.deb", 7), "xy.deb", "" },
        { "\x01\x7F\xFFtool.deb", "tool.deb", "" },
        { "\xD8\xA7\xD8\xA8.exe", "", "unsupported installer kind" },
        { "ok.Deb", "ok.Deb", "" },
        { "ok.exe.txt", "", "unsupported installer kind" },
        { "ok.msi", "ok.msi", "" },
        { "tool-1.0_x86.appimage", "tool-1.0_x86.appimage", "" },
        { ".exe", "", "unsupported installer kind" },
        { "a..b.exe", "a..b.exe", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = sanitize_installer_name(c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.cleaned);
        } else {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

// Space, tab, line feed and carriage return are skipped, the first '=' ends the text whatever
// follows, and any other foreign byte is an error. Bits that do not fill a byte are dropped:
// "QUJDQ" carries 30 bits, which give the three bytes "ABC" and six bits left over.
TEST(DecodeBase64Lenient, DecodesTheLenientForms)
{
    struct Case {
        std::string text;
        std::optional<std::string> bytes; // nullopt: "bad base64"
    };
    const Case cases[] = {
        { "QUJD", "ABC" },
        { "QU JD\n", "ABC" },
        { "\tQ\rU\nJ D ", "ABC" },
        { "QUI=", "AB" },
        { "QUI", "AB" },
        { "QQ", "A" },
        { "QQ==", "A" },
        { "Q", "" },
        { "QUJDQ", "ABC" },
        { "QUJD=QUJD", "ABC" },
        { "QUJD=!!!", "ABC" },
        { "=QUJD", "" },
        { "", "" },
        { "QU-D", std::nullopt },
        { "QU_D", std::nullopt },
        { "QUJD\v", std::nullopt },
        { std::string("QU\0D", 4), std::nullopt },
        { "QUJD\xC3\xA9", std::nullopt },
        { "////", "\xFF\xFF\xFF" },
        { "++++", "\xFB\xEF\xBE" },
        { "AAAA", std::string(3, '\0') },
        { "SGVsbG8sIHdvcmxkIQ==", "Hello, world!" },
        { "SGVs bG8s\r\nIHdv cmxk IQ", "Hello, world!" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = decode_base64_lenient(c.text);
        if (c.bytes) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.bytes);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), "bad base64");
        }
    }
}

TEST(DecodeBase64Lenient, RoundTripsRandomData)
{
    // The fixed seed repeats the same data on every run with the same standard library, so a
    // failing size can be reproduced.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> gap(0, 60);
    const char blanks[] = { ' ', '\t', '\n', '\r' };
    // Sizes 0 to 5 cover each remainder modulo three, and so each form of the last base64 group;
    // the large ones carry the decoder far past any small buffer.
    for (std::size_t size : { 0u, 1u, 2u, 3u, 4u, 5u, 57u, 1000u, 65537u, 3u * 1024 * 1024 + 1 }) {
        for (bool pad : { false, true }) {
            SCOPED_TRACE(std::to_string(size) + (pad ? " padded" : ""));
            std::string bytes(size, '\0');
            for (auto& b : bytes)
                b = static_cast<char>(byte(random));
            std::string text = testing::encode_base64(bytes, pad);
            auto plain = decode_base64_lenient(text);
            ASSERT_TRUE(plain.has_value());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random
            // bytes.
            EXPECT_TRUE(*plain == bytes);

            // White space at random places (which breaks the four-symbol alignment) changes nothing.
            std::string spaced;
            for (char c : text) {
                // gap draws 0 to 60, so about one symbol in 61 gets a blank before it; a second
                // draw picks which blank.
                if (gap(random) == 0)
                    spaced += blanks[gap(random) % 4];
                spaced += c;
            }
            auto decoded = decode_base64_lenient(spaced);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_TRUE(*decoded == bytes);
        }
    }
}

TEST(DecodeBase64Lenient, BadByteOrEndMarkAnywhere)
{
    const std::string bytes = "The quick brown fox jumps over the lazy dog, twice over: 0123456789";
    // No padding here: a '*' inserted after an '=' would be ignored, and the test expects an error
    // at every position.
    const std::string text = testing::encode_base64(bytes, false);
    for (std::size_t at = 0; at <= text.size(); ++at) {
        SCOPED_TRACE(at);
        std::string broken = text;
        broken.insert(at, 1, '*');
        EXPECT_FALSE(decode_base64_lenient(broken).has_value());

        std::string ended = text;
        ended.insert(at, "=QUJD");
        auto decoded = decode_base64_lenient(ended);
        ASSERT_TRUE(decoded.has_value());
        // The symbols before the '=' carry six bits each and only whole bytes come out: at 5 there
        // are 30 bits, so the first 3 bytes are expected.
        EXPECT_EQ(*decoded, bytes.substr(0, at * 6 / 8));
    }
}

// Halves round up: 1 of 8 is 12.5 and gives 13, 1 of 200 is 0.5 and gives 1, while 1 of 201 falls
// just short and gives 0. A total of zero means the size is unknown and gives -1. The UINT64_MAX
// rows catch arithmetic that multiplies by 100 in 64 bits and wraps.
TEST(UpdateProgress, PercentIsRoundedAndCapped)
{
    struct Case {
        std::uint64_t received, total;
        std::int32_t percent;
    };
    constexpr Case cases[] = {
        { 1, 8, 13 },
        { 1, 3, 33 },
        { 2, 3, 67 },
        { 199, 200, 100 },
        { 2, 1, 100 },
        { 0, 0, -1 },
        { 5, 0, -1 },
        { 0, 10, 0 },
        { 1, 200, 1 },
        { 1, 201, 0 },
        { UINT64_MAX, 1, 100 },
        { 1, UINT64_MAX, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.received) + " of " + std::to_string(c.total));
        EXPECT_EQ(percent(c.received, c.total), c.percent);
    }
}

// The comparison is on the dumped text, so the order of the keys is checked along with their
// values.
TEST(UpdateProgress, KeysInTheirFixedOrder)
{
    EXPECT_EQ(update_progress_json(update_progress({ 1, 8 })).dump(), R"({"received":1,"total":8,"percent":13})");
    EXPECT_EQ(update_progress_json(update_progress({ 7, 0 })).dump(), R"({"received":7,"total":0,"percent":-1})");
}

// An empty TMPDIR counts as unset; both fall back to /tmp.
TEST(DownloadFolder, FollowsTmpdir)
{
    {
        ScopedEnv tmp("TMPDIR", "/some/where");
        EXPECT_EQ(download_folder(DownloadKind::Update), "/some/where/kavlo-update");
        EXPECT_EQ(download_folder(DownloadKind::Tolvex), "/some/where/kavlo-tolvex");
    }
    {
        ScopedEnv tmp("TMPDIR", std::nullopt);
        EXPECT_EQ(download_folder(DownloadKind::Update), "/tmp/kavlo-update");
    }
    {
        ScopedEnv tmp("TMPDIR", "");
        EXPECT_EQ(download_folder(DownloadKind::Tolvex), "/tmp/kavlo-tolvex");
    }
}

// A relative TMPDIR is resolved against the working directory at the time of the call, so the path
// still names the same folder if the process changes directory later.
TEST(DownloadFolder, IsAFullPathWhateverTmpdirSays)
{
    ScopedEnv tmp("TMPDIR", "relative/tmp");
    auto here = std::filesystem::current_path();
    EXPECT_EQ(download_folder(DownloadKind::Update), here / "relative/tmp/kavlo-update");
    EXPECT_EQ(download_folder(DownloadKind::Tolvex), here / "relative/tmp/kavlo-tolvex");
}

// Update files are looked for where programs may run. With TMPDIR on a noexec mount their folder
// moves to XDG_CACHE_HOME, or to .cache under HOME when that is unset.
TEST(DownloadFolder, UpdatesLeaveANoexecTmpdirForTheCache)
{
    TempDir temp;
    auto tmp = temp.path() / "tmp";
    auto home = temp.path() / "home";
    auto cache = temp.path() / "cache";
    std::filesystem::create_directories(tmp);
    // The callback returns its findings as one string joined with bars, and the expectations run
    // on that string outside the mount.
    auto outcome = testing::in_small_tmpfs(tmp, 1 << 20, [&] {
        ScopedEnv tmp_env("TMPDIR", tmp.string());
        ScopedEnv home_env("HOME", home.string());
        std::string seen;
        {
            ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
            seen = download_folder(DownloadKind::Update).native() + " | " + download_folder(DownloadKind::Tolvex).native();
        }
        ScopedEnv cache_env("XDG_CACHE_HOME", cache.string());
        return seen + " | " + download_folder(DownloadKind::Update).native() + " | "
            + (allows_running(tmp / "kavlo-update") ? "runs" : "noexec");
    }, MS_NOEXEC);
    if (!outcome)
        GTEST_SKIP() << "a private mount namespace needs root";
    // Add-ons are copied out of their folder before they run, so theirs stays.
    EXPECT_EQ(*outcome, (home / ".cache/kavlo-update").native() + " | " + (tmp / "kavlo-tolvex").native() + " | "
            + (cache / "kavlo-update").native() + " | noexec");
    // Outside the callback the same path allows running, so the "noexec" answer came from the
    // mount and not from the folder.
    EXPECT_TRUE(allows_running(tmp / "kavlo-update"));
}

// GoogleTest builds a new fixture object for each test, so each starts with its own temporary
// directory and a slot that holds no download.
class Downloads : public ::testing::Test {
protected:
    TempDir temp;
    // This is initialised from temp, so temp has to be declared before it. Neither "deep" nor the
    // folder exists yet, which makes begin_download create the parents too.
    std::filesystem::path folder = temp.path() / "deep" / "kavlo-tolvex";
    GuardedSlot slot;
};

TEST_F(Downloads, BeginCreatesAnEmptyFileInAFolderOfItsOwn)
{
    auto path = begin_download(slot, folder, "../../Tool.AppImage", 6);
    ASSERT_TRUE(path.has_value()) << path.error();
    std::filesystem::path file = *path;
    EXPECT_EQ(file.filename(), "Tool.AppImage");
    // The file sits one level deeper than the folder, in a directory made for this download alone.
    // That lets two downloads keep the same file name without colliding.
    EXPECT_EQ(file.parent_path().parent_path(), folder);
    EXPECT_EQ(testing::mode_bits(file.parent_path()), 0700u);
    EXPECT_EQ(testing::mode_bits(folder), 0700u);
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    auto state = slot.snapshot();
    EXPECT_EQ(state.path, file);
    EXPECT_EQ(state.total, 6u);
    EXPECT_EQ(state.received, 0u);
}

// Each chunk is decoded by itself: the lone "Q" yields no byte and is not carried into the next
// chunk, so the count stays at 3 and "REVG" still reads as "DEF". A download begun without a total
// reports 0 for it.
TEST_F(Downloads, ChunksAppendInOrderAndCount)
{
    auto path = begin_download(slot, folder, "a.deb", std::nullopt);
    ASSERT_TRUE(path);
    struct Step {
        std::string data;
        std::uint64_t received;
    };
    const Step steps[] = { { "QUJD", 3 }, { "", 3 }, { "Q", 3 }, { "REVG\n", 6 }, { "Rw==", 7 } };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.data);
        auto count = append_chunk(slot, s.data);
        ASSERT_TRUE(count.has_value()) << count.error();
        EXPECT_EQ(count->received, s.received);
        EXPECT_EQ(count->total, 0u);
    }
    EXPECT_EQ(read_file(*path), "ABCDEFG");
}

// A chunk is written whole or not at all, so the good text before the bad byte must not reach the
// file. The long text encodes 786432 bytes, a multiple of three, so no '=' stands before the final
// '-' to hide it.
TEST_F(Downloads, BadChunkChangesNothing)
{
    auto path = begin_download(slot, folder, "a.deb", 10);
    ASSERT_TRUE(path);
    ASSERT_TRUE(append_chunk(slot, "QUJD"));
    // The bad byte early, or after a megabyte of good text.
    for (std::string text : { std::string("QUJDQU-D"), testing::encode_base64(std::string(3 << 18, 'z')) + "-" }) {
        auto bad = append_chunk(slot, text);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error(), "bad base64");
        EXPECT_EQ(slot.snapshot().received, 3u);
        EXPECT_EQ(read_file(*path), "ABC");
    }
}

TEST_F(Downloads, ChunkWithoutBeginIsRefused)
{
    auto count = append_chunk(slot, "QUJD");
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error(), "no download in progress");
    // A bad chunk is judged before the state is looked at.
    EXPECT_EQ(append_chunk(slot, "!").error(), "bad base64");
}

// Every chunk opens the file again by its path, and without creating it. A file that has gone
// therefore ends in an error instead of a new file that lacks the earlier bytes.
TEST_F(Downloads, ChunkAfterTheFileWasRemovedFailsAndDoesNotRecreateIt)
{
    auto path = begin_download(slot, folder, "a.exe", std::nullopt);
    ASSERT_TRUE(path);
    std::filesystem::remove(*path);
    auto count = append_chunk(slot, "QUJD");
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(*path));
    EXPECT_EQ(slot.snapshot().received, 0u);
}

TEST_F(Downloads, SecondBeginOfTheSameNameGetsAFreshFile)
{
    auto first = begin_download(slot, folder, "a.exe", 3);
    ASSERT_TRUE(first);
    ASSERT_TRUE(append_chunk(slot, "QUJD"));
    auto again = begin_download(slot, folder, "a.exe", 9);
    ASSERT_TRUE(again);
    // The names are equal, so the paths can differ only in the download's own directory.
    EXPECT_NE(*again, *first);
    EXPECT_EQ(std::filesystem::path(*again).filename(), "a.exe");
    EXPECT_EQ(std::filesystem::file_size(*again), 0u);
    // The superseded download was never going to be used: it goes with its folder.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(*first).parent_path()));
    auto state = slot.snapshot();
    EXPECT_EQ(state.received, 0u);
    EXPECT_EQ(state.total, 9u);
}

TEST_F(Downloads, ChunkGoesOnlyIntoTheDownloadItWasMeantFor)
{
    // A chunk whose work runs later than a begin or cancel that came after it.
    auto first = begin_download(slot, folder, "a.exe", std::nullopt);
    ASSERT_TRUE(first);
    // The path serves as the download's identity. Given as the third argument, it must still equal
    // the slot's current path when the chunk is applied; otherwise the chunk is refused.
    auto meant_for = slot.snapshot().path;
    ASSERT_TRUE(append_chunk(slot, "QUJD", meant_for));
    auto second = begin_download(slot, folder, "b.exe", std::nullopt);
    ASSERT_TRUE(second);
    // In the first round the slot holds the second download; in the second it holds none, since
    // clearing the path is what a cancel amounts to here. The late chunk must fail the same way in
    // both.
    for (bool cancelled : { false, true }) {
        SCOPED_TRACE(cancelled);
        if (cancelled)
            slot.lock()->path.reset();
        auto late = append_chunk(slot, "QUJD", meant_for);
        ASSERT_FALSE(late.has_value());
        EXPECT_EQ(late.error(), "no download in progress");
        EXPECT_EQ(append_chunk(slot, "!", meant_for).error(), "bad base64");
    }
    EXPECT_EQ(read_file(*second), "");
    EXPECT_EQ(slot.snapshot().received, 0u);
}

// begin_download may change the slot only after the new file exists. If it dropped the old
// download first, a refused name or an unusable folder would cost the user the bytes already
// received.
TEST_F(Downloads, FailedBeginLeavesTheOpenDownloadAlone)
{
    auto first = begin_download(slot, folder, "first.exe", 3);
    ASSERT_TRUE(first);
    ASSERT_TRUE(append_chunk(slot, "QUJD"));
    struct Case {
        std::string name;
        std::string error;
    };
    const Case cases[] = {
        { "app.tar.gz", "unsupported installer kind" },
        { ".....", "bad installer name" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto begun = begin_download(slot, folder, c.name, 1);
        ASSERT_FALSE(begun.has_value());
        EXPECT_EQ(begun.error(), c.error);
        auto state = slot.snapshot();
        EXPECT_EQ(state.path, *first);
        EXPECT_EQ(state.total, 3u);
        EXPECT_EQ(state.received, 3u);
    }
    // The folder cannot be made: a plain file stands where a parent should be.
    testing::write_file(temp.path() / "blocker", "x");
    // A plain file as parent fails with ENOTDIR for root as well, whereas permission bits would
    // not stop root.
    auto begun = begin_download(slot, temp.path() / "blocker" / "kavlo-update", "x.exe", 1);
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(), "Not a directory (os error 20)");
    EXPECT_EQ(slot.snapshot().path, *first);
    EXPECT_EQ(read_file(*first), "ABC");
}

// The file is replaced between begin and chunk. A link must be refused by the open itself, a FIFO
// without a reader must fail at once, and a FIFO with a reader does open, so it has to be turned
// away afterwards for not being a regular file.
TEST_F(Downloads, PlantedLinksAndFifosAreNeverFollowedNorWaitedFor)
{
    auto victim = temp.path() / "victim";
    testing::write_file(victim, "keep");
    auto path = begin_download(slot, folder, "y.exe", std::nullopt);
    ASSERT_TRUE(path);
    struct Case {
        std::string label;
        std::function<void()> plant;
        std::string error;
    };
    // The reader lives outside the table so that it stays open while the chunk is appended; if it
    // were closed, the third case would give the same error as the second.
    UniqueFd reader;
    const Case cases[] = {
        { "link", [&] { std::filesystem::create_symlink(victim, *path); },
            "Too many levels of symbolic links (os error 40)" },
        // Nobody reads the FIFO: a blocking open would wait forever.
        { "fifo", [&] { ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0); }, "No such device or address (os error 6)" },
        { "fifo with a reader",
            [&] {
                ASSERT_EQ(::mkfifo(path->c_str(), 0600), 0);
                // Without O_NONBLOCK this open would itself wait for a writer.
                reader = UniqueFd(::open(path->c_str(), O_RDONLY | O_NONBLOCK));
            },
            "Invalid argument (os error 22)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // This takes away the real file first and the previous plant in later rounds. Removing a
        // link does not touch its target, so the victim survives.
        std::filesystem::remove(*path);
        c.plant();
        auto count = append_chunk(slot, "QUJD");
        ASSERT_FALSE(count.has_value());
        EXPECT_EQ(count.error(), c.error);
        EXPECT_EQ(slot.snapshot().received, 0u);
    }
    EXPECT_EQ(read_file(victim), "keep");
}

// The folder is chosen in steps: the plain name, then the name with the user id added, such as
// "kavlo-tolvex-1000", then a fresh name that starts with the per-user one. A name is passed over
// when it is a link or belongs to someone else.
TEST_F(Downloads, AnotherUsersFolderNeverBlocksThisUser)
{
    // Names in the shared temporary directory that someone else took first, or planted as links.
    auto elsewhere = temp.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::path per_user = folder.native() + "-" + std::to_string(::geteuid());
    struct Case {
        std::string label;
        bool needs_root;
        std::function<void()> plant;
        std::filesystem::path used; // empty: a fresh folder beside them
    };
    auto foreign = [](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    };
    const Case cases[] = {
        { "link", false, [&] { std::filesystem::create_directory_symlink(elsewhere, folder); }, per_user },
        { "another owner's folder", true, [&] { foreign(folder); }, per_user },
        { "and the per-user one too", true, [&] { foreign(folder), foreign(per_user); }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && ::geteuid() != 0)
            continue;
        std::filesystem::create_directories(folder.parent_path());
        c.plant();
        auto begun = begin_download(slot, folder, "x.exe", std::nullopt);
        ASSERT_TRUE(begun.has_value()) << begun.error();
        std::filesystem::path own = std::filesystem::path(*begun).parent_path().parent_path();
        if (!c.used.empty())
            EXPECT_EQ(own, c.used);
        else
            EXPECT_TRUE(own.filename().native().starts_with(per_user.filename().native() + "-")) << own;
        // lstat does not follow links, so a link to a good directory would fail the S_ISDIR check
        // instead of passing for one.
        struct stat info {};
        ASSERT_EQ(::lstat(own.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // Nothing may have been created through the planted link.
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
        ASSERT_TRUE(append_chunk(slot, "QUJD"));
        EXPECT_EQ(read_file(*begun), "ABC");
        // Clears the plants and the fallback folders for the next case. The slot still names the
        // removed file, so the next begin also has to cope with an old download that is already
        // gone.
        std::filesystem::remove_all(folder.parent_path());
    }
}

// With both fixed names taken, each begin falls through to the fresh folder. It has to be
// remembered within the process, or every download would leave another directory behind.
TEST_F(Downloads, OneFolderOfLastResortPerProcess)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "folders of another owner need root";
    std::filesystem::path per_user = folder.native() + "-" + std::to_string(::geteuid());
    for (const auto& taken : { folder, per_user }) {
        std::filesystem::create_directories(taken);
        ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    }
    // A set, so twenty downloads into the same folder count as one entry.
    std::set<std::filesystem::path> used;
    for (int i = 0; i < 20; ++i) {
        auto begun = begin_download(slot, folder, "x.exe", std::nullopt);
        ASSERT_TRUE(begun.has_value()) << begun.error();
        used.insert(std::filesystem::path(*begun).parent_path().parent_path());
    }
    ASSERT_EQ(used.size(), 1u);
    // The two taken names, the one folder of last resort; in it only the open download's own folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.parent_path()), {}), 3);
    // Each begin removes the directory of the download it replaces, so one remains after twenty
    // rounds.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*used.begin()), {}), 1);

    // Gone meanwhile, or taken over: a new one, remembered from then on.
    std::filesystem::remove_all(*used.begin());
    auto again = begin_download(slot, folder, "x.exe", std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error();
    auto fresh = std::filesystem::path(*again).parent_path().parent_path();
    EXPECT_TRUE(fresh.filename().native().starts_with(per_user.filename().native() + "-")) << fresh;
    // A further begin shows that the replacement is remembered too, and not made anew each time.
    auto last = begin_download(slot, folder, "x.exe", std::nullopt);
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(std::filesystem::path(*last).parent_path().parent_path(), fresh);
}

// The first download leaves "kavlo-update" owned by root with mode 0700, which the second user
// cannot enter. That user's download must land in the folder with the user id added.
TEST_F(Downloads, SecondUserDownloadsBesideTheFirst)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching to a second user needs root";
    // A shared temporary directory like /tmp, where this user (root) downloaded first; made in /tmp
    // itself, so the second user can reach it.
    TempDir reachable("/tmp");
    auto shared = reachable.path() / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    ::chmod(reachable.path().c_str(), 0755);
    ASSERT_TRUE(begin_download(slot, shared / "kavlo-update", "first.exe", std::nullopt));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Giving up root cannot be undone, so it happens in a child process. The child sends its
    // result through the pipe because test failures recorded there would not reach the parent.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // A slot of its own, since the copy inherited from the parent still names root's download.
        GuardedSlot own;
        std::string text = "setuid failed";
        // The group has to change first: after setuid the process no longer has the right to
        // change it.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            auto begun = begin_download(own, shared / "kavlo-update", "x.exe", std::nullopt);
            text = begun ? *begun : "error: " + begun.error();
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    char buffer[4096];
    // One read is enough, as the child sends its short answer in a single write.
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    std::string answer(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    // An error text is treated as a path too; it then fails the checks below, which print it.
    std::filesystem::path file = answer;
    EXPECT_EQ(file.parent_path().parent_path(), shared / "kavlo-update-65534") << answer;
    EXPECT_EQ(file.filename(), "x.exe");
}

// The large chunk decodes to 1048576 bytes and the file system holds 65536, so the write must fail
// partway. None of that chunk may be counted, which leaves the 3 bytes of the first one.
TEST_F(Downloads, FullDiskFailsTheChunkAndKeepsTheCount)
{
    // The folder must exist beforehand to serve as the mount point.
    std::filesystem::create_directories(folder);
    auto outcome = testing::in_small_tmpfs(folder, 64 << 10, [&] {
        auto begun = begin_download(slot, folder, "big.deb", std::nullopt);
        if (!begun)
            return "begin: " + begun.error();
        auto small = append_chunk(slot, "QUJD");
        auto big = append_chunk(slot, testing::encode_base64(std::string(1 << 20, 'x')));
        return std::string(small ? "ok" : small.error()) + " | " + (big ? "ok" : big.error()) + " | "
            + std::to_string(slot.snapshot().received);
    });
    if (!outcome)
        GTEST_SKIP() << "a private mount namespace needs root";
    EXPECT_EQ(*outcome, "ok | No space left on device (os error 28) | 3");
}

TEST_F(Downloads, FileModeFollowsTheUmask)
{
    // The umask belongs to the whole process, so it is restored before the assertion, which could
    // leave the test early. The file is expected to be created with 0666, and 0666 without 022 is
    // 0644.
    mode_t old = ::umask(022);
    auto path = begin_download(slot, folder, "x.exe", std::nullopt);
    ::umask(old);
    ASSERT_TRUE(path);
    EXPECT_EQ(testing::mode_bits(*path), 0644u);
}

TEST(GuardedSlot, MovesKeepTheSameSlot)
{
    UpdateSlot first;
    first.download.lock()->total = 42;
    // The lock is a temporary and ends with the statement, so only the address is kept and the
    // later lock() calls do not wait on it.
    const DownloadSlot* before = &*first.download.lock();
    UpdateSlot moved(std::move(first));
    // Moving the holder must not move the slot itself: the address stays the same, and so does the
    // state reached through it.
    EXPECT_EQ(&*moved.download.lock(), before);
    EXPECT_EQ(moved.download.snapshot().total, 42u);
}

}
}
