#include "algorithms/hydrology/tiled_fill.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <limits>
#include <numeric>

#include "core/fifo.hpp"
#include "core/framed.hpp"
#include "core/min_heap.hpp"
#include "core/neighbors.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology::tiled {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The tile inside its window: how many halo rows and columns lie before it.
struct Halo {
    std::size_t top, left;
};

Halo halo_of(const Tile& t) { return {t.row0 > 0 ? std::size_t{1} : 0, t.col0 > 0 ? std::size_t{1} : 0}; }

// Whether a neighbour of tile cell (r, c) inside the grid is missing; the
// window's halo holds the neighbours in other tiles.
bool next_to_missing(const core::Raster<double>& window, const Tile& t, Halo h, std::size_t r, std::size_t c) {
    for (const core::NeighbourStep& step : core::kScanOrder) {
        const auto n = core::step_to(t.row0 + r, t.col0 + c, step, t.grid_rows, t.grid_cols);
        if (!n) continue;
        const std::size_t wr = r + h.top + static_cast<std::size_t>(step.dr);
        const std::size_t wc = c + h.left + static_cast<std::size_t>(step.dc);
        if (window.is_nodata(window(wr, wc))) return true;
    }
    return false;
}

// The connected regions (eight-neighbour) of the tile's valid cells, numbered
// from 0 in row-major order of their first cell; missing cells get none.
// Without missing cells there is one region and no table of cells.
struct Regions {
    core::Buffer<std::uint32_t> of_cell;
    std::vector<std::uint8_t> on_ring;

    std::uint32_t of(std::size_t i) const { return of_cell.empty() ? 0 : of_cell[i]; }
};

Regions find_regions(const std::vector<std::uint8_t>& valid, const Tile& t, bool all_valid) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    if (all_valid) {
        // One region, the whole tile; it holds a cell of the grid's ring when the tile does.
        const bool ring = t.row0 == 0 || t.col0 == 0 || t.row0 + t.rows == t.grid_rows || t.col0 + t.cols == t.grid_cols;
        return {{}, {static_cast<std::uint8_t>(ring)}};
    }
    Regions out{core::Buffer<std::uint32_t>(valid.size(), kNone), {}};
    std::vector<std::size_t> stack;
    for (std::size_t start = 0; start < valid.size(); ++start) {
        if (!valid[start] || out.of_cell[start] != kNone) continue;
        const auto id = static_cast<std::uint32_t>(out.on_ring.size());
        out.on_ring.push_back(0);
        out.of_cell[start] = id;
        stack.push_back(start);
        for (core::StopCounter stop; !stack.empty(); stop()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            const std::size_t r = i / t.cols, c = i % t.cols;
            out.on_ring[id] |= t.on_grid_ring(r, c);
            for (const core::NeighbourStep& step : core::kScanOrder) {
                const auto n = core::step_to(r, c, step, t.rows, t.cols);
                if (!n || !valid[*n] || out.of_cell[*n] != kNone) continue;
                out.of_cell[*n] = id;
                stack.push_back(*n);
            }
        }
    }
    return out;
}

// The flat flood of one tile from its seeds, each carrying its label: the
// whole-grid flood's rules (a cell reached from level e is raised to e + 0
// when that is not below it), on a grid framed by closed cells.
class LabelledFlood {
public:
    LabelledFlood(std::size_t rows, std::size_t cols)
        : rows_(rows), cols_(cols), width_(cols + 2),
          closed_(core::filled<std::uint8_t>(core::framed_size(rows, cols), 1)),
          label_(core::filled<std::uint32_t>(core::framed_size(rows, cols), kNoLabel)) {
        for (std::size_t k = 0; k < 8; ++k)
            offset_[k] = core::kScanOrder[k].dr * static_cast<std::ptrdiff_t>(width_) + core::kScanOrder[k].dc;
    }

    std::size_t at(std::size_t r, std::size_t c) const { return (r + 1) * width_ + c + 1; }

