// Python adapters of the hydrology functions.
#include <array>
#include <cstdint>
#include <utility>

#include "algorithms/hydrology/flow_path.hpp"
#include "algorithms/hydrology/streams.hpp"
#include "algorithms/hydrology/watershed.hpp"
#include "python/api.hpp"
#include "python/arrays.hpp"
#include "python/compute.hpp"

namespace velmora::python::api {

namespace {

// --- watersheds ----------------------------------------------------------------

// Labels go to Python as float64.
struct LabelsToNumpy {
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
    const hydrology::CellIndex point{pour_row, pour_col};
    return compute(
        [fdir = std::move(*fdir), every_outlet, point] {
            return hydrology::watershed(fdir, every_outlet ? std::span<const hydrology::CellIndex>{}
                                                           : std::span<const hydrology::CellIndex>(&point, 1));
        },
        LabelsToNumpy{});
}

// --- stream order and flow path length -------------------------------------------

constexpr const char* kStrahlerParams[] = {"fdir", "stream_mask", "cell_size"};
PendingCall strahler_adapter(ArgReader& in) {
    PyObject* fdir_array = in.array_u8();
    PyObject* mask_array = in.array_u8();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto fdir = raster_u8(fdir_array, cell_size);
    if (!fdir) return nullptr;
    auto mask = raster_u8(mask_array, cell_size);
    if (!mask) return nullptr;
    return compute([fdir = std::move(*fdir), mask = std::move(*mask)] { return hydrology::strahler_order(fdir, mask); });
}

constexpr const char* kFdirCellSize[] = {"fdir", "cell_size"};
PendingCall flow_path_length_adapter(ArgReader& in) {
    PyObject* fdir_array = in.array_u8();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto fdir = raster_u8(fdir_array, cell_size);
    if (!fdir) return nullptr;
    return compute([fdir = std::move(*fdir)] { return hydrology::flow_path_length(fdir); });
}

}  // namespace

const FunctionDescriptor watershed_compute{"watershed_compute", kWatershedParams, 1,
                                           "watershed_compute(fdir, cell_size=1.0, pour_row=0, pour_col=0)\n--\n\n"
                                           "Delineate watershed from D8 flow direction with pour point.",
                                           watershed_adapter};

const FunctionDescriptor strahler_order_compute{"strahler_order_compute", kStrahlerParams, 2,
                                                "strahler_order_compute(fdir, stream_mask, cell_size=1.0)\n--\n\n"
                                                "Compute Strahler stream order from flow direction and stream mask.",
                                                strahler_adapter};

const FunctionDescriptor flow_path_length_compute{"flow_path_length_compute", kFdirCellSize, 1,
                                                  "flow_path_length_compute(fdir, cell_size=1.0)\n--\n\n"
                                                  "Compute flow path length from D8 flow direction.",
                                                  flow_path_length_adapter};

}  // namespace velmora::python::api
