// Haralick texture features from a grey-level co-occurrence matrix (GLCM)
// built in a moving square window around every cell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::texture {

enum class GlcmTexture : std::uint8_t {
    Energy = 0,
    Contrast = 1,
    Homogeneity = 2,
    Correlation = 3,
    Entropy = 4,
    Dissimilarity = 5,
};

struct GlcmParams {
    std::size_t radius = 3;     // the window spans (2 * radius + 1)^2 cells
    std::size_t n_levels = 32;  // grey levels; the matrix is n_levels x n_levels
    std::size_t distance = 1;   // offset between the two cells of a pair
    GlcmTexture texture = GlcmTexture::Contrast;
};

// The feature of the co-occurrence matrix of every cell's window.
//
// Finite values are quantised over the raster's finite range [min, max] to
// the level nearest to (v - min) / (max - min) * (n_levels - 1), held to
// [0, n_levels - 1]; where v - min overflows the quotient is NaN and the
// value takes the top level. Pairs join a window cell with its partner at
// (0, +d), (-d, +d), (-d, 0) and (-d, -d); both must lie on the grid (the
// partner may leave the window) and be finite, and each pair counts at (a, b)
// and at (b, a). The counts divided by their total are the probabilities the
// feature sums in (i, j) order. A cell without a pair is NaN; the centre's
// own value plays no part.
//
// Errors (Algorithm), in this order: radius 0, n_levels below 2, a raster
// without two different finite values. Any radius and distance work: the
// window and the offsets are clipped to the grid, so a huge radius costs what
// the grid allows.
core::Result<core::Raster<double>> haralick_glcm(const core::Raster<double>& data, const GlcmParams& params);

}  // namespace velmora::texture
