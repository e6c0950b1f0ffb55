/*
 * Implements the function object that each method of the module is: a collector-tracked Python
 * object that points at its FunctionDef and holds the attributes Python code reads. A call enters
 * function_vectorcall, which holds one recursion level and binds the arguments. Binding takes
 * bind's fast path or else goes through bind_any, bind_into and check_bound. An asynchronous def
 * then gets a new coroutine; a plain one runs through run_body, which checks the result and adds a
 * traceback entry on failure. Failures travel as C++ Error exceptions with the Python error
 * already set. make_function keeps only a pointer to the def, so the def must outlive every
 * function made from it.
 */
#include "runtime/function.hpp"

#include "runtime/containers.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/text.hpp"

#include <array>
#include <bit>
#include <string>

namespace rt {

namespace {

// Layout of the object. vectorcall must stay where tp_vectorcall_offset points. Every PyObject*
// field holds an owned reference or null; def is borrowed.
struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;      // tuple or None
    PyObject* annotations;   // dict
    // Null until get_is_coroutine first runs, then cached for the object's life.
    PyObject* is_coroutine;  // computed on first access
    PyObject* dict;
    PyObject* weakreflist;
};

Function* as_function(PyObject* o) {
    return reinterpret_cast<Function*>(o);
}

// --- argument binding -------------------------------------------------------------------

[[noreturn]] void count_error(const FunctionDef& def, bool too_many, Py_ssize_t given) {
    // Builds the arity message. For params (self, name, extras=None), max is 3 and min is 2. Four
    // given reports "at most 3 positional arguments (4 given)"; a missing name reports "at least
    // 2". With no defaults the word is "exactly". The count shown is the positional one, even when
    // keywords filled some parameters.
    Py_ssize_t max = static_cast<Py_ssize_t>(def.params.size());
    Py_ssize_t min = 0;
    for (const Param& p : def.params) min += p.fallback == Default::Required;
    const char* how = min == max ? "exactly" : (too_many ? "at most" : "at least");
    Py_ssize_t expected = too_many ? max : min;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 def.name, how, expected, expected == 1 ? "" : "s", given);
    throw Error{};
}

// Reached only for Str, List and Set, since check_type returns early when builtin_type gives null.
const char* type_name(Type t) {
    switch (t) {
        case Type::Str:
            return "str";
        case Type::List:
            return "list";
        case Type::Set:
            return "set";
        default:
            return "object";
    }
}

inline PyTypeObject* builtin_type(Type t) {
    switch (t) {
        case Type::Str:
            return &PyUnicode_Type;
        case Type::List:
            return &PyList_Type;
        case Type::Set:
            return &PySet_Type;
        default:
            return nullptr;
    }
}

// Raises only when the value fails its test: not exactly the type, and not None under a None
// default. A subclass instance gets a message of its own. When called from check_bound the test
// has already failed, so this always throws there.
void check_type(const Param& p, PyObject* value) {
    PyTypeObject* expected = builtin_type(p.type);
    if (!expected || Py_TYPE(value) == expected) return;
    if (value == Py_None && p.fallback == Default::None) return;
    if (PyObject_TypeCheck(value, expected)) {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s). "
                     "Subclasses of built-in types are not accepted.",
                     p.name, type_name(p.type), Py_TYPE(value)->tp_name);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
                     type_name(p.type), Py_TYPE(value)->tp_name);
    }
    throw Error{};
}

void check_bound(const FunctionDef& def, PyObject** bound);

