// Our coroutine type. The body of an asynchronous method is a C++20 coroutine returning
// Async; `co_await obj` inside it awaits any Python awaitable. The Python object that
// wraps the body behaves like a native coroutine of the running interpreter: send, throw,
// close, __await__, the send slot, the never-awaited warning, finalisation and gc.
//
// Nothing of Python's state may live only in the C++ frame across a `co_await` unless it
// is made visible to the garbage collector with `co_await keep_visible(a, b, ...)`, once
// per body.
#pragma once

#include "runtime/function.hpp"

#include <array>
#include <coroutine>

namespace rt {

// How many frame locals a body can make visible to the collector.
inline constexpr size_t kMaxRoots = 12;

template <size_t N>
struct GcRoots {
    std::array<PyObject**, N> slots;
};

// Registers frame locals (Objects) so that the coroutine's tp_traverse visits them. A body
// registers all of its roots in this one call, so that their count, checked here as the
// body compiles, is the frame's; a second registration in the same frame raises
// SystemError in the body.
template <typename... O>
GcRoots<sizeof...(O)> keep_visible(O&... objects) {
    static_assert(sizeof...(O) <= kMaxRoots,
                  "keep_visible: more roots than a coroutine frame holds (kMaxRoots)");
    return {{objects.slot()...}};
}

struct OwnCall;

// Memory of coroutine frames: Python's allocator (so tracemalloc sees it), with a few freed
// blocks of each frame size kept for the next frame of that size. Used with the GIL held.
void* allocate_frame(size_t size);
void release_frame_memory(void* p, size_t size) noexcept;

// SystemError for a body that registers roots a second time (see keep_visible).
[[noreturn]] void registered_twice();

class Async {
  public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        explicit promise_type(const Args& a) noexcept : args(&a) {}
        promise_type(const promise_type&) = delete;
        ~promise_type() {
            for (size_t i = 0; i < owned_args; ++i) Py_DECREF((*args)[i]);
        }

        const Args* args;  // the body's own copy of its arguments, in its frame
        // How many of them, from the first, it holds references to (a nested frame holds all).
        size_t owned_args = 0;
        // An await takes its first step where the body awaits; when that step yields, the
        // body suspends and hands the driver the awaiter to wait on and what it yielded.
        Object pending;
        Object yielded;
        Object resume_value;  // the value the await evaluates to
        Object resume_error;  // or the exception it raises
        Object result;        // the body's return value
        bool failed = false;  // the body ended with a Python error set
        // Only roots[0, nroots) are ever read: the rest is left as the frame's memory has it.
        std::array<PyObject**, kMaxRoots> roots;
        size_t nroots = 0;
        bool roots_registered = false;

        Async get_return_object() noexcept { return Async(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Object value) noexcept { result = std::move(value); }
        void unhandled_exception() noexcept;

        static void* operator new(size_t size) { return allocate_frame(size); }
        static void operator delete(void* p, size_t size) noexcept {
            release_frame_memory(p, size);
        }

        struct PythonAwait {
            promise_type* promise;
            Object awaitable;
            bool await_ready() noexcept;
            void await_suspend(Handle) const noexcept {}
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

        struct OwnAwait;
        OwnAwait await_transform(OwnCall&& call) noexcept;

        struct RegisterRoots {
            bool again;  // the frame had registered its roots already
            bool await_ready() const noexcept { return true; }
            void await_suspend(Handle) const noexcept {}
            void await_resume() const {
                if (again) registered_twice();
            }
        };
        template <size_t N>
        RegisterRoots await_transform(GcRoots<N> r) noexcept {
            static_assert(N <= kMaxRoots);
            if (roots_registered) return {true};
            roots_registered = true;
            for (PyObject** slot : r.slots) roots[nroots++] = slot;
            return {false};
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

// `co_await own(self, name, def, ...)` awaits self.<name>(...). While the attribute is the
// function object made for `def` (no subclass, instance attribute or rebinding answers the
// name instead), the method's body runs as a nested frame of the awaiting coroutine: no
// coroutine object is made unless the body has to suspend, and then one is made for it
// there, so cr_await shows the same chain as when the method is called and awaited.
// Otherwise the method is called as usual and what it returns is awaited.
struct OwnCall {
    Object awaitable;  // the method's result, when it is not our body that runs
    Object function;   // our function object, for the names of a coroutine made later
    const FunctionDef* def = nullptr;
    Async::Handle body;  // the nested frame, not started; owned until run takes it

    OwnCall() = default;
    OwnCall(OwnCall&& other) noexcept
        : awaitable(std::move(other.awaitable)),
          function(std::move(other.function)),
          def(other.def),
          body(std::exchange(other.body, {})) {}
    OwnCall& operator=(OwnCall&&) = delete;
    ~OwnCall() {
        if (body) body.destroy();
    }
};

// The first step of an await, taken in await_ready: true when it settles the await (the
// promise's resume_value or resume_error set), false when the awaiter yielded and the body
// has to suspend (pending and yielded set).
bool first_step(Async::promise_type& p, Object awaitable) noexcept;
// The same for our own method: its body runs as a nested frame, and becomes a coroutine
// object (the awaiter) only if it has to suspend.
bool first_step(Async::promise_type& p, OwnCall& call) noexcept;

inline bool Async::promise_type::PythonAwait::await_ready() noexcept {
    return first_step(*promise, std::move(awaitable));
}

struct Async::promise_type::OwnAwait {
    promise_type* promise;
    OwnCall call;
    bool await_ready() noexcept { return first_step(*promise, call); }
    void await_suspend(Handle) const noexcept {}
    Object await_resume() { return PythonAwait{promise, Object()}.await_resume(); }
};

inline Async::promise_type::OwnAwait Async::promise_type::await_transform(OwnCall&& call) noexcept {
    return OwnAwait{this, std::move(call)};
}

// Starts our body for the bound arguments as a nested frame (see OwnCall).
OwnCall nested_call(Object function, const FunctionDef& def, Args args);

// self.<name>(args...) with `npositional` positional arguments and the rest named by
// `kwnames`, to be awaited with co_await. The names must be those of the parameters that
// follow the positional ones, in order: our own body binds every argument by position.
template <typename... A>
OwnCall own_kw(PyObject* self, const Name& name, const FunctionDef& def, size_t npositional,
               PyObject* kwnames, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{self, detail::raw(args)...};
    Object other;
    bool unbound = false;
    if (Object function = own_method(self, name, def, &other, &unbound)) {
        return nested_call(std::move(function), def,
                           bind(def, stack.data(), stack.size(), nullptr));
    }
    OwnCall call;
    call.awaitable = call_found(other, unbound, stack.data(), npositional, kwnames);
    return call;
}

template <typename... A>
OwnCall own(PyObject* self, const Name& name, const FunctionDef& def, const A&... args) {
    return own_kw(self, name, def, sizeof...(A), nullptr, args...);
}

// A new coroutine object running `def.async` over the bound arguments (kept alive by it).
Object make_coroutine(const FunctionDef& def, PyObject* name, PyObject* qualname, Args args);

void init_coroutine_types();

}  // namespace rt
