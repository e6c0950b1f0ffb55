#include "runtime/api.hpp"

#include <algorithm>
#include <unordered_map>

namespace rt {

namespace {
PyObject* g_module_dict = nullptr;    // strong reference, kept for the process
PyObject* g_builtins_dict = nullptr;  // strong reference, kept for the process
Name g_logger{"logger"};
Name g_empty{""};
}  // namespace

void set_module_namespace(PyObject* module_dict, PyObject* builtins_dict) {
    g_logger.init();
    g_empty.init();
    Py_INCREF(module_dict);
    Py_INCREF(builtins_dict);
    Py_XSETREF(g_module_dict, module_dict);
    Py_XSETREF(g_builtins_dict, builtins_dict);
}

PyObject* module_namespace() noexcept {
    return g_module_dict;
}

Object global(PyObject* name) {
    if (PyObject* v = PyDict_GetItemWithError(g_module_dict, name)) return Object::borrow(v);
    if (PyErr_Occurred()) throw Error{};
    if (PyObject* v = PyDict_GetItemWithError(g_builtins_dict, name)) return Object::borrow(v);
    if (PyErr_Occurred()) throw Error{};
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw Error{};
}

PyObject* item(PyObject* dict, const Name& name) {
    const uint64_t tag = compat::dict_tag(dict);  // 0 where dictionaries carry no tag
    if (compat::kLookupTags && name.found.value && name.found.tag == tag) return name.found.value;
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) throw Error{};
    if (compat::kLookupTags && v) name.found = {tag, v};
    return v;
}

Object global(const Name& name) {
    if (PyObject* v = item(g_module_dict, name)) return Object::borrow(v);
    return global(static_cast<PyObject*>(name));
}

namespace {
// The instance dictionary of `obj` as the generic look-ups find it before 3.11; null when
// it has none (yet), and from 3.11, where asking for it could make one out of the
// attributes kept in the object. Reads nothing but the object.
PyObject* instance_dict_of(PyObject* obj) noexcept {
    Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (!compat::kSeparateInstanceDict || offset == 0) return nullptr;
    PyObject** slot = offset > 0
                          ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset)
                          : _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
}

uint64_t tag_of(PyObject* dict) noexcept {
    return dict ? compat::dict_tag(dict) : 0;
}

// True when nothing on the type under `name` intercepts setting it (no descriptor with a
// __set__), which also leaves reading it to the instance dictionary where that has it.
bool plain_attribute(PyTypeObject* type, const Name& name) {
    if (compat::kLookupTags && name.plain_on.still(type)) return true;
    PyObject* descriptor = _PyType_Lookup(type, name);
    if (descriptor && Py_TYPE(descriptor)->tp_descr_set) return false;
    name.plain_on = TypeSeen::of(type);
    return true;
}
}  // namespace

namespace {
using Items = std::initializer_list<std::pair<const Name&, PyObject*>>;
constexpr Py_ssize_t kMaxKnownNames = 8;

// A split key table (see compat::SplitDict) whose first keys are known, in order: in every
// dictionary that shares it, the value of the i-th of them sits at index i, to be read or
// written without hashing. A dictionary of our own, emptied, shares the table and keeps it
// alive, so that a table at the same address is always this table. Set up, and extended,
// by the set_attributes() calls that show the order; the classes concerned are few.
struct KnownTable {
    PyObject* holder = nullptr;  // strong reference; like the tables, kept for the process
    const void* table = nullptr;
    std::array<PyObject*, kMaxKnownNames> names{};  // interned and kept for the process
    Py_ssize_t count = 0;

    Py_ssize_t index_of(PyObject* name) const noexcept {
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (names[i] == name) return i;
        }
        return -1;
    }
    // True when the table keeps the names of `items` in order from index `first` on.
    bool has_at(Py_ssize_t first, Items items) const noexcept {
        if (first + static_cast<Py_ssize_t>(items.size()) > count) return false;
        for (auto [name, value] : items) {
            if (names[first++] != name) return false;
        }
        return true;
    }
};
std::array<KnownTable, 4> g_known_tables;
size_t g_next_known_table = 0;
// Changes whenever an entry of g_known_tables is given another table (never 0).
uint64_t g_known_tables_era = 1;

const KnownTable* known_table(const void* table) noexcept {
    for (const KnownTable& known : g_known_tables) {
        if (known.table == table && known.holder) return &known;
    }
    return nullptr;
}

