// Python adapters of the machine-learning glue: sampling a stack of rasters
// at points into a feature matrix, and applying a Python model over a stack
// in batches. The stack is read in place, not copied into rasters.
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

constexpr const char* kExtractParams[] = {"rasters", "points_col", "points_row"};
constexpr const char* kPredictParams[] = {"rasters", "predict_fn", "batch_size"};

// Strong references to the arrays read in place, dropped (with the lock
// held) when the call is over.
class HeldArrays {
public:
    explicit HeldArrays(PyObject* sequence) : sequence_(sequence) {}
    HeldArrays(HeldArrays&& other) noexcept : sequence_(std::exchange(other.sequence_, nullptr)) {}
    HeldArrays& operator=(HeldArrays&&) = delete;
    ~HeldArrays() { Py_XDECREF(sequence_); }

private:
    PyObject* sequence_;
};

std::string shape_text(const ArrayView& a) {
    return "[" + std::to_string(a.rows) + ", " + std::to_string(a.cols) + "]";
}

// The checks every stack gets: not empty, one shape. Views of the arrays,
// or nothing with ValueError set.
std::optional<std::vector<ArrayView>> stack_views(PyObject* sequence) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
    if (n == 0) {
        raise_value_error("rasters list must not be empty");
        return std::nullopt;
    }
    std::vector<ArrayView> views;
    for (Py_ssize_t i = 0; i < n; ++i) {
        views.push_back(array_view(PySequence_Fast_GET_ITEM(sequence, i)));
        if (views.back().rows != views[0].rows || views.back().cols != views[0].cols) {
            raise_value_error("Raster " + std::to_string(i) + " shape " + shape_text(views.back()) +
                              " does not match raster 0 shape " + shape_text(views[0]));
            return std::nullopt;
        }
    }
    return views;
}

bool all_c_contiguous(const std::vector<ArrayView>& views) {
    for (const ArrayView& v : views)
        if (!v.c_contiguous) {
            raise_value_error("array must be contiguous C-order");
            return false;
        }
    return true;
}

const double* cells_of(const ArrayView& v) { return reinterpret_cast<const double*>(v.data); }

struct Features {
    core::Buffer<double> values;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// Point k lies in cell (floor(row), floor(col)) when 0 <= col < cols and
// 0 <= row < rows; a NaN coordinate lies nowhere. It is kept when every
// raster is finite there.
Features extract(const std::vector<ArrayView>& stack, const double* cols_at, const double* rows_at, std::size_t n) {
    const std::size_t rows = stack[0].rows, cols = stack[0].cols, f = stack.size();
    Features out;
    out.cols = f;
    std::vector<double> sample(f);
    for (std::size_t k = 0; k < n; ++k) {
        const double c = cols_at[k], r = rows_at[k];
        if (!(c >= 0.0 && c < static_cast<double>(cols) && r >= 0.0 && r < static_cast<double>(rows))) continue;
        const std::size_t at = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
        bool finite = true;
        for (std::size_t i = 0; i < f && finite; ++i) {
            sample[i] = cells_of(stack[i])[at];
            finite = std::isfinite(sample[i]);
        }
        if (!finite) continue;
        out.values.insert(out.values.end(), sample.begin(), sample.end());
        ++out.rows;
    }
    return out;
}

PendingCall extract_adapter(ArgReader& in) {
    PyObject* sequence = in.array_list();
    HeldArrays held(sequence);
    PyObject* cols_array = in.array_f64();
    PyObject* rows_array = in.array_f64();
    if (!in.ok()) return nullptr;
    auto stack = stack_views(sequence);
    if (!stack) return nullptr;
    const ArrayView cols = array_view(cols_array), rows = array_view(rows_array);
    if (!cols.c_contiguous && !cols.f_contiguous) {
        raise_value_error("points_col must be contiguous");
        return nullptr;
    }
    if (!rows.c_contiguous && !rows.f_contiguous) {
        raise_value_error("points_row must be contiguous");
        return nullptr;
    }
    const std::size_t n = cols.rows * cols.cols;
    if (rows.rows * rows.cols != n) {
        raise_value_error("points_col and points_row must have same length");
        return nullptr;
    }
    if (!all_c_contiguous(*stack)) return nullptr;
    // The arrays (stack and points) are read in place while the lock is
    // released; the references held keep them alive until the result is made.
    Py_INCREF(cols_array);
    Py_INCREF(rows_array);
    PyObject* points = PyTuple_Pack(2, cols_array, rows_array);
    Py_DECREF(cols_array);
    Py_DECREF(rows_array);
    if (!points) return nullptr;
    HeldArrays held_points(points);
    struct ToArray {
        HeldArrays stack, points;
        PyObject* operator()(Features&& f) const { return to_numpy(std::move(f.values), f.rows, f.cols); }
    };
    return compute(
        [stack = std::move(*stack), c = cells_of(cols), r = cells_of(rows), n] { return extract(stack, c, r, n); },
        ToArray{std::move(held), std::move(held_points)});
}

// Reads predict_fn's answer for a batch of n pixels into `out`. False with
// an exception set when it is not a sequence of floats: a TypeError becomes
// ValueError "predict_fn must return array-like of floats: <type>: <message>";
// any other exception (an int too large for a float) passes unchanged.
bool read_predictions(PyObject* answer, std::vector<double>& out) {
    out.clear();
    PyObject* items = as_sequence(answer);
    if (items) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items, i));
            if (v == -1.0 && PyErr_Occurred()) break;
            out.push_back(v);
        }
        Py_DECREF(items);
        if (!PyErr_Occurred()) return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* message = PyUnicode_FromFormat("predict_fn must return array-like of floats: %s: %S",
                                             reinterpret_cast<PyTypeObject*>(type)->tp_name, value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    if (message) {
        PyErr_SetObject(PyExc_ValueError, message);
        Py_DECREF(message);
    }
    return false;
}

