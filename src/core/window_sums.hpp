// Sums over the square window of a radius around every cell of a grid, at a
// cost per cell that does not grow with the radius (or over the disc of that
// radius, at a cost that grows only linearly with it). Window statistics (TPI,
// DEV, focal means and deviations, ...) sum small windows directly, in their
// visiting order; above a crossover radius they take these sums instead.
//
// For each cell the window of `radius` cells around it, clipped to the grid,
// gives:
//   count              its present cells (missing: NaN, or within machine
//                      epsilon of the grid's nodata value);
//   pos_inf, neg_inf,  of those, the cells holding +inf, -inf, and finite
//   huge               values of magnitude at least kOrdinaryLimit, which
//                      never enter a running sum (all three are 0 when the
//                      grid holds no such value);
//   sum, squares       the sum and the sum of squares of the other present
//                      cells, in double-double arithmetic.
//
// Method: each worker takes a band of consecutive rows. For the band's first
// row it adds up, column by column, the grid rows that the windows span;
// moving to the next row adds the row that enters and takes away the row that
// leaves. Along a row the window sums slide the same way over those column
// sums. Squares enter as exact products, and every running sum carries its
// rounding errors in a second double (compensated summation), so a sum of
// squares of values near 8 000 keeps the digits of millimetre differences:
// the error of a sum stays near 2^-100 of the sum of magnitudes that it
// slides over. Bands have a height fixed by the radius alone, so the results
// do not depend on the number of threads.
//
// Discs (dr^2 + dc^2 <= radius^2) slide down the same way, but their window
// sums are kept per cell directly: moving down one row, each column offset dc
// of the disc adds the cell entering at the bottom of its column segment and
// takes away the one leaving at the top, all cells of a row at once. A band's
// first row adds its disc up row segment by row segment.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/double_double.hpp"
#include "core/parallel.hpp"
#include "core/raster.hpp"
#include "core/square_window.hpp"

namespace velmora::core {

// Values this large in magnitude are counted instead of summed: below it no
// square and no sum of up to 2^60 squares comes near overflow.
inline constexpr double kOrdinaryLimit = 0x1p480;

// The window sums of the cells of one row, by column: count[c] and so on.
// The three counts of special values are empty spans when the grid holds no
// such value (they would be 0 everywhere), the squares when they were not
// asked for.
struct WindowSumsRow {
    std::span<double> count, pos_inf, neg_inf, huge, sum_hi, sum_lo, squares_hi, squares_lo;

    bool any_special() const noexcept { return !pos_inf.empty(); }
    DoubleDouble sum(std::size_t c) const noexcept { return {sum_hi[c], sum_lo[c]}; }
    DoubleDouble squares(std::size_t c) const noexcept { return {squares_hi[c], squares_lo[c]}; }
};

enum class WindowShape { Square, Disc };

// What every band of one call shares.
struct WindowSumsPlan {
    const Raster<double>* grid;
    std::size_t radius;     // clipped to the grid: no window spans more than the whole grid
    bool squares;           // whether sums of squares are kept
    bool special;           // whether the grid holds an infinite or huge value
    std::size_t band_rows;  // rows per band
    bool nodata;            // whether cells equal to the grid's nodata value are missing (else only NaN)
    // Discs: the half-width of the row segment |dr| rows from the centre
    // (held to the columns) and the half-height of the column segment |dc|
    // columns from it (held to the rows). Both empty for squares.
    std::vector<std::size_t> half_width, half_height;

    bool disc() const noexcept { return !half_width.empty(); }

    bool missing(double v) const noexcept {
        return std::isnan(v) || (nodata && std::abs(v - *grid->nodata()) < kNodataTolerance);
    }
};

// With `use_nodata` false only NaN cells are missing, whatever the grid's
// nodata value.
WindowSumsPlan plan_window_sums(const Raster<double>& grid, std::uint64_t radius, bool squares,
                                bool use_nodata = true, WindowShape shape = WindowShape::Square);

// The running sums of one band, in the calling thread's scratch storage (one
// band per thread at a time).
class WindowSumsBand {
public:
    explicit WindowSumsBand(const WindowSumsPlan& plan);
    // The window sums of the cells of row r. Rows are asked for in
    // increasing, consecutive order after the first.
    const WindowSumsRow& row(std::size_t r);

private:
    void start_at(std::size_t r);
    void slide_down(std::size_t r);
    // Adds the cells of `enters` and takes away those of `leaves` (rows of
    // the grid, or the row of NaN), each shifted by dc columns: cell c of
    // the sums takes the cells at c + dc, where that lies on the grid.
    void update_columns(const double* enters, const double* leaves, std::ptrdiff_t dc = 0);
    void slide_along();
    void start_disc_at(std::size_t r);
    void slide_disc_down(std::size_t r);

    const WindowSumsPlan& plan_;
    std::size_t cols_;
    std::size_t next_row_ = SIZE_MAX;  // the row the column sums are ready for
    WindowSumsRow columns_;            // column sums over the window's rows
    WindowSumsRow window_;             // window sums of the current row
    std::span<double> step_hi_, step_lo_;  // what one step along the row adds
    std::span<double> missing_row_;        // a row of NaN: what enters or leaves beyond the grid
};

// Calls visit(r, sums) for every row r of `rows`, possibly concurrently,
// with the window sums of that row's cells.
template <class Visit>
void for_each_window_sums(const Raster<double>& grid, std::uint64_t radius, bool squares, IndexRange rows,
                          Visit&& visit, bool use_nodata = true, WindowShape shape = WindowShape::Square) {
    if (rows.empty() || grid.cols() == 0) return;
    const WindowSumsPlan plan = plan_window_sums(grid, radius, squares, use_nodata, shape);
    const std::size_t bands = (rows.end - rows.begin + plan.band_rows - 1) / plan.band_rows;
    parallel_for(bands, 1, [&](std::size_t band) {
        WindowSumsBand sums(plan);
        const std::size_t first = rows.begin + band * plan.band_rows;
        const std::size_t last = std::min(rows.end, first + plan.band_rows);
        for (std::size_t r = first; r < last; ++r) visit(r, sums.row(r));
    });
}

}  // namespace velmora::core
