// Python adapters of the morphological operators: (data, radius=1) with a
// square structuring element.
#include <cstdint>
#include <utility>

#include "algorithms/morphology/morphology.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// Every operator shares this one name table, since all of them take (data, radius).
constexpr const char* kDataRadius[] = {"data", "radius"};

// Operator is called with the raster and a square structuring element; all seven operators go
// through this template.
template <auto Operator>
PendingCall square_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    // radius defaults to 1 and is passed unvalidated to StructuringElement::square.
    const std::uint64_t radius = in.u64(1);
    if (!in.ok()) return nullptr;
    // The data array is converted with cell size 1.0; if the conversion fails, null is returned
    // before any work is set up.
    auto data = raster_f64(data_array, 1.0);
    if (!data) return nullptr;
    // The structuring element is built inside the lambda, so only the raster and the radius are
    // captured.
    return compute([data = std::move(*data), radius] {
        return Operator(data, morphology::StructuringElement::square(radius));
    });
}

}  // namespace

// The operators differ only in the template argument, so their signatures, defaults and argument
// checks are the same.
const FunctionDescriptor morph_erode{"morph_erode", kDataRadius, 1,
                                     "morph_erode(data, radius=1)\n--\n\n"
                                     "Morphological erosion with square kernel.",
                                     square_adapter<morphology::erode>};

const FunctionDescriptor morph_dilate{"morph_dilate", kDataRadius, 1,
                                      "morph_dilate(data, radius=1)\n--\n\n"
                                      "Morphological dilation with square kernel.",
                                      square_adapter<morphology::dilate>};

const FunctionDescriptor morph_opening{"morph_opening", kDataRadius, 1,
                                       "morph_opening(data, radius=1)\n--\n\n"
                                       "Morphological opening (erosion followed by dilation).",
                                       square_adapter<morphology::opening>};

const FunctionDescriptor morph_closing{"morph_closing", kDataRadius, 1,
                                       "morph_closing(data, radius=1)\n--\n\n"
                                       "Morphological closing (dilation followed by erosion).",
                                       square_adapter<morphology::closing>};

const FunctionDescriptor morph_gradient{"morph_gradient", kDataRadius, 1,
                                        "morph_gradient(data, radius=1)\n--\n\n"
                                        "Morphological gradient (dilation minus erosion).",
                                        square_adapter<morphology::gradient>};

// top_hat and black_hat are separate algorithm calls; the adapter does no subtraction itself.
const FunctionDescriptor morph_top_hat{"morph_top_hat", kDataRadius, 1,
                                       "morph_top_hat(data, radius=1)\n--\n\n"
                                       "Top-hat transform (original minus opening). Extracts bright features.",
                                       square_adapter<morphology::top_hat>};

const FunctionDescriptor morph_black_hat{"morph_black_hat", kDataRadius, 1,
                                         "morph_black_hat(data, radius=1)\n--\n\n"
                                         "Black-hat transform (closing minus original). Extracts dark features.",
                                         square_adapter<morphology::black_hat>};

}  // namespace velmora::python::api
