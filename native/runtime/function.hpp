// Our function object: what every method of the module is. It binds to instances as a
// Python function does, is called through vectorcall, checks and binds its arguments with
// the module's exact messages, and for an asynchronous method returns a new coroutine.
#pragma once

#include "runtime/calls.hpp"
#include "runtime/stack.hpp"

#include <array>
#include <initializer_list>

namespace rt {

class Async;

// Parameter type checks. Str/List/Set accept exactly that built-in type (and None when
// the default is None); Bool accepts anything and binds its truth value.
enum class Type : unsigned char { Any, Str, List, Set, Bool };
enum class Default : unsigned char { Required, None, False };
// Result checks: exactly a str / a list, or None.
enum class Returns : unsigned char { Any, Str, List };

struct Param {
    const char* name;
    Type type = Type::Any;
    Default fallback = Default::Required;
    const char* annotation = nullptr;
};

inline constexpr int kMaxParams = 6;

namespace detail {
// Called only while a definition with too many parameters is compiled, where it is the
// error the compiler reports.
inline void function_has_more_parameters_than_kMaxParams() {}
}  // namespace detail

// A function's parameters, `self` included: at most kMaxParams, as binding fills a fixed
// array. Built only at compile time, so that a definition with more does not compile.
class Params {
  public:
    consteval Params(std::initializer_list<Param> list) {
        if (list.size() > kMaxParams) detail::function_has_more_parameters_than_kMaxParams();
        for (const Param& p : list) items_[count_++] = p;
    }
    size_t size() const noexcept { return count_; }
    const Param& operator[](size_t i) const noexcept { return items_[i]; }
    const Param* begin() const noexcept { return items_.data(); }
    const Param* end() const noexcept { return items_.data() + count_; }

    // True when values for every parameter, in order, pass binding's checks as they are:
    // each typed value is exactly its type (or None where that is the default) and each
    // truth value is already True or False. Reads nothing but the values' identity and type.
    bool accept_as_given(PyObject* const* values) const noexcept {
        for (size_t i = 0; i < count_; ++i) {
            PyObject* v = values[i];
            const Param& p = items_[i];
            switch (p.type) {
                case Type::Any:
                    continue;
                case Type::Bool:
                    if (v == Py_True || v == Py_False) continue;
                    return false;
                case Type::Str:
                    if (PyUnicode_CheckExact(v)) continue;
                    break;
                case Type::List:
                    if (PyList_CheckExact(v)) continue;
                    break;
                case Type::Set:
                    if (Py_TYPE(v) == &PySet_Type) continue;
                    break;
            }
            if (v != Py_None || p.fallback != Default::None) return false;
        }
        return true;
    }

