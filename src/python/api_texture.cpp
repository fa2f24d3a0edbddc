// Python adapters of the edge filters.
#include <utility>

#include "algorithms/texture/edges.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

constexpr const char* kData[] = {"data"};

template <auto Filter>
PendingCall band_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    if (!in.ok()) return nullptr;
    auto data = raster_f64(data_array, 1.0);
    if (!data) return nullptr;
    return compute([data = std::move(*data)] { return Filter(data); });
}

}  // namespace

const FunctionDescriptor sobel_edge_compute{"sobel_edge_compute", kData, 1,
                                            "sobel_edge_compute(data)\n--\n\n"
                                            "Sobel edge detection (gradient magnitude).",
                                            band_adapter<texture::sobel_edge>};

const FunctionDescriptor laplacian_compute{"laplacian_compute", kData, 1,
                                           "laplacian_compute(data)\n--\n\n"
                                           "Laplacian edge detection (second derivative).",
                                           band_adapter<texture::laplacian>};

}  // namespace velmora::python::api
