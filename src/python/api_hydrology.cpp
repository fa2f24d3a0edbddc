// Python adapters of the hydrology functions.
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/hydrology/breach.hpp"
#include "algorithms/hydrology/fill.hpp"
#include "algorithms/hydrology/flow.hpp"
#include "algorithms/hydrology/flow_path.hpp"
#include "algorithms/hydrology/hand.hpp"
#include "algorithms/hydrology/mfd.hpp"
#include "algorithms/hydrology/priority_flood.hpp"
#include "algorithms/hydrology/streams.hpp"
#include "algorithms/hydrology/watershed.hpp"
#include "algorithms/terrain/cost_distance.hpp"
#include "algorithms/terrain/slope.hpp"
#include "algorithms/terrain/twi.hpp"
#include "algorithms/terrain/valley_depth.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// Every chain from a DEM fills it with this gradient first.
constexpr double kMinSlope = 0.01;

// --- filling ---------------------------------------------------------------------

core::Raster<double> filled_with_gradient(const core::Raster<double>& dem) {
    // This is the same fill, with the same kMinSlope, that routed, mfd_of_dem, adaptive_mfd_of_dem
    // and tfga_of_dem run. So fill_depressions returns the surface those chains route on.
    return hydrology::fill_sinks(dem, kMinSlope);
}
core::Raster<double> flooded_with_rise(const core::Raster<double>& dem) {
    // It differs from flooded_flat below only in the rise argument, 1e-5 here against 0.0 there.
    return hydrology::priority_flood(dem, 1e-5);
}
core::Raster<double> flooded_flat(const core::Raster<double>& dem) { return hydrology::priority_flood(dem, 0.0); }

// --- breaching ------------------------------------------------------------------

// No depth or length limit, and a final flood.
core::Raster<double> breached_then_flooded(const core::Raster<double>& dem) {
    // The limits are the largest double and uint64 values, so neither can be reached. Lowering
    // either would turn that limit back on.
    return hydrology::breach_depressions(dem, std::numeric_limits<double>::max(),
                                         std::numeric_limits<std::uint64_t>::max(), true);
}

// --- chains from a DEM: filled, routed, accumulated -------------------------------

// The D8 codes of the filled DEM; the filled copy is dropped at once.
core::Raster<std::uint8_t> routed(const core::Raster<double>& dem) {
    // twi_of_dem, hand_of_dem and streams_of_dem all route through here. Changing kMinSlope or the
    // fill changes the codes for all three.
    return hydrology::flow_direction(hydrology::fill_sinks(dem, kMinSlope));
}

// The slope comes from the DEM as given, not from the filled copy that routes
// the flow. The DEM is let go once the slope is known, so that the
// accumulation and then the index take its place.
core::Result<core::Raster<double>> twi_of_dem(core::Raster<double> dem) {
    // Routing runs first and only reads dem. The slope below still sees the unfilled heights
    // because routed fills a separate copy.
    const auto fdir = routed(dem);
    const auto slope = terrain::slope(dem, {.units = terrain::SlopeUnits::Radians, .cell_scale = 1.0});
    { const core::Raster<double> done = std::move(dem); }
    // dem is taken by value (dem_adapter moves its copy in), which is what lets the block above
    // free it. At this point only fdir, slope and the accumulation built inline are live.
    return terrain::twi(hydrology::flow_accumulation(fdir), slope);
}

// Heights are measured on the DEM as given; the paths come from the filled one.
constexpr const char* kHandParams[] = {"dem", "cell_size", "stream_threshold"};
// dem is taken by const reference, so the adapter's copy lives until the closure is destroyed. The
// threshold from Python, default 1000.0, reaches hand unchanged.
core::Result<core::Raster<double>> hand_of_dem(const core::Raster<double>& dem, double threshold) {
    const auto fdir = routed(dem);
    // fdir is used twice, once for the accumulation and once by hand itself. Both come from the
    // filled copy, while the heights passed are the unfilled dem.
    return hydrology::hand(dem, fdir, hydrology::flow_accumulation(fdir), threshold);
}

