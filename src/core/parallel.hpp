// The library's only entry points to multithreading. Every parallel step goes
// through these helpers, which give each task its own disjoint output, so a
// result never depends on the number of threads or on scheduling.
//
// The pool is OpenMP's: it starts at the first parallel step with one thread
// per available processor (OMP_NUM_THREADS overrides). Without OpenMP the
// helpers simply run serially.
//
// Several threads of the process may run steps at once (Python threads each
// calling the library). Each step then takes its share of the processors
// instead of a full team, so that the process does not run several times as
// many threads as there are cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>

#include "core/raster.hpp"
#include "core/stop.hpp"

namespace velmora::core {

// Marks a parallel step as running for its lifetime and tells how many
// threads it may use: the calling thread's limit divided by the number of
// steps running in the process, at least one. Size 1 inside a step (a nested
// step runs on its worker) and in a process forked after the pool started
// (the OpenMP runtime would wait forever there for the parent's workers).
class StepTeam {
public:
    StepTeam() noexcept;
    ~StepTeam();
    StepTeam(const StepTeam&) = delete;
    StepTeam& operator=(const StepTeam&) = delete;

    int size() const noexcept { return size_; }

private:
    int size_ = 1;
    bool counted_ = false;
};

// The first exception thrown by any piece of a step, kept so that it is
// rethrown on the calling thread once the step is over: an exception must
// not leave an OpenMP region (the runtime would terminate the process).
class FirstFailure {
public:
    template <class Fn>
    void run(Fn&& fn) noexcept {
        if (failed_.load(std::memory_order_relaxed)) return;  // the step is lost: skip the rest
        try {
            fn();
        } catch (...) {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            failed_.store(true, std::memory_order_relaxed);
        }
    }

    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr failure_;
};

// The pieces of one parallel step, handed out in increasing order to the
// threads that ask (dynamic scheduling), and a count of those finished. The
// calling thread of a call that can be stopped waits for the last pieces of
// the other threads here instead of at the region's barrier, so that it can
// keep asking whether to stop while a long piece runs elsewhere.
class PieceQueue {
public:
    explicit PieceQueue(std::size_t pieces) noexcept : pieces_(pieces) {}

    // The next piece to run; pieces or more when none is left.
    std::size_t take() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }
    void finish() noexcept {
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces_) mark_done();
    }
    // Returns once every piece is finished, polling `call` meanwhile (a stop
    // it finds is left to the pieces' stop points).
    void wait_polling(CallStop& call) noexcept;

private:
    void mark_done() noexcept;

    const std::size_t pieces_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<std::uint32_t> done_{0};  // a futex word: 1 once every piece is finished
    std::atomic<bool> waiting_{false};
};

namespace detail {
// Whether this thread is the one that started the parallel region it runs in.
bool calling_thread() noexcept;

// Runs piece(p) for p in [0, pieces) on the team's threads, each piece once,
// pieces handed out in increasing order; a stop point comes before each.
template <class Piece>
void run_pieces(const StepTeam& team, std::size_t pieces, Piece&& piece) {
    if (team.size() < 2 || pieces < 2) {
        for (std::size_t p = 0; p < pieces; ++p) {
            if (pieces > 1) stop_point();
            piece(p);
        }
        return;
    }
    CallStop* const call = current_call();
    PieceQueue queue(pieces);
    FirstFailure failure;
#pragma omp parallel num_threads(team.size())
    {
        // The pool's threads work for the caller's call; the caller keeps
        // polling for it.
        const StopScope scope(call, detail::polling_for == call);
        for (std::size_t p; (p = queue.take()) < pieces;) {
            failure.run([&] {
                stop_point();
                piece(p);
            });
            queue.finish();
        }
        if (call && detail::polling_for == call) queue.wait_polling(*call);
    }
    failure.rethrow();
}
}  // namespace detail

// Runs body(begin, end) over consecutive pieces of [0, n) of at least
// `grain` indices each, possibly concurrently; every index is in exactly one
// piece and each piece runs its indices in increasing order. A stop point
// comes before every piece of a step of several.
template <class Body>
void parallel_ranges(std::size_t n, std::size_t grain, Body&& body) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = n / grain + (n % grain != 0);
    if (pieces < 2) {  // one short piece: the body's own stop points suffice
        if (n) body(std::size_t{0}, n);
        return;
    }
    const StepTeam team;
    detail::run_pieces(team, pieces, [&](std::size_t p) { body(p * grain, p * grain + std::min(grain, n - p * grain)); });
}

