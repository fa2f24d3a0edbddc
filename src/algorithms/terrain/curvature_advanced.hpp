// The complete system of local surface curvatures (Florinsky) from one
// Evans-Young fit of each 3x3 window.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::terrain {

enum class AdvancedCurvatureType : std::uint8_t {
    MeanH = 0,
    GaussianK = 1,
    UnsphericityM = 2,
    DifferenceE = 3,
    MinimalKmin = 4,
    MaximalKmax = 5,
    HorizontalKh = 6,
    VerticalKv = 7,
    HorizontalExcessKhe = 8,
    VerticalExcessKve = 9,
    AccumulationKa = 10,
    RingKr = 11,
    Rotor = 12,
    Laplacian = 13,
};

// The selected curvature of every interior cell whose window holds no NaN
// (and whose centre is not nodata); border and missing cells are NaN, the
// output's nodata. The grid spacing is |pixel_width|. Quantities that need a
// slope direction (kh, kv and those built from them, the rotor) are 0.0 on
// flat cells. Fails only for a selector outside the enumeration.
core::Result<core::Raster<double>> advanced_curvatures(const core::Raster<double>& dem, AdvancedCurvatureType ctype);

}  // namespace velmora::terrain
