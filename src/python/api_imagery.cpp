// Python adapters of the spectral indices. Bands carry no cell size: each is
// converted with cell size 1.0. Parameters pass through unvalidated.
#include <array>
#include <cstddef>
#include <optional>
#include <utility>

#include "algorithms/imagery/indices.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// Band names of the two-band functions, in signature order.
constexpr const char* kNirRed[] = {"nir", "red"};
// Each name table lists a function's parameters in the order its adapter reads them, so a table
// must match the adapter's order of reads.
constexpr const char* kGreenNir[] = {"green", "nir"};
constexpr const char* kGreenSwir[] = {"green", "swir"};
constexpr const char* kSwirNir[] = {"swir", "nir"};
constexpr const char* kNirSwir[] = {"nir", "swir"};
constexpr const char* kNirRedEdge[] = {"nir", "red_edge"};
constexpr const char* kNirGreen[] = {"nir", "green"};
constexpr const char* kGreenRed[] = {"green", "red"};
// These generic names serve normalized_diff, which computes the same thing as the named two-band
// indices.
constexpr const char* kAB[] = {"a", "b"};
constexpr const char* kSaviParams[] = {"nir", "red", "l_factor"};
// The first three entries are bands and the last four are the EVI coefficients, in the order
// evi_adapter reads them.
constexpr const char* kEviParams[] = {"nir", "red", "blue", "g", "c1", "c2", "l"};
constexpr const char* kBsiParams[] = {"swir", "nir", "red", "blue"};

// The checked band arrays in signature order (each with cell size 1.0),
// read in place: an index reads each cell's values as numbers only. Empty
// after the first that cannot be read, with its error set.
template <std::size_t N>
std::optional<std::array<core::Raster<double>, N>> read_bands(ArgReader& in, const std::array<PyObject*, N>& arrays) {
    // Each band is held in an optional so the loop can stop at the first failure before any raster
    // is unwrapped.
    std::array<std::optional<core::Raster<double>>, N> copies;
    for (std::size_t k = 0; k < N; ++k)
        if (!(copies[k] = input_f64(in, arrays[k], 1.0, Reading::InPlace))) return std::nullopt;
    // The index sequence expands into one move per slot: for N = 4 this gives {move(*copies[0]),
    // ..., move(*copies[3])}, all of them set by the loop above.
    return [&]<std::size_t... K>(std::index_sequence<K...>) {
        return std::array<core::Raster<double>, N>{std::move(*copies[K])...};
    }(std::make_index_sequence<N>{});
}

// A function (first, second) of two bands returning Index(first, second).
template <auto Index>
PendingCall two_band_adapter(ArgReader& in) {
    // A braced initializer list is evaluated left to right, so arrays[0] holds the first
    // positional argument and arrays[1] the second, as in the name tables.
    const std::array arrays{in.array_f64(), in.array_f64()};
    // All arguments are read before any band is converted, so a bad argument count or type fails
    // before the arrays are touched.
    if (!in.ok()) return nullptr;
    auto bands = read_bands(in, arrays);
    if (!bands) return nullptr;
    // The lambda takes the bands by move, so it owns them for the whole computation; Index gets
    // them in signature order, for example normalized_difference(nir, red) for ndvi.
    return compute([bands = std::move(*bands)] { return Index(bands[0], bands[1]); });
}

PendingCall savi_adapter(ArgReader& in) {
    const std::array arrays{in.array_f64(), in.array_f64()};
    // l_factor is read after both arrays, so it is the third positional argument and defaults to
    // 0.5 when omitted.
    const double l_factor = in.f64(0.5);
    if (!in.ok()) return nullptr;
    auto bands = read_bands(in, arrays);
    if (!bands) return nullptr;
    return compute([bands = std::move(*bands), l_factor] { return imagery::savi(bands[0], bands[1], l_factor); });
}

PendingCall evi_adapter(ArgReader& in) {
    const std::array arrays{in.array_f64(), in.array_f64(), in.array_f64()};
    imagery::EviParams params;
    // The coefficients are read in the order g, c1, c2, l, as in the docstring, so reordering
    // these lines would change which argument fills which field.
    params.g = in.f64(2.5);
    params.c1 = in.f64(6.0);
    params.c2 = in.f64(7.5);
    params.l = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto bands = read_bands(in, arrays);
    if (!bands) return nullptr;
    // params is copied into the lambda, so the coefficients stay fixed once the call is made.
    return compute([bands = std::move(*bands), params] {
        return imagery::evi(bands[0], bands[1], bands[2], params);
    });
}

// The soil index pairs SWIR with red against NIR with blue, so the bands
// reach the algorithm as (swir, red, nir, blue): its shape checks then run
// red, nir, blue against swir.
PendingCall bsi_adapter(ArgReader& in) {
    const std::array arrays{in.array_f64(), in.array_f64(), in.array_f64(), in.array_f64()};
    if (!in.ok()) return nullptr;
    auto bands = read_bands(in, arrays);
    if (!bands) return nullptr;
    return compute([bands = std::move(*bands)] {
        // The names follow the Python order (swir, nir, red, blue); only the call below changes
        // the order.
        const auto& [swir, nir, red, blue] = bands;
        return imagery::bsi(swir, red, nir, blue);
    });
}

// The ten normalized differences of band pairs, and normalized_diff itself.
constexpr Adapter normalized_difference_adapter = two_band_adapter<imagery::normalized_difference>;

}  // namespace

