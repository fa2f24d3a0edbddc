/*
 * Converts between NumPy 2-D arrays and core rasters in both directions. Inputs are type-checked
 * by check_array, then either copied into a new Raster<T> by to_raster or borrowed in place by
 * raster_f64_in_place. Outputs hand a raster's buffer to a new array through owned_array and
 * wrap_buffer. NumPy's C API table is imported lazily by numpy_ready, which the checks and the
 * array builders call first; array_view, to_raster and raster_f64_in_place skip it because they
 * take only arrays that already passed a check. Failures leave a Python exception set: TypeError
 * from the checks, ValueError from layout or raster errors.
 */
#include "python/arrays.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL velmora_ARRAY_API
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstring>
#include <utility>

#include "core/parallel.hpp"
#include "python/binding.hpp"
#include "python/wrap_buffer.hpp"

namespace velmora::python {

namespace {

// NumPy's function table is looked up on first use and cached for the life of
// the process, so that importing the module does not import NumPy.
bool numpy_ready() {
    static bool ready = false;
    // A failed import leaves ready false and its exception set, so the next call tries the import
    // again rather than caching the failure.
    if (!ready) ready = _import_array() >= 0;
    return ready;
}

bool check_array(PyObject* obj, int typenum, const char* target) {
    if (!numpy_ready()) return false;
    if (PyArray_Check(obj)) {
        auto* array = reinterpret_cast<PyArrayObject*>(obj);
        PyArray_Descr* want = PyArray_DescrFromType(typenum);
        // The array must be exactly 2-D; dtypes NumPy treats as equivalent are accepted, not only
        // the identical descriptor object.
        const bool match = PyArray_NDIM(array) == 2 && PyArray_EquivTypes(PyArray_DESCR(array), want);
        // DescrFromType returns a new reference, released here whether or not the array matched.
        Py_DECREF(want);
        if (match) return true;
    }
    // Reached both for non-arrays and for arrays of the wrong shape or dtype; the TypeError names
    // `target`.
    raise_cannot_convert(obj, target);
    return false;
}

// The georeferencing every array is given: square cells of `cell_size`,
// north up, origin (0, 0).
template <class T>
void set_cell_size(core::Raster<T>& raster, double cell_size) {
    raster.set_transform({0.0, 0.0, cell_size, -cell_size, 0.0, 0.0});
}

// Big copies are split over the pool so that their pages are touched in
// parallel; a piece is large enough for the split to pay off.
void copy_cells(void* dst, const void* src, std::size_t bytes) {
    // Ranges of 1,048,576 bytes. Each range copies the same offsets of source and destination, so
    // concurrent pieces never overlap.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    core::parallel_ranges(bytes, kPiece, [&](std::size_t begin, std::size_t end) {
        std::memcpy(static_cast<char*>(dst) + begin, static_cast<const char*>(src) + begin, end - begin);
    });
}

template <class T>
std::optional<core::Raster<T>> to_raster(PyObject* obj, double cell_size) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // The copy is one flat run of rows*cols elements in row-major order, so strided or
    // Fortran-order arrays cannot be copied this way.
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_ValueError, "array must be contiguous C-order");
        return std::nullopt;
    }
    const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
    // For example, a 3 x 4 uint8 array gives a 12-element buffer and a 12-byte copy.
    core::Buffer<T> cells(rows * cols);
    copy_cells(cells.data(), PyArray_DATA(array), cells.size() * sizeof(T));
    auto raster = core::Raster<T>::from_vec(std::move(cells), rows, cols);
    // A failed from_vec becomes a ValueError carrying the raster error's message.
    if (!raster) {
        raise_error(raster.error());
        return std::nullopt;
    }
    set_cell_size(*raster, cell_size);
    return std::move(*raster);
}

// A new array over `cells` (see wrap_buffer), once NumPy is ready.
template <class T>
PyObject* owned_array(core::Buffer<T>&& cells, std::size_t rows, std::size_t cols, int typenum) {
    if (!numpy_ready()) return nullptr;
    return wrap_buffer(std::move(cells), rows, cols, typenum);
}

}  // namespace

bool check_array_f64(PyObject* obj) { return check_array(obj, NPY_FLOAT64, "numpy.ndarray[float64, 2-D]"); }
bool check_array_u8(PyObject* obj) { return check_array(obj, NPY_UINT8, "numpy.ndarray[uint8, 2-D]"); }

// When NumPy cannot be imported this returns false with the import error still set; to_bool checks
// PyErr_Occurred for that case.
bool is_numpy_bool(PyObject* obj) { return numpy_ready() && PyArray_IsScalar(obj, Bool); }

