// Pending exceptions: matching them, and the traceback entries of our own functions.
#pragma once

#include "runtime/object.hpp"

namespace rt {

// True when the pending exception is an instance of `cls` (any object: a non-class
// never matches).
bool pending_matches(PyObject* cls) noexcept;

// Adds a traceback entry naming a function of this module to the pending exception.
void add_traceback_entry(const char* qualname, const char* file, int line) noexcept;

}  // namespace rt
