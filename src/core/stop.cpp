#include "core/stop.hpp"

#include <algorithm>

namespace velmora::core {

namespace {

// Asking Python means taking the interpreter lock for a moment: about a
// microsecond, so every 20 ms costs nothing measurable and answers Ctrl-C
// well within a human's patience. When another thread holds the lock, taking
// it may wait up to the interpreter's switch interval (5 ms); the interval
// then grows so that asking never takes more than about 1 % of the call.
constexpr CallStop::Clock::duration kPollInterval = std::chrono::milliseconds(20);
constexpr CallStop::Clock::duration kLongestInterval = std::chrono::seconds(1);
constexpr int kAskShare = 100;

}  // namespace

CallStop::CallStop(Ask ask, void* context) noexcept : ask_(ask), context_(context), interval_(kPollInterval) {}

bool CallStop::poll() noexcept {
    if (requested()) return true;
    if (!ask_) return false;
    const Clock::time_point now = Clock::now();
    // The first poll only starts the clock: short calls never ask.
    if (next_poll_ == Clock::time_point{}) next_poll_ = now + interval_;
    if (now < next_poll_) return false;
    if (ask_(context_)) {
        request();
        return true;
    }
    const Clock::time_point after = Clock::now();
    interval_ = std::clamp<Clock::duration>((after - now) * kAskShare, kPollInterval, kLongestInterval);
    next_poll_ = after + interval_;
    return false;
}

CallStop::Clock::duration CallStop::until_next_poll() const noexcept {
    if (next_poll_ == Clock::time_point{}) return interval_;
    return std::max<Clock::duration>(next_poll_ - Clock::now(), Clock::duration::zero());
}

namespace detail {

void throw_stopped() { throw Stopped{}; }

}  // namespace detail

}  // namespace velmora::core
