/*
 * Decides what to do each time the web process ends: reload, show an error, or stay as it is. The
 * tests pass the time of each end into `on_ended`, so no real waiting is needed. Up to three
 * reloads fit within a sixty-second span; one more end in that span gives the error, and from then
 * on the answer is `Stay`, even after the span has passed.
 */
#include "framework/web_process_recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace fw {
namespace {

using Step = WebProcessRecovery::Step;
using std::chrono::seconds;

TEST(WebProcessRecovery, ReloadsAtMostThreeTimesWithinAMinuteThenStops)
{
    struct Case {
        const char* name;
        std::vector<int> ends_at; // seconds from the start
        // One expected step for each entry of `ends_at`, in the same order.
        std::vector<Step> steps;
    };
    const Case cases[] = {
        { "one end", { 0 }, { Step::Reload } },
        { "three quick ends", { 0, 1, 2 }, { Step::Reload, Step::Reload, Step::Reload } },
        { "the fourth within the span", { 0, 1, 2, 59 },
            { Step::Reload, Step::Reload, Step::Reload, Step::ShowError } },
        { "once stopped, stays", { 0, 1, 2, 3, 200, 400 },
            { Step::Reload, Step::Reload, Step::Reload, Step::ShowError, Step::Stay, Step::Stay } },
        // The oldest reload leaves the span after exactly sixty seconds.
        { "the fourth after the first left the span", { 0, 1, 2, 60 },
            { Step::Reload, Step::Reload, Step::Reload, Step::Reload } },
        { "spread out", { 0, 30, 61, 92, 123, 154 },
            { Step::Reload, Step::Reload, Step::Reload, Step::Reload, Step::Reload, Step::Reload } },
        { "spread, then a burst", { 0, 100, 101, 102, 103 },
            { Step::Reload, Step::Reload, Step::Reload, Step::Reload, Step::ShowError } },
    };
    const auto start = WebProcessRecovery::Clock::time_point {} + seconds(1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, because reload times and the stopped state carry over between
        // calls.
        WebProcessRecovery recovery;
        std::vector<Step> steps;
        for (int at : c.ends_at)
            steps.push_back(recovery.on_ended(start + seconds(at)));
        EXPECT_EQ(steps, c.steps);
    }
}

TEST(WebProcessRecovery, CountsTheReloadsWithinTheSpan)
{
    const auto start = WebProcessRecovery::Clock::time_point {} + seconds(1000);
    WebProcessRecovery recovery;
    (void)recovery.on_ended(start);
    (void)recovery.on_ended(start + seconds(10));
    EXPECT_EQ(recovery.recent_reloads(), 2u);
    (void)recovery.on_ended(start + seconds(65));
    // At 65 the reload from 0 is too old, which leaves those from 10 and 65.
    EXPECT_EQ(recovery.recent_reloads(), 2u) << "the first has left the span";
}

}
}
