// Module initialisation: the registration table in its fixed order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <span>

#include "python/api.hpp"
#include "python/binding.hpp"

namespace velmora::python {

namespace {

// The module's __doc__, shown by help() on the module.
constexpr const char* kModuleDoc =
    "Velmora: High-performance geospatial analysis from Python.\n\n"
    "Usage:\n"
    "    import numpy as np\n"
    "    import velmora\n\n"
    "    dem = np.random.rand(100, 100) * 1000  # elevation in meters\n"
    "    slp = velmora.slope(dem, cell_size=30.0)\n"
    "    asp = velmora.aspect_degrees(dem, cell_size=30.0)\n"
    "    hs  = velmora.hillshade_compute(dem, cell_size=30.0)";

// Each descriptor gets its own trampoline instantiation, with the descriptor fixed at compile
// time.
template <const FunctionDescriptor& Fn>
constexpr PyMethodDef method() {
    // The fast-call signature differs from PyCFunction, so the pointer is cast through a generic
    // function pointer. The flags make the interpreter pass (module, args, nargs, kwnames), and a
    // doc whose first line is followed by "--" also supplies __text_signature__.
    return {Fn.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline<Fn>)),
            METH_FASTCALL | METH_KEYWORDS, Fn.doc};
}

// Every function of the module, in registration order (also the order of
// __all__). Functions not built yet are absent; the rest keep their order.
std::span<PyMethodDef> registration_table() {
    // Static, because each function object keeps a pointer to its PyMethodDef for as long as it
    // lives.
    static std::array table{
        method<api::slope>(),
        method<api::aspect_degrees>(),
        method<api::hillshade_compute>(),
        method<api::multidirectional_hillshade>(),
        method<api::curvature_compute>(),
        method<api::tpi_compute>(),
        method<api::tri_compute>(),
        method<api::geomorphons_compute>(),
        method<api::northness_compute>(),
        method<api::eastness_compute>(),
        method<api::dev_compute>(),
        method<api::shape_index_compute>(),
        method<api::curvedness_compute>(),
        method<api::sky_view_factor_compute>(),
        method<api::uncertainty_slope>(),
        method<api::viewshed_compute>(),
        method<api::openness_positive>(),
        method<api::openness_negative>(),
        method<api::mrvbf_compute>(),
        method<api::vrm_compute>(),
        method<api::advanced_curvature>(),
        method<api::fill_depressions>(),
        method<api::priority_flood_fill>(),
        method<api::flow_direction_d8>(),
        method<api::flow_direction_dinf>(),
        method<api::flow_accumulation_d8>(),
        method<api::twi_compute>(),
        method<api::hand_compute>(),
        method<api::breach_fill>(),
        method<api::flow_accumulation_mfd_compute>(),
        method<api::stream_network_compute>(),
        method<api::ndvi_compute>(),
        method<api::ndwi_compute>(),
        method<api::savi_compute>(),
        method<api::normalized_diff>(),
        method<api::mndwi_compute>(),
        method<api::nbr_compute>(),
        method<api::evi_compute>(),
        method<api::bsi_compute>(),
        method<api::ndre_compute>(),
        method<api::gndvi_compute>(),
        method<api::ngrdi_compute>(),
        method<api::reci_compute>(),
        method<api::ndsi_compute>(),
        method<api::ndbi_compute>(),
        method<api::ndmi_compute>(),
        method<api::msavi_compute>(),
        method<api::evi2_compute>(),
        method<api::morph_erode>(),
        method<api::morph_dilate>(),
        method<api::morph_opening>(),
        method<api::morph_closing>(),
        method<api::morph_gradient>(),
        method<api::morph_top_hat>(),
        method<api::morph_black_hat>(),
        method<api::focal_mean>(),
        method<api::focal_std>(),
        method<api::focal_range>(),
        method<api::focal_min>(),
        method<api::focal_max>(),
        method<api::focal_sum>(),
        method<api::focal_median>(),
        method<api::solar_radiation_compute>(),
        method<api::surface_area_ratio_compute>(),
        method<api::valley_depth_compute>(),
        method<api::convergence_index_compute>(),
        method<api::landform_classification_compute>(),
        method<api::wind_exposure_compute>(),
        method<api::contour_lines_compute>(),
        method<api::cost_distance_compute>(),
        method<api::feature_preserving_smoothing_compute>(),
        method<api::gaussian_smoothing_compute>(),
        method<api::log_transform_compute>(),
        method<api::accumulation_zones_compute>(),
        method<api::viewshed_xdraw_compute>(),
        method<api::horizon_angle_map_compute>(),
        method<api::watershed_compute>(),
        method<api::flow_accumulation_tfga_compute>(),
        method<api::flow_accumulation_adaptive_mfd>(),
        method<api::priority_flood_flat_compute>(),
        method<api::strahler_order_compute>(),
        method<api::flow_path_length_compute>(),
        method<api::kmeans_compute>(),
        method<api::isodata_compute>(),
        method<api::idw_interpolation>(),
        method<api::nearest_neighbor_interpolation>(),
        method<api::natural_neighbor_interpolation>(),
        method<api::label_patches_compute>(),
        method<api::shannon_diversity_compute>(),
        method<api::simpson_diversity_compute>(),
        method<api::patch_density_compute>(),
        method<api::landscape_metrics_compute>(),
        method<api::sobel_edge_compute>(),
        method<api::laplacian_compute>(),
        method<api::haralick_glcm_compute>(),
        method<api::extract_at_points>(),
        method<api::predict_raster>(),
    };
    return table;
}

