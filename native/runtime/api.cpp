/*
 * Implements the runtime's checked wrappers: module-global look-ups, method look-up and calls,
 * instance-attribute shortcuts, two-item unpacking, class creation and traceback entries.
 * set_module_namespace() must run first, as it interns the names used here and holds the
 * dictionaries that global(), log() and add_traceback_entry() read. Where compat::kLookupTags
 * holds, item(), lookup_method() and plain_attribute() store in the Name what they found and reuse
 * it while the dictionary's or type's version tag is unchanged. Failures leave a Python exception
 * set and throw Error.
 */
#include "runtime/api.hpp"

#include <unordered_map>

namespace rt {

namespace {
PyObject* g_module_dict = nullptr;    // strong reference, kept for the process
PyObject* g_builtins_dict = nullptr;  // strong reference, kept for the process
// These hold no object until set_module_namespace() calls init() on them.
Name g_logger{"logger"};
Name g_empty{""};
}  // namespace

void set_module_namespace(PyObject* module_dict, PyObject* builtins_dict) {
    g_logger.init();
    g_empty.init();
    // The new references are taken before Py_XSETREF drops the old ones, so a repeated call with
    // the same dictionaries never frees them in between.
    Py_INCREF(module_dict);
    Py_INCREF(builtins_dict);
    Py_XSETREF(g_module_dict, module_dict);
    Py_XSETREF(g_builtins_dict, builtins_dict);
}

PyObject* module_namespace() noexcept {
    return g_module_dict;
}

Object global(PyObject* name) {
    if (PyObject* v = PyDict_GetItemWithError(g_module_dict, name)) return Object::borrow(v);
    // A null result alone means absent; a pending error means a key comparison failed, which must
    // not turn into NameError.
    if (PyErr_Occurred()) throw Error{};
    if (PyObject* v = PyDict_GetItemWithError(g_builtins_dict, name)) return Object::borrow(v);
    if (PyErr_Occurred()) throw Error{};
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw Error{};
}

PyObject* item(PyObject* dict, const Name& name) {
    const uint64_t tag = compat::dict_tag(dict);  // 0 where dictionaries carry no tag
    // Only a value that was found is remembered, so a miss looks the name up again every time.
    if (compat::kLookupTags && name.found.value && name.found.tag == tag) return name.found.value;
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) throw Error{};
    if (compat::kLookupTags && v) name.found = {tag, v};
    return v;
}

Object global(const Name& name) {
    // A miss in the module namespace goes to the uncached global(), which looks there again, then
    // in the builtins, then raises NameError.
    if (PyObject* v = item(g_module_dict, name)) return Object::borrow(v);
    return global(static_cast<PyObject*>(name));
}

namespace {
// The instance dictionary of `obj` as the generic look-ups find it before 3.11; null when
// it has none (yet), and from 3.11, where asking for it could make one out of the
// attributes kept in the object. Reads nothing but the object.
PyObject* instance_dict_of(PyObject* obj) noexcept {
    Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (!compat::kSeparateInstanceDict || offset == 0) return nullptr;
    // A negative offset counts from the end of a variable-size object, so the interpreter computes
    // the slot.
    PyObject** slot = offset > 0
                          ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset)
                          : _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

uint64_t tag_of(PyObject* dict) noexcept {
    return dict ? compat::dict_tag(dict) : 0;
}

// True when nothing on the type under `name` intercepts setting it (no descriptor with a
// __set__), which also leaves reading it to the instance dictionary where that has it.
bool plain_attribute(PyTypeObject* type, const Name& name) {
    if (compat::kLookupTags && name.plain_on.still(type)) return true;
    PyObject* descriptor = _PyType_Lookup(type, name);
    // A descriptor without __set__, such as a plain function, leaves the attribute to the instance
    // dictionary; a data descriptor is never remembered, so it is checked on each call.
    if (descriptor && Py_TYPE(descriptor)->tp_descr_set) return false;
    name.plain_on = TypeSeen::of(type);
    return true;
}
}  // namespace

int lookup_method(PyObject* obj, const Name& name, PyObject** method) {
    if constexpr (compat::kLookupTags) {
        PyTypeObject* type = Py_TYPE(obj);
        Name::FoundMethod& last = name.found_method;
        // Reuse needs the same type with the same valid tag, the generic getattr, and the same
        // instance dictionary with the same tag, since a new entry there could shadow the method;
        // from 3.11 the dictionary is null and its tag 0 on both sides.
        if (last.type.still(type) && type->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* dict = instance_dict_of(obj);
            if (dict == last.dict && tag_of(dict) == last.dict_tag) {
                *method = Py_NewRef(last.method);
                return 1;
            }
        }
        int unbound = compat::get_method(obj, name, method);
        // Only unbound methods are remembered; a bound result is looked up anew each time.
        if (unbound) {
            PyObject* dict = instance_dict_of(obj);
            last = {TypeSeen::of(type), dict, tag_of(dict), *method};
        }
        return unbound;
    }
    return compat::get_method(obj, name, method);
}

