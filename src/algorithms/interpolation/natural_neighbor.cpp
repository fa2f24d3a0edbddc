// The sample square is separable: its samples' x and y coordinates are two
// short lists, so the squared x and y distances from every sample column and
// row to every candidate are taken once per cell, and the distance of a
// sample to a candidate is one addition of the two, the very operations of
// the direct formula. The search for each sample's nearest candidate then
// runs across a row of samples in vector lanes, or, with AVX-512, across the
// candidates for the few samples that none of the eight nearest dismisses.
#include "algorithms/interpolation/natural_neighbor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "algorithms/interpolation/point_index.hpp"
#include "algorithms/interpolation/tiles.hpp"
#include "core/vectorize.hpp"

namespace velmora::interpolation {

namespace {

constexpr std::size_t kMaxSamples = 1023;
constexpr std::size_t kLanes = 8;
constexpr std::size_t kMaxStride = (kMaxSamples + kLanes - 1) / kLanes * kLanes;

// counts[j] += samples whose nearest candidate is j and that lie strictly
// nearer to the cell centre; returns the total. dx holds (px_j - sx_b)^2 in
// rows of `stride` >= s, dy holds (py_j - sy_a)^2 in rows of k, cx and cy
// the squared distances of the sample columns and rows from the centre (cx
// is +inf in the padding lanes, which are therefore never taken). Ties
// between candidates go to the nearer-ranked one. A row of samples is left
// as soon as every sample in it has a candidate at least as near as the
// centre: the minimum can only fall further, so none of them is taken.
[[gnu::always_inline]] inline std::uint64_t steal_loop(const double* dx, const double* dy, const double* cx,
                                                       const double* cy, std::size_t k, std::size_t s,
                                                       std::size_t stride, std::uint64_t* counts, double* best,
                                                       double* owner) {
    std::uint64_t total = 0;
    double centre[kMaxStride];
    for (std::size_t a = 0; a < s; ++a) {
        for (std::size_t b = 0; b < stride; ++b) {
            best[b] = std::numeric_limits<double>::max(), owner[b] = 0.0;
            centre[b] = cx[b] + cy[a];
        }
        bool settled = false;
        for (std::size_t j = 0; j < k; ++j) {
            const double y2 = dy[a * k + j];
            const double* row = dx + j * stride;
            const double id = static_cast<double>(j);
            for (std::size_t b = 0; b < stride; ++b) {
                const double d = row[b] + y2;
                const bool closer = d < best[b];
                best[b] = closer ? d : best[b];
                owner[b] = closer ? id : owner[b];
            }
            if ((j & 3) == 3) {
                std::uint64_t open = 0;
                for (std::size_t b = 0; b < stride; ++b) open += best[b] > centre[b];
                if (open == 0) {
                    settled = true;
                    break;
                }
            }
        }
        if (settled) continue;
        for (std::size_t b = 0; b < stride; ++b) {
            const std::uint64_t taken = best[b] > centre[b];
            counts[static_cast<std::size_t>(owner[b])] += taken;
            total += taken;
        }
    }
    return total;
}

// The usual sample count (at most 16 per side): the same steps with a row of
// samples as two vectors of eight lanes, its nearest distances and owners
// kept in registers across the candidates (written with the compiler's
// vector types: it does not find this form by itself). Each lane does the
// scalar operations exactly.
using Lanes = double __attribute__((vector_size(64)));

[[gnu::always_inline]] inline Lanes load_lanes(const double* p) {
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Candidates are taken in two interleaved streams (even and odd ranks), each
// with its own nearest distances and owners, so that the comparisons of one
// do not wait for the other's; the streams are merged exactly: the smaller
// distance wins, and on equal distances the lower rank, the one a single
// pass in rank order would keep.
struct Nearest {
    Lanes best, owner;
};

[[gnu::always_inline]] inline Nearest merge(const Nearest& even, const Nearest& odd) {
    const auto take_odd = (odd.best < even.best) | ((odd.best == even.best) & (odd.owner < even.owner));
    return {take_odd ? odd.best : even.best, take_odd ? odd.owner : even.owner};
}

[[gnu::always_inline]] inline void consider(Nearest& n, const Lanes& d, double rank) {
    const auto closer = d < n.best;
    n.best = closer ? d : n.best;
    n.owner = closer ? Lanes{} + rank : n.owner;
}

[[gnu::always_inline]] inline std::uint64_t steal_loop16(const double* dx, const double* dy, const double* cx,
                                                         const double* cy, std::size_t k, std::size_t s,
                                                         std::size_t /*stride*/, std::uint64_t* counts,
                                                         double* /*best*/, double* /*owner*/) {
    constexpr std::size_t kStride = 16;
    constexpr double kFar = std::numeric_limits<double>::max();
    const Lanes cx0 = load_lanes(cx), cx1 = load_lanes(cx + 8);
    std::uint64_t total = 0;
    for (std::size_t a = 0; a < s; ++a) {
        const Lanes centre0 = cx0 + cy[a], centre1 = cx1 + cy[a];
        const Nearest none{Lanes{} + kFar, Lanes{}};
        Nearest even0 = none, even1 = none, odd0 = none, odd1 = none;
        const double* y2 = dy + a * k;
        bool settled = false;
        std::size_t j = 0;
        for (; j + 1 < k; j += 2) {
            const double* row = dx + j * kStride;
            consider(even0, load_lanes(row) + y2[j], static_cast<double>(j));
            consider(even1, load_lanes(row + 8) + y2[j], static_cast<double>(j));
            consider(odd0, load_lanes(row + kStride) + y2[j + 1], static_cast<double>(j + 1));
            consider(odd1, load_lanes(row + kStride + 8) + y2[j + 1], static_cast<double>(j + 1));
            if ((j & 3) == 2) {
                const auto open = (even0.best > centre0) & (odd0.best > centre0) |
                                  (even1.best > centre1) & (odd1.best > centre1);
                bool any = false;
                for (int l = 0; l < 8; ++l) any |= open[l] != 0;
                if (!any) {
                    settled = true;
                    break;
                }
            }
        }
        if (settled) continue;
        if (j < k) {
            const double* row = dx + j * kStride;
            consider(even0, load_lanes(row) + y2[j], static_cast<double>(j));
            consider(even1, load_lanes(row + 8) + y2[j], static_cast<double>(j));
        }
        const Nearest n0 = merge(even0, odd0), n1 = merge(even1, odd1);
        for (int l = 0; l < 8; ++l) {
            const std::uint64_t taken0 = n0.best[l] > centre0[l], taken1 = n1.best[l] > centre1[l];
            counts[static_cast<std::size_t>(n0.owner[l])] += taken0;
            counts[static_cast<std::size_t>(n1.owner[l])] += taken1;
            total += taken0 + taken1;
        }
    }
    return total;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VELMORA_NN_SPARSE 1
// With AVX-512 and at most 32 candidates most samples are dismissed before
// their nearest candidate is looked for: the centre's share is the part of
// its Voronoi region inside the square (with 10 000 scattered points about
// one sample in twelve), and nearly every other sample has one of the eight
// nearest candidates at least as near as the centre. A row of samples is
// compared with those eight in two vectors of columns; each sample left
// over takes the full test, its candidates across the lanes (V vectors of
// 8, nearest first).
//
// Why every count equals that of the scan in rank order (best starting at
// the largest finite double, replaced only by a strictly smaller distance,
// the sample taken when best > centre):
// - the distances, the centre's distance and the sample coordinates are
//   the very same operations (sx = left + b * step, (px - sx)^2 +
//   (py - sy)^2, (x - sx)^2 + (y - sy)^2, in rows or in columns of lanes),
//   so each is the same double;
// - the scan's best is min(DBL_MAX, the distances that are not NaN), which
//   vminpd (it returns its second operand when the first is NaN) computes
//   lane by lane from DBL_MAX and then across the lanes: a minimum of
//   doubles that are neither NaN nor -0 (sums of squares) does not depend
//   on the order it is taken in. Padding lanes hold +inf, which never
//   changes a minimum that starts at DBL_MAX;
// - dismissing a sample because some distance d <= centre is safe: best <=
//   min(DBL_MAX, d) <= centre when d is finite, and when d is +inf the
//   centre is +inf too, which no best exceeds;
// - the scan's owner is the first rank whose distance equals the final
//   best (a later equal distance never replaces it), or rank 0 when no
//   distance is below DBL_MAX: the lowest set bit of (d == best) unless
//   best is DBL_MAX.

// The full test of one sample: its distances to the candidates (col and
// row hold their squared x and y distances), the nearest, and whether the
// centre, at squared distance `centre`, takes the sample from it.
template <std::size_t V>
[[gnu::always_inline]] VELMORA_TARGET_AVX512 inline void take_sample(const double* col, const double* row,
                                                                    double centre, std::uint64_t* counts,
                                                                    std::uint64_t& total) {
    const double kFar = std::numeric_limits<double>::max();
    const __m512d cv = _mm512_set1_pd(centre);
    __m512d d[V];
    __m512d best = _mm512_set1_pd(kFar);
    for (std::size_t v = 0; v < V; ++v) {
        d[v] = _mm512_add_pd(_mm512_loadu_pd(col + 8 * v), _mm512_loadu_pd(row + 8 * v));
        best = _mm512_min_pd(d[v], best);
    }
    if (_mm512_cmp_pd_mask(best, cv, _CMP_GT_OQ) != 0xFF) return;
    const double nearest = _mm512_reduce_min_pd(best);
    std::size_t owner = 0;
    if (nearest < kFar)
        for (std::size_t v = 0; v < V; ++v)
            if (const unsigned m = _mm512_cmp_pd_mask(d[v], _mm512_set1_pd(nearest), _CMP_EQ_OQ)) {
                owner = 8 * v + static_cast<std::size_t>(__builtin_ctz(m));
                break;
            }
    ++counts[owner];
    ++total;
}

template <std::size_t V>
VELMORA_TARGET_AVX512 std::uint64_t steal_sparse(const double* px, const double* py, double x, double y, double left,
                                                 double bottom, double step, std::size_t k, std::size_t s,
                                                 double* dxt, double* dyt, double* cx, double* cy,
                                                 std::uint64_t* counts) {
    constexpr std::size_t W = 8 * V;
    __m512d pxv[V], pyv[V];
    __mmask8 real[V];
    for (std::size_t v = 0; v < V; ++v) {
        pxv[v] = _mm512_loadu_pd(px + 8 * v), pyv[v] = _mm512_loadu_pd(py + 8 * v);
        const std::size_t n = k > 8 * v ? std::min<std::size_t>(8, k - 8 * v) : 0;
        real[v] = static_cast<__mmask8>((1u << n) - 1u);
    }
    const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity()), zero = _mm512_setzero_pd();
    for (std::size_t b = 0; b < s; ++b) {
        const double sx = left + static_cast<double>(b) * step;
        const __m512d sxv = _mm512_set1_pd(sx);
        for (std::size_t v = 0; v < V; ++v) {
            const __m512d d = _mm512_sub_pd(pxv[v], sxv);
            _mm512_storeu_pd(dxt + b * W + 8 * v, _mm512_mask_mul_pd(inf, real[v], d, d));
        }
        const double e = x - sx;
        cx[b] = e * e;
    }
    for (std::size_t a = 0; a < s; ++a) {
        const double sy = bottom + static_cast<double>(a) * step;
        const __m512d syv = _mm512_set1_pd(sy);
        for (std::size_t v = 0; v < V; ++v) {
            const __m512d d = _mm512_sub_pd(pyv[v], syv);
            _mm512_storeu_pd(dyt + a * W + 8 * v, _mm512_mask_mul_pd(zero, real[v], d, d));
        }
        const double e = y - sy;
        cy[a] = e * e;
    }
    std::uint64_t total = 0;
    if (s <= 16) {
        // A row of samples at a time, its columns across two vectors: the
        // samples that one of the eight nearest candidates dismisses are
        // marked in a mask, and only the others take the full test.
        const std::size_t near = std::min<std::size_t>(k, 8);
        const __m512d lane = _mm512_set_pd(7, 6, 5, 4, 3, 2, 1, 0);
        const __m512d sx[2] = {_mm512_add_pd(_mm512_set1_pd(left), _mm512_mul_pd(lane, _mm512_set1_pd(step))),
                               _mm512_add_pd(_mm512_set1_pd(left),
                                             _mm512_mul_pd(_mm512_add_pd(lane, _mm512_set1_pd(8.0)),
                                                           _mm512_set1_pd(step)))};
        __m512d cxr[2], dxr[8][2];
        for (int r = 0; r < 2; ++r) {
            const __m512d e = _mm512_sub_pd(_mm512_set1_pd(x), sx[r]);
            cxr[r] = _mm512_mul_pd(e, e);
        }
        for (std::size_t j = 0; j < near; ++j)
            for (int r = 0; r < 2; ++r) {
                const __m512d e = _mm512_sub_pd(_mm512_set1_pd(px[j]), sx[r]);
                dxr[j][r] = _mm512_mul_pd(e, e);
            }
        const unsigned columns = (1u << s) - 1u;
        for (std::size_t a = 0; a < s; ++a) {
            const double* row = dyt + a * W;
            const __m512d cya = _mm512_set1_pd(cy[a]);
            const __m512d c0 = _mm512_add_pd(cxr[0], cya), c1 = _mm512_add_pd(cxr[1], cya);
            __mmask8 done0 = 0, done1 = 0;
            for (std::size_t j = 0; j < near; ++j) {
                const __m512d y2 = _mm512_set1_pd(row[j]);
                done0 |= _mm512_cmp_pd_mask(_mm512_add_pd(dxr[j][0], y2), c0, _CMP_LE_OQ);
                done1 |= _mm512_cmp_pd_mask(_mm512_add_pd(dxr[j][1], y2), c1, _CMP_LE_OQ);
                // Rows away from the centre's region are often all dismissed
                // by the four nearest.
                if (j == 3 && ((done0 | static_cast<unsigned>(done1) << 8) & columns) == columns) break;
            }
            for (unsigned open = ~(done0 | static_cast<unsigned>(done1) << 8) & columns; open; open &= open - 1) {
                const std::size_t b = static_cast<std::size_t>(__builtin_ctz(open));
                take_sample<V>(dxt + b * W, row, cx[b] + cy[a], counts, total);
            }
        }
        return total;
    }
    for (std::size_t a = 0; a < s; ++a) {
        const __m512d row0 = _mm512_loadu_pd(dyt + a * W);
        const double cya = cy[a];
        for (std::size_t b = 0; b < s; ++b) {
            const double centre = cx[b] + cya;
            const __m512d d0 = _mm512_add_pd(_mm512_loadu_pd(dxt + b * W), row0);
            if (_mm512_cmp_pd_mask(d0, _mm512_set1_pd(centre), _CMP_LE_OQ)) continue;
            take_sample<V>(dxt + b * W, dyt + a * W, centre, counts, total);
        }
    }
    return total;
}

// The squared distances d2[i] of the n rank entries from (x, y), the very
// operations of squared_distance, and the first entry i that breaks the
// order: below m, one whose distance does not rise strictly above its
// predecessor's; from m on, one not strictly beyond the m-th. Entries that
// rise strictly are in order by (distance, index) whatever the indices, so
// [0, min(i, m)) is in order and holds the nearest of [0, i). n when none
// breaks it. The arrays are readable up to n rounded up to 8 (d2 one entry
// further).
VELMORA_TARGET_AVX512 std::size_t first_out_of_order(const double* rx, const double* ry, double x, double y,
                                                     std::size_t n, std::size_t m, double* d2) {
    const __m512d xv = _mm512_set1_pd(x), yv = _mm512_set1_pd(y);
    for (std::size_t i = 0; i < n; i += 8) {
        const __m512d dx = _mm512_sub_pd(_mm512_loadu_pd(rx + i), xv);
        const __m512d dy = _mm512_sub_pd(_mm512_loadu_pd(ry + i), yv);
        _mm512_storeu_pd(d2 + i, _mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)));
    }
    const __m512d last = _mm512_set1_pd(d2[m - 1]);
    for (std::size_t i = 1; i < n; i += 8) {
        // Entries i .. i+7: against their predecessor below m, against the
        // m-th from m on.
        const std::size_t lanes = std::min<std::size_t>(8, n - i);
        const __mmask8 live = static_cast<__mmask8>((1u << lanes) - 1u);
        const __mmask8 head = i >= m ? 0 : static_cast<__mmask8>(((1u << std::min<std::size_t>(8, m - i)) - 1u) & live);
        const __m512d here = _mm512_loadu_pd(d2 + i);
        const __mmask8 up = _mm512_mask_cmp_pd_mask(head, here, _mm512_loadu_pd(d2 + i - 1), _CMP_GT_OQ);
        const __mmask8 beyond = _mm512_mask_cmp_pd_mask(live & ~head, here, last, _CMP_GT_OQ);
        if (const unsigned broken = live & ~(up | beyond)) return i + static_cast<std::size_t>(__builtin_ctz(broken));
    }
    return n;
}

using SparseKernel = std::uint64_t (*)(const double*, const double*, double, double, double, double, double,
                                       std::size_t, std::size_t, double*, double*, double*, double*, std::uint64_t*);

// The sparse kernel for k candidates, or none (then the row kernels run).
SparseKernel pick_sparse(std::size_t k) {
    if (core::vector_isa() != core::VectorIsa::Avx512) return nullptr;
    switch ((k + 7) / 8) {
        case 1: return steal_sparse<1>;
        case 2: return steal_sparse<2>;
        case 3: return steal_sparse<3>;
        case 4: return steal_sparse<4>;
        default: return nullptr;
    }
}
#endif

using StealKernel = core::IsaVariants<steal_loop>;
using Steal16Kernel = core::IsaVariants<steal_loop16>;

struct Scratch {
    // The tile's candidates (and the first k points at +inf and at NaN),
    // in the order of the previous cell: their distances, coordinates and
    // list indices.
    std::vector<double> rd, rx, ry;
    std::vector<std::uint32_t> ridx;
    std::size_t n = 0;          // rank entries; the arrays are padded beyond for vector loads
    bool ranked_here = false;   // the rank arrays hold the cell's candidates in order
    std::vector<Neighbour> all, tree_hits;
    std::vector<std::uint32_t> order;  // the cell's k candidates by list index, nearest first
    std::vector<std::uint32_t> candidates;
    std::vector<double> dx, dy, cx, cy, best, owner, px, py;
    std::vector<std::uint64_t> counts;
};

// Puts the nearest m of the n rank entries first, in order by before(...),
// moving distances, coordinates and indices together. Insertion into the
// first m: [0, min(i, m)) holds the nearest of [0, i) in order; an entry
// beyond that prefix that comes before its last entry takes its place,
// which moves out to i. Starts at entry `from`, up to which that holds.
template <class Before>
void sort_by_distance(Scratch& w, double* d2, std::uint32_t* idx, std::size_t n, std::size_t m, Before before,
                      std::size_t from = 1) {
    double* rx = w.rx.data();
    double* ry = w.ry.data();
    const auto move = [&](std::size_t to, std::size_t from) {
        d2[to] = d2[from], rx[to] = rx[from], ry[to] = ry[from], idx[to] = idx[from];
    };
    for (std::size_t i = std::max<std::size_t>(from, 1); i < n; ++i) {
        const double e = d2[i], ex = rx[i], ey = ry[i];
        const std::uint32_t ei = idx[i];
        std::size_t j = i;
        if (i >= m) {
            if (!before(e, ei, d2[m - 1], idx[m - 1])) continue;
            move(i, m - 1);
            j = m - 1;
        }
        for (; j > 0 && before(e, ei, d2[j - 1], idx[j - 1]); --j) move(j, j - 1);
        d2[j] = e, rx[j] = ex, ry[j] = ey, idx[j] = ei;
    }
}

}  // namespace

