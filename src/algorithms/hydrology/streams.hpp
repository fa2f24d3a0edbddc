// Stream networks: stream cells picked by their upstream count, and their
// Strahler order along the D8 codes.
#pragma once

#include <cstdint>

#include "core/raster.hpp"

namespace velmora::hydrology {

// 1 where threshold <= the accumulation (a count of upstream cells, the cell
// itself excluded), 0 elsewhere and at NaN; nodata 0. Never fails.
core::Raster<std::uint8_t> stream_network(const core::Raster<double>& flow_acc, double threshold);

// Strahler order of the stream cells (any non-zero value of `streams`), 0
// elsewhere; nodata 0. A stream cell without stream tributaries has order 1;
// any other takes the largest order among its stream tributaries, plus one
// when two or more of them carry that largest order. Only stream cells pass
// an order on, to the stream cell their code names. Cells on a cycle of
// codes hold the order their tributaries from outside the cycle give them (0
// when there are none). Fails with SizeMismatch when the rasters differ in
// shape (expected: `flow_dir`'s).
core::Result<core::Raster<double>> strahler_order(const core::Raster<std::uint8_t>& flow_dir,
                                                  const core::Raster<std::uint8_t>& streams);

}  // namespace velmora::hydrology
