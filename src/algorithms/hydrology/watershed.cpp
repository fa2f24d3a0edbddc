#include "algorithms/hydrology/watershed.hpp"

#include <vector>

#include "core/neighbors.hpp"

namespace velmora::hydrology {

using core::D8_OFFSETS;

core::Raster<std::int32_t> watershed(const core::Raster<std::uint8_t>& flow_dir,
                                     std::span<const CellIndex> pour_points) {
    const std::size_t rows = flow_dir.rows(), cols = flow_dir.cols();
    auto out = flow_dir.with_same_meta<std::int32_t>(rows, cols);
    std::span<std::int32_t> label = out.mutable_data();
    const std::span<const std::uint8_t> code = flow_dir.data();

    // First in, first out: the seeds in their order, then their upstream
    // cells as they are found.
    std::vector<std::size_t> queue;
    // Labels are numbered in a wider type and stored modulo 2^32: only a grid
    // of more than 2^31 outlets could wrap.
    std::int64_t next = 0;
    if (!pour_points.empty()) {
        for (const auto& [r, c] : pour_points) {
            ++next;
            if (r >= rows || c >= cols) continue;  // still uses its number
            const std::size_t i = r * cols + c;
            label[i] = static_cast<std::int32_t>(next);
            queue.push_back(i);
        }
    } else {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) {
                const std::size_t i = r * cols + c;
                const std::uint8_t k = code[i];
                if (!core::is_flow_code(k) || !core::step_to(r, c, D8_OFFSETS[k - 1], rows, cols)) {
                    label[i] = static_cast<std::int32_t>(++next);
                    queue.push_back(i);
                }
            }
    }

    for (std::size_t head = 0; head < queue.size(); ++head) {
        const std::size_t i = queue[head];
        const std::size_t r = i / cols, c = i % cols;
        const std::int32_t l = label[i];
        for (std::uint8_t k = 1; k <= 8; ++k) {
            const auto n = core::step_to(r, c, D8_OFFSETS[k - 1], rows, cols);
            if (n && label[*n] == 0 && code[*n] == core::opposite(k)) {
                label[*n] = l;
                queue.push_back(*n);
            }
        }
    }
    return out;
}

}  // namespace velmora::hydrology
