// The steps k-means and ISODATA share: the list of valid pixels, quantile
// seeding, the nearest-centre assignment and the class raster. A pixel is
// valid when its value is finite; the valid values are kept in row-major
// order, the order of every later pass over them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/buffer.hpp"
#include "core/raster.hpp"

namespace velmora::classification {

// The finite values of `band` in row-major order.
core::Buffer<double> valid_values(const core::Raster<double>& band);

// K seeds, ascending: seed j is the value at index floor(N / 2K) +
// floor(j N / K) of the values sorted ascending. Needs 0 < K <= N. Only the
// K order statistics are selected; the values are not fully sorted.
std::vector<double> quantile_seeds(std::span<const double> values, std::uint64_t k);

// labels[i] = index of the centre nearest to values[i] by |value - centre|,
// the lowest index on ties; 0 when there are at most one centre. Runs on the
// pool, each piece writing its own part of `labels`.
void assign_nearest(std::span<const double> values, std::span<const double> centres,
                    std::span<std::uint32_t> labels);

// The nearest centre of one value, by the same rule.
std::uint32_t nearest_centre(double value, std::span<const double> centres) noexcept;

// A raster of `band`'s shape and georeferencing, nodata NaN: NaN where the
// band is not finite, label + 1 at the valid cells in order.
core::Raster<double> class_raster(const core::Raster<double>& band, std::span<const std::uint32_t> labels);

}  // namespace velmora::classification
