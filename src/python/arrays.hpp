// NumPy <-> Raster conversion. The only file that includes NumPy's headers is
// arrays.cpp; everything else sees arrays as plain PyObject pointers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/raster.hpp"

namespace velmora::python {

// Type checks of a converter: a NumPy array (or subclass) with exactly two
// dimensions and a dtype equivalent to float64 / uint8. On failure a
// TypeError (or NumPy's ImportError) is set.
bool check_array_f64(PyObject* obj);
bool check_array_u8(PyObject* obj);
// A NumPy boolean scalar.
bool is_numpy_bool(PyObject* obj);

// The layout of a checked 2-D array, for the functions that read arrays in
// place instead of copying them into rasters.
struct ArrayView {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // bytes
    std::ptrdiff_t col_stride = 0;  // bytes
    const char* data = nullptr;
    bool c_contiguous = false;
    bool f_contiguous = false;

    double at(std::size_t r, std::size_t c) const noexcept {
        double v;
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride,
                    sizeof v);
        return v;
    }
};
ArrayView array_view(PyObject* checked_array);

// A new rows x cols float64 array holding a copy of `data` (row-major).
PyObject* new_matrix(const double* data, std::size_t rows, std::size_t cols);
// A new float64 array of shape (rows, cols) that owns `cells`.
PyObject* to_numpy(core::Buffer<double>&& cells, std::size_t rows, std::size_t cols);

// Copies a checked array into a new raster with transform
// (0, 0, cell_size, -cell_size, 0, 0) and no nodata. Sets ValueError
// "array must be contiguous C-order" for arrays that are not C-contiguous.
std::optional<core::Raster<double>> raster_f64(PyObject* array, double cell_size);
std::optional<core::Raster<std::uint8_t>> raster_u8(PyObject* array, double cell_size);

// A read-only raster over the checked array's own cells, for the length of
// a call whose caller keeps the array alive; nothing (no error set) when the
// cells cannot be read in place (not aligned for float64), so that the caller
// copies them instead. Sets ValueError "array must be contiguous C-order"
// for arrays that are not C-contiguous.
std::optional<core::Raster<double>> raster_f64_in_place(PyObject* array, double cell_size, bool& copy_instead);

// New C-contiguous, writable arrays that own the raster's cells (the buffer
// is handed over, not copied). i32 rasters become float64 arrays.
PyObject* to_numpy(core::Raster<double>&& raster);
PyObject* to_numpy(core::Raster<std::uint8_t>&& raster);
PyObject* to_numpy_f64(const core::Raster<std::int32_t>& raster);

// Raises ValueError with the error's message; returns null for `return`.
PyObject* raise_error(const core::Error& error);
// Raises ValueError carrying `text` in full (embedded NULs and all).
PyObject* raise_value_error(std::string_view text);

// An algorithm result as an array, or its error as ValueError.
template <class T>
PyObject* to_numpy(core::Result<core::Raster<T>>&& result) {
    if (!result) return raise_error(result.error());
    return to_numpy(std::move(*result));
}

}  // namespace velmora::python
