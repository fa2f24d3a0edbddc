// Two passes over the map. The first hands each valid cell a provisional
// label: a fresh one when no earlier neighbour (the row above and the cell to
// the left) shares its class, else the label of one that does, uniting the
// sets of those that are not already joined in a union-find forest. The
// second pass numbers the sets in the order their cells are met, so the
// numbering depends on the patches alone, not on which label a cell took or
// how the forest happened to grow.
#include "algorithms/landscape/connected_components.hpp"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "algorithms/landscape/classes.hpp"
#include "core/stop.hpp"

namespace velmora::landscape {

namespace {

// Union by rank with path halving; labels are 1-based, entry 0 unused.
class Forest {
public:
    Forest() : parent_{0}, rank_{0} {}

    std::uint32_t add() {
        const auto label = static_cast<std::uint32_t>(parent_.size());
        parent_.push_back(label);
        rank_.push_back(0);
        return label;
    }

    std::uint32_t find(std::uint32_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    // Joins the set of root `other` with the set of root `keep` (roots both).
    void unite(std::uint32_t keep, std::uint32_t other) {
        if (keep == other) return;
        if (rank_[other] > rank_[keep]) {
            parent_[keep] = other;
        } else {
            parent_[other] = keep;
            if (rank_[other] == rank_[keep]) ++rank_[keep];
        }
    }

    std::size_t size() const noexcept { return parent_.size(); }

private:
    std::vector<std::uint32_t> parent_;
    std::vector<std::uint8_t> rank_;
};

}  // namespace

core::Result<PatchLabels> label_patches(const core::Raster<double>& classes, bool connectivity8) {
    const std::size_t rows = classes.rows(), cols = classes.cols();
    if (rows == 0 || cols == 0) return std::unexpected(core::Error::other("Empty raster"));
    // Provisional labels are i32 cells: a map could hand out one per cell.
    if (classes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(core::Error::other("Too many cells to label: " + std::to_string(classes.size())));

    const auto cells = classes.data();
    const auto nodata = classes.nodata();
    core::Buffer<std::int32_t> label(classes.size());
    // The classes of the previous and the current row (valid cells only;
    // label 0 marks the others).
    std::vector<std::int64_t> above(cols), here(cols);
    Forest forest;
    const auto join = [&](std::int32_t x, std::int32_t y) {
        forest.unite(forest.find(static_cast<std::uint32_t>(x)), forest.find(static_cast<std::uint32_t>(y)));
    };

    for (std::size_t r = 0; r < rows; ++r) {
        core::stop_point();
        const double* row = cells.data() + r * cols;
        std::int32_t* out = label.data() + r * cols;
        const std::int32_t* out_above = r ? out - cols : nullptr;
        for (std::size_t c = 0; c < cols; ++c) {
            if (!is_class_cell(row[c], nodata)) {
                out[c] = 0;
                continue;
            }
            const std::int64_t k = class_of(row[c]);
            here[c] = k;
            // The earlier neighbours that share the class: a, b, e above
            // (left, centre, right) and d to the left. Cells already joined
            // need no union: b touches a, e and d; d touches a.
            const bool b = out_above && out_above[c] != 0 && above[c] == k;
            const bool d = c > 0 && out[c - 1] != 0 && here[c - 1] == k;
            if (connectivity8) {
                const bool a = out_above && c > 0 && out_above[c - 1] != 0 && above[c - 1] == k;
                const bool e = out_above && c + 1 < cols && out_above[c + 1] != 0 && above[c + 1] == k;
                if (b) {
                    out[c] = out_above[c];
                } else if (d || a) {
                    out[c] = d ? out[c - 1] : out_above[c - 1];
                    if (e) join(out[c], out_above[c + 1]);
                } else if (e) {
                    out[c] = out_above[c + 1];
                } else {
                    out[c] = static_cast<std::int32_t>(forest.add());
                }
            } else {
                if (b) {
                    out[c] = out_above[c];
                    if (d) join(out[c], out[c - 1]);
                } else if (d) {
                    out[c] = out[c - 1];
                } else {
                    out[c] = static_cast<std::int32_t>(forest.add());
                }
            }
        }
        std::swap(above, here);
    }

    // Final numbers by first appearance of each set, through each label's
    // root found once.
    std::vector<std::uint32_t> root(forest.size());
    for (std::uint32_t l = 1; l < root.size(); ++l) root[l] = forest.find(l);
    std::vector<std::int32_t> final_label(forest.size(), 0);
    std::int32_t next = 0;
    for (std::int32_t& l : label) {
        if (l == 0) continue;
        std::int32_t& number = final_label[root[static_cast<std::uint32_t>(l)]];
        if (number == 0) number = ++next;
        l = number;
    }
    return PatchLabels{classes.with_same_meta(std::move(label)), static_cast<std::size_t>(next)};
}

}  // namespace velmora::landscape
