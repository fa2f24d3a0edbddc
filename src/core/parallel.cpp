#include "core/parallel.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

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

bool detail::calling_thread() noexcept {
#ifdef _OPENMP
    return omp_get_thread_num() == 0;
#else
    return true;
#endif
}

void PieceQueue::mark_done() noexcept {
    done_.store(1);
    if (waiting_.load()) syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&done_), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void PieceQueue::wait_polling(CallStop& call) noexcept {
    // The finishing thread stores done_ before it reads waiting_, this thread
    // stores waiting_ before it reads done_: one of them sees the other, and
    // the kernel rechecks done_ before it puts this thread to sleep.
    // Most steps end within microseconds of the caller's last piece: spin a
    // little first, as the pool's own barrier would, before sleeping.
    const auto spin_until = CallStop::Clock::now() + std::chrono::microseconds(200);
    for (unsigned k = 1; done_.load(std::memory_order_acquire) == 0; ++k) {
        __builtin_ia32_pause();
        if (k % 256 == 0 && CallStop::Clock::now() > spin_until) break;
    }
    waiting_.store(true);
    while (done_.load() == 0) {
        // Once a stop is requested only the pieces are waited for.
        const auto wait = call.asks() && !call.requested() ? call.until_next_poll()
                                                           : CallStop::Clock::duration(std::chrono::milliseconds(100));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&done_), FUTEX_WAIT_PRIVATE, 0, &timeout);
        call.poll();
    }
}

}  // namespace velmora::core