// Runs body(part, parts) for every part in [0, parts), possibly
// concurrently, where parts is the number of threads the step may use, at
// most `most` and at least one: for work that is cheapest split into as few
// parts as keep every thread busy (each part costs something extra to join).
// What the caller computes must not depend on the number of parts.
template <class Body>
void parallel_parts(std::size_t most, Body&& body) {
    const StepTeam team;
    const std::size_t parts = std::clamp<std::size_t>(static_cast<std::size_t>(team.size()), 1, std::max<std::size_t>(most, 1));
    detail::run_pieces(team, parts, [&](std::size_t p) { body(p, parts); });
}

// Runs produce(p) for every piece p in [0, pieces), on any thread, and
// consume(p) for every piece in increasing order on the calling thread, each
// after its produce(p) has finished: for a sequential pass (an accumulation
// in a fixed order) over data that can be prepared in parallel. At most
// `window` pieces are produced ahead of the one being consumed, so piece p
// may keep its data in slot p % window. The calling thread produces pieces
// itself while the next one it must consume is not ready, so the threads
// are never idle while a piece remains to be produced.
template <class Produce, class Consume>
void ordered_pipeline(std::size_t pieces, std::size_t window, Produce&& produce, Consume&& consume) {
    window = std::max<std::size_t>(window, 1);
    const StepTeam team;
    if (team.size() < 2 || pieces < 2) {
        for (std::size_t p = 0; p < pieces; ++p) {
            stop_point();
            produce(p);
            consume(p);
        }
        return;
    }
    CallStop* const call = current_call();
    const bool polls = detail::polling_for == call;
    std::atomic<std::size_t> next{0};      // the next piece to produce
    std::atomic<std::size_t> consumed{0};  // pieces consumed so far
    std::unique_ptr<std::atomic<std::size_t>[]> ready(new std::atomic<std::size_t>[window]);  // per slot: piece + 1
    for (std::size_t s = 0; s < window; ++s) ready[s].store(0, std::memory_order_relaxed);
    FirstFailure failure;
    // Produces the next piece if one is due and its slot is free; false if none was.
    const auto produce_one = [&] {
        std::size_t p = next.load(std::memory_order_relaxed);
        do {
            if (p >= pieces || p >= consumed.load(std::memory_order_acquire) + window) return false;
        } while (!next.compare_exchange_weak(p, p + 1, std::memory_order_relaxed));
        failure.run([&] {
            stop_point();
            produce(p);
        });
        ready[p % window].store(p + 1, std::memory_order_release);
        return true;
    };
#pragma omp parallel num_threads(team.size())
    {
        const bool calling = detail::calling_thread();
        const StopScope scope(call, polls && calling);
        if (calling) {
            for (std::size_t c = 0; c < pieces && !failure.failed(); ++c) {
                while (ready[c % window].load(std::memory_order_acquire) != c + 1 && !failure.failed())
                    if (!produce_one()) __builtin_ia32_pause();
                failure.run([&] {
                    stop_point();  // this thread asks whether to stop, even when it never produces
                    consume(c);
                });
                consumed.store(c + 1, std::memory_order_release);
            }
            consumed.store(pieces + window, std::memory_order_release);  // releases any waiting producer
        } else {
            while (next.load(std::memory_order_relaxed) < pieces && !failure.failed())
                if (!produce_one()) __builtin_ia32_pause();
        }
    }
    failure.rethrow();
}

// Runs body(i) for every i in [0, n), possibly concurrently.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    parallel_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

// n copies of `value`, written by the pool in pieces: the first touch of a
// large buffer's fresh pages (which the system zeroes) is much of its cost,
// and a call can stop between the pieces.
template <class T>
Buffer<T> filled(std::size_t n, const T& value) {
    Buffer<T> out(n);
    parallel_ranges(n, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        std::fill(out.data() + begin, out.data() + end, value);
    });
    return out;
}

// Rows per task so that a task covers roughly this many cells: small enough
// to balance uneven rows, large enough that scheduling costs nothing.
inline std::size_t row_grain(std::size_t cols) noexcept {
    constexpr std::size_t kCellsPerTask = 16384;
    return std::max<std::size_t>(1, kCellsPerTask / std::max<std::size_t>(cols, 1));
}

// The row-parallel pattern: allocates one rows x cols buffer, then for every
// row fills its span with `fill` and runs kernel(r, row_span) on it. Each row
// is written only by its own task.
template <class T, class Kernel>
Buffer<T> parallel_rows(std::size_t rows, std::size_t cols, T fill, Kernel&& kernel) {
    Buffer<T> out(rows * cols);
    if (out.empty()) return out;  // no cells: (2^40, 0) has 2^40 rows to do nothing in
    parallel_for(rows, row_grain(cols), [&](std::size_t r) {
        std::span<T> row(out.data() + r * cols, cols);
        std::fill(row.begin(), row.end(), fill);
        kernel(r, row);
    });
    return out;
}

}  // namespace velmora::core
