#include "algorithms/imagery/indices.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "core/parallel.hpp"
#include "core/vectorize.hpp"

namespace velmora::imagery {

namespace {

using core::Raster;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Cells per parallel task: large enough that scheduling costs nothing next to
// streaming the bands, small enough to balance two or more workers.
constexpr std::size_t kCellsPerTask = std::size_t{1} << 15;

// --- the formulas, each evaluated exactly as parenthesised -------------------
//
// Each gives NaN where its guard trips. Every lane computes the quotient (or
// root) and then selects, so that the loops have no branches.

struct NormalizedDifference {
    static constexpr std::size_t kBands = 2;
    [[gnu::always_inline]] double operator()(double a, double b) const {
        const double sum = a + b;
        return std::fabs(sum) < kDenominatorGuard ? kNaN : (a - b) / sum;
    }
};

struct Savi {
    static constexpr std::size_t kBands = 2;
    double l_factor;
    double scale;  // l_factor + 1.0
    [[gnu::always_inline]] double operator()(double nir, double red) const {
        const double denominator = (nir + red) + l_factor;
        return std::fabs(denominator) < kDenominatorGuard ? kNaN : scale * ((nir - red) / denominator);
    }
};

struct Evi {
    static constexpr std::size_t kBands = 3;
    EviParams p;
    [[gnu::always_inline]] double operator()(double nir, double red, double blue) const {
        const double denominator = (((p.c1 * red) + nir) - (blue * p.c2)) + p.l;
        return std::fabs(denominator) < kDenominatorGuard ? kNaN : ((nir - red) * p.g) / denominator;
    }
};

struct Evi2 {
    static constexpr std::size_t kBands = 2;
    [[gnu::always_inline]] double operator()(double nir, double red) const {
        const double denominator = ((red * 2.4) + nir) + 1.0;
        return std::fabs(denominator) < kDenominatorGuard ? kNaN : ((nir - red) * 2.5) / denominator;
    }
};

struct Msavi {
    static constexpr std::size_t kBands = 2;
    [[gnu::always_inline]] double operator()(double nir, double red) const {
        const double t = (nir + nir) + 1.0;
        const double radicand = t * t + (nir - red) * (-8.0);
        // A negative radicand has no root (its lane's square root is taken
        // and discarded).
        return radicand < 0.0 ? kNaN : (t - std::sqrt(radicand)) * 0.5;
    }
};

struct Bsi {
    static constexpr std::size_t kBands = 4;
    [[gnu::always_inline]] double operator()(double b1, double b2, double b3, double b4) const {
        const double s1 = b1 + b2;
        const double s2 = b3 + b4;
        const double sum = s1 + s2;
        return std::fabs(sum) < kDenominatorGuard ? kNaN : (s1 - s2) / sum;
    }
};

struct Reci {
    static constexpr std::size_t kBands = 2;
    [[gnu::always_inline]] double operator()(double nir, double red_edge) const {
        return std::fabs(red_edge) < kDenominatorGuard ? kNaN : nir / red_edge + (-1.0);
    }
};

// --- the per-cell driver --------------------------------------------------------

// The bands of one call: their cells, and each band's nodata value (NaN for a
// band without one, which no value is ever within the tolerance of).
template <std::size_t N>
struct Bands {
    std::array<const double*, N> cells;
    std::array<double, N> nodata;
};

// A missing band value: NaN, or (where some band has a nodata value) within
// the tolerance of its band's nodata value.
template <bool Nodata>
[[gnu::always_inline]] inline bool missing(double v, double nodata) {
    if constexpr (Nodata)
        return std::isnan(v) | (std::fabs(v - nodata) < core::kNodataTolerance);
    else
        return std::isnan(v);
}

// Cells [begin, end) of the index. Every lane evaluates the formula and then
// selects NaN where a band is missing, so the loop has no branches and each
// lane does exactly the scalar operations.
template <class Formula, bool Nodata, std::size_t... K, class... Cells>
[[gnu::always_inline]] inline void cell_range(const Formula& formula,
                                              const std::array<double, Formula::kBands>& nodata_values,
                                              double* __restrict out, std::size_t n, std::index_sequence<K...>,
                                              const Cells* __restrict... in) {
    // The band pointers and nodata values are locals, so the compiler sees
    // that the stores to `out` change none of them.
    const auto nodata = nodata_values;
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) {
        const bool absent = (missing<Nodata>(in[i], nodata[K]) | ...);
        const double value = formula(in[i]...);
        out[i] = absent ? kNaN : value;
    }
}

template <class Formula, bool Nodata, std::size_t... K>
[[gnu::always_inline]] inline void cell_loop_of(const Formula& formula, const Bands<Formula::kBands>& bands,
                                                double* out, std::size_t begin, std::size_t end,
                                                std::index_sequence<K...>) {
    cell_range<Formula, Nodata>(formula, bands.nodata, out + begin, end - begin, std::index_sequence<K...>{},
                                (bands.cells[K] + begin)...);
}

template <class Formula, bool Nodata>
[[gnu::always_inline]] inline void cell_loop(const Formula& formula, const Bands<Formula::kBands>& bands,
                                             double* out, std::size_t begin, std::size_t end) {
    cell_loop_of<Formula, Nodata>(formula, bands, out, begin, end, std::make_index_sequence<Formula::kBands>{});
}

// Checks that every further band has the first band's shape, in argument
// order, then computes the index of every cell in parallel into a raster with
// the first band's metadata and nodata NaN.
template <class Formula, class... Rest>
core::Result<Raster<double>> per_cell(const Formula& formula, const Raster<double>& first, const Rest&... rest) {
    static_assert(sizeof...(Rest) + 1 == Formula::kBands);
    std::optional<core::Error> mismatch;
    const auto check = [&](const Raster<double>& band) {
        if (!mismatch && (band.rows() != first.rows() || band.cols() != first.cols()))
            mismatch = core::Error::size_mismatch(first.rows(), first.cols(), band.rows(), band.cols());
    };
    (check(rest), ...);
    if (mismatch) return std::unexpected(std::move(*mismatch));

    const Bands<Formula::kBands> bands{{first.data().data(), rest.data().data()...},
                                       {first.nodata().value_or(kNaN), rest.nodata().value_or(kNaN)...}};
    const bool nodata = first.nodata() || (rest.nodata() || ...);
    const auto loop = nodata ? core::IsaVariants<&cell_loop<Formula, true>>::pick()
                             : core::IsaVariants<&cell_loop<Formula, false>>::pick();
    // No cell reads a neighbour, so the work splits over ranges of cells
    // rather than rows (a grid of one long column runs in parallel too); each
    // range writes only its own cells, so the result does not depend on the
    // split. Every cell is written: the buffer needs no NaN fill first.
    core::Buffer<double> out(first.size());
    core::parallel_ranges(out.size(), kCellsPerTask, [&](std::size_t begin, std::size_t end) {
        loop(formula, bands, out.data(), begin, end);
    });
    auto result = first.with_same_meta(std::move(out));
    result.set_nodata(kNaN);
    return result;
}

}  // namespace

