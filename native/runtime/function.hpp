// Our function object: what every method of the module is. It binds to instances as a
// Python function does, is called through vectorcall, checks and binds its arguments with
// the module's exact messages, and for an asynchronous method returns a new coroutine.
#pragma once

#include "runtime/api.hpp"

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

// The bound arguments as the body sees them: borrowed, `self` first.
using Args = PyObject* const*;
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
};

// A new function object for `def`, whose __module__ is `module_name`.
Object make_function(const FunctionDef& def, PyObject* module_name);

// TypeError "Expected %s, got %.200s" unless `value` is exactly the expected type or None.
void check_result(Returns returns, PyObject* value);

void init_function_type();

}  // namespace rt