// Fills bound[0..n) with borrowed references: positional, then keywords, then defaults.
void bind_into(const FunctionDef& def, PyObject* const* args, size_t nargsf, PyObject* kwnames,
               PyObject** bound) {
    // bound must arrive all null: a null slot is what marks a parameter not yet given.
    const Py_ssize_t n = static_cast<Py_ssize_t>(def.params.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Checked before any write, since bound holds only n slots (n <= kMaxParams).
    if (nargs > n) count_error(def, true, nargs);
    if (nargs == n && !kwnames) {  // every parameter given by position: nothing to fill in
        for (Py_ssize_t i = 0; i < n; ++i) bound[i] = args[i];
        check_bound(def, bound);
        return;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Keyword values follow the positional ones in args, so keyword k is at args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
            throw Error{};
        }
        Py_ssize_t index = -1;
        // A linear search by name; n is at most kMaxParams.
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, def.params[i].name) == 0) {
                index = i;
                break;
            }
        }
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name,
                         key);
            throw Error{};
        }
        // Also catches a keyword naming a parameter already given by position, e.g. f(self, "a",
        // name="b") where name is parameter 1.
        if (bound[index]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         def.name, key);
            throw Error{};
        }
        bound[index] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        switch (def.params[i].fallback) {
            case Default::Required:
                // count_error never returns, so this case does not fall through into None.
                count_error(def, false, nargs);
            case Default::None:
                bound[i] = Py_None;
                break;
            case Default::False:
                bound[i] = Py_False;
                break;
        }
    }
    check_bound(def, bound);
}

// Truth values first, then the type tests, each in parameter order. One pass finds the
// values that fail their type test: usually none.
void check_bound(const FunctionDef& def, PyObject** bound) {
    const size_t n = def.params.size();
    // One bit per parameter; kMaxParams of 6 fits in an unsigned.
    unsigned wrong = 0;
    for (size_t i = 0; i < n; ++i) {
        const Param& p = def.params[i];
        PyTypeObject* expected = builtin_type(p.type);
        if (expected && Py_TYPE(bound[i]) != expected &&
            !(bound[i] == Py_None && p.fallback == Default::None)) {
            // Recorded before the truth-value pass below rewrites any slot. The condition matches
            // check_type's, so each set bit is a real failure.
            wrong |= 1u << i;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        if (def.params[i].type != Type::Bool) continue;
        if (bound[i] != Py_True && bound[i] != Py_False) {
            bound[i] = truthy(bound[i]) ? Py_True : Py_False;
        }
    }
    if (wrong) {
        // The lowest set bit is the first failing parameter. For wrong = 0b0110 this is parameter
        // 1, so its error is the one raised.
        const int i = std::countr_zero(wrong);
        check_type(def.params[i], bound[i]);
    }
}

// run_plain(), inlined where a call of ours enters: a chain of our calls nesting in each
// other then costs one frame less of C stack per level.
[[gnu::always_inline]] inline Object run_body(const FunctionDef& def, const Args& bound) {
    // Only Error is caught. The entry names this def, and rethrowing lets callers add their own
    // entries.
    try {
        Object result = def.plain(bound);
        check_result(def.returns, result);
        return result;
    } catch (const Error&) {
        add_traceback_entry(def.qualname, def.file, def.line);
        throw;
    }
}

// A call of an asynchronous method makes its coroutine here, apart: the frame of a plain
// call, which nests as our functions call each other, then carries none of it.
[[gnu::noinline]] PyObject* start_coroutine(Function* fn, PyObject* const* args, size_t nargsf,
                                            PyObject* kwnames) {
    const FunctionDef& def = *fn->def;
    // The coroutine's reference passes to the caller. The body does not run until the coroutine is
    // driven.
    return make_coroutine(def, fn->name, fn->qualname, bind(def, args, nargsf, kwnames)).release();
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    // Held for the whole call, body included. When refused, RecursionError is set and the call
    // returns null.
    RecursionLevel level(kCallRecursion);
    if (!level) return nullptr;
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Function* fn = as_function(callable);
        const FunctionDef& def = *fn->def;
        if (def.async) return start_coroutine(fn, args, nargsf, kwnames);
        return run_body(def, bind(def, args, nargsf, kwnames)).release();
    });
}

// --- the type -------------------------------------------------------------------------

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Looked up on the class it gives the function itself; on an instance, a bound method.
    if (obj == nullptr) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->is_coroutine);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->is_coroutine);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracked first, so the collector never traverses an object whose fields are being cleared.
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_function(self)->qualname);
}

