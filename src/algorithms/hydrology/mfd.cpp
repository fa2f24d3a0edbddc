#include "algorithms/hydrology/mfd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "core/framed.hpp"
#include "core/neighbors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- the grid -----------------------------------------------------------------------

// The DEM with a frame of one missing cell around it and its missing cells as
// NaN, so that a neighbour is an index offset away, never needs a bounds test,
// and is missing exactly when it is NaN.
struct FramedDem {
    std::size_t rows, cols, width;
    core::Buffer<double> z;
    std::array<std::ptrdiff_t, 8> offset{};  // per neighbour k of the D8 table

    explicit FramedDem(const core::Raster<double>& dem)
        : rows(dem.rows()), cols(dem.cols()), width(cols + 2), z((rows + 2) * width, core::kNaN) {
        for (std::size_t k = 0; k < 8; ++k)
            offset[k] = core::D8_OFFSETS[k].dr * static_cast<std::ptrdiff_t>(width) + core::D8_OFFSETS[k].dc;
        core::parallel_for(rows, core::row_grain(cols), [&](std::size_t r) {
            const double* in = dem.row(r);
            double* out = z.data() + at(r, 0);
            for (std::size_t c = 0; c < cols; ++c) out[c] = dem.is_nodata(in[c]) ? core::kNaN : in[c];
        });
    }

    std::size_t at(std::size_t r, std::size_t c) const { return (r + 1) * width + c + 1; }
};

// --- the sweep order ----------------------------------------------------------------

// A key whose ascending order is the elevations' descending order, with -0
// and +0 equal (the raw bits would separate them).
std::uint64_t descending_key(double z) {
    if (z == 0.0) z = 0.0;
    const auto u = std::bit_cast<std::uint64_t>(z);
    const std::uint64_t ascending = (u >> 63) ? ~u : (u | (std::uint64_t{1} << 63));
    return ~ascending;
}

template <class Index>
struct [[gnu::packed]] SortRecord {
    std::uint64_t key;
    Index cell;
};

// Stable least-significant-digit radix sort on the key, so cells of equal
// elevation keep the order they were listed in. Digits that are the same in
// every key are skipped. Each pass counts and scatters in parallel pieces,
// pieces in order, which keeps it stable.
template <class Index>
void radix_sort(core::Buffer<SortRecord<Index>>& records) {
    constexpr unsigned kBits = 8;
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    const std::size_t n = records.size();
    if (n < 2) return;
    const std::size_t pieces = std::clamp<std::size_t>(n / 65536, 1, 16);
    const std::size_t grain = (n + pieces - 1) / pieces;
    std::vector<std::uint64_t> differs(pieces, 0);
    const std::uint64_t first = records[0].key;
    core::parallel_for(pieces, 1, [&](std::size_t p) {
        std::uint64_t d = 0;
        for (std::size_t i = p * grain, end = std::min(n, i + grain); i < end; ++i) d |= records[i].key ^ first;
        differs[p] = d;
    });
    std::uint64_t differ = 0;
    for (const std::uint64_t d : differs) differ |= d;

    core::Buffer<SortRecord<Index>> other(n);
    std::vector<std::size_t> count(pieces * kBuckets);
    for (unsigned shift = 0; shift < 64; shift += kBits) {
        if (((differ >> shift) & (kBuckets - 1)) == 0) continue;
        std::fill(count.begin(), count.end(), 0);
        core::parallel_for(pieces, 1, [&](std::size_t p) {
            std::size_t* c = count.data() + p * kBuckets;
            for (std::size_t i = p * grain, end = std::min(n, i + grain); i < end; ++i)
                ++c[(records[i].key >> shift) & (kBuckets - 1)];
        });
        std::size_t start = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            for (std::size_t p = 0; p < pieces; ++p) {
                const std::size_t c = count[p * kBuckets + b];
                count[p * kBuckets + b] = start;
                start += c;
            }
        }
        core::parallel_for(pieces, 1, [&](std::size_t p) {
            std::size_t* next = count.data() + p * kBuckets;
            for (std::size_t i = p * grain, end = std::min(n, i + grain); i < end; ++i)
                other[next[(records[i].key >> shift) & (kBuckets - 1)]++] = records[i];
        });
        records.swap(other);
    }
}

