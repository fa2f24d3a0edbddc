// Python adapters of the landscape measures: patches, whole-map metrics and
// the moving-window diversity of class maps (all with cell size 1.0).
#include <cstdint>
#include <utility>

#include "algorithms/landscape/class_metrics.hpp"
#include "algorithms/landscape/connected_components.hpp"
#include "algorithms/landscape/diversity.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// connectivity8 is the only optional argument of label_patches_compute.
constexpr const char* kLabelParams[] = {"classification", "connectivity8"};
constexpr const char* kClassification[] = {"classification"};
constexpr const char* kWindowParams[] = {"classification", "radius"};

// (labels as float64, patch count).
struct PatchesToPython {
    // A failed result becomes a raised error; on success, the labels are turned into a float64
    // array.
    PyObject* operator()(core::Result<landscape::PatchLabels>&& result) const {
        if (!result) return raise_error(result.error());
        PyObject* labels = to_numpy_f64(result->labels);
        // If the array conversion fails, null is returned before any tuple is built.
        if (!labels) return nullptr;
        // The "N" code passes the labels' reference into the tuple without adding one, so no
        // separate release is needed. The count is widened to unsigned long long to match "K".
        return Py_BuildValue("(NK)", labels, static_cast<unsigned long long>(result->count));
    }
};

// (shdi, sidi, num_patches, num_classes, total_area_m2, total_cells).
struct MetricsToPython {
    PyObject* operator()(core::Result<landscape::LandscapeMetrics>&& result) const {
        if (!result) return raise_error(result.error());
        const auto& m = *result;
        // The format string and the argument list must stay in step with the tuple order given in
        // the docstring: two doubles, two counts, a double, then a count.
        return Py_BuildValue("(ddKKdK)", m.shdi, m.sidi, static_cast<unsigned long long>(m.num_patches),
                             static_cast<unsigned long long>(m.num_classes), m.total_area_m2,
                             static_cast<unsigned long long>(m.total_cells));
    }
};

PendingCall label_patches_adapter(ArgReader& in) {
    PyObject* map_array = in.array_f64();
    // connectivity8 defaults to true, so patches use eight neighbours unless the caller passes
    // False.
    const bool connectivity8 = in.boolean(true);
    if (!in.ok()) return nullptr;
    auto map = raster_f64(map_array, 1.0);
    if (!map) return nullptr;
    // PatchesToPython replaces the default conversion of the result because the answer is a tuple,
    // not a single array.
    return compute([map = std::move(*map), connectivity8] { return landscape::label_patches(map, connectivity8); },
                   PatchesToPython{});
}

PendingCall landscape_metrics_adapter(ArgReader& in) {
    PyObject* map_array = in.array_f64();
    if (!in.ok()) return nullptr;
    auto map = raster_f64(map_array, 1.0);
    if (!map) return nullptr;
    // MetricsToPython turns the metrics struct into a six-element tuple.
    return compute([map = std::move(*map)] { return landscape::landscape_metrics(map); }, MetricsToPython{});
}

// A measure (classification, radius=3) over square windows.
template <auto Measure>
PendingCall window_adapter(ArgReader& in) {
    PyObject* map_array = in.array_f64();
    // radius defaults to 3 when omitted and is passed through unchanged to the measure.
    const std::uint64_t radius = in.u64(3);
    if (!in.ok()) return nullptr;
    auto map = raster_f64(map_array, 1.0);
    if (!map) return nullptr;
    // The third argument is fixed at false for every measure served by this adapter.
    return compute([map = std::move(*map), radius] { return Measure(map, radius, false); });
}

}  // namespace

// Only the classification is required; the docstring gives the tuple order that PatchesToPython
// builds.
const FunctionDescriptor label_patches_compute{
    "label_patches_compute", kLabelParams, 1,
    "label_patches_compute(classification, connectivity8=True)\n--\n\n"
    "Label connected patches in a classification raster.\n"
    "Returns (patch_labels as f64 array, number_of_patches).",
    label_patches_adapter};

const FunctionDescriptor shannon_diversity_compute{"shannon_diversity_compute", kWindowParams, 1,
                                                   "shannon_diversity_compute(classification, radius=3)\n--\n\n"
                                                   "Compute Shannon Diversity Index in a moving window.",
                                                   window_adapter<landscape::shannon_diversity>};

const FunctionDescriptor simpson_diversity_compute{"simpson_diversity_compute", kWindowParams, 1,
                                                   "simpson_diversity_compute(classification, radius=3)\n--\n\n"
                                                   "Compute Simpson Diversity Index in a moving window.",
                                                   window_adapter<landscape::simpson_diversity>};

const FunctionDescriptor patch_density_compute{"patch_density_compute", kWindowParams, 1,
                                               "patch_density_compute(classification, radius=3)\n--\n\n"
                                               "Compute patch density in a moving window.",
                                               window_adapter<landscape::patch_density>};

const FunctionDescriptor landscape_metrics_compute{
    "landscape_metrics_compute", kClassification, 1,
    "landscape_metrics_compute(classification)\n--\n\n"
    "Compute landscape-level metrics (SHDI, SIDI, etc.).\n"
    "Returns a tuple (shdi, sidi, num_patches, num_classes, total_area_m2, total_cells).",
    landscape_metrics_adapter};

}  // namespace velmora::python::api
