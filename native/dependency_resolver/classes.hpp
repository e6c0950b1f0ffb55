// The class bodies of the module, built in module initialisation in this order.
#pragma once

#include "dependency_resolver/names.hpp"
#include "runtime/containers.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/logging.hpp"
#include "runtime/text.hpp"

namespace dr {

// Each returns the class object as `type(...)` made it, before any decorator.
rt::Object package_spec_class(PyObject* module_name);
rt::Object resolved_package_class(PyObject* module_name);
rt::Object resolution_result_class(PyObject* module_name);
rt::Object dependency_resolver_class(PyObject* module_name);

}  // namespace dr