core::Result<core::Raster<double>> natural_neighbor(std::span<const SamplePoint> points,
                                                    const NaturalNeighborParams& params) {
    if (points.empty()) return std::unexpected(core::Error::algorithm("No sample points provided"));
    if (points.size() < 3) return std::unexpected(core::Error::algorithm("Natural Neighbor requires at least 3 points"));
    if (params.max_neighbors == 0)
        return std::unexpected(core::Error::invalid_parameter("max_neighbors", "0", "must be at least 1"));
    if (params.samples > kMaxSamples)
        return std::unexpected(core::Error::invalid_parameter("samples", std::to_string(params.samples),
                                                              "must be at most 1023"));
    if (too_many_points(points.size())) return std::unexpected(core::Error::algorithm("Too many sample points"));
    const auto cells = grid_cells(params.rows, params.cols);
    if (!cells) return std::unexpected(cells.error());
    if (*cells == 0) return empty_grid(params.rows, params.cols, params.transform);

    const std::size_t k = std::min(params.max_neighbors, points.size());
    const std::size_t s = params.samples | 1;
    const std::size_t stride = (s + kLanes - 1) / kLanes * kLanes;
    const PointIndex tree(points);
    const bool odd_points = !tree.infinite().empty() || !tree.undefined().empty();
    const auto steal = stride == 16 ? Steal16Kernel::pick() : StealKernel::pick();
#ifdef VELMORA_NN_SPARSE
    const SparseKernel sparse = pick_sparse(k);
#else
    constexpr std::nullptr_t sparse = nullptr;
#endif
    constexpr std::size_t kSparseWidth = 32;

    // The k candidates of the centre (x, y), nearest first, in `order`.
    // Within a tile the rank arrays hold the tile's candidates (and the
    // first k points at +inf and at NaN) in the order of the previous cell,
    // which moved by one cell: an insertion sort finds them nearly in order,
    // and most often already in order.
    const auto rank = [&](Scratch& w, double x, double y) {
        if (!std::isfinite(x) || !std::isfinite(y)) {
            // No index helps: every point is ranked.
            w.all.clear();
            for (std::size_t i = 0; i < points.size(); ++i)
                w.all.push_back({squared_distance(x, y, points[i].x, points[i].y), static_cast<std::uint32_t>(i)});
            std::partial_sort(w.all.begin(), w.all.begin() + static_cast<std::ptrdiff_t>(k), w.all.end(),
                              [](const Neighbour& a, const Neighbour& b) { return nearer(a, b); });
            w.order.resize(k);
            for (std::size_t j = 0; j < k; ++j) w.order[j] = w.all[j].index;
            w.ranked_here = false;
            return;
        }
        // The distances are taken side by side; the order of the previous
        // cell is checked in one pass and sorted again only where it broke.
        const std::size_t n = w.n;
        double* d2 = w.rd.data();
        const double* rx = w.rx.data();
        const double* ry = w.ry.data();
        std::uint32_t* idx = w.ridx.data();
        // Only the first m = min(k, n) need to be in order: the rest must
        // merely not come before the m-th, in any order among themselves.
        const std::size_t m = std::min(k, n);
        w.ranked_here = true;
#ifdef VELMORA_NN_SPARSE
        if (sparse && !odd_points) {
            // Finite points from a finite centre: no distance is NaN.
            const std::size_t from = first_out_of_order(rx, ry, x, y, n, m, d2);
            if (from < n)
                sort_by_distance(
                    w, d2, idx, n, m,
                    [](double a, std::uint32_t ai, double b, std::uint32_t bi) { return a < b || (a == b && ai < bi); },
                    from);
            w.order.resize(m);
            for (std::size_t j = 0; j < m; ++j) w.order[j] = idx[j];
            return;
        }
#endif
        for (std::size_t i = 0; i < n; ++i) d2[i] = squared_distance(x, y, rx[i], ry[i]);
        const auto in_order = [&](auto before) {
            bool ordered = true;
            for (std::size_t i = 1; i < m; ++i) ordered &= !before(d2[i], idx[i], d2[i - 1], idx[i - 1]);
            for (std::size_t i = m; i < n; ++i) ordered &= !before(d2[i], idx[i], d2[m - 1], idx[m - 1]);
            return ordered;
        };
        const auto sort_by = [&](auto before) { sort_by_distance(w, d2, idx, n, m, before); };
        if (odd_points) {
            const auto before = [](double a, std::uint32_t ai, double b, std::uint32_t bi) {
                return nearer({a, ai}, {b, bi});
            };
            if (!in_order(before)) sort_by(before);
        } else {
            // Finite points from a finite centre: no distance is NaN, so
            // distances that never fall and never repeat are in order
            // whatever the indices (a count of each, in vector lanes).
            const auto before = [](double a, std::uint32_t ai, double b, std::uint32_t bi) {
                return a < b || (a == b && ai < bi);
            };
            std::size_t falls = 0, repeats = 0;
            for (std::size_t i = 1; i < m; ++i) falls += d2[i] < d2[i - 1], repeats += d2[i] == d2[i - 1];
            const double last = d2[m - 1];
            for (std::size_t i = m; i < n; ++i) falls += d2[i] < last, repeats += d2[i] == last;
            if (falls != 0 || repeats != 0) sort_by(before);
        }
        w.order.resize(m);  // k: the tile holds at least k points
        for (std::size_t j = 0; j < m; ++j) w.order[j] = idx[j];
    };

    // Fills the rank arrays with a tile's candidates.
    const auto gather = [&](Scratch& w) {
        w.rx.clear(), w.ry.clear(), w.ridx.clear();
        const auto add = [&](double px, double py, std::uint32_t i) {
            w.rx.push_back(px), w.ry.push_back(py), w.ridx.push_back(i);
        };
        for (const std::uint32_t slot : w.candidates) add(tree.x(slot), tree.y(slot), tree.index(slot));
        const auto inf = tree.infinite(), nan = tree.undefined();
        for (std::size_t i = 0; i < std::min(k, inf.size()); ++i) add(points[inf[i]].x, points[inf[i]].y, inf[i]);
        for (std::size_t i = 0; i < std::min(k, nan.size()); ++i) add(points[nan[i]].x, points[nan[i]].y, nan[i]);
        w.n = w.rx.size();
        const std::size_t padded = std::max<std::size_t>(w.n, kSparseWidth) + 8;
        w.rx.resize(padded, 0.0), w.ry.resize(padded, 0.0), w.ridx.resize(padded, 0), w.rd.resize(padded + 1, 0.0);
    };

    const auto estimate = [&](Scratch& w, double x, double y) -> double {
        const auto& order = w.order;
        const std::size_t k = order.size();
        const double nearest_value = points[order[0]].value;
        if (squared_distance(x, y, points[order[0]].x, points[order[0]].y) < 1e-20) return nearest_value;
        const double half = std::sqrt(squared_distance(x, y, points[order[k - 1]].x, points[order[k - 1]].y)) * 0.6;
        const double step = 2.0 * half / static_cast<double>(s - 1);
        if (step < 1e-15) return nearest_value;
        const double left = x - half, bottom = y - half;
        std::fill(w.counts.begin(), w.counts.begin() + static_cast<std::ptrdiff_t>(k), 0);
        std::uint64_t total = 0;
#ifdef VELMORA_NN_SPARSE
        if (sparse) {
            // The rank arrays hold the candidates' coordinates in rank order.
            const double* px = w.rx.data();
            const double* py = w.ry.data();
            if (!w.ranked_here) {
                for (std::size_t j = 0; j < k; ++j) w.px[j] = points[order[j]].x, w.py[j] = points[order[j]].y;
                px = w.px.data(), py = w.py.data();
            }
            total = sparse(px, py, x, y, left, bottom, step, k, s, w.dx.data(), w.dy.data(),
                           w.cx.data(), w.cy.data(), w.counts.data());
        } else
#endif
        {
        for (std::size_t j = 0; j < k; ++j) {
            const SamplePoint& p = points[order[j]];
            for (std::size_t b = 0; b < stride; ++b) {
                const double sx = left + static_cast<double>(b) * step;
                const double d = p.x - sx;
                w.dx[j * stride + b] = b < s ? d * d : 0.0;
            }
            for (std::size_t a = 0; a < s; ++a) {
                const double d = p.y - (bottom + static_cast<double>(a) * step);
                w.dy[a * k + j] = d * d;
            }
        }
        for (std::size_t b = 0; b < stride; ++b) {
            const double d = x - (left + static_cast<double>(b) * step);
            w.cx[b] = b < s ? d * d : std::numeric_limits<double>::infinity();
        }
        for (std::size_t a = 0; a < s; ++a) {
            const double d = y - (bottom + static_cast<double>(a) * step);
            w.cy[a] = d * d;
        }
        total = steal(w.dx.data(), w.dy.data(), w.cx.data(), w.cy.data(), k, s, stride, w.counts.data(), w.best.data(),
                      w.owner.data());
        }
        if (total == 0) return nearest_value;
        double weighted = 0.0, weights = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            if (w.counts[j] == 0) continue;
            const double weight = static_cast<double>(w.counts[j]) / static_cast<double>(total);
            weighted += weight * points[order[j]].value;
            weights += weight;
        }
        return weighted / weights;
    };

    auto out = for_each_tile(params.rows, params.cols, [&](std::size_t r0, std::size_t r1, std::size_t c0,
                                                           std::size_t c1, core::Buffer<double>& grid) {
        thread_local Scratch w;
        if (sparse) {
            w.dx.resize(s * kSparseWidth), w.dy.resize(s * kSparseWidth), w.cx.resize(s), w.cy.resize(s);
            w.px.assign(kSparseWidth, 0.0), w.py.assign(kSparseWidth, 0.0);
        } else {
            w.dx.resize(k * stride), w.dy.resize(s * k), w.cx.resize(stride), w.cy.resize(s);
        }
        w.best.resize(stride), w.owner.resize(stride), w.counts.resize(k);
        const CentreBox box = centre_box(params.transform, r0, r1, c0, c1);
        w.candidates.clear();
        if (tree.size() > 0)
            tree.box_candidates(box.x0, box.x1, box.y0, box.y1, std::min(k, tree.size()), w.candidates, w.tree_hits);
        gather(w);
        // Serpentine, so that each cell is next to the previous one.
        for (std::size_t r = r0; r < r1; ++r)
            for (std::size_t i = 0; i < c1 - c0; ++i) {
                const std::size_t c = (r - r0) % 2 == 0 ? c0 + i : c1 - 1 - i;
                const CellCentre q = cell_centre(params.transform, r, c);
                rank(w, q.x, q.y);
                grid[r * params.cols + c] = estimate(w, q.x, q.y);
            }
    });
    return grid_raster(std::move(out), params.rows, params.cols, params.transform);
}

}  // namespace velmora::interpolation
