// A k-d tree over the sample points with finite coordinates, for the
// gridding algorithms that look for the points nearest to each cell. Every
// answer is exact under the order (squared distance, list index): a box is
// skipped only when the squared distance to its nearest edge, computed in
// the same floating-point operations as a point's, already exceeds the
// worst distance kept, so rounding can never hide a point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/interpolation/points.hpp"

namespace velmora::interpolation {

// A point and its squared distance from a query; ordered by (d2, index)
// with NaN distances last.
struct Neighbour {
    double d2;
    std::uint32_t index;
};

inline bool nearer(const Neighbour& a, const Neighbour& b) noexcept {
    if (a.d2 < b.d2) return true;
    if (b.d2 < a.d2) return false;
    const bool a_nan = a.d2 != a.d2, b_nan = b.d2 != b.d2;
    if (a_nan != b_nan) return b_nan;
    return a.index < b.index;
}

// (x - px)^2 + (y - py)^2, the distance every gridding algorithm ranks by.
inline double squared_distance(double x, double y, double px, double py) noexcept {
    const double dx = px - x, dy = py - y;
    return dx * dx + dy * dy;
}

class PointIndex {
public:
    explicit PointIndex(std::span<const SamplePoint> points);

    // Points in the tree (finite coordinates), in tree order ("slots").
    std::size_t size() const noexcept { return index_.size(); }
    double x(std::size_t slot) const noexcept { return x_[slot]; }
    double y(std::size_t slot) const noexcept { return y_[slot]; }
    std::uint32_t index(std::size_t slot) const noexcept { return index_[slot]; }

    // Points with an infinite coordinate and none NaN, and points with a NaN
    // coordinate, each by list index: from any finite position their squared
    // distance is +inf and NaN respectively.
    std::span<const std::uint32_t> infinite() const noexcept { return infinite_; }
    std::span<const std::uint32_t> undefined() const noexcept { return undefined_; }

    // The k nearest slots to (x, y) (finite), nearest first, in `out`.
    void nearest(double x, double y, std::size_t k, std::vector<Neighbour>& out) const;

    // The slots within squared distance r2 of (x, y), appended to `out`.
    void within(double x, double y, double r2, std::vector<std::uint32_t>& out) const;

    // Slots that hold, for every position of the box [x0, x1] x [y0, y1],
    // all of its k nearest tree points (and every point tied with the k-th).
    void box_candidates(double x0, double x1, double y0, double y1, std::size_t k,
                        std::vector<std::uint32_t>& out, std::vector<Neighbour>& scratch) const;

private:
    struct Node {
        double x0, x1, y0, y1;  // bounding box of its points
        std::uint32_t begin, end;
        std::int32_t left = -1, right = -1;
    };

    std::int32_t build(std::vector<std::uint32_t>& order, std::span<const SamplePoint> points, std::uint32_t begin,
                       std::uint32_t end);
    static double box_d2(const Node& n, double x, double y) noexcept;

    std::vector<Node> nodes_;
    std::vector<double> x_, y_;
    std::vector<std::uint32_t> index_;
    std::vector<std::uint32_t> infinite_, undefined_;
};

}  // namespace velmora::interpolation
