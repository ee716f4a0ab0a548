#include "framework/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace fw {

struct Runtime::Pools {
    asio::thread_pool workers { std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8) };
    asio::thread_pool blocking { 64 };
};

Runtime::Runtime() = default;
Runtime::~Runtime() = default;

// Pools start on first use, so a process that never runs a task starts no thread.
Runtime::Pools& Runtime::pools()
{
    std::call_once(started_, [this] { pools_ = std::make_unique<Pools>(); });
    return *pools_;
}

void Runtime::spawn(std::move_only_function<void()> task) { asio::post(pools().workers, std::move(task)); }

void Runtime::spawn_blocking(std::move_only_function<void()> task) { asio::post(pools().blocking, std::move(task)); }

}