    void open(std::size_t i) { closed_[i] = 0; }
    void seed(std::size_t i, std::uint32_t label, double level) {
        closed_[i] = 1;
        label_[i] = label;
        heap_.push(level, i);
    }

    // Floods `level` (framed); every meeting of two labels is a spill at the
    // higher of the two cells' levels.
    void flood(core::Buffer<double>& level, std::vector<Spill>& spills) {
        core::Fifo<std::size_t> raised;
        for (core::StopCounter stop; !heap_.empty() || !raised.empty(); stop()) {
            std::size_t cell;
            if (!raised.empty() && (heap_.empty() || !(level[raised.front()] > heap_.top().key)))
                cell = raised.pop();
            else
                cell = heap_.pop().cell;
            const double e = level[cell];
            const double spill = e + 0.0;
            const std::uint32_t a = label_[cell];
            for (const std::ptrdiff_t offset : offset_) {
                const std::size_t n = cell + static_cast<std::size_t>(offset);
                if (closed_[n]) {
                    const std::uint32_t b = label_[n];
                    if (b != kNoLabel && b != a)
                        spills.push_back({std::min(a, b), std::max(a, b), e > level[n] ? e : level[n]});
                    continue;
                }
                closed_[n] = 1;
                label_[n] = a;
                const double v = level[n];
                if (spill > v || spill == v) {
                    level[n] = spill;
                    raised.push(n);
                } else {
                    heap_.push(v, n);
                }
            }
        }
    }

    core::Buffer<std::uint32_t> take_labels() && {
        core::unframe_in_place(label_, rows_, cols_);
        return std::move(label_);
    }

private:
    std::size_t rows_, cols_, width_;
    core::Buffer<std::uint8_t> closed_;
    core::Buffer<std::uint32_t> label_;
    std::array<std::ptrdiff_t, 8> offset_{};
    core::MinHeap heap_;
};

// Keeps the lowest level of each pair of labels.
void keep_lowest_spills(std::vector<Spill>& spills) {
    std::sort(spills.begin(), spills.end(), [](const Spill& x, const Spill& y) {
        return x.a != y.a ? x.a < y.a : x.b != y.b ? x.b < y.b : x.level < y.level;
    });
    const auto last = std::unique(spills.begin(), spills.end(),
                                  [](const Spill& x, const Spill& y) { return x.a == y.a && x.b == y.b; });
    spills.erase(last, spills.end());
}

}  // namespace

TileFill fill_tile(const core::Raster<double>& window, const Tile& tile) {
    const Halo h = halo_of(tile);
    const std::size_t rows = tile.rows, cols = tile.cols;
    TileFill out{tile, {}, {}, {}, {}, {}, {}};

    std::vector<std::uint8_t> valid(rows * cols);
    out.level.reserve(core::framed_size(rows, cols));
    out.level.resize(rows * cols);
    for (std::size_t r = 0; r < rows; ++r) {
        core::stop_point();
        for (std::size_t c = 0; c < cols; ++c) {
            const double z = window(r + h.top, c + h.left);
            out.level[r * cols + c] = z;
            valid[r * cols + c] = !window.is_nodata(z);
        }
    }
    // Without a missing cell in the window (the usual tile of a DEM without
    // holes) no cell is next to one and the tile is one region.
    bool window_valid = true;
    const std::span<const double> cells = window.data();
    for (std::size_t i = 0; i < cells.size() && window_valid; ++i) {
        core::stop_point_every<65536>(i);
        window_valid = !window.is_nodata(cells[i]);
    }
    Regions regions = find_regions(valid, tile, window_valid);
    out.region_on_ring = std::move(regions.on_ring);

    core::frame_in_place(out.level, rows, cols, core::kNaN);
    LabelledFlood flood(rows, cols);
    for (std::size_t r = 0; r < rows; ++r) {
        core::stop_point();
        for (std::size_t c = 0; c < cols; ++c) {
            if (!valid[r * cols + c]) continue;
            const std::size_t i = flood.at(r, c);
            SeedKind kind;
            // A cell next to a missing one is an outlet only if its region
            // never reaches the grid's ring; a region of the tile that holds
            // a ring cell reaches it, so there such cells flood as any other
            // (seeding each would cost a label apiece for nothing).
            if (tile.on_grid_ring(r, c))
                kind = SeedKind::Ring;
            else if (!window_valid && !out.region_on_ring[regions.of(r * cols + c)] &&
                     next_to_missing(window, tile, h, r, c))
                kind = SeedKind::NextToMissing;
            else if (tile.on_border(r, c))
                kind = SeedKind::Border;
            else {
                flood.open(i);
                continue;
            }
            out.kind.push_back(kind);
            out.seed.push_back(r * cols + c);
            out.region.push_back(regions.of(r * cols + c));
            flood.seed(i, static_cast<std::uint32_t>(out.kind.size()), out.level[i]);
        }
    }
    flood.flood(out.level, out.spills);
    core::unframe_in_place(out.level, rows, cols);
    out.label = std::move(flood).take_labels();
    keep_lowest_spills(out.spills);
    return out;
}

