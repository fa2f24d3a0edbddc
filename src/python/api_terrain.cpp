// Python adapters of the terrain derivatives.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "algorithms/terrain/aspect.hpp"
#include "algorithms/terrain/convergence.hpp"
#include "algorithms/terrain/curvature.hpp"
#include "algorithms/terrain/curvature_advanced.hpp"
#include "algorithms/terrain/hillshade.hpp"
#include "algorithms/terrain/mrvbf.hpp"
#include "algorithms/terrain/northness_eastness.hpp"
#include "algorithms/terrain/position.hpp"
#include "algorithms/terrain/shape_index.hpp"
#include "algorithms/terrain/slope.hpp"
#include "algorithms/terrain/solar_radiation.hpp"
#include "algorithms/terrain/surface_area_ratio.hpp"
#include "algorithms/terrain/vrm.hpp"
#include "core/angles.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// --- parameter lists and adapters shared by several functions ---------------

// The 3x3 derivatives, their shading and curvatures and the TPI/TRI/DEV window
// sums read each cell's value as a number only (missing cells are skipped by
// comparisons, never turned into indices): they read the caller's array in
// place.
constexpr Reading kDerivativesInPlace = Reading::InPlace;

// Names for the functions built on dem_radius_adapter; their order must match that adapter's
// reads: array, cell size, radius.
constexpr const char* kDemCellSizeRadius[] = {"dem", "cell_size", "radius"};
// Shared by both curvature entry points, which read the curvature name as their third argument.
constexpr const char* kDemCellSizeCtype[] = {"dem", "cell_size", "ctype"};

// A function (dem, cell_size=1.0, radius=DefaultRadius) returning
// Algorithm(dem, radius); the cell size only travels in the transform.
template <auto Algorithm, std::uint64_t DefaultRadius, Reading How = Reading::Copy>
PendingCall dem_radius_adapter(ArgReader& in) {
    // The reads follow the parameter list's order; the radius defaults to the template's
    // DefaultRadius (3 for TPI, 10 for DEV, 1 for VRM and the convergence index).
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const std::uint64_t radius = in.u64(DefaultRadius);
    // A failed read stops here, before any raster is made.
    if (!in.ok()) return nullptr;
    // The Reading mode selects in-place reading or copying; VRM and the convergence index keep the
    // default Copy.
    auto dem = input_f64(in, dem_array, cell_size, How);
    if (!dem) return nullptr;
    // The raster is moved into the deferred closure, and the radius is passed as given, so a
    // radius of 0 reaches the algorithm unchanged.
    return compute([dem = std::move(*dem), radius] { return Algorithm(dem, radius); });
}

// --- slope ---------------------------------------------------------------------

// Only "percent" and "pct" select percent; any other string means degrees.
terrain::SlopeUnits slope_units(std::string_view name) {
    // Matching is exact and case-sensitive, so "Percent" or "%" gives degrees, not an error.
    return (name == "percent" || name == "pct") ? terrain::SlopeUnits::Percent : terrain::SlopeUnits::Degrees;
}

constexpr const char* kSlopeParams[] = {"dem", "cell_size", "units"};
PendingCall slope_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // Defaults to "degrees", and any unrecognized name also falls through to degrees in
    // slope_units.
    const std::string_view units = in.str("degrees");
    if (!in.ok()) return nullptr;
    // The cell size is attached to the raster here, which is why SlopeParams keeps cell_scale at
    // 1.0.
    auto dem = input_f64(in, dem_array, cell_size, kDerivativesInPlace);
    if (!dem) return nullptr;
    const terrain::SlopeParams params{.units = slope_units(units), .cell_scale = 1.0};
    return compute([dem = std::move(*dem), params] { return terrain::slope(dem, params); });
}

// --- aspect and hillshade --------------------------------------------------------

core::Raster<double> aspect_in_degrees(const core::Raster<double>& dem) {
    // Fixes the output to degrees so the function can be passed where a one-argument algorithm is
    // expected.
    return terrain::aspect(dem, terrain::AspectOutput::Degrees);
}

