/*
 * Runs ISODATA over a band's finite values: quantile seeds, then per iteration a pooled
 * assignment, sequential sums in pixel order, the discard of small clusters, the split of wide
 * ones and the merge of close ones. The centre list changes length between iterations, so labels
 * index the current list and are remapped when it shrinks. A closing assignment against the final
 * list gives the labels class_raster turns into class numbers.
 */
#include "algorithms/classification/isodata.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/classification/clustering.hpp"
#include "core/parallel.hpp"

namespace velmora::classification {

core::Result<core::Raster<double>> isodata(const core::Raster<double>& band, const IsodataParams& params) {
    // The checks run in this order so that quantile_seeds gets 0 < K <= N.
    if (params.initial_k < 2) return std::unexpected(core::Error::algorithm("ISODATA requires initial_k >= 2"));
    const auto values = valid_values(band);
    if (values.size() < params.initial_k)
        return std::unexpected(core::Error::algorithm("Not enough valid pixels for ISODATA"));
    if (params.initial_k > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(core::Error::algorithm("Too many clusters: " + std::to_string(params.initial_k)));

    const std::size_t n = values.size();
    std::vector<double> centres = quantile_seeds(values, params.initial_k);
    core::Buffer<std::uint32_t> labels = core::filled<std::uint32_t>(n, 0u);
    // Widened to 128 bits so that 2 * min_size below cannot wrap.
    const auto min_size = static_cast<unsigned __int128>(params.min_cluster_size);

    for (std::uint64_t iteration = 0; iteration < params.max_iterations; ++iteration) {
        const std::size_t m = centres.size();
        assign_nearest(values, centres, labels);
        std::vector<double> sums(m, 0.0);
        std::vector<std::uint64_t> counts(m, 0);
        for (std::size_t i = 0; i < n; ++i) {
            sums[labels[i]] += values[i];
            ++counts[labels[i]];
        }

        // Discard small clusters; the kept ones move to their means.
        std::vector<double> next;
        std::vector<std::int64_t> kept_as(m, -1);
        for (std::size_t j = 0; j < m; ++j) {
            // Example: with min_cluster_size 10, clusters of 9, 40 and 12 pixels keep the second
            // and third as next[0] and next[1].
            if (counts[j] < params.min_cluster_size) continue;
            kept_as[j] = static_cast<std::int64_t>(next.size());
            next.push_back(sums[j] / static_cast<double>(counts[j]));
        }
        // Nothing left to iterate on: every cell ends in class 1.
        if (next.empty()) {
            // With the list empty the final assignment labels every pixel 0, hence class 1.
            centres.clear();
            break;
        }
        if (next.size() < m) {
            for (std::size_t i = 0; i < n; ++i) {
                const std::int64_t to = kept_as[labels[i]];
                // Pixels of discarded clusters go to the nearest kept mean; next need not be
                // sorted, so nearest_centre scans it linearly, lowest index on ties.
                labels[i] = to >= 0 ? static_cast<std::uint32_t>(to) : nearest_centre(values[i], next);
            }
        }

        // Split wide clusters (statistics under the labels just made).
        if (next.size() < params.max_clusters) {
            const std::size_t kept = next.size();
            std::vector<double> squares(kept, 0.0);
            std::vector<std::uint64_t> members(kept, 0);
            for (std::size_t i = 0; i < n; ++i) {
                const double d = values[i] - next[labels[i]];
                squares[labels[i]] += d * d;
                ++members[labels[i]];
            }
            std::vector<std::pair<std::size_t, double>> marked;
            for (std::size_t j = 0; j < kept; ++j) {
                // Only clusters of more than twice min_cluster_size are split, and the bound on
                // kept + marked keeps the list at or below max_clusters.
                if (!(members[j] > 2 * min_size)) continue;
                const double sigma = std::sqrt(squares[j] / static_cast<double>(members[j]));
                if (sigma > params.max_std_dev && kept + marked.size() < params.max_clusters)
                    marked.emplace_back(j, sigma);
            }
            for (const auto& [j, sigma] : marked) {
                const double c = next[j];
                // Half a sigma either side of the mean: c = 100, sigma = 12 gives 94 in place and
                // 106 appended.
                next[j] = c - sigma * 0.5;
                next.push_back(c + sigma * 0.5);
            }
        }

        // Merge each centre with the first close unmerged partner after it.
        if (next.size() > params.min_clusters) {
            std::vector<double> merged;
            std::vector<bool> taken(next.size(), false);
            // Greedy and single-pass: a midpoint is never compared again, and min_clusters is
            // checked only before the pass. With merge_distance 5, 10, 13, 30 become 11.5 and 30.
            for (std::size_t i = 0; i < next.size(); ++i) {
                if (taken[i]) continue;
                std::size_t partner = next.size();
                for (std::size_t j = i + 1; j < next.size(); ++j)
                    if (!taken[j] && std::abs(next[i] - next[j]) < params.merge_distance) {
                        partner = j;
                        break;
                    }
                if (partner < next.size()) {
                    merged.push_back((next[i] + next[partner]) * 0.5);
                    taken[partner] = true;
                } else {
                    merged.push_back(next[i]);
                }
            }
            next = std::move(merged);
        }

        double shift = std::numeric_limits<double>::infinity();
        // Centres are compared by position only when the count is unchanged; otherwise shift stays
        // infinite and this iteration cannot end the loop.
        if (next.size() == m) {
            shift = 0.0;
            for (std::size_t j = 0; j < m; ++j) shift = std::max(shift, std::abs(centres[j] - next[j]));
        }
        centres = std::move(next);
        if (shift < params.tolerance) break;
    }
    assign_nearest(values, centres, labels);
    return class_raster(band, labels);
}

}  // namespace velmora::classification
