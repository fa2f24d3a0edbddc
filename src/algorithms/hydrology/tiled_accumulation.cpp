#include "algorithms/hydrology/tiled_accumulation.hpp"

#include <deque>
#include <unordered_map>

#include "core/neighbors.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology::tiled {

namespace {

// Where a cell's code leads: a cell of the tile (row-major), a cell of
// another tile (flagged), or nowhere (code 0 or above 8, or off the grid).
constexpr std::size_t kOtherTile = std::size_t{1} << 63;

bool inside(std::size_t target) { return target != kNowhere && !(target & kOtherTile); }

// The accumulation of what flows within the tile, as the whole-grid
// accumulation takes it: a cell is taken once all its donors in the tile
// are, and passes its count plus one to the cell its target is; cells on a
// cycle are never taken and pass nothing on. `count` holds what each cell
// holds before anything reaches it. With `taken`, lists the cells in the
// order they were taken (cells never taken are not listed).
core::Buffer<double> accumulate_local(const std::vector<std::size_t>& target, core::Buffer<double> count,
                                      std::vector<std::size_t>* taken) {
    const std::size_t n = target.size();
    std::vector<std::uint8_t> waiting(n, 0);  // donors not yet taken
    for (std::size_t i = 0; i < n; ++i)
        if (inside(target[i])) ++waiting[target[i]];
    if (taken) taken->reserve(n);
    constexpr std::uint8_t kTaken = 255;
    for (std::size_t i = 0; i < n; ++i) {
        core::stop_point_every<65536>(i);
        if (waiting[i] != 0) continue;
        waiting[i] = kTaken;
        if (taken) taken->push_back(i);
        for (std::size_t s = i; inside(target[s]);) {
            const std::size_t t = target[s];
            count[t] = (count[s] + 1.0) + count[t];
            if (--waiting[t] != 0) break;
            waiting[t] = kTaken;
            if (taken) taken->push_back(t);
            s = t;
        }
    }
    return count;
}

// Where each cell's code leads: a cell of the tile (row-major), a cell of
// another tile (its grid index, flagged), or nowhere (code 0 or above 8, or
// off the grid).
std::vector<std::size_t> targets(const core::Raster<std::uint8_t>& codes, const Tile& t) {
    std::vector<std::size_t> target(t.rows * t.cols, kNowhere);
    const std::uint8_t* code = codes.data().data();
    for (std::size_t r = 0; r < t.rows; ++r)
        for (std::size_t c = 0; c < t.cols; ++c) {
            const std::uint8_t k = code[r * t.cols + c];
            if (!core::is_flow_code(k)) continue;
            const core::NeighbourStep& step = core::D8_OFFSETS[k - 1];
            const auto gr = static_cast<std::ptrdiff_t>(t.row0 + r) + step.dr;
            const auto gc = static_cast<std::ptrdiff_t>(t.col0 + c) + step.dc;
            if (gr < 0 || gc < 0 || gr >= static_cast<std::ptrdiff_t>(t.grid_rows) ||
                gc >= static_cast<std::ptrdiff_t>(t.grid_cols))
                continue;
            const auto lr = gr - static_cast<std::ptrdiff_t>(t.row0), lc = gc - static_cast<std::ptrdiff_t>(t.col0);
            if (lr < 0 || lc < 0 || lr >= static_cast<std::ptrdiff_t>(t.rows) || lc >= static_cast<std::ptrdiff_t>(t.cols))
                target[r * t.cols + c] = kOtherTile | (static_cast<std::size_t>(gr) * t.grid_cols + static_cast<std::size_t>(gc));
            else
                target[r * t.cols + c] = static_cast<std::size_t>(lr) * t.cols + static_cast<std::size_t>(lc);
        }
    return target;
}

}  // namespace

TileAccumulation accumulate_tile(const core::Raster<std::uint8_t>& codes, const Tile& tile) {
    const std::vector<std::size_t> target = targets(codes, tile);
    std::vector<std::size_t> taken;
    const core::Buffer<double> count = accumulate_local(target, core::Buffer<double>(target.size(), 0.0), &taken);

    // Border cells, and for every cell the next border cell downstream of it
    // (itself excluded), from the cells in reverse taken order: a cell's
    // target is taken after it. Flow stops at the first cell of a cycle, so a
    // cell leading into a cycle links to that cell only if it is a border
    // cell; cells on a cycle (never taken) keep linking nowhere.
    const std::size_t n = target.size();
    TileAccumulation out{tile, {}};
    for (std::size_t r = 0; r < tile.rows; ++r)
        for (std::size_t c = 0; c < tile.cols; ++c)
            if (tile.on_border(r, c)) out.border.push_back({r * tile.cols + c, count[r * tile.cols + c], kNowhere, kNowhere});
    constexpr std::uint32_t kNone = UINT32_MAX;  // a tile's border has fewer cells (see the header)
    std::vector<std::uint32_t> next_border(n, kNone);
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        const std::size_t s = *it, t = target[s];
        if (!inside(t)) continue;
        const std::size_t tr = t / tile.cols, tc = t % tile.cols;
        next_border[s] = tile.on_border(tr, tc) ? static_cast<std::uint32_t>(tile.border_index(tr, tc)) : next_border[t];
    }
    for (BorderCell& b : out.border) {
        const std::size_t t = target[b.cell];
        if (t != kNowhere && (t & kOtherTile)) b.leaves = t & ~kOtherTile;
        if (next_border[b.cell] != kNone) b.next = next_border[b.cell];
    }
    return out;
}

