// The flat fill of a grid computed tile by tile equals the flat priority
// flood of the whole grid bit for bit, for uneven tilings down to one-row
// and one-column tiles. Built and run by test_core.py.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/hydrology/flow.hpp"
#include "algorithms/hydrology/priority_flood.hpp"
#include "algorithms/hydrology/tiled_accumulation.hpp"
#include "algorithms/hydrology/tiled_fill.hpp"

#include "check.hpp"

using namespace velmora;
using hydrology::tiled::Tile;
using hydrology::tiled::TileFill;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Rough relief with pits, a lake at the lowest level, flats, NaN holes, a
// basin walled off by NaN cells, a cell at ±inf and a huge one.
core::Raster<double> relief(std::size_t rows, std::size_t cols, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> step(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> z(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            double v = step(rng) * 3.0 + 0.02 * static_cast<double>(r + c);
            if (r > 0) v += 0.5 * z[(r - 1) * cols + c];
            if (c > 0) v += 0.4 * z[r * cols + c - 1];
            z[r * cols + c] = v;
        }
    double lowest = kInf;
    for (const double v : z) lowest = std::min(lowest, v);
    auto at = [&](std::size_t r, std::size_t c) -> double& { return z[r * cols + c]; };
    if (rows > 12 && cols > 12) {
        for (std::size_t r = rows / 3; r < rows / 3 + rows / 6; ++r)
            for (std::size_t c = cols / 4; c < cols / 4 + cols / 5; ++c) at(r, c) = lowest;  // a lake
        for (std::size_t r = 2; r < 6; ++r)
            for (std::size_t c = cols - 9; c < cols - 3; ++c) at(r, c) = 7.0;  // a flat
        // A basin cut off by a ring of NaN cells, one of its cells touching
        // the ring only diagonally.
        const std::size_t r0 = rows - 10, c0 = 3;
        for (std::size_t r = r0; r < r0 + 7; ++r)
            for (std::size_t c = c0; c < c0 + 7; ++c)
                if (r == r0 || c == c0 || r == r0 + 6 || c == c0 + 6) at(r, c) = kNaN;
        at(r0 + 3, c0 + 3) = lowest - 5.0;
        at(1, 1) = kInf;
        at(rows / 2, cols - 2) = -kInf;
        at(rows - 2, cols / 2) = 1e300;
    }
    for (double& v : z)
        if (unit(rng) < 0.03) v = kNaN;
    return *core::Raster<double>::from_vec(core::Buffer<double>(z.begin(), z.end()), rows, cols);
}

// Cuts [0, n) into bands of the given sizes, repeated.
std::vector<std::size_t> band_starts(std::size_t n, const std::vector<std::size_t>& sizes) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0, k = 0; at < n; at += sizes[k++ % sizes.size()]) starts.push_back(at);
    return starts;
}

// The window of a tile: the tile with a one-cell halo wherever the grid goes on.
core::Raster<double> window_of(const core::Raster<double>& dem, const Tile& t) {
    const std::size_t r0 = t.row0 > 0 ? t.row0 - 1 : 0, c0 = t.col0 > 0 ? t.col0 - 1 : 0;
    const std::size_t r1 = std::min(t.row0 + t.rows + 1, t.grid_rows), c1 = std::min(t.col0 + t.cols + 1, t.grid_cols);
    core::Buffer<double> cells;
    for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = c0; c < c1; ++c) cells.push_back(dem(r, c));
    auto w = *core::Raster<double>::from_vec(std::move(cells), r1 - r0, c1 - c0);
    w.set_nodata(dem.nodata());
    return w;
}

core::Buffer<double> tiled_flat_fill(const core::Raster<double>& dem, const std::vector<std::size_t>& row_sizes,
                                     const std::vector<std::size_t>& col_sizes) {
    const auto rows = band_starts(dem.rows(), row_sizes), cols = band_starts(dem.cols(), col_sizes);
    std::vector<TileFill> fills;
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < cols.size(); ++j) {
            const std::size_t h = (i + 1 < rows.size() ? rows[i + 1] : dem.rows()) - rows[i];
            const std::size_t w = (j + 1 < cols.size() ? cols[j + 1] : dem.cols()) - cols[j];
            const Tile t{rows[i], cols[j], h, w, dem.rows(), dem.cols()};
            fills.push_back(hydrology::tiled::fill_tile(window_of(dem, t), t));
        }
    std::vector<hydrology::tiled::FillSummary> slim;
    for (const TileFill& f : fills) slim.push_back(hydrology::tiled::summary_of(f));
    std::vector<const hydrology::tiled::FillSummary*> summaries;
    for (const auto& f : slim) summaries.push_back(&f);
    const auto levels = hydrology::tiled::solve_labels(summaries);
    core::Buffer<double> out(dem.size());
    for (std::size_t k = 0; k < fills.size(); ++k) {
        const Tile& t = fills[k].tile;
        const auto cells = hydrology::tiled::finish_tile(fills[k], levels[k]);
        for (std::size_t r = 0; r < t.rows; ++r)
            for (std::size_t c = 0; c < t.cols; ++c) out[(t.row0 + r) * dem.cols() + t.col0 + c] = cells[r * t.cols + c];
    }
    return out;
}

