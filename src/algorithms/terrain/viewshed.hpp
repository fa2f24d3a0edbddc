// Viewshed: which cells of a DEM an observer standing on one cell can see.
// Two methods give the same kind of mask by different means: rays cast from
// the observer to the perimeter of a square (`viewshed`), and the XDraw
// wavefront that interpolates each cell's horizon from its neighbours on the
// observer's side (`viewshed_xdraw`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/raster.hpp"

namespace velmora::terrain {

struct ViewshedParams {
    std::size_t observer_row = 0;
    std::size_t observer_col = 0;
    // Eye height above the observer cell's elevation.
    double observer_height = 1.8;
    // Height added to every target cell's elevation when it is tested.
    double target_height = 0.0;
    // Range in cells; 0 means the whole grid.
    std::size_t max_radius = 0;
};

// The ray method casts 8h rays for a range of h cells. Ranges above this
// (more than 2^24 rays, each up to the grid's extent long) are refused with
// an InvalidParameter error rather than run for hours.
inline constexpr std::size_t kMaxViewshedRayRange = std::size_t{1} << 21;

// Mask of the cells visible from the observer (1) and all others (0), with
// the DEM's georeferencing and nodata 0; the observer cell is always 1.
// Rays run from the observer to every cell of the perimeter of the square of
// half-side h (max_radius, or max(rows, cols) when it is 0); a ray stops
// where it leaves the grid or meets a NaN cell, and marks each cell whose
// gradient is at least the steepest one before it on the ray.
// Fails when the observer lies outside the grid (IndexOutOfBounds), when the
// observer's eye elevation is NaN (Algorithm), and when h exceeds
// kMaxViewshedRayRange (InvalidParameter).
core::Result<core::Raster<std::uint8_t>> viewshed(const core::Raster<double>& dem, const ViewshedParams& params);

// The same mask by the XDraw wavefront: every cell in range is decided once,
// nearer cells first, against a horizon interpolated from the one or two
// already-decided neighbours on its observer side. With max_radius 0 the
// range is the whole grid; a positive max_radius is the disc of that radius
// (boundary included). A NaN cell is never visible; its horizon stays
// -infinity, so a cell whose interpolated horizon leans on it is visible.
// Fails like `viewshed` for the observer; runs on the calling thread.
core::Result<core::Raster<std::uint8_t>> viewshed_xdraw(const core::Raster<double>& dem,
                                                        const ViewshedParams& params);

}  // namespace velmora::terrain
