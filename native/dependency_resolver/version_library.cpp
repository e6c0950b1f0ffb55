#include "dependency_resolver/version_library.hpp"

#include "dependency_resolver/names.hpp"
#include "runtime/containers.hpp"
#include "runtime/text.hpp"

#include <string_view>

namespace dr {

using namespace rt;

namespace {

// The library's modules whose code a selection runs (the classes' methods and the helpers
// they call); those that a release lacks are not loaded and are passed over.
constexpr const char* kModules[] = {
    "packaging.version",     "packaging.specifiers", "packaging.utils",
    "packaging._structures", "packaging._ranges",
};

// Names under which a dictionary may gain a binding without any change of behaviour.
// copyreg notes the slot names of a class there once an instance is copied or pickled. The
// warnings machinery keeps its registry in the globals of the frame a warning is laid at,
// which may be one of the library's functions: a finalizer (an unclosed socket's
// ResourceWarning, say) that the collector runs while the library's code executes warns
// from there.
PyObject* harmless_name(bool in_class) {
    return in_class ? n_slotnames : n_warningregistry;
}

// Whether `now` holds exactly the bindings of `noted` (the same objects), leaving aside the
// harmless bindings of a class's dictionary (`in_class`) or of a namespace: they may come,
// go or be replaced.
bool same_items(PyObject* noted, PyObject* now, bool in_class) {
    if (!now || !PyDict_Check(now)) return false;
    PyObject* harmless = harmless_name(in_class);
    const int harmless_now = PyDict_Contains(now, harmless);
    const int harmless_noted = PyDict_Contains(noted, harmless);
    if (harmless_now < 0 || harmless_noted < 0) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_GET_SIZE(now) - harmless_now != PyDict_GET_SIZE(noted) - harmless_noted) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(noted, &pos, &key, &value)) {
        if (PyUnicode_Check(key) && PyUnicode_Compare(key, harmless) == 0) continue;
        // Keys are the strs of names: a look-up runs no code of anyone's.
        PyObject* found = PyDict_GetItemWithError(now, key);
        if (found != value) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool same_tuple(PyObject* noted, PyObject* now) {
    if (!now || !PyTuple_Check(now) || PyTuple_GET_SIZE(now) != PyTuple_GET_SIZE(noted)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(noted); ++i) {
        if (PyTuple_GET_ITEM(now, i) != PyTuple_GET_ITEM(noted, i)) return false;
    }
    return true;
}

PyTypeObject* as_type(PyObject* owner) {
    return reinterpret_cast<PyTypeObject*>(owner);
}

}  // namespace

void LibrarySnapshot::take() {
    watched_.clear();
    tags_hold_ = failed_ = taken_ = false;
    if (!sentinel_) {
        Object ns = new_dict();
        set_item(ns, n_module, from_utf8("vantrel_master"));
        sentinel_ = make_class("_unchanged", ns);
    }
    PyObject* modules = PyImport_GetModuleDict();
    auto watch_class = [this](PyObject* cls) {
        for (const Watched& w : watched_) {
            if (w.owner.get() == cls) return;
        }
        PyTypeObject* type = as_type(cls);
        Object dict = Object::steal(compat::type_dict(type));
        if (!dict || !type->tp_mro) return;
        watched_.push_back(
            {Object::borrow(cls), ref(PySequence_Tuple(type->tp_mro)), ref(PyDict_Copy(dict))});
    };
    for (const char* name : kModules) {
        PyObject* module = PyDict_GetItemString(modules, name);  // borrowed, no error set
        if (!module || !PyModule_Check(module)) continue;
        PyObject* ns = PyModule_GetDict(module);
        watched_.push_back({Object::borrow(ns), Object(), ref(PyDict_Copy(ns))});
        Object module_name = from_utf8(name);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(ns, &pos, &key, &value)) {
            if (!PyType_Check(value)) continue;
            PyTypeObject* type = as_type(value);
            // Classes defined in the module: heap types whose own __module__ names it.
            if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) continue;
            Object dict = Object::steal(compat::type_dict(type));
            PyObject* owner = dict ? PyDict_GetItemWithError(dict.get(), n_module) : nullptr;
            if (!owner || PyObject_RichCompareBool(owner, module_name, Py_EQ) != 1) {
                PyErr_Clear();
                continue;
            }
            watch_class(value);
            PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(value));
            if (meta != reinterpret_cast<PyObject*>(&PyType_Type) &&
                PyType_HasFeature(as_type(meta), Py_TPFLAGS_HEAPTYPE)) {
                watch_class(meta);
            }
        }
    }
    for (Watched& w : watched_) {
        if (!w.mro) continue;
        for (const Watched& other : watched_) {
            if (other.mro && &other != &w &&
                PySequence_Contains(other.mro, w.owner) == 1) {  // a tuple of classes
                w.tag_read = false;
                break;
            }
        }
    }
    taken_ = true;
}

bool LibrarySnapshot::Tags::still_read() const {
    for (const auto& [type, tag] : types) {
        if (compat::type_version_now(type) != tag) return false;
    }
    for (const auto& [dict, tag] : namespaces) {
        if (compat::dict_version(dict) != tag) return false;
    }
    return true;
}

bool LibrarySnapshot::same_as_noted(const Watched& w) const {
    if (!w.mro) return same_items(w.items, w.owner, false);
    PyTypeObject* type = as_type(w.owner);
    Object dict = Object::steal(compat::type_dict(type));
    return same_tuple(w.mro, type->tp_mro) && same_items(w.items, dict.get(), true);
}

bool LibrarySnapshot::unchanged() {
    if (!taken_) return false;
    if constexpr (compat::kChangeTags) {
        // A clear of the interpreter's type cache (sys._clear_type_cache()) invalidates every
        // type's tag, and on some releases tags are given out afresh from then on, so a tag
        // seen before could come back on a changed class. The sentinel, which only we look
        // at, keeps its tag exactly as long as no such clear happened.
        if ((tags_hold_ || failed_) &&
            compat::type_version_now(as_type(sentinel_)) == sentinel_tag_ &&
            (tags_hold_ ? tags_ : failed_tags_).still_read()) {
            return tags_hold_;
        }
    }
    bool same = true;
    for (const Watched& w : watched_) {
        if (!same_as_noted(w)) {
            same = false;
            break;
        }
    }
    if constexpr (compat::kChangeTags) {
        // The tags that tell the outcome stands: the classes' own where a class has no
        // watched subclass, and the namespaces'.
        Tags& tags = same ? tags_ : failed_tags_;
        tags.types.clear();
        tags.namespaces.clear();
        bool all_tagged = true;
        for (const Watched& w : watched_) {
            if (!w.tag_read) continue;
            if (w.mro) {
                const unsigned tag = compat::type_version(as_type(w.owner), n_init);
                all_tagged = all_tagged && tag != 0;
                tags.types.emplace_back(as_type(w.owner), tag);
            } else {
                const uint64_t tag = compat::dict_version(w.owner);
                all_tagged = all_tagged && tag != 0;
                tags.namespaces.emplace_back(w.owner.get(), tag);
            }
        }
        sentinel_tag_ = compat::type_version(as_type(sentinel_), n_init);
        all_tagged = all_tagged && sentinel_tag_ != 0;
        tags_hold_ = same && all_tagged;
        failed_ = !same && all_tagged;
    }
    return same;
}

LibrarySnapshot& version_library() {
    static auto* snapshot = new LibrarySnapshot;  // kept for the process, as the module's state is
    return *snapshot;
}

}  // namespace dr
