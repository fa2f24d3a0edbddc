// Python adapters of the terrain derivatives.
#include <string_view>

#include "algorithms/terrain/slope.hpp"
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

}  // namespace velmora::python::api
