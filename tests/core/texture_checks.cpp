// Checks of the GLCM texture that the Python functions cannot reach: level
// counts other than 32 (the n_levels error, and the general matrix taken
// above 64 levels, against a direct count of the window's pairs), and the
// output's metadata. Built and run by test_core.py; prints one line per
// failed check and exits non-zero.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "algorithms/texture/glcm.hpp"
#include "core/raster.hpp"

#include "check.hpp"

using namespace velmora;
using core::Buffer;
using core::Raster;
using texture::GlcmParams;
using texture::GlcmTexture;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();

Raster<double> sample(std::size_t rows, std::size_t cols) {
    Buffer<double> cells(rows * cols);
    for (std::size_t i = 0; i < cells.size(); ++i)
        cells[i] = std::sin(double(i) * 0.37) * 20.0 + std::cos(double(i) * 0.011) * 7.0 + double(i % 5);
    for (std::size_t i = 13; i < cells.size(); i += 29) cells[i] = kNan;
    cells[7] = std::numeric_limits<double>::infinity();
    return *Raster<double>::from_vec(std::move(cells), rows, cols);
}

// The feature as described, one cell at a time: every window pair counted
// into an ordered map, then summed in (i, j) order.
double direct(const Raster<double>& x, std::size_t r, std::size_t c, const GlcmParams& p) {
    double lo = INFINITY, hi = -INFINITY;
    for (double v : x.data())
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    const auto level = [&](double v) -> std::uint64_t {
        const double q = (v - lo) / (hi - lo) * double(p.n_levels - 1);
        const double n = std::round(q);
        return n <= 0 ? 0 : std::uint64_t(std::min(n, double(p.n_levels - 1)));
    };
    const long R = long(p.radius), d = long(p.distance), rows = long(x.rows()), cols = long(x.cols());
    const long offsets[4][2] = {{0, d}, {-d, d}, {-d, 0}, {-d, -d}};
    std::map<std::pair<std::uint64_t, std::uint64_t>, double> counts;
    double total = 0;
    for (const auto& o : offsets)
        for (long i = -R; i <= R; ++i)
            for (long j = -R; j <= R; ++j) {
                const long wr = long(r) + i, wc = long(c) + j, pr = wr + o[0], pc = wc + o[1];
                if (wr < 0 || wr >= rows || wc < 0 || wc >= cols || pr < 0 || pr >= rows || pc < 0 || pc >= cols)
                    continue;
                const double a = x(wr, wc), b = x(pr, pc);
                if (!std::isfinite(a) || !std::isfinite(b)) continue;
                counts[{level(a), level(b)}] += 1;
                counts[{level(b), level(a)}] += 1;
                total += 2;
            }
    if (total < 1) return kNan;
    double acc = 0;
    for (const auto& [ij, n] : counts) {
        const double P = n / total, i = double(ij.first), j = double(ij.second);
        if (p.texture == GlcmTexture::Contrast) acc += ((i - j) * (i - j)) * P;
        if (p.texture == GlcmTexture::Entropy) acc += P * std::log(P);
    }
    return p.texture == GlcmTexture::Entropy ? -acc : acc;
}

std::string error_of(const Raster<double>& x, const GlcmParams& p) {
    const auto out = texture::haralick_glcm(x, p);
    return out ? "" : out.error().message();
}

}  // namespace

int main() {
    const Raster<double> x = sample(23, 31);

    check(error_of(x, {3, 1, 1, GlcmTexture::Contrast}) == "Algorithm error: GLCM n_levels must be >= 2", "one level");
    check(error_of(x, {3, 0, 1, GlcmTexture::Contrast}) == "Algorithm error: GLCM n_levels must be >= 2", "no level");
    check(error_of(x, {0, 0, 1, GlcmTexture::Contrast}) == "Algorithm error: GLCM radius must be > 0",
          "the radius is checked first");

    // Dense (up to 64 levels) and general matrices against the direct count.
    for (std::size_t levels : {std::size_t{2}, std::size_t{64}, std::size_t{65}, std::size_t{1000}, std::size_t{1} << 40})
        for (GlcmTexture t : {GlcmTexture::Contrast, GlcmTexture::Entropy}) {
            const GlcmParams p{2, levels, 2, t};
            const auto out = texture::haralick_glcm(x, p);
            check(out.has_value(), "levels " + std::to_string(levels));
            if (!out) continue;
            bool same = out->rows() == x.rows() && out->cols() == x.cols();
            for (std::size_t r = 0; same && r < x.rows(); ++r)
                for (std::size_t c = 0; same && c < x.cols(); ++c) {
                    const double want = direct(x, r, c, p), got = (*out)(r, c);
                    same = got == want || (std::isnan(got) && std::isnan(want));
                }
            check(same, "direct count, levels " + std::to_string(levels));
            check(out->nodata() && std::isnan(*out->nodata()), "nodata is NaN");
        }
    return exit_status();
}