// One slice of the filler's list, as read by one thread: its valid cells
// (written to the order from the slice's own start), its elevations at both
// ends, where it falls, and its groups of equal elevations (as positions of
// the order).
struct ListSlice {
    std::size_t begin = 0, count = 0;  // where its cells start, how many
    std::size_t breaks = 0, split = 0;
    double first = kInf, last = -kInf;
    std::vector<std::pair<std::size_t, std::size_t>> ties;
    core::Buffer<std::uint64_t> seen;  // one bit per cell of the grid: listed in the slice
    bool bad = false;  // a cell outside the grid or listed twice
};

// Whether no cell is listed in two slices (each slice has checked its own).
bool listed_once(std::vector<ListSlice>& slices) {
    for (std::size_t k = 1; k < slices.size(); ++k) {
        if (slices[k - 1].bad || slices[k].bad) return false;
        std::uint64_t* before = slices[k - 1].seen.data();  // the slices up to k - 1, merged into it
        std::uint64_t* own = slices[k].seen.data();
        std::uint64_t twice = 0;
        for (std::size_t w = 0; w < slices[k].seen.size(); ++w) {
            twice |= before[w] & own[w];
            own[w] |= before[w];
        }
        if (twice) return false;
    }
    return true;
}

// Reads rising[begin, end) into up[begin, ...): see ListSlice.
template <class Index>
ListSlice read_slice(const FramedDem& g, std::span<const std::size_t> rising, std::size_t begin, std::size_t end,
                     std::span<Index> up) {
    ListSlice s;
    s.begin = begin;
    s.seen.assign((g.z.size() + 63) / 64, 0);
    std::uint64_t* seen = s.seen.data();
    std::size_t n = begin;
    for (std::size_t i = begin; i < end; ++i) {
        // The list follows the fill's flood across the grid: ask for the
        // elevations ahead of time rather than wait for each.
        if (i + 16 < end && rising[i + 16] < g.z.size()) __builtin_prefetch(g.z.data() + rising[i + 16]);
        core::stop_point_every<65536>(i);
        const std::size_t f = rising[i];
        if (f >= g.z.size()) return s.bad = true, s;
        const double z = g.z[f];
        if (std::isnan(z)) continue;  // a missing cell (the frame too): not swept
        const std::uint64_t bit = std::uint64_t{1} << (f % 64);
        if (seen[f / 64] & bit) return s.bad = true, s;
        seen[f / 64] |= bit;
        if (n == begin) {
            s.first = z;
        } else if (z < s.last) {
            ++s.breaks;
            s.split = n;
        } else if (z == s.last) {
            if (s.ties.empty() || s.ties.back().second != n) s.ties.emplace_back(n - 1, n);
            s.ties.back().second = n + 1;
        }
        s.last = z;
        up[n++] = static_cast<Index>(f);
    }
    s.count = n - begin;
    return s;
}

