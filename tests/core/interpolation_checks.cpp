// Checks of the gridding parameters Python cannot reach: IDW search limits,
// anisotropy and adaptive power against a cell-by-cell evaluation, the
// parameter errors, nearest-neighbour distance limits and rotated grids,
// and the natural-neighbour sample count. Built and run by test_core.py.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms/interpolation/idw.hpp"
#include "algorithms/interpolation/natural_neighbor.hpp"
#include "algorithms/interpolation/nearest_neighbor.hpp"

#include "check.hpp"

using namespace velmora;
using namespace velmora::interpolation;

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();

// Compares exactly but lets two NaNs match, since NaN never equals itself and cells with no value
// are NaN on both sides.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The fixed seed gives the same cloud on every run: x and y in [0, extent), values in [-extent/2,
// extent/2).
std::vector<SamplePoint> cloud(std::size_t n, std::uint32_t seed, double extent) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, extent);
    std::vector<SamplePoint> points(n);
    for (auto& p : points) p = {u(gen), u(gen), u(gen) - extent / 2};
    return points;
}

// One cell of IDW, evaluated step by step.
double idw_cell(const std::vector<SamplePoint>& points, const IdwParams& p, double x, double y, double reference) {
    std::vector<std::pair<double, double>> list;
    // Anisotropy applies only for a ratio strictly between 0 and 1; any other ratio leaves the
    // plain Euclidean distance.
    const bool aniso = p.anisotropy && p.anisotropy->ratio > 0 && p.anisotropy->ratio < 1;
    for (const auto& s : points) {
        const double dx = x - s.x, dy = y - s.y;
        double d2 = dx * dx + dy * dy;
        if (aniso) {
            const double c = std::cos(p.anisotropy->angle), sn = std::sin(p.anisotropy->angle);
            const double f = 1.0 / p.anisotropy->ratio;
            // Rotates the offset by the angle and stretches the cross-axis part by 1/ratio: with
            // ratio 0.4, a point 1 unit across the axis counts as 2.5 away.
            const double u = c * dx + sn * dy, t = f * (c * dy - sn * dx);
            d2 = u * u + t * t;
        }
        // The first sample in list order that lies within the exact tolerance decides the cell on
        // its own, before any radius or count limit.
        if (d2 < p.exact_tolerance * p.exact_tolerance) return s.value;
        if (p.max_radius && d2 > *p.max_radius * *p.max_radius) continue;
        list.push_back({d2, s.value});
    }
    // A cell with no sample inside the radius has no value.
    if (list.empty()) return nan;
    const bool excess = p.max_points && list.size() > *p.max_points;
    // Sorts by squared distance only when trimming to max_points or when adaptive power needs the
    // nearest ones; the stable sort keeps equal distances in input order.
    if (excess || (p.adaptive && list.size() > 1))
        std::stable_sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.first < b.first; });
    if (excess) list.resize(*p.max_points);
    double power = p.power;
    if (p.adaptive) {
        // The mean distance of the nearest k samples (fewer if fewer are in reach), divided by the
        // reference, raised to gamma, scales the base power, which is then clamped to its bounds;
        // a mean of 2 against a reference of 4 with gamma 0.7 scales it by about 0.616.
        const std::size_t used = std::min<std::size_t>(p.adaptive->neighbors, list.size());
        double sum = 0;
        for (std::size_t i = 0; i < used; ++i) sum += std::sqrt(list[i].first);
        power = std::min(p.adaptive->max_power,
                         std::max(p.adaptive->min_power, p.power * std::pow(sum / double(used) / reference, p.adaptive->gamma)));
    }
    double sw = 0, swv = 0;
    for (const auto& [d2, v] : list) {
        const double w = 1.0 / std::pow(std::sqrt(d2), power);
        sw += w, swv += w * v;
    }
    return sw > 0 ? swv / sw : nan;
}

// Each of the first four variants sets one limit and the fifth combines radius, count and power.
// Every cell must equal the step-by-step evaluation; the reference 4.0 passed below matters only
// for variant 3.
void idw_limits_match_cell_by_cell() {
    const auto points = cloud(60, 3, 20.0);
    IdwParams base;
    base.rows = 37, base.cols = 41, base.transform = {-1.0, 21.0, 0.55, -0.55, 0.0, 0.0};
    std::vector<IdwParams> variants(5, base);
    variants[0].max_radius = 3.0;
    variants[1].max_points = 5;
    variants[2].anisotropy = Anisotropy{0.6, 0.4};
    variants[3].adaptive = AdaptivePower{4.0, 6, 0.7, 1.0, 3.5};
    variants[4].max_points = 7, variants[4].max_radius = 4.0, variants[4].power = 1.3;
    for (std::size_t v = 0; v < variants.size(); ++v) {
        const auto out = idw(points, variants[v]);
        bool ok = bool(out);
        // Testing ok in the row loop stops at the first bad row and also keeps a failed result
        // from being dereferenced.
        for (std::size_t r = 0; ok && r < base.rows; ++r)
            for (std::size_t c = 0; c < base.cols; ++c) {
                const CellCentre q = cell_centre(base.transform, r, c);
                ok &= same((*out)(r, c), idw_cell(points, variants[v], q.x, q.y, 4.0));
            }
        check(ok, "idw variant " + std::to_string(v) + " matches cell-by-cell evaluation");
    }
    // The reference distance computed from the points: the mean spacing.
    IdwParams adaptive = base;
    // In a square of side 2, each point's nearest neighbour is 2 away, so the automatic reference
    // must give the same grid as an explicit 2.0.
    adaptive.adaptive = AdaptivePower{std::nullopt, 4, 1.0, 0.5, 4.0};
    const std::vector<SamplePoint> square{{0, 0, 1}, {2, 0, 2}, {0, 2, 3}, {2, 2, 4}};
    const auto a = idw(square, adaptive);
    adaptive.adaptive->reference_distance = 2.0;
    const auto b = idw(square, adaptive);
    check(a && b && std::equal(a->data().begin(), a->data().end(), b->data().begin(), same),
          "the automatic reference distance is the mean nearest-neighbour spacing");
}

