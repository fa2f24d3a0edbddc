#include "algorithms/interpolation/point_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::interpolation {

namespace {

constexpr std::uint32_t kLeafSize = 8;

}  // namespace

PointIndex::PointIndex(std::span<const SamplePoint> points) {
    std::vector<std::uint32_t> order;
    order.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        const auto id = static_cast<std::uint32_t>(i);
        if (std::isnan(p.x) || std::isnan(p.y))
            undefined_.push_back(id);
        else if (std::isinf(p.x) || std::isinf(p.y))
            infinite_.push_back(id);
        else
            order.push_back(id);
    }
    if (!order.empty()) build(order, points, 0, static_cast<std::uint32_t>(order.size()));
    x_.resize(order.size());
    y_.resize(order.size());
    for (std::size_t s = 0; s < order.size(); ++s) x_[s] = points[order[s]].x, y_[s] = points[order[s]].y;
    index_ = std::move(order);
}

std::int32_t PointIndex::build(std::vector<std::uint32_t>& order, std::span<const SamplePoint> points,
                               std::uint32_t begin, std::uint32_t end) {
    Node node{};
    node.x0 = node.y0 = std::numeric_limits<double>::infinity();
    node.x1 = node.y1 = -std::numeric_limits<double>::infinity();
    for (std::uint32_t i = begin; i < end; ++i) {
        const auto& p = points[order[i]];
        node.x0 = std::min(node.x0, p.x), node.x1 = std::max(node.x1, p.x);
        node.y0 = std::min(node.y0, p.y), node.y1 = std::max(node.y1, p.y);
    }
    node.begin = begin, node.end = end;
    const auto id = static_cast<std::int32_t>(nodes_.size());
    nodes_.push_back(node);
    if (end - begin <= kLeafSize) return id;
    // Split the wider side at its median (differences of finite values may
    // overflow to infinity, which still compares).
    const bool along_x = (node.x1 - node.x0) >= (node.y1 - node.y0);
    const std::uint32_t mid = begin + (end - begin) / 2;
    std::nth_element(order.begin() + begin, order.begin() + mid, order.begin() + end,
                     [&](std::uint32_t a, std::uint32_t b) {
                         return along_x ? points[a].x < points[b].x : points[a].y < points[b].y;
                     });
    const std::int32_t left = build(order, points, begin, mid);
    const std::int32_t right = build(order, points, mid, end);
    nodes_[id].left = left, nodes_[id].right = right;
    return id;
}

// The squared distance from (x, y) to the nearest point of the box, by the
// operations of squared_distance(): for a point p of the box and x below
// the box, p.x - x >= x0 - x exactly and after rounding, and so on for
// every term, so this never exceeds any point's computed distance.
double PointIndex::box_d2(const Node& n, double x, double y) noexcept {
    const double dx = x < n.x0 ? n.x0 - x : (x > n.x1 ? x - n.x1 : 0.0);
    const double dy = y < n.y0 ? n.y0 - y : (y > n.y1 ? y - n.y1 : 0.0);
    return dx * dx + dy * dy;
}

void PointIndex::nearest(double x, double y, std::size_t k, std::vector<Neighbour>& out) const {
    out.clear();
    if (k == 0 || nodes_.empty()) return;
    struct Pending {
        std::int32_t node;
        double d2;
    };
    Pending stack[128];
    std::size_t top = 0;
    stack[top++] = {0, box_d2(nodes_[0], x, y)};
    while (top) {
        const Pending p = stack[--top];
        if (out.size() == k && p.d2 > out.back().d2) continue;
        const Node& n = nodes_[static_cast<std::size_t>(p.node)];
        if (n.left < 0) {
            for (std::uint32_t s = n.begin; s < n.end; ++s) {
                const Neighbour cand{squared_distance(x, y, x_[s], y_[s]), s};
                const auto by_key = [&](const Neighbour& a, const Neighbour& b) {
                    return nearer({a.d2, index_[a.index]}, {b.d2, index_[b.index]});
                };
                if (out.size() == k && !by_key(cand, out.back())) continue;
                if (out.size() == k) out.pop_back();
                out.insert(std::upper_bound(out.begin(), out.end(), cand, by_key), cand);
            }
            continue;
        }
        const Node& l = nodes_[static_cast<std::size_t>(n.left)];
        const Node& r = nodes_[static_cast<std::size_t>(n.right)];
        const double dl = box_d2(l, x, y), dr = box_d2(r, x, y);
        // The nearer child is searched first: pushed last.
        if (dl <= dr) {
            stack[top++] = {n.right, dr};
            stack[top++] = {n.left, dl};
        } else {
            stack[top++] = {n.left, dl};
            stack[top++] = {n.right, dr};
        }
    }
}

void PointIndex::within(double x, double y, double r2, std::vector<std::uint32_t>& out) const {
    if (nodes_.empty()) return;
    std::int32_t stack[128];
    std::size_t top = 0;
    stack[top++] = 0;
    while (top) {
        const Node& n = nodes_[static_cast<std::size_t>(stack[--top])];
        if (box_d2(n, x, y) > r2) continue;
        if (n.left < 0) {
            for (std::uint32_t s = n.begin; s < n.end; ++s)
                if (squared_distance(x, y, x_[s], y_[s]) <= r2) out.push_back(s);
            continue;
        }
        stack[top++] = n.left;
        stack[top++] = n.right;
    }
}

void PointIndex::box_candidates(double x0, double x1, double y0, double y1, std::size_t k,
                                std::vector<std::uint32_t>& out, std::vector<Neighbour>& scratch) const {
    out.clear();
    const auto everything = [&] {
        out.resize(size());
        for (std::size_t s = 0; s < size(); ++s) out[s] = static_cast<std::uint32_t>(s);
    };
    if (size() <= k) return everything();
    // For a position q of the box, with t the box's centre and h its half
    // diagonal, the k-th nearest distance is at most D_k(t) + h, so every
    // point among q's k nearest lies within D_k(t) + 2h of t. The margin
    // covers the rounding of the distances compared (relative 1e-9) and
    // distances too small to square without underflow (1e-150).
    const double tx = x0 + (x1 - x0) * 0.5, ty = y0 + (y1 - y0) * 0.5;
    const double half = std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)) * 0.5;
    nearest(tx, ty, k, scratch);
    // A further 1e-12 of the coordinates' size covers the rounding of the
    // cell centres themselves, which may stray that far outside the box.
    const double reach = (std::sqrt(scratch.back().d2) + 2.0 * half) * (1.0 + 1e-9) +
                         1e-12 * (std::abs(tx) + std::abs(ty)) + 1e-150;
    const double r2 = reach * reach;
    if (!std::isfinite(r2)) return everything();
    within(tx, ty, r2, out);
}

}  // namespace velmora::interpolation
