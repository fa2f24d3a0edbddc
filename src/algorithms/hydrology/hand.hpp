// Height above the nearest drainage (HAND): how far each cell lies above the
// stream cell into which its D8 flow path first runs.
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::hydrology {

// Stream cells are those whose accumulation is at least `stream_threshold`.
// Every cell whose D8 path (through `flow_dir`) reaches a stream cell gets
// max(0, its elevation - that stream cell's elevation), elevations from
// `dem`; a stream cell gets 0. Cells whose path ends first (at a code 0 or
// above 8, at the grid edge, in a cycle of codes) and cells with a NaN
// elevation hold NaN, the output's nodata; a NaN difference stays NaN. No
// path is followed from a missing cell (the nodata value), but one gets a
// height when another cell's path runs through it.
// Fails with SizeMismatch (expected: `dem`'s shape) when `flow_dir`, then
// `flow_acc`, differ in shape from `dem`. The result takes the storage of
// `flow_acc`: a chain that hands its accumulation over (moved) holds no
// further grid for it.
core::Result<core::Raster<double>> hand(const core::Raster<double>& dem, const core::Raster<std::uint8_t>& flow_dir,
                                        core::Raster<double> flow_acc, double stream_threshold);

}  // namespace velmora::hydrology
