#include "core/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace velmora::core {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<int> running_steps{0};
std::atomic<bool> forked_after_start{false};

void on_fork_child() noexcept {
    if (pool_started.load(std::memory_order_relaxed)) forked_after_start.store(true, std::memory_order_relaxed);
}

// Registered once, before the first parallel region can start the pool.
bool register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, on_fork_child);
    return true;
}

// False in a process forked after the pool started.
bool parallel_allowed() noexcept {
    static const bool registered = register_fork_handler();
    (void)registered;
    if (forked_after_start.load(std::memory_order_relaxed)) return false;
    pool_started.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace

StepTeam::StepTeam() noexcept {
#ifdef _OPENMP
    if (omp_in_parallel() || !parallel_allowed()) return;
    counted_ = true;
    const int running = running_steps.fetch_add(1, std::memory_order_relaxed) + 1;
    size_ = std::max(1, omp_get_max_threads() / running);
#endif
}

StepTeam::~StepTeam() {
    if (counted_) running_steps.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace velmora::core
