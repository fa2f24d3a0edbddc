// Geomorphons: landform classes from the pattern of higher, lower and level
// terrain seen along the eight compass directions from every cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/raster.hpp"

namespace velmora::terrain {

// One label per direction, in the order north, north-east, east, south-east,
// south, south-west, west, north-west: +1 higher, -1 lower, 0 level.
using GeomorphonPattern = std::array<std::int8_t, 8>;

// Landform codes of the output; 0 marks a NaN elevation.
enum class Geomorphon : std::uint8_t {
    None = 0,
    Flat = 1,
    Peak = 2,
    Ridge = 3,
    Shoulder = 4,
    Spur = 5,
    Slope = 6,
    Hollow = 7,
    Footslope = 8,
    Valley = 9,
    Pit = 10,
};

// Number of maximal runs of `label` in the pattern read as a circle (a run
// may wrap from north-west to north): 1 when every label is `label`, 0 when
// none is.
std::size_t count_segments(const GeomorphonPattern& pattern, std::int8_t label);

// The landform code of one pattern.
Geomorphon classify_pattern(const GeomorphonPattern& pattern);

// Landform code of every cell (0 for NaN cells, the output's nodata). Each
// direction is scanned up to `radius` cells, stopping at the grid's edge or
// at a NaN cell; it is higher when its steepest rise exceeds the flatness
// threshold and is at least its steepest drop, lower when its steepest drop
// exceeds both. Fails when radius is 0.
core::Result<core::Raster<std::uint8_t>> geomorphons(const core::Raster<double>& dem, std::size_t radius,
                                                     double flatness_degrees);

}  // namespace velmora::terrain
