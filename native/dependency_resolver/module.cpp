// The entry point and module initialisation: imports, the optional version library, the
// logger and the four classes.
#include "dependency_resolver/classes.hpp"
#include "dependency_resolver/state.hpp"

#include <string_view>

namespace dr {

using namespace rt;

Constants* k = nullptr;
Originals* originals = nullptr;

namespace {

constexpr const char* kModuleDoc =
    "\n"
    "Dependency Resolver - Resolves package dependencies from configured indexes.\n"
    "\n"
    "This module provides:\n"
    "- Dependency tree building from package metadata\n"
    "- Version compatibility resolution\n"
    "- Conflict detection with first-wins strategy\n"
    "- Ordered installation list generation\n";

// One interpreter per process, one initialised module object.
int64_t g_interpreter = -1;
PyObject* g_module = nullptr;  // strong: the module whose execution started and did not fail

// The interpreter that first loads the module keeps this key in its own dictionary, which
// goes with it when it is finalized. An interpreter that Py_Initialize() starts after
// Py_FinalizeEx() lacks the key although it may carry the same identifier; the module's
// process-wide state (its names, its types, its module object) belongs to the one before.
constexpr const char* kLoadedKey = "vantrel_master.business_layer.dependency_resolver";

// True when this interpreter is the one that first loaded the module; the first call
// marks the interpreter.
bool loaded_by_this_interpreter(bool first) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!state) return true;  // the interpreter keeps no such dictionary: nothing to tell by
    Object key = from_utf8(kLoadedKey);
    if (first) {
        set_item(state, key, Py_True);
        return true;
    }
    if (PyDict_GetItemWithError(state, key)) return true;
    if (PyErr_Occurred()) throw Error{};
    return false;
}

// `from <module> import names...` at the given level, relative to the module's namespace;
// each name is bound in `ns` as soon as it is imported.
template <typename... N>
void import_from(PyObject* ns, const char* module, int level, const N&... names) {
    Object fromlist = new_list();
    (append(fromlist, names), ...);
    Object mod =
        ref(PyImport_ImportModuleLevelObject(from_utf8(module), ns, nullptr, fromlist, level));
    for (const Name* name : {&names...}) {
        PyObject* value = PyObject_GetAttr(mod, *name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error{};
            PyErr_Clear();
            Object mod_name = getattr(mod, n_dunder_name);
            PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%S'",
                         static_cast<PyObject*>(*name), mod_name.get());
            throw Error{};
        }
        set_item(ns, *name, Object::steal(value));
    }
}

void import_module(PyObject* ns, const Name& name) {
    set_item(ns, name, ref(PyImport_Import(name)));
}

void make_constants(PyObject* module_name) {
    k = new Constants{
        .separators = from_utf8("[-_.]+"),
        .hyphen = from_utf8("-"),
        .exact_pin = from_utf8("^\\s*==\\s*([0-9][0-9a-zA-Z._-]*)"),
        .extra_marker = from_utf8("extra\\s*==\\s*['\\\"]([^'\\\"]+)['\\\"]"),
        .extra_clause = from_utf8("extra =="),
        .empty = from_utf8(""),
        .comma = from_utf8(","),
        .direct = from_utf8("direct"),
        .zero = integer(0),
        .one = integer(1),
        .kw_success = tuple(n_success),
        .kw_resolved_package = tuple(n_spec, n_path, n_is_direct, n_source),
        .kw_from_dist = tuple(n_from_dist),
        .kw_package_spec = tuple(n_name, n_version, n_extras, n_from_dist),
        .kw_sort = tuple(n_key, n_reverse),
        .module_name = Object::borrow(module_name),
        .no_packaging_warning =
            from_utf8("packaging library not available, falling back to exact version matching"),
        .no_args = ref(PyTuple_New(0)),
    };
}

// Notes the objects that initialisation bound (re and its functions, the record classes,
// the version library's names), so that later calls can recognise them.
void remember_originals(PyObject* ns) {
    auto item = [ns](PyObject* key) {
        PyObject* value = PyDict_GetItemWithError(ns, key);
        if (!value) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            throw Error{};
        }
        return Object::borrow(value);
    };
    auto own_init = [](PyObject* cls) {
        Object dict = ref(compat::type_dict(reinterpret_cast<PyTypeObject*>(cls)));
        return ref(PyObject_GetItem(dict, n_init));
    };
    Object re = item(n_re);
    auto* o = new Originals{
        .re = re,
        .re_sub = getattr(re, n_sub),
        .re_match = getattr(re, n_match),
        .re_search = getattr(re, n_search),
        .package_spec = item(n_PackageSpec),
        .package_spec_init = Object(),
        .resolved_package = item(n_ResolvedPackage),
        .resolved_package_init = Object(),
        .specifier_set = Object(),
        .invalid_specifier = Object(),
        .version = Object(),
        .invalid_version = Object(),
        .behaviour = std::nullopt,
    };
    o->package_spec_init = own_init(o->package_spec);
    o->specifier_set = item(n_SpecifierSet);
    o->invalid_specifier = item(n_InvalidSpecifier);
    o->version = item(n_Version);
    o->invalid_version = item(n_InvalidVersion);
    if (truthy(item(n_PACKAGING_AVAILABLE))) {
        // The engine reproduces specific releases of the library only; a release it cannot
        // name leaves everything to the library.
        try {
            Object packaging = ref(PyImport_ImportModule("packaging"));
            Object release = getattr(packaging, n_dunder_version);
            if (PyUnicode_CheckExact(release.get()) && PyUnicode_IS_ASCII(release.get())) {
                o->behaviour = vantrel::pep440::behaviour_for_packaging(ascii_view(release));
            }
        } catch (const Error&) {
            PyErr_Clear();
        }
    }
    o->resolved_package_init = own_init(o->resolved_package);
    delete std::exchange(originals, o);
}