constexpr const char* kHillshadeParams[] = {"dem", "cell_size", "azimuth", "altitude"};
PendingCall hillshade_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // The defaults of 315 and 45 degrees are the ones shown in the hillshade_compute docstring.
    const double azimuth = in.f64(315.0);
    const double altitude = in.f64(45.0);
    if (!in.ok()) return nullptr;
    auto dem = input_f64(in, dem_array, cell_size, kDerivativesInPlace);
    if (!dem) return nullptr;
    // normalized is false and cell_scale 1.0, as in six_light_shade; the cell size travels with
    // the raster.
    const terrain::HillshadeParams params{
        .azimuth = azimuth, .altitude = altitude, .cell_scale = 1.0, .normalized = false};
    return compute([dem = std::move(*dem), params] { return terrain::hillshade(dem, params); });
}

core::Raster<double> six_light_shade(const core::Raster<double>& dem) {
    // Only the altitude is set here, at 45; the light directions are left to
    // multidirectional_hillshade.
    return terrain::multidirectional_hillshade(dem, {.altitude = 45.0, .cell_scale = 1.0, .normalized = false});
}

// --- position and ruggedness -----------------------------------------------------

// TRI always looks at the eight neighbours.
core::Raster<double> tri_of_neighbours(const core::Raster<double>& dem) { return terrain::tri(dem, 1); }

// --- curvatures, shape index and curvedness, surface area ratio ------------------

// Unknown names compute general curvature: no string is refused.
terrain::CurvatureType curvature_type(std::string_view name) {
    // Names are tested in order; a name such as "Profile" or "slope" reaches the final return and
    // yields general curvature.
    if (name == "profile") return terrain::CurvatureType::Profile;
    if (name == "plan" || name == "tangential") return terrain::CurvatureType::Plan;
    return terrain::CurvatureType::General;
}

// Every name of each advanced curvature: the primary one, then its short form.
std::optional<terrain::AdvancedCurvatureType> advanced_curvature_type(std::string_view name) {
    using T = terrain::AdvancedCurvatureType;
    // 26 entries: twelve curvatures with a long and a short name each, plus rotor and laplacian
    // with one name each.
    static constexpr std::array<std::pair<std::string_view, T>, 26> kNames{{
        {"mean_h", T::MeanH},
        {"mean", T::MeanH},
        {"gaussian_k", T::GaussianK},
        {"gaussian", T::GaussianK},
        {"unsphericity_m", T::UnsphericityM},
        {"unsphericity", T::UnsphericityM},
        {"difference_e", T::DifferenceE},
        {"difference", T::DifferenceE},
        {"minimal_kmin", T::MinimalKmin},
        {"kmin", T::MinimalKmin},
        {"maximal_kmax", T::MaximalKmax},
        {"kmax", T::MaximalKmax},
        {"horizontal_kh", T::HorizontalKh},
        {"kh", T::HorizontalKh},
        {"vertical_kv", T::VerticalKv},
        {"kv", T::VerticalKv},
        {"horizontal_excess_khe", T::HorizontalExcessKhe},
        {"khe", T::HorizontalExcessKhe},
        {"vertical_excess_kve", T::VerticalExcessKve},
        {"kve", T::VerticalExcessKve},
        {"accumulation_ka", T::AccumulationKa},
        {"ka", T::AccumulationKa},
        {"ring_kr", T::RingKr},
        {"kr", T::RingKr},
        {"rotor", T::Rotor},
        {"laplacian", T::Laplacian},
    }};
    // Linear search with exact comparison, so "Mean_H" matches nothing.
    for (const auto& [known, type] : kNames)
        if (known == name) return type;
    // Unlike curvature_type, an unknown name comes back as absent so the caller can raise.
    return std::nullopt;
}

PendingCall curvature_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // Defaults to "general", which is also what curvature_type returns for any unknown name.
    const std::string_view ctype = in.str("general");
    if (!in.ok()) return nullptr;
    auto dem = input_f64(in, dem_array, cell_size, kDerivativesInPlace);
    if (!dem) return nullptr;
    // Only the curvature kind comes from the caller; the Evans-Young derivative method and the
    // unsimplified form are fixed.
    const terrain::CurvatureParams params{.cell_scale = 1.0,
                                          .ctype = curvature_type(ctype),
                                          .method = terrain::DerivativeMethod::EvansYoung,
                                          .simplified = false};
    return compute([dem = std::move(*dem), params] { return terrain::curvature(dem, params); });
}