// The sweep's order from cells listed by rising elevation in one or two runs
// (the valid cells, each once, as framed indices): the runs merged, reversed,
// and each group of equal elevations put back into row-major order. False for
// any other list. Threads read slices of the list; the slices are then
// joined (moved together where they skipped missing cells).
template <class Index>
bool order_from_rising(const FramedDem& g, std::span<const std::size_t> rising, std::size_t valid,
                       core::Buffer<Index>& order) {
    if (rising.size() < valid || rising.size() > g.z.size()) return false;
    core::Buffer<Index> up(rising.size());
    std::vector<ListSlice> slices(std::min<std::size_t>(64, std::max<std::size_t>(1, rising.size() >> 16)));
    std::size_t used = 1;
    core::parallel_parts(slices.size(), [&](std::size_t p, std::size_t parts) {
        if (p == 0) used = parts;
        slices[p] = read_slice<Index>(g, rising, p * rising.size() / parts, (p + 1) * rising.size() / parts, up);
    });
    slices.resize(used);
    if (!listed_once(slices)) return false;
    std::size_t n = 0, breaks = 0, split = 0;
    double last = -kInf;  // the elevation of the last cell joined so far
    std::vector<std::pair<std::size_t, std::size_t>> ties;  // groups of equal elevations in `up`
    for (const ListSlice& s : slices) {
        if (s.bad) return false;
        if (!s.count) continue;
        const std::size_t shift = s.begin - n;  // room left by missing cells before it
        if (shift) std::copy_n(up.begin() + static_cast<std::ptrdiff_t>(s.begin), s.count, up.begin() + static_cast<std::ptrdiff_t>(n));
        if (n > 0 && s.first < last) ++breaks, split = n;
        if (s.breaks) breaks += s.breaks, split = s.split - shift;
        std::size_t t = 0;
        if (n > 0 && s.first == last) {  // a group of equal elevations across the join
            if (ties.empty() || ties.back().second != n) ties.emplace_back(n - 1, n);
            t = !s.ties.empty() && s.ties[0].first == s.begin;
            ties.back().second = t ? s.ties[0].second - shift : n + 1;
        }
        for (; t < s.ties.size(); ++t) ties.emplace_back(s.ties[t].first - shift, s.ties[t].second - shift);
        last = s.last;
        n += s.count;
    }
    if (n != valid || breaks > 1) return false;
    up.resize(n);
    if (breaks) {
        // Cells of regions cut off by missing cells come as a second run:
        // merge the two, and find the groups of equal elevations again.
        core::Buffer<Index> merged(n);
        const auto middle = up.begin() + static_cast<std::ptrdiff_t>(split);
        std::merge(up.begin(), middle, middle, up.end(), merged.begin(),
                   [&](Index a, Index b) { return g.z[a] < g.z[b]; });
        up.swap(merged);
        ties.clear();
        for (std::size_t a = 0; a < n;) {
            std::size_t b = a + 1;
            while (b < n && g.z[up[b]] == g.z[up[a]]) ++b;
            if (b - a > 1) ties.emplace_back(a, b);
            a = b;
        }
    }
    order.resize(n);
    core::parallel_for(n, 65536, [&](std::size_t i) { order[n - 1 - i] = up[i]; });
    for (const auto& [a, b] : ties)
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(n - b), order.begin() + static_cast<std::ptrdiff_t>(n - a));
    return true;
}

// The valid cells (framed indices) from the highest to the lowest, equal
// elevations in row-major order.
template <class Index>
core::Buffer<Index> sweep_order(const FramedDem& g, std::span<const std::size_t> rising) {
    std::vector<std::size_t> first(g.rows + 1, 0);  // per row: the number of valid cells above it
    core::parallel_for(g.rows, core::row_grain(g.cols), [&](std::size_t r) {
        const double* z = g.z.data() + g.at(r, 0);
        std::size_t valid = 0;
        for (std::size_t c = 0; c < g.cols; ++c) valid += !std::isnan(z[c]);
        first[r + 1] = valid;
    });
    for (std::size_t r = 0; r < g.rows; ++r) first[r + 1] += first[r];
    if (core::Buffer<Index> order; !rising.empty() && order_from_rising(g, rising, first[g.rows], order)) return order;
    core::Buffer<SortRecord<Index>> records(first[g.rows]);
    core::parallel_for(g.rows, core::row_grain(g.cols), [&](std::size_t r) {
        const double* z = g.z.data() + g.at(r, 0);
        std::size_t i = first[r];
        for (std::size_t c = 0; c < g.cols; ++c)
            if (!std::isnan(z[c])) records[i++] = {descending_key(z[c]), static_cast<Index>(g.at(r, c))};
    });
    radix_sort(records);
    core::Buffer<Index> order(records.size());
    core::parallel_for(order.size(), 65536, [&](std::size_t i) { order[i] = records[i].cell; });
    return order;
}

// --- weights ------------------------------------------------------------------------

// The weights of one cell as the sweep uses them, computed ahead (in
// parallel) since they depend on the elevations only. `special` marks a
// cell whose shares must be taken relative to its largest weight (each
// rule's relative()).
struct CellWeights {
    std::array<double, 8> w;
    double sum;
    double max;
    bool special;
};

constexpr std::array<double, 8> kContour{0.5, 0.354, 0.5, 0.354, 0.5, 0.354, 0.5, 0.354};

