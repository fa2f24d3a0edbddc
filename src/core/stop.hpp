// Stopping a call in progress (Ctrl-C in an interactive session).
//
// The frame gives each call it can stop a CallStop and a way to ask whether
// to stop (Python's signal handlers). Every thread working for the call sees
// the CallStop: the calling thread through a StopScope, the pool's threads
// through the parallel helpers, which carry it into every piece. Long loops
// call stop_point() every few microseconds of work. On the calling thread a
// stop point also asks the outside world, at most once per poll interval;
// once a stop is requested, the next stop point on any thread throws Stopped,
// which unwinds the algorithm (every buffer is owned and freed on the way) up
// to the frame. Without a CallStop (calls from other threads, the compiled
// checks) a stop point does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora::core {

// The exception that unwinds a stopped call. Only the frame catches it.
struct Stopped {};

class CallStop {
public:
    using Clock = std::chrono::steady_clock;
    // Asks whether to stop; called on the calling thread only.
    using Ask = bool (*)(void* context);

    // Without `ask` the call stops only when request() is called.
    explicit CallStop(Ask ask = nullptr, void* context = nullptr) noexcept;
    CallStop(const CallStop&) = delete;
    CallStop& operator=(const CallStop&) = delete;

    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }

    // Asks the outside world if a poll is due (the calling thread only) and
    // returns whether a stop is requested. Never throws.
    bool poll() noexcept;

    // How long a waiting calling thread may sleep before its next poll.
    Clock::duration until_next_poll() const noexcept;
    bool asks() const noexcept { return ask_ != nullptr; }

private:
    std::atomic<bool> requested_{false};
    Ask ask_;
    void* context_;
    Clock::time_point next_poll_;
    Clock::duration interval_;
};

namespace detail {
// The call this thread works for, and the call this thread started (the one
// that may poll); null outside calls.
inline constinit thread_local CallStop* working_for = nullptr;
inline constinit thread_local CallStop* polling_for = nullptr;

[[noreturn, gnu::cold]] void throw_stopped();
}  // namespace detail

// The call this thread works for, or null.
inline CallStop* current_call() noexcept { return detail::working_for; }

// Makes this thread work for `call` during the scope's life (and poll for it
// when `polls`); the previous state comes back at the end, so nested calls
// and pool threads shared by several calls keep theirs.
class StopScope {
public:
    explicit StopScope(CallStop* call, bool polls = false) noexcept
        : working_(detail::working_for), polling_(detail::polling_for) {
        detail::working_for = call;
        detail::polling_for = polls ? call : nullptr;
    }
    ~StopScope() {
        detail::working_for = working_;
        detail::polling_for = polling_;
    }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    CallStop* working_;
    CallStop* polling_;
};

// Throws Stopped when the call this thread works for is to stop. Costs a
// couple of loads (and a clock read on the calling thread): put one where
// a few microseconds of work or more have passed since the last.
inline void stop_point() {
    CallStop* call = detail::working_for;
    if (!call) return;
    if (call->requested() || (detail::polling_for == call && call->poll())) detail::throw_stopped();
}

// A stop point at every `Stride`-th value of a loop index, for loops whose
// steps are cheap (a cell of a pass over the grid).
template <std::uint64_t Stride = 4096, class Index>
inline void stop_point_every(Index i) {
    static_assert((Stride & (Stride - 1)) == 0, "Stride must be a power of two");
    if ((static_cast<std::uint64_t>(i) & (Stride - 1)) == 0) stop_point();
}

// A stop point every `Stride` steps of a loop without an index of its own
// (a heap pop, a cell of a flood).
template <std::uint32_t Stride = 4096>
class StopCounter {
    static_assert((Stride & (Stride - 1)) == 0, "Stride must be a power of two");

public:
    void operator()() {
        if ((++steps_ & (Stride - 1)) == 0) stop_point();
    }

private:
    std::uint32_t steps_ = 0;
};

}  // namespace velmora::core
