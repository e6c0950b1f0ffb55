// Thin checked wrappers over the C API used by the domain code: calls, attributes,
// module globals, messages and logging. Everything throws Error on failure.
#pragma once

#include "runtime/object.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <new>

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

// An interned identifier created once at module initialisation and kept for the process.
// It also remembers what the last look-ups under it found (global(), lookup_method(),
// getattr()), for reuse while nothing they depend on has changed.
class Name {
  public:
    explicit Name(const char* text) noexcept : text_(text) {}
    void init() {
        object_ = PyUnicode_InternFromString(text_);
        if (!object_) throw Error{};
    }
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

    // The type on which the name was last found to be nothing that intercepts setting it
    // (no descriptor with a __set__): its instances keep the attribute in their own
    // dictionary.
    mutable TypeSeen plain_on;

  private:
    const char* text_;
    PyObject* object_ = nullptr;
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

// obj.name as the instance's own dictionary answers it, where the generic look-up would
// read it there (no data descriptor of that name on the type); else null, and only the
// full look-up can tell.
PyObject* instance_attribute(PyObject* obj, const Name& name);

inline Object getattr(PyObject* obj, PyObject* name) {
    return ref(PyObject_GetAttr(obj, name));
}
inline Object getattr(PyObject* obj, const Name& name) {
    if constexpr (compat::kSeparateInstanceDict) {
        if (PyObject* value = instance_attribute(obj, name)) return Object::steal(value);
    }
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

inline Object from_utf8(const char* text) {
    return ref(PyUnicode_FromString(text));
}
// An identifier as the compiler makes it: interned, so that namespace look-ups by an
// interned name find it by identity.
inline Object identifier(const char* text) {
    return ref(PyUnicode_InternFromString(text));
}
inline Object integer(Py_ssize_t n) {
    return ref(PyLong_FromSsize_t(n));
}

namespace detail {
// One piece of a message: ASCII text, or a value rendered as str(value).
class Piece {
  public:
    template <size_t N>
    Piece(const char (&ascii)[N]) noexcept : ascii_(ascii), size_(N - 1) {}
    Piece(Py_ssize_t number) noexcept : ascii_(digits_) {
        auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, number);
        (void)ec;  // 24 characters hold any Py_ssize_t
        size_ = end - digits_;
    }
    Piece(PyObject* value) : ascii_(nullptr) {
        if (PyUnicode_CheckExact(value)) {
            text_ = value;
        } else {
            owned_ = ref(PyObject_Str(value));
            text_ = owned_;
        }
        require(PyUnicode_READY(text_));
        size_ = PyUnicode_GET_LENGTH(text_);
    }
    Piece(const Object& value) : Piece(value.get()) {}
    Piece(const Piece&) = delete;

    Py_ssize_t size() const noexcept { return size_; }
    Py_UCS4 max_char() const noexcept { return text_ ? PyUnicode_MAX_CHAR_VALUE(text_) : 127; }
    void write(PyObject* out, Py_ssize_t at) const {
        const int kind = PyUnicode_KIND(out);
        if (!text_) {
            if (kind == PyUnicode_1BYTE_KIND) {
                memcpy(PyUnicode_1BYTE_DATA(out) + at, ascii_, static_cast<size_t>(size_));
                return;
            }
            void* data = PyUnicode_DATA(out);
            for (Py_ssize_t i = 0; i < size_; ++i) {
                PyUnicode_WRITE(kind, data, at + i, static_cast<unsigned char>(ascii_[i]));
            }
            return;
        }
        if (kind == PyUnicode_KIND(text_)) {  // same width: the code units copy as they are
            memcpy(static_cast<char*>(PyUnicode_DATA(out)) + at * kind, PyUnicode_DATA(text_),
                   static_cast<size_t>(size_ * kind));
            return;
        }
        if (PyUnicode_CopyCharacters(out, at, text_, 0, size_) < 0) throw Error{};
    }

  private:
    const char* ascii_;
    PyObject* text_ = nullptr;
    Object owned_;
    Py_ssize_t size_ = 0;
    char digits_[24];  // written only for a number
};

inline Object join_pieces(const Piece* pieces, size_t count) {
    Py_ssize_t size = 0;
    Py_UCS4 max_char = 127;
    for (const Piece* p = pieces; p != pieces + count; ++p) {
        size += p->size();
        if (p->max_char() > max_char) max_char = p->max_char();
    }
    Object out = ref(PyUnicode_New(size, max_char));
    Py_ssize_t at = 0;
    for (const Piece* p = pieces; p != pieces + count; ++p) {
        p->write(out, at);
        at += p->size();
    }
    return out;
}
}  // namespace detail

// A message joined from fixed ASCII fragments, numbers and values in their str() form,
// rendered left to right: the elements of a braced list are evaluated in order (the
// arguments of a call are not), so each value's str() runs in message order.
template <typename... P>
Object text(P&&... parts) {
    const detail::Piece pieces[] = {detail::Piece(std::forward<P>(parts))...};
    return detail::join_pieces(pieces, sizeof...(P));
}

// format(value, ""): how an f-string without a format specification renders a value.
Object format_plain(PyObject* value);

// sorted(iterable), as a new list.
inline Object sorted_list(PyObject* iterable) {
    Object items = ref(PySequence_List(iterable));
    require(PyList_Sort(items));
    return items;
}
// The item at `index` of a list that only we hold, moved out: None takes its place.
inline Object take_item(PyObject* list, Py_ssize_t index) noexcept {
    PyObject* item = PyList_GET_ITEM(list, index);
    PyList_SET_ITEM(list, index, Py_NewRef(Py_None));
    return Object::steal(item);
}
// sequence[0], as subscription finds it; read directly from a non-empty exact list.
inline Object first_of(PyObject* sequence) {
    if (PyList_CheckExact(sequence) && PyList_GET_SIZE(sequence) > 0) {
        return Object::borrow(PyList_GET_ITEM(sequence, 0));
    }
    Object zero = ref(PyLong_FromLong(0));
    return ref(PyObject_GetItem(sequence, zero));
}
inline Object new_list() {
    return ref(PyList_New(0));
}
inline Object new_dict() {
    return ref(PyDict_New());
}
inline Object new_set() {
    return ref(PySet_New(nullptr));
}
inline void append(PyObject* list, PyObject* item) {
    require(PyList_Append(list, item));
}
inline void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    require(PyDict_SetItem(dict, key, value));
}
inline void set_add(PyObject* set, PyObject* item) {
    require(PySet_Add(set, item));
}
inline bool contains(PyObject* container, PyObject* item) {
    int r = PySequence_Contains(container, item);
    require(r);
    return r != 0;
}
template <typename... A>
Object tuple(const A&... items) {
    Object t = ref(PyTuple_Pack(sizeof...(A), detail::raw(items)...));
    // A tuple of objects the collector does not track needs no tracking either; the
    // collector would find that out itself at its next pass (as it does for every tuple).
    if ((!PyObject_IS_GC(detail::raw(items)) && ...)) PyObject_GC_UnTrack(t);
    return t;
}

