#pragma once
// The async runtime: a worker pool for command tasks and a larger pool for blocking work.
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
};

}