// Binds the namespace in the documented order.
void execute(PyObject* module) {
    PyObject* ns = PyModule_GetDict(module);
    Object builtins = ref(PyImport_ImportModule("builtins"));
    set_module_namespace(ns, PyModule_GetDict(builtins));
    init_function_type();
    init_coroutine_types();

    import_module(ns, n_asyncio);
    import_module(ns, n_logging);
    import_module(ns, n_re);
    import_from(ns, "dataclasses", 0, n_dataclass, n_field);
    import_from(ns, "typing", 0, n_List, n_Dict, n_Set, n_Optional, n_Tuple);
    import_from(ns, "packages.package_index_client", 1, n_PackageIndexClient);

    // The version library is optional: without it only exact pins are understood.
    try {
        import_from(ns, "packaging.specifiers", 0, n_SpecifierSet, n_InvalidSpecifier);
        import_from(ns, "packaging.version", 0, n_Version, n_InvalidVersion);
        set_item(ns, n_PACKAGING_AVAILABLE, Py_True);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        PyErr_Clear();
        for (const Name* name :
             {&n_SpecifierSet, &n_InvalidSpecifier, &n_Version, &n_InvalidVersion}) {
            set_item(ns, *name, Py_None);
        }
        set_item(ns, n_PACKAGING_AVAILABLE, Py_False);
    }

    import_from(ns, "logging_config", 2, n_setup_logging, n_get_logger);
    Object module_name = getattr(module, n_dunder_name);
    make_constants(module_name);
    set_item(ns, n_logger, call(global(n_get_logger), module_name));

    // dataclass is looked up in the namespace when each decorated class is made.
    set_item(ns, n_PackageSpec, call(global(n_dataclass), package_spec_class(module_name)));
    set_item(ns, n_ResolvedPackage, resolved_package_class(module_name));
    set_item(ns, n_ResolutionResult,
             call(global(n_dataclass), resolution_result_class(module_name)));
    set_item(ns, n_DependencyResolver, dependency_resolver_class(module_name));
    remember_originals(ns);
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        int64_t interpreter = compat::interpreter_id();
        if (interpreter < 0) throw Error{};
        const bool first = g_interpreter == -1;
        if (!first && g_interpreter != interpreter) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded into "
                            "one interpreter per process.");
            return nullptr;
        }
        if (!loaded_by_this_interpreter(first)) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter re-initialisation detected - this module keeps "
                            "process-wide state and cannot be loaded again once the interpreter "
                            "that loaded it has been finalized.");
            return nullptr;
        }
        g_interpreter = interpreter;
        if (g_module) return Py_NewRef(g_module);

        Name::intern_all();  // all are interned before any is used, and kept for the process
        Object name = getattr(spec, n_name);
        Object module = ref(PyModule_NewObject(name));
        struct {
            const char* attribute;
            const char* global;
        } copied[] = {{"loader", "__loader__"},
                      {"origin", "__file__"},
                      {"parent", "__package__"},
                      {"submodule_search_locations", "__path__"}};
        for (auto [attribute, global_name] : copied) {
            PyObject* value = PyObject_GetAttrString(spec, attribute);
            if (!value) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error{};
                PyErr_Clear();
                continue;
            }
            Object v = Object::steal(value);
            if (v.get() == Py_None && std::string_view(global_name) == "__path__") continue;
            require(PyObject_SetAttrString(module, global_name, v));
        }
        return module.release();
    });
}

int exec(PyObject* module) {
    return guard<int>(-1, [&] {
        if (g_module) {
            if (g_module == module) return 0;
            PyErr_SetString(PyExc_RuntimeError,
                            "Module 'dependency_resolver' has already been imported. "
                            "Re-initialisation is not supported.");
            return -1;
        }
        g_module = Py_NewRef(module);
        try {
            execute(module);
        } catch (...) {
            Py_CLEAR(g_module);
            throw;
        }
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "dependency_resolver",
    kModuleDoc,
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace dr

PyMODINIT_FUNC PyInit_dependency_resolver() {
    rt::identify_module({.name = "dependency_resolver", .logger = &dr::n_logger});
    return PyModuleDef_Init(&dr::definition);
}
