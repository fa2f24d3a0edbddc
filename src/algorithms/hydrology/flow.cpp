#include "algorithms/hydrology/flow.hpp"

#include <array>
#include <limits>
#include <vector>

#include "core/neighbors.hpp"
#include "core/parallel.hpp"

namespace velmora::hydrology {

core::Raster<std::uint8_t> flow_direction(const core::Raster<double>& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    std::array<double, 8> distance{};
    for (std::size_t k = 0; k < 8; ++k) distance[k] = core::D8_OFFSETS[k].distance * dem.cell_size();
    auto codes = core::parallel_rows<std::uint8_t>(rows, cols, 0, [&](std::size_t r, std::span<std::uint8_t> out) {
        const double* row = dem.row(r);
        for (std::size_t c = 0; c < cols; ++c) {
            const double z = row[c];
            if (dem.is_nodata(z)) continue;
            std::uint8_t best = 0;
            double best_drop = 0.0;
            for (std::size_t k = 0; k < 8; ++k) {
                const auto n = core::step_to(r, c, core::D8_OFFSETS[k], rows, cols);
                if (!n) continue;
                const double v = dem.data()[*n];
                if (dem.is_nodata(v)) continue;
                const double drop = (z - v) / distance[k];
                if (drop > best_drop) {
                    best = static_cast<std::uint8_t>(k + 1);
                    best_drop = drop;
                }
            }
            out[c] = best;
        }
    });
    auto result = dem.with_same_meta(std::move(codes));
    result.set_nodata(0.0);
    return result;
}

core::Raster<double> flow_accumulation(const core::Raster<std::uint8_t>& flow_dir) {
    const std::size_t rows = flow_dir.rows(), cols = flow_dir.cols();
    const std::size_t n = rows * cols;
    const std::uint8_t* code = flow_dir.data().data();
    // The cell each cell drains into, or n for none.
    auto target = [&](std::size_t i) -> std::size_t {
        if (!core::is_flow_code(code[i])) return n;
        return core::step_to(i / cols, i % cols, core::D8_OFFSETS[code[i] - 1], rows, cols).value_or(n);
    };
    constexpr std::uint32_t kTaken = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> upstream(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (const std::size_t t = target(i); t != n) ++upstream[t];
    core::Buffer<double> acc(n, 0.0);
    // A cell is taken once everything upstream of it has been: starting from
    // each source in row-major order, the water is passed down the path for
    // as long as the next cell has received all of its inflow. The counts are
    // whole numbers far below 2^53, so the sums are exact in any order.
    for (std::size_t i = 0; i < n; ++i) {
        if (upstream[i] != 0) continue;
        upstream[i] = kTaken;
        for (std::size_t s = i;;) {
            const std::size_t t = target(s);
            if (t == n) break;
            acc[t] = (acc[s] + 1.0) + acc[t];
            if (--upstream[t] != 0) break;
            upstream[t] = kTaken;
            s = t;
        }
    }
    auto result = flow_dir.with_same_meta<double>(std::move(acc));
    return result;
}

}  // namespace velmora::hydrology