PendingCall advanced_curvature_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // The default "mean_h" is in the table, so calling without ctype never raises.
    const std::string_view ctype = in.str("mean_h");
    if (!in.ok()) return nullptr;
    auto dem = input_f64(in, dem_array, cell_size, kDerivativesInPlace);
    if (!dem) return nullptr;
    // The array is checked before the name, so a bad array is reported first.
    const auto type = advanced_curvature_type(ctype);
    // An unknown name raises ValueError with the name appended, e.g. "Unknown curvature type:
    // foo", and the raster built above is discarded.
    if (!type) {
        raise_value_error("Unknown curvature type: " + std::string(ctype));
        return nullptr;
    }
    // The optional is unwrapped into the capture, so the closure holds a plain curvature type.
    return compute([dem = std::move(*dem), type = *type] { return terrain::advanced_curvatures(dem, type); });
}

core::Result<core::Raster<double>> surface_area_ratio_3x3(const core::Raster<double>& dem) {
    // Radius 1 fixes the window to the 3x3 neighbourhood named in the function.
    return terrain::surface_area_ratio(dem, 1);
}

// --- solar radiation -------------------------------------------------------------

// Degrees to radians in place for the finite values; NaN and infinities stay.
void to_radians(core::Raster<double>& angles) {
    // mutable_data gives every cell; 90 becomes about 1.5708, while non-finite cells are left as
    // they are.
    for (double& v : angles.mutable_data())
        if (std::isfinite(v)) v *= core::kRadiansPerDegree;
}

// The daily total on the slopes and aspects of a DEM. The aspect of flat and
// border cells (-1 degree) is used as an ordinary angle: it only occurs where
// the slope is NaN or practically zero, where it changes nothing material.
core::Result<core::Raster<double>> daily_insolation(const core::Raster<double>& dem, double latitude,
                                                    std::uint32_t day) {
    // Slope and aspect are computed in degrees and then converted, so the solar model receives
    // both in radians.
    auto slope = terrain::slope(dem, {.units = terrain::SlopeUnits::Degrees, .cell_scale = 1.0});
    auto aspect = terrain::aspect(dem, terrain::AspectOutput::Degrees);
    to_radians(slope);
    to_radians(aspect);
    // Only latitude and day come from the caller; the atmospheric and surface constants are fixed,
    // and no Linke turbidity is given.
    const terrain::SolarParams params{.linke_turbidity = std::nullopt,
                                      .latitude = latitude,
                                      .transmittance = 0.7,
                                      .diffuse_proportion = 0.3,
                                      .solar_constant = 1367.0,
                                      .time_step = 0.5,
                                      .albedo = 0.2,
                                      .day = day,
                                      .diffuse_model = terrain::DiffuseModel::Isotropic};
    // Of the model's result only the total raster is returned, while an error is passed through
    // unchanged.
    auto result = terrain::solar_radiation(slope, aspect, params);
    if (!result) return std::unexpected(result.error());
    return std::move(result->total);
}

constexpr const char* kSolarParams[] = {"dem", "cell_size", "latitude", "day"};
PendingCall solar_radiation_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    // Defaults are latitude 45 and day 172, as shown in the docstring.
    const double latitude = in.f64(45.0);
    const std::uint32_t day = in.u32(172);
    if (!in.ok()) return nullptr;
    // Built with raster_f64 rather than input_f64, so no Reading mode is chosen here.
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    // Latitude and day are captured by value and forwarded to daily_insolation when compute runs
    // the closure.
    return compute([dem = std::move(*dem), latitude, day] { return daily_insolation(dem, latitude, day); });
}

// --- multi-resolution valley bottom flatness ------------------------------------------

