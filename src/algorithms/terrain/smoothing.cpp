#include "algorithms/terrain/smoothing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/fastmath.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"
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

namespace {

// The unit normal of a surface rising p per unit east and q per unit south.
[[gnu::always_inline]] inline SurfaceNormal normal_of_slopes(double p, double q) {
    const double m = std::sqrt((q * q + p * p) + 1.0);
    return {-p / m, -q / m, 1.0 / m};
}

}  // namespace

SurfaceNormal compute_normal(std::span<const double> grid, std::size_t row, std::size_t col, std::size_t rows,
                             std::size_t cols, double spacing) {
    if (col == 0 || col + 1 >= cols || row == 0 || row + 1 >= rows) return {0.0, 0.0, 1.0};
    const double* z = grid.data() + row * cols + col;
    return normal_of_slopes((z[1] - z[-1]) / (spacing + spacing),
                            (z[cols] - z[-static_cast<std::ptrdiff_t>(cols)]) / (spacing + spacing));
}

namespace {

// A cosine below which the C library's arccosine certainly exceeds the
// threshold T (radians), so that such pairs need no angle: arccos falls by at
// least 1 per unit of its argument, so 2^-30 below cos T lies 2^-30 beyond T,
// far more than the errors of either function. -inf (no shortcut) where T is
// not an angle between 0 and pi.
double rejection_cosine(double threshold) {
    if (!(threshold > 0.0 && threshold < 3.0)) return -std::numeric_limits<double>::infinity();
    return std::cos(threshold) - 0x1p-30;
}

// The weight of a pair left out of a window (angle beyond the threshold,
// neighbour off the interior or without a value).
constexpr double kRejected = -1.0;

// Everything an iteration shares.
struct Filter {
    std::size_t rows, cols;
    double spacing;
    std::uint64_t radius;
    double threshold;        // radians
    double angle_scale;      // (T + T) * T
    double surely_rejected;  // cosines below this give angles beyond the threshold
    std::size_t reach_r, reach_c;
    std::vector<double> spatial;  // exp(-(dr^2 + dc^2) / ((rho + rho) * rho)) by offset
    // The angular weights of the cosines 1 - k 2^-53, k < kSelfCosines: a
    // unit normal's dot product with itself is one of them on real terrain.
    static constexpr std::size_t kSelfCosines = 8;
    double self_weight[kSelfCosines];

    Filter(const core::Raster<double>& dem, const FeaturePreservingParams& p)
        : rows(dem.rows()), cols(dem.cols()), spacing(dem.cell_size()), radius(p.radius),
          threshold(p.threshold * 0.017453292519943295),
          angle_scale((threshold + threshold) * threshold),
          surely_rejected(rejection_cosine(threshold)),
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
        for (std::size_t k = 0; k < kSelfCosines; ++k) self_weight[k] = 1.0 - static_cast<double>(k) * 0x1p-53;
        core::acos_gaussian_each(self_weight, threshold, angle_scale, kRejected, self_weight);
    }

    [[gnu::always_inline]] double spatial_weight(std::ptrdiff_t dr, std::ptrdiff_t dc) const {
        return spatial[static_cast<std::size_t>(dr + static_cast<std::ptrdiff_t>(reach_r)) * (2 * reach_c + 1) +
                       static_cast<std::size_t>(dc + static_cast<std::ptrdiff_t>(reach_c))];
    }
};

