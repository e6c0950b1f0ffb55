// vantrel_master._pep440: a thin binding of the native PEP 440 engine.
//
// Functions (texts must be `str`; the engine only decides pure-ASCII texts):
//   parse(text) -> bytes | None
//       Sort key of a version: bytes that compare (==, <, sorted()) exactly as
//       the library's Version objects do; None when the library rejects the text.
//       Raises Undecided when the engine cannot be certain (non-ASCII text, a
//       str subclass, digit runs longer than the engine's limit).
//   normalize(text) -> str | None
//       str(Version(text)), or None when the text is rejected; raises Undecided
//       like parse().
//   contains(spec, version, packaging_version) -> bool | None
//       `Version(version) in SpecifierSet(spec)`; None when the engine defers
//       (unsupported release, invalid or undecidable spec or version).  Where the
//       library raises for every version, the answer is False.
//   select(spec, versions, packaging_version) -> int | None
//       Index of the entry the library path of best-version selection returns,
//       -1 when no entry matches, None when the caller must use the library.
//       `versions` must be a list or tuple.
//   sort_newest_first(versions) -> list | None
//       New list: the valid versions newest first (stable among equal versions),
//       then the entries that are not valid versions, in their listed order.
//       None when the engine defers on any entry; TypeError for non-str entries.
//   supported_packaging(packaging_version) -> bool
//   SUPPORTED_PACKAGING: tuple of the release texts the engine reproduces.

#include "runtime/globals.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "versions/listing.hpp"
#include "versions/pep440.hpp"

namespace pep = vantrel::pep440;

namespace {

PyObject* g_undecided = nullptr;  // exception class, owned by the module

enum class TextStatus { ascii, undecided, not_str, error };

// Reads an exact `str` holding only ASCII without copying.
TextStatus read_text(PyObject* obj, std::string_view& out) {
    if (!PyUnicode_Check(obj)) return TextStatus::not_str;
    if (!PyUnicode_CheckExact(obj)) return TextStatus::undecided;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(obj) < 0) return TextStatus::error;
#endif
    if (!PyUnicode_IS_ASCII(obj)) return TextStatus::undecided;
    out = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
    return TextStatus::ascii;
}

// Reads a text argument that must be a str; sets TypeError otherwise.
bool text_argument(PyObject* obj, const char* what, std::string_view& out, bool& undecided) {
    undecided = false;
    switch (read_text(obj, out)) {
        case TextStatus::ascii:
            return true;
        case TextStatus::undecided:
            undecided = true;
            return true;
        case TextStatus::error:
            return false;
        case TextStatus::not_str:
            break;
    }
    PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what, Py_TYPE(obj)->tp_name);
    return false;
}

PyObject* raise_undecided(PyObject* text) {
    PyErr_SetObject(g_undecided, text);
    return nullptr;
}

// Version parse of a str argument; `failed` leaves an exception set.
enum class ParseOutcome { valid, invalid, failed };
ParseOutcome parse_argument(PyObject* arg, pep::Version& out) {
    std::string_view text;
    bool undecided = false;
    if (!text_argument(arg, "version", text, undecided)) return ParseOutcome::failed;
    if (undecided) {
        raise_undecided(arg);
        return ParseOutcome::failed;
    }
    switch (pep::parse_version_into(text, out)) {
        case pep::ParseStatus::valid:
            return ParseOutcome::valid;
        case pep::ParseStatus::invalid:
            return ParseOutcome::invalid;
        case pep::ParseStatus::defer:
            break;
    }
    raise_undecided(arg);
    return ParseOutcome::failed;
}

// `answer(version)` for the version text in `arg`; None when the library rejects the text.
template <typename Answer>
PyObject* answer_for_version(PyObject* arg, Answer answer) {
    pep::Version v;
    switch (parse_argument(arg, v)) {
        case ParseOutcome::failed:
            return nullptr;
        case ParseOutcome::invalid:
            Py_RETURN_NONE;
        case ParseOutcome::valid:
            break;
    }
    return answer(v);
}