// Nothing is copied: the view keeps NumPy's byte strides, so ArrayView::at reads sliced and
// Fortran-order arrays correctly, and the contiguity flags let callers pick a flat loop.
ArrayView array_view(PyObject* checked_array) {
    auto* array = reinterpret_cast<PyArrayObject*>(checked_array);
    ArrayView view;
    view.rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    view.cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
    view.row_stride = PyArray_STRIDE(array, 0);
    view.col_stride = PyArray_STRIDE(array, 1);
    view.data = static_cast<const char*>(PyArray_DATA(array));
    view.c_contiguous = PyArray_IS_C_CONTIGUOUS(array);
    view.f_contiguous = PyArray_IS_F_CONTIGUOUS(array);
    return view;
}

PyObject* new_matrix(const double* data, std::size_t rows, std::size_t cols) {
    if (!numpy_ready()) return nullptr;
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    PyObject* array = PyArray_SimpleNew(2, dims, NPY_FLOAT64);
    // The copy is skipped when rows or cols is 0, so `data` may be null for an empty matrix; a
    // failed allocation returns null with NumPy's exception set.
    if (array && rows * cols)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), data, rows * cols * sizeof(double));
    return array;
}

PyObject* to_numpy(core::Buffer<double>&& cells, std::size_t rows, std::size_t cols) {
    return owned_array(std::move(cells), rows, cols, NPY_FLOAT64);
}

std::optional<core::Raster<double>> raster_f64(PyObject* array, double cell_size) {
    return to_raster<double>(array, cell_size);
}

std::optional<core::Raster<double>> raster_f64_in_place(PyObject* obj, double cell_size, bool& copy_instead) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // Reset first, so a true left over from an earlier call is never read on the error paths.
    copy_instead = false;
    if (!PyArray_IS_C_CONTIGUOUS(array)) {
        PyErr_SetString(PyExc_ValueError, "array must be contiguous C-order");
        return std::nullopt;
    }
    // Vector loads assume a float64's own alignment; arrays built over odd
    // offsets of a byte buffer are copied.
    if (!PyArray_ISALIGNED(array)) {
        copy_instead = true;
        return std::nullopt;
    }
    const auto rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
    const auto* cells = static_cast<const double*>(PyArray_DATA(array));
    // The raster points into the array's own memory; the caller must keep the array alive
    // (ArgReader::keep_alive) until the computation ends.
    auto raster = core::Raster<double>::borrow(std::span(cells, rows * cols), rows, cols);
    if (!raster) {
        raise_error(raster.error());
        return std::nullopt;
    }
    set_cell_size(*raster, cell_size);
    return std::move(*raster);
}

std::optional<core::Raster<std::uint8_t>> raster_u8(PyObject* array, double cell_size) {
    return to_raster<std::uint8_t>(array, cell_size);
}

PyObject* to_numpy(core::Raster<double>&& raster) {
    // Rows and cols are read before take_data, since function arguments have no fixed evaluation
    // order and could otherwise be read after the data is moved out.
    const std::size_t rows = raster.rows(), cols = raster.cols();
    return owned_array(std::move(raster).take_data(), rows, cols, NPY_FLOAT64);
}

PyObject* to_numpy(core::Raster<std::uint8_t>&& raster) {
    const std::size_t rows = raster.rows(), cols = raster.cols();
    return owned_array(std::move(raster).take_data(), rows, cols, NPY_UINT8);
}

PyObject* to_numpy_f64(const core::Raster<std::int32_t>& raster) {
    const auto labels = raster.data();
    core::Buffer<double> cells(labels.size());
    // Each int32 label converts to double exactly; the loop runs in chunks of 65,536 cells.
    core::parallel_ranges(labels.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) cells[i] = static_cast<double>(labels[i]);
    });
    return owned_array(std::move(cells), raster.rows(), raster.cols(), NPY_FLOAT64);
}

PyObject* raise_error(const core::Error& error) { return raise_value_error(error.message()); }

PyObject* raise_value_error(std::string_view text) {
    // "replace" turns invalid UTF-8 into U+FFFD rather than failing, and the explicit length keeps
    // embedded NULs. If decoding itself fails, its own exception is left set.
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message) return nullptr;
    PyErr_SetObject(PyExc_ValueError, message);
    Py_DECREF(message);
    // Returns null in every case, so callers can write `return raise_value_error(...)`.
    return nullptr;
}

}  // namespace velmora::python