// m_size 0 means no per-module state; the module is built by PyModule_Create in single-phase init.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "velmora", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr};

// Adds every function bound to the module, as an attribute and to __all__.
bool register_functions(PyObject* module) {
    // The module's name becomes each function's __module__.
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return false;
    PyObject* all = PyList_New(0);
    // AddObjectRef does not steal, so the local reference is released below while the module keeps
    // the same list, which is then filled in place.
    bool ok = all && PyModule_AddObjectRef(module, "__all__", all) == 0;
    for (PyMethodDef& def : registration_table()) {
        // Stops at the first failure with its exception set. Functions already added stay on the
        // module, which the caller then releases.
        if (!ok) break;
        PyObject* function = PyCFunction_NewEx(&def, module, name);
        PyObject* function_name = PyUnicode_FromString(def.ml_name);
        // Each name goes into __all__ only after its attribute was added, so __all__ follows the
        // table order.
        ok = function && function_name && PyModule_AddObjectRef(module, def.ml_name, function) == 0 &&
             PyList_Append(all, function_name) == 0;
        Py_XDECREF(function_name);
        // The module now holds its own references, so the local ones are dropped.
        Py_XDECREF(function);
    }
    Py_XDECREF(all);
    Py_DECREF(name);
    return ok;
}

// The module is created once per process; a second interpreter cannot share
// it, since its functions are bound to the first interpreter's objects.
PyObject* cached_module = nullptr;
// -1 stands for no owner yet; real interpreter IDs are non-negative.
std::int64_t owner_interpreter = -1;

}  // namespace

}  // namespace velmora::python

PyMODINIT_FUNC PyInit_velmora(void) {
    using namespace velmora::python;
    const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    // A repeat import in the owning interpreter, for example after removal from sys.modules,
    // returns the same module object as a new reference.
    if (cached_module) {
        if (interpreter != owner_interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "velmora can be imported by only one interpreter per process");
            return nullptr;
        }
        return Py_NewRef(cached_module);
    }
    // Reached only on the first import in the process.
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    if (!register_functions(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    // This extra reference is never released, so the cached module stays alive for the whole
    // process.
    cached_module = Py_NewRef(module);
    owner_interpreter = interpreter;
    return module;
}