// The normals of the interior cells of grid rows [first, end), computed once
// per iteration for every window that reaches them; one array per component.
class NormalRows {
public:
    [[gnu::always_inline]] NormalRows(const Filter& f, std::span<const double> grid, std::size_t first,
                                      std::size_t end)
        : first_(first), cols_(f.cols),
          x_(core::thread_scratch<struct FpsNormalX, double>((end - first) * f.cols)),
          y_(core::thread_scratch<struct FpsNormalY, double>((end - first) * f.cols)),
          z_(core::thread_scratch<struct FpsNormalZ, double>((end - first) * f.cols)) {
        const double two_x = f.spacing + f.spacing;
        const std::size_t interior_end = cols_ > 0 ? cols_ - 1 : 0;
        for (std::size_t r = first; r < end; ++r) {
            const double* up = grid.data() + (r - 1) * cols_;
            const double* mid = up + cols_;
            const double* down = mid + cols_;
            double* __restrict nx = x(r);
            double* __restrict ny = y(r);
            double* __restrict nz = z(r);
#pragma omp simd
            for (std::size_t c = 1; c < interior_end; ++c) {
                const SurfaceNormal n = normal_of_slopes((mid[c + 1] - mid[c - 1]) / two_x, (down[c] - up[c]) / two_x);
                nx[c] = n.nx;
                ny[c] = n.ny;
                nz[c] = n.nz;
            }
        }
    }

    [[gnu::always_inline]] double* x(std::size_t r) const { return x_.data() + (r - first_) * cols_; }
    [[gnu::always_inline]] double* y(std::size_t r) const { return y_.data() + (r - first_) * cols_; }
    [[gnu::always_inline]] double* z(std::size_t r) const { return z_.data() + (r - first_) * cols_; }
    [[gnu::always_inline]] SurfaceNormal at(std::size_t r, std::size_t c) const { return {x(r)[c], y(r)[c], z(r)[c]}; }

private:
    std::size_t first_, cols_;
    std::span<double> x_, y_, z_;
};

// The cosine of the angle between two unit normals, held to [-1, 1]; NaN
// when either is NaN (the comparisons keep NaN, so a neighbour with an
// undefined normal is not rejected by the angle test and spoils the sums
// instead). The same bits whichever normal comes first.
[[gnu::always_inline]] inline double clamped_dot(double ux, double uy, double uz, double nx, double ny, double nz) {
    double dot = uz * nz + (ux * nx + uy * ny);
    dot = dot < -1.0 ? -1.0 : dot;
    return dot > 1.0 ? 1.0 : dot;
}

// The Gaussian of the angle between two normals, or kRejected when the angle
// exceeds the threshold. An undefined (NaN) angle is not rejected: its NaN
// weight spoils the sums, and the cell falls back to its own normal.
double angular_weight(const Filter& f, const SurfaceNormal& u, const SurfaceNormal& n) {
    const double theta = std::acos(clamped_dot(u.nx, u.ny, u.nz, n.nx, n.ny, n.nz));
    if (theta > f.threshold) return kRejected;
    return std::exp(-(theta * theta) / f.angle_scale);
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
};

// The normalised sum, or u where nothing (or NaN) was gathered.
SurfaceNormal normal_or(const NormalSum& s, const SurfaceNormal& u) {
    const double norm = std::sqrt((s.x * s.x + s.y * s.y) + s.z * s.z);
    if (s.weight > 0.0 && norm > 2.220446049250313e-16) return {s.x / norm, s.y / norm, s.z / norm};
    return u;
}

// The smoothed normal of interior cell (r, c), every angle computed afresh:
// for windows too wide to keep the weights of their pairs.
SurfaceNormal smoothed_normal(const Filter& f, const double* grid, const NormalRows& normals, std::size_t r,
                              std::size_t c) {
    const SurfaceNormal u = normals.at(r, c);
    const core::OffsetRange rr = core::clip_offsets(f.radius, r, 1, f.rows - 2);
    const core::OffsetRange cc = core::clip_offsets(f.radius, c, 1, f.cols - 2);
    NormalSum sum;
    for (std::ptrdiff_t dr = rr.lo; dr <= rr.hi; ++dr) {
        for (std::ptrdiff_t dc = cc.lo; dc <= cc.hi; ++dc) {
            if (std::isnan(grid[(r + dr) * f.cols + c + dc])) continue;
            const SurfaceNormal n = normals.at(r + dr, c + dc);
            const double angular = angular_weight(f, u, n);
            if (angular != kRejected) sum.add(angular, f.spatial_weight(dr, dc), n);
        }
    }
    return normal_or(sum, u);
}