namespace {

// The regions of all tiles, merged where they touch across tiles (union-find).
class RegionSets {
public:
    explicit RegionSets(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), std::size_t{0}); }
    std::size_t find(std::size_t x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    void join(std::size_t a, std::size_t b) {
        a = find(a), b = find(b);
        if (a != b) parent_[std::max(a, b)] = std::min(a, b);
    }

private:
    std::vector<std::size_t> parent_;
};

struct Edge {
    std::size_t a, b;
    double level;
};

}  // namespace

FillSummary summary_of(const TileFill& fill) {
    const Tile& t = fill.tile;
    FillSummary out{t, std::vector<double>(t.border_size()), std::vector<std::uint32_t>(t.border_size()),
                    fill.kind, fill.region, fill.region_on_ring, fill.spills};
    for (std::size_t r = 0; r < t.rows; ++r)
        for (std::size_t c = 0; c < t.cols; ++c) {
            if (!t.on_border(r, c)) continue;
            out.border_level[t.border_index(r, c)] = fill.level[r * t.cols + c];
            out.border_label[t.border_index(r, c)] = fill.label[r * t.cols + c];
        }
    return out;
}

std::vector<TileLevels> solve_labels(const std::vector<const FillSummary*>& tiles) {
    // Global numbers of labels and regions: each tile's own, after those of
    // the tiles before it.
    std::vector<std::size_t> label_base(tiles.size() + 1, 0), region_base(tiles.size() + 1, 0);
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        label_base[k + 1] = label_base[k] + tiles[k]->kind.size();
        region_base[k + 1] = region_base[k] + tiles[k]->region_on_ring.size();
    }
    const std::size_t labels = label_base.back();
    RegionSets regions(region_base.back());
    std::vector<Edge> edges;
    for (std::size_t k = 0; k < tiles.size(); ++k)
        for (const Spill& s : tiles[k]->spills) edges.push_back({label_base[k] + s.a - 1, label_base[k] + s.b - 1, s.level});

    // Neighbouring cells in different tiles: their regions are one, and their
    // labels meet at the higher of the two levels (both are seeds, at their
    // own values).
    std::vector<Tile> places;
    for (const FillSummary* t : tiles) places.push_back(t->tile);
    const TileLayout layout(places);
    const std::size_t grid_rows = tiles.empty() ? 0 : tiles[0]->tile.grid_rows;
    const std::size_t grid_cols = tiles.empty() ? 0 : tiles[0]->tile.grid_cols;
    auto join = [&](std::size_t r1, std::size_t c1, std::size_t r2, std::size_t c2) {
        const std::size_t k1 = layout.tile_of(r1, c1), k2 = layout.tile_of(r2, c2);
        const FillSummary& f1 = *tiles[k1];
        const FillSummary& f2 = *tiles[k2];
        const std::size_t i1 = f1.tile.border_index(r1 - f1.tile.row0, c1 - f1.tile.col0);
        const std::size_t i2 = f2.tile.border_index(r2 - f2.tile.row0, c2 - f2.tile.col0);
        const std::uint32_t l1 = f1.border_label[i1], l2 = f2.border_label[i2];
        if (l1 == kNoLabel || l2 == kNoLabel) return;
        regions.join(region_base[k1] + f1.region[l1 - 1], region_base[k2] + f2.region[l2 - 1]);
        const double z1 = f1.border_level[i1], z2 = f2.border_level[i2];
        edges.push_back({label_base[k1] + l1 - 1, label_base[k2] + l2 - 1, z1 > z2 ? z1 : z2});
    };
    for (std::size_t i = 1; i < layout.row_starts().size(); ++i) {
        const std::size_t up = layout.row_starts()[i] - 1, down = layout.row_starts()[i];
        for (std::size_t c = 0; c < grid_cols; ++c)
            for (std::size_t c2 = c > 0 ? c - 1 : 0; c2 <= c + 1 && c2 < grid_cols; ++c2) join(up, c, down, c2);
    }
    for (std::size_t j = 1; j < layout.col_starts().size(); ++j) {
        const std::size_t left = layout.col_starts()[j] - 1, right = layout.col_starts()[j];
        for (std::size_t r = 0; r < grid_rows; ++r)
            for (std::size_t r2 = r > 0 ? r - 1 : 0; r2 <= r + 1 && r2 < grid_rows; ++r2) join(r, left, r2, right);
    }

    std::vector<std::uint8_t> on_ring(region_base.back(), 0);
    for (std::size_t k = 0; k < tiles.size(); ++k)
        for (std::size_t g = 0; g < tiles[k]->region_on_ring.size(); ++g)
            on_ring[regions.find(region_base[k] + g)] |= tiles[k]->region_on_ring[g];

    // The graph of labels, flooded from the outlets: a label's level is the
    // least, over paths from an outlet, of the highest spill on the way.
    std::vector<std::size_t> first(labels + 1, 0);
    for (const Edge& e : edges) ++first[e.a + 1], ++first[e.b + 1];
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<std::pair<std::size_t, double>> next(first.back());
    std::vector<std::size_t> fill = first;
    for (const Edge& e : edges) {
        next[fill[e.a]++] = {e.b, e.level};
        next[fill[e.b]++] = {e.a, e.level};
    }
    std::vector<double> level(labels, kInf);
    core::MinHeap heap;
    for (std::size_t k = 0; k < tiles.size(); ++k)
        for (std::size_t l = 0; l < tiles[k]->kind.size(); ++l) {
            const SeedKind kind = tiles[k]->kind[l];
            const bool cut_off = !on_ring[regions.find(region_base[k] + tiles[k]->region[l])];
            if (kind == SeedKind::Ring || (kind == SeedKind::NextToMissing && cut_off)) {
                level[label_base[k] + l] = -kInf;
                heap.push(-kInf, label_base[k] + l);
            }
        }
    for (core::StopCounter stop; !heap.empty(); stop()) {
        const core::HeapEntry top = heap.pop();
        if (top.key != level[top.cell]) continue;
        for (std::size_t e = first[top.cell]; e < first[top.cell + 1]; ++e) {
            const auto [to, spill] = next[e];
            const double reach = top.key > spill ? top.key : spill;
            if (reach < level[to]) {
                level[to] = reach;
                heap.push(reach, to);
            }
        }
    }

    // The filled level of a cell on a tile's border: its own value (it
    // seeded its label) or its label's level, whichever is higher; NaN for
    // cells off the grid or missing.
    auto filled = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
        if (r < 0 || c < 0 || static_cast<std::size_t>(r) >= grid_rows || static_cast<std::size_t>(c) >= grid_cols)
            return core::kNaN;
        const auto gr = static_cast<std::size_t>(r), gc = static_cast<std::size_t>(c);
        const std::size_t k = layout.tile_of(gr, gc);
        const FillSummary& f = *tiles[k];
        const std::size_t i = f.tile.border_index(gr - f.tile.row0, gc - f.tile.col0);
        if (f.border_label[i] == kNoLabel) return core::kNaN;
        const double rise = level[label_base[k] + f.border_label[i] - 1];
        return rise > f.border_level[i] ? rise : f.border_level[i];
    };
    std::vector<TileLevels> out(tiles.size());
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const Tile& t = tiles[k]->tile;
        out[k].label.assign(level.begin() + static_cast<std::ptrdiff_t>(label_base[k]),
                            level.begin() + static_cast<std::ptrdiff_t>(label_base[k + 1]));
        const auto top = static_cast<std::ptrdiff_t>(t.row0) - 1, left = static_cast<std::ptrdiff_t>(t.col0) - 1;
        const auto bottom = top + static_cast<std::ptrdiff_t>(t.rows) + 1;
        const auto right = left + static_cast<std::ptrdiff_t>(t.cols) + 1;
        for (const std::ptrdiff_t r : {top, bottom})
            for (std::ptrdiff_t c = left; c <= right; ++c) out[k].halo.push_back(filled(r, c));
        for (const std::ptrdiff_t c : {left, right})
            for (std::ptrdiff_t r = top + 1; r < bottom; ++r) out[k].halo.push_back(filled(r, c));
    }
    return out;
}