// Walks any iterable inside a coroutine body, where a callback cannot await: lists and
// tuples by index (seeing items appended meanwhile), anything else through iter().
class Iterate {
  public:
    explicit Iterate(PyObject* iterable) {
        if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
            sequence_ = Object::borrow(iterable);
        } else {
            iterator_ = ref(PyObject_GetIter(iterable));
        }
    }
    // The next item, or a null Object at the end.
    Object next() {
        if (sequence_) {
            if (index_ < PySequence_Fast_GET_SIZE(sequence_.get())) {
                return Object::borrow(PySequence_Fast_GET_ITEM(sequence_.get(), index_++));
            }
            return Object();
        }
        if (PyObject* item = PyIter_Next(iterator_)) return Object::steal(item);
        if (PyErr_Occurred()) throw Error{};
        return Object();
    }
    // The reference that the walk holds, for keep_visible() in a coroutine body.
    PyObject** slot() noexcept { return sequence_ ? sequence_.slot() : iterator_.slot(); }

  private:
    Object sequence_;
    Object iterator_;
    Py_ssize_t index_ = 0;
};

// `a, b = value`, with the interpreter's messages.
std::pair<Object, Object> unpack2(PyObject* value);

// True when the pending exception is an instance of `cls` (any object: a non-class
// never matches).
bool pending_matches(PyObject* cls) noexcept;

// type(name, (), namespace): the namespace is built by the caller in class-body order.
Object make_class(const char* name, PyObject* ns);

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

// --- module globals -------------------------------------------------------------------

// The namespace that the module's functions read their globals from.
void set_module_namespace(PyObject* module_dict, PyObject* builtins_dict);
PyObject* module_namespace() noexcept;

// A module-level name, looked up at each use: the module's namespace, then the
// builtins, else NameError as Python raises it.
Object global(PyObject* name);
// The same for one of our names; what the namespace answered is reused while the
// namespace has not changed since.
Object global(const Name& name);

// dict[name], or null when the dictionary has no such key; what the dictionary answered is
// reused while it has not changed since. Borrowed.
PyObject* item(PyObject* dict, const Name& name);

// logger.<level>(message), with the module global `logger` looked up afresh.
void log(const Name& level, PyObject* message);

// Adds a traceback entry naming a function of this module to the pending exception.
void add_traceback_entry(const char* qualname, const char* file, int line) noexcept;

}  // namespace rt