// Eight cells side by side, for sums kept in registers.
using V8 = core::Simd<8>;
using Lanes = V8::Vec;
using LaneMask = V8::Mask;
constexpr std::size_t kBlocks = 2;  // vectors of sums per block of cells

// The angular weights of every pair of cells of a small window, each pair
// computed once: the dot product, hence the angle, of two normals is the same
// bits whichever of the two is the centre. Each row keeps, per slot, the
// weights of its cells' own normals (slot 0) and of one forward neighbour
// offset (later in row-major order); backward weights are the neighbours'
// forward ones. A pair that does not take part (a neighbour off the interior
// or without a value) or whose angle exceeds the threshold holds kRejected.
// Rows stay in a ring for as long as windows reach them; a row's angles and
// Gaussians are computed together, a tile of columns at a time, by the
// vectorised acos and exp (the C library's values). Pairs whose cosine alone
// shows the angle beyond the threshold skip both; a cell's pair with itself
// takes its weight from the filter's table.
class PairWeights {
public:
    static constexpr std::size_t kMaxReach = 4;
    // The lowest cosine of the self-pair table, 1 - 7 2^-53.
    static constexpr double kSelfTableLow = 1.0 - static_cast<double>(Filter::kSelfCosines - 1) * 0x1p-53;

    [[gnu::always_inline]] PairWeights(const Filter& f, const double* grid, const NormalRows& normals)
        : f_(f), grid_(grid), normals_(normals), kr_(f.reach_r), kc_(f.reach_c),
          slots_(1 + kc_ + kr_ * (2 * kc_ + 1)),
          ring_(core::thread_scratch<struct FpsPairs, double>((kr_ + 1) * slots_ * f.cols)),
          cosines_(core::thread_scratch<struct FpsCosines, double>(f.cols)) {}

    // The weights of the pairs that interior row r starts.
    [[gnu::always_inline]] void add_row(std::size_t r) {
        const std::size_t cols = f_.cols;
        const double* z = grid_ + r * cols;
        // Tiles of columns, slot by slot within a tile, so that the row's own
        // normals and a slot's arrays stay in the first-level cache through
        // its cosines, angles and Gaussians.
        constexpr std::size_t kTile = 512;
        for (std::size_t t0 = 0; t0 < cols; t0 += kTile) {
            const std::size_t t1 = std::min(cols, t0 + kTile);
            for (std::size_t k = 0; k < slots_; ++k) add_tile(r, z, k, t0, t1);
        }
    }

