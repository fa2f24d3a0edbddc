#include "algorithms/terrain/smoothing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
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

// The smoothed values of a run of n cells: for cell j, the taps' weighted
// sum of the non-NaN values src[k][j] over the sum of their weights, in tap
// order; NaN where centre[j] is NaN or no weight was gathered. The run is
// taken in pieces whose sums stay in the first-level cache while every tap is
// added across the piece, so each cell still adds its terms in tap order
// whatever the vector width. Adding +0.0 for a NaN value is the same as
// skipping it: the sums start at +0.0 and can never become -0.0.
[[gnu::always_inline]] inline void smooth_run(const double* const* src, const double* w, std::size_t taps,
                                              const double* __restrict centre, double* __restrict out,
                                              std::size_t n) {
    constexpr std::size_t kPiece = 512;
    double sum[kPiece], weight[kPiece];
    for (std::size_t j0 = 0; j0 < n; j0 += kPiece) {
        const std::size_t m = std::min(kPiece, n - j0);
        std::fill_n(sum, m, 0.0);
        std::fill_n(weight, m, 0.0);
        for (std::size_t k = 0; k < taps; ++k) {
            const double* __restrict v = src[k] + j0;
            const double wk = w[k];
            for (std::size_t j = 0; j < m; ++j) {
                const bool present = v[j] == v[j];
                sum[j] += present ? wk * v[j] : 0.0;
                weight[j] += present ? wk : 0.0;
            }
        }
        for (std::size_t j = 0; j < m; ++j)
            out[j0 + j] = centre[j0 + j] != centre[j0 + j] ? kNaN : (weight[j] > 0.0 ? sum[j] / weight[j] : kNaN);
    }
}

using SmoothRun = core::IsaVariants<smooth_run>;

// Rows: each cell from the cells of its row within reach; near the ends of
// the row only the taps that land on it.
core::Raster<double> horizontal_pass(const core::Raster<double>& dem, const std::vector<double>& weights,
                                     std::size_t reach) {
    const auto run = SmoothRun::pick();
    const std::size_t cols = dem.cols();
    const std::size_t span = reach_on(reach, cols);
    const double* w = weights.data() + (reach - span);
    const std::size_t taps = 2 * span + 1;
    return core::map_rows(dem, kNaN, [&](std::size_t r, std::span<double> out) {
        const double* row = dem.row(r);
        const auto sources = core::thread_scratch<struct GaussTaps, const double*>(taps);
        const auto at_edge = [&](std::size_t c) {
            const core::OffsetRange in = core::clip_offsets(span, c, 0, cols - 1);
            for (std::ptrdiff_t d = in.lo; d <= in.hi; ++d) sources[d - in.lo] = row + c + d;
            run(sources.data(), w + (in.lo + static_cast<std::ptrdiff_t>(span)),
                static_cast<std::size_t>(in.hi - in.lo + 1), row + c, out.data() + c, 1);
        };
        // Columns whose every tap lands on the row, as one run.
        const std::size_t first = std::min(span, cols), last = cols > span ? cols - span : 0;
        for (std::size_t c = 0; c < first; ++c) at_edge(c);
        if (first < last) {
            for (std::size_t k = 0; k < taps; ++k) sources[k] = row + first + k - span;
            run(sources.data(), w, taps, row + first, out.data() + first, last - first);
        }
        for (std::size_t c = std::max(first, last); c < cols; ++c) at_edge(c);
    });
}

