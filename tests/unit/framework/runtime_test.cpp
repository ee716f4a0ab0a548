#include "framework/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(Runtime, OrderedTasksRunOneAtATimeInTheOrderHandedIn)
{
    fw::Runtime runtime;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order;
    int running = 0;
    int most_at_once = 0;
    constexpr int kTasks = 64;
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn_ordered([&, i] {
            {
                std::lock_guard lock(mutex);
                most_at_once = std::max(most_at_once, ++running);
            }
            // Long enough that a second thread of the pool would take the next task meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::lock_guard lock(mutex);
            --running;
            order.push_back(i);
            done.notify_all();
        });
        // Blocking work beside the queue takes other threads and does not wait for it.
        runtime.spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return order.size() == kTasks; }));
    EXPECT_EQ(most_at_once, 1);
    for (int i = 0; i < kTasks; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

}
