// Owning references and the one way errors cross between C++ and Python.
//
// Rules of use:
//  1. A PyObject* that we own lives in an Object. Object::steal() takes over a new
//     reference, Object::borrow() adds one. Plain PyObject* are borrowed.
//  2. A C API call that returns a new reference goes through ref(): a null result means a
//     Python error is set, and ref() throws Error.
//  3. Throwing Error means "the Python error indicator is set". Nothing else is thrown in
//     domain code. Every entry point that CPython calls catches it (see guard()).
//  4. Calls returning -1/0 for failure go through require().
//  5. An Object used as a plain PyObject* (the implicit conversion) is never null; where
//     null is a possible value, the code says so by calling get().
// The debug build (VANTREL_DEBUG) checks rules 3 and 5 with RT_ASSERT.
#pragma once

#include "runtime/compat.hpp"

#include <utility>

#ifdef VANTREL_DEBUG
// A broken promise of the runtime layer: the interpreter stops with the message and its
// own traceback.
#define RT_ASSERT(condition, message) \
    ((condition) ? (void)0 : Py_FatalError("runtime promise broken: " message))
#else
#define RT_ASSERT(condition, message) ((void)0)
#endif

namespace rt {

// Thrown when a Python exception is pending in the thread state.
struct Error {
    Error() noexcept { RT_ASSERT(PyErr_Occurred(), "Error thrown without a Python error set"); }
};

class Object {
  public:
    Object() noexcept = default;
    Object(const Object& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Object(Object&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Object() { Py_XDECREF(p_); }

    Object& operator=(const Object& other) noexcept {
        Object(other).swap(*this);
        return *this;
    }
    Object& operator=(Object&& other) noexcept {
        Object(std::move(other)).swap(*this);
        return *this;
    }

    static Object steal(PyObject* p) noexcept { return Object(p); }
    static Object borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Object(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // Hands out a new reference, keeping ours.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset() noexcept { Object().swap(*this); }
    void swap(Object& other) noexcept { std::swap(p_, other.p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    operator PyObject*() const noexcept {
        RT_ASSERT(p_, "a null Object used where a reference is required");
        return p_;
    }
    // Address of the slot, for tp_traverse.
    PyObject** slot() noexcept { return &p_; }

  private:
    explicit Object(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Wraps a new reference returned by the C API; null means an error is set.
inline Object ref(PyObject* p) {
    if (!p) throw Error{};
    return Object::steal(p);
}

inline void require(int status) {
    if (status < 0) throw Error{};
}

inline Object none() {
    return Object::borrow(Py_None);
}
inline Object boolean(bool b) {
    return Object::borrow(b ? Py_True : Py_False);
}

// Sets SystemError "unexpected C++ exception in <module>" (see ModuleIdentity).
void report_unexpected_exception() noexcept;

// Runs `body` at an entry point called by CPython and converts C++ failures into the
// C convention: `failed` (nullptr or -1) with a Python error set.
template <typename R, typename F>
R guard(R failed, F&& body) noexcept {
    try {
        return body();
    } catch (const Error&) {
        RT_ASSERT(PyErr_Occurred(), "Error caught without a Python error set");
        return failed;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return failed;
    } catch (...) {
        report_unexpected_exception();
        return failed;
    }
}

// Holds the pending exception aside while cleanup code runs, then puts it back.
class ErrorScope {
  public:
    ErrorScope() noexcept : saved_(compat::fetch_exception()) {}
    ~ErrorScope() {
        if (saved_) compat::restore_exception(saved_);
    }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;

  private:
    PyObject* saved_;
};

}  // namespace rt
