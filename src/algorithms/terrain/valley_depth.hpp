// Valley depth: how far each cell lies below the level at which the inverted
// DEM's depressions spill, that is how deep it sits inside its valley
// measured from the ridges around it. The inverted DEM Z - z (Z the highest
// finite elevation) is flooded from its outlets with the flat priority flood,
// and the depth is the flood's rise there.
#pragma once

#include "core/raster.hpp"

namespace velmora::terrain {

// NaN at missing cells; a +inf cell is infinitely deep, a -inf cell and the
// cells the flood leaves where they are have depth 0. A DEM whose valid cells
// are all infinite is inverted around 0. The Other error "DEM contains no
// valid elevation data" reports a DEM without a valid cell.
core::Result<core::Raster<double>> valley_depth(const core::Raster<double>& dem);

}  // namespace velmora::terrain
