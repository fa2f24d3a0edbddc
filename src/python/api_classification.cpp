// Python adapters of the unsupervised classifications of one band.
#include <cstdint>
#include <utility>

#include "algorithms/classification/isodata.hpp"
#include "algorithms/classification/kmeans.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// The names must stay in the order kmeans_adapter reads its arguments, because each in.* call
// takes the next parameter.
constexpr const char* kKMeansParams[] = {"data", "k", "max_iterations"};
constexpr const char* kIsodataParams[] = {"data", "initial_k", "max_iterations"};

// Both counts are read as unsigned 64-bit. The band always goes through raster_f64, the copying
// path, never in-place reading.
PendingCall kmeans_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    const std::uint64_t k = in.u64(5);
    const std::uint64_t max_iterations = in.u64(100);
    if (!in.ok()) return nullptr;
    auto data = raster_f64(data_array, 1.0);
    if (!data) return nullptr;
    // Only k and max_iterations come from Python. The third field, 0.001, is fixed here.
    const classification::KMeansParams params{k, max_iterations, 0.001};
    return compute([data = std::move(*data), params] { return classification::kmeans_raster(data, params); });
}

PendingCall isodata_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    const std::uint64_t initial_k = in.u64(5);
    const std::uint64_t max_iterations = in.u64(50);
    if (!in.ok()) return nullptr;
    auto data = raster_f64(data_array, 1.0);
    if (!data) return nullptr;
    // The fields are set by position. Only the first and fourth come from Python; the other six
    // are fixed. Reordering IsodataParams would silently shift their meanings.
    const classification::IsodataParams params{initial_k, 2, 10, max_iterations, 10, 10.0, 5.0, 0.001};
    return compute([data = std::move(*data), params] { return classification::isodata(data, params); });
}

}  // namespace

// The 1 matches the one parameter with no default, data; k and max_iterations fall back to 5 and
// 100.
const FunctionDescriptor kmeans_compute{"kmeans_compute", kKMeansParams, 1,
                                        "kmeans_compute(data, k=5, max_iterations=100)\n--\n\n"
                                        "K-means unsupervised classification on a single raster.",
                                        kmeans_adapter};

const FunctionDescriptor isodata_compute{"isodata_compute", kIsodataParams, 1,
                                         "isodata_compute(data, initial_k=5, max_iterations=50)\n--\n\n"
                                         "ISODATA unsupervised classification on a single raster.",
                                         isodata_adapter};

}  // namespace velmora::python::api
