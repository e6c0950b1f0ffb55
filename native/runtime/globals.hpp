// The module that this layer serves: what it tells the layer of itself when it initialises
// (its name, its logger, its namespace), and look-ups of its globals.
#pragma once

#include "runtime/calls.hpp"

namespace rt {

struct ModuleIdentity {
    const char* name;    // the module's own name, for messages
    const Name* logger;  // the module global that log() calls
};
// Called first of all, when the module's init function runs.
void identify_module(const ModuleIdentity& identity) noexcept;
const ModuleIdentity& module_identity() noexcept;

namespace detail {
inline PyObject* module_dict = nullptr;  // strong reference, kept for the process
}  // namespace detail

// The namespace that the module's functions read their globals from, set when the module
// executes.
void set_module_namespace(PyObject* module_dict, PyObject* builtins_dict);
inline PyObject* module_namespace() noexcept {
    return detail::module_dict;
}

// A module-level name, looked up at each use: the module's namespace, then the
// builtins, else NameError as Python raises it.
Object global(PyObject* name);

// dict[name], or null when the dictionary has no such key; what the dictionary answered is
// reused while it has not changed since. Borrowed.
inline PyObject* item(PyObject* dict, const Name& name) {
    const uint64_t tag = compat::dict_tag(dict);  // 0 where dictionaries carry no tag
    if (compat::kLookupTags && name.found.value && name.found.tag == tag) return name.found.value;
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) throw Error{};
    if (compat::kLookupTags && v) name.found = {tag, v};
    return v;
}

// global(name) for one of our names; what the namespace answered is reused while the
// namespace has not changed since.
inline Object global(const Name& name) {
    if (PyObject* v = item(detail::module_dict, name)) return Object::borrow(v);
    return global(static_cast<PyObject*>(name));
}

}  // namespace rt