constexpr const char* kStreamNetworkParams[] = {"dem", "cell_size", "threshold"};
core::Raster<std::uint8_t> streams_of_dem(const core::Raster<double>& dem, double threshold) {
    // Only the uint8 mask outlives this expression; the codes and the accumulation are temporaries
    // of it.
    return hydrology::stream_network(hydrology::flow_accumulation(routed(dem)), threshold);
}

// --- watersheds ----------------------------------------------------------------

// Labels go to Python as float64.
struct LabelsToNumpy {
    // This is passed as compute's second argument, the converter of the result. It turns the int32
    // labels into a float64 array for Python.
    PyObject* operator()(core::Raster<std::int32_t>&& labels) const { return to_numpy_f64(labels); }
};

constexpr const char* kWatershedParams[] = {"fdir", "cell_size", "pour_row", "pour_col"};
PendingCall watershed_adapter(ArgReader& in) {
    PyObject* fdir_array = in.array_u8();
    const double cell_size = in.f64(1.0);
    const std::uint64_t pour_row = in.u64(0);
    const std::uint64_t pour_col = in.u64(0);
    if (!in.ok()) return nullptr;
    auto fdir = raster_u8(fdir_array, cell_size);
    if (!fdir) return nullptr;
    // (0, 0) asks for every outlet of the grid; any other pair is the one pour
    // point (a pair off the grid labels nothing).
    const bool every_outlet = pour_row == 0 && pour_col == 0;
    // point is captured by value, so the one-element span made inside the closure points at the
    // closure's own copy, not at this local.
    const hydrology::CellIndex point{pour_row, pour_col};
    return compute(
        [fdir = std::move(*fdir), every_outlet, point] {
            // An empty span is the every-outlet request. For example, pour_row 0 and pour_col 3
            // give one pour point at (0, 3), but only the exact pair (0, 0) means every outlet. So
            // cell (0, 0) can never be chosen as a single pour point.
            return hydrology::watershed(fdir, every_outlet ? std::span<const hydrology::CellIndex>{}
                                                           : std::span<const hydrology::CellIndex>(&point, 1));
        },
        LabelsToNumpy{});
}

// --- stream order and flow path length -------------------------------------------

constexpr const char* kStrahlerParams[] = {"fdir", "stream_mask", "cell_size"};
// Both uint8 arrays are converted with the same cell_size. If fdir fails, mask is never converted
// and the error from fdir is the one raised.
PendingCall strahler_adapter(ArgReader& in) {
    PyObject* fdir_array = in.array_u8();
    PyObject* mask_array = in.array_u8();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto fdir = raster_u8(fdir_array, cell_size);
    if (!fdir) return nullptr;
    auto mask = raster_u8(mask_array, cell_size);
    if (!mask) return nullptr;
    return compute(
        [fdir = std::move(*fdir), mask = std::move(*mask)] { return hydrology::strahler_order(fdir, mask); });
}

// --- multiple-flow-direction accumulation ------------------------------------------

// The filler settles cells by rising filled level, which is the sweep's
// order reversed: handing its list on spares the sweep a sort.
constexpr const char* kMfdParams[] = {"dem", "cell_size", "exponent"};
// fill_sinks writes its settling order into rising through the pointer, and the accumulation then
// reads it. Both must come from the same fill call, made in this order.
core::Raster<double> mfd_of_dem(const core::Raster<double>& dem, double exponent) {
    core::Buffer<std::size_t> rising;
    const auto filled = hydrology::fill_sinks(dem, kMinSlope, &rising);
    return hydrology::flow_accumulation_mfd(filled, exponent, rising);
}

