// Every difference between the supported interpreters (3.9 to 3.13) is handled here,
// so the rest of the code is written against one API.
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
//   against the much higher C limit, so nested coroutine steps keep a count of their own;
inline constexpr bool kOwnCoroutineDepth = PY_VERSION_HEX >= 0x030C0000;
// - from 3.13 close() returns what the coroutine returned while closing.
inline constexpr bool kCloseReturnsValue = PY_VERSION_HEX >= 0x030D0000;
// Before 3.11 an instance keeps its attributes in a dictionary of its own; from 3.11 the
// generic setattr stores them in the object, and making the dictionary would only cost.
inline constexpr bool kSeparateInstanceDict = PY_VERSION_HEX < 0x030B0000;

// Before 3.11 types and dictionaries carry version tags that look-ups can be cached by: a
// type's valid tag changes whenever an attribute along its MRO changes, a dictionary's
// whenever its contents change, and no two dictionaries ever carry the same tag. (From 3.11
// instance attributes need no dictionary, and later releases retire the dictionary tag.)
inline constexpr bool kLookupTags = PY_VERSION_HEX < 0x030B0000;

// The type's version tag, or 0 when it has none that is valid.
inline unsigned type_tag(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// The dictionary's version tag; 0 where kLookupTags is false.
inline uint64_t dict_tag(PyObject* dict) {
#if PY_VERSION_HEX < 0x030B0000
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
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

// One step of `yield from`/`await` on a foreign iterator: resume it with `value`
// (None resumes through tp_iternext where that is what the interpreter does).
// kNext: *out is the yielded value; kReturn: *out is the return value; kError: error set.
inline SendResult send(PyObject* iter, PyObject* value, PyObject** out) {
#if RT_HAVE_AM_SEND
    return PyIter_Send(iter, value, out);
#else
    PyObject* r;
    if (PyGen_CheckExact(iter) || PyCoro_CheckExact(iter)) {
        r = _PyGen_Send((PyGenObject*)iter, value);
    } else if (value == Py_None && PyIter_Check(iter)) {
        r = Py_TYPE(iter)->tp_iternext(iter);
    } else {
        r = PyObject_CallMethod(iter, "send", "O", value);
    }
    if (r) {
        *out = r;
        return kNext;
    }
    if (_PyGen_FetchStopIterationValue(out) == 0) return kReturn;
    *out = nullptr;
    return kError;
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

// getattr(obj, name) where a missing attribute is not an error: 1 found, 0 missing,
// -1 error.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

// False when the native coroutine `coro` certainly awaits nothing (it has not started or
// has finished), so that cr_await need not be asked; true when only cr_await can tell.
inline bool may_be_awaiting(PyObject* coro) {
#if PY_VERSION_HEX < 0x030B0000
    PyFrameObject* f = reinterpret_cast<PyCoroObject*>(coro)->cr_frame;
    return f && f->f_lasti >= 0;
#else
    (void)coro;
    return true;
#endif
}

#if PY_VERSION_HEX >= 0x030D0000
// Still exported, no longer declared outside the interpreter's own headers.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject*, PyObject*, PyObject**);
#endif

// obj.name as a method call looks it up: 1 with *method an unbound method that needs `obj`
// as first argument, 0 with *method the attribute itself, or with *method null on error.
inline int get_method(PyObject* obj, PyObject* name, PyObject** method) {
    return _PyObject_GetMethod(obj, name, method);
}

inline int64_t interpreter_id() {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

}  // namespace rt::compat