// The pair of indices as a tuple of two arrays, or the error as ValueError.
struct IndexPairToNumpy {
    // An error result becomes a Python exception through raise_error, and its value is returned.
    PyObject* operator()(core::Result<terrain::MrvbfResult>&& result) const {
        if (!result) return raise_error(result.error());
        PyObject* valley = to_numpy(std::move(result->mrvbf));
        // If the first conversion fails, nothing else has been allocated yet, so returning is
        // enough.
        if (!valley) return nullptr;
        PyObject* ridge = to_numpy(std::move(result->mrrtf));
        // If the second conversion fails, the first array's reference is released so it does not
        // leak.
        if (!ridge) {
            Py_DECREF(valley);
            return nullptr;
        }
        // PyTuple_Pack takes its own references, so both local references are dropped afterwards;
        // if packing fails, NULL is returned and the decrements free the arrays.
        PyObject* pair = PyTuple_Pack(2, valley, ridge);
        Py_DECREF(valley);
        Py_DECREF(ridge);
        return pair;
    }
};

core::Result<terrain::MrvbfResult> mrvbf_of_dem(const core::Raster<double>& dem) {
    // No MRVBF setting is exposed to Python; all four are fixed here.
    return terrain::mrvbf(dem, {.initial_slope_threshold = 16.0, .threshold_factor = 2.0, .steps = 3, .shape = 4.0});
}

PendingCall mrvbf_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    // The second argument to compute converts the pair into a tuple (mrvbf, mrrtf) instead of a
    // single array.
    return compute([dem = std::move(*dem)] { return mrvbf_of_dem(dem); }, IndexPairToNumpy{});
}

}  // namespace

// Each docstring's first line followed by "--" and a blank line gives Python the function's text
// signature.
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

// Aspect, northness, eastness, shading, TRI, shape index, curvedness and surface area ratio all
// pass kDerivativesInPlace.
const FunctionDescriptor aspect_degrees{"aspect_degrees", kDemCellSize, 1,
                                        "aspect_degrees(dem, cell_size=1.0)\n--\n\n"
                                        "Compute aspect in degrees (0-360, 0=North, clockwise).",
                                        dem_adapter<aspect_in_degrees, kDerivativesInPlace>};

const FunctionDescriptor northness_compute{"northness_compute", kDemCellSize, 1,
                                           "northness_compute(dem, cell_size=1.0)\n--\n\n"
                                           "Compute northness (cos of aspect).",
                                           dem_adapter<terrain::northness, kDerivativesInPlace>};

const FunctionDescriptor eastness_compute{"eastness_compute", kDemCellSize, 1,
                                          "eastness_compute(dem, cell_size=1.0)\n--\n\n"
                                          "Compute eastness (sin of aspect).",
                                          dem_adapter<terrain::eastness, kDerivativesInPlace>};

const FunctionDescriptor hillshade_compute{"hillshade_compute", kHillshadeParams, 1,
                                           "hillshade_compute(dem, cell_size=1.0, azimuth=315.0, altitude=45.0)"
                                           "\n--\n\n"
                                           "Compute hillshade from a DEM.",
                                           hillshade_adapter};

const FunctionDescriptor multidirectional_hillshade{"multidirectional_hillshade", kDemCellSize, 1,
                                                    "multidirectional_hillshade(dem, cell_size=1.0)\n--\n\n"
                                                    "Compute multidirectional hillshade.",
                                                    dem_adapter<six_light_shade, kDerivativesInPlace>};

// TPI defaults to radius 3, the value shown in its docstring.
const FunctionDescriptor tpi_compute{"tpi_compute", kDemCellSizeRadius, 1,
                                     "tpi_compute(dem, cell_size=1.0, radius=3)\n--\n\n"
                                     "Compute TPI (Topographic Position Index).",
                                     dem_radius_adapter<terrain::tpi, 3, kDerivativesInPlace>};

// TRI takes no radius argument, since tri_of_neighbours fixes it at 1.
const FunctionDescriptor tri_compute{"tri_compute", kDemCellSize, 1,
                                     "tri_compute(dem, cell_size=1.0)\n--\n\n"
                                     "Compute TRI (Terrain Ruggedness Index).",
                                     dem_adapter<tri_of_neighbours, kDerivativesInPlace>};