Object call_found(PyObject* found, bool unbound, PyObject** stack, size_t npositional,
                  PyObject* kwnames) {
    // E.g. call_method(o, n, a, b): unbound, the callee gets {o, a, b} with 3 arguments; bound, it
    // gets {a, b} with 2, and the offset flag lets it borrow the slot holding o.
    if (unbound) return ref(PyObject_Vectorcall(found, stack, npositional + 1, kwnames));
    return ref(PyObject_Vectorcall(found, stack + 1, npositional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames));
}

PyObject* instance_attribute(PyObject* obj, const Name& name) {
    PyTypeObject* type = Py_TYPE(obj);
    // Null tells the caller to use the full look-up, which handles custom getattr hooks.
    if (type->tp_getattro != PyObject_GenericGetAttr || !type->tp_dict) return nullptr;
    PyObject* dict = instance_dict_of(obj);
    if (!dict || !plain_attribute(type, name)) return nullptr;
    Object held = Object::borrow(dict);  // a key's __eq__ may replace the instance dict
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value && PyErr_Occurred()) throw Error{};
    // A new reference; null without an error means the dictionary lacks the name.
    Py_XINCREF(value);
    return value;
}

void set_attributes(PyObject* obj, std::initializer_list<std::pair<const Name&, PyObject*>> items) {
    PyTypeObject* type = Py_TYPE(obj);
    bool direct = compat::kSeparateInstanceDict && type->tp_setattro == PyObject_GenericSetAttr &&
                  type->tp_dictoffset > 0;
    for (auto [name, value] : items) {
        // One name with a data descriptor sends every pair through setattr().
        if (!direct) break;
        direct = plain_attribute(type, name);
    }
    if (!direct) {
        for (auto [name, value] : items) setattr(obj, name, value);
        return;
    }
    // Creates the instance dictionary if the object has none yet.
    Object dict = ref(PyObject_GenericGetDict(obj, nullptr));
    for (auto [name, value] : items) set_item(dict, name, value);
}

void log(const Name& level, PyObject* message) {
    Object logger = global(g_logger);
    call_method(logger, level, message);
}

std::pair<Object, Object> unpack2(PyObject* value) {
    // Subclasses of tuple and list take the iterator path, which honours an overridden __iter__.
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) &&
        PySequence_Fast_GET_SIZE(value) == 2) {
        return {Object::borrow(PySequence_Fast_GET_ITEM(value, 0)),
                Object::borrow(PySequence_Fast_GET_ITEM(value, 1))};
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        // Only an object with no iteration protocol at all gets the interpreter's message; any
        // other TypeError from iter() stays as raised.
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
            // E.g. unpacking [1] stops at i = 1: "expected 2, got 1".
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
    // A null from the third fetch may be an error rather than the end.
    if (PyErr_Occurred()) throw Error{};
    return {std::move(items[0]), std::move(items[1])};
}

bool pending_matches(PyObject* cls) noexcept {
    if (!cls || !(PyExceptionClass_Check(cls) || PyTuple_Check(cls))) return false;
    return PyErr_ExceptionMatches(cls) != 0;
}

Object make_class(const char* name, PyObject* ns) {
    Object bases = ref(PyTuple_New(0));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), from_utf8(name), bases, ns);
}

Object format_plain(PyObject* value) {
    return ref(PyObject_Format(value, g_empty));
}

void add_traceback_entry(const char* qualname, const char* file, int line) noexcept {
    // A code object and frame of our own, only to carry the name into the traceback;
    // the pending exception is kept aside while they are made.
    PyObject* exc = compat::fetch_exception();
    if (!exc) return;
    // One code object per function, kept for the process: the functions are few.
    static std::unordered_map<const char*, PyCodeObject*> codes;
    PyCodeObject* code = nullptr;
    try {
        // Keyed by the address of qualname, not its text: calls share a code object only when they
        // pass the same pointer. A failed allocation just adds no entry.
        PyCodeObject*& cached = codes[qualname];
        if (!cached) cached = PyCode_NewEmpty(file, qualname, line);
        code = cached;
    } catch (const std::bad_alloc&) {
    }
    Py_XINCREF(code);
    PyFrameObject* frame = nullptr;
    if (code && g_module_dict) {
        frame = PyFrame_New(PyThreadState_Get(), code, g_module_dict, nullptr);
    }
    // Drops any error from building the code or frame, so the restored exception is the one
    // pending when PyTraceBack_Here appends the frame.
    PyErr_Clear();
    compat::restore_exception(exc);
    if (frame) {
        if (PyTraceBack_Here(frame) < 0) PyErr_Clear();
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

}  // namespace rt
