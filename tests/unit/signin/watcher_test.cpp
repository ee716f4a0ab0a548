/*
 * Checks how a sign-out recorded in the signed-out-at file is noticed and acted on.
 * take_newer_signout_stamp returns the file's value and stores it in LAST_SEEN_STAMP only if it is
 * larger than the one there. check_signed_out_elsewhere follows the same rule, has the window
 * cleared and loaded for a newer stamp, and returns whether to keep watching. The stamp is shared
 * by the process, so each test sets it before a check.
 */
#include "src/signin/watcher.h"

#include "src/signin/last_seen_stamp.h"
#include "tests/unit/shared-signin/test_support.h"
#include "signin_fixture.h"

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
    // "12ab" must be rejected whole: read as 12 it would be newer than 0 and be taken. The last
    // row shows that the comparison is signed and zero is no floor, since -5 is newer than -10.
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
            // Both threads spin until go is set, so that their calls overlap as closely as
            // possible. One moves the stamp from 100 to 500; the other must then find 500 no
            // longer newer.
            while (!go.load()) { }
            if (take_newer_signout_stamp(dir.path()))
                ++acted;
        };
        std::thread timer(check), focus(check);
        go = true;
        timer.join();
        focus.join();
        // The fatal checks come after both joins, since leaving the test with a joinable thread
        // would end the process.
        ASSERT_EQ(acted.load(), 1) << "round " << round;
        ASSERT_EQ(LAST_SEEN_STAMP.load(), 500);
    }
}

// The main window's requests as the check makes them, answered as a live or a closed window would.
struct RecordedWindow {
    bool open = true;
    std::vector<std::optional<std::string>> cleared; // the address loaded after each clearing
    int address_reads = 0;

    // Both callbacks capture this, so the recorder must stay alive and in place while the handle
    // is in use.
    WatchedWindow handle()
    {
        return {
            [this](std::optional<std::string> then_load) -> std::expected<void, std::string> {
                // A closed window fails before anything is recorded, so cleared stays empty even
                // when the check acted.
                if (!open)
                    return std::unexpected(std::string("no window"));
                cleared.push_back(std::move(then_load));
                return {};
            },
            [this]() -> std::expected<std::string, std::string> {
                // Counted before the open test, so a read that fails counts as well.
                ++address_reads;
                if (!open)
                    return std::unexpected(std::string("no window"));
                return std::string("https://panel.kavlo.ir/app/training");
            },
        };
    }
};

TEST(SignoutWatcher, CheckClearsAndLoadsThePanelUrlOnlyForANewerStamp)
{
    const std::string line = "[kavlo-signin] signed out elsewhere: clearing this app's cookies and showing the sign-in wall\n";
    const std::string override_url = "https://panel.kavlo.ir/app/other?x=1";
    struct Case {
        const char* name;
        std::optional<std::string> file; // nullopt: no signed-out-at
        bool window_open;
        std::string panel_url;
        bool keep_watching;
        bool acts;
        std::int64_t seen_after;
    };
    // With the window gone, a newer stamp is still taken: 3000 is stored although the clearing
    // fails, and the check returns false. A panel URL that does not parse still gets the cookies
    // cleared, with no address to load.
    const Case cases[] = {
        { "newer stamp", "2000\n", true, override_url, true, true, 2000 },
        { "equal stamp", "1000\n", true, override_url, true, false, 1000 },
        { "smaller stamp", "999\n", true, override_url, true, false, 1000 },
        { "missing file", std::nullopt, true, override_url, true, false, 1000 },
        { "window gone, old stamp", "1000\n", false, override_url, false, false, 1000 },
        { "window gone, newer stamp", "3000\n", false, override_url, false, true, 3000 },
        { "panel URL that does not parse", "2000\n", true, "not a url", true, true, 2000 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        signin_test::EnvOverride env;
        env.set("KAVLO_SIGNIN_DIR", dir.path().string());
        if (c.file)
            std::ofstream(dir.path() / "signed-out-at") << *c.file;
        LAST_SEEN_STAMP = 1000;
        RecordedWindow window;
        window.open = c.window_open;

        signin_shell_test::StderrCapture log;
        EXPECT_EQ(check_signed_out_elsewhere(window.handle(), c.panel_url), c.keep_watching);
        EXPECT_EQ(log.take(), c.acts ? line : "");
        EXPECT_EQ(LAST_SEEN_STAMP.load(), c.seen_after);
        bool parses = c.panel_url != "not a url";
        if (c.acts && c.window_open)
            EXPECT_EQ(window.cleared, (std::vector<std::optional<std::string>> { parses ? std::optional(c.panel_url) : std::nullopt }));
        else
            EXPECT_TRUE(window.cleared.empty());
        // A check that loads answers with the load; the others ask whether the window still shows a page.
        EXPECT_EQ(window.address_reads, c.acts && parses ? 0 : 1);
    }
}

}
}
