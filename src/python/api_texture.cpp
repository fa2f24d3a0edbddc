// Python adapters of the edge filters and the co-occurrence texture.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "algorithms/texture/edges.hpp"
#include "algorithms/texture/glcm.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// The edge filters read each cell's value as a number only: in place. The
// co-occurrence texture turns values into grey levels that index its matrix:
// copied.
constexpr const char* kGlcmParams[] = {"data", "radius", "distance", "texture"};

// Exact, case-sensitive names; "asm" and "idm" are the classic short names
// of energy (angular second moment) and homogeneity (inverse difference
// moment).
std::optional<texture::GlcmTexture> glcm_texture(std::string_view name) {
    using T = texture::GlcmTexture;
    if (name == "energy" || name == "asm") return T::Energy;
    if (name == "contrast") return T::Contrast;
    if (name == "homogeneity" || name == "idm") return T::Homogeneity;
    if (name == "correlation") return T::Correlation;
    if (name == "entropy") return T::Entropy;
    if (name == "dissimilarity") return T::Dissimilarity;
    return std::nullopt;
}

PendingCall haralick_glcm_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    const std::uint64_t radius = in.u64(3);
    const std::uint64_t distance = in.u64(1);
    const std::string_view name = in.str("contrast");
    if (!in.ok()) return nullptr;
    auto data = raster_f64(data_array, 1.0);
    if (!data) return nullptr;
    const auto kind = glcm_texture(name);
    if (!kind) {
        raise_value_error("Unknown texture type: " + std::string(name));
        return nullptr;
    }
    const texture::GlcmParams params{radius, 32, distance, *kind};
    return compute([data = std::move(*data), params] { return texture::haralick_glcm(data, params); });
}

}  // namespace

const FunctionDescriptor sobel_edge_compute{"sobel_edge_compute", kData, 1,
                                            "sobel_edge_compute(data)\n--\n\n"
                                            "Sobel edge detection (gradient magnitude).",
                                            band_adapter<texture::sobel_edge, Reading::InPlace>};

const FunctionDescriptor laplacian_compute{"laplacian_compute", kData, 1,
                                           "laplacian_compute(data)\n--\n\n"
                                           "Laplacian edge detection (second derivative).",
                                           band_adapter<texture::laplacian, Reading::InPlace>};

const FunctionDescriptor haralick_glcm_compute{
    "haralick_glcm_compute", kGlcmParams, 1,
    "haralick_glcm_compute(data, radius=3, distance=1, texture=\"contrast\")\n--\n\n"
    "Compute GLCM (Haralick) texture feature.\n"
    "texture: \"contrast\", \"energy\", \"homogeneity\", \"correlation\", \"entropy\", \"dissimilarity\"",
    haralick_glcm_adapter};

}  // namespace velmora::python::api