namespace {

// The lowest filled level among the neighbours of tile cell (r, c), from the
// tile's own filled cells and the ring around it.
double lowest_neighbour(const TileFill& fill, std::span<const double> filled, const std::vector<double>& halo,
                        std::size_t r, std::size_t c) {
    const Tile& t = fill.tile;
    double lowest = kInf;
    for (const core::NeighbourStep& step : core::kScanOrder) {
        const auto nr = static_cast<std::ptrdiff_t>(r) + step.dr, nc = static_cast<std::ptrdiff_t>(c) + step.dc;
        const auto rows = static_cast<std::ptrdiff_t>(t.rows), cols = static_cast<std::ptrdiff_t>(t.cols);
        double v;
        if (nr >= 0 && nc >= 0 && nr < rows && nc < cols) {
            const auto i = static_cast<std::size_t>(nr * cols + nc);
            v = fill.label[i] == kNoLabel ? core::kNaN : filled[i];
        } else if (nr < 0 || nr == rows) {
            v = halo[static_cast<std::size_t>((nr < 0 ? 0 : cols + 2) + nc + 1)];
        } else {
            v = halo[static_cast<std::size_t>(2 * (cols + 2) + (nc < 0 ? 0 : rows) + nr)];
        }
        if (v < lowest) lowest = v;
    }
    return lowest;
}

bool is_minus_zero(double v) { return std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(-0.0); }

}  // namespace

core::Buffer<double> finish_tile(TileFill fill, const TileLevels& levels) {
    core::Buffer<double> out = std::move(fill.level);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t l = fill.label[i];
        if (l == kNoLabel) continue;
        const double rise = levels.label[l - 1];
        if (rise > out[i]) out[i] = rise;
    }
    // Zeros: the whole-grid flood writes a cell it raises as e + 0, so a cell
    // other than an outlet ends at -0 only when it was -0 and was reached from
    // below zero; reached from a level of zero it becomes +0. Its lowest
    // neighbour (which may lie in another tile) tells which.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t l = fill.label[i];
        if (l == kNoLabel || !is_minus_zero(out[i])) continue;
        if (fill.seed[l - 1] == i && levels.label[l - 1] == -kInf) continue;  // an outlet
        const std::size_t r = i / fill.tile.cols, c = i % fill.tile.cols;
        if (!(lowest_neighbour(fill, out, levels.halo, r, c) < 0.0)) out[i] = 0.0;
    }
    return out;
}

}  // namespace velmora::hydrology::tiled
