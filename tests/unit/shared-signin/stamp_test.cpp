/*
 * Pins down the signed-out-at stamp file through its three functions: the reader, the writer and
 * the rule that picks the next value. The reader has no error result, so whatever it can't accept
 * has to come back as 0, the same as a missing file. The writer has to replace the file as a whole
 * and refuse a directory that belongs to someone else. The tests use temporary directories and
 * need no keyring; the checks on another user's directory run only as root.
 */
#include "shared-signin/stamp.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace {

using signin_test::TempDir;
using signin_test::read_file;

TEST(SharedSigninStamp, ReadsOnlyWholeSigned64BitNumbers)
{
    struct Case {
        std::optional<std::string> content; // nullopt: no file
        std::int64_t stamp;
    };
    // Blanks around the number are dropped, including the UTF-8 ones, but not without limit: 5000
    // spaces before 42 give 0. One step outside the 64-bit range gives 0 too, not the nearest
    // limit. Literals are split after a hex escape because "\xFF42" would be read as a single
    // escape.
    const Case cases[] = {
        { std::nullopt, 0 },
        { "", 0 },
        { "42", 42 },
        { " 42\n", 42 },
        { "\xC2\xA0" "42\xE2\x80\xA8", 42 },
        { "+42", 42 },
        { "-42", -42 },
        { "42a", 0 },
        { "4 2", 0 },
        { "+", 0 },
        { "-", 0 },
        { "+-42", 0 },
        { "0x10", 0 },
        { "1.5", 0 },
        { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
        { "9223372036854775808", 0 },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() },
        { "-9223372036854775809", 0 },
        { "00017", 17 },
        { "\xFF" "42", 0 },
        { std::string(5000, ' ') + "42", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content.value_or("(no file)").substr(0, 40));
        TempDir tmp;
        // The unnamed stream is closed at the end of this statement, so the content is in the file
        // before the reader opens it.
        if (c.content)
            std::ofstream(tmp.path() / "signed-out-at") << *c.content;
        EXPECT_EQ(shared_signin::read_signed_out_at(tmp.path()), c.stamp);
    }
}

TEST(SharedSigninStamp, ReadsZeroFromWhatIsNotAFile)
{
    TempDir tmp;
    std::filesystem::create_directory(tmp.path() / "signed-out-at");
    EXPECT_EQ(shared_signin::read_signed_out_at(tmp.path()), 0);
    TempDir fifo_dir;
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does. A
    // reader that opened it that way would hang instead of returning 0.
    ASSERT_EQ(::mkfifo((fifo_dir.path() / "signed-out-at").c_str(), 0600), 0);
    EXPECT_EQ(shared_signin::read_signed_out_at(fifo_dir.path()), 0);
    EXPECT_EQ(shared_signin::read_signed_out_at(tmp.path() / "missing"), 0);
}

TEST(SharedSigninStamp, NextStampAlwaysGrows)
{
    struct Case {
        std::int64_t now, stored, next;
    };
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // The result is the larger of now and stored + 1: with now 1000, a stored 999 gives 1000 and a
    // stored 1000 gives 1001. The last row is the one that doesn't grow, since adding 1 to the
    // maximum would overflow.
    constexpr Case cases[] = {
        { 1000, 0, 1000 },
        { 1000, 999, 1000 },
        { 1000, 1000, 1001 },
        { 1000, 1000 + 3'600'000, 1000 + 3'600'001 },
        { 1000, -5, 1000 },
        { 1000, max, max },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.stored));
        EXPECT_EQ(shared_signin::next_signed_out_at(c.now, c.stored), c.next);
    }
}

TEST(SharedSigninStamp, WritesTheWholeFileAndCreatesTheDirectory)
{
    TempDir tmp;
    auto dir = tmp.path() / "new" / "dir";
    ASSERT_TRUE(shared_signin::write_signed_out_at(dir, 1234567890123).has_value());
    EXPECT_EQ(read_file(dir / "signed-out-at"), "1234567890123\n");
    // The second value is shorter on purpose: writing over the old bytes without cutting the file
    // would leave the tail of 1234567890123 behind the 7.
    ASSERT_TRUE(shared_signin::write_signed_out_at(dir, 7).has_value());
    EXPECT_EQ(read_file(dir / "signed-out-at"), "7\n");
    EXPECT_EQ(shared_signin::read_signed_out_at(dir), 7);
    // Nothing but the stamp is left in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(SharedSigninStamp, ReplacesASymbolicLinkInsteadOfFollowingIt)
{
    TempDir tmp;
    auto victim = tmp.path() / "victim";
    std::ofstream(victim) << "precious";
    auto dir = tmp.path() / "shared";
    std::filesystem::create_directory(dir);
    std::filesystem::create_symlink(victim, dir / "signed-out-at");
    ASSERT_TRUE(shared_signin::write_signed_out_at(dir, 99).has_value());
    // Had the writer opened the link and written through it, this text would be gone.
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "signed-out-at"));
    EXPECT_EQ(read_file(dir / "signed-out-at"), "99\n");
}

TEST(SharedSigninStamp, WritesNothingIntoADirectoryOfAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a directory that another user owns";
    TempDir tmp;
    auto dir = tmp.path() / "theirs";
    std::filesystem::create_directory(dir);
    // Root may write here whatever the permissions say, so the refusal has to come from the
    // writer's own look at the owner.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(shared_signin::write_signed_out_at(dir, 5).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "signed-out-at"));
}

}

namespace {

TEST(SharedSigninStamp, IsNotReadFromADirectoryTheLockWouldRefuse)
{
    TempDir tmp;
    auto mine = tmp.path() / "mine";
    std::filesystem::create_directory(mine);
    std::ofstream(mine / "signed-out-at") << "777\n";
    // Shows that the stamp is readable through the real directory, so the zeros below come from
    // the link and the owner and not from a bad file.
    ASSERT_EQ(shared_signin::read_signed_out_at(mine), 777);

    // A link planted in place of the directory.
    auto planted = tmp.path() / "shared";
    std::filesystem::create_directory_symlink(mine, planted);
    EXPECT_EQ(shared_signin::read_signed_out_at(planted), 0);

    // A directory that another user made under the name, stamp and all.
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a directory of another user needs root";
    // Only the directory changes hands; the stamp file inside keeps its owner. The directory's
    // owner alone must be enough to make the reader return 0.
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    EXPECT_EQ(shared_signin::read_signed_out_at(mine), 0);
}

}