// The trailing count matches the number of parameters without defaults in each signature line: 2
// here, 3 for evi and 4 for bsi.
const FunctionDescriptor ndvi_compute{"ndvi_compute", kNirRed, 2,
                                      "ndvi_compute(nir, red)\n--\n\n"
                                      "Compute NDVI from NIR and Red bands.",
                                      normalized_difference_adapter};

// ndwi takes (green, nir), while gndvi below takes (nir, green) through the same adapter. Under (A
// - B) / (A + B) the two results differ only in sign.
const FunctionDescriptor ndwi_compute{"ndwi_compute", kGreenNir, 2,
                                      "ndwi_compute(green, nir)\n--\n\n"
                                      "Compute NDWI from Green and NIR bands.",
                                      normalized_difference_adapter};

const FunctionDescriptor savi_compute{"savi_compute", kSaviParams, 2,
                                      "savi_compute(nir, red, l_factor=0.5)\n--\n\n"
                                      "Compute SAVI from NIR and Red bands.",
                                      savi_adapter};

const FunctionDescriptor normalized_diff{"normalized_diff", kAB, 2,
                                         "normalized_diff(a, b)\n--\n\n"
                                         "Compute normalized difference: (A - B) / (A + B).",
                                         normalized_difference_adapter};

// mndwi and ndsi share both their name table and their adapter, so they compute the same values.
const FunctionDescriptor mndwi_compute{"mndwi_compute", kGreenSwir, 2,
                                       "mndwi_compute(green, swir)\n--\n\n"
                                       "Compute MNDWI (Modified NDWI) from Green and SWIR bands.",
                                       normalized_difference_adapter};

// nbr and ndmi share kNirSwir and the adapter, so they give identical results; ndbi takes the same
// bands reversed and has the opposite sign.
const FunctionDescriptor nbr_compute{"nbr_compute", kNirSwir, 2,
                                     "nbr_compute(nir, swir)\n--\n\n"
                                     "Compute NBR (Normalized Burn Ratio) from NIR and SWIR bands.",
                                     normalized_difference_adapter};

const FunctionDescriptor evi_compute{"evi_compute", kEviParams, 3,
                                     "evi_compute(nir, red, blue, g=2.5, c1=6.0, c2=7.5, l=1.0)\n--\n\n"
                                     "Compute EVI (Enhanced Vegetation Index) from NIR, Red, and Blue bands.",
                                     evi_adapter};

const FunctionDescriptor bsi_compute{"bsi_compute", kBsiParams, 4,
                                     "bsi_compute(swir, nir, red, blue)\n--\n\n"
                                     "Compute BSI (Bare Soil Index) from SWIR, NIR, Red, and Blue bands.",
                                     bsi_adapter};

const FunctionDescriptor ndre_compute{"ndre_compute", kNirRedEdge, 2,
                                      "ndre_compute(nir, red_edge)\n--\n\n"
                                      "Compute NDRE (Normalized Difference Red Edge) from NIR and RedEdge bands.",
                                      normalized_difference_adapter};

const FunctionDescriptor gndvi_compute{"gndvi_compute", kNirGreen, 2,
                                       "gndvi_compute(nir, green)\n--\n\n"
                                       "Compute GNDVI (Green NDVI) from NIR and Green bands.",
                                       normalized_difference_adapter};

const FunctionDescriptor ngrdi_compute{"ngrdi_compute", kGreenRed, 2,
                                       "ngrdi_compute(green, red)\n--\n\n"
                                       "Compute NGRDI (Normalized Green-Red Difference) from Green and Red bands.",
                                       normalized_difference_adapter};

// reci takes the same band names as ndre, but it goes through imagery::reci instead of the
// normalized difference.
const FunctionDescriptor reci_compute{"reci_compute", kNirRedEdge, 2,
                                      "reci_compute(nir, red_edge)\n--\n\n"
                                      "Compute RECI (Red Edge Chlorophyll Index) from NIR and RedEdge bands.",
                                      two_band_adapter<imagery::reci>};

const FunctionDescriptor ndsi_compute{"ndsi_compute", kGreenSwir, 2,
                                      "ndsi_compute(green, swir)\n--\n\n"
                                      "Compute NDSI (Normalized Difference Snow Index) from Green and SWIR bands.",
                                      normalized_difference_adapter};

const FunctionDescriptor ndbi_compute{
    "ndbi_compute", kSwirNir, 2,
    "ndbi_compute(swir, nir)\n--\n\n"
    "Compute NDBI (Normalized Difference Built-up Index) from SWIR and NIR bands.",
    normalized_difference_adapter};

const FunctionDescriptor ndmi_compute{
    "ndmi_compute", kNirSwir, 2,
    "ndmi_compute(nir, swir)\n--\n\n"
    "Compute NDMI (Normalized Difference Moisture Index) from NIR and SWIR bands.",
    normalized_difference_adapter};

// msavi and evi2 take no coefficients; they use the generic two-band adapter with their own
// algorithm.
const FunctionDescriptor msavi_compute{
    "msavi_compute", kNirRed, 2,
    "msavi_compute(nir, red)\n--\n\n"
    "Compute MSAVI (Modified Soil-Adjusted Vegetation Index) from NIR and Red bands.",
    two_band_adapter<imagery::msavi>};

const FunctionDescriptor evi2_compute{
    "evi2_compute", kNirRed, 2,
    "evi2_compute(nir, red)\n--\n\n"
    "Compute EVI2 (Two-band Enhanced Vegetation Index) from NIR and Red bands.",
    two_band_adapter<imagery::evi2>};

}  // namespace velmora::python::api