PyObject* py_parse(PyObject*, PyObject* arg) {
    return answer_for_version(arg, [](const pep::Version& v) {
        const std::string& key = v.sort_key();
        return PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    });
}

PyObject* py_normalize(PyObject*, PyObject* arg) {
    return answer_for_version(arg, [](const pep::Version& v) {
        const std::string text = v.to_string();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// Behaviour for a packaging release argument; nullopt with no error set when
// unsupported, nullopt with TypeError set for a non-str.
std::optional<pep::Behaviour> behaviour_argument(PyObject* obj, bool& failed) {
    failed = false;
    std::string_view text;
    bool undecided = false;
    if (!text_argument(obj, "packaging_version", text, undecided)) {
        failed = true;
        return std::nullopt;
    }
    if (undecided) return std::nullopt;
    return pep::behaviour_for_packaging(text);
}

PyObject* py_contains(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "contains() takes exactly 3 arguments (spec, version, packaging_version)");
        return nullptr;
    }
    bool failed = false;
    const std::optional<pep::Behaviour> behaviour = behaviour_argument(args[2], failed);
    if (failed) return nullptr;
    std::string_view spec_text;
    std::string_view version_text;
    if (!behaviour || read_text(args[0], spec_text) != TextStatus::ascii ||
        read_text(args[1], version_text) != TextStatus::ascii) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
    }
    const std::optional<pep::SpecifierSet> set = pep::parse_specifier_set(spec_text, *behaviour);
    if (!set) Py_RETURN_NONE;
    pep::Version v;
    if (pep::parse_version_into(version_text, v) != pep::ParseStatus::valid) Py_RETURN_NONE;
    return PyBool_FromLong(set->contains(v) ? 1 : 0);
}

PyObject* py_select(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "select() takes exactly 3 arguments (spec, versions, packaging_version)");
        return nullptr;
    }
    bool failed = false;
    const std::optional<pep::Behaviour> behaviour = behaviour_argument(args[2], failed);
    if (failed) return nullptr;
    if (!behaviour) Py_RETURN_NONE;

    std::string_view spec_text;
    switch (read_text(args[0], spec_text)) {
        case TextStatus::ascii:
            break;
        case TextStatus::error:
            return nullptr;
        default:
            Py_RETURN_NONE;
    }
    PyObject* versions = args[1];
    if (!PyList_CheckExact(versions) && !PyTuple_CheckExact(versions)) Py_RETURN_NONE;

    const std::optional<pep::SpecifierSet> set = pep::parse_specifier_set(spec_text, *behaviour);
    if (!set) Py_RETURN_NONE;

    const pep::ListingChoice choice = pep::choose_from_listing(*set, versions);
    if (!choice.certain) Py_RETURN_NONE;
    return PyLong_FromSsize_t(choice.index ? static_cast<Py_ssize_t>(*choice.index) : -1);
}