// The collector's rule for whether a dictionary holding `value` has to be tracked.
bool may_be_tracked(PyObject* value) noexcept {
    return PyObject_IS_GC(value) && (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

// Sets the names of `items`, none of them set yet, on a split dictionary whose table is
// known to keep them next, in order: every value but the last is written into place, the
// last is set as usual, which gives the dictionary its new version tag. False when the
// table is not known so.
bool fill_known_table(PyObject* dict, Items items) {
    compat::SplitDict split = compat::split_dict(dict);
    if (!split.values || items.size() == 0) return false;
    const KnownTable* known = known_table(split.table);
    Py_ssize_t first = PyDict_GET_SIZE(dict);  // a split dictionary's values fill a prefix
    if (!known || !known->has_at(first, items)) return false;
    Py_ssize_t last = first + static_cast<Py_ssize_t>(items.size()) - 1;
    bool track = false;
    const auto* item = items.begin();
    for (Py_ssize_t i = first; i < last; ++i, ++item) {
        split.values[i] = Py_NewRef(item->second);
        track = track || may_be_tracked(item->second);
    }
    compat::set_split_count(dict, last);
    if (track && !PyObject_GC_IsTracked(dict)) PyObject_GC_Track(dict);
    set_item(dict, item->first, item->second);
    return true;
}

// `dict` is split, and the names of `items` were just set on it, in order, as its values
// from index `first` on: its table keeps them there. Known from index 0 on, they are
// added to what is known of the table.
void learn_table(PyObject* dict, Py_ssize_t first, Items items) {
    compat::SplitDict split = compat::split_dict(dict);
    KnownTable* slot = nullptr;
    for (KnownTable& known : g_known_tables) {
        if (known.table == split.table && known.holder) slot = &known;
    }
    Py_ssize_t known_count = slot ? slot->count : 0;
    Py_ssize_t end = first + static_cast<Py_ssize_t>(items.size());
    if (first > known_count || end <= known_count || end > kMaxKnownNames) return;
    if (!slot) {
        // The copy of a split dictionary shares its table; emptied, it holds nothing else.
        Object holder = ref(PyDict_Copy(dict));
        compat::SplitDict copy = compat::split_dict(holder);
        if (copy.table != split.table || !copy.values) return;
        for (Py_ssize_t i = 0; i < end; ++i) Py_CLEAR(copy.values[i]);
        compat::set_split_count(holder, 0);
        slot = &g_known_tables[g_next_known_table++ % g_known_tables.size()];
        ++g_known_tables_era;
        Py_XSETREF(slot->holder, holder.release());
        slot->table = split.table;
        slot->count = 0;
    }
    Py_ssize_t i = first;
    for (auto [name, value] : items) {
        if (i++ >= slot->count) slot->names[slot->count++] = name;
    }
}
}  // namespace

int lookup_method(PyObject* obj, const Name& name, PyObject** method) {
    if constexpr (compat::kLookupTags) {
        PyTypeObject* type = Py_TYPE(obj);
        Name::FoundMethod& last = name.found_method;
        if (last.type.still(type) && type->tp_getattro == PyObject_GenericGetAttr) {
            PyObject* dict = instance_dict_of(obj);
            if (dict == last.dict && tag_of(dict) == last.dict_tag) {
                *method = Py_NewRef(last.method);
                return 1;
            }
        }
        int unbound = compat::get_method(obj, name, method);
        if (unbound) {
            PyObject* dict = instance_dict_of(obj);
            last = {TypeSeen::of(type), dict, tag_of(dict), *method};
        }
        return unbound;
    }
    return compat::get_method(obj, name, method);
}

Object call_found(PyObject* found, bool unbound, PyObject** stack, size_t npositional,
                  PyObject* kwnames) {
    if (unbound) return ref(PyObject_Vectorcall(found, stack, npositional + 1, kwnames));
    return ref(PyObject_Vectorcall(found, stack + 1, npositional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames));
}

PyObject* instance_attribute(PyObject* obj, const Name& name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro != PyObject_GenericGetAttr || !type->tp_dict) return nullptr;
    PyObject* dict = instance_dict_of(obj);
    if (!dict || !plain_attribute(type, name)) return nullptr;
    if (compat::SplitDict split = compat::split_dict(dict); split.values) {
        Name::TableSlot& seen = name.in_table;
        if (seen.table != split.table || seen.era != g_known_tables_era) {
            const KnownTable* table = known_table(split.table);
            Py_ssize_t i = table ? table->index_of(name) : -1;
            seen = i >= 0 ? Name::TableSlot{split.table, g_known_tables_era, i} : Name::TableSlot{};
        }
        if (seen.table) {
            PyObject* value = split.values[seen.index];  // null: not set on this instance
            Py_XINCREF(value);
            return value;
        }
    }
    Object held = Object::borrow(dict);  // a key's __eq__ may replace the instance dict
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (!value && PyErr_Occurred()) throw Error{};
    Py_XINCREF(value);
    return value;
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
    if (fill_known_table(dict, items)) return;
    // Set one by one. A split dictionary that each name extends by one value, and that
    // stays split through it, shows where its table keeps these names.
    const Py_ssize_t first = PyDict_GET_SIZE(dict.get());
    bool shows_order = compat::split_dict(dict).values != nullptr;
    Py_ssize_t i = first;
    for (auto [name, value] : items) {
        set_item(dict, name, value);
        PyObject** values = compat::split_dict(dict).values;
        shows_order =
            shows_order && values && PyDict_GET_SIZE(dict.get()) == i + 1 && values[i] == value;
        ++i;
    }
    if (shows_order) learn_table(dict, first, items);
}

