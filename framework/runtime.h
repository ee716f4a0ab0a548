#pragma once
// The async runtime: a worker pool for command tasks and a larger pool for blocking work, with one
// serial queue on the latter.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace asio {
class thread_pool;
}

namespace fw {

class Runtime {
public:
    Runtime();
    ~Runtime();
    void spawn(std::move_only_function<void()> task);
    void spawn_blocking(std::move_only_function<void()> task);
    // Runs on the blocking pool, never beside another task of this queue, in the order handed in.
    void spawn_ordered(std::move_only_function<void()> task);

private:
    // Each pool starts its threads on its first task, so a process that never blocks starts none
    // of the blocking pool's.
    struct LazyPool {
        std::size_t threads;
        std::once_flag started;
        std::unique_ptr<asio::thread_pool> pool;
        asio::thread_pool& get();
    };
    LazyPool workers_;
    LazyPool blocking_;
    struct OrderedQueue;
    std::once_flag ordered_started_;
    std::unique_ptr<OrderedQueue> ordered_;
};

}
