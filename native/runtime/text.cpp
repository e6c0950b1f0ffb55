/*
 * Renders a value as format(value, "") does, reusing one empty Name.
 */
#include "runtime/text.hpp"

#include "runtime/calls.hpp"

namespace rt {

namespace {
const Name g_empty{""};
}  // namespace

Object format_plain(PyObject* value) {
    return ref(PyObject_Format(value, g_empty));
}

}  // namespace rt