core::Result<Raster<double>> normalized_difference(const Raster<double>& a, const Raster<double>& b) {
    return per_cell(NormalizedDifference{}, a, b);
}

core::Result<Raster<double>> savi(const Raster<double>& nir, const Raster<double>& red, double l_factor) {
    return per_cell(Savi{.l_factor = l_factor, .scale = l_factor + 1.0}, nir, red);
}

core::Result<Raster<double>> evi(const Raster<double>& nir, const Raster<double>& red, const Raster<double>& blue,
                                 const EviParams& params) {
    return per_cell(Evi{params}, nir, red, blue);
}

core::Result<Raster<double>> evi2(const Raster<double>& nir, const Raster<double>& red) {
    return per_cell(Evi2{}, nir, red);
}

core::Result<Raster<double>> msavi(const Raster<double>& nir, const Raster<double>& red) {
    return per_cell(Msavi{}, nir, red);
}

core::Result<Raster<double>> bsi(const Raster<double>& b1, const Raster<double>& b2, const Raster<double>& b3,
                                 const Raster<double>& b4) {
    return per_cell(Bsi{}, b1, b2, b3, b4);
}

core::Result<Raster<double>> reci(const Raster<double>& nir, const Raster<double>& red_edge) {
    return per_cell(Reci{}, nir, red_edge);
}

}  // namespace velmora::imagery
