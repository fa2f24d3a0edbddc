// Adapter templates shared by the themes: one per common signature shape.
// Each converts its arguments in parameter order, copies its arrays, and
// hands the algorithm call to the frame (compute), which runs it without the
// interpreter lock.
#pragma once

#include <cstdint>
#include <utility>

#include "python/arrays.hpp"
#include "python/binding.hpp"
#include "python/compute.hpp"

namespace velmora::python::api {

inline constexpr const char* kData[] = {"data"};
inline constexpr const char* kDemCellSize[] = {"dem", "cell_size"};
inline constexpr const char* kFdirCellSize[] = {"fdir", "cell_size"};

// A function (data) of one band returning Algorithm(data); the band is
// copied with cell size 1.0.
template <auto Algorithm>
PendingCall band_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    if (!in.ok()) return nullptr;
    auto data = raster_f64(data_array, 1.0);
    if (!data) return nullptr;
    return compute([data = std::move(*data)] { return Algorithm(data); });
}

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

// A function (fdir, cell_size=1.0) of uint8 D8 codes returning
// Algorithm(fdir); the cell size only sets the raster's georeferencing.
template <auto Algorithm>
PendingCall fdir_adapter(ArgReader& in) {
    PyObject* fdir_array = in.array_u8();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto fdir = raster_u8(fdir_array, cell_size);
    if (!fdir) return nullptr;
    return compute([fdir = std::move(*fdir)] { return Algorithm(fdir); });
}

// A function (dem, cell_size=1.0, <option>=Default) of one float option
// returning Algorithm(dem, option).
template <auto Algorithm, double Default>
PendingCall dem_option_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const double option = in.f64(Default);
    if (!in.ok()) return nullptr;
    auto dem = raster_f64(dem_array, cell_size);
    if (!dem) return nullptr;
    return compute([dem = std::move(*dem), option] { return Algorithm(dem, option); });
}

}  // namespace velmora::python::api