std::vector<TileInflows> solve_inflows(const std::vector<const TileAccumulation*>& tiles) {
    // The border cells of all tiles as the nodes of one graph, each joined to
    // the cell its code leads to in another tile and to the next border cell
    // downstream in its own tile.
    std::vector<std::size_t> base(tiles.size() + 1, 0);
    for (std::size_t k = 0; k < tiles.size(); ++k) base[k + 1] = base[k] + tiles[k]->border.size();
    const std::size_t nodes = base.back();
    std::unordered_map<std::size_t, std::size_t> node_of_cell;  // grid cell -> node, border cells only
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const Tile& t = tiles[k]->tile;
        for (std::size_t b = 0; b < tiles[k]->border.size(); ++b) {
            const std::size_t i = tiles[k]->border[b].cell;
            node_of_cell[(t.row0 + i / t.cols) * t.grid_cols + t.col0 + i % t.cols] = base[k] + b;
        }
    }
    const auto node = [&](std::size_t k, std::size_t b) -> const BorderCell& { return tiles[k]->border[b]; };
    std::vector<std::size_t> tile_of(nodes), cross(nodes, kNowhere), link(nodes, kNowhere);
    std::vector<std::uint32_t> waiting(nodes, 0);
    for (std::size_t k = 0; k < tiles.size(); ++k)
        for (std::size_t b = 0; b < tiles[k]->border.size(); ++b) {
            const std::size_t x = base[k] + b;
            tile_of[x] = k;
            if (node(k, b).leaves != kNowhere) cross[x] = node_of_cell.at(node(k, b).leaves);
            if (node(k, b).next != kNowhere) link[x] = base[k] + node(k, b).next;
            for (const std::size_t y : {cross[x], link[x]})
                if (y != kNowhere) ++waiting[y];
        }

    // In flow order: a node is done once everything upstream of it is. What
    // enters from another tile is the donor's whole count plus one; what
    // arrives along a link is what entered the tile upstream of it. Nodes on
    // cycles are never done and keep what reached them from outside.
    std::vector<double> entered(nodes, 0.0), extra(nodes, 0.0);
    std::deque<std::size_t> ready;
    for (std::size_t x = 0; x < nodes; ++x)
        if (waiting[x] == 0) ready.push_back(x);
    std::vector<std::uint8_t> done(nodes, 0);
    for (core::StopCounter stop; !ready.empty(); stop()) {
        const std::size_t x = ready.front();
        ready.pop_front();
        done[x] = 1;
        const std::size_t k = tile_of[x];
        if (cross[x] != kNowhere) {
            const double count = node(k, x - base[k]).count + extra[x];
            entered[cross[x]] += count + 1.0;
            extra[cross[x]] += count + 1.0;
            if (--waiting[cross[x]] == 0) ready.push_back(cross[x]);
        }
        if (link[x] != kNowhere) {
            extra[link[x]] += extra[x];
            if (--waiting[link[x]] == 0) ready.push_back(link[x]);
        }
    }

    std::vector<TileInflows> out(tiles.size());
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        out[k].inflow.assign(entered.begin() + static_cast<std::ptrdiff_t>(base[k]),
                             entered.begin() + static_cast<std::ptrdiff_t>(base[k + 1]));
        for (std::size_t x = base[k]; x < base[k + 1]; ++x) out[k].cycle.push_back(!done[x]);
    }
    return out;
}

core::Buffer<double> finish_tile(const core::Raster<std::uint8_t>& codes, const TileAccumulation& tile,
                                 const TileInflows& inflows) {
    std::vector<std::size_t> target = targets(codes, tile.tile);
    core::Buffer<double> count(target.size(), 0.0);
    std::vector<std::size_t> cut;
    for (std::size_t b = 0; b < tile.border.size(); ++b) {
        count[tile.border[b].cell] = inflows.inflow[b];
        if (!inflows.cycle[b]) continue;
        // A cycle through several tiles: the cells of its stretch inside
        // this tile pass nothing on (its last cell leads out of the tile).
        for (std::size_t s = tile.border[b].cell; inside(target[s]); s = target[s]) {
            cut.push_back(s);
            if (cut.size() > target.size()) break;  // a stretch never repeats a cell; this only bounds bad input
        }
    }
    for (const std::size_t s : cut) target[s] = kNowhere;
    return accumulate_local(target, std::move(count), nullptr);
}

}  // namespace velmora::hydrology::tiled
