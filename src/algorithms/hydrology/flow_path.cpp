#include "algorithms/hydrology/flow_path.hpp"

#include <limits>
#include <vector>

#include "core/neighbors.hpp"
#include "core/parallel.hpp"

namespace velmora::hydrology {

using core::D8_OFFSETS;

core::Raster<double> flow_path_length(const core::Raster<std::uint8_t>& flow_dir) {
    const std::size_t rows = flow_dir.rows(), cols = flow_dir.cols(), n = rows * cols;
    const std::span<const std::uint8_t> code = flow_dir.data();
    constexpr double kNever = std::numeric_limits<double>::infinity();

    // Every cell has at most one downstream cell, so the paths form trees
    // rooted at the cells where paths end. Walking each tree upwards from
    // its root reaches every cell once, from the cell below it: its step
    // counts are that cell's plus one step. Cells that no root reaches lie on
    // or above a cycle and keep +inf. Counts are whole numbers held exactly
    // in doubles (orthogonal ones in the output itself).
    core::Buffer<double> straight(n, kNever);
    core::Buffer<double> diagonal(n);  // written before it is read
    std::vector<std::size_t> queue;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const std::size_t i = r * cols + c;
            const std::uint8_t k = code[i];
            if (!core::is_flow_code(k) || !core::step_to(r, c, D8_OFFSETS[k - 1], rows, cols)) {
                straight[i] = 0.0;
                diagonal[i] = 0.0;
                queue.push_back(i);
            }
        }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t i = queue[head];
        const std::size_t r = i / cols, c = i % cols;
        for (std::uint8_t k = 1; k <= 8; ++k) {
            const auto up = core::step_to(r, c, D8_OFFSETS[k - 1], rows, cols);
            if (!up || code[*up] != core::opposite(k)) continue;
            const bool diagonal_step = D8_OFFSETS[k - 1].dr != 0 && D8_OFFSETS[k - 1].dc != 0;
            straight[*up] = straight[i] + (diagonal_step ? 0.0 : 1.0);
            diagonal[*up] = diagonal[i] + (diagonal_step ? 1.0 : 0.0);
            queue.push_back(*up);
        }
    }

    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        for (std::size_t i = r * cols; i < (r + 1) * cols; ++i)
            if (straight[i] != kNever) straight[i] = straight[i] + diagonal[i] * core::kSqrt2;
    });
    auto out = flow_dir.with_same_meta(std::move(straight));
    out.set_nodata(std::numeric_limits<double>::quiet_NaN());
    return out;
}

}  // namespace velmora::hydrology
