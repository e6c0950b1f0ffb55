#include "runtime/calls.hpp"

#include "runtime/containers.hpp"
#include "runtime/text.hpp"

namespace rt {

void Name::intern_all() {
    for (const Name* n = all_; n; n = n->next_) {
        if (n->object_) continue;
        PyObject* interned = PyUnicode_InternFromString(n->text_);
        if (!interned) throw Error{};
        n->object_ = interned;
    }
}

namespace {
uint64_t tag_of(PyObject* dict) noexcept {
    return dict ? compat::dict_tag(dict) : 0;
}

// True when nothing on the type under `name` intercepts setting it (no descriptor with a
// __set__), which also leaves reading it to the instance dictionary where that has it.
bool plain_attribute(PyTypeObject* type, const Name& name) {
    PyObject* descriptor = compat::type_lookup(type, name);
    return !descriptor || !Py_TYPE(descriptor)->tp_descr_set;
}

// lookup_method() when the last finding under `name` does not stand: the interpreter's own
// look-up, remembered when it found an unbound method where a finding can be reused.
[[gnu::noinline]] int lookup_method_afresh(PyObject* obj, const Name& name, PyObject** method,
                                           bool cacheable) {
    int unbound = compat::get_method(obj, name, method);
    if (unbound && cacheable) {
        PyObject* dict = compat::instance_dict(obj);
        name.found_method = {TypeSeen::of(Py_TYPE(obj)), dict, tag_of(dict), *method};
    }
    return unbound;
}
}  // namespace

int lookup_method(PyObject* obj, const Name& name, PyObject** method) {
    if constexpr (compat::kLookupTags) {
        PyTypeObject* type = Py_TYPE(obj);
        const Name::FoundMethod& last = name.found_method;
        // Only for the generic look-up, and an instance dictionary at a fixed offset.
        const bool cacheable =
            type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset >= 0;
        if (cacheable && last.type.still(type)) {
            PyObject* dict = compat::instance_dict(obj);
            if (dict == last.dict && tag_of(dict) == last.dict_tag) {
                *method = Py_NewRef(last.method);
                return 1;
            }
        }
        return lookup_method_afresh(obj, name, method, cacheable);
    }
    return compat::get_method(obj, name, method);
}

Object call_found(PyObject* found, bool unbound, PyObject** stack, size_t npositional,
                  PyObject* kwnames) {
    if (unbound) return ref(PyObject_Vectorcall(found, stack, npositional + 1, kwnames));
    return ref(PyObject_Vectorcall(found, stack + 1, npositional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames));
}

void set_attributes(PyObject* obj, std::initializer_list<std::pair<const Name&, PyObject*>> items) {
    PyTypeObject* type = Py_TYPE(obj);
    bool direct = compat::kSeparateInstanceDict && type->tp_setattro == PyObject_GenericSetAttr &&
                  type->tp_dictoffset > 0;
    for (auto [name, value] : items) {
        if (!direct) break;
        direct = plain_attribute(type, name);
    }
    if (!direct) {
        for (auto [name, value] : items) setattr(obj, name, value);
        return;
    }
    Object dict = ref(PyObject_GenericGetDict(obj, nullptr));
    for (auto [name, value] : items) set_item(dict, name, value);
}

Object make_class(const char* name, PyObject* ns) {
    Object bases = ref(PyTuple_New(0));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), from_utf8(name), bases, ns);
}

}  // namespace rt