// Each bad setting must make the call fail rather than return a grid.
void parameter_errors() {
    const auto points = cloud(10, 5, 5.0);
    IdwParams p;
    p.rows = p.cols = 4;
    p.adaptive = AdaptivePower{std::nullopt, 0, 1.0, 1.0, 2.0};
    check(!idw(points, p) && idw(points, p).error().kind() == core::ErrorKind::InvalidParameter, "adaptive k = 0");
    p.adaptive = AdaptivePower{std::nullopt, 3, 1.0, 3.0, 2.0};
    check(!idw(points, p), "adaptive minimum above maximum");
    p.adaptive = AdaptivePower{std::nullopt, 3, 1.0, nan, 2.0};
    check(!idw(points, p), "adaptive NaN minimum");
    NaturalNeighborParams n;
    n.rows = n.cols = 4;
    n.max_neighbors = 0;
    check(!natural_neighbor(points, n), "natural neighbour with no candidates");
    n.max_neighbors = 20, n.samples = 1024;
    check(!natural_neighbor(points, n), "natural neighbour with too many samples");
    NearestParams q;
    // 2^40 rows times 2^40 columns is 2^80 cells, more than a 64-bit size can count, and is
    // expected to fail as a general error.
    q.rows = std::size_t{1} << 40, q.cols = std::size_t{1} << 40;
    check(!nearest_neighbor(points, q) && nearest_neighbor(points, q).error().kind() == core::ErrorKind::Other,
          "a grid too large to address");
}

// An even sample count must behave as the next odd one, while a different odd count must change at
// least one cell.
void natural_samples_take_the_next_odd_count() {
    const auto points = cloud(50, 9, 10.0);
    NaturalNeighborParams p;
    p.rows = 20, p.cols = 25, p.transform = {0.0, 10.0, 0.4, -0.4, 0.0, 0.0};
    p.samples = 6;
    const auto even = natural_neighbor(points, p);
    p.samples = 7;
    const auto odd = natural_neighbor(points, p);
    p.samples = 11;
    const auto other = natural_neighbor(points, p);
    check(even && odd && std::equal(even->data().begin(), even->data().end(), odd->data().begin(), same),
          "samples 6 works as 7");
    check(other && !std::equal(other->data().begin(), other->data().end(), odd->data().begin(), same),
          "the sample count matters");
    // Even with only three candidates per cell, every cell must get a value.
    p.max_neighbors = 3;
    const auto few = natural_neighbor(points, p);
    check(few && std::none_of(few->data().begin(), few->data().end(), [](double v) { return std::isnan(v); }),
          "three candidates per cell");
}

void nearest_limits_and_rotated_grids() {
    const auto points = cloud(80, 11, 30.0);
    NearestParams p;
    // The non-zero rotation terms shift each cell centre by both its row and its column.
    p.rows = 45, p.cols = 70, p.transform = {2.0, 35.0, 0.5, -0.45, 0.13, -0.07};  // rotated grid
    p.max_distance = 2.5;
    const auto out = nearest_neighbor(points, p);
    bool ok = bool(out);
    for (std::size_t r = 0; ok && r < p.rows; ++r)
        for (std::size_t c = 0; c < p.cols; ++c) {
            const auto& t = p.transform;
            // The centre is derived from the affine transform directly rather than through
            // cell_centre: x = ox + (c + 0.5)·pw + (r + 0.5)·rx, y = oy + (c + 0.5)·ry + (r +
            // 0.5)·ph.
            const double qx = (t.origin_x + (c + 0.5) * t.pixel_width) + (r + 0.5) * t.rotation_x;
            const double qy = (t.origin_y + (c + 0.5) * t.rotation_y) + (r + 0.5) * t.pixel_height;
            const CellCentre q{qx, qy};
            // Brute-force nearest sample; the strict comparison keeps the first of equally near
            // samples.
            double best = std::numeric_limits<double>::max(), value = nan;
            for (const auto& s : points) {
                const double d2 = (s.x - q.x) * (s.x - q.x) + (s.y - q.y) * (s.y - q.y);
                if (d2 < best) best = d2, value = s.value;
            }
            // Past the 2.5 limit, compared in squares, the cell must be NaN.
            ok &= same((*out)(r, c), best > 2.5 * 2.5 ? nan : value);
        }
    check(ok, "nearest neighbour on a rotated grid with a distance limit");
}

}  // namespace

int main() {
    idw_limits_match_cell_by_cell();
    parameter_errors();
    natural_samples_take_the_next_odd_count();
    nearest_limits_and_rotated_grids();
    return exit_status();
}
