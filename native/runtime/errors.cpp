#include "runtime/errors.hpp"

#include "runtime/globals.hpp"

#include <unordered_map>

namespace rt {

bool pending_matches(PyObject* cls) noexcept {
    if (!cls || !(PyExceptionClass_Check(cls) || PyTuple_Check(cls))) return false;
    return PyErr_ExceptionMatches(cls) != 0;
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
        PyCodeObject*& cached = codes[qualname];
        if (!cached) cached = PyCode_NewEmpty(file, qualname, line);
        code = cached;
    } catch (const std::bad_alloc&) {
    }
    Py_XINCREF(code);
    PyFrameObject* frame = nullptr;
    if (PyObject* globals = module_namespace(); code && globals) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Clear();
    compat::restore_exception(exc);
    if (frame) {
        if (PyTraceBack_Here(frame) < 0) PyErr_Clear();
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

}  // namespace rt
