// Python adapters of the visibility analyses: viewsheds and geomorphons.
#include <cstdint>
#include <utility>

#include "algorithms/terrain/geomorphons.hpp"
#include "algorithms/terrain/viewshed.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// Seven names in the order viewshed_adapter reads them.
constexpr const char* kViewshedParams[] = {"dem",          "cell_size",       "observer_row", "observer_col",
                                           "observer_height", "target_height", "max_radius"};

// Both viewshed methods take the same arguments into ViewshedParams unchanged.
template <auto Algorithm>
PendingCall viewshed_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // The observer defaults to row 0, column 0, with observer height 1.8 and target height 0.0.
    const std::uint64_t observer_row = in.u64(0);
    const std::uint64_t observer_col = in.u64(0);
    const double observer_height = in.f64(1.8);
    const double target_height = in.f64(0.0);
    // max_radius defaults to 0 and goes into ViewshedParams unchanged.
    const std::uint64_t max_radius = in.u64(0);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    const terrain::ViewshedParams params{.observer_row = observer_row,
                                         .observer_col = observer_col,
                                         .observer_height = observer_height,
                                         .target_height = target_height,
                                         .max_radius = max_radius};
    // Algorithm is fixed at compile time, so both viewshed descriptors share this body and differ
    // only in the function called.
    return compute([dem = std::move(*dem), params] { return Algorithm(dem, params); });
}

constexpr const char* kGeomorphonsParams[] = {"dem", "cell_size", "flatness", "radius"};
PendingCall geomorphons_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // flatness defaults to 1.0 and radius to 10, as shown in the docstring.
    const double flatness = in.f64(1.0);
    const std::uint64_t radius = in.u64(10);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    // The read order is flatness then radius, but geomorphons takes radius before flatness.
    return compute(
        [dem = std::move(*dem), radius, flatness] { return terrain::geomorphons(dem, radius, flatness); });
}

}  // namespace

const FunctionDescriptor viewshed_compute{
    "viewshed_compute", kViewshedParams, 1,
    "viewshed_compute(dem, cell_size=1.0, observer_row=0, observer_col=0, observer_height=1.8, "
    "target_height=0.0, max_radius=0)\n--\n\n"
    "Compute viewshed from observer location.",
    viewshed_adapter<terrain::viewshed>};

// Same parameters and defaults as viewshed_compute; only the algorithm differs.
const FunctionDescriptor viewshed_xdraw_compute{
    "viewshed_xdraw_compute", kViewshedParams, 1,
    "viewshed_xdraw_compute(dem, cell_size=1.0, observer_row=0, observer_col=0, observer_height=1.8, "
    "target_height=0.0, max_radius=0)\n--\n\n"
    "Compute XDraw viewshed (faster than Bresenham for large DEMs).",
    viewshed_adapter<terrain::viewshed_xdraw>};

const FunctionDescriptor geomorphons_compute{
    "geomorphons_compute", kGeomorphonsParams, 1,
    "geomorphons_compute(dem, cell_size=1.0, flatness=1.0, radius=10)\n--\n\n"
    "Compute geomorphons landform classification. Returns u8 landform codes.",
    geomorphons_adapter};

}  // namespace velmora::python::api
