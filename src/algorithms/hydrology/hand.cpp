#include "algorithms/hydrology/hand.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "core/neighbors.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology {

namespace {

// What is known of a cell's path.
enum class Path : std::uint8_t {
    Unknown,
    Walking,     // on the walk in progress
    Drains,      // reaches a stream cell; its elevation is recorded
    Ends,        // ends before any stream cell, or never ends
};

}  // namespace

core::Result<core::Raster<double>> hand(const core::Raster<double>& dem, const core::Raster<std::uint8_t>& flow_dir,
                                        core::Raster<double> flow_acc, double stream_threshold) {
    const std::size_t rows = dem.rows(), cols = dem.cols(), n = rows * cols;
    if (flow_dir.rows() != rows || flow_dir.cols() != cols)
        return std::unexpected(core::Error::size_mismatch(rows, cols, flow_dir.rows(), flow_dir.cols()));
    if (flow_acc.rows() != rows || flow_acc.cols() != cols)
        return std::unexpected(core::Error::size_mismatch(rows, cols, flow_acc.rows(), flow_acc.cols()));
    const std::span<const double> z = dem.data();
    const std::span<const std::uint8_t> code = flow_dir.data();
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    // `drain` holds the drainage elevation of every cell that drains; stream
    // cells drain to themselves. It is written over the accumulation, each
    // cell's after its own stream test.
    std::vector<Path> state(n, Path::Unknown);
    core::Buffer<double> drain = std::move(flow_acc).take_data();
    for (std::size_t i = 0; i < n; ++i) {
        const bool stream = drain[i] >= stream_threshold;
        state[i] = stream ? Path::Drains : Path::Unknown;
        drain[i] = stream ? z[i] : kNaN;
    }

    // Walks from every cell with an elevation, in row-major order. A walk
    // ends at the first cell whose fate is known (it shares that fate), or at
    // a cell without a way on (it ends there); either way every cell it
    // passed learns the outcome, so no cell is walked twice. Meeting a cell
    // of its own walk means a cycle: the path never reaches a stream.
    std::vector<std::size_t> walk;
    for (std::size_t start = 0; start < n; ++start) {
        core::stop_point_every(start);
        if (state[start] != Path::Unknown || dem.is_nodata(z[start])) continue;
        walk.clear();
        Path outcome = Path::Ends;
        double level = kNaN;
        std::size_t i = start;
        while (true) {
            if (state[i] == Path::Drains) {
                outcome = Path::Drains;
                level = drain[i];
                break;
            }
            if (state[i] != Path::Unknown) break;  // ends, or a cycle of this walk
            state[i] = Path::Walking;
            walk.push_back(i);
            const std::uint8_t k = code[i];
            if (!core::is_flow_code(k)) break;
            const auto next = core::step_to(i / cols, i % cols, core::D8_OFFSETS[k - 1], rows, cols);
            if (!next) break;
            i = *next;
        }
        for (const std::size_t w : walk) {
            state[w] = outcome;
            drain[w] = level;
        }
    }

    // Only cells that drain have a height; the rest keep NaN.
    for (std::size_t i = 0; i < n; ++i) {
        if (state[i] != Path::Drains || std::isnan(z[i])) {
            drain[i] = kNaN;
            continue;
        }
        const double d = z[i] - drain[i];
        drain[i] = d > 0.0 || std::isnan(d) ? d : 0.0;
    }
    auto out = dem.with_same_meta(std::move(drain));
    out.set_nodata(kNaN);
    return out;
}

}  // namespace velmora::hydrology