constexpr const char* kAdaptiveMfdParams[] = {"dem", "cell_size", "convergence"};
core::Raster<double> adaptive_mfd_of_dem(const core::Raster<double>& dem, double convergence) {
    core::Buffer<std::size_t> rising;
    const auto filled = hydrology::fill_sinks(dem, kMinSlope, &rising);
    // Only the convergence comes from Python; the exponent bounds 0.5 and 20.0 are fixed here.
    return hydrology::flow_accumulation_mfd_adaptive(
        filled, {.convergence = convergence, .min_exponent = 0.5, .max_exponent = 20.0}, rising);
}

core::Raster<double> tfga_of_dem(const core::Raster<double>& dem) {
    core::Buffer<std::size_t> rising;
    const auto filled = hydrology::fill_sinks(dem, kMinSlope, &rising);
    // The 1e-8 argument is fixed and not exposed to Python.
    return hydrology::flow_accumulation_tfga(filled, 1e-8, rising);
}

// --- cost distance and valley depth ---------------------------------------------

// One source cell; a pair off the grid reaches nothing (all NaN).
constexpr const char* kCostDistanceParams[] = {"cost_surface", "cell_size", "source_row", "source_col"};
PendingCall cost_distance_adapter(ArgReader& in) {
    PyObject* cost_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const std::uint64_t row = in.u64(0);
    const std::uint64_t col = in.u64(0);
    if (!in.ok()) return nullptr;
    auto cost = raster_f64(cost_array, cell_size);
    if (!cost) return nullptr;
    // The source is captured by value, and the span refers to the closure's copy, as in
    // watershed_adapter. So the default (0, 0) really is the corner cell here, unlike in
    // watershed_compute.
    const terrain::SourceCell source{row, col};
    return compute([cost = std::move(*cost), source] {
        return terrain::cost_distance(cost, std::span<const terrain::SourceCell>(&source, 1));
    });
}

}  // namespace

// The 1 is the count of parameters without a default. Only dem is required in each dem_adapter
// descriptor in this file.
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

// flow_direction gets the DEM exactly as given, with no fill. routed is the filling variant, used
// only inside the chains above.
const FunctionDescriptor flow_direction_d8{"flow_direction_d8", kDemCellSize, 1,
                                           "flow_direction_d8(dem, cell_size=1.0)\n--\n\n"
                                           "Compute D8 flow direction. Returns u8 direction codes.",
                                           dem_adapter<hydrology::flow_direction>};

// It takes D8 codes, not heights. fdir_adapter reads them as uint8, so passing a float DEM here is
// refused by the reader rather than routed.
const FunctionDescriptor flow_accumulation_d8{"flow_accumulation_d8", kFdirCellSize, 1,
                                              "flow_accumulation_d8(fdir, cell_size=1.0)\n--\n\n"
                                              "Compute flow accumulation from D8 flow direction raster.",
                                              fdir_adapter<hydrology::flow_accumulation>};

const FunctionDescriptor breach_fill{"breach_fill", kDemCellSize, 1,
                                     "breach_fill(dem, cell_size=1.0)\n--\n\n"
                                     "Breach depressions (Lindsay 2016) - preferred over filling.",
                                     dem_adapter<breached_then_flooded>};

// Like every dem_adapter and dem_option_adapter use in this file, this keeps the default
// Reading::Copy.
const FunctionDescriptor twi_compute{"twi_compute", kDemCellSize, 1,
                                     "twi_compute(dem, cell_size=1.0)\n--\n\n"
                                     "Compute TWI from a DEM (fill → flow_dir → flow_acc → slope → TWI).",
                                     dem_adapter<twi_of_dem>};

// The 1000.0 template argument is read as the third Python parameter and arrives in hand_of_dem as
// threshold.
const FunctionDescriptor hand_compute{"hand_compute", kHandParams, 1,
                                      "hand_compute(dem, cell_size=1.0, stream_threshold=1000.0)\n--\n\n"
                                      "Compute HAND from a DEM (fill → flow_dir → flow_acc → HAND).",
                                      dem_option_adapter<hand_of_dem, 1000.0>};

