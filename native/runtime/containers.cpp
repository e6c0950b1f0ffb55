/*
 * Unpacks `a, b = value` into two owned objects, reading exact two-item tuples and lists directly
 * and walking any other value through its iterator, raising the interpreter's own errors.
 */
#include "runtime/containers.hpp"

namespace rt {

std::pair<Object, Object> unpack2(PyObject* value) {
    // Exact tuples or lists of any other length fall through to the iterator path, so they get the
    // same "not enough" or "too many" messages.
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) &&
        PySequence_Fast_GET_SIZE(value) == 2) {
        return {Object::borrow(PySequence_Fast_GET_ITEM(value, 0)),
                Object::borrow(PySequence_Fast_GET_ITEM(value, 1))};
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        // The TypeError is replaced only for types with neither an iterator slot nor the sequence
        // protocol, so an error raised by the type's own __iter__ is kept.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter &&
            !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        }
        throw Error{};
    }
    Object iter = Object::steal(it);
    Object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iter);
        if (!item) {
            if (PyErr_Occurred()) throw Error{};
            // `i` counts the items already read; a one-item iterable reports "got 1".
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw Error{};
        }
        items[i] = Object::steal(item);
    }
    if (PyObject* extra = PyIter_Next(iter)) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw Error{};
    }
    // A null probe can mean either the end of the iterator or a failure, so the pending error is
    // checked here.
    if (PyErr_Occurred()) throw Error{};
    return {std::move(items[0]), std::move(items[1])};
}

}  // namespace rt