// Shares taken relative to the largest weight: r_k = w_k / w_max when the
// largest weight is finite and above 0; else, for weights b_k^p, the limit
// (b_k / b_ref)^p with b_ref the base of the largest weight (1 where the
// bases are equal, so infinite bases share equally).
void relative_power_weights(const std::array<double, 8>& base, const std::array<bool, 8>& candidate, double p,
                            std::array<double, 8>& r) {
    double w_max = 0.0;
    std::array<double, 8> w{};
    for (std::size_t k = 0; k < 8; ++k) {
        if (!candidate[k]) continue;
        w[k] = std::pow(base[k], p);
        if (w[k] > w_max) w_max = w[k];
    }
    if (w_max > 0.0 && w_max <= kLargest) {
        for (std::size_t k = 0; k < 8; ++k) r[k] = candidate[k] ? w[k] / w_max : 0.0;
        return;
    }
    // The largest weight overflowed, or all underflowed: the base of the
    // largest true weight is the largest base for p > 0, the smallest for p < 0.
    double ref = p > 0.0 ? -kInf : kInf;
    for (std::size_t k = 0; k < 8; ++k)
        if (candidate[k]) ref = p > 0.0 ? std::max(ref, base[k]) : std::min(ref, base[k]);
    for (std::size_t k = 0; k < 8; ++k) r[k] = !candidate[k] ? 0.0 : base[k] == ref ? 1.0 : std::pow(base[k] / ref, p);
}

// The two multiple-flow-direction rules: weights (L_k x cw x tan b_k)^p of the
// valid, strictly lower neighbours, p fixed or chosen per cell from the
// steepest tan b.
template <bool Adaptive>
struct PowerRule {
    const FramedDem& g;
    double exponent;  // the fixed exponent
    AdaptiveMfdParams params;
    double cw;
    std::array<double, 8> distance{};  // d_k x cw
    std::array<double, 8> contour{};   // L_k x cw

    PowerRule(const FramedDem& grid, double exp, AdaptiveMfdParams adaptive, double cell_size)
        : g(grid), exponent(exp), params(adaptive), cw(cell_size) {
        for (std::size_t k = 0; k < 8; ++k) {
            distance[k] = core::D8_OFFSETS[k].distance * cw;
            contour[k] = kContour[k] * cw;
        }
    }

    // The bases b_k of the valid, strictly lower neighbours, and the exponent.
    double bases(std::size_t cell, std::array<double, 8>& base, std::array<bool, 8>& candidate) const {
        const double* z = g.z.data() + cell;
        std::array<double, 8> tan_b{};
        double steepest = 0.0;
        for (std::size_t k = 0; k < 8; ++k) {
            const double drop = z[0] - z[g.offset[k]];
            candidate[k] = drop > 0.0;
            if (!candidate[k]) continue;
            tan_b[k] = drop / distance[k];
            if (tan_b[k] > steepest) steepest = tan_b[k];
        }
        double p = exponent;
        if constexpr (Adaptive) {
            p = params.convergence * steepest;
            if (!(p >= params.min_exponent)) p = params.min_exponent;  // NaN too
            if (p > params.max_exponent) p = params.max_exponent;
        }
        for (std::size_t k = 0; k < 8; ++k) {
            if (!candidate[k]) continue;
            if constexpr (Adaptive)
                base[k] = tan_b[k] * kContour[k] * cw;
            else
                base[k] = contour[k] * tan_b[k];
        }
        return p;
    }

    void weigh(std::size_t cell, CellWeights& out, core::PowMemo& pow) const {
        std::array<double, 8> base;
        std::array<bool, 8> candidate;
        const double p = bases(cell, base, candidate);
        double sum = 0.0, max = 0.0;
        bool any = false;
        for (std::size_t k = 0; k < 8; ++k) {
            const double w = candidate[k] ? pow(base[k], p) : 0.0;
            out.w[k] = w;
            sum += w;
            if (w > max) max = w;
            any |= candidate[k];
        }
        out.sum = sum;
        out.max = max;
        // Overflowed, or every weight of a draining cell underflowed to 0.
        out.special = sum == kInf || (sum == 0.0 && any);
    }

