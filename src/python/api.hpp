// Descriptors of the module's Python functions, defined by theme in
// api_<theme>.cpp and registered in module.cpp.
#pragma once

#include "python/binding.hpp"

namespace velmora::python::api {

// terrain
extern const FunctionDescriptor slope;

}  // namespace velmora::python::api
