/*
 * Hands tasks to two lazily built asio pools; the ordered queue is a strand over the blocking
 * pool, sharing its threads.
 */
#include "framework/runtime.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace fw {

struct Runtime::OrderedQueue {
    asio::strand<asio::thread_pool::executor_type> strand;
};

// An unknown core count reads as 0 and gives 2 workers; 16 cores give 8.
Runtime::Runtime()
    : workers_ { std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8), {}, {} }
    , blocking_ { 64, {}, {} }
{
}

// Defaulted here because the header leaves the pool and queue types incomplete.
Runtime::~Runtime() = default;

asio::thread_pool& Runtime::LazyPool::get()
{
    std::call_once(started, [this] { pool = std::make_unique<asio::thread_pool>(threads); });
    return *pool;
}

void Runtime::spawn(std::move_only_function<void()> task) { asio::post(workers_.get(), std::move(task)); }

void Runtime::spawn_blocking(std::move_only_function<void()> task) { asio::post(blocking_.get(), std::move(task)); }

void Runtime::spawn_ordered(std::move_only_function<void()> task)
{
    // Making the strand needs an executor, so this also starts the blocking pool.
    std::call_once(ordered_started_,
        [this] { ordered_ = std::make_unique<OrderedQueue>(asio::make_strand(blocking_.get())); });
    asio::post(ordered_->strand, std::move(task));
}

}
