#include "algorithms/terrain/smoothing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/parallel.hpp"
#include "core/vectorize.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

using core::kNaN;

namespace {

// How far along an axis of `length` cells an offset can still land on it.
std::size_t reach_on(std::uint64_t radius, std::size_t length) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(radius, length ? length - 1 : 0));
}

// --- Gaussian smoothing ---------------------------------------------------------

// The weights of offsets -reach .. reach, in that order, of the kernel of
// `radius`: exp(-d^2 / ((sigma * 2) * sigma)), not normalised. Offsets
// beyond `reach` never land on the grid, so their weights are not needed,
// however large the radius. When sigma is so small that 2 sigma^2 underflows
// to 0, the centre's exponent is -0 / 0: its weight is exp(-0) = 1, so the
// filter returns its input, as it does for every sigma small enough.
std::vector<double> gaussian_weights(std::uint64_t radius, double sigma, std::size_t reach) {
    const double s = (sigma > 0.0 || std::isnan(sigma)) ? sigma : static_cast<double>(radius) * 0.5;
    const double two_s2 = (s * 2.0) * s;
    std::vector<double> weights(2 * reach + 1);
    for (std::size_t k = 0; k < weights.size(); ++k) {
        const double d = static_cast<double>(static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(reach));
        weights[k] = (d == 0.0 && two_s2 == 0.0) ? 1.0 : std::exp(-(d * d) / two_s2);
    }
    return weights;
}

// One tap of the kernel over a run of cells: sum[c] += w * src[c] and
// weight[c] += w where src[c] is not NaN. Adding +0.0 for a NaN cell is the
// same as skipping it: the sums start at +0.0 and can never become -0.0.
[[gnu::always_inline]] inline void add_tap(const double* __restrict src, double w, double* __restrict sum,
                                           double* __restrict weight, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) {
        const double v = src[c];
        const bool present = v == v;
        sum[c] += present ? w * v : 0.0;
        weight[c] += present ? w : 0.0;
    }
}

// Row sums of one pass: taps in offset order, so that each cell adds its
// terms in that order whatever the vector width.
struct RowSums {
    std::span<double> sum, weight;

    explicit RowSums(std::size_t cols)
        : sum(core::thread_scratch<struct GaussSum, double>(cols)),
          weight(core::thread_scratch<struct GaussWeight, double>(cols)) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(weight.begin(), weight.end(), 0.0);
    }

    // The smoothed row: NaN where the centre `centre[c]` is NaN or no weight
    // was gathered.
    void finish(const double* centre, std::span<double> out) const {
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c] = std::isnan(centre[c]) ? kNaN : (weight[c] > 0.0 ? sum[c] / weight[c] : kNaN);
    }
};

core::Raster<double> horizontal_pass(const core::Raster<double>& dem, const std::vector<double>& weights,
                                     std::size_t reach) {
    const auto tap = core::IsaVariants<add_tap>::pick();
    const std::size_t cols = dem.cols();
    const auto span = static_cast<std::ptrdiff_t>(reach_on(reach, cols));
    return core::map_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        const double* row = dem.row(r);
        RowSums sums(cols);
        for (std::ptrdiff_t d = -span; d <= span; ++d) {
            // Columns c whose neighbour c + d lies on the row.
            const std::size_t lo = d < 0 ? static_cast<std::size_t>(-d) : 0;
            const std::size_t hi = d > 0 ? cols - static_cast<std::size_t>(d) : cols;
            tap(row + lo + d, weights[reach + d], sums.sum.data() + lo, sums.weight.data() + lo, hi - lo);
        }
        sums.finish(row, out);
    });
}

core::Raster<double> vertical_pass(const core::Raster<double>& across, const std::vector<double>& weights,
                                   std::size_t reach) {
    const auto tap = core::IsaVariants<add_tap>::pick();
    const std::size_t rows = across.rows(), cols = across.cols();
    const core::OffsetRange unused{};
    (void)unused;
    return core::map_rows(across, kNaN, [&](std::size_t r, std::span<double> out) {
        const core::OffsetRange taps = core::clip_offsets(reach, r, 0, rows - 1);
        RowSums sums(cols);
        for (std::ptrdiff_t d = taps.lo; d <= taps.hi; ++d)
            tap(across.row(r + d), weights[reach + d], sums.sum.data(), sums.weight.data(), cols);
        sums.finish(across.row(r), out);
    });
}

}  // namespace

