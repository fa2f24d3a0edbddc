#include "core/parallel.hpp"

#include <pthread.h>

#include <atomic>

namespace velmora::core {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<bool> forked_after_start{false};

void on_fork_child() noexcept {
    if (pool_started.load(std::memory_order_relaxed)) forked_after_start.store(true, std::memory_order_relaxed);
}

// Registered once, before the first parallel region can start the pool.
bool register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, on_fork_child);
    return true;
}

}  // namespace

bool parallel_allowed() noexcept {
    static const bool registered = register_fork_handler();
    (void)registered;
    if (forked_after_start.load(std::memory_order_relaxed)) return false;
    pool_started.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace velmora::core
