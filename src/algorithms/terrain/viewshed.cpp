#include "algorithms/terrain/viewshed.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/parallel.hpp"

namespace velmora::terrain {

namespace {

using core::Buffer;
using core::Error;
using core::Raster;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Cells nearer than this (a zero cell size) have no gradient and are skipped.
constexpr double kMinDistance = 2.220446049250313e-16;

// The observer cell and the eye elevation above it; the range in cells.
struct Sight {
    std::size_t row;
    std::size_t col;
    double eye;
    std::size_t range;
};

core::Result<Sight> locate_observer(const Raster<double>& dem, const ViewshedParams& p) {
    if (p.observer_row >= dem.rows() || p.observer_col >= dem.cols())
        return std::unexpected(Error::index_out_of_bounds(p.observer_row, p.observer_col, dem.rows(), dem.cols()));
    const double eye = dem(p.observer_row, p.observer_col) + p.observer_height;
    if (std::isnan(eye)) return std::unexpected(Error::algorithm("Observer is on NaN cell"));
    const std::size_t range = p.max_radius ? p.max_radius : std::max(dem.rows(), dem.cols());
    return Sight{p.observer_row, p.observer_col, eye, range};
}

// The part of the grid within `reach` cells of the observer along both axes:
// nothing outside it can be in range, so the working buffers cover only it.
struct Box {
    std::size_t top, left, rows, cols;

    Box(const Raster<double>& dem, std::size_t row, std::size_t col, std::size_t reach)
        : top(row - std::min(row, reach)),
          left(col - std::min(col, reach)),
          rows(row + std::min(dem.rows() - 1 - row, reach) + 1 - top),
          cols(col + std::min(dem.cols() - 1 - col, reach) + 1 - left) {}

    std::size_t index(std::size_t r, std::size_t c) const noexcept { return (r - top) * cols + (c - left); }
};

Raster<std::uint8_t> empty_mask(const Raster<double>& dem, const Sight& sight) {
    auto mask = dem.with_same_meta<std::uint8_t>(dem.rows(), dem.cols());
    mask.set_nodata(0.0);
    mask.mutable_data()[sight.row * dem.cols() + sight.col] = 1;
    return mask;
}

// Visibility masks over the box, one per worker at a time: a task takes a
// free mask (or starts a new one), marks its rays' visible cells in it and
// hands it back. There are never more masks than tasks running at once.
class MaskPool {
public:
    explicit MaskPool(std::size_t cells) : cells_(cells) {}

    std::uint8_t* take() {
        const std::lock_guard lock(mutex_);
        if (free_.empty()) {
            masks_.push_back(std::make_unique<Buffer<std::uint8_t>>(cells_, std::uint8_t{0}));
            return masks_.back()->data();
        }
        std::uint8_t* mask = free_.back();
        free_.pop_back();
        return mask;
    }

    void give_back(std::uint8_t* mask) {
        const std::lock_guard lock(mutex_);
        free_.push_back(mask);
    }

