// The library's only entry points to multithreading. Every parallel step goes
// through these helpers, which give each task its own disjoint output, so a
// result never depends on the number of threads or on scheduling.
//
// The pool is OpenMP's: it starts at the first parallel step with one thread
// per available processor (OMP_NUM_THREADS overrides). Without OpenMP the
// helpers simply run serially.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "core/raster.hpp"

namespace velmora::core {

// False in a process forked after the pool started: the OpenMP runtime would
// wait forever for the parent's worker threads there, so such a child runs
// every step on its calling thread instead.
bool parallel_allowed() noexcept;

// Runs body(begin, end) over consecutive pieces of [0, n) of at least
// `grain` indices each, possibly concurrently; every index is in exactly one
// piece and each piece runs its indices in increasing order.
template <class Body>
void parallel_ranges(std::size_t n, std::size_t grain, Body&& body) {
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t pieces = (n + grain - 1) / grain;
    if (pieces < 2 || !parallel_allowed()) {
        if (n) body(std::size_t{0}, n);
        return;
    }
#pragma omp parallel for schedule(dynamic, 1)
    for (std::size_t p = 0; p < pieces; ++p) {
        const std::size_t begin = p * grain;
        body(begin, std::min(n, begin + grain));
    }
}

// Runs body(i) for every i in [0, n), possibly concurrently.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    parallel_ranges(n, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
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
    parallel_for(rows, row_grain(cols), [&](std::size_t r) {
        std::span<T> row(out.data() + r * cols, cols);
        std::fill(row.begin(), row.end(), fill);
        kernel(r, row);
    });
    return out;
}

}  // namespace velmora::core
