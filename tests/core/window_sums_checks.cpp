// The core's running window sums against sums taken window by window, for
// every cell of grids with missing, infinite and huge cells: square and disc
// windows clipped at every edge, radii from 0 to beyond the grid, rows asked
// for from any first row, a nodata value. The values lie near 8 000 on a grid of 2^-10, so
// that every sum of them and of their squares here has at most 60 significant
// bits: long double holds the window-by-window sums exactly, and the running
// double-double sums must equal them exactly too. Built and run by
// test_core.py.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/raster.hpp"
#include "core/window_sums.hpp"

#include "check.hpp"

using namespace velmora;
using core::Raster;

namespace {

struct Expected {
    double count = 0, pos_inf = 0, neg_inf = 0, huge = 0;
    long double sum = 0, squares = 0;
};

Expected brute_force(const Raster<double>& grid, std::size_t r, std::size_t c, std::size_t radius, bool disc) {
    Expected e;
    const std::size_t r0 = r - std::min(r, radius), c0 = c - std::min(c, radius);
    const std::size_t r1 = std::min(grid.rows() - 1, r + radius), c1 = std::min(grid.cols() - 1, c + radius);
    for (std::size_t i = r0; i <= r1; ++i) {
        for (std::size_t j = c0; j <= c1; ++j) {
            const long double dr = double(i) - double(r), dc = double(j) - double(c);
            if (disc && dr * dr + dc * dc > static_cast<long double>(radius) * radius) continue;
            const double v = grid(i, j);
            if (grid.is_nodata(v)) continue;
            e.count += 1;
            if (v == INFINITY) {
                e.pos_inf += 1;
            } else if (v == -INFINITY) {
                e.neg_inf += 1;
            } else if (!(std::abs(v) < core::kOrdinaryLimit)) {
                e.huge += 1;
            } else {
                e.sum += v;
                e.squares += static_cast<long double>(v) * v;
            }
        }
    }
    return e;
}

Raster<double> random_grid(std::size_t rows, std::size_t cols, bool special, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_int_distribution<int> step(-4096, 4096);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    core::Buffer<double> cells(rows * cols);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        cells[i] = 8000.0 + step(gen) * 0x1p-10;
        const double pick = u(gen);
        if (pick < 0.05) cells[i] = std::numeric_limits<double>::quiet_NaN();
        if (special && pick > 0.995) cells[i] = INFINITY;
        if (special && pick > 0.990 && pick <= 0.995) cells[i] = -INFINITY;
        if (special && pick > 0.985 && pick <= 0.990) cells[i] = 1e200;
    }
    return *Raster<double>::from_vec(std::move(cells), rows, cols);
}

void compare(const Raster<double>& grid, std::uint64_t radius, core::IndexRange rows, const std::string& what,
             core::WindowShape shape = core::WindowShape::Square) {
    std::atomic<std::size_t> wrong{0}, visited{0};  // rows are visited concurrently
    const std::size_t reach = static_cast<std::size_t>(std::min<std::uint64_t>(radius, 1u << 20));
    const bool disc = shape == core::WindowShape::Disc;
    core::for_each_window_sums(grid, radius, true, rows, [&](std::size_t r, const core::WindowSumsRow& w) {
        for (std::size_t c = 0; c < grid.cols(); ++c) {
            const Expected e = brute_force(grid, r, c, reach, disc);
            bool ok = w.count[c] == e.count && static_cast<long double>(w.sum_hi[c]) + w.sum_lo[c] == e.sum &&
                      static_cast<long double>(w.squares_hi[c]) + w.squares_lo[c] == e.squares;
            if (w.any_special())
                ok = ok && w.pos_inf[c] == e.pos_inf && w.neg_inf[c] == e.neg_inf && w.huge[c] == e.huge;
            else
                ok = ok && e.pos_inf == 0 && e.neg_inf == 0 && e.huge == 0;
            wrong += !ok;
            ++visited;
        }
    }, true, shape);
    check(wrong == 0, what + ": " + std::to_string(wrong.load()) + " wrong cells");
    check(visited == (rows.end - rows.begin) * grid.cols(), what + ": every asked-for cell visited");
}

}  // namespace

int main() {
    for (const bool special : {false, true}) {
        const auto grid = random_grid(151, 47, special, special ? 7 : 3);
        const std::string kind = special ? "special " : "plain ";
        for (const std::uint64_t radius : {0ull, 1ull, 2ull, 7ull, 23ull, 46ull, 100ull, 150ull, 400ull, ~0ull}) {
            compare(grid, radius, {0, grid.rows()}, kind + "radius " + std::to_string(radius));
            compare(grid, radius, {0, grid.rows()}, kind + "disc radius " + std::to_string(radius),
                    core::WindowShape::Disc);
        }
        // Rows from the middle: the first band starts its column sums there.
        compare(grid, 5, {33, 140}, kind + "rows 33..140");
        compare(grid, 9, {33, 140}, kind + "disc rows 33..140", core::WindowShape::Disc);
    }
    auto with_nodata = random_grid(90, 70, false, 11);
    with_nodata.set_nodata(8000.0);
    for (std::size_t i = 0; i < with_nodata.size(); i += 13) with_nodata.mutable_data()[i] = 8000.0 + 1e-17;
    compare(with_nodata, 6, {0, with_nodata.rows()}, "nodata value");
    compare(with_nodata, 6, {0, with_nodata.rows()}, "disc nodata value", core::WindowShape::Disc);
    return exit_status();
}