    void relative(std::size_t cell, std::array<double, 8>& r) const {
        std::array<double, 8> base;
        std::array<bool, 8> candidate;
        const double p = bases(cell, base, candidate);
        relative_power_weights(base, candidate, p, r);
    }
};

// The facet rule: each of the eight triangles (cell, neighbour j, neighbour
// j + 1) is fitted with a plane; when its direction of steepest descent lies
// within the triangle's sector, its slope is split between the two
// neighbours by angle.
struct FacetRule {
    const FramedDem& g;
    double min_slope;
    std::array<double, 8> distance{};  // d_k x cw
    struct Facet {
        double x1, y1, x2, y2, det;
        double lo, hi;   // the sector, hi - lo = pi / 4
        double a1, a2;   // the directions of neighbours j and j + 1, as placed in the sector
        double cos_lo, sin_lo, cos_hi, sin_hi;  // the sector's edges as unit vectors
        bool usable;     // |det| >= 1e-15
    };
    std::array<Facet, 8> facet{};

    FacetRule(const FramedDem& grid, double slope, double cw) : g(grid), min_slope(slope) {
        // Directions of the neighbours in the grid's own frame (x along
        // columns, y along rows, downwards): east 0, north-east 7 pi / 4, ...
        constexpr std::array<double, 8> alpha{0.0,          7.0 * kPi / 4.0, 3.0 * kPi / 2.0, 5.0 * kPi / 4.0,
                                              kPi,          3.0 * kPi / 4.0, kPi / 2.0,       kPi / 4.0};
        for (std::size_t k = 0; k < 8; ++k) distance[k] = core::D8_OFFSETS[k].distance * cw;
        for (std::size_t j = 0; j < 8; ++j) {
            const std::size_t j2 = (j + 1) % 8;
            Facet& f = facet[j];
            f.x1 = core::D8_OFFSETS[j].dc * cw;
            f.y1 = core::D8_OFFSETS[j].dr * cw;
            f.x2 = core::D8_OFFSETS[j2].dc * cw;
            f.y2 = core::D8_OFFSETS[j2].dr * cw;
            f.det = f.x1 * f.y2 - f.y1 * f.x2;
            f.usable = !(std::abs(f.det) < 1e-15);
            f.a1 = alpha[j];
            f.a2 = alpha[j2];
            if (std::abs(f.a1 - f.a2) > kPi) (f.a1 < f.a2 ? f.a1 : f.a2) += kTwoPi;
            f.lo = std::min(f.a1, f.a2);
            f.hi = std::max(f.a1, f.a2);
            f.cos_lo = std::cos(f.lo);
            f.sin_lo = std::sin(f.lo);
            f.cos_hi = std::cos(f.hi);
            f.sin_hi = std::sin(f.hi);
        }
    }

    // Adds the facets' shares to w; returns the facet total. With `scale`,
    // each facet's slope S enters as scale(S).
    template <class Scale>
    double facets(const double* z, std::array<double, 8>& w, Scale scale, double* steepest = nullptr) const {
        double total = 0.0;
        for (std::size_t j = 0; j < 8; ++j) {
            const std::size_t j2 = (j + 1) % 8;
            const double z1 = z[g.offset[j]], z2 = z[g.offset[j2]];
            const Facet& f = facet[j];
            if (std::isnan(z1) || std::isnan(z2) || !f.usable) continue;
            const double d1 = z1 - z[0], d2 = z2 - z[0];
            const double gx = (d1 * f.y2 - f.y1 * d2) / f.det;
            const double gy = (f.x1 * d2 - d1 * f.x2) / f.det;
            const double s = std::sqrt(gx * gx + gy * gy);
            if (s < min_slope) continue;
            // A descent pointing clearly outside the sector (by more than
            // 1e-9 radians, far beyond the rounding of atan2 and of the
            // sector test) cannot drain: most facets are left out without
            // their angle. Anything near an edge takes the angle's test.
            if (s < kInf) {
                const double margin = 1e-9 * s;
                if (f.cos_lo * -gy - f.sin_lo * -gx < -margin || -gx * f.sin_hi - -gy * f.cos_hi < -margin) continue;
            }
            double theta = std::atan2(-gy, -gx);
            if (theta < 0.0) theta += kTwoPi;
            if (theta < f.lo) theta += kTwoPi;
            if (theta > f.hi + kTwoPi) theta -= kTwoPi;
            if (!(f.lo <= theta && theta <= f.hi)) continue;
            if (steepest && s > *steepest) *steepest = s;
            const double share = scale(s);
            w[j] += share * (theta - f.a2) / (f.a1 - f.a2);
            w[j2] += share * (theta - f.a1) / (f.a2 - f.a1);
            total += share;
        }
        return total;
    }

