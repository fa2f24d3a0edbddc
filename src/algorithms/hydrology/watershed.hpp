// Watersheds: the upstream areas of chosen cells, or of every outlet of the
// grid, labelled through the D8 codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/raster.hpp"

namespace velmora::hydrology {

// A cell of the grid as (row, column).
using CellIndex = std::pair<std::size_t, std::size_t>;

// Labels the cells that drain to each pour point with the point's position in
// `pour_points` (1, 2, 3, ...); a point outside the grid labels nothing but
// keeps its number, a repeated point takes its last number. With no pour points every outlet (a cell without a code
// 1..8, or whose code leads off the grid) gets its own label, 1, 2, 3, ... in
// row-major order. Cells that reach no seed hold 0. Where pour points lie on
// one flow path, the upstream one keeps its own area. Never fails.
core::Raster<std::int32_t> watershed(const core::Raster<std::uint8_t>& flow_dir,
                                     std::span<const CellIndex> pour_points);

}  // namespace velmora::hydrology