// The tiles of the bands, in row-major order of the bands.
std::vector<Tile> tiles_of(std::size_t grid_rows, std::size_t grid_cols, const std::vector<std::size_t>& row_sizes,
                           const std::vector<std::size_t>& col_sizes) {
    const auto rows = band_starts(grid_rows, row_sizes), cols = band_starts(grid_cols, col_sizes);
    std::vector<Tile> tiles;
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = 0; j < cols.size(); ++j) {
            const std::size_t h = (i + 1 < rows.size() ? rows[i + 1] : grid_rows) - rows[i];
            const std::size_t w = (j + 1 < cols.size() ? cols[j + 1] : grid_cols) - cols[j];
            tiles.push_back({rows[i], cols[j], h, w, grid_rows, grid_cols});
        }
    return tiles;
}

template <class T>
core::Raster<T> cut_out(const core::Raster<T>& grid, const Tile& t) {
    core::Buffer<T> cells;
    for (std::size_t r = 0; r < t.rows; ++r)
        for (std::size_t c = 0; c < t.cols; ++c) cells.push_back(grid(t.row0 + r, t.col0 + c));
    return *core::Raster<T>::from_vec(std::move(cells), t.rows, t.cols);
}

core::Buffer<double> tiled_accumulation(const core::Raster<std::uint8_t>& codes, const std::vector<std::size_t>& row_sizes,
                                        const std::vector<std::size_t>& col_sizes) {
    const auto tiles = tiles_of(codes.rows(), codes.cols(), row_sizes, col_sizes);
    std::vector<hydrology::tiled::TileAccumulation> firsts;
    for (const Tile& t : tiles) firsts.push_back(hydrology::tiled::accumulate_tile(cut_out(codes, t), t));
    std::vector<const hydrology::tiled::TileAccumulation*> summaries;
    for (const auto& f : firsts) summaries.push_back(&f);
    const auto inflows = hydrology::tiled::solve_inflows(summaries);
    core::Buffer<double> out(codes.size());
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const Tile& t = tiles[k];
        const auto cells = hydrology::tiled::finish_tile(cut_out(codes, t), firsts[k], inflows[k]);
        for (std::size_t r = 0; r < t.rows; ++r)
            for (std::size_t c = 0; c < t.cols; ++c) out[(t.row0 + r) * codes.cols() + t.col0 + c] = cells[r * t.cols + c];
    }
    return out;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
    return true;
}

void tiled_flat_fill_checks() {
    struct Case {
        std::size_t rows, cols;
        std::vector<std::size_t> row_sizes, col_sizes;
    };
    const std::vector<Case> cases = {
        {150, 170, {150}, {170}},                // one tile
        {150, 170, {40, 23, 61}, {57, 30, 13}},  // uneven
        {60, 70, {1, 7}, {5}},                   // one-row bands
        {60, 70, {9}, {1, 3}},                   // one-column bands
        {61, 73, {2}, {2}},                      // tiles too small for an interior
        {2, 50, {1}, {7}},                       // a grid of two rows: every cell on the ring
    };
    for (unsigned seed = 1; seed <= 3; ++seed)
        for (const Case& k : cases) {
            auto dem = relief(k.rows, k.cols, seed);
            for (const bool with_nodata : {false, true}) {
                if (with_nodata) dem.set_nodata(dem(k.rows / 2, k.cols / 3));  // cells of that value are missing
                const auto whole = hydrology::priority_flood(dem, 0.0);
                const auto tiled = tiled_flat_fill(dem, k.row_sizes, k.col_sizes);
                check(same_bits(whole.data(), tiled), "tiled flat fill, " + std::to_string(k.rows) + " x " +
                                                          std::to_string(k.cols) + " seed " + std::to_string(seed) +
                                                          (with_nodata ? " with a nodata value" : ""));
            }
        }
}

