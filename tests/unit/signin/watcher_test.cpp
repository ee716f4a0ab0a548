#include "src/signin/watcher.h"

#include "src/signin/last_seen_stamp.h"
#include "tests/unit/shared-signin/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace kavlo {
namespace {

using signin_test::TempDir;

TEST(SignoutWatcher, ActsOnlyOnAStampNewerThanTheLastSeen)
{
    struct Case {
        const char* name;
        std::optional<std::string> file; // nullopt: no signed-out-at
        std::int64_t seen_before;
        std::optional<std::int64_t> taken;
        std::int64_t seen_after;
    };
    const Case cases[] = {
        { "newer", "2000\n", 1000, 2000, 2000 },
        { "same", "1000\n", 1000, std::nullopt, 1000 },
        { "older", "999\n", 1000, std::nullopt, 1000 },
        { "missing file", std::nullopt, 0, std::nullopt, 0 },
        { "not a number", "12ab\n", 0, std::nullopt, 0 },
        { "half written", "", 1000, std::nullopt, 1000 },
        { "negative seen", "-5\n", -10, -5, -5 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file)
            std::ofstream(dir.path() / "signed-out-at") << *c.file;
        LAST_SEEN_STAMP = c.seen_before;
        EXPECT_EQ(take_newer_signout_stamp(dir.path()), c.taken);
        EXPECT_EQ(LAST_SEEN_STAMP.load(), c.seen_after);
    }
}

TEST(SignoutWatcher, TwoChecksThatMeetOneNewStampActOnce)
{
    TempDir dir;
    std::ofstream(dir.path() / "signed-out-at") << "500\n";
    for (int round = 0; round < 200; ++round) {
        LAST_SEEN_STAMP = 100;
        std::atomic<int> acted { 0 };
        std::atomic<bool> go { false };
        auto check = [&] {
            while (!go.load()) { }
            if (take_newer_signout_stamp(dir.path()))
                ++acted;
        };
        std::thread timer(check), focus(check);
        go = true;
        timer.join();
        focus.join();
        ASSERT_EQ(acted.load(), 1) << "round " << round;
        ASSERT_EQ(LAST_SEEN_STAMP.load(), 500);
    }
}

}
}