// DEV defaults to radius 10.
const FunctionDescriptor dev_compute{"dev_compute", kDemCellSizeRadius, 1,
                                     "dev_compute(dem, cell_size=1.0, radius=10)\n--\n\n"
                                     "Compute DEV (Deviation from Mean Elevation).",
                                     dem_radius_adapter<terrain::dev, 10, kDerivativesInPlace>};

// VRM and the convergence index are the radius functions without kDerivativesInPlace, so they copy
// the input.
const FunctionDescriptor vrm_compute{"vrm_compute", kDemCellSizeRadius, 1,
                                     "vrm_compute(dem, cell_size=1.0, radius=1)\n--\n\n"
                                     "Compute VRM (Vector Ruggedness Measure).",
                                     dem_radius_adapter<terrain::vrm, 1>};

const FunctionDescriptor curvature_compute{"curvature_compute", kDemCellSizeCtype, 1,
                                           "curvature_compute(dem, cell_size=1.0, ctype=\"general\")\n--\n\n"
                                           "Compute curvature. `ctype`: \"general\", \"profile\", or \"plan\".",
                                           curvature_adapter};

const FunctionDescriptor shape_index_compute{"shape_index_compute", kDemCellSize, 1,
                                             "shape_index_compute(dem, cell_size=1.0)\n--\n\n"
                                             "Compute shape index.",
                                             dem_adapter<terrain::shape_index, kDerivativesInPlace>};

const FunctionDescriptor curvedness_compute{"curvedness_compute", kDemCellSize, 1,
                                            "curvedness_compute(dem, cell_size=1.0)\n--\n\n"
                                            "Compute curvedness.",
                                            dem_adapter<terrain::curvedness, kDerivativesInPlace>};

// The docstring lists only the long names, but the short forms in advanced_curvature_type are
// accepted too.
const FunctionDescriptor advanced_curvature{
    "advanced_curvature", kDemCellSizeCtype, 1,
    "advanced_curvature(dem, cell_size=1.0, ctype=\"mean_h\")\n--\n\n"
    "Compute advanced curvature (Florinsky system).\n"
    "ctype options: \"mean_h\", \"gaussian_k\", \"unsphericity_m\", \"difference_e\",\n"
    "\"minimal_kmin\", \"maximal_kmax\", \"horizontal_kh\", \"vertical_kv\",\n"
    "\"horizontal_excess_khe\", \"vertical_excess_kve\", \"accumulation_ka\",\n"
    "\"ring_kr\", \"rotor\", \"laplacian\"",
    advanced_curvature_adapter};

const FunctionDescriptor surface_area_ratio_compute{"surface_area_ratio_compute", kDemCellSize, 1,
                                                    "surface_area_ratio_compute(dem, cell_size=1.0)\n--\n\n"
                                                    "Compute surface area ratio (Jenness 2004).",
                                                    dem_adapter<surface_area_ratio_3x3, kDerivativesInPlace>};

const FunctionDescriptor convergence_index_compute{"convergence_index_compute", kDemCellSizeRadius, 1,
                                                   "convergence_index_compute(dem, cell_size=1.0, radius=1)\n--\n\n"
                                                   "Compute convergence index.",
                                                   dem_radius_adapter<terrain::convergence_index, 1>};

// Slope and aspect are derived inside daily_insolation, so only the DEM, cell size, latitude and
// day are taken.
const FunctionDescriptor solar_radiation_compute{"solar_radiation_compute", kSolarParams, 1,
                                                 "solar_radiation_compute(dem, cell_size=1.0, latitude=45.0, day=172)"
                                                 "\n--\n\n"
                                                 "Compute solar radiation (daily total Wh/m²) from a DEM.",
                                                 solar_radiation_adapter};

// The only function here whose result is a tuple, built by IndexPairToNumpy.
const FunctionDescriptor mrvbf_compute{"mrvbf_compute", kDemCellSize, 1,
                                       "mrvbf_compute(dem, cell_size=1.0)\n--\n\n"
                                       "Compute MRVBF (Multi-resolution Valley Bottom Flatness).\n"
                                       "Returns a tuple (mrvbf, mrrtf).",
                                       mrvbf_adapter};

}  // namespace velmora::python::api
