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

// The namespace that the module's functions read their globals from, set when the module
// executes.
void set_module_namespace(PyObject* module_dict, PyObject* builtins_dict);
PyObject* module_namespace() noexcept;

// A module-level name, looked up at each use: the module's namespace, then the
// builtins, else NameError as Python raises it.
Object global(PyObject* name);
// The same for one of our names; what the namespace answered is reused while the
// namespace has not changed since.
Object global(const Name& name);

// dict[name], or null when the dictionary has no such key; what the dictionary answered is
// reused while it has not changed since. Borrowed.
PyObject* item(PyObject* dict, const Name& name);

}  // namespace rt