    // The weights of slot k of row r for the columns [t0, t1).
    [[gnu::always_inline]] void add_tile(std::size_t r, const double* z, std::size_t k, std::size_t t0,
                                         std::size_t t1) {
        const std::size_t cols = f_.cols;
        const auto [dr, dc] = offset(k);
        double* weight = row_block(r) + k * cols;  // 1 where the pair takes part, until the weights replace it
        double* cosine = cosines_.data();          // then the pairs' Gaussians
        const auto nr = static_cast<std::ptrdiff_t>(r) + dr;
        if (nr > static_cast<std::ptrdiff_t>(f_.rows) - 2) {
            std::fill(weight + t0, weight + t1, kRejected);
            return;
        }
        // Cells c of the interior whose neighbour c + dc is interior too
        // (none on grids too narrow for the offset); the others take no
        // part, and their cosine 1 needs no angle.
        const auto from = static_cast<std::ptrdiff_t>(t0), to = static_cast<std::ptrdiff_t>(t1) - 1;
        const std::ptrdiff_t lo = std::max<std::ptrdiff_t>({from, 1, 1 - dc});
        const std::ptrdiff_t hi = std::min<std::ptrdiff_t>({to, static_cast<std::ptrdiff_t>(cols) - 2,
                                                            static_cast<std::ptrdiff_t>(cols) - 2 - dc});
        const auto begin = static_cast<std::size_t>(std::min(lo, to + 1));
        const auto end = static_cast<std::size_t>(std::max(hi + 1, lo));
        std::fill(cosine + t0, cosine + begin, 1.0);
        std::fill(weight + t0, weight + begin, 0.0);
        std::fill(cosine + std::min(end, t1), cosine + t1, 1.0);
        std::fill(weight + std::min(end, t1), weight + t1, 0.0);
        const double* ux = normals_.x(r);
        const double* uy = normals_.y(r);
        const double* uz = normals_.z(r);
        const double* nx = normals_.x(nr) + dc;
        const double* ny = normals_.y(nr) + dc;
        const double* nz = normals_.z(nr) + dc;
        const double* zn = grid_ + nr * cols + dc;
        std::size_t outside_table = 0;  // (the cell itself) cosines beyond the self-pair table
#pragma omp simd reduction(+ : outside_table)
        for (std::ptrdiff_t c = lo; c <= hi; ++c) {
            const double dot = clamped_dot(ux[c], uy[c], uz[c], nx[c], ny[c], nz[c]);
            const bool take = (z[c] == z[c]) & (zn[c] == zn[c]) & !(dot < f_.surely_rejected);
            cosine[c] = take ? dot : 1.0;
            weight[c] = take ? 1.0 : 0.0;
            outside_table += take & !(dot >= kSelfTableLow) ? 1 : 0;
        }
        if (k == 0 && outside_table == 0) {
            // Each cosine is 1 - j 2^-53 with j < 8 (exact for cosines near
            // one): its weight from the table. (Whole vectors: a loop over
            // lanes would become branches over the table's few values.)
            const double* table = f_.self_weight;
            const auto self = [&](Lanes cos, LaneMask taking) {
                const Lanes j = ((Lanes{} + 1.0) - cos) * 0x1p53;
                Lanes w = Lanes{} + table[0];
                for (std::size_t t = 1; t < Filter::kSelfCosines; ++t)
                    w = j == static_cast<double>(t) ? Lanes{} + table[t] : w;
                return taking ? w : Lanes{} + kRejected;
            };
            std::size_t c = t0;
            for (; c + 8 <= t1; c += 8) V8::store(weight + c, self(V8::load(cosine + c), V8::load(weight + c) != 0.0));
            for (; c < t1; ++c) {
                const double j = (1.0 - cosine[c]) * 0x1p53;
                double w = table[0];
                for (std::size_t t = 1; t < Filter::kSelfCosines; ++t)
                    if (j == static_cast<double>(t)) w = table[t];
                weight[c] = weight[c] != 0.0 ? w : kRejected;
            }
            return;
        }
        const std::span<double> tile(cosine + t0, t1 - t0);
        core::acos_gaussian_each(tile, f_.threshold, f_.angle_scale, kRejected, tile);
#pragma omp simd
        for (std::size_t c = t0; c < t1; ++c) weight[c] = weight[c] != 0.0 ? cosine[c] : kRejected;
    }

