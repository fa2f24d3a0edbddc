// Adapter templates shared by the themes: one per common signature shape.
// Each converts its arguments in parameter order, copies its arrays, and
// hands the algorithm call to the frame (compute), which runs it without the
// interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "python/arrays.hpp"
#include "python/binding.hpp"
#include "python/compute.hpp"

namespace velmora::python::api {

// How an adapter reads an input array. Copy (the rule): the algorithm gets
// cells of its own, taken with the interpreter lock held, so that nothing a
// caller's thread does to the array meanwhile can reach it. InPlace: the
// algorithm reads the caller's cells for the length of the call, the array
// held alive meanwhile, as NumPy's own functions do; only for algorithms
// whose reads steer no memory access (no value becomes an index, a loop
// bound, an allocation size, a table lookup or a branch that picks what
// memory to touch), so that a caller's thread writing into the array during
// the call can give wrong numbers but never a crash.
enum class Reading { Copy, InPlace };

// The input raster of a checked float64 array, read as `how` says; null with
// a Python exception set when it cannot be had.
inline std::optional<core::Raster<double>> input_f64(ArgReader& in, PyObject* array, double cell_size, Reading how) {
    if (how == Reading::InPlace) {
        bool copy_instead = false;
        auto view = raster_f64_in_place(array, cell_size, copy_instead);
        if (view) in.keep_alive(array);
        if (!copy_instead) return view;
    }
    return raster_f64(array, cell_size);
}

inline constexpr const char* kData[] = {"data"};
inline constexpr const char* kDemCellSize[] = {"dem", "cell_size"};
inline constexpr const char* kFdirCellSize[] = {"fdir", "cell_size"};

// A function (data) of one band returning Algorithm(data); the band has
// cell size 1.0.
template <auto Algorithm, Reading How = Reading::Copy>
PendingCall band_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    if (!in.ok()) return nullptr;
    auto data = input_f64(in, data_array, 1.0, How);
    if (!data) return nullptr;
    return compute([data = std::move(*data)] { return Algorithm(data); });
}

// A function (dem, cell_size=1.0) returning Algorithm(dem). The DEM is
// handed over, so an algorithm that takes it by value may free it as soon as
// it is done with it.
template <auto Algorithm, Reading How = Reading::Copy>
PendingCall dem_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    if (!in.ok()) return nullptr;
    auto dem = input_f64(in, dem_array, cell_size, How);
    if (!dem) return nullptr;
    return compute([dem = std::move(*dem)]() mutable { return Algorithm(std::move(dem)); });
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
template <auto Algorithm, double Default, Reading How = Reading::Copy>
PendingCall dem_option_adapter(ArgReader& in) {
    PyObject* dem_array = in.array_f64();
    const double cell_size = in.f64(1.0);
    const double option = in.f64(Default);
    if (!in.ok()) return nullptr;
    auto dem = input_f64(in, dem_array, cell_size, How);
    if (!dem) return nullptr;
    return compute([dem = std::move(*dem), option] { return Algorithm(dem, option); });
}

}  // namespace velmora::python::api
