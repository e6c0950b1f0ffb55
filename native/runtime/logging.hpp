// Messages to the module's logger.
#pragma once

#include "runtime/globals.hpp"

namespace rt {

// logger.<level>(message), with the module's logger global looked up afresh.
void log(const Name& level, PyObject* message);

}  // namespace rt