    // (The facet rule takes no powers.)
    void weigh(std::size_t cell, CellWeights& out, core::PowMemo&) const {
        const double* z = g.z.data() + cell;
        out.w.fill(0.0);
        double steepest = 0.0;
        bool infinite = false;
        if (facets(z, out.w, [](double s) { return s; }, &steepest) == 0.0) {
            for (std::size_t k = 0; k < 8; ++k) {
                const double drop = z[0] - z[g.offset[k]];
                if (drop > min_slope) out.w[k] = drop / distance[k];
                infinite |= out.w[k] == kInf;
            }
        }
        double sum = 0.0, max = 0.0;
        for (const double w : out.w) {
            sum += w;
            if (w > max) max = w;
        }
        out.sum = sum;
        out.max = max;
        // An infinite facet slope times a zero fraction is NaN: relative too.
        out.special = steepest == kInf || infinite || sum == kInf;
    }

    void relative(std::size_t cell, std::array<double, 8>& r) const {
        const double* z = g.z.data() + cell;
        std::array<double, 8> w{};
        double steepest = 0.0;
        facets(z, w, [](double) { return 0.0; }, &steepest);
        r.fill(0.0);
        if (steepest > 0.0) {
            if (steepest == kInf)
                facets(z, r, [](double s) { return s == kInf ? 1.0 : 0.0; });
            else
                facets(z, r, [steepest](double s) { return s / steepest; });
            return;
        }
        // The fallback, relative to its largest weight; where that is
        // infinite, relative to the largest drop per distance, infinite drops
        // sharing equally.
        std::array<double, 8> base{};
        std::array<bool, 8> candidate{};
        double w_max = 0.0, base_max = 0.0;
        for (std::size_t k = 0; k < 8; ++k) {
            const double drop = z[0] - z[g.offset[k]];
            candidate[k] = drop > min_slope;
            if (!candidate[k]) continue;
            w[k] = drop / distance[k];
            base[k] = drop / core::D8_OFFSETS[k].distance;
            w_max = std::max(w_max, w[k]);
            base_max = std::max(base_max, base[k]);
        }
        for (std::size_t k = 0; k < 8; ++k) {
            if (!candidate[k]) continue;
            if (w_max <= kLargest)
                r[k] = w[k] / w_max;
            else if (base_max <= kLargest)
                r[k] = base[k] / base_max;
            else
                r[k] = base[k] == kInf ? 1.0 : 0.0;
        }
    }
};

// --- the sweep ------------------------------------------------------------------------

// The weights depend on the elevations only, so they are computed ahead in
// pieces of the order, in parallel, while the calling thread accumulates the
// pieces already weighed, in order. Pieces fit in the second-level cache;
// the window of pieces weighed ahead keeps both threads busy.
constexpr std::size_t kPiece = 4096;
constexpr std::size_t kWindow = 64;