// Every valid pixel (finite in every raster) in flat order, in batches of
// batch_size; a batch is flushed when it is full, and at the last pixel.
PyObject* predict(const std::vector<ArrayView>& stack, PyObject* predict_fn, std::uint64_t batch_size) {
    const std::size_t rows = stack[0].rows, cols = stack[0].cols, f = stack.size(), cells = rows * cols;
    core::Buffer<double> out = core::filled(cells, core::kNaN);
    const auto valid_at = [&](std::size_t i) {
        for (const ArrayView& v : stack)
            if (!std::isfinite(cells_of(v)[i])) return false;
        return true;
    };
    // Memory follows the batches actually made, never batch_size alone.
    std::size_t valid = 0;
    for (std::size_t i = 0; i < cells; ++i) valid += valid_at(i);
    const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, valid));
    std::vector<double> features, predictions;
    std::vector<std::size_t> index;
    features.reserve(reserve * f);
    index.reserve(reserve);
    for (std::size_t i = 0; i < cells; ++i) {
        if (valid_at(i)) {
            for (const ArrayView& v : stack) features.push_back(cells_of(v)[i]);
            index.push_back(i);
        }
        if (!(index.size() >= batch_size || (i + 1 == cells && !index.empty()))) continue;
        PyObject* batch = new_matrix(features.data(), index.size(), f);
        if (!batch) return nullptr;
        PyObject* answer = PyObject_CallOneArg(predict_fn, batch);
        Py_DECREF(batch);
        if (!answer) return nullptr;
        const bool ok = read_predictions(answer, predictions);
        Py_DECREF(answer);
        if (!ok) return nullptr;
        for (std::size_t k = 0; k < std::min(index.size(), predictions.size()); ++k) out[index[k]] = predictions[k];
        features.clear();
        index.clear();
    }
    return to_numpy(std::move(out), rows, cols);
}

PendingCall predict_adapter(ArgReader& in) {
    PyObject* sequence = in.array_list();
    HeldArrays held(sequence);
    PyObject* predict_fn = in.object();
    const std::uint64_t batch_size = in.u64(100000);
    if (!in.ok()) return nullptr;
    auto stack = stack_views(sequence);
    if (!stack || !all_c_contiguous(*stack)) return nullptr;
    // predict_fn is Python: this call keeps the interpreter lock throughout.
    return compute_holding_lock([stack = std::move(*stack), held = std::move(held), predict_fn, batch_size] {
        return predict(stack, predict_fn, batch_size);
    });
}

}  // namespace

const FunctionDescriptor extract_at_points{
    "extract_at_points", kExtractParams, 3,
    "extract_at_points(rasters, points_col, points_row)\n--\n\n"
    "Extract pixel values from multiple rasters at point locations.\n\n"
    "Args:\n"
    "    rasters: list of 2D numpy arrays (all same shape)\n"
    "    points_x: 1D array of X coordinates (in pixel space: column indices)\n"
    "    points_y: 1D array of Y coordinates (in pixel space: row indices)\n\n"
    "Returns:\n"
    "    2D numpy array of shape (N_valid_points, N_rasters) with extracted values.\n"
    "    Points outside bounds or with NaN in any raster are excluded.\n\n"
    "Example:\n"
    "    import velmora, rasterio, numpy as np\n"
    "    slope = rasterio.open(\"slope.tif\").read(1).astype(np.float64)\n"
    "    aspect = rasterio.open(\"aspect.tif\").read(1).astype(np.float64)\n"
    "    # Convert geo coords to pixel coords using rasterio transform\n"
    "    cols, rows = rasterio.transform.rowcol(transform, xs, ys)\n"
    "    X = velmora.extract_at_points([slope, aspect], cols, rows)",
    extract_adapter};

const FunctionDescriptor predict_raster{
    "predict_raster", kPredictParams, 2,
    "predict_raster(rasters, predict_fn, batch_size=100000)\n--\n\n"
    "Apply a Python prediction function to a stack of rasters, producing a prediction raster.\n\n"
    "Args:\n"
    "    rasters: list of 2D numpy arrays (all same shape), one per feature\n"
    "    predict_fn: Python callable that takes a 2D array (N, n_features) and returns 1D array (N,)\n"
    "    batch_size: number of pixels per batch (default 100000)\n\n"
    "Returns:\n"
    "    2D numpy array with predictions. NaN where any input raster has NaN.\n\n"
    "Example:\n"
    "    import velmora, xgboost as xgb\n"
    "    model = xgb.XGBRegressor().fit(X_train, y_train)\n"
    "    prediction = velmora.predict_raster([slope, aspect, tpi], model.predict)",
    predict_adapter};

}  // namespace velmora::python::api
