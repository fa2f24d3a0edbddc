// The two angles of a surface that shading and normal vectors start from:
// its slope and the direction it rises towards, from the east (x) and south
// (y) derivatives of the 3x3 window, in whatever scale the caller uses.
//
// They are gathered for the cells of one row and then computed a row at a
// time, so that the arctangents, sines and cosines run vectorised.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "core/angles.hpp"
#include "core/buffer.hpp"
#include "core/fastmath.hpp"
#include "core/window.hpp"

namespace velmora::terrain {

// One per thread at a time: the storage is the thread's scratch.
class SurfaceRow {
public:
    explicit SurfaceRow(std::size_t cols)
        : col_(core::thread_scratch<struct Col, std::size_t>(cols)),
          slope_(core::thread_scratch<struct Slope, double>(cols)),
          orientation_(core::thread_scratch<struct Orientation, double>(cols)),
          sin_slope_(core::thread_scratch<struct SinSlope, double>(cols)),
          cos_slope_(core::thread_scratch<struct CosSlope, double>(cols)),
          flat_(core::thread_scratch<struct Flat, unsigned char>(cols)) {}

    // Adds the cell in column `col` with derivatives dx and dy; both below
    // `flat` in magnitude make it flat.
    void add(std::size_t col, double dx, double dy, double flat) {
        slope_[n_] = std::sqrt(dy * dy + dx * dx);  // atan taken in finish()
        sin_slope_[n_] = -dy;                       // atan2 arguments until finish()
        cos_slope_[n_] = -dx;
        flat_[n_] = std::abs(dx) < flat && std::abs(dy) < flat;
        col_[n_++] = col;
    }

    // Computes the angles of every added cell:
    //   slope        atan of the gradient magnitude, radians, with its sine and cosine;
    //   orientation  atan2(-dy, -dx) in [0, 2 pi), measured from east towards
    //                south; 0 where flat.
    void finish() {
        core::atan_each(slope(), slope());
        core::atan2_each(sin_slope(), cos_slope(), orientation());
        for (std::size_t k = 0; k < n_; ++k) orientation_[k] = flat_[k] ? 0.0 : core::full_turn(orientation_[k]);
        core::sincos_each(slope(), sin_slope(), cos_slope());
    }

    std::size_t size() const { return n_; }
    std::size_t col(std::size_t k) const { return col_[k]; }
    std::span<double> slope() { return {slope_.data(), n_}; }
    std::span<double> orientation() { return {orientation_.data(), n_}; }
    std::span<double> sin_slope() { return {sin_slope_.data(), n_}; }
    std::span<double> cos_slope() { return {cos_slope_.data(), n_}; }

private:
    std::span<std::size_t> col_;
    std::span<double> slope_, orientation_, sin_slope_, cos_slope_;
    std::span<unsigned char> flat_;
    std::size_t n_ = 0;
};

}  // namespace velmora::terrain
