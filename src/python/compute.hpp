// The one road from an adapter to its algorithm. An adapter converts its
// arguments and copies its arrays with the interpreter lock held, then returns
//
//     compute([dem = std::move(*dem), params] { return terrain::slope(dem, params); });
//
// The frame runs the closure with the lock released (other Python threads go
// on meanwhile), drops the closure and its input copies before taking the
// lock back, then converts the closure's result to Python with the lock held.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/arrays.hpp"
#include "python/binding.hpp"

namespace velmora::python {

namespace detail {

// The default conversion of a result: arrays from rasters, ValueError from
// an error.
struct ToNumpy {
    template <class R>
    PyObject* operator()(R&& result) const {
        return to_numpy(std::forward<R>(result));
    }
};

template <class Work, class Convert>
class Deferred final : public Computation {
public:
    using Value = std::invoke_result_t<Work&>;

    Deferred(Work work, Convert convert) : work_(std::move(work)), convert_(std::move(convert)) {}

    void run() override {
        value_.emplace(std::invoke(*work_));
        work_.reset();  // the input copies are freed without the lock too
    }

    PyObject* result() override { return convert_(std::move(*value_)); }

private:
    std::optional<Work> work_;
    std::optional<Value> value_;
    Convert convert_;
};

}  // namespace detail

// The algorithm call `work` (a closure that owns its inputs and touches no
// Python object), with `convert` turning its result into the Python return
// value once the lock is held again.
template <class Work, class Convert = detail::ToNumpy>
    requires std::invocable<Work&>
PendingCall compute(Work work, Convert convert = {}) {
    return std::make_unique<detail::Deferred<Work, Convert>>(std::move(work), std::move(convert));
}

namespace detail {

template <class Work>
class HoldingLock final : public Computation {
public:
    explicit HoldingLock(Work work) : work_(std::move(work)) {}
    ~HoldingLock() override { Py_XDECREF(value_); }

    void run() override { value_ = std::invoke(work_); }
    bool holds_lock() const noexcept override { return true; }
    PyObject* result() override { return std::exchange(value_, nullptr); }

private:
    Work work_;
    PyObject* value_ = nullptr;
};

}  // namespace detail

// The exception to the rule above, for the one function that calls back
// into Python (predict_raster): `work` runs with the interpreter lock held
// for the whole call and returns the Python value itself (a new reference,
// or null with an exception set).
template <class Work>
    requires std::invocable<Work&>
PendingCall compute_holding_lock(Work work) {
    return std::make_unique<detail::HoldingLock<Work>>(std::move(work));
}

}  // namespace velmora::python
