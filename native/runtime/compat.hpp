// Every difference between the supported interpreters (3.9 to 3.13) is handled here,
// so the rest of the code is written against one API.
//
// This is also the only place that uses the interpreter's private functions (a leading
// underscore) or reads its private structure fields, never writing one. Each use says why,
// and is enabled only on the releases it was tested with; every other release, newer ones
// included, takes the public path, as does every release when RT_PUBLIC_API_ONLY is
// defined (which lets the public paths be built and tested here).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <structmember.h>

#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
#endif

#if defined(RT_PUBLIC_API_ONLY)
#define RT_PRIVATE_API_UNTIL 0
#else
// Private functions and fields are used at most up to this release (exclusive).
#define RT_PRIVATE_API_UNTIL 0x030E0000
#endif
#define RT_PRIVATE_API(from, until) \
    (PY_VERSION_HEX >= (from) && PY_VERSION_HEX < (until) && PY_VERSION_HEX < RT_PRIVATE_API_UNTIL)

namespace rt::compat {

#if PY_VERSION_HEX >= 0x030A0000
#define RT_HAVE_AM_SEND 1
using SendResult = PySendResult;
inline constexpr SendResult kReturn = PYGEN_RETURN;
inline constexpr SendResult kError = PYGEN_ERROR;
inline constexpr SendResult kNext = PYGEN_NEXT;
#else
#define RT_HAVE_AM_SEND 0
enum SendResult { kReturn = 0, kError = -1, kNext = 1 };
#endif

// How native coroutines behave differs between versions in a few places:
// - 3.12 deprecates throw(type, value, traceback) with a DeprecationWarning;
inline constexpr bool kThrowWarnsOnThreeArguments = PY_VERSION_HEX >= 0x030C0000;
// - from 3.12 a StopIteration thrown in at an `await` becomes the value of the await, and
//   one thrown into a coroutine that has not started leaves it unchanged;
inline constexpr bool kThrownStopIterationIsAwaitValue = PY_VERSION_HEX >= 0x030C0000;
// - before 3.12 Py_EnterRecursiveCall counts against the recursion limit; from 3.12 only
//   against the much higher C limit, so our calls and coroutine steps keep a count of their
//   own (see RecursionLevel);
inline constexpr bool kOwnRecursionDepth = PY_VERSION_HEX >= 0x030C0000;
// - from 3.13 close() returns what the coroutine returned while closing.
inline constexpr bool kCloseReturnsValue = PY_VERSION_HEX >= 0x030D0000;
// Before 3.11 an instance keeps its attributes in a dictionary of its own; from 3.11 the
// generic setattr stores them in the object, and making the dictionary would only cost.
inline constexpr bool kSeparateInstanceDict = PY_VERSION_HEX < 0x030B0000;

// Whether a type or a dictionary is unchanged since it was last seen, told by the tags the
// interpreter keeps for its own caches: a type's valid version tag (cleared by
// PyType_Modified on any change along its MRO, and on a clear of the type cache) and a
// dictionary's version (PEP 509; a new one with every change). Private fields, read on the
// releases where this was tested (3.9 to 3.13); elsewhere 0, "unknown", and the caller
// compares what it kept instead.
#define RT_CHANGE_TAGS RT_PRIVATE_API(0x03090000, 0x030E0000)
inline constexpr bool kChangeTags = RT_CHANGE_TAGS;

// The type's valid version tag as it stands, or 0 (no tag is given).
inline unsigned type_version_now(PyTypeObject* type) {
#if RT_CHANGE_TAGS && PY_VERSION_HEX >= 0x030C0000
    // From 3.12 a tag is valid when it is not 0 (the flag is no longer kept).
    return type->tp_version_tag;
#elif RT_CHANGE_TAGS
    // tp_version_tag: the key of the interpreter's own type-attribute cache.
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
    (void)type;
    return 0;
#endif
}

// The type's valid version tag, or 0; asks the interpreter to give it one first.
inline unsigned type_version(PyTypeObject* type, PyObject* any_name) {
#if RT_CHANGE_TAGS && PY_VERSION_HEX >= 0x030C0000
    (void)any_name;
    if (type->tp_version_tag == 0) PyUnstable_Type_AssignVersionTag(type);
#elif RT_CHANGE_TAGS
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // A look-up through the type-attribute cache gives the type a tag where it can.
        (void)_PyType_Lookup(type, any_name);
    }
#else
    (void)any_name;
#endif
    return type_version_now(type);
}

// The dictionary's version; 0 where kChangeTags is false.
inline uint64_t dict_version(PyObject* dict) {
#if RT_CHANGE_TAGS
// ma_version_tag (PEP 509): deprecated for extensions from 3.12 on, and still kept up to
// date there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#else
    (void)dict;
    return 0;
#endif
}

// Before 3.11 types and dictionaries carry version tags that look-ups can be cached by: a
// type's valid tag changes whenever an attribute along its MRO changes, a dictionary's
// whenever its contents change, and no two dictionaries ever carry the same tag. (From 3.11
// instance attributes need no dictionary, and later releases retire the dictionary tag.)
// The tags are those above, read for this cache on 3.9 and 3.10 only.
#define RT_LOOKUP_TAGS RT_PRIVATE_API(0x03090000, 0x030B0000)
inline constexpr bool kLookupTags = RT_LOOKUP_TAGS;
static_assert(!kLookupTags || kChangeTags);

// The type's version tag, or 0 when it has none that is valid; 0 where kLookupTags is false.
inline unsigned type_tag(PyTypeObject* type) {
    return kLookupTags ? type_version_now(type) : 0;
}