    // The window sums of the interior cells of row r, in window order: the
    // sums of the weighted normals and of the weights. Rows r - reach .. r
    // must have been added.
    [[gnu::always_inline]] void add_windows(std::size_t r, std::span<double> sx, std::span<double> sy, std::span<double> sz,
                     std::span<double> sw) const {
        const auto rows = static_cast<std::ptrdiff_t>(f_.rows), cols = static_cast<std::ptrdiff_t>(f_.cols);
        const auto kr = static_cast<std::ptrdiff_t>(kr_), kc = static_cast<std::ptrdiff_t>(kc_);
        // The offsets whose row lies in the interior, in window order, with
        // their arrays shifted so that index c serves cell c.
        constexpr std::size_t kMaxOffsets = (2 * kMaxReach + 1) * (2 * kMaxReach + 1);
        const double* w[kMaxOffsets];
        const double* nx[kMaxOffsets];
        const double* ny[kMaxOffsets];
        const double* nz[kMaxOffsets];
        double spatial[kMaxOffsets];
        std::ptrdiff_t shift[kMaxOffsets];
        std::size_t n = 0;
        for (std::ptrdiff_t dr = -kr; dr <= kr; ++dr) {
            const std::ptrdiff_t nr = static_cast<std::ptrdiff_t>(r) + dr;
            if (nr < 1 || nr > rows - 2) continue;
            const auto row = static_cast<std::size_t>(nr);
            for (std::ptrdiff_t dc = -kc; dc <= kc; ++dc, ++n) {
                const bool forward = dr > 0 || (dr == 0 && dc >= 0);
                // Weight of (c, c + dc): this row's slot, or the neighbour's mirrored one.
                w[n] = forward ? row_block(r) + slot(dr, dc) * f_.cols : row_block(row) + slot(-dr, -dc) * f_.cols + dc;
                nx[n] = normals_.x(row) + dc;
                ny[n] = normals_.y(row) + dc;
                nz[n] = normals_.z(row) + dc;
                spatial[n] = f_.spatial_weight(dr, dc);
                shift[n] = dc;
            }
        }
        // Cells whose every offset lands in the interior keep their four
        // sums in registers across the window; the few cells within reach of
        // the frame add offset by offset, each over the cells it reaches.
        const std::ptrdiff_t inner_lo = 1 + kc, inner_hi = cols - 2 - kc;
        const auto edge = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
            if (to < from) return;
            for (std::ptrdiff_t c = from; c <= to; ++c) sx[c] = sy[c] = sz[c] = sw[c] = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(from, 1 - shift[k]);
                const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(to, cols - 2 - shift[k]);
                if (lo <= hi)
                    add_offset(w[k], nx[k], ny[k], nz[k], spatial[k], sx.data(), sy.data(), sz.data(), sw.data(),
                               static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
            }
        };
        if (inner_hi < inner_lo) {
            edge(1, cols - 2);
            return;
        }
        edge(1, inner_lo - 1);
        edge(inner_hi + 1, cols - 2);
        // Blocks of kBlocks x 8 cells, whose sums stay in vector registers
        // while the offsets are added (each lane adds exactly what a lone
        // cell would; a pair left out adds +0.0); the last cells as an edge.
        constexpr std::ptrdiff_t kBlock = kBlocks * 8;
        std::ptrdiff_t c0 = inner_lo;
        for (; c0 + kBlock - 1 <= inner_hi; c0 += kBlock) {
            Lanes x[kBlocks] = {}, y[kBlocks] = {}, z[kBlocks] = {}, total[kBlocks] = {};
            for (std::size_t k = 0; k < n; ++k) {
                const double s = spatial[k];
                for (std::size_t u = 0; u < kBlocks; ++u) {
                    const std::ptrdiff_t c = c0 + static_cast<std::ptrdiff_t>(8 * u);
                    const Lanes wk = V8::load(w[k] + c);
                    const LaneMask take = wk != kRejected;
                    const Lanes weight = wk * s;
                    x[u] += V8::keep(weight * V8::load(nx[k] + c), take);
                    y[u] += V8::keep(weight * V8::load(ny[k] + c), take);
                    z[u] += V8::keep(weight * V8::load(nz[k] + c), take);
                    total[u] += V8::keep(weight, take);
                }
            }
            for (std::size_t u = 0; u < kBlocks; ++u) {
                const std::ptrdiff_t c = c0 + static_cast<std::ptrdiff_t>(8 * u);
                V8::store(sx.data() + c, x[u]);
                V8::store(sy.data() + c, y[u]);
                V8::store(sz.data() + c, z[u]);
                V8::store(sw.data() + c, total[u]);
            }
        }
        edge(c0, inner_hi);
    }