core::Result<core::Raster<double>> gaussian_smoothing(const core::Raster<double>& dem, std::uint64_t radius,
                                                      double sigma) {
    if (radius == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    const std::size_t reach = reach_on(radius, std::max(dem.rows(), dem.cols()));
    const std::vector<double> weights = gaussian_weights(radius, sigma, reach);
    return vertical_pass(horizontal_pass(dem, weights, reach), weights, reach);
}

// --- Feature-preserving smoothing ---------------------------------------------------

SurfaceNormal compute_normal(std::span<const double> grid, std::size_t row, std::size_t col, std::size_t rows,
                             std::size_t cols, double spacing) {
    if (col == 0 || col + 1 >= cols || row == 0 || row + 1 >= rows) return {0.0, 0.0, 1.0};
    const double* z = grid.data() + row * cols + col;
    const double p = (z[1] - z[-1]) / (spacing + spacing);
    const double q = (z[cols] - z[-static_cast<std::ptrdiff_t>(cols)]) / (spacing + spacing);
    const double m = std::sqrt((q * q + p * p) + 1.0);
    return {-p / m, -q / m, 1.0 / m};
}

namespace {

// Everything an iteration shares.
struct Filter {
    std::size_t rows, cols;
    double spacing;
    std::uint64_t radius;
    double threshold;        // radians
    double angle_scale;      // (T + T) * T
    std::size_t reach_r, reach_c;
    std::vector<double> spatial;  // exp(-(dr^2 + dc^2) / ((rho + rho) * rho)) by offset

    Filter(const core::Raster<double>& dem, const FeaturePreservingParams& p)
        : rows(dem.rows()), cols(dem.cols()), spacing(dem.cell_size()), radius(p.radius),
          threshold(p.threshold * 0.017453292519943295),
          angle_scale((threshold + threshold) * threshold),
          reach_r(reach_on(p.radius, rows)), reach_c(reach_on(p.radius, cols)),
          spatial((2 * reach_r + 1) * (2 * reach_c + 1)) {
        const double rho = static_cast<double>(p.radius);
        const double scale = (rho + rho) * rho;
        for (std::size_t i = 0; i <= 2 * reach_r; ++i) {
            for (std::size_t j = 0; j <= 2 * reach_c; ++j) {
                const double dr = static_cast<double>(static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(reach_r));
                const double dc = static_cast<double>(static_cast<std::ptrdiff_t>(j) - static_cast<std::ptrdiff_t>(reach_c));
                spatial[i * (2 * reach_c + 1) + j] = std::exp(-(dr * dr + dc * dc) / scale);
            }
        }
    }

    double spatial_weight(std::ptrdiff_t dr, std::ptrdiff_t dc) const {
        return spatial[static_cast<std::size_t>(dr + static_cast<std::ptrdiff_t>(reach_r)) * (2 * reach_c + 1) +
                       static_cast<std::size_t>(dc + static_cast<std::ptrdiff_t>(reach_c))];
    }
};

// The normals of the interior cells of grid rows [first, end), computed once
// per iteration for every window that reaches them.
class NormalRows {
public:
    NormalRows(const Filter& f, std::span<const double> grid, std::size_t first, std::size_t end)
        : first_(first), cols_(f.cols),
          store_(core::thread_scratch<struct FpsNormals, SurfaceNormal>((end - first) * f.cols)) {
        for (std::size_t r = first; r < end; ++r)
            for (std::size_t c = 1; c + 1 < f.cols; ++c)
                store_[(r - first) * cols_ + c] = compute_normal(grid, r, c, f.rows, f.cols, f.spacing);
    }

    const SurfaceNormal& at(std::size_t r, std::size_t c) const { return store_[(r - first_) * cols_ + c]; }

private:
    std::size_t first_, cols_;
    std::span<SurfaceNormal> store_;
};

// The angle between two unit normals; NaN when either is NaN (the clamp keeps
// NaN, so a neighbour with an undefined normal is not rejected by the angle
// test and spoils the sums instead).
double angle_between(const SurfaceNormal& u, const SurfaceNormal& n) {
    double dot = u.nz * n.nz + (u.nx * n.nx + u.ny * n.ny);
    if (dot < -1.0) dot = -1.0;
    if (dot > 1.0) dot = 1.0;
    return std::acos(dot);
}

// The smoothed normal of interior cell (r, c) with its own normal u.
SurfaceNormal smoothed_normal(const Filter& f, const double* grid, const NormalRows& normals, std::size_t r,
                              std::size_t c, const SurfaceNormal& u) {
    const core::OffsetRange rr = core::clip_offsets(f.radius, r, 1, f.rows - 2);
    const core::OffsetRange cc = core::clip_offsets(f.radius, c, 1, f.cols - 2);
    double sx = 0.0, sy = 0.0, sz = 0.0, weight = 0.0;
    for (std::ptrdiff_t dr = rr.lo; dr <= rr.hi; ++dr) {
        const std::size_t nr = r + dr;
        const double* row = grid + nr * f.cols;
        for (std::ptrdiff_t dc = cc.lo; dc <= cc.hi; ++dc) {
            const std::size_t nc = c + dc;
            if (std::isnan(row[nc])) continue;
            const SurfaceNormal& n = normals.at(nr, nc);
            const double theta = angle_between(u, n);
            if (theta > f.threshold) continue;
            const double w = std::exp(-(theta * theta) / f.angle_scale) * f.spatial_weight(dr, dc);
            sx += w * n.nx;
            sy += w * n.ny;
            sz += w * n.nz;
            weight += w;
        }
    }
    const double norm = std::sqrt((sx * sx + sy * sy) + sz * sz);
    if (weight > 0.0 && norm > 2.220446049250313e-16) return {sx / norm, sy / norm, sz / norm};
    return u;
}

// The new elevation of interior cell (r, c) of value z0 (not NaN) moved
// towards the plane of normal n through its eight neighbours.
double moved_towards_plane(const Filter& f, const double* grid, std::size_t r, std::size_t c, double z0,
                           const SurfaceNormal& n) {
    double sum = 0.0, count = 0.0;
    for (std::ptrdiff_t dr = -1; dr <= 1; ++dr) {
        const double* row = grid + (r + dr) * f.cols;
        for (std::ptrdiff_t dc = -1; dc <= 1; ++dc) {
            if (dr == 0 && dc == 0) continue;
            const double v = row[c + dc];
            if (std::isnan(v)) continue;
            sum += ((static_cast<double>(dc) * f.spacing) * n.nx + (static_cast<double>(dr) * f.spacing) * n.ny) +
                   (v - z0) * n.nz;
            count += 1.0;
        }
    }
    return count > 0.0 ? z0 + sum / count : z0;
}

bool has_nan_direct_neighbour(const double* grid, std::size_t r, std::size_t c, std::size_t cols) {
    const double* z = grid + r * cols + c;
    return std::isnan(z[-1]) || std::isnan(z[1]) || std::isnan(z[-static_cast<std::ptrdiff_t>(cols)]) ||
           std::isnan(z[cols]);
}

// One iteration from `current` into `next`; true when some cell changed.
bool iterate(const Filter& f, std::span<const double> current, std::span<double> next) {
    const std::size_t rows = f.rows, cols = f.cols;
    std::atomic<bool> changed{false};
    // Bands of rows share the normals of the rows their windows reach.
    const std::size_t band = std::max<std::size_t>(core::row_grain(cols), 8 * std::min<std::size_t>(f.reach_r, 64));
    core::parallel_ranges(rows, band, [&](std::size_t r0, std::size_t r1) {
        const double* grid = current.data();
        const std::size_t first = std::max<std::size_t>(1, r0 > f.reach_r ? r0 - f.reach_r : 0);
        const std::size_t end = std::min(rows > 0 ? rows - 1 : 0, r1 + f.reach_r);
        const NormalRows normals(f, current, std::min(first, end), end);
        bool band_changed = false;
        for (std::size_t r = r0; r < r1; ++r) {
            const double* in = grid + r * cols;
            double* out = next.data() + r * cols;
            const bool frame_row = r == 0 || r + 1 >= rows;
            for (std::size_t c = 0; c < cols; ++c) {
                const double z0 = in[c];
                if (frame_row || c == 0 || c + 1 >= cols || std::isnan(z0) ||
                    has_nan_direct_neighbour(grid, r, c, cols)) {
                    out[c] = z0;
                    continue;
                }
                const SurfaceNormal& u = normals.at(r, c);
                out[c] = moved_towards_plane(f, grid, r, c, z0, smoothed_normal(f, grid, normals, r, c, u));
            }
            band_changed = band_changed || std::memcmp(in, out, cols * sizeof(double)) != 0;
        }
        if (band_changed) changed.store(true, std::memory_order_relaxed);
    });
    return changed.load();
}

}  // namespace

core::Result<core::Raster<double>> feature_preserving_smoothing(const core::Raster<double>& dem,
                                                                const FeaturePreservingParams& params) {
    if (params.radius == 0) return std::unexpected(core::Error::algorithm("Radius must be > 0"));
    if (params.iterations == 0) return std::unexpected(core::Error::algorithm("Iterations must be > 0"));
    const Filter filter(dem, params);
    core::Buffer<double> a(dem.size()), b(dem.size());
    std::span<const double> current = dem.data();
    for (std::uint64_t i = 0; i < params.iterations; ++i) {
        std::span<double> next = (i % 2 == 0) ? std::span<double>(a) : std::span<double>(b);
        const bool changed = iterate(filter, current, next);
        current = next;
        if (!changed) break;
    }
    // The final grid is whichever buffer the last iteration wrote.
    core::Buffer<double>& last = current.data() == a.data() ? a : b;
    auto result = dem.with_same_meta(std::move(last));
    result.set_nodata(kNaN);
    return result;
}

}  // namespace velmora::terrain