// The dictionary's version tag; 0 where kLookupTags is false.
inline uint64_t dict_tag(PyObject* dict) {
    return kLookupTags ? dict_version(dict) : 0;
}

// Takes the pending exception out of the thread state as one normalised exception
// instance (with its traceback attached); nullptr when none is set.
inline PyObject* fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) {
        PyException_SetTraceback(value, tb);
        Py_DECREF(tb);
    }
    Py_DECREF(type);
    return value;
#endif
}

// Sets `exc` (an exception instance; reference stolen) as the pending exception.
inline void restore_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyObject* type = (PyObject*)Py_TYPE(exc);
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

// Reads the return value out of a pending StopIteration (None when nothing is set).
// Returns -1 with the error kept when the pending error is something else.
inline int fetch_stop_iteration_value(PyObject** out) {
    if (!PyErr_Occurred()) {
        Py_INCREF(Py_None);
        *out = Py_None;
        return 0;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyObject* exc = fetch_exception();
    PyObject* value = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    if (!value) return -1;
    *out = value;
    return 0;
}

// One step of `yield from`/`await` on a foreign iterator: resume it with `value`
// (None resumes through tp_iternext where that is what the interpreter does).
// kNext: *out is the yielded value; kReturn: *out is the return value; kError: error set.
inline SendResult send(PyObject* iter, PyObject* value, PyObject** out) {
#if RT_HAVE_AM_SEND
    return PyIter_Send(iter, value, out);
#else
    PyObject* r = nullptr;
    bool sent = false;
#if RT_PRIVATE_API(0x03090000, 0x030A0000)
    if (PyGen_CheckExact(iter) || PyCoro_CheckExact(iter)) {
        // 3.9 only (newer releases have PyIter_Send): resumes a generator or coroutine as
        // the interpreter's own `yield from` does, without a bound-method call of send().
        r = _PyGen_Send((PyGenObject*)iter, value);
        sent = true;
    }
#endif
    if (!sent) {
        r = value == Py_None && PyIter_Check(iter) ? Py_TYPE(iter)->tp_iternext(iter)
                                                   : PyObject_CallMethod(iter, "send", "O", value);
    }
    if (r) {
        *out = r;
        return kNext;
    }
#if RT_PRIVATE_API(0x03090000, 0x030A0000)
    // 3.9 only: takes the return value out of StopIteration as the interpreter does.
    if (_PyGen_FetchStopIterationValue(out) == 0) return kReturn;
#else
    if (fetch_stop_iteration_value(out) == 0) return kReturn;
#endif
    *out = nullptr;
    return kError;
#endif
}

// getattr(obj, name) where a missing attribute is not an error: 1 found, 0 missing,
// -1 error.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#elif RT_PRIVATE_API(0x03090000, 0x030D0000)
    // 3.9 to 3.12: the public form of it arrived in 3.13; no AttributeError is made.
    return _PyObject_LookupAttr(obj, name, out);
#else
    *out = PyObject_GetAttr(obj, name);
    if (*out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
#endif
}

// False when the native coroutine `coro` certainly awaits nothing (it has not started or
// has finished), so that cr_await need not be asked; true when only cr_await can tell.
inline bool may_be_awaiting(PyObject* coro) {
#if RT_PRIVATE_API(0x03090000, 0x030B0000)
    // cr_frame and f_lasti (3.9, 3.10): spares asking cr_await of every awaited coroutine.
    PyFrameObject* f = reinterpret_cast<PyCoroObject*>(coro)->cr_frame;
    return f && f->f_lasti >= 0;
#else
    (void)coro;
    return true;
#endif
}

// obj.name as a method call looks it up: 1 with *method an unbound method that needs `obj`
// as first argument, 0 with *method the attribute itself, or with *method null on error.
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) {
#if RT_PRIVATE_API(0x03090000, 0x030D0000)
    // 3.9 to 3.12, where it is declared: finds a method without making a bound method.
    return _PyObject_GetMethod(obj, name, method);
#else
    PyObject* attribute = PyObject_GetAttr(obj, name);
    if (attribute && PyMethod_Check(attribute) && PyMethod_GET_SELF(attribute) == obj) {
        *method = Py_NewRef(PyMethod_GET_FUNCTION(attribute));
        Py_DECREF(attribute);
        return 1;
    }
    *method = attribute;
    return 0;
#endif
}

// The type's own attribute dictionary, as a new reference (from 3.12 a static builtin
// type's dictionary lives in the interpreter, not in tp_dict).
inline PyObject* type_dict(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
#endif
}

// The instance dictionary of `obj` where the generic attribute look-up finds it (borrowed);
// null when the object has none (yet). Only where kLookupTags holds, whose cache keys on it;
// null elsewhere.
inline PyObject* instance_dict(PyObject* obj) noexcept {
#if RT_LOOKUP_TAGS
    // _PyObject_GetDictPtr (3.9, 3.10): the slot at tp_dictoffset, a negative offset
    // counted from the end of a variable-size object; creates nothing.
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
#else
    (void)obj;
    return nullptr;
#endif
}

// What the type's MRO has under `name`, as attribute look-ups find it (borrowed), without
// descriptors being called; null when nothing has it (no error set).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
#if RT_PRIVATE_API(0x03090000, 0x030E0000)
    // 3.9 to 3.13: goes through the interpreter's type-attribute cache.
    return _PyType_Lookup(type, name);
#else
    PyObject* mro = type->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        PyObject* found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        Py_XDECREF(dict);  // the type keeps its dictionary, and what it holds
        if (found) return found;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
#endif
}

inline int64_t interpreter_id() {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

}  // namespace rt::compat
