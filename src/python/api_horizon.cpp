// Python adapters of the horizon-scanning family.
#include <cstdint>
#include <utility>

#include "algorithms/terrain/horizon.hpp"
#include "core/angles.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// The names follow the order horizon_angle_map_adapter reads them: direction_degrees before
// max_distance, so the two lists must change together.
constexpr const char* kHorizonParams[] = {"dem", "cell_size", "direction_degrees", "max_distance"};
PendingCall horizon_angle_map_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const double direction_degrees = in.f64(0.0);
    const std::uint64_t max_distance = in.u64(100);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    // The angle is converted once here, with the lock held, so the algorithm is handed radians and
    // never degrees.
    const double azimuth = direction_degrees * core::kRadiansPerDegree;
    return compute([dem = std::move(*dem), max_distance, azimuth] {
        // The algorithm takes max_distance before the azimuth, the reverse of the Python order.
        return terrain::horizon_angle_map(dem, max_distance, azimuth);
    });
}

// sky_view_factor_compute, openness_positive and openness_negative all share these names through
// directions_radius_adapter.
constexpr const char* kDirectionsRadius[] = {"dem", "cell_size", "directions", "radius"};

// A function (dem, cell_size=1.0, directions=D, radius=10) over the table of
// equally spaced directions.
template <auto Algorithm, std::uint64_t DefaultDirections>
PendingCall directions_radius_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const std::uint64_t directions = in.u64(DefaultDirections);
    const std::uint64_t radius = in.u64(10);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    // Python supplies directions before radius, but Algorithm takes radius first. Any function
    // plugged into this template must accept (dem, radius, directions).
    return compute([dem = std::move(*dem), radius, directions] { return Algorithm(dem, radius, directions); });
}

// This gives compute_openness, with its flag fixed to true, the (dem, radius, directions) shape
// that directions_radius_adapter calls. negative_openness below differs only in passing false.
core::Result<core::Raster<double>> positive_openness(const core::Raster<double>& dem, std::uint64_t radius,
                                                     std::uint64_t directions) {
    return terrain::compute_openness(dem, radius, directions, true);
}

core::Result<core::Raster<double>> negative_openness(const core::Raster<double>& dem, std::uint64_t radius,
                                                     std::uint64_t directions) {
    return terrain::compute_openness(dem, radius, directions, false);
}

// These are the same as kDirectionsRadius except the last name: max_distance is what becomes
// params.radius below.
constexpr const char* kWindParams[] = {"dem", "cell_size", "directions", "max_distance"};
PendingCall wind_exposure_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const std::uint64_t directions = in.u64(8);
    const std::uint64_t max_distance = in.u64(30);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    // Every azimuth is scanned: the wind direction and sector are not set
    // from Python.
    const terrain::WindExposureParams params{
        .wind_direction = std::nullopt, .radius = max_distance, .directions = directions, .sector = 45.0};
    // wind_direction is nullopt, so no single wind direction is chosen. Only directions and
    // max_distance vary from Python.
    return compute([dem = std::move(*dem), params] { return terrain::wind_exposure(dem, params); });
}

}  // namespace

const FunctionDescriptor horizon_angle_map_compute{
    "horizon_angle_map_compute", kHorizonParams, 1,
    "horizon_angle_map_compute(dem, cell_size=1.0, direction_degrees=0.0, max_distance=100)\n--\n\n"
    "Compute horizon angle map for a single azimuth direction.",
    horizon_angle_map_adapter};

// It defaults to 16 directions, twice the 8 used by the two openness descriptors that share its
// parameter list.
const FunctionDescriptor sky_view_factor_compute{
    "sky_view_factor_compute", kDirectionsRadius, 1,
    "sky_view_factor_compute(dem, cell_size=1.0, directions=16, radius=10)\n--\n\n"
    "Compute sky view factor.",
    directions_radius_adapter<terrain::sky_view_factor, 16>};

const FunctionDescriptor openness_positive{
    "openness_positive", kDirectionsRadius, 1,
    "openness_positive(dem, cell_size=1.0, directions=8, radius=10)\n--\n\n"
    "Compute positive openness (above-horizon visibility).",
    directions_radius_adapter<positive_openness, 8>};

const FunctionDescriptor openness_negative{
    "openness_negative", kDirectionsRadius, 1,
    "openness_negative(dem, cell_size=1.0, directions=8, radius=10)\n--\n\n"
    "Compute negative openness (below-horizon enclosure).",
    directions_radius_adapter<negative_openness, 8>};

// Its defaults differ from the openness functions: max_distance 30 where they use radius 10.
const FunctionDescriptor wind_exposure_compute{
    "wind_exposure_compute", kWindParams, 1,
    "wind_exposure_compute(dem, cell_size=1.0, directions=8, max_distance=30)\n--\n\n"
    "Compute wind exposure (Topex index).",
    wind_exposure_adapter};

}  // namespace velmora::python::api
