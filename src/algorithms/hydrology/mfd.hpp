// Multiple-flow-direction routing: each cell splits its water among several
// lower neighbours instead of sending it to one. The three accumulations
// share one downslope sweep and differ only in how a cell weighs its
// neighbours; D-infinity gives each cell one continuous flow angle.
//
// Neighbours are numbered 0 to 7 in the order of the D8 code table (east,
// then counter-clockwise); the contour-length factor of a neighbour is 0.5
// orthogonally and 0.354 diagonally.
#pragma once

#include <cstddef>
#include <span>

#include "core/raster.hpp"

namespace velmora::hydrology {

struct AdaptiveMfdParams {
    double convergence = 8.9;
    double min_exponent = 0.5;
    double max_exponent = 20.0;
};

// The downslope sweep: valid cells (not missing under the DEM's nodata rule)
// taken from the highest to the lowest, equal elevations in row-major order;
// each passes all it holds (itself plus its inflow) to its neighbours in
// proportion to their weights w_k / sum(w). The result counts the upstream
// cells, the cell itself excluded: max(acc - 1, 0), fractional; 0 at missing
// cells. Output: the DEM's georeferencing, nodata NaN. None fails.
//
// Where a cell's weights, their sum or a share overflow (steep drops at large
// exponents, infinite elevations, a zero cell size), or all its weights
// underflow to 0, the cell's shares are the limit of the same formula:
// weights taken relative to its largest one, infinite ones sharing equally.
// A NaN weight sum routes nothing.
//
// `rising` may list the valid cells in one or two runs of rising elevation,
// as fill_sinks lists the cells it settles (indices of the grid framed by one
// cell, (row + 1) x (cols + 2) + col + 1): the sweep's order is then taken
// from it instead of sorting. Any other list is ignored.

// Weights (L_k * cw * tan b_k)^exponent of the valid, strictly lower
// neighbours, tan b_k = drop / (distance x cell size).
core::Raster<double> flow_accumulation_mfd(const core::Raster<double>& dem, double exponent,
                                           std::span<const std::size_t> rising = {});

// As above with a per-cell exponent: convergence x the steepest tan b of the
// cell, held to [min_exponent, max_exponent] (a NaN exponent takes
// min_exponent). Weights (tan b_k * L_k * cw)^p.
core::Raster<double> flow_accumulation_mfd_adaptive(const core::Raster<double>& dem, const AdaptiveMfdParams& params,
                                                    std::span<const std::size_t> rising = {});

// Weights from the eight triangular facets around a cell: a facet whose
// steepest descent points between its two neighbours (within its pi/4
// sector) gives them its slope, split by angle. Facets flatter than
// min_slope are left out. A cell where no facet drains sends its water to
// the neighbours lower by more than min_slope, weighted drop / distance.
core::Raster<double> flow_accumulation_tfga(const core::Raster<double>& dem, double min_slope,
                                            std::span<const std::size_t> rising = {});

// The D-infinity angle of steepest descent over the eight facets (radians,
// counter-clockwise from east with north up, in [0, 2 pi)); cells next to a
// missing neighbour without a descending facet take the direction k pi / 4
// of their steepest lower neighbour; -1 where no direction exists; NaN at
// missing cells. Rows in parallel. Never fails.
core::Raster<double> flow_direction_dinf(const core::Raster<double>& dem);

// The last step of the sweep, in place: acc - 1 where that is above 0, else
// 0, so that whatever NaN might remain becomes 0 (missing cells hold 0, never
// receive anything, and stay 0).
void upstream_counts(std::span<double> acc);

}  // namespace velmora::hydrology
