// Python adapters of the hydrology functions.
#include <cstdint>
#include <utility>

#include "python/api.hpp"
#include "python/arrays.hpp"
#include "python/compute.hpp"

namespace velmora::python::api {

namespace {

}  // namespace

}  // namespace velmora::python::api
