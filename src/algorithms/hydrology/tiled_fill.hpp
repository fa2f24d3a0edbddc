// Flat depression filling of a grid held in tiles, each tile computed on its
// own, with the same result as the flat priority flood of the whole grid
// (`priority_flood` with epsilon 0) bit for bit.
//
// A cell's flat-filled level is the least, over all paths of valid cells from
// it to an outlet, of the highest elevation met on the way: it does not depend
// on the order in which a flood visits cells, so tiles can find it apart and
// agree. Three stages:
//   1. fill_tile: each tile floods from its own seeds (its border cells, its
//      cells on the grid's outer ring and its cells next to a missing cell),
//      each seed with a label of its own; the flood records the lowest spill
//      level between every two labels that meet.
//   2. solve_labels: one small step over the tiles' summaries joins the
//      labels of neighbouring cells in different tiles, decides which seeds
//      are outlets of the whole grid (the ring, and next to a missing cell
//      when the region of valid cells they belong to does not reach the ring,
//      as in the whole-grid flood), and floods the graph of labels from them.
//   3. finish_tile: each cell rises to its label's level.
// What crosses between the stages grows with the tiles' borders, not their
// areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/hydrology/tiles.hpp"
#include "core/buffer.hpp"
#include "core/raster.hpp"

namespace velmora::hydrology::tiled {

// Labels of a tile count from 1; 0 marks a missing cell.
inline constexpr std::uint32_t kNoLabel = 0;

enum class SeedKind : std::uint8_t {
    Border,        // on the tile's border only
    Ring,          // on the grid's outer ring: always an outlet
    NextToMissing  // next to a missing cell: an outlet if its region never reaches the ring
};

// The lowest level at which the flood of label a meets that of label b (a < b).
struct Spill {
    std::uint32_t a, b;
    double level;
};

// What stage 1 leaves of a tile. The border rows and columns (top, bottom,
// left, right, each with its label and level) are what the other stages need
// of the grid; `level` and `label` are the tile's own cells, kept (or computed
// again) for stage 3.
struct TileFill {
    Tile tile;
    core::Buffer<double> level;         // rows x cols: the tile flooded from its seeds
    core::Buffer<std::uint32_t> label;  // rows x cols
    std::vector<SeedKind> kind;         // per label, at label - 1
    std::vector<std::size_t> seed;      // per label: its seed cell (row-major in the tile)
    std::vector<std::uint32_t> region;  // per label: the connected region of valid cells of its seed
    std::vector<std::uint8_t> region_on_ring;  // per region: whether it holds a cell of the grid's ring
    std::vector<Spill> spills;
};

// What stage 2 needs of a tile: the labels and levels of its border cells
// (in the order of Tile::border_index) and the records of its labels,
// regions and spills.
struct FillSummary {
    Tile tile;
    std::vector<double> border_level;
    std::vector<std::uint32_t> border_label;
    std::vector<SeedKind> kind;
    std::vector<std::uint32_t> region;
    std::vector<std::uint8_t> region_on_ring;
    std::vector<Spill> spills;
};

FillSummary summary_of(const TileFill& fill);

// Stage 1. `window` holds the tile with a halo of one cell on each side where
// the grid goes on beyond the tile (none beyond the grid's edge), so that a
// cell next to a missing cell of another tile is known as such. Missing
// cells follow the window's nodata rule.
TileFill fill_tile(const core::Raster<double>& window, const Tile& tile);

// What stage 2 gives each tile.
struct TileLevels {
    // Per label (at label - 1): the level every cell of the label rises to
    // at least; -inf for outlets.
    std::vector<double> label;
    // The filled levels of the ring of cells around the tile, NaN where it
    // leaves the grid or meets a missing cell: the row above (cols + 2 cells,
    // from the corner), the row below (likewise), the column left of the tile
    // and the one right of it (rows cells each). A cell at -0 rises to +0 or
    // stays -0 by its lowest neighbour, which may lie in another tile.
    std::vector<double> halo;
};

// Stage 2. `tiles` cover the grid without overlap, in bands: every tile of a
// band of rows has the band's rows, every tile of a band of columns the
// band's columns.
std::vector<TileLevels> solve_labels(const std::vector<const FillSummary*>& tiles);

// Stage 3: the tile's cells of the flat-filled grid, rows x cols, given its
// stage-1 fill and what stage 2 gave it. Missing cells keep their values.
core::Buffer<double> finish_tile(const TileFill& fill, const TileLevels& levels);

}  // namespace velmora::hydrology::tiled
