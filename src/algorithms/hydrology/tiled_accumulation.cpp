#include "algorithms/hydrology/tiled_accumulation.hpp"

#include <deque>
#include <unordered_map>

#include "core/neighbors.hpp"

namespace velmora::hydrology::tiled {

namespace {

// Where a cell's code leads: a cell of the tile (row-major), a cell of
// another tile (flagged), or nowhere (code 0 or above 8, or off the grid).
constexpr std::size_t kOtherTile = std::size_t{1} << 63;

std::size_t target_of(const core::Raster<std::uint8_t>& codes, const Tile& t, std::size_t i) {
    const std::uint8_t code = codes.data()[i];
    if (!core::is_flow_code(code)) return kNowhere;
    const std::size_t r = i / t.cols, c = i % t.cols;
    const auto to = core::step_to(t.row0 + r, t.col0 + c, core::D8_OFFSETS[code - 1], t.grid_rows, t.grid_cols);
    if (!to) return kNowhere;
    const std::size_t gr = *to / t.grid_cols, gc = *to % t.grid_cols;
    if (gr < t.row0 || gc < t.col0 || gr >= t.row0 + t.rows || gc >= t.col0 + t.cols) return kOtherTile | *to;
    return (gr - t.row0) * t.cols + (gc - t.col0);
}

bool inside(std::size_t target) { return target != kNowhere && !(target & kOtherTile); }

// The accumulation of what flows within the tile, as the whole-grid
// accumulation takes it: a cell is taken once all its donors in the tile
// are, and passes its count plus one to the cell its code leads to; cells on
// a cycle are never taken and pass nothing on. `init` is what each cell
// holds before anything reaches it; `cut` cells pass nothing on. Returns the
// counts and the cells in the order they were taken (cells never taken are
// not listed).
struct Local {
    core::Buffer<double> count;
    std::vector<std::size_t> taken;
};

Local accumulate_local(const std::vector<std::size_t>& target, const std::vector<double>* init,
                       const std::vector<std::uint8_t>* cut) {
    const std::size_t n = target.size();
    auto passes = [&](std::size_t i) { return inside(target[i]) && !(cut && (*cut)[i]); };
    std::vector<std::uint8_t> waiting(n, 0);  // donors not yet taken
    for (std::size_t i = 0; i < n; ++i)
        if (passes(i)) ++waiting[target[i]];
    Local out{core::Buffer<double>(n, 0.0), {}};
    if (init) std::copy(init->begin(), init->end(), out.count.begin());
    out.taken.reserve(n);
    constexpr std::uint8_t kTaken = 255;
    for (std::size_t i = 0; i < n; ++i) {
        if (waiting[i] != 0) continue;
        waiting[i] = kTaken;
        out.taken.push_back(i);
        for (std::size_t s = i; passes(s);) {
            const std::size_t t = target[s];
            out.count[t] = (out.count[s] + 1.0) + out.count[t];
            if (--waiting[t] != 0) break;
            waiting[t] = kTaken;
            out.taken.push_back(t);
            s = t;
        }
    }
    return out;
}

std::vector<std::size_t> targets(const core::Raster<std::uint8_t>& codes, const Tile& t) {
    std::vector<std::size_t> target(t.rows * t.cols);
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = target_of(codes, t, i);
    return target;
}

}  // namespace

TileAccumulation accumulate_tile(const core::Raster<std::uint8_t>& codes, const Tile& tile) {
    const std::vector<std::size_t> target = targets(codes, tile);
    Local local = accumulate_local(target, nullptr, nullptr);

    // Border cells, and for every cell the next border cell downstream of it
    // (itself excluded), from the cells in reverse taken order: a cell's
    // target is taken after it. Flow stops at the first cell of a cycle, so a
    // cell leading into a cycle links to that cell only if it is a border
    // cell; cells on a cycle (never taken) keep linking nowhere.
    const std::size_t n = target.size();
    std::vector<std::size_t> border_index(n, kNowhere);
    TileAccumulation out{tile, {}};
    for (std::size_t i = 0; i < n; ++i)
        if (tile.on_border(i / tile.cols, i % tile.cols)) {
            border_index[i] = out.border.size();
            out.border.push_back({i, local.count[i], kNowhere, kNowhere});
        }
    std::vector<std::size_t> next_border(n, kNowhere);
    for (auto it = local.taken.rbegin(); it != local.taken.rend(); ++it) {
        const std::size_t s = *it, t = target[s];
        if (!inside(t)) continue;
        next_border[s] = border_index[t] != kNowhere ? border_index[t] : next_border[t];
    }
    for (BorderCell& b : out.border) {
        const std::size_t t = target[b.cell];
        if (t != kNowhere && (t & kOtherTile)) b.leaves = t & ~kOtherTile;
        b.next = next_border[b.cell];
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
    while (!ready.empty()) {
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
    const Tile& t = tile.tile;
    const std::vector<std::size_t> target = targets(codes, t);
    std::vector<double> init(target.size(), 0.0);
    std::vector<std::uint8_t> cut(target.size(), 0);
    for (std::size_t b = 0; b < tile.border.size(); ++b) {
        init[tile.border[b].cell] = inflows.inflow[b];
        if (!inflows.cycle[b]) continue;
        // A cycle through several tiles: the cells of its stretch inside
        // this tile pass nothing on (its last cell leads out of the tile).
        for (std::size_t s = tile.border[b].cell; inside(target[s]) && !cut[s]; s = target[s]) cut[s] = 1;
    }
    return std::move(accumulate_local(target, &init, &cut).count);
}

}  // namespace velmora::hydrology::tiled