template <class Index, class Rule>
core::Buffer<double> sweep(const FramedDem& g, const Rule& rule, std::span<const std::size_t> rising) {
    const core::Buffer<Index> order = sweep_order<Index>(g, rising);
    core::Buffer<double> acc(g.z.size());
    core::parallel_for(acc.size(), 65536, [&](std::size_t i) { acc[i] = std::isnan(g.z[i]) ? 0.0 : 1.0; });
    const std::size_t pieces = (order.size() + kPiece - 1) / kPiece;
    core::Buffer<CellWeights> slots(std::min(kWindow, pieces) * kPiece);
    const std::size_t w = g.width;
    const auto piece = [&](std::size_t p) {
        const std::size_t begin = p * kPiece;
        return std::pair{begin, std::min(order.size(), begin + kPiece)};
    };
    const auto weigh = [&](std::size_t p) {
        const auto [begin, end] = piece(p);
        CellWeights* block = slots.data() + (p % kWindow) * kPiece - begin;
        core::PowMemo pow;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + 8 < end) {
                const double* ahead = g.z.data() + order[i + 8];
                __builtin_prefetch(ahead - w - 1);
                __builtin_prefetch(ahead - 1);
                __builtin_prefetch(ahead + w - 1);
            }
            rule.weigh(order[i], block[i], pow);
        }
    };
    const auto accumulate = [&](std::size_t p) {
        const auto [begin, end] = piece(p);
        const CellWeights* block = slots.data() + (p % kWindow) * kPiece - begin;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + 8 < end) {
                double* ahead = acc.data() + order[i + 8];
                __builtin_prefetch(ahead - w - 1, 1);
                __builtin_prefetch(ahead - 1, 1);
                __builtin_prefetch(ahead + w - 1, 1);
            }
            const std::size_t cell = order[i];
            const CellWeights& cw = block[i];
            const double a = acc[cell];
            if (!cw.special && cw.sum > 0.0 && a * cw.max <= kLargest) {
                for (std::size_t k = 0; k < 8; ++k)
                    if (cw.w[k] > 0.0) acc[cell + g.offset[k]] += a * cw.w[k] / cw.sum;
            } else if (cw.special || cw.sum > 0.0) {
                // The limit of the shares: weights relative to the largest.
                std::array<double, 8> r{};
                rule.relative(cell, r);
                double sum = 0.0;
                for (const double x : r) sum += x;
                if (!(sum > 0.0)) continue;
                for (std::size_t k = 0; k < 8; ++k)
                    if (r[k] > 0.0) acc[cell + g.offset[k]] += a * r[k] / sum;
            }
        }
    };
    core::ordered_pipeline(pieces, kWindow, weigh, accumulate);
    return acc;
}

// The result of a grid without cells (whose frame could still be huge:
// 2^40 rows of no columns).
core::Raster<double> empty_result(const core::Raster<double>& dem) {
    auto result = dem.with_same_meta(core::Buffer<double>());
    result.set_nodata(core::kNaN);
    return result;
}

template <class Rule>
core::Raster<double> accumulate(const core::Raster<double>& dem, const FramedDem& g, const Rule& rule,
                                std::span<const std::size_t> rising) {
    const bool small = g.z.size() < std::numeric_limits<std::uint32_t>::max();
    core::Buffer<double> out = small ? sweep<std::uint32_t>(g, rule, rising) : sweep<std::size_t>(g, rule, rising);
    core::unframe_in_place(out, g.rows, g.cols);
    upstream_counts(out);
    auto result = dem.with_same_meta(std::move(out));
    result.set_nodata(core::kNaN);
    return result;
}

}  // namespace

void upstream_counts(std::span<double> acc) {
    core::parallel_for(acc.size(), 65536, [&](std::size_t i) {
        const double upstream = acc[i] - 1.0;
        acc[i] = upstream > 0.0 ? upstream : 0.0;
    });
}

core::Raster<double> flow_accumulation_mfd(const core::Raster<double>& dem, double exponent,
                                           std::span<const std::size_t> rising) {
    if (dem.empty()) return empty_result(dem);
    const FramedDem g(dem);
    return accumulate(dem, g, PowerRule<false>(g, exponent, {}, dem.cell_size()), rising);
}

core::Raster<double> flow_accumulation_mfd_adaptive(const core::Raster<double>& dem, const AdaptiveMfdParams& params,
                                                    std::span<const std::size_t> rising) {
    if (dem.empty()) return empty_result(dem);
    const FramedDem g(dem);
    return accumulate(dem, g, PowerRule<true>(g, 0.0, params, dem.cell_size()), rising);
}

core::Raster<double> flow_accumulation_tfga(const core::Raster<double>& dem, double min_slope,
                                            std::span<const std::size_t> rising) {
    if (dem.empty()) return empty_result(dem);
    const FramedDem g(dem);
    return accumulate(dem, g, FacetRule(g, min_slope, dem.cell_size()), rising);
}

}  // namespace velmora::hydrology