const FunctionDescriptor stream_network_compute{"stream_network_compute", kStreamNetworkParams, 1,
                                                "stream_network_compute(dem, cell_size=1.0, threshold=1000.0)\n--\n\n"
                                                "Extract stream network from flow accumulation.",
                                                dem_option_adapter<streams_of_dem, 1000.0>};

const FunctionDescriptor watershed_compute{"watershed_compute", kWatershedParams, 1,
                                           "watershed_compute(fdir, cell_size=1.0, pour_row=0, pour_col=0)\n--\n\n"
                                           "Delineate watershed from D8 flow direction with pour point.",
                                           watershed_adapter};

// The 2 counts fdir and stream_mask, the two parameters without a default.
const FunctionDescriptor strahler_order_compute{"strahler_order_compute", kStrahlerParams, 2,
                                                "strahler_order_compute(fdir, stream_mask, cell_size=1.0)\n--\n\n"
                                                "Compute Strahler stream order from flow direction and stream mask.",
                                                strahler_adapter};

const FunctionDescriptor flow_path_length_compute{"flow_path_length_compute", kFdirCellSize, 1,
                                                  "flow_path_length_compute(fdir, cell_size=1.0)\n--\n\n"
                                                  "Compute flow path length from D8 flow direction.",
                                                  fdir_adapter<hydrology::flow_path_length>};

// As with flow_direction_d8, the DEM is not filled before routing.
const FunctionDescriptor flow_direction_dinf{"flow_direction_dinf", kDemCellSize, 1,
                                             "flow_direction_dinf(dem, cell_size=1.0)\n--\n\n"
                                             "Compute D-infinity flow direction (Tarboton 1997).\n"
                                             "Returns continuous flow angles in radians [0, 2π), -1 for pits.",
                                             dem_adapter<hydrology::flow_direction_dinf>};

// The 1.1 template argument is the default exponent, passed straight through to mfd_of_dem.
const FunctionDescriptor flow_accumulation_mfd_compute{
    "flow_accumulation_mfd_compute", kMfdParams, 1,
    "flow_accumulation_mfd_compute(dem, cell_size=1.0, exponent=1.1)\n--\n\n"
    "Compute MFD (Multiple Flow Direction) accumulation.",
    dem_option_adapter<mfd_of_dem, 1.1>};

const FunctionDescriptor flow_accumulation_adaptive_mfd{
    "flow_accumulation_adaptive_mfd", kAdaptiveMfdParams, 1,
    "flow_accumulation_adaptive_mfd(dem, cell_size=1.0, convergence=8.9)\n--\n\n"
    "Adaptive MFD flow accumulation (Qin 2011).",
    dem_option_adapter<adaptive_mfd_of_dem, 8.9>};

const FunctionDescriptor flow_accumulation_tfga_compute{"flow_accumulation_tfga_compute", kDemCellSize, 1,
                                                        "flow_accumulation_tfga_compute(dem, cell_size=1.0)\n--\n\n"
                                                        "TFGA (Facet-to-Facet) flow accumulation.",
                                                        dem_adapter<tfga_of_dem>};

const FunctionDescriptor cost_distance_compute{
    "cost_distance_compute", kCostDistanceParams, 1,
    "cost_distance_compute(cost_surface, cell_size=1.0, source_row=0, source_col=0)\n--\n\n"
    "Compute cost distance from source cells.",
    cost_distance_adapter};

// valley_depth is handed the unfilled DEM directly. Unlike the chains above, no kMinSlope fill
// runs first.
const FunctionDescriptor valley_depth_compute{"valley_depth_compute", kDemCellSize, 1,
                                              "valley_depth_compute(dem, cell_size=1.0)\n--\n\n"
                                              "Compute valley depth.",
                                              dem_adapter<terrain::valley_depth>};

}  // namespace velmora::python::api
