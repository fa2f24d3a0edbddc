#include "algorithms/hydrology/flow.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/vectorize.hpp"

namespace velmora::hydrology {

namespace {

// One row of D8 codes. Codes are tried in table order, and a later code wins
// only with a strictly larger drop, so on equal drops the lower code stays.
struct DirectionRow {
    const double* rows[3];  // the row above, the row itself, the row below
    const double* distance; // per code: distance factor x cell size
    std::size_t first, last;  // the columns [first, last) with all eight neighbours on the grid
    bool has_nodata;
    double nodata;
    double* codes;  // scratch: the codes as numbers
};

// The interior columns of an interior row, vectorised across cells: the
// eight drops of each cell are divisions like any other, so every lane gives
// the scalar result.
template <bool Nodata>
[[gnu::always_inline]] inline void interior_directions(const DirectionRow& t) {
    const double* __restrict centre = t.rows[1];
    double* __restrict codes = t.codes;
    for (std::size_t c = t.first; c < t.last; ++c) {
        const double z = centre[c];
        double best_drop = 0.0, best = 0.0;  // the code as a number: lanes of one width vectorise
#pragma GCC unroll 8
        for (std::size_t k = 0; k < 8; ++k) {
            const core::NeighbourStep& s = core::D8_OFFSETS[k];
            const double v = t.rows[1 + s.dr][c + s.dc];
            const bool usable = (v == v) & !(Nodata & (std::abs(v - t.nodata) < core::kNodataTolerance));
            const double drop = (z - v) / t.distance[k];
            const bool better = usable & (drop > best_drop);
            best_drop = better ? drop : best_drop;
            best = better ? static_cast<double>(k + 1) : best;
        }
        const bool present = (z == z) & !(Nodata & (std::abs(z - t.nodata) < core::kNodataTolerance));
        codes[c] = present ? best : 0.0;
    }
}

void interior_directions_for(const DirectionRow& t) {
    static const auto plain = core::IsaVariants<&interior_directions<false>>::pick();
    static const auto with_nodata = core::IsaVariants<&interior_directions<true>>::pick();
    (t.has_nodata ? with_nodata : plain)(t);
}

// One cell anywhere on the grid, neighbours off the grid skipped.
std::uint8_t direction_at(const core::Raster<double>& dem, std::size_t r, std::size_t c, const double* distance) {
    const double z = dem(r, c);
    if (dem.is_nodata(z)) return 0;
    std::uint8_t best = 0;
    double best_drop = 0.0;
    for (std::size_t k = 0; k < 8; ++k) {
        const auto n = core::step_to(r, c, core::D8_OFFSETS[k], dem.rows(), dem.cols());
        if (!n) continue;
        const double v = dem.data()[*n];
        if (dem.is_nodata(v)) continue;
        const double drop = (z - v) / distance[k];
        if (drop > best_drop) {
            best = static_cast<std::uint8_t>(k + 1);
            best_drop = drop;
        }
    }
    return best;
}

}  // namespace

core::Raster<std::uint8_t> flow_direction(const core::Raster<double>& dem) {
    const std::size_t rows = dem.rows(), cols = dem.cols();
    std::array<double, 8> distance{};
    for (std::size_t k = 0; k < 8; ++k) distance[k] = core::D8_OFFSETS[k].distance * dem.cell_size();
    auto codes = core::parallel_rows<std::uint8_t>(rows, cols, 0, [&](std::size_t r, std::span<std::uint8_t> out) {
        const bool interior_row = r > 0 && r + 1 < rows && cols >= 3;
        if (!interior_row) {
            for (std::size_t c = 0; c < cols; ++c) out[c] = direction_at(dem, r, c, distance.data());
            return;
        }
        out[0] = direction_at(dem, r, 0, distance.data());
        out[cols - 1] = direction_at(dem, r, cols - 1, distance.data());
        const auto codes = core::thread_scratch<struct DirectionCodes, double>(cols);
        interior_directions_for({{dem.row(r - 1), dem.row(r), dem.row(r + 1)},
                                 distance.data(),
                                 1,
                                 cols - 1,
                                 dem.nodata().has_value(),
                                 dem.nodata().value_or(0.0),
                                 codes.data()});
        for (std::size_t c = 1; c + 1 < cols; ++c) out[c] = static_cast<std::uint8_t>(codes[c]);
    });
    auto result = dem.with_same_meta(std::move(codes));
    result.set_nodata(0.0);
    return result;
}

namespace {

// The accumulation with cell indices of type Index (32 bits whenever the grid
// allows: half the memory traffic of the passes below).
template <class Index>
core::Buffer<double> accumulate(const core::Raster<std::uint8_t>& flow_dir) {
    const std::size_t rows = flow_dir.rows(), cols = flow_dir.cols();
    const Index n = static_cast<Index>(rows * cols);
    const std::uint8_t* codes = flow_dir.data().data();
    // Index steps of the codes 1..8, and 0 for a cell without outflow.
    std::array<std::ptrdiff_t, 9> step{};
    for (std::size_t k = 0; k < 8; ++k)
        step[k + 1] = core::D8_OFFSETS[k].dr * static_cast<std::ptrdiff_t>(cols) + core::D8_OFFSETS[k].dc;
    // Each cell's code where it leads to a cell of the grid, else 0 (one byte
    // a cell for the walks below), and how many cells drain into each (at
    // most 8), both per row in parallel: the counts gathered from the
    // neighbours' codes rather than scattered by them.
    core::Buffer<std::uint8_t> outflow(n);
    core::Buffer<std::uint8_t> upstream(n);
    const auto link_cell = [&](std::size_t r, std::size_t c) {
        const std::uint8_t code = codes[r * cols + c];
        const bool on_grid =
            core::is_flow_code(code) && core::step_to(r, c, core::D8_OFFSETS[code - 1], rows, cols).has_value();
        outflow[r * cols + c] = on_grid ? code : 0;
        std::uint8_t inflows = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            // The neighbour in direction k drains here when its code points back.
            const auto from = core::step_to(r, c, core::D8_OFFSETS[k], rows, cols);
            if (from && codes[*from] == core::opposite(static_cast<std::uint8_t>(k + 1))) ++inflows;
        }
        upstream[r * cols + c] = inflows;
    };
    core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
        if (r == 0 || r + 1 >= rows || cols < 3) {
            for (std::size_t c = 0; c < cols; ++c) link_cell(r, c);
            return;
        }
        link_cell(r, 0);
        link_cell(r, cols - 1);
        const std::uint8_t* up = codes + (r - 1) * cols;
        const std::uint8_t* mid = up + cols;
        const std::uint8_t* down = mid + cols;
        std::uint8_t* out = outflow.data() + r * cols;
        std::uint8_t* in = upstream.data() + r * cols;
        for (std::size_t c = 1; c + 1 < cols; ++c) {
            out[c] = core::is_flow_code(mid[c]) ? mid[c] : 0;
            // Each neighbour drains here when its code points back at this cell.
            in[c] = static_cast<std::uint8_t>((mid[c + 1] == 5) + (up[c + 1] == 6) + (up[c] == 7) + (up[c - 1] == 8) +
                                              (mid[c - 1] == 1) + (down[c - 1] == 2) + (down[c] == 3) +
                                              (down[c + 1] == 4));
        }
    });
    // A taken cell is marked with kTaken.
    constexpr std::uint8_t kTaken = 255;
    core::Buffer<double> acc = core::filled<double>(n, 0.0);
    // A cell is taken once everything upstream of it has been: starting from
    // each source in row-major order, the water is passed down the path for
    // as long as the next cell has received all of its inflow. The counts are
    // whole numbers far below 2^53, so the sums are exact in any order. The
    // walk reads plain local pointers: the stop point's call would otherwise
    // make the compiler reload the buffers' addresses on every step. Stop
    // points come between blocks of sources, so the loop over the cells of a
    // block tests nothing more.
    constexpr Index kBlock = 65536;
    double* const sums = acc.data();
    std::uint8_t* const waiting = upstream.data();
    const std::uint8_t* const next = outflow.data();
    for (Index block = 0; block < n; block += std::min(kBlock, n - block)) {
        core::stop_point();
        for (Index i = block, end = block + std::min(kBlock, n - block); i < end; ++i) {
            if (waiting[i] != 0) continue;
            waiting[i] = kTaken;
            for (Index s = i; next[s] != 0;) {
                const auto t = static_cast<Index>(static_cast<std::ptrdiff_t>(s) + step[next[s]]);
                sums[t] = (sums[s] + 1.0) + sums[t];
                if (--waiting[t] != 0) break;
                waiting[t] = kTaken;
                s = t;
            }
        }
    }
    return acc;
}

}  // namespace

core::Raster<double> flow_accumulation(const core::Raster<std::uint8_t>& flow_dir) {
    const bool small = flow_dir.size() < std::numeric_limits<std::uint32_t>::max();
    return flow_dir.with_same_meta<double>(small ? accumulate<std::uint32_t>(flow_dir)
                                                 : accumulate<std::size_t>(flow_dir));
}

}  // namespace velmora::hydrology
