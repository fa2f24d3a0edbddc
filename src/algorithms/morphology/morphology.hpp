// Grey-level erosion and dilation over a structuring element, and the
// operators composed from them.
//
// A result cell is the minimum (erosion) or maximum (dilation) of the input
// over the element placed on it; it is NaN (the output's nodata) where the
// input cell is missing, where the element does not fit wholly on the grid,
// and wherever the element covers a missing cell. An element without cells
// gives +inf (erosion) or -inf (dilation) where it fits. Every operator
// first validates the element and returns its error before any work.
#pragma once

#include "algorithms/morphology/element.hpp"
#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::morphology {

using RasterResult = core::Result<core::Raster<double>>;

RasterResult erode(const core::Raster<double>& raster, const StructuringElement& element);
RasterResult dilate(const core::Raster<double>& raster, const StructuringElement& element);
// dilate(erode(x)) and erode(dilate(x)): the NaN band at the edge is 2h wide.
RasterResult opening(const core::Raster<double>& raster, const StructuringElement& element);
RasterResult closing(const core::Raster<double>& raster, const StructuringElement& element);
// dilate(x) - erode(x), x - opening(x) and closing(x) - x, cell by cell.
RasterResult gradient(const core::Raster<double>& raster, const StructuringElement& element);
RasterResult top_hat(const core::Raster<double>& raster, const StructuringElement& element);
RasterResult black_hat(const core::Raster<double>& raster, const StructuringElement& element);

}  // namespace velmora::morphology
