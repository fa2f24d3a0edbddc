// Hands a finished buffer to NumPy without copying it: a capsule that owns
// the buffer becomes the new array's base and frees it (back to the core's
// block cache) when the array is collected. Include after NumPy's
// arrayobject.h, in a file whose module has imported NumPy's C API.
#pragma once

#include <cstddef>
#include <utility>

#include "core/buffer.hpp"

namespace velmora::python {

template <class T>
void free_buffer(PyObject* capsule) {
    delete static_cast<core::Buffer<T>*>(PyCapsule_GetPointer(capsule, "velmora.buffer"));
}

// A new array of shape (rows, cols) over `cells`, or of shape (rows,) when
// cols is 0 and one_dimensional is set.
template <class T>
PyObject* wrap_buffer(core::Buffer<T>&& cells, std::size_t rows, std::size_t cols, int typenum,
                      bool one_dimensional = false) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    const int ndim = one_dimensional ? 1 : 2;
    if (cells.empty()) return PyArray_SimpleNew(ndim, dims, typenum);
    auto* owned = new core::Buffer<T>(std::move(cells));
    PyObject* base = PyCapsule_New(owned, "velmora.buffer", free_buffer<T>);
    if (!base) {
        delete owned;
        return nullptr;
    }
    PyObject* array = PyArray_SimpleNewFromData(ndim, dims, typenum, owned->data());
    if (!array) {
        Py_DECREF(base);
        return nullptr;
    }
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace velmora::python