private:
    // One offset of every window of a row: sums += (w s) n where w is not
    // kRejected. Adding +0.0 instead of skipping leaves the sums as they are
    // (they start at +0.0 and never become -0.0), so each cell still adds its
    // terms in window order.
    [[gnu::always_inline]] static void add_offset(const double* __restrict w, const double* __restrict nx, const double* __restrict ny,
                           const double* __restrict nz, double spatial, double* __restrict sx, double* __restrict sy,
                           double* __restrict sz, double* __restrict sw, std::size_t lo, std::size_t hi) {
#pragma omp simd
        for (std::size_t c = lo; c <= hi; ++c) {
            const bool take = w[c] != kRejected;
            const double weight = w[c] * spatial;
            sx[c] += take ? weight * nx[c] : 0.0;
            sy[c] += take ? weight * ny[c] : 0.0;
            sz[c] += take ? weight * nz[c] : 0.0;
            sw[c] += take ? weight : 0.0;
        }
    }

    // Slot 0 is the cell itself; then (0, 1 .. kc), then rows 1 .. kr with
    // columns -kc .. kc.
    [[gnu::always_inline]] std::size_t slot(std::ptrdiff_t dr, std::ptrdiff_t dc) const {
        if (dr == 0) return static_cast<std::size_t>(dc);
        return kc_ + static_cast<std::size_t>(dr - 1) * (2 * kc_ + 1) +
               static_cast<std::size_t>(dc + static_cast<std::ptrdiff_t>(kc_)) + 1;
    }
    [[gnu::always_inline]] std::pair<std::ptrdiff_t, std::ptrdiff_t> offset(std::size_t k) const {
        if (k <= kc_) return {0, static_cast<std::ptrdiff_t>(k)};
        const std::size_t rest = k - kc_ - 1;
        return {static_cast<std::ptrdiff_t>(rest / (2 * kc_ + 1)) + 1,
                static_cast<std::ptrdiff_t>(rest % (2 * kc_ + 1)) - static_cast<std::ptrdiff_t>(kc_)};
    }
    [[gnu::always_inline]] double* row_block(std::size_t r) const { return ring_.data() + (r % (kr_ + 1)) * slots_ * f_.cols; }

    const Filter& f_;
    const double* grid_;
    const NormalRows& normals_;
    std::size_t kr_, kc_, slots_;
    std::span<double> ring_, cosines_;
};

// The smoothed normals of a row's interior cells from their window sums, in
// place: the normalised sum, or the cell's own normal u where nothing (or
// NaN) was gathered.
[[gnu::always_inline]] inline void finish_normals(std::span<double> sx, std::span<double> sy, std::span<double> sz, std::span<const double> sw,
                    const double* ux, const double* uy, const double* uz) {
    const std::size_t interior_end = sx.empty() ? 0 : sx.size() - 1;
#pragma omp simd
    for (std::size_t c = 1; c < interior_end; ++c) {
        const double norm = std::sqrt((sx[c] * sx[c] + sy[c] * sy[c]) + sz[c] * sz[c]);
        const bool gathered = (sw[c] > 0.0) & (norm > 2.220446049250313e-16);
        sx[c] = gathered ? sx[c] / norm : ux[c];
        sy[c] = gathered ? sy[c] / norm : uy[c];
        sz[c] = gathered ? sz[c] / norm : uz[c];
    }
}

// The new elevations of interior row r: each cell of value z0 moved towards
// the plane of its smoothed normal n through its eight non-NaN neighbours v,
// by the mean of ((dc x) nx + (dr x) ny) + (v - z0) nz, in neighbour order.
// Cells without a value, or with a NaN among their four direct neighbours
// (no normal of their own), keep their value. As in the window sums, a
// missing neighbour adds +0.0, which leaves the sum as it is.
[[gnu::always_inline]] inline void move_row(const Filter& f, const double* grid, std::size_t r, std::span<const double> nx,
              std::span<const double> ny, std::span<const double> nz, double* __restrict out) {
    const std::size_t cols = f.cols;
    const double* up = grid + (r - 1) * cols;
    const double* mid = up + cols;
    const double* down = mid + cols;
    const double* rows3[3] = {up, mid, down};
    const std::size_t interior_end = cols > 0 ? cols - 1 : 0;
#pragma omp simd
    for (std::size_t c = 1; c < interior_end; ++c) {
        const double z0 = mid[c];
        double sum = 0.0, count = 0.0;
        for (int dr = -1; dr <= 1; ++dr) {
            for (int dc = -1; dc <= 1; ++dc) {
                if (dr == 0 && dc == 0) continue;
                const double v = rows3[dr + 1][c + dc];
                const bool present = v == v;
                const double term = ((static_cast<double>(dc) * f.spacing) * nx[c] +
                                     (static_cast<double>(dr) * f.spacing) * ny[c]) +
                                    (v - z0) * nz[c];
                sum += present ? term : 0.0;
                count += present ? 1.0 : 0.0;
            }
        }
        const double moved = count > 0.0 ? z0 + sum / count : z0;
        const bool keep = (z0 != z0) | (up[c] != up[c]) | (down[c] != down[c]) | (mid[c - 1] != mid[c - 1]) |
                          (mid[c + 1] != mid[c + 1]);
        out[c] = keep ? z0 : moved;
    }
}