    const std::vector<std::unique_ptr<Buffer<std::uint8_t>>>& masks() const noexcept { return masks_; }

private:
    std::size_t cells_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Buffer<std::uint8_t>>> masks_;
    std::vector<std::uint8_t*> free_;
};

// The rays of range h end on the perimeter of the square of half-side h:
// first the top and bottom sides, column by column (top end, then bottom
// end), then the left and right sides, row by row between the corners.
// Returns ray i's end point as offsets from the observer.
struct RayEnd {
    std::int64_t dr, dc;
};

RayEnd ray_end(std::int64_t h, std::int64_t i) {
    const std::int64_t across = 2 * (2 * h + 1);
    if (i < across) return {(i % 2) ? h : -h, -h + i / 2};
    i -= across;
    return {-h + 1 + i / 2, (i % 2) ? h : -h};
}

}  // namespace

core::Result<Raster<std::uint8_t>> viewshed(const Raster<double>& dem, const ViewshedParams& params) {
    auto located = locate_observer(dem, params);
    if (!located) return std::unexpected(located.error());
    const Sight sight = *located;
    if (sight.range > kMaxViewshedRayRange)
        return std::unexpected(Error::invalid_parameter(
            "max_radius", std::to_string(params.max_radius),
            "the ray range (max(rows, columns) when 0) may be at most " + std::to_string(kMaxViewshedRayRange) +
                " cells"));

    auto mask = empty_mask(dem, sight);
    const Box box(dem, sight.row, sight.col, sight.range);
    const auto h = static_cast<std::int64_t>(sight.range);
    const auto rays = static_cast<std::size_t>(8 * h);
    const double rows = static_cast<double>(dem.rows());
    const double cols = static_cast<double>(dem.cols());
    const double orow = static_cast<double>(sight.row);
    const double ocol = static_cast<double>(sight.col);
    const double cell_size = dem.cell_size();
    const double target_height = params.target_height;

    MaskPool pool(box.rows * box.cols);
    core::parallel_ranges(rays, std::max<std::size_t>(16, rays / 512), [&](std::size_t begin, std::size_t end) {
        std::uint8_t* seen = pool.take();
        for (std::size_t i = begin; i < end; ++i) {
            const RayEnd e = ray_end(h, static_cast<std::int64_t>(i));
            const double n = static_cast<double>(h);
            const double step_r = static_cast<double>(e.dr) / n;
            const double step_c = static_cast<double>(e.dc) / n;
            double steepest = -kInf;
            for (std::int64_t k = 1; k <= h; ++k) {
                const double kd = static_cast<double>(k);
                const double r = std::round(kd * step_r + orow);
                const double c = std::round(kd * step_c + ocol);
                if (c >= cols || r >= rows || r < 0.0 || c < 0.0) break;
                const auto ri = static_cast<std::size_t>(r);
                const auto ci = static_cast<std::size_t>(c);
                const double z = dem(ri, ci);
                if (std::isnan(z)) break;  // a missing cell hides the rest of the ray
                const double dy = r - orow;
                const double dx = c - ocol;
                const double d = std::sqrt(dy * dy + dx * dx) * cell_size;
                if (d < kMinDistance) continue;
                const double g = ((z + target_height) - sight.eye) / d;
                if (g >= steepest) {
                    seen[box.index(ri, ci)] = 1;
                    steepest = g;
                }
            }
        }
        pool.give_back(seen);
    });

    // A cell is visible when any ray saw it: the union of the workers' masks.
    std::span<std::uint8_t> out = mask.mutable_data();
    const auto& masks = pool.masks();
    core::parallel_for(box.rows, core::row_grain(box.cols), [&](std::size_t r) {
        std::uint8_t* row = out.data() + (box.top + r) * dem.cols() + box.left;
        for (const auto& m : masks) {
            const std::uint8_t* src = m->data() + r * box.cols;
            for (std::size_t c = 0; c < box.cols; ++c) row[c] |= src[c];
        }
    });
    return mask;
}

core::Result<Raster<std::uint8_t>> viewshed_xdraw(const Raster<double>& dem, const ViewshedParams& params) {
    auto located = locate_observer(dem, params);
    if (!located) return std::unexpected(located.error());
    const Sight sight = *located;

    auto mask = empty_mask(dem, sight);
    std::span<std::uint8_t> seen = mask.mutable_data();
    // A zero max_radius takes in every cell of the grid; otherwise the range
    // is the disc of that radius.
    const bool whole_grid = params.max_radius == 0;
    const double radius = static_cast<double>(params.max_radius);
    const Box box(dem, sight.row, sight.col, whole_grid ? std::max(dem.rows(), dem.cols()) : params.max_radius);
    Buffer<double> horizon(box.rows * box.cols, -kInf);
    const double cell_size = dem.cell_size();
    const double target_height = params.target_height;
    const std::size_t orow = sight.row;
    const std::size_t ocol = sight.col;

    auto in_range = [&](double s) { return whole_grid || radius >= std::sqrt(s); };

    // Decides cell (r, c) at row offset a and column offset b (not both 0)
    // once its neighbours toward the observer are decided.
    auto decide = [&](std::size_t r, std::size_t c, std::size_t a, std::size_t b, double s) {
        const double z = dem(r, c);
        if (std::isnan(z)) return;
        const double d = std::sqrt(s) * cell_size;
        if (d < kMinDistance) return;
        const std::size_t rn = a == 0 ? r : (r < orow ? r + 1 : r - 1);
        const std::size_t cn = b == 0 ? c : (c < ocol ? c + 1 : c - 1);
        double S, V, w;
        if (a < b) {
            S = horizon[box.index(r, cn)];
            V = r == orow ? S : horizon[box.index(rn, cn)];
            w = static_cast<double>(a) / static_cast<double>(b);
        } else {
            S = horizon[box.index(rn, c)];
            V = c == ocol ? S : horizon[box.index(rn, cn)];
            w = static_cast<double>(b) / static_cast<double>(a);
        }
        const double H = w <= 0.0 ? S : (w >= 1.0 ? V : V * w + (1.0 - w) * S);
        const double g = ((z + target_height) - sight.eye) / d;
        if (g >= H) {
            seen[r * dem.cols() + c] = 1;
            horizon[box.index(r, c)] = g;
        } else {
            horizon[box.index(r, c)] = H;
        }
    };

    // A cell's horizon needs only its up to three neighbours toward the
    // observer, all strictly nearer. Rows taken outward from the observer's
    // row, and within a row the columns outward from the observer's column,
    // decide every cell after them, which is all the nearest-first order
    // guarantees.
    auto sweep_row = [&](std::size_t r) {
        core::stop_point();
        const std::size_t a = r > orow ? r - orow : orow - r;
        const double aa = static_cast<double>(a) * static_cast<double>(a);
        if (a > 0) {
            if (!in_range(aa)) return;
            decide(r, ocol, a, 0, aa);
        }
        for (std::size_t c = ocol; c-- > box.left;) {
            const std::size_t b = ocol - c;
            const double s = aa + static_cast<double>(b) * static_cast<double>(b);
            if (!in_range(s)) break;
            decide(r, c, a, b, s);
        }
        for (std::size_t c = ocol + 1; c < box.left + box.cols; ++c) {
            const std::size_t b = c - ocol;
            const double s = aa + static_cast<double>(b) * static_cast<double>(b);
            if (!in_range(s)) break;
            decide(r, c, a, b, s);
        }
    };
    for (std::size_t r = orow + 1; r-- > box.top;) sweep_row(r);
    for (std::size_t r = orow + 1; r < box.top + box.rows; ++r) sweep_row(r);
    return mask;
}

}  // namespace velmora::terrain
