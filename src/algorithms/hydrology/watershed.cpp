#include "algorithms/hydrology/watershed.hpp"

#include <vector>

#include "core/neighbors.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology {

using core::D8_OFFSETS;

namespace {

// What is known of a cell's label.
enum class Seen : std::uint8_t { Unknown, Walking, Known };

}  // namespace

core::Raster<std::int32_t> watershed(const core::Raster<std::uint8_t>& flow_dir,
                                     std::span<const CellIndex> pour_points) {
    const std::size_t rows = flow_dir.rows(), cols = flow_dir.cols(), n = rows * cols;
    auto out = flow_dir.with_same_meta<std::int32_t>(rows, cols);
    std::span<std::int32_t> label = out.mutable_data();
    const std::span<const std::uint8_t> code = flow_dir.data();
    std::vector<Seen> seen(n, Seen::Unknown);

    // Seeds: the pour points, numbered by their place in the list (a repeated
    // point keeps its last number), or every outlet in row-major order.
    // Labels are numbered in a wider type and stored modulo 2^32: only a grid
    // of more than 2^31 outlets could wrap.
    std::int64_t next = 0;
    if (!pour_points.empty()) {
        for (const auto& [r, c] : pour_points) {
            ++next;
            if (r >= rows || c >= cols) continue;  // still uses its number
            label[r * cols + c] = static_cast<std::int32_t>(next);
            seen[r * cols + c] = Seen::Known;
        }
    } else {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
                const std::uint8_t k = code[r * cols + c];
                if (!core::is_flow_code(k) || !core::step_to(r, c, D8_OFFSETS[k - 1], rows, cols)) {
                    label[r * cols + c] = static_cast<std::int32_t>(++next);
                    seen[r * cols + c] = Seen::Known;
                }
            }
    }

    // A cell belongs to the first seed on its path, or to none when its path
    // ends (or runs into a cycle) before meeting one. A walk down the path
    // stops at the first cell whose label is known and hands that label to
    // every cell it passed, so every cell is walked once; meeting a cell of
    // the walk itself means a cycle without a seed.
    std::vector<std::size_t> walk;
    for (std::size_t start_row = 0; start_row < rows; ++start_row)
        for (std::size_t start_col = 0; start_col < cols; ++start_col) {
            core::stop_point_every(start_col);
            std::size_t i = start_row * cols + start_col;
            if (seen[i] != Seen::Unknown) continue;
            std::size_t r = start_row, c = start_col;
            walk.clear();
            std::int32_t found = 0;
            while (true) {
                if (seen[i] == Seen::Known) {
                    found = label[i];
                    break;
                }
                if (seen[i] == Seen::Walking) break;  // a cycle
                seen[i] = Seen::Walking;
                walk.push_back(i);
                const std::uint8_t k = code[i];
                const auto down = core::is_flow_code(k) ? core::step_to(r, c, D8_OFFSETS[k - 1], rows, cols)
                                                        : std::nullopt;
                if (!down) break;  // the path ends without a seed
                r += static_cast<std::size_t>(static_cast<std::ptrdiff_t>(D8_OFFSETS[k - 1].dr));
                c += static_cast<std::size_t>(static_cast<std::ptrdiff_t>(D8_OFFSETS[k - 1].dc));
                i = *down;
            }
            for (const std::size_t w : walk) {
                label[w] = found;
                seen[w] = Seen::Known;
            }
        }
    return out;
}

}  // namespace velmora::hydrology
