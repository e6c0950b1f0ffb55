/*
 * Holds the module's identity and its namespace and builtins dictionaries as process-wide state.
 * set_module_namespace() fills the dictionaries, and global() reads them in Python's order.
 */
#include "runtime/globals.hpp"

namespace rt {

namespace {
ModuleIdentity g_identity{"extension module", nullptr};
PyObject* g_builtins_dict = nullptr;  // strong reference, kept for the process
}  // namespace

void identify_module(const ModuleIdentity& identity) noexcept {
    g_identity = identity;
}

const ModuleIdentity& module_identity() noexcept {
    return g_identity;
}

void report_unexpected_exception() noexcept {
    PyErr_Format(PyExc_SystemError, "unexpected C++ exception in %s", g_identity.name);
}

void set_module_namespace(PyObject* module_dict, PyObject* builtins_dict) {
    // The increfs come before the swaps, so passing in the dictionaries already held cannot free
    // them.
    Py_INCREF(module_dict);
    Py_INCREF(builtins_dict);
    Py_XSETREF(detail::module_dict, module_dict);
    Py_XSETREF(g_builtins_dict, builtins_dict);
}

Object global(PyObject* name) {
    if (PyObject* v = PyDict_GetItemWithError(detail::module_dict, name)) return Object::borrow(v);
    // A null result with no error set means only that the name is missing.
    if (PyErr_Occurred()) throw Error{};
    if (PyObject* v = PyDict_GetItemWithError(g_builtins_dict, name)) return Object::borrow(v);
    if (PyErr_Occurred()) throw Error{};
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw Error{};
}

}  // namespace rt