PyObject* py_sort_newest_first(PyObject*, PyObject* versions) {
    if (!PyList_CheckExact(versions) && !PyTuple_CheckExact(versions)) {
        PyErr_Format(PyExc_TypeError, "versions must be a list or tuple, not %.100s",
                     Py_TYPE(versions)->tp_name);
        return nullptr;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(versions);
    PyObject** items = PySequence_Fast_ITEMS(versions);

    std::vector<std::pair<std::string, Py_ssize_t>> valid;
    std::vector<Py_ssize_t> invalid;
    pep::Version scratch;
    for (Py_ssize_t i = 0; i < count; ++i) {
        std::string_view text;
        bool undecided = false;
        if (!text_argument(items[i], "each version", text, undecided)) return nullptr;
        if (undecided) Py_RETURN_NONE;
        switch (pep::parse_version_into(text, scratch)) {
            case pep::ParseStatus::defer:
                Py_RETURN_NONE;
            case pep::ParseStatus::invalid:
                invalid.push_back(i);
                break;
            case pep::ParseStatus::valid:
                valid.emplace_back(scratch.sort_key(), i);
                break;
        }
    }
    std::stable_sort(valid.begin(), valid.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    PyObject* result = PyList_New(count);
    if (result == nullptr) return nullptr;
    Py_ssize_t out = 0;
    for (const auto& entry : valid) {
        PyObject* item = items[entry.second];
        Py_INCREF(item);
        PyList_SET_ITEM(result, out++, item);
    }
    for (Py_ssize_t index : invalid) {
        PyObject* item = items[index];
        Py_INCREF(item);
        PyList_SET_ITEM(result, out++, item);
    }
    return result;
}

PyObject* py_supported_packaging(PyObject*, PyObject* arg) {
    bool failed = false;
    const std::optional<pep::Behaviour> behaviour = behaviour_argument(arg, failed);
    if (failed) return nullptr;
    return PyBool_FromLong(behaviour ? 1 : 0);
}

// Every entry point runs its function through the runtime layer's guard: a C++ exception
// from the engine (a failed allocation, say) becomes MemoryError or SystemError instead of
// crossing into the interpreter.
template <PyObject* (*F)(PyObject*, PyObject*)>
PyObject* entry(PyObject* module, PyObject* arg) noexcept {
    return rt::guard<PyObject*>(nullptr, [&] { return F(module, arg); });
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t)>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return rt::guard<PyObject*>(nullptr, [&] { return F(module, args, nargs); });
}

template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t)>
PyCFunction fastcall() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry<F>));
}

PyMethodDef kMethods[] = {
    {"parse", entry<py_parse>, METH_O,
     "parse($module, text, /)\n--\n\nOrder-preserving sort key of a version (bytes), None when "
     "invalid."},
    {"normalize", entry<py_normalize>, METH_O,
     "normalize($module, text, /)\n--\n\nNormalised version text, None when invalid."},
    {"contains", fastcall<py_contains>(), METH_FASTCALL,
     "contains($module, spec, version, packaging_version, /)\n--\n\n"
     "Membership of a version in a specifier set; None when the engine defers."},
    {"select", fastcall<py_select>(), METH_FASTCALL,
     "select($module, spec, versions, packaging_version, /)\n--\n\n"
     "Index of the best matching entry, -1 for none, None to defer to the library."},
    {"sort_newest_first", entry<py_sort_newest_first>, METH_O,
     "sort_newest_first($module, versions, /)\n--\n\n"
     "Valid versions newest first, then the other entries; None when the engine defers."},
    {"supported_packaging", entry<py_supported_packaging>, METH_O,
     "supported_packaging($module, packaging_version, /)\n--\n\n"
     "Whether the engine reproduces this packaging release."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
    if (g_undecided == nullptr) {
        g_undecided = PyErr_NewExceptionWithDoc(
            "vantrel_master._pep440.Undecided",
            "The engine cannot be certain to answer as the version library does; ask the library.",
            nullptr, nullptr);
        if (g_undecided == nullptr) return -1;
    }
    Py_INCREF(g_undecided);
    if (PyModule_AddObject(module, "Undecided", g_undecided) < 0) {
        Py_DECREF(g_undecided);
        return -1;
    }

    const auto supported = pep::supported_packaging_versions();
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(supported.size()));
    if (tuple == nullptr) return -1;
    for (std::size_t i = 0; i < supported.size(); ++i) {
        PyObject* text = PyUnicode_FromStringAndSize(supported[i].data(),
                                                     static_cast<Py_ssize_t>(supported[i].size()));
        if (text == nullptr) {
            Py_DECREF(tuple);
            return -1;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), text);
    }
    if (PyModule_AddObject(module, "SUPPORTED_PACKAGING", tuple) < 0) {
        Py_DECREF(tuple);
        return -1;
    }
    return 0;
}

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "vantrel_master._pep440",
    "Native PEP 440 version engine reproducing the packaging library's answers.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__pep440(void) {
    rt::identify_module({.name = "_pep440", .logger = nullptr});
    PyObject* module = PyModule_Create(&kModule);
    if (module == nullptr) return nullptr;
    if (rt::guard<int>(-1, [&] { return module_exec(module); }) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
