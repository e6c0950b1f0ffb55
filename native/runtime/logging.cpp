/*
 * Sends a message to the module's logger global by calling its level-named method.
 */
#include "runtime/logging.hpp"

namespace rt {

void log(const Name& level, PyObject* message) {
    Object logger = global(*module_identity().logger);
    call_method(logger, level, message);
}

}  // namespace rt
