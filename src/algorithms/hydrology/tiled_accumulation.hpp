// D8 flow accumulation of a grid held in tiles, each tile computed on its
// own, with the same counts as `flow_accumulation` of the whole grid. The
// counts are whole numbers far below 2^53, so they come out exactly equal
// whatever order the sums are taken in. Three stages:
//   1. accumulate_tile: each tile accumulates what flows within it and
//      summarises its border: each border cell's count, where its code leads
//      out of the tile, and the next border cell downstream of it inside the
//      tile.
//   2. solve_inflows: one small step over the borders passes the flow that
//      leaves each tile on into the next, in flow order, and finds the border
//      cells on cycles of codes that run through several tiles.
//   3. finish_tile: each tile accumulates again with what enters it through
//      its border, and with those cycles cut (cells on a cycle of codes pass
//      nothing on and keep what reaches them from outside it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/hydrology/tiled_fill.hpp"
#include "core/buffer.hpp"
#include "core/raster.hpp"

namespace velmora::hydrology::tiled {

inline constexpr std::size_t kNowhere = SIZE_MAX;

// A cell on a tile's border, as stage 2 needs it.
struct BorderCell {
    std::size_t cell;    // row-major in the tile
    double count;        // what the tile alone accumulates there
    std::size_t leaves;  // the grid cell (row-major in the grid) its code leads to in another tile, or kNowhere
    std::size_t next;    // the next border cell downstream inside the tile (an index into the border), or kNowhere
};

// Stage 3 accumulates the tile again, so stage 1 keeps only its border.
struct TileAccumulation {
    Tile tile;
    std::vector<BorderCell> border;  // the border cells in row-major order
};

// Stage 1, from the tile's codes (rows x cols).
TileAccumulation accumulate_tile(const core::Raster<std::uint8_t>& codes, const Tile& tile);

// What stage 2 gives a tile, per border cell (in the order of its border).
struct TileInflows {
    std::vector<double> inflow;       // the flow entering the cell from other tiles
    std::vector<std::uint8_t> cycle;  // whether the cell lies on a cycle of codes through several tiles
};

// Stage 2; the tiles cover the grid in bands, as for solve_labels.
std::vector<TileInflows> solve_inflows(const std::vector<const TileAccumulation*>& tiles);

// Stage 3: the tile's counts of the whole grid's accumulation, rows x cols.
core::Buffer<double> finish_tile(const core::Raster<std::uint8_t>& codes, const TileAccumulation& tile,
                                 const TileInflows& inflows);

}  // namespace velmora::hydrology::tiled
