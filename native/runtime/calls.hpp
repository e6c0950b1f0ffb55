// Calls, attribute look-ups and what look-ups remember (rt::Name), over the C API.
// Everything throws Error on failure.
#pragma once

#include "runtime/object.hpp"

#include <array>
#include <initializer_list>

namespace rt {

namespace detail {
inline PyObject* raw(PyObject* p) noexcept {
    return p;
}
inline PyObject* raw(const Object& o) noexcept {
    return o.get();
}
}  // namespace detail

// A type as a look-up saw it: what the look-up found there stands while the type keeps this
// valid version tag (see compat::kLookupTags).
struct TypeSeen {
    PyTypeObject* type = nullptr;
    unsigned tag = 0;
    static TypeSeen of(PyTypeObject* t) noexcept { return {t, compat::type_tag(t)}; }
    bool still(PyTypeObject* t) const noexcept {
        return type == t && tag != 0 && tag == compat::type_tag(t);
    }
};

// An interned identifier, defined at namespace scope and interned with every other Name by
// intern_all() when the module initialises; kept for the process. It also remembers what
// the last look-ups under it found (global(), item(), lookup_method()), for reuse while
// nothing they depend on has changed.
class Name {
  public:
    explicit Name(const char* text) noexcept : text_(text), next_(all_) { all_ = this; }
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    // Interns every Name defined so far: all are, before the module initialises.
    static void intern_all();
    operator PyObject*() const noexcept { return object_; }
    const char* text() const noexcept { return text_; }

    // What global() or item() last found for the name, and the version tag of the
    // dictionary it was found in (see compat::kLookupTags). Tags are never reused, so one
    // names both the dictionary and its contents.
    struct Found {
        uint64_t tag = 0;
        PyObject* value = nullptr;  // borrowed: the dictionary holds it while the tag stands
    };
    mutable Found found;

    // The unbound method that lookup_method() last found under the name, with the type
    // and the instance dictionary (and its version tag) it was found in.
    struct FoundMethod {
        TypeSeen type;
        PyObject* dict = nullptr;
        uint64_t dict_tag = 0;
        PyObject* method = nullptr;  // borrowed: the type holds it while its tag stands
    };
    mutable FoundMethod found_method;

  private:
    const char* text_;
    mutable PyObject* object_ = nullptr;  // set once, by intern_all()
    const Name* next_;
    static inline const Name* all_ = nullptr;  // the Names defined so far, last first
};

// f(args...) through vectorcall.
template <typename... A>
Object call(PyObject* callable, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{nullptr, detail::raw(args)...};
    return ref(PyObject_Vectorcall(callable, stack.data() + 1,
                                   sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// f(*positional, **dict(zip(kwnames, keywords))); the keyword values follow the
// positional ones in `args`, kwnames is a tuple of interned names.
template <typename... A>
Object call_kw(PyObject* callable, size_t npositional, PyObject* kwnames, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{nullptr, detail::raw(args)...};
    return ref(PyObject_Vectorcall(callable, stack.data() + 1,
                                   npositional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// obj.name as a method call looks it up: 1 with *method (a new reference) an unbound
// method that needs `obj` as first argument, 0 with *method the attribute itself, or with
// *method null on error. Where the last look-up of the name found an unbound method for the
// same type and instance dictionary, and neither has changed since, that finding is reused
// (see compat::kLookupTags).
int lookup_method(PyObject* obj, const Name& name, PyObject** method);

// Calls what lookup_method() found: stack[0] is `obj`, followed by `npositional` positional
// arguments and the values of `kwnames`; `obj` goes first only to an unbound method.
Object call_found(PyObject* found, bool unbound, PyObject** stack, size_t npositional,
                  PyObject* kwnames);

// obj.name(args...), looked up on obj at each call. A method found on the type (our own
// function objects are method descriptors too) is called without a bound method.
template <typename... A>
Object call_method(PyObject* obj, const Name& name, const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{obj, detail::raw(args)...};
    PyObject* found = nullptr;
    int unbound = lookup_method(obj, name, &found);
    Object method = ref(found);
    return call_found(method, unbound != 0, stack.data(), sizeof...(A), nullptr);
}

template <typename... A>
Object call_method_kw(PyObject* obj, PyObject* name, size_t npositional, PyObject* kwnames,
                      const A&... args) {
    std::array<PyObject*, sizeof...(A) + 1> stack{obj, detail::raw(args)...};
    return ref(PyObject_VectorcallMethod(
        name, stack.data(), (npositional + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

inline Object getattr(PyObject* obj, PyObject* name) {
    return ref(PyObject_GetAttr(obj, name));
}
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    require(PyObject_SetAttr(obj, name, value));
}

// obj.<name> = value for each pair, in order, as setattr() does it. Where the instance has
// a dictionary of its own and its type intercepts none of the names (the generic setattr,
// no data descriptor), they are written straight into that dictionary.
void set_attributes(PyObject* obj, std::initializer_list<std::pair<const Name&, PyObject*>> items);

inline bool truthy(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    require(r);
    return r != 0;
}

inline bool is_instance(PyObject* obj, PyObject* cls) {
    int r = PyObject_IsInstance(obj, cls);
    require(r);
    return r != 0;
}

// type(name, (), namespace): the namespace is built by the caller in class-body order.
Object make_class(const char* name, PyObject* ns);

}  // namespace rt
