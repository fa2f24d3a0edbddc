// DEM smoothing: a separable Gaussian blur that renormalises its weights
// around missing cells, and a feature-preserving filter that averages surface
// normals only between cells whose normals differ by less than an angle and
// then moves each elevation towards the plane of its smoothed normal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/raster.hpp"

namespace velmora::terrain {

struct FeaturePreservingParams {
    std::uint64_t radius = 2;      // cells of the window whose normals are averaged
    std::uint64_t iterations = 3;
    double threshold = 15.0;       // degrees between normals beyond which a neighbour is left out
};

// Rows then columns, each cell the weighted mean of the non-NaN cells within
// `radius` along the line, weights exp(-d^2 / (2 sigma^2)) at offset d (sigma
// as given when positive or NaN, radius / 2 otherwise), divided by their own
// sum so that borders and gaps renormalise: a constant surface stays
// constant. NaN cells stay NaN and do not spread. Fails with "Radius must be
// > 0" for radius 0. Any radius works: offsets that cannot land on the grid
// cost nothing.
core::Result<core::Raster<double>> gaussian_smoothing(const core::Raster<double>& dem, std::uint64_t radius,
                                                      double sigma);

// Repeats `iterations` times: each interior cell's normal becomes the
// normalised sum of the normals within `radius` whose angle to its own is at
// most `threshold`, weighted by a Gaussian of that angle and of the distance;
// then each interior elevation moves towards the plane of its smoothed normal
// through its eight neighbours. The one-cell frame keeps its values, NaN
// cells stay NaN, and a cell with a NaN among its four direct neighbours has
// no normal of its own and keeps its value. Stops early once an iteration
// leaves the grid unchanged. Fails with "Radius must be > 0", then with
// "Iterations must be > 0".
core::Result<core::Raster<double>> feature_preserving_smoothing(const core::Raster<double>& dem,
                                                                const FeaturePreservingParams& params);

struct SurfaceNormal {
    double nx, ny, nz;  // x east, y south (towards increasing row), z up
};

// The unit normal of cell (row, col) of a rows x cols row-major grid from
// central differences at grid spacing `spacing`; (0, 0, 1) on the one-cell
// frame. The four direct neighbours are read as they are: a NaN among them
// gives a NaN normal.
SurfaceNormal compute_normal(std::span<const double> grid, std::size_t row, std::size_t col, std::size_t rows,
                             std::size_t cols, double spacing);

}  // namespace velmora::terrain
