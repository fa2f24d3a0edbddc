// Solar radiation: clear-sky daily insolation on sloping terrain for one day
// of the year at one latitude, from each cell's slope and aspect. The sun is
// followed through the day in fixed time steps; every cell sums the beam on
// its tilted surface, the sky-diffuse light and the light reflected by the
// ground. Only self-shading counts (no shadows cast by other terrain).
#pragma once

#include <cstdint>
#include <optional>

#include "core/raster.hpp"

namespace velmora::terrain {

// How the sky-diffuse light reaching a tilted surface is modelled.
enum class DiffuseModel : std::uint8_t {
    Isotropic = 0,  // uniform sky: the share of the sky the surface sees
    Klucher = 1,    // uniform sky brightened toward the sun and the horizon
    Perez = 2,      // circumsolar and horizon brightening by sky clearness
};

// The byte code of a model: 0 Isotropic, 1 Klucher, any other value Perez.
DiffuseModel diffuse_model_from_code(std::uint8_t code) noexcept;

struct SolarParams {
    // Linke turbidity factor; when present it replaces the simple
    // transmittance model.
    std::optional<double> linke_turbidity;
    double latitude = 45.0;            // degrees, north positive
    double transmittance = 0.7;        // clear-sky transmittance at air mass 1
    double diffuse_proportion = 0.3;   // diffuse horizontal share of the extraterrestrial horizontal irradiance
    double solar_constant = 1367.0;    // W/m^2
    double time_step = 0.5;            // hours between sun positions
    double albedo = 0.2;               // ground reflectance
    std::uint32_t day = 172;           // day of the year, 1 ... 365
    DiffuseModel diffuse_model = DiffuseModel::Isotropic;
};

// Daily sums in Wh/m^2, each raster with the slope raster's shape and
// metadata and nodata NaN; total = beam + diffuse + reflected.
struct SolarRadiationResult {
    core::Raster<double> beam;
    core::Raster<double> diffuse;
    core::Raster<double> reflected;
    core::Raster<double> total;
};

// The most time steps one day may be divided into: a finer step would only
// multiply the work without changing the daily sums materially.
inline constexpr std::uint64_t kMaxSolarSteps = std::uint64_t{1} << 20;

// Insolation from slope and aspect in radians (aspect clockwise from north).
// A cell where either is NaN is NaN in all four outputs. Fails when the two
// rasters differ in size, when `day` is outside 1 ... 365, when `time_step`
// is not positive and finite, or when the day would take more than
// kMaxSolarSteps steps.
core::Result<SolarRadiationResult> solar_radiation(const core::Raster<double>& slope,
                                                   const core::Raster<double>& aspect, const SolarParams& params);

}  // namespace velmora::terrain
