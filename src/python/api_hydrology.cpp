// Python adapters of the hydrology functions.
#include <cstdint>
#include <limits>
#include <utility>

#include "algorithms/hydrology/breach.hpp"
#include "algorithms/hydrology/fill.hpp"
#include "algorithms/hydrology/flow.hpp"
#include "algorithms/hydrology/priority_flood.hpp"
#include "python/api.hpp"
#include "python/arrays.hpp"
#include "python/compute.hpp"

namespace velmora::python::api {

namespace {

constexpr const char* kDemCellSize[] = {"dem", "cell_size"};
constexpr const char* kFdirCellSize[] = {"fdir", "cell_size"};

// Every chain from a DEM fills it with this gradient first.
constexpr double kMinSlope = 0.01;

// A function (dem, cell_size=1.0) returning Algorithm(dem).
template <auto Algorithm>
PendingCall dem_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    return compute([dem = std::move(*dem)] { return Algorithm(dem); });
}

// --- filling ---------------------------------------------------------------------

core::Raster<double> filled_with_gradient(const core::Raster<double>& dem) {
    return hydrology::fill_sinks(dem, kMinSlope);
}
core::Raster<double> flooded_with_rise(const core::Raster<double>& dem) {
    return hydrology::priority_flood(dem, 1e-5);
}
core::Raster<double> flooded_flat(const core::Raster<double>& dem) { return hydrology::priority_flood(dem, 0.0); }

// --- breaching ------------------------------------------------------------------

// No depth or length limit, and a final flood.
core::Raster<double> breached_then_flooded(const core::Raster<double>& dem) {
    return hydrology::breach_depressions(dem, std::numeric_limits<double>::max(),
                                         std::numeric_limits<std::uint64_t>::max(), true);
}

// --- D8 routing ------------------------------------------------------------------

// The cell size only sets the intermediate raster's georeferencing.
PendingCall flow_accumulation_adapter(ArgReader& in) {
    PyObject* fdir_array = in.array_u8();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto fdir = raster_u8(fdir_array, cell_size);
    if (!fdir) return nullptr;
    return compute([fdir = std::move(*fdir)] { return hydrology::flow_accumulation(fdir); });
}

}  // namespace

const FunctionDescriptor fill_depressions{"fill_depressions", kDemCellSize, 1,
                                          "fill_depressions(dem, cell_size=1.0)\n--\n\n"
                                          "Fill sinks (depressions) in a DEM.",
                                          dem_adapter<filled_with_gradient>};

const FunctionDescriptor priority_flood_fill{"priority_flood_fill", kDemCellSize, 1,
                                             "priority_flood_fill(dem, cell_size=1.0)\n--\n\n"
                                             "Priority-flood depression filling (Barnes 2014).",
                                             dem_adapter<flooded_with_rise>};

const FunctionDescriptor priority_flood_flat_compute{"priority_flood_flat_compute", kDemCellSize, 1,
                                                     "priority_flood_flat_compute(dem, cell_size=1.0)\n--\n\n"
                                                     "Priority-flood with flat resolution.",
                                                     dem_adapter<flooded_flat>};

const FunctionDescriptor flow_direction_d8{"flow_direction_d8", kDemCellSize, 1,
                                           "flow_direction_d8(dem, cell_size=1.0)\n--\n\n"
                                           "Compute D8 flow direction. Returns u8 direction codes.",
                                           dem_adapter<hydrology::flow_direction>};

const FunctionDescriptor flow_accumulation_d8{"flow_accumulation_d8", kFdirCellSize, 1,
                                              "flow_accumulation_d8(fdir, cell_size=1.0)\n--\n\n"
                                              "Compute flow accumulation from D8 flow direction raster.",
                                              flow_accumulation_adapter};

const FunctionDescriptor breach_fill{"breach_fill", kDemCellSize, 1,
                                     "breach_fill(dem, cell_size=1.0)\n--\n\n"
                                     "Breach depressions (Lindsay 2016) - preferred over filling.",
                                     dem_adapter<breached_then_flooded>};

}  // namespace velmora::python::api
