// Our function object: what every method of the module is. It binds to instances as a
// Python function does, is called through vectorcall, checks and binds its arguments with
// the module's exact messages, and for an asynchronous method returns a new coroutine.
#pragma once

#include "runtime/calls.hpp"

#include <array>
#include <vector>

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
    std::vector<Param> params;  // `self` included
    const char* doc;
    const char* return_annotation = nullptr;
    Returns returns = Returns::Any;
    PlainBody plain = nullptr;
    AsyncBody async = nullptr;
    const char* file = "";
    int line = 0;

    // What binding checks, worked out from `params` on first use: the exact type each
    // parameter takes (null: anything) and, as bits, which ones also take None and which
    // bind a truth value.
    struct Checks {
        bool ready = false;
        unsigned none_too = 0;
        unsigned truth = 0;
        std::array<PyTypeObject*, kMaxParams> exact{};
    };
    mutable Checks checks{};
};

// A new function object for `def`, whose __module__ is `module_name`.
Object make_function(const FunctionDef& def, PyObject* module_name);

// TypeError "Expected %s, got %.200s" unless `value` is exactly the expected type or None.
void check_result(Returns returns, PyObject* value);

// Binds a vectorcall's arguments to `def`'s parameters with the messages of a call: counts,
// keywords, defaults, truth values and exact types. The result borrows from `args`.
Args bind(const FunctionDef& def, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Runs a plain (not asynchronous) body over bound arguments as calling the function does:
// the result checked, and a traceback entry added when it fails.
Object run_plain(const FunctionDef& def, Args bound);

// The attribute `name` of `self` when it is the function object made for `def`, looked up
// as a method call looks it up; otherwise null, with *other set to what the lookup found
// (a new reference; *unbound true when it still needs `self` as first argument), to be
// called with call_found().
Object own_method(PyObject* self, const Name& name, const FunctionDef& def, Object* other,
                  bool* unbound);

// self.<name>(args...) for a plain method: while the attribute is the function made for
// `def`, its body runs directly (same checks, result and traceback as a call).
template <typename... A>
Object call_own(PyObject* self, const Name& name, const FunctionDef& def, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{self, detail::raw(args)...};
    Object other;
    bool unbound = false;
    if (Object function = own_method(self, name, def, &other, &unbound)) {
        return run_plain(def, bind(def, stack.data(), stack.size(), nullptr));
    }
    return call_found(other, unbound, stack.data(), sizeof...(A), nullptr);
}

// The function object's current __name__ and __qualname__ (borrowed); `function` is one of ours.
std::pair<PyObject*, PyObject*> function_names(PyObject* function);

// True when `obj` is our function object made for `def`.
bool is_function_for(PyObject* obj, const FunctionDef& def) noexcept;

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
