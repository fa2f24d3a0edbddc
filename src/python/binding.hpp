// The argument binding layer shared by every Python function of the module.
//
// Each function is described once by a FunctionDescriptor (name, parameter
// names, how many are required, docstring, adapter). A trampoline binds the
// fast-call arguments to parameters with the interpreter's own error wording,
// then calls the adapter, which converts the bound arguments in parameter
// order with an ArgReader and hands back the prepared algorithm call as a
// Computation. The frame runs that computation without the interpreter lock
// and converts its result back to Python with the lock held again.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

namespace velmora::python {

inline constexpr std::size_t kMaxParams = 16;

// Bound arguments by parameter position: borrowed references, null where an
// optional parameter was not given.
using Args = std::array<PyObject*, kMaxParams>;

class ArgReader;

// An algorithm call prepared by an adapter: its arguments converted and its
// input arrays copied, so that nothing it reads belongs to Python.
class Computation {
public:
    virtual ~Computation() = default;
    // Runs the algorithm. Called without the interpreter lock (it must not
    // touch any Python object) unless holds_lock() says otherwise.
    virtual void run() = 0;
    // True only for the one function that calls back into Python: its run()
    // is made with the interpreter lock held.
    virtual bool holds_lock() const noexcept { return false; }
    // The Python value of the finished call (a new reference), or null with
    // a Python exception set. Called with the lock held.
    virtual PyObject* result() = 0;
};

// Null when the adapter failed with a Python exception set.
using PendingCall = std::unique_ptr<Computation>;

// Converts the arguments and prepares the algorithm call (see compute() in
// python/compute.hpp, the only way to make one); the frame runs it.
using Adapter = PendingCall (*)(ArgReader&);

struct FunctionDescriptor {
    const char* name;
    std::span<const char* const> params;
    std::size_t required;  // leading parameters without a default
    // Text signature line, "--", an empty line, then the description.
    const char* doc;
    Adapter adapter;
};

// Fills `out` from a fast-call argument vector; on failure sets the
// interpreter's TypeError and returns false.
bool bind_arguments(const FunctionDescriptor& fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    Args& out);

// Runs the adapter on a reader of the bound arguments, then its computation
// with the interpreter lock released; memory exhaustion inside the library
// becomes MemoryError (raised once the lock is held again) instead of
// escaping as a C++ exception.
PyObject* call_adapter(const FunctionDescriptor& fn, const Args& args);

template <const FunctionDescriptor& Fn>
PyObject* trampoline(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Args bound{};
    if (!bind_arguments(Fn, args, nargs, kwnames, bound)) return nullptr;
    return call_adapter(Fn, bound);
}

// Converts bound arguments in parameter order, taking each parameter's name
// from the descriptor. The first failure sets a Python exception; every later
// conversion is skipped and returns its fallback, so an adapter converts
// everything and then checks ok() once.
class ArgReader {
public:
    ArgReader(const FunctionDescriptor& fn, const Args& args) : fn_(fn), args_(args) {}
    // Releases what keep_alive holds; the reader lives as long as the call,
    // and goes with the interpreter lock held.
    ~ArgReader();
    ArgReader(const ArgReader&) = delete;
    ArgReader& operator=(const ArgReader&) = delete;

    // A 2-D NumPy array of float64 (or uint8), borrowed; null after a failure.
    PyObject* array_f64();
    PyObject* array_u8();
    double f64(double fallback);
    std::uint64_t u64(std::uint64_t fallback);
    std::uint32_t u32(std::uint32_t fallback);
    bool boolean(bool fallback);
    // UTF-8 view of a str argument, valid for the duration of the call.
    std::string_view str(std::string_view fallback);
    // A sequence of 2-D float64 arrays (not a str, not an iterator, not a
    // mapping), as a new tuple of them; null after a failure.
    PyObject* array_list();
    // Any object, borrowed, checked only when it is used.
    PyObject* object();

    bool ok() const noexcept { return ok_; }

    // Holds a strong reference to `obj` until the call is over, for inputs
    // whose memory the algorithm reads in place.
    void keep_alive(PyObject* obj);

private:
    // The next parameter's argument (null when omitted), or false when an
    // earlier conversion already failed.
    bool next(PyObject*& arg, const char*& name);
    // The next argument through `convert`, or `fallback` when it was omitted
    // or an earlier conversion failed.
    template <class T>
    T read(T fallback, std::optional<T> (*convert)(PyObject*));
    // Prefixes a pending TypeError with the argument's name; other exceptions
    // pass unchanged.
    void fail(const char* name);

    const FunctionDescriptor& fn_;
    const Args& args_;
    std::size_t cursor_ = 0;
    bool ok_ = true;
    std::array<PyObject*, kMaxParams> kept_{};
    std::size_t kept_count_ = 0;
};

// Sets TypeError "'<type of obj>' object cannot be converted to '<target>'".
void raise_cannot_convert(PyObject* obj, const char* target);

// The items of a sequence that is not a str, as a new tuple; null with
// TypeError set for a str or a non-sequence.
PyObject* as_sequence(PyObject* obj);

}  // namespace velmora::python
