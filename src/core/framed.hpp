// Grids framed by one cell all around: (rows + 2) x (cols + 2) cells, with
// cell (r, c) at (r + 1) x (cols + 2) + c + 1. The floods keep their working
// levels framed so that every neighbour is an index offset away, never a
// bounds test. These helpers move a buffer's cells between the plain and the
// framed layout in place, so that a flood can work in the storage of its own
// result: reserve framed_size() before the buffer is first filled and the
// framing needs no second grid.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/buffer.hpp"

namespace velmora::core {

inline std::size_t framed_size(std::size_t rows, std::size_t cols) noexcept { return (rows + 2) * (cols + 2); }

// rows x cols cells, row-major, into the framed layout; the frame holds
// `border`. Rows move from the last one up: each lands at a higher index than
// it started, past every row still to move.
template <class T>
void frame_in_place(Buffer<T>& cells, std::size_t rows, std::size_t cols, T border) {
    const std::size_t width = cols + 2;
    cells.resize(framed_size(rows, cols));
    T* data = cells.data();
    for (std::size_t r = rows; r-- > 0;) {
        T* to = data + (r + 1) * width + 1;
        std::memmove(to, data + r * cols, cols * sizeof(T));
        to[-1] = border;
        to[cols] = border;
    }
    std::fill_n(data, width, border);
    std::fill_n(data + (rows + 1) * width, width, border);
}

// The framed layout back to rows x cols cells, row-major. Rows move from the
// first one down: each lands at a lower index than it started, before every
// row still to move. The buffer keeps its storage (the frame's few cells).
template <class T>
void unframe_in_place(Buffer<T>& cells, std::size_t rows, std::size_t cols) {
    const std::size_t width = cols + 2;
    T* data = cells.data();
    for (std::size_t r = 0; r < rows; ++r) std::memmove(data + r * cols, data + (r + 1) * width + 1, cols * sizeof(T));
    cells.resize(rows * cols);
}

}  // namespace velmora::core