// Rows [r0, r1) of one iteration from `current` into `next`; true when some
// cell of them changed. The band computes the normals (and pair weights) of
// the rows its windows reach, so bands are independent. Compiled once per
// vector instruction set: every loop of the band is vectorised, with the
// same operations in each lane.
[[gnu::always_inline]] inline bool smooth_band(const Filter* filter, const double* grid, double* next,
                                               std::size_t r0, std::size_t r1) {
    const Filter& f = *filter;
    const std::size_t rows = f.rows, cols = f.cols;
    const bool by_pairs = f.reach_r <= PairWeights::kMaxReach && f.reach_c <= PairWeights::kMaxReach;
    const std::size_t first = std::max<std::size_t>(1, r0 > f.reach_r ? r0 - f.reach_r : 0);
    const std::size_t end = std::min(rows > 0 ? rows - 1 : 0, r1 + f.reach_r);
    const NormalRows normals(f, std::span<const double>(grid, rows * cols), std::min(first, end), end);
    std::optional<PairWeights> pairs;
    if (by_pairs) {
        pairs.emplace(f, grid, normals);
        for (std::size_t r = first; r < std::min(r0, end); ++r) pairs->add_row(r);
    }
    const auto sums = core::thread_scratch<struct FpsSums, double>(4 * cols);
    bool changed = false;
    for (std::size_t r = r0; r < r1; ++r) {
        const double* in = grid + r * cols;
        double* out = next + r * cols;
        std::copy(in, in + cols, out);
        if (r == 0 || r + 1 >= rows) continue;
        const std::span<double> sx = sums.subspan(0, cols), sy = sums.subspan(cols, cols),
                                sz = sums.subspan(2 * cols, cols), sw = sums.subspan(3 * cols, cols);
        if (pairs) {
            pairs->add_row(r);
            pairs->add_windows(r, sx, sy, sz, sw);
            finish_normals(sx, sy, sz, sw, normals.x(r), normals.y(r), normals.z(r));
        } else {
            for (std::size_t c = 1; c + 1 < cols; ++c) {
                const SurfaceNormal n = smoothed_normal(f, grid, normals, r, c);
                sx[c] = n.nx;
                sy[c] = n.ny;
                sz[c] = n.nz;
            }
        }
        move_row(f, grid, r, sx, sy, sz, out);
        changed = changed || std::memcmp(in, out, cols * sizeof(double)) != 0;
    }
    return changed;
}

// One iteration from `current` into `next`; true when some cell changed.
bool iterate(const Filter& f, std::span<const double> current, std::span<double> next) {
    if (current.empty()) return false;  // no cells, nothing to move (and no row to compare)
    static const auto band_kernel = core::IsaVariants<&smooth_band>::pick();
    std::atomic<bool> changed{false};
    // Bands of rows share the normals (and pair weights) of the rows their
    // windows reach; a band of at least 32 rows per unit of reach keeps the
    // rows computed twice, at band edges, to a few per cent.
    const std::size_t band = std::max<std::size_t>(core::row_grain(f.cols), 32 * std::min<std::size_t>(f.reach_r, 64));
    core::parallel_ranges(f.rows, band, [&](std::size_t r0, std::size_t r1) {
        if (band_kernel(&f, current.data(), next.data(), r0, r1)) changed.store(true, std::memory_order_relaxed);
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