int set_name(PyObject* self, PyObject* value, void*) {
    return set_string_slot(&as_function(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string_slot(&as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_is_coroutine(PyObject* self, void*) {
    Function* f = as_function(self);
    // Computed once. For an async def, the asyncio marker is used; if it cannot be imported, True
    // stands in and the import error is cleared.
    if (!f->is_coroutine) {
        PyObject* marker = nullptr;
        if (f->def->async) {
            // asyncio recognises coroutine functions by this marker object.
            PyObject* mod = PyImport_ImportModule("asyncio.coroutines");
            if (mod) {
                marker = PyObject_GetAttrString(mod, "_is_coroutine");
                Py_DECREF(mod);
            }
            if (!marker) {
                PyErr_Clear();
                marker = Py_NewRef(Py_True);
            }
        } else {
            marker = Py_NewRef(Py_False);
        }
        f->is_coroutine = marker;
    }
    return Py_NewRef(f->is_coroutine);
}

// The parameter list for inspect.signature, e.g. "(self, name, extras=None)".
PyObject* get_text_signature(PyObject* self, void*) {
    std::string text = "(";
    bool first = true;
    for (const Param& p : as_function(self)->def->params) {
        if (!first) text += ", ";
        first = false;
        text += p.name;
        if (p.fallback == Default::None) text += "=None";
        if (p.fallback == Default::False) text += "=False";
    }
    text += ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None. __module__ and __doc__ can be assigned; __defaults__ and
// __annotations__ cannot.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Function, defaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Function, annotations), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// g++ before 13 reports the slots that designated initializers leave out of a type
// object as missing; they are meant to be zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_setattro = PyObject_GenericSetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(Function, weakreflist),
    .tp_members = function_members,
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};
#pragma GCC diagnostic pop

}  // namespace

void check_result(Returns returns, PyObject* value) {
    // None passes for any declared result. Past this line, returns is Str or List.
    if (returns == Returns::Any || value == Py_None) return;
    PyTypeObject* expected = returns == Returns::Str ? &PyUnicode_Type : &PyList_Type;
    if (Py_TYPE(value) == expected) return;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s",
                 returns == Returns::Str ? "str" : "list", Py_TYPE(value)->tp_name);
    throw Error{};
}

Object run_plain(const FunctionDef& def, const Args& bound) {
    return run_body(def, bound);
}

Args bind_any(const FunctionDef& def, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Value-initialised, so every slot starts null as bind_into requires.
    Args bound;
    bind_into(def, args, nargsf, kwnames, bound.items.data());
    return bound;
}

std::pair<PyObject*, PyObject*> function_names(PyObject* function) {
    return {as_function(function)->name, as_function(function)->qualname};
}

bool is_function_for(PyObject* obj, const FunctionDef& def) noexcept {
    // Both the exact type and the def's address must match. Another function with an equal
    // definition at a different address does not count.
    return Py_TYPE(obj) == &FunctionType && as_function(obj)->def == &def;
}

namespace detail {
// Each thread gets its own block, made on its first call.
[[gnu::noinline]] ThreadLevels& thread_levels() noexcept {
    static thread_local ThreadLevels levels;
    return levels;
}
}  // namespace detail

void init_function_type() {
    require(PyType_Ready(&FunctionType));
}

Object make_function(const FunctionDef& def, PyObject* module_name) {
    Object name = from_utf8(def.name);
    Object qualname = from_utf8(def.qualname);
    // A def with no doc gets None as __doc__.
    Object doc = def.doc ? from_utf8(def.doc) : none();
    Object annotations = new_dict();
    Object defaults = none();
    Object default_values = new_list();
    // Defaults keep parameter order. For (self, name, extras=None, quiet=False) they are (None,
    // False). Annotations hold only the parameters that declare one.
    for (const Param& p : def.params) {
        if (p.annotation) set_item(annotations, from_utf8(p.name), from_utf8(p.annotation));
        if (p.fallback == Default::None) append(default_values, Py_None);
        if (p.fallback == Default::False) append(default_values, Py_False);
    }
    if (def.return_annotation) {
        set_item(annotations, from_utf8("return"), from_utf8(def.return_annotation));
    }
    // __defaults__ stays None when no parameter has a default, as for a Python function.
    if (PyList_GET_SIZE(default_values.get()) > 0) defaults = ref(PyList_AsTuple(default_values));

    // Every attribute object is built before this allocation, so a failure while building them
    // leaves no half-made function behind.
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) throw Error{};
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(module_name);
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->annotations = annotations.release();
    f->is_coroutine = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    // Tracked only after every field is set, so traverse and clear never read an unset slot.
    PyObject_GC_Track(f);
    return Object::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace rt
