// Patches of a class map: groups of valid cells of one class joined through
// their edges (4-connectivity) or also their corners (8-connectivity).
// Patches are numbered 1 ... K in the row-major order of their first cell;
// cells left out (NaN, or within 1e-10 of a finite nodata value) get 0.
// Runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::landscape {

struct PatchLabels {
    core::Raster<std::int32_t> labels;  // the input's georeferencing
    std::size_t count = 0;              // K
};

// An empty raster fails with Other "Empty raster".
core::Result<PatchLabels> label_patches(const core::Raster<double>& classes, bool connectivity8);

}  // namespace velmora::landscape
