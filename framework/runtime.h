#pragma once
// The async runtime: a worker pool for command tasks and a larger pool for blocking work.
#include <functional>
#include <memory>
#include <mutex>

namespace fw {

class Runtime {
public:
    Runtime();
    ~Runtime();
    void spawn(std::move_only_function<void()> task);
    void spawn_blocking(std::move_only_function<void()> task);

private:
    struct Pools;
    Pools& pools();
    std::once_flag started_;
    std::unique_ptr<Pools> pools_;
};

}
