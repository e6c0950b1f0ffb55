// Our coroutine type. The body of an asynchronous method is a C++20 coroutine returning
// Async; `co_await obj` inside it awaits any Python awaitable. The Python object that
// wraps the body behaves like a native coroutine of the running interpreter: send, throw,
// close, __await__, the send slot, the never-awaited warning, finalisation and gc.
//
// Nothing of Python's state may live only in the C++ frame across a `co_await` unless it
// is made visible to the garbage collector with `co_await keep_visible(a, b, ...)`.
#pragma once

#include "runtime/function.hpp"

#include <array>
#include <coroutine>

namespace rt {

template <size_t N>
struct GcRoots {
    std::array<PyObject**, N> slots;
};

// Registers frame locals (Objects) so that the coroutine's tp_traverse visits them.
template <typename... O>
GcRoots<sizeof...(O)> keep_visible(O&... objects) {
    return {{objects.slot()...}};
}

class Async {
  public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        static constexpr size_t kMaxRoots = 8;

        Object pending;       // what the body awaits, handed over at suspension
        Object resume_value;  // the value the await evaluates to
        Object resume_error;  // or the exception it raises
        Object result;        // the body's return value
        bool failed = false;  // the body ended with a Python error set
        std::array<PyObject**, kMaxRoots> roots{};
        size_t nroots = 0;

        Async get_return_object() noexcept { return Async(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Object value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept;

        // Frames live in Python's allocator, so tracemalloc sees them.
        static void* operator new(size_t size) {
            void* p = PyMem_Malloc(size);
            if (!p) throw std::bad_alloc();
            return p;
        }
        static void operator delete(void* p) noexcept { PyMem_Free(p); }

        struct PythonAwait {
            promise_type* promise;
            Object awaitable;
            bool await_ready() const noexcept { return false; }
            void await_suspend(Handle) noexcept { promise->pending = std::move(awaitable); }
            Object await_resume() {
                if (promise->resume_error) {
                    compat::restore_exception(promise->resume_error.release());
                    throw Error{};
                }
                return std::move(promise->resume_value);
            }
        };
        PythonAwait await_transform(Object awaitable) noexcept {
            return PythonAwait{this, std::move(awaitable)};
        }

        struct RegisterRoots {
            bool await_ready() const noexcept { return true; }
            void await_suspend(Handle) const noexcept {}
            void await_resume() const noexcept {}
        };
        template <size_t N>
        RegisterRoots await_transform(GcRoots<N> r) noexcept {
            static_assert(N <= kMaxRoots);
            for (PyObject** slot : r.slots) {
                if (nroots < kMaxRoots) roots[nroots++] = slot;
            }
            return {};
        }
    };

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    ~Async() {
        if (handle_) handle_.destroy();
    }
    Handle release() noexcept { return std::exchange(handle_, {}); }

  private:
    explicit Async(Handle h) noexcept : handle_(h) {}
    Handle handle_;
};

// A new coroutine object running `def.async` over the bound arguments (kept alive by it).
Object make_coroutine(const FunctionDef& def, PyObject* name, PyObject* qualname, Args args);

void init_coroutine_types();

}  // namespace rt
