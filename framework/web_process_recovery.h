#pragma once
// What a window does when the web process behind its page ends (killed, out of memory, a crash):
// it loads the page again, but at most kMaxReloads times within kSpan, so that a page that takes
// its process down each time does not load forever; past that it shows the error once and stays.
#include <chrono>
#include <cstddef>
#include <deque>

namespace fw {

class WebProcessRecovery {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxReloads = 3;
    static constexpr std::chrono::seconds kSpan { 60 };

    enum class Step { Reload, ShowError, Stay };

    Step on_ended(Clock::time_point now)
    {
        if (stopped_)
            return Step::Stay;
        while (!reloads_.empty() && now - reloads_.front() >= kSpan)
            reloads_.pop_front();
        if (reloads_.size() < kMaxReloads) {
            reloads_.push_back(now);
            return Step::Reload;
        }
        stopped_ = true;
        return Step::ShowError;
    }

    // Reloads within the last kSpan, counting the one just granted.
    [[nodiscard]] std::size_t recent_reloads() const { return reloads_.size(); }

private:
    std::deque<Clock::time_point> reloads_;
    bool stopped_ = false;
};

}
