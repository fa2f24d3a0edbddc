#include "algorithms/hydrology/streams.hpp"

#include <optional>
#include <vector>

#include "core/neighbors.hpp"
#include "core/stop.hpp"

namespace velmora::hydrology {

core::Raster<std::uint8_t> stream_network(const core::Raster<double>& flow_acc, double threshold) {
    auto out = flow_acc.with_same_meta<std::uint8_t>(flow_acc.rows(), flow_acc.cols());
    const std::span<const double> acc = flow_acc.data();
    std::span<std::uint8_t> mask = out.mutable_data();
    // A NaN on either side compares false: no stream.
    for (std::size_t i = 0; i < acc.size(); ++i) mask[i] = threshold <= acc[i] ? 1 : 0;
    out.set_nodata(0.0);
    return out;
}

core::Result<core::Raster<double>> strahler_order(const core::Raster<std::uint8_t>& flow_dir,
                                                  const core::Raster<std::uint8_t>& streams) {
    const std::size_t rows = flow_dir.rows(), cols = flow_dir.cols();
    if (streams.rows() != rows || streams.cols() != cols)
        return std::unexpected(core::Error::size_mismatch(rows, cols, streams.rows(), streams.cols()));
    const std::span<const std::uint8_t> code = flow_dir.data();
    const std::span<const std::uint8_t> stream = streams.data();
    const std::size_t n = rows * cols;

    // The stream cell that a stream cell drains into, if any.
    auto receiver = [&](std::size_t i) -> std::optional<std::size_t> {
        const std::uint8_t k = code[i];
        if (!stream[i] || !core::is_flow_code(k)) return std::nullopt;
        const auto t = core::step_to(i / cols, i % cols, core::D8_OFFSETS[k - 1], rows, cols);
        if (!t || !stream[*t]) return std::nullopt;
        return t;
    };

    // Tributaries not yet passed on (at most 8 per cell).
    std::vector<std::uint8_t> pending(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (const auto t = receiver(i)) ++pending[*t];

    // Per cell: the largest order among the tributaries that have arrived and
    // how many of them carry it. The cell's order is that largest order, plus
    // one when two or more carry it; it therefore does not depend on the order
    // in which tributaries arrive, and cells of a cycle, never complete, hold
    // what reached them. A source counts as one tributary of order 1.
    std::vector<std::uint32_t> largest(n, 0);
    std::vector<std::uint8_t> carrying(n, 0);
    auto order_of = [&](std::size_t i) { return largest[i] + (carrying[i] >= 2 ? 1u : 0u); };

    // Tributaries pass their order on in any order that takes a cell after
    // all its tributaries (the rule does not depend on which one arrives
    // first). From each source in row-major order, the order runs down the
    // path for as long as the next cell has then heard from all its
    // tributaries: consecutive cells of a path lie close together in memory.
    for (std::size_t source = 0; source < n; ++source) {
        core::stop_point_every(source);
        if (!stream[source] || pending[source] != 0 || largest[source] != 0) continue;
        largest[source] = 1;
        carrying[source] = 1;
        std::size_t c = source;
        while (const auto t = receiver(c)) {
            const std::uint32_t g = order_of(c);
            if (g > largest[*t]) {
                largest[*t] = g;
                carrying[*t] = 1;
            } else if (g == largest[*t]) {
                ++carrying[*t];  // at most 8 tributaries
            }
            if (--pending[*t] != 0) break;
            c = *t;
        }
    }

    core::Buffer<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = order_of(i);
    auto out = flow_dir.with_same_meta(std::move(values));
    out.set_nodata(0.0);
    return out;
}

}  // namespace velmora::hydrology
