// Python adapters of the focal statistics.
#include <cstdint>
#include <utility>

#include "algorithms/statistics/focal.hpp"
#include "python/adapters.hpp"
#include "python/api.hpp"

namespace velmora::python::api {

namespace {

// Parameter names in the order focal_adapter reads them: data first, then radius, then circular.
constexpr const char* kFocalParams[] = {"data", "radius", "circular"};

// focal_<statistic>(data, radius=1, circular=False); the cell size plays no
// part.
template <statistics::FocalStatistic Statistic>
PendingCall focal_adapter(ArgReader& in) {
    PyObject* data_array = in.array_f64();
    // The defaults given here (radius 1, circular false) are the ones shown in every docstring
    // below.
    const std::uint64_t radius = in.u64(1);
    const bool circular = in.boolean(false);
    // Any failed read is checked once, after all three reads, so nothing is converted if one
    // argument is bad.
    if (!in.ok()) return nullptr;
    // The cell size is fixed at 1.0 for every statistic; a failed conversion returns nullptr
    // before any parameters are built.
    auto data = raster_f64(data_array, 1.0);
    if (!data) return nullptr;
    // Only the statistic differs between the seven exported functions; percentile stays 0.0 for
    // all of them.
    const statistics::FocalParams params{.statistic = Statistic, .percentile = 0.0, .radius = radius,
                                         .circular = circular};
    // The raster is moved into the closure so the deferred computation owns it, and the parameters
    // are captured by value.
    return compute([data = std::move(*data), params] { return statistics::focal_statistics(data, params); });
}

using S = statistics::FocalStatistic;

}  // namespace

// Each descriptor instantiates focal_adapter with one statistic and shares the same parameter list
// and docstring layout.
const FunctionDescriptor focal_mean{"focal_mean", kFocalParams, 1,
                                    "focal_mean(data, radius=1, circular=False)\n--\n\nFocal mean statistic.",
                                    focal_adapter<S::Mean>};
const FunctionDescriptor focal_std{"focal_std", kFocalParams, 1,
                                   "focal_std(data, radius=1, circular=False)\n--\n\nFocal standard deviation.",
                                   focal_adapter<S::StdDev>};
const FunctionDescriptor focal_range{"focal_range", kFocalParams, 1,
                                     "focal_range(data, radius=1, circular=False)\n--\n\nFocal range (max - min).",
                                     focal_adapter<S::Range>};
const FunctionDescriptor focal_min{"focal_min", kFocalParams, 1,
                                   "focal_min(data, radius=1, circular=False)\n--\n\nFocal minimum statistic.",
                                   focal_adapter<S::Min>};
const FunctionDescriptor focal_max{"focal_max", kFocalParams, 1,
                                   "focal_max(data, radius=1, circular=False)\n--\n\nFocal maximum statistic.",
                                   focal_adapter<S::Max>};
const FunctionDescriptor focal_sum{"focal_sum", kFocalParams, 1,
                                   "focal_sum(data, radius=1, circular=False)\n--\n\nFocal sum statistic.",
                                   focal_adapter<S::Sum>};
const FunctionDescriptor focal_median{"focal_median", kFocalParams, 1,
                                      "focal_median(data, radius=1, circular=False)\n--\n\nFocal median statistic.",
                                      focal_adapter<S::Median>};

}  // namespace velmora::python::api