// Columns: each cell from the cells of its column within reach.
core::Raster<double> vertical_pass(const core::Raster<double>& across, const std::vector<double>& weights,
                                   std::size_t reach) {
    const auto run = SmoothRun::pick();
    const std::size_t rows = across.rows(), cols = across.cols();
    return core::map_rows(across, kNaN, [&](std::size_t r, std::span<double> out) {
        const core::OffsetRange in = core::clip_offsets(reach, r, 0, rows - 1);
        const auto taps = static_cast<std::size_t>(in.hi - in.lo + 1);
        const auto sources = core::thread_scratch<struct GaussTaps, const double*>(taps);
        for (std::ptrdiff_t d = in.lo; d <= in.hi; ++d) sources[d - in.lo] = across.row(r + d);
        run(sources.data(), weights.data() + (in.lo + static_cast<std::ptrdiff_t>(reach)), taps, across.row(r),
            out.data(), cols);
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

// The Gaussian of the angle between two normals, or kRejected when the angle
// exceeds the threshold. An undefined (NaN) angle is not rejected: its NaN
// weight spoils the sums, and the cell falls back to its own normal.
constexpr double kRejected = -1.0;

double angular_weight(const Filter& f, const SurfaceNormal& u, const SurfaceNormal& n) {
    const double theta = angle_between(u, n);
    if (theta > f.threshold) return kRejected;
    return std::exp(-(theta * theta) / f.angle_scale);
}

// A neighbour takes part when it lies inside the one-cell frame and has a value.
bool takes_part(const Filter& f, const double* grid, std::ptrdiff_t r, std::ptrdiff_t c) {
    const auto rows = static_cast<std::ptrdiff_t>(f.rows), cols = static_cast<std::ptrdiff_t>(f.cols);
    return r >= 1 && r <= rows - 2 && c >= 1 && c <= cols - 2 && !std::isnan(grid[r * cols + c]);
}

// Sums of the weighted normals of a window, in window order.
struct NormalSum {
    double x = 0.0, y = 0.0, z = 0.0, weight = 0.0;

    void add(double angular, double spatial, const SurfaceNormal& n) {
        const double w = angular * spatial;
        x += w * n.nx;
        y += w * n.ny;
        z += w * n.nz;
        weight += w;
    }

    // The normalised sum, or u where nothing (or NaN) was gathered.
    SurfaceNormal normal_or(const SurfaceNormal& u) const {
        const double norm = std::sqrt((x * x + y * y) + z * z);
        if (weight > 0.0 && norm > 2.220446049250313e-16) return {x / norm, y / norm, z / norm};
        return u;
    }
};

// The smoothed normal of interior cell (r, c), every angle computed afresh:
// for windows too wide to keep the weights of their pairs.
SurfaceNormal smoothed_normal(const Filter& f, const double* grid, const NormalRows& normals, std::size_t r,
                              std::size_t c) {
    const SurfaceNormal& u = normals.at(r, c);
    const core::OffsetRange rr = core::clip_offsets(f.radius, r, 1, f.rows - 2);
    const core::OffsetRange cc = core::clip_offsets(f.radius, c, 1, f.cols - 2);
    NormalSum sum;
    for (std::ptrdiff_t dr = rr.lo; dr <= rr.hi; ++dr) {
        for (std::ptrdiff_t dc = cc.lo; dc <= cc.hi; ++dc) {
            if (std::isnan(grid[(r + dr) * f.cols + c + dc])) continue;
            const SurfaceNormal& n = normals.at(r + dr, c + dc);
            const double angular = angular_weight(f, u, n);
            if (angular != kRejected) sum.add(angular, f.spatial_weight(dr, dc), n);
        }
    }
    return sum.normal_or(u);
}

// The angular weights of every pair of cells of a small window, each pair
// computed once: the dot product, hence the angle, of two normals is the same
// bits whichever of the two is the centre. Each cell keeps the weights of its
// own normal (slot 0) and of its forward neighbours (later in row-major
// order, one slot each); the backward ones are its neighbours' forward
// weights. Rows are kept in a ring as long as windows reach them.
class PairWeights {
public:
    static constexpr std::size_t kMaxReach = 4;

    PairWeights(const Filter& f, const double* grid, const NormalRows& normals)
        : f_(f), grid_(grid), normals_(normals), kr_(f.reach_r), kc_(f.reach_c),
          slots_(1 + kc_ + kr_ * (2 * kc_ + 1)),
          ring_(core::thread_scratch<struct FpsPairs, double>((kr_ + 1) * f.cols * slots_)) {}

    // Weights of the pairs that interior row r starts.
    void add_row(std::size_t r) {
        for (std::size_t c = 1; c + 1 < f_.cols; ++c) {
            if (std::isnan(grid_[r * f_.cols + c])) continue;
            const SurfaceNormal& u = normals_.at(r, c);
            double* w = cell(r, c);
            w[0] = angular_weight(f_, u, u);
            for (std::ptrdiff_t dr = 0; dr <= static_cast<std::ptrdiff_t>(kr_); ++dr) {
                const auto first = dr == 0 ? std::ptrdiff_t{1} : -static_cast<std::ptrdiff_t>(kc_);
                for (std::ptrdiff_t dc = first; dc <= static_cast<std::ptrdiff_t>(kc_); ++dc) {
                    const auto nr = static_cast<std::ptrdiff_t>(r + dr), nc = static_cast<std::ptrdiff_t>(c) + dc;
                    w[slot(dr, dc)] = takes_part(f_, grid_, nr, nc) ? angular_weight(f_, u, normals_.at(nr, nc))
                                                                     : kRejected;
                }
            }
        }
    }

    // The smoothed normal of interior cell (r, c): rows r - reach .. r must
    // have been added.
    SurfaceNormal smoothed_normal(std::size_t r, std::size_t c) const {
        const SurfaceNormal& u = normals_.at(r, c);
        const core::OffsetRange rr = core::clip_offsets(f_.radius, r, 1, f_.rows - 2);
        const core::OffsetRange cc = core::clip_offsets(f_.radius, c, 1, f_.cols - 2);
        NormalSum sum;
        for (std::ptrdiff_t dr = rr.lo; dr <= rr.hi; ++dr) {
            for (std::ptrdiff_t dc = cc.lo; dc <= cc.hi; ++dc) {
                const std::size_t nr = r + dr, nc = c + dc;
                if (std::isnan(grid_[nr * f_.cols + nc])) continue;
                const bool forward = dr > 0 || (dr == 0 && dc > 0);
                const double angular = dr == 0 && dc == 0 ? cell(r, c)[0]
                                       : forward          ? cell(r, c)[slot(dr, dc)]
                                                          : cell(nr, nc)[slot(-dr, -dc)];
                if (angular != kRejected) sum.add(angular, f_.spatial_weight(dr, dc), normals_.at(nr, nc));
            }
        }
        return sum.normal_or(u);
    }

private:
    std::size_t slot(std::ptrdiff_t dr, std::ptrdiff_t dc) const {
        if (dr == 0) return static_cast<std::size_t>(dc);
        return kc_ + static_cast<std::size_t>(dr - 1) * (2 * kc_ + 1) + static_cast<std::size_t>(dc + static_cast<std::ptrdiff_t>(kc_)) + 1;
    }
    double* cell(std::size_t r, std::size_t c) const { return ring_.data() + ((r % (kr_ + 1)) * f_.cols + c) * slots_; }

    const Filter& f_;
    const double* grid_;
    const NormalRows& normals_;
    std::size_t kr_, kc_, slots_;
    std::span<double> ring_;
};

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
        std::optional<PairWeights> pairs;
        if (f.reach_r <= PairWeights::kMaxReach && f.reach_c <= PairWeights::kMaxReach) {
            pairs.emplace(f, grid, normals);
            for (std::size_t r = first; r < std::min(r0, end); ++r) pairs->add_row(r);
        }
        bool band_changed = false;
        for (std::size_t r = r0; r < r1; ++r) {
            const double* in = grid + r * cols;
            double* out = next.data() + r * cols;
            const bool frame_row = r == 0 || r + 1 >= rows;
            if (pairs && !frame_row) pairs->add_row(r);
            for (std::size_t c = 0; c < cols; ++c) {
                const double z0 = in[c];
                if (frame_row || c == 0 || c + 1 >= cols || std::isnan(z0) ||
                    has_nan_direct_neighbour(grid, r, c, cols)) {
                    out[c] = z0;
                    continue;
                }
                const SurfaceNormal n =
                    pairs ? pairs->smoothed_normal(r, c) : smoothed_normal(f, grid, normals, r, c);
                out[c] = moved_towards_plane(f, grid, r, c, z0, n);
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
