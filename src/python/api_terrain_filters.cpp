// Python adapters of the terrain composites and filters: landform classes,
// accumulation zones, smoothing, derivative uncertainty, log transform and
// contours.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "algorithms/terrain/accumulation_zones.hpp"
#include "algorithms/terrain/contour.hpp"
#include "algorithms/terrain/landform.hpp"
#include "algorithms/terrain/log_transform.hpp"
#include "algorithms/terrain/smoothing.hpp"
#include "algorithms/terrain/uncertainty.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// Every function here reads each cell's value as a number only (missing
// cells are skipped by comparisons, and the feature-preserving filter reads
// the same window cells whatever their values): all read the caller's array
// in place.
constexpr Reading kValuesInPlace = Reading::InPlace;

core::Raster<double> weiss_landforms(const core::Raster<double>& dem) {
    // Small radius 3, large radius 10, TPI threshold 1.0 and slope threshold 6.0 are all fixed;
    // none is exposed to Python.
    return terrain::landform_classification(
        dem, {.small_radius = 3, .large_radius = 10, .tpi_threshold = 1.0, .slope_threshold = 6.0});
}

// Contour levels are counted from 0.
core::Result<core::Raster<double>> contours_from_zero(const core::Raster<double>& dem, double interval) {
    // With interval 10, levels fall at ..., -10, 0, 10, 20, ... because 0.0 is passed as the base.
    return terrain::contour_lines(dem, interval, 0.0);
}

// The Gaussian kernel reaches three standard deviations: max(ceil(3 sigma),
// 1), the ceiling held to the unsigned 64-bit range (NaN and negative values
// give 0, values beyond the range its largest value).
std::uint64_t gaussian_radius(double sigma) {
    // For example, sigma 1.0 gives ceil(3.0) = 3, sigma 0.2 gives ceil(0.6) = 1, and sigma 0 gives
    // 0, which is raised to 1 below.
    const double reach = std::ceil(3.0 * sigma);
    std::uint64_t radius = 0;
    // The bound is 2^64; testing before the cast keeps out-of-range doubles from being converted.
    if (reach >= 18446744073709551616.0)
        radius = std::numeric_limits<std::uint64_t>::max();
    else if (reach > 0.0)
        radius = static_cast<std::uint64_t>(reach);
    return std::max<std::uint64_t>(radius, 1);
}

core::Result<core::Raster<double>> gaussian_of_sigma(const core::Raster<double>& dem, double sigma) {
    // sigma is passed along with the radius derived from it.
    return terrain::gaussian_smoothing(dem, gaussian_radius(sigma), sigma);
}

constexpr const char* kFeaturePreservingParams[] = {"dem", "cell_size", "iterations", "threshold"};
PendingCall feature_preserving_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // Defaults of 3 iterations and threshold 15.0 match the docstring, while the window radius is
    // fixed at 2.
    const std::uint64_t iterations = in.u64(3);
    const double threshold = in.f64(15.0);
    if (!in.ok()) return nullptr;
    // Read in place per kValuesInPlace, with the cell size attached to the raster.
    auto dem = input_f64(in, dem_array, cell_size, kValuesInPlace);
    if (!dem) return nullptr;
    const terrain::FeaturePreservingParams params{.radius = 2, .iterations = iterations, .threshold = threshold};
    return compute([dem = std::move(*dem), params] { return terrain::feature_preserving_smoothing(dem, params); });
}

// Each list's third name is the single option whose default is the second template argument in its
// descriptor: dem_rmse 1.0, interval 10.0, sigma 1.0.
constexpr const char* kUncertaintyParams[] = {"dem", "cell_size", "dem_rmse"};
constexpr const char* kContourParams[] = {"dem", "cell_size", "interval"};
constexpr const char* kGaussianParams[] = {"dem", "cell_size", "sigma"};

}  // namespace

const FunctionDescriptor uncertainty_slope{"uncertainty_slope", kUncertaintyParams, 1,
                                           "uncertainty_slope(dem, cell_size=1.0, dem_rmse=1.0)\n--\n\n"
                                           "Compute uncertainty maps (slope RMSE) from DEM error.",
                                           dem_option_adapter<terrain::slope_uncertainty, 1.0, kValuesInPlace>};

const FunctionDescriptor landform_classification_compute{
    "landform_classification_compute", kDemCellSize, 1,
    "landform_classification_compute(dem, cell_size=1.0)\n--\n\n"
    "Compute landform classification (Weiss 2001, 11 classes).",
    dem_adapter<weiss_landforms, kValuesInPlace>};

// The interval defaults to 10.0 and is passed on to contours_from_zero.
const FunctionDescriptor contour_lines_compute{"contour_lines_compute", kContourParams, 1,
                                               "contour_lines_compute(dem, cell_size=1.0, interval=10.0)\n--\n\n"
                                               "Generate contour lines as a raster.",
                                               dem_option_adapter<contours_from_zero, 10.0, kValuesInPlace>};

const FunctionDescriptor feature_preserving_smoothing_compute{
    "feature_preserving_smoothing_compute", kFeaturePreservingParams, 1,
    "feature_preserving_smoothing_compute(dem, cell_size=1.0, iterations=3, threshold=15.0)\n--\n\n"
    "Feature-preserving DEM smoothing.",
    feature_preserving_adapter};

// The default sigma of 1.0 gives a kernel radius of 3 through gaussian_radius.
const FunctionDescriptor gaussian_smoothing_compute{"gaussian_smoothing_compute", kGaussianParams, 1,
                                                    "gaussian_smoothing_compute(dem, cell_size=1.0, sigma=1.0)\n--\n\n"
                                                    "Gaussian smoothing of a DEM.",
                                                    dem_option_adapter<gaussian_of_sigma, 1.0, kValuesInPlace>};

// The only function here taking a single data argument and no cell size.
const FunctionDescriptor log_transform_compute{"log_transform_compute", kData, 1,
                                               "log_transform_compute(data)\n--\n\n"
                                               "Sign-preserving log transform: f(x) = sign(x) * ln(1 + |x|).",
                                               band_adapter<terrain::log_transform, kValuesInPlace>};

const FunctionDescriptor accumulation_zones_compute{"accumulation_zones_compute", kDemCellSize, 1,
                                                    "accumulation_zones_compute(dem, cell_size=1.0)\n--\n\n"
                                                    "Classify terrain into accumulation/dispersion zones.",
                                                    dem_adapter<terrain::accumulation_zones, kValuesInPlace>};

}  // namespace velmora::python::api
