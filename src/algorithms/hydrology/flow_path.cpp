#include "algorithms/hydrology/flow_path.hpp"

#include <limits>
#include <vector>

#include "core/neighbors.hpp"
#include "core/parallel.hpp"

namespace velmora::hydrology {

using core::D8_OFFSETS;

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
// Marks in the orthogonal counts of cells whose path is not known yet.
constexpr double kUnknown = -1.0;
constexpr double kOnWalk = -2.0;

}  // namespace

core::Raster<double> flow_path_length(const core::Raster<std::uint8_t>& flow_dir) {
    const std::size_t rows = flow_dir.rows(), cols = flow_dir.cols(), n = rows * cols;
    const std::span<const std::uint8_t> code = flow_dir.data();

    // Step counts per cell, whole numbers held exactly in doubles: orthogonal
    // ones in the output itself (which also carries the marks), diagonal ones
    // beside it. Each cell's counts are its downstream cell's plus its own
    // step, so a walk down a path stops at the first cell already counted and
    // then counts its cells back up: every cell is walked once, and meeting a
    // cell of the walk itself means a cycle, on which every cell walked never
    // ends (+inf).
    core::Buffer<double> straight = core::filled(n, kUnknown);
    core::Buffer<double> diagonal(n);  // written before it is read
    std::vector<std::size_t> walk;
    for (std::size_t start_row = 0; start_row < rows; ++start_row)
        for (std::size_t start_col = 0; start_col < cols; ++start_col) {
            core::stop_point_every(start_col);
            std::size_t i = start_row * cols + start_col;
            if (straight[i] != kUnknown) continue;
            std::size_t r = start_row, c = start_col;
            walk.clear();
            double orth = 0.0, diag = 0.0;
            while (true) {
                if (straight[i] == kOnWalk) {
                    orth = kNever;
                    break;
                }
                if (straight[i] != kUnknown) {  // counted: continue from its counts
                    orth = straight[i];
                    diag = diagonal[i];
                    break;
                }
                const std::uint8_t k = code[i];
                const auto next = core::is_flow_code(k) ? core::step_to(r, c, D8_OFFSETS[k - 1], rows, cols)
                                                        : std::nullopt;
                if (!next) {  // the path ends here
                    straight[i] = 0.0;
                    diagonal[i] = 0.0;
                    break;
                }
                straight[i] = kOnWalk;
                walk.push_back(i);
                r += static_cast<std::size_t>(static_cast<std::ptrdiff_t>(D8_OFFSETS[k - 1].dr));
                c += static_cast<std::size_t>(static_cast<std::ptrdiff_t>(D8_OFFSETS[k - 1].dc));
                i = *next;
            }
            for (auto w = walk.rbegin(); w != walk.rend(); ++w) {
                const auto& step = D8_OFFSETS[code[*w] - 1];
                if (step.dr != 0 && step.dc != 0)
                    diag += 1.0;
                else
                    orth += 1.0;  // +inf stays +inf
                straight[*w] = orth;
                diagonal[*w] = diag;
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