void log(const Name& level, PyObject* message) {
    Object logger = global(g_logger);
    call_method(logger, level, message);
}

void prefetch_items(PyObject* sequence) noexcept {
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) return;
    Py_ssize_t n = std::min<Py_ssize_t>(PySequence_Fast_GET_SIZE(sequence), 16);
    for (Py_ssize_t i = 0; i < n; ++i) __builtin_prefetch(PySequence_Fast_GET_ITEM(sequence, i));
}

void prefetch_table(PyObject* dict) noexcept {
    if (!dict || !PyDict_CheckExact(dict)) return;
    const char* keys =
        reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    for (int line = 0; line < 3; ++line) __builtin_prefetch(keys + 64 * line);
}

void prefetch_instances(PyObject* list, Py_ssize_t first, Py_ssize_t stride) noexcept {
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (first + 2 * stride < n) __builtin_prefetch(PyList_GET_ITEM(list, first + 2 * stride));
    if (first + stride < n) {
        if (PyObject* dict = instance_dict_of(PyList_GET_ITEM(list, first + stride))) {
            __builtin_prefetch(dict);
        }
    }
    if (first < n) {
        PyObject* dict = instance_dict_of(PyList_GET_ITEM(list, first));
        if (dict && PyDict_CheckExact(dict)) {
            if (const void* values = reinterpret_cast<PyDictObject*>(dict)->ma_values) {
                __builtin_prefetch(values);
            }
        }
    }
}

std::pair<Object, Object> unpack2(PyObject* value) {
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) &&
        PySequence_Fast_GET_SIZE(value) == 2) {
        return {Object::borrow(PySequence_Fast_GET_ITEM(value, 0)),
                Object::borrow(PySequence_Fast_GET_ITEM(value, 1))};
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value)->tp_iter &&
            !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        }
        throw Error{};
    }
    Object iter = Object::steal(it);
    Object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(iter);
        if (!item) {
            if (PyErr_Occurred()) throw Error{};
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw Error{};
        }
        items[i] = Object::steal(item);
    }
    if (PyObject* extra = PyIter_Next(iter)) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw Error{};
    }
    if (PyErr_Occurred()) throw Error{};
    return {std::move(items[0]), std::move(items[1])};
}

bool pending_matches(PyObject* cls) noexcept {
    if (!cls || !(PyExceptionClass_Check(cls) || PyTuple_Check(cls))) return false;
    return PyErr_ExceptionMatches(cls) != 0;
}

Object make_class(const char* name, PyObject* ns) {
    Object bases = ref(PyTuple_New(0));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), from_utf8(name), bases, ns);
}

Object format_plain(PyObject* value) {
    return ref(PyObject_Format(value, g_empty));
}

void add_traceback_entry(const char* qualname, const char* file, int line) noexcept {
    // A code object and frame of our own, only to carry the name into the traceback;
    // the pending exception is kept aside while they are made.
    PyObject* exc = compat::fetch_exception();
    if (!exc) return;
    // One code object per function, kept for the process: the functions are few.
    static std::unordered_map<const char*, PyCodeObject*> codes;
    PyCodeObject* code = nullptr;
    try {
        PyCodeObject*& cached = codes[qualname];
        if (!cached) cached = PyCode_NewEmpty(file, qualname, line);
        code = cached;
    } catch (const std::bad_alloc&) {
    }
    Py_XINCREF(code);
    PyFrameObject* frame = nullptr;
    if (code && g_module_dict) {
        frame = PyFrame_New(PyThreadState_Get(), code, g_module_dict, nullptr);
    }
    PyErr_Clear();
    compat::restore_exception(exc);
    if (frame) {
        if (PyTraceBack_Here(frame) < 0) PyErr_Clear();
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

}  // namespace rt
