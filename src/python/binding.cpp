/*
 * Binds a fast call's positional and keyword arguments into the fixed Args slots, with TypeError
 * messages worded like the interpreter's. call_adapter then builds an ArgReader, asks the adapter
 * for a Computation, runs it with or without the lock, and turns C++ allocation failures into
 * MemoryError. ArgReader walks the parameters with a cursor, one position per read. After the
 * first failed conversion it keeps advancing but hands back fallbacks, and fail() prefixes a
 * TypeError with the argument's name. The to_* helpers return an empty optional only with a Python
 * exception set.
 */
#include "python/binding.hpp"

#include <optional>
#include <string>

#include "python/arrays.hpp"
#include "python/unlocked.hpp"

namespace velmora::python {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of names.
std::string quoted_list(std::span<const char* const> names) {
    // Traced for ["a","b","c"]: at i=1 a comma and a space give "'a', 'b'"; at i=2 a comma and "
    // and " give "'a', 'b', and 'c'". Two names give "'a' and 'b'" with no comma, and one name
    // gives "'a'".
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            if (names.size() > 2) out += ',';
            out += (i + 1 == names.size()) ? " and " : " ";
        }
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

void raise_too_many_positional(const FunctionDescriptor& fn, Py_ssize_t given) {
    const std::size_t total = fn.params.size();
    std::string takes;
    bool plural = true;
    // For example, with 3 params, 1 required and 5 given: "f() takes from 1 to 3 positional
    // arguments but 5 were given". A range always stays plural.
    if (fn.required != total) {
        takes = "from " + std::to_string(fn.required) + " to " + std::to_string(total);
    } else {
        takes = std::to_string(total);
        plural = total != 1;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", fn.name, takes.c_str(),
                 plural ? "s" : "", given, given == 1 ? "was" : "were");
}

void raise_missing(const FunctionDescriptor& fn, const Args& out) {
    std::array<const char*, kMaxParams> missing{};
    std::size_t count = 0;
    // Every missing required name is listed, not only the first; the caller found at least one, so
    // count is at least 1.
    for (std::size_t i = 0; i < fn.required; ++i)
        if (!out[i]) missing[count++] = fn.params[i];
    const std::string names = quoted_list(std::span(missing.data(), count));
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fn.name, count,
                 count == 1 ? "" : "s", names.c_str());
}

// Index of the parameter called `keyword`, or the parameter count if none is.
std::size_t find_param(const FunctionDescriptor& fn, PyObject* keyword) {
    for (std::size_t i = 0; i < fn.params.size(); ++i)
        if (PyUnicode_CompareWithASCIIString(keyword, fn.params[i]) == 0) return i;
    return fn.params.size();
}

}  // namespace

bool bind_arguments(const FunctionDescriptor& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Args& out) {
    const std::size_t total = fn.params.size();
    // Checked before any slot is written, so positional arguments never fill past the descriptor's
    // parameters.
    if (static_cast<std::size_t>(nargs) > total) {
        raise_too_many_positional(fn, nargs);
        return false;
    }
    // `out` must arrive all-null (the trampoline zero-initialises it): null marks "not given", and
    // the duplicate check below depends on it.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

    // kwnames is null when the call has no keywords. In the vectorcall layout keyword values
    // follow the positionals, hence args[nargs + k].
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t j = find_param(fn, keyword);
        if (j == total) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fn.name, keyword);
            return false;
        }
        // Raised for a keyword naming a slot already filled, whether positionally or by an earlier
        // keyword.
        if (out[j]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fn.name, keyword);
            return false;
        }
        out[j] = args[nargs + k];
    }

    // Done after the keywords, so required parameters may also be passed by keyword.
    for (std::size_t i = 0; i < fn.required; ++i) {
        if (!out[i]) {
            raise_missing(fn, out);
            return false;
        }
    }
    return true;
}

PyObject* call_adapter(const FunctionDescriptor& fn, const Args& args) {
    // The handlers run after the guard has taken the lock back.
    try {
        // The reader and the computation live inside the try block. They are destroyed before any
        // handler runs and, with the lock held, on every path.
        ArgReader reader(fn, args);
        const PendingCall call = fn.adapter(reader);
        // A null call means the adapter already set the exception.
        if (!call) return nullptr;
        if (call->holds_lock()) {
            call->run();
        } else if (!run_without_lock([&] { call->run(); })) {
            return nullptr;
        }
        return call->result();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        return PyErr_NoMemory();
    }
}

void raise_cannot_convert(PyObject* obj, const char* target) {
    // The type's own name without its module ("ndarray", not "numpy.ndarray").
    std::string_view type = Py_TYPE(obj)->tp_name;
    // Keeps only the text after the last dot: "numpy.ndarray" becomes "ndarray", and "'list'
    // object cannot be converted to 'str'" is a typical result.
    if (const auto dot = type.rfind('.'); dot != std::string_view::npos) type.remove_prefix(dot + 1);
    const std::string message = "'" + std::string(type) + "' object cannot be converted to '" + target + "'";
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

PyObject* as_sequence(PyObject* obj) {
    // str is rejected first, because it passes PySequence_Check.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list");
        return nullptr;
    }
    if (!PySequence_Check(obj)) {  // mappings and iterators are not sequences
        raise_cannot_convert(obj, "Sequence");
        return nullptr;
    }
    // A tuple of its own: later changes to a caller's list do not reach it.
    return PySequence_Tuple(obj);
}

