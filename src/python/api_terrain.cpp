// Python adapters of the terrain derivatives.
#include <cstdint>
#include <string_view>

#include "algorithms/terrain/aspect.hpp"
#include "algorithms/terrain/hillshade.hpp"
#include "algorithms/terrain/northness_eastness.hpp"
#include "algorithms/terrain/position.hpp"
#include "algorithms/terrain/slope.hpp"
#include "algorithms/terrain/vrm.hpp"
#include "python/api.hpp"
#include "python/arrays.hpp"

namespace velmora::python::api {

namespace {

// Only "percent" and "pct" select percent; any other string means degrees.
terrain::SlopeUnits slope_units(std::string_view name) {
    return (name == "percent" || name == "pct") ? terrain::SlopeUnits::Percent : terrain::SlopeUnits::Degrees;
}

constexpr const char* kSlopeParams[] = {"dem", "cell_size", "units"};
PyObject* slope_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const std::string_view units = in.str("degrees");
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    return to_numpy(terrain::slope(*dem, {.units = slope_units(units), .cell_scale = 1.0}));
}

constexpr const char* kDemCellSize[] = {"dem", "cell_size"};

// The DEM and cell size of a function whose only other input is fixed; null
// with the Python exception set on failure.
template <class Algorithm>
PyObject* dem_only(ArgReader& in, Algorithm&& algorithm) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    return to_numpy(algorithm(*dem));
}

PyObject* aspect_degrees_adapter(ArgReader& in) {
    return dem_only(in, [](const auto& dem) { return terrain::aspect(dem, terrain::AspectOutput::Degrees); });
}

PyObject* northness_adapter(ArgReader& in) {
    return dem_only(in, [](const auto& dem) { return terrain::northness(dem); });
}

PyObject* eastness_adapter(ArgReader& in) {
    return dem_only(in, [](const auto& dem) { return terrain::eastness(dem); });
}

constexpr const char* kHillshadeParams[] = {"dem", "cell_size", "azimuth", "altitude"};
PyObject* hillshade_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const double azimuth = in.f64(315.0);
    const double altitude = in.f64(45.0);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    return to_numpy(terrain::hillshade(
        *dem, {.azimuth = azimuth, .altitude = altitude, .cell_scale = 1.0, .normalized = false}));
}

PyObject* multidirectional_hillshade_adapter(ArgReader& in) {
    return dem_only(in, [](const auto& dem) {
        return terrain::multidirectional_hillshade(dem, {.altitude = 45.0, .cell_scale = 1.0, .normalized = false});
    });
}

constexpr const char* kDemCellSizeRadius[] = {"dem", "cell_size", "radius"};

// A DEM, a cell size that only travels in the transform, and a window radius.
template <class Algorithm>
PyObject* dem_radius(ArgReader& in, std::uint64_t default_radius, Algorithm&& algorithm) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const std::uint64_t radius = in.u64(default_radius);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    return to_numpy(algorithm(*dem, radius));
}

PyObject* tpi_adapter(ArgReader& in) {
    return dem_radius(in, 3, [](const auto& dem, std::uint64_t radius) { return terrain::tpi(dem, radius); });
}

// TRI always looks at the eight neighbours.
PyObject* tri_adapter(ArgReader& in) {
    return dem_only(in, [](const auto& dem) { return terrain::tri(dem, 1); });
}

PyObject* dev_adapter(ArgReader& in) {
    return dem_radius(in, 10, [](const auto& dem, std::uint64_t radius) { return terrain::dev(dem, radius); });
}

PyObject* vrm_adapter(ArgReader& in) {
    return dem_radius(in, 1, [](const auto& dem, std::uint64_t radius) { return terrain::vrm(dem, radius); });
}

}  // namespace

const FunctionDescriptor slope{"slope", kSlopeParams, 1,
                               "slope(dem, cell_size=1.0, units=\"degrees\")\n--\n\n"
                               "Compute slope from a DEM.\n\n"
                               "Args:\n"
                               "    dem: 2D numpy array (f64) of elevation values\n"
                               "    cell_size: Cell size in map units (meters)\n"
                               "    units: \"degrees\" (default) or \"percent\"\n\n"
                               "Returns:\n"
                               "    2D numpy array of slope values",
                               slope_adapter};

const FunctionDescriptor aspect_degrees{"aspect_degrees", kDemCellSize, 1,
                                        "aspect_degrees(dem, cell_size=1.0)\n--\n\n"
                                        "Compute aspect in degrees (0-360, 0=North, clockwise).",
                                        aspect_degrees_adapter};

const FunctionDescriptor northness_compute{"northness_compute", kDemCellSize, 1,
                                           "northness_compute(dem, cell_size=1.0)\n--\n\n"
                                           "Compute northness (cos of aspect).",
                                           northness_adapter};

const FunctionDescriptor eastness_compute{"eastness_compute", kDemCellSize, 1,
                                          "eastness_compute(dem, cell_size=1.0)\n--\n\n"
                                          "Compute eastness (sin of aspect).",
                                          eastness_adapter};

const FunctionDescriptor hillshade_compute{"hillshade_compute", kHillshadeParams, 1,
                                           "hillshade_compute(dem, cell_size=1.0, azimuth=315.0, altitude=45.0)"
                                           "\n--\n\n"
                                           "Compute hillshade from a DEM.",
                                           hillshade_adapter};

const FunctionDescriptor multidirectional_hillshade{"multidirectional_hillshade", kDemCellSize, 1,
                                                    "multidirectional_hillshade(dem, cell_size=1.0)\n--\n\n"
                                                    "Compute multidirectional hillshade.",
                                                    multidirectional_hillshade_adapter};

const FunctionDescriptor tpi_compute{"tpi_compute", kDemCellSizeRadius, 1,
                                     "tpi_compute(dem, cell_size=1.0, radius=3)\n--\n\n"
                                     "Compute TPI (Topographic Position Index).",
                                     tpi_adapter};

const FunctionDescriptor tri_compute{"tri_compute", kDemCellSize, 1,
                                     "tri_compute(dem, cell_size=1.0)\n--\n\n"
                                     "Compute TRI (Terrain Ruggedness Index).",
                                     tri_adapter};

const FunctionDescriptor dev_compute{"dev_compute", kDemCellSizeRadius, 1,
                                     "dev_compute(dem, cell_size=1.0, radius=10)\n--\n\n"
                                     "Compute DEV (Deviation from Mean Elevation).",
                                     dev_adapter};

const FunctionDescriptor vrm_compute{"vrm_compute", kDemCellSizeRadius, 1,
                                     "vrm_compute(dem, cell_size=1.0, radius=1)\n--\n\n"
                                     "Compute VRM (Vector Ruggedness Measure).",
                                     vrm_adapter};

}  // namespace velmora::python::api