  private:
    std::array<Param, kMaxParams> items_{};
    size_t count_ = 0;
};

// The bound arguments as the body sees them: borrowed, `self` first. Passed by value, so
// that a coroutine body holds its own copy in its frame, wherever the caller kept them.
struct Args {
    std::array<PyObject*, kMaxParams> items{};
    PyObject* operator[](size_t i) const noexcept { return items[i]; }
};
using PlainBody = Object (*)(Args);
using AsyncBody = Async (*)(Args);

struct FunctionDef {
    const char* name;
    const char* qualname;
    Params params;  // `self` included
    const char* doc;
    const char* return_annotation = nullptr;
    Returns returns = Returns::Any;
    PlainBody plain = nullptr;
    AsyncBody async = nullptr;
    const char* file = "";
    int line = 0;
};

// A new function object for `def`, whose __module__ is `module_name`.
Object make_function(const FunctionDef& def, PyObject* module_name);

// TypeError "Expected %s, got %.200s" unless `value` is exactly the expected type or None.
void check_result(Returns returns, PyObject* value);

// bind() for every call but one that gives each parameter by position, a value that
// passes as it is: counts, keywords, defaults, truth values and exact types, with the
// messages of a call.
Args bind_any(const FunctionDef& def, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Binds a vectorcall's arguments to `def`'s parameters with the messages of a call: counts,
// keywords, defaults, truth values and exact types. The result borrows from `args`.
inline Args bind(const FunctionDef& def, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const size_t n = def.params.size();
    if (!kwnames && static_cast<size_t>(PyVectorcall_NARGS(nargsf)) == n &&
        def.params.accept_as_given(args)) {
        Args bound;
        for (size_t i = 0; i < n; ++i) bound.items[i] = args[i];
        return bound;
    }
    return bind_any(def, args, nargsf, kwnames);
}

namespace detail {
// What RecursionLevel keeps per thread.
struct ThreadLevels {
    int depth = 0;  // our own levels, where compat::kOwnRecursionDepth
    StackLimit stack;
};
// The calling thread's block. Declared const (as the C library declares errno's location),
// so that the compiler asks once per function instead of once per use.
[[gnu::const]] ThreadLevels& thread_levels() noexcept;
}  // namespace detail

// One level of the interpreter's recursion, held while one of our functions is called or
// one of our coroutines takes a step. Calls between our own functions nest as calls of
// Python functions do, so an endless chain of them raises RecursionError at the recursion
// limit instead of running out of C stack. Py_EnterRecursiveCall guards the C stack on every
// version; where it no longer counts against the recursion limit, a count of our own levels
// on this thread is held to it. Neither knows how large the thread's stack is: a level is
// also refused when the thread's real stack is nearly used up (see StackLimit). False when
// the level was refused, with RecursionError set.
class RecursionLevel {
  public:
    // `where` ends the interpreter's message, "maximum recursion depth exceeded<where>".
    explicit RecursionLevel(const char* where) noexcept {
        detail::ThreadLevels& thread = detail::thread_levels();
        if (thread.stack.reached()) [[unlikely]] {
            PyErr_Format(PyExc_RecursionError,
                         "maximum recursion depth exceeded%s (the thread's C stack is nearly "
                         "used up)",
                         where);
            return;
        }
        if constexpr (compat::kOwnRecursionDepth) {
            if (thread.depth >= Py_GetRecursionLimit()) {
                PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
                return;
            }
        }
        if (Py_EnterRecursiveCall(where) != 0) return;
        entered_ = true;
        if constexpr (compat::kOwnRecursionDepth) ++thread.depth;
    }
    ~RecursionLevel() {
        if (!entered_) return;
        if constexpr (compat::kOwnRecursionDepth) --detail::thread_levels().depth;
        Py_LeaveRecursiveCall();
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
    explicit operator bool() const noexcept { return entered_; }

  private:
    bool entered_ = false;
};

// The level of a call of one of our functions, in the interpreter's words for a call.
inline constexpr const char* kCallRecursion = " while calling a Python object";

// Runs a plain (not asynchronous) body over bound arguments as calling the function does:
// the result checked, and a traceback entry added when it fails.
Object run_plain(const FunctionDef& def, const Args& bound);

// True when `obj` is our function object made for `def`.
bool is_function_for(PyObject* obj, const FunctionDef& def) noexcept;

// The attribute `name` of `self` when it is the function object made for `def`, looked up
// as a method call looks it up; otherwise null, with *other set to what the lookup found
// (a new reference; *unbound true when it still needs `self` as first argument), to be
// called with call_found().
inline Object own_method(PyObject* self, const Name& name, const FunctionDef& def, Object* other,
                         bool* unbound) {
    PyObject* found = nullptr;
    const int is_unbound = lookup_method(self, name, &found);
    if (!found) throw Error{};
    if (is_unbound && is_function_for(found, def)) return Object::steal(found);
    *other = Object::steal(found);
    *unbound = is_unbound != 0;
    return Object();
}

// self.<name>(args...) for a plain method: while the attribute is the function made for
// `def`, its body runs directly (same checks, result and traceback as a call).
template <typename... A>
Object call_own(PyObject* self, const Name& name, const FunctionDef& def, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{self, detail::raw(args)...};
    Object other;
    bool unbound = false;
    if (Object function = own_method(self, name, def, &other, &unbound)) {
        RecursionLevel level(kCallRecursion);
        if (!level) throw Error{};
        return run_plain(def, bind(def, stack.data(), stack.size(), nullptr));
    }
    return call_found(other, unbound, stack.data(), sizeof...(A), nullptr);
}

// The function object's current __name__ and __qualname__ (borrowed); `function` is one of ours.
std::pair<PyObject*, PyObject*> function_names(PyObject* function);

void init_function_type();

// Setter of a __name__/__qualname__ slot: a str, or TypeError as the interpreter words it.
inline int set_string_slot(PyObject** slot, PyObject* value, const char* what) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

}  // namespace rt