bool ArgReader::next(PyObject*& arg, const char*& name) {
    // The cursor advances on every call, even after a failure, so each read consumes exactly one
    // parameter position.
    const std::size_t index = cursor_++;
    if (!ok_) return false;
    arg = args_[index];
    name = fn_.params[index];
    return true;
}

void ArgReader::fail(const char* name) {
    ok_ = false;
    // Other exceptions, such as OverflowError, UnicodeEncodeError or an ImportError, are left
    // exactly as set.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
    // For example, a 5 passed to a parameter "mode" read by str() becomes "argument 'mode': 'int'
    // object cannot be converted to 'str'". %S takes str() of the original exception.
    PyObject* wrapped = PyUnicode_FromFormat("argument '%s': %S", name, value);
    PyObject* error = wrapped ? PyObject_CallOneArg(PyExc_TypeError, wrapped) : nullptr;
    Py_XDECREF(wrapped);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    // If the wrapper cannot be built, the original is dropped and the exception from the failed
    // build stays set.
    if (!error) {
        Py_DECREF(value);
        return;
    }
    PyException_SetCause(error, value);  // steals the reference to `value`
    PyErr_SetObject(PyExc_TypeError, error);
    Py_DECREF(error);
}

namespace {

// The conversions of one argument: a value, or nothing with a Python
// exception set.

std::optional<double> to_f64(PyObject* arg) {
    const double v = PyFloat_AsDouble(arg);
    // -1.0 is also a valid value, so only PyErr_Occurred tells a failure apart.
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> to_u64(PyObject* arg) {
    // __index__ only, so floats are rejected with TypeError; negatives make
    // PyLong_AsUnsignedLongLong raise OverflowError.
    PyObject* index = PyNumber_Index(arg);
    if (!index) return std::nullopt;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> to_u32(PyObject* arg) {
    PyObject* index = PyNumber_Index(arg);
    if (!index) return std::nullopt;
    // Read as a signed machine integer first (its own OverflowError beyond
    // that), then narrowed with a range check.
    const long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    // -1 passes the check above without an error set and is caught here, as is 4294967296.
    if (v < 0 || v > static_cast<long long>(UINT32_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<bool> to_bool(PyObject* arg) {
    // Only Python bools and NumPy bool scalars are accepted; an int such as 1 is refused.
    if (PyBool_Check(arg)) return arg == Py_True;
    if (!is_numpy_bool(arg)) {
        // An exception already set comes from a failed NumPy import in is_numpy_bool and is kept
        // as it is.
        if (!PyErr_Occurred()) raise_cannot_convert(arg, "bool");
        return std::nullopt;
    }
    const int truth = PyObject_IsTrue(arg);
    if (truth < 0) return std::nullopt;
    return truth == 1;
}

std::optional<std::string_view> to_str(PyObject* arg) {
    if (!PyUnicode_Check(arg)) {
        raise_cannot_convert(arg, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    // The view points at the str's cached UTF-8 and stays valid while the argument object lives. A
    // lone surrogate fails here with UnicodeEncodeError.
    const char* text = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!text) return std::nullopt;
    return std::string_view(text, static_cast<std::size_t>(size));
}

}  // namespace

template <class T>
T ArgReader::read(T fallback, std::optional<T> (*convert)(PyObject*)) {
    PyObject* arg = nullptr;
    const char* name = nullptr;
    // An omitted optional argument (a null slot) returns the fallback without touching ok_.
    if (!next(arg, name) || !arg) return fallback;
    const std::optional<T> value = convert(arg);
    if (!value) {
        fail(name);
        return fallback;
    }
    return *value;
}

PyObject* ArgReader::array_f64() {
    return read<PyObject*>(nullptr, [](PyObject* arg) -> std::optional<PyObject*> {
        if (!check_array_f64(arg)) return std::nullopt;
        return arg;
    });
}

PyObject* ArgReader::array_u8() {
    return read<PyObject*>(nullptr, [](PyObject* arg) -> std::optional<PyObject*> {
        if (!check_array_u8(arg)) return std::nullopt;
        return arg;
    });
}

ArgReader::~ArgReader() {
    for (std::size_t k = 0; k < kept_count_; ++k) Py_DECREF(kept_[k]);
}

void ArgReader::keep_alive(PyObject* obj) {
    // One reference per argument at most: every input is one parameter.
    kept_[kept_count_++] = Py_NewRef(obj);
}

// Unlike array_f64, this returns a new tuple owned by the adapter. On a bad element the tuple is
// released, and the element's TypeError is named after the list parameter.
PyObject* ArgReader::array_list() {
    return read<PyObject*>(nullptr, [](PyObject* arg) -> std::optional<PyObject*> {
        PyObject* items = as_sequence(arg);
        if (!items) return std::nullopt;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!check_array_f64(PySequence_Fast_GET_ITEM(items, i))) {
                Py_DECREF(items);
                return std::nullopt;
            }
        }
        return items;
    });
}

PyObject* ArgReader::object() {
    // Never fails; it returns null only when the argument was omitted.
    return read<PyObject*>(nullptr, [](PyObject* arg) -> std::optional<PyObject*> { return arg; });
}

double ArgReader::f64(double fallback) { return read(fallback, to_f64); }
std::uint64_t ArgReader::u64(std::uint64_t fallback) { return read(fallback, to_u64); }
std::uint32_t ArgReader::u32(std::uint32_t fallback) { return read(fallback, to_u32); }
bool ArgReader::boolean(bool fallback) { return read(fallback, to_bool); }
std::string_view ArgReader::str(std::string_view fallback) { return read(fallback, to_str); }

}  // namespace velmora::python
