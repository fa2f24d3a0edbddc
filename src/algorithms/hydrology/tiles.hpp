// Tiles of a grid, for the algorithms that compute a grid tile by tile and
// join the tiles along their borders (tiled_fill, tiled_accumulation).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace velmora::hydrology::tiled {

// Cell (r, c) of the tile is cell (row0 + r, col0 + c) of a grid of
// grid_rows x grid_cols cells.
struct Tile {
    std::size_t row0 = 0, col0 = 0, rows = 0, cols = 0;
    std::size_t grid_rows = 0, grid_cols = 0;

    bool on_border(std::size_t r, std::size_t c) const { return r == 0 || c == 0 || r + 1 == rows || c + 1 == cols; }

    // The border cells in row-major order: how many, and where (r, c) of the
    // border stands among them.
    std::size_t border_size() const { return rows == 1 ? cols : 2 * cols + (rows - 2) * sides(); }
    std::size_t border_index(std::size_t r, std::size_t c) const {
        if (r == 0) return c;
        if (r + 1 == rows) return cols + (rows - 2) * sides() + c;
        return cols + (r - 1) * sides() + (c == 0 ? 0 : sides() - 1);
    }

private:
    std::size_t sides() const { return cols == 1 ? 1 : 2; }
};

// Tiles that cover a grid in bands (every tile of a band of rows has the
// band's rows, every tile of a band of columns the band's columns), as chunked
// arrays cut a grid: which tile holds a cell.
class TileLayout {
public:
    explicit TileLayout(const std::vector<Tile>& tiles) {
        for (const Tile& t : tiles) {
            row_starts_.push_back(t.row0);
            col_starts_.push_back(t.col0);
        }
        for (auto* starts : {&row_starts_, &col_starts_}) {
            std::sort(starts->begin(), starts->end());
            starts->erase(std::unique(starts->begin(), starts->end()), starts->end());
        }
        tile_at_.assign(row_starts_.size() * col_starts_.size(), 0);
        for (std::size_t k = 0; k < tiles.size(); ++k)
            tile_at_[band(row_starts_, tiles[k].row0) * col_starts_.size() + band(col_starts_, tiles[k].col0)] = k;
    }

    // The index (into the tiles given) of the tile holding grid cell (r, c).
    std::size_t tile_of(std::size_t r, std::size_t c) const {
        return tile_at_[band(row_starts_, r) * col_starts_.size() + band(col_starts_, c)];
    }
    // The first rows and columns of the bands, ascending.
    const std::vector<std::size_t>& row_starts() const { return row_starts_; }
    const std::vector<std::size_t>& col_starts() const { return col_starts_; }

private:
    static std::size_t band(const std::vector<std::size_t>& starts, std::size_t x) {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), x) - starts.begin()) - 1;
    }

    std::vector<std::size_t> row_starts_, col_starts_;
    std::vector<std::size_t> tile_at_;
};

}  // namespace velmora::hydrology::tiled