// Signed zeros: the whole-grid flood writes e + 0 when it raises a cell (so a
// cell at -0 reached from a level of zero becomes +0), keeps a cell at -0
// reached from below zero, and keeps its outlets as they are.
void signed_zero_checks() {
    auto dem_of = [](core::Buffer<double> z, std::size_t rows, std::size_t cols) {
        return *core::Raster<double>::from_vec(std::move(z), rows, cols);
    };
    // A flat at -0 draining through a ring cell below zero: the flat cell next
    // to it stays -0, the rest become +0; the outlet's neighbour lies in the
    // tile below.
    core::Buffer<double> flat(12 * 12, 5.0);
    for (std::size_t r = 8; r < 11; ++r)
        for (std::size_t c = 3; c < 9; ++c) flat[r * 12 + c] = -0.0;
    flat[11 * 12 + 5] = -1.0;
    // A pit below zero walled at -0, across two tiles, draining through a
    // ring cell at -0: the pit rises to +0.
    core::Buffer<double> pit(12 * 12, 5.0);
    for (std::size_t r = 3; r < 8; ++r)
        for (std::size_t c = 3; c < 9; ++c) pit[r * 12 + c] = (r == 3 || r == 7 || c == 3 || c == 8) ? -0.0 : -1.0;
    for (std::size_t c = 0; c < 3; ++c) pit[5 * 12 + c] = -0.0;
    const std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> tilings = {
        {{11, 1}, {5, 7}}, {{5}, {4, 3}}, {{1}, {1}}, {{12}, {6}}};
    for (const auto& [name, z] : {std::pair{"flat", std::move(flat)}, std::pair{"pit", std::move(pit)}}) {
        const auto dem = dem_of(z, 12, 12);
        const auto whole = hydrology::priority_flood(dem, 0.0);
        for (const auto& [rows, cols] : tilings)
            check(same_bits(whole.data(), tiled_flat_fill(dem, rows, cols)),
                  std::string("tiled flat fill keeps the signs of zeros: ") + name);
    }
}

// Codes routed over a filled relief, with cycles of codes across tile
// borders and inside tiles, codes 0 and above 8, and codes that lead off the
// grid.
core::Raster<std::uint8_t> codes_with_cycles(std::size_t rows, std::size_t cols, unsigned seed) {
    auto dem = relief(rows, cols, seed);
    auto codes = hydrology::flow_direction(hydrology::priority_flood(dem, 1e-5));
    std::mt19937_64 rng(seed);
    const auto data = codes.mutable_data();
    auto set = [&](std::size_t r, std::size_t c, std::uint8_t code) { data[r * cols + c] = code; };
    std::uniform_int_distribution<int> any(0, 255);
    for (std::size_t k = 0; k < rows * cols / 50; ++k) data[rng() % (rows * cols)] = static_cast<std::uint8_t>(any(rng));
    // Two-cell cycles (east <-> west) and a four-cell square cycle at many
    // places, so that some straddle the tiles' borders.
    for (std::size_t r = 5; r + 5 < rows; r += 17)
        for (std::size_t c = 3; c + 5 < cols; c += 13) {
            set(r, c, 1);
            set(r, c + 1, 5);
            set(r + 2, c, 1);      // east
            set(r + 2, c + 1, 3);  // north
            set(r + 1, c + 1, 5);  // west
            set(r + 1, c, 7);      // south, back to (r + 2, c)
        }
    // A long cycle around a rectangle that crosses several tiles.
    if (rows > 12 && cols > 12) {
        const std::size_t r0 = 2, c0 = 2, r1 = rows - 3, c1 = cols - 3;
        for (std::size_t c = c0; c < c1; ++c) set(r0, c, 1);
        for (std::size_t r = r0; r < r1; ++r) set(r, c1, 7);
        for (std::size_t c = c1; c > c0; --c) set(r1, c, 5);
        for (std::size_t r = r1; r > r0; --r) set(r, c0, 3);
    }
    set(0, 0, 4);  // north-west, off the grid
    return codes;
}

void tiled_accumulation_checks() {
    struct Case {
        std::size_t rows, cols;
        std::vector<std::size_t> row_sizes, col_sizes;
    };
    const std::vector<Case> cases = {
        {150, 170, {150}, {170}},  {150, 170, {40, 23, 61}, {57, 30, 13}}, {60, 70, {1, 7}, {5}},
        {60, 70, {9}, {1, 3}},     {61, 73, {2}, {2}},                     {2, 50, {1}, {7}},
    };
    for (unsigned seed = 1; seed <= 3; ++seed)
        for (const Case& k : cases) {
            const auto codes = codes_with_cycles(k.rows, k.cols, seed);
            const auto whole = hydrology::flow_accumulation(codes);
            check(same_bits(whole.data(), tiled_accumulation(codes, k.row_sizes, k.col_sizes)),
                  "tiled accumulation, " + std::to_string(k.rows) + " x " + std::to_string(k.cols) + " seed " +
                      std::to_string(seed));
        }
}

}  // namespace

int main() {
    tiled_accumulation_checks();
    tiled_flat_fill_checks();
    signed_zero_checks();
    return exit_status();
}
