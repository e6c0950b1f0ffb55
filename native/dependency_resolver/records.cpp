// PackageSpec, ResolvedPackage and ResolutionResult: the values that cross the module
// boundary, and their dictionary forms.
#include "dependency_resolver/classes.hpp"

namespace dr {

using namespace rt;

namespace {

// The source file recorded in each FunctionDef below, together with its __LINE__.
constexpr const char* kFile = "dependency_resolver/records.cpp";

// The name lowered with the object's own lower(); hash and equality both use it, so "Foo" and
// "foo" count as the same package.
Object lowered_name(PyObject* spec) {
    return call_method(getattr(spec, n_name), n_lower);
}

// --- PackageSpec ------------------------------------------------------------------------

Object spec_hash(Args a) {
    PyObject* self = a[0];
    Object name = lowered_name(self);
    Object version = getattr(self, n_version);
    // Extras are sorted and then made a tuple, so the hash ignores their order and the key can be
    // hashed. PackageSpec("Foo", "1", ["b", "a"]) and PackageSpec("foo", "1", ["a", "b"]) hash
    // alike and, through __eq__, compare equal.
    Object extras = ref(PyList_AsTuple(sorted_list(getattr(self, n_extras))));
    // A hash of -1 marks a Python error, which is raised as Error.
    Py_hash_t h = PyObject_Hash(tuple(name, version, extras));
    if (h == -1) throw Error{};
    return ref(PyLong_FromSsize_t(h));
}

Object spec_eq(Args a) {
    PyObject *self = a[0], *other = a[1];
    // The class is looked up among the module's globals at each call. For any other type the
    // result is False, not NotImplemented.
    if (!is_instance(other, global(n_PackageSpec))) return boolean(false);
    // Each operand is read into a local first: C++ leaves the order in which a call's
    // arguments are evaluated open, and the reads must happen self first, as in Python.
    Object mine_name = lowered_name(self);
    Object same = ref(PyObject_RichCompare(mine_name, lowered_name(other), Py_EQ));
    // When the names differ, the comparison's own result object is returned as it stands, and no
    // later attribute is read.
    if (!truthy(same)) return same;
    Object mine_version = getattr(self, n_version);
    same = ref(PyObject_RichCompare(mine_version, getattr(other, n_version), Py_EQ));
    if (!truthy(same)) return same;
    // Sorted lists on both sides keep equality in step with the hash's use of sorted extras.
    Object mine = sorted_list(getattr(self, n_extras));
    Object theirs = sorted_list(getattr(other, n_extras));
    return ref(PyObject_RichCompare(mine, theirs, Py_EQ));
}

// The four fields are placed in the dictionary as they stand, in declaration order.
Object spec_to_dict(Args a) {
    PyObject* self = a[0];
    Object d = new_dict();
    set_item(d, n_name, getattr(self, n_name));
    set_item(d, n_version, getattr(self, n_version));
    set_item(d, n_extras, getattr(self, n_extras));
    set_item(d, n_from_dist, getattr(self, n_from_dist));
    return d;
}

const FunctionDef kSpecHash{
    .name = "__hash__",
    .qualname = "PackageSpec.__hash__",
    .params = {{"self"}},
    .doc = "PackageSpec.__hash__(self)\n\nMake PackageSpec hashable for use in sets/dicts.",
    .plain = spec_hash,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kSpecEq{
    .name = "__eq__",
    .qualname = "PackageSpec.__eq__",
    .params = {{"self"}, {"other"}},
    .doc =
        "PackageSpec.__eq__(self, other)\n\n"
        "Compare PackageSpecs by normalized name, version, and extras.",
    .plain = spec_eq,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kSpecToDict{
    .name = "to_dict",
    .qualname = "PackageSpec.to_dict",
    .params = {{"self"}},
    .doc = "PackageSpec.to_dict(self) -> dict\n\nConvert to dictionary for serialization.",
    .return_annotation = "dict",
    .plain = spec_to_dict,
    .file = kFile,
    .line = __LINE__,
};

// --- ResolvedPackage --------------------------------------------------------------------

Object resolved_init(Args a) {
    // Argument binding has already taken the truth value of is_direct and checked the
    // exact types of path and source.
    PyObject *self = a[0], *spec = a[1], *path = a[2], *is_direct = a[3], *source = a[4];
    // A None source becomes a new empty set for each instance, so instances never share the
    // class-level set.
    Object source_set = source == Py_None ? new_set() : Object::borrow(source);
    set_attributes(
        self, {{n_spec, spec}, {n_path, path}, {n_is_direct, is_direct}, {n_source, source_set}});
    return none();
}

Object resolved_to_dict(Args a) {
    PyObject* self = a[0];
    Object d = new_dict();
    // The spec is serialised through its own to_dict. from_dist is read again from the spec, so it
    // also appears at the top level.
    set_item(d, n_spec, call_method(getattr(self, n_spec), n_to_dict));
    set_item(d, n_path, getattr(self, n_path));
    set_item(d, n_is_direct, getattr(self, n_is_direct));
    set_item(d, n_from_dist, getattr(getattr(self, n_spec), n_from_dist));
    return d;
}

// Binding enforces these parameters: spec is required and untyped, path must be a str or None,
// is_direct is taken as a truth value, and source must be a set or None.
const FunctionDef kResolvedInit{
    .name = "__init__",
    .qualname = "ResolvedPackage.__init__",
    .params = {{"self"},
               {"spec", Type::Any, Default::Required, "PackageSpec"},
               {"path", Type::Str, Default::None, "Optional[str]"},
               {"is_direct", Type::Bool, Default::False, "bool"},
               {"source", Type::Set, Default::None, "Set[str]"}},
    .doc =
        "ResolvedPackage.__init__(self, spec: PackageSpec, str path: Optional[str] = None, "
        "bool is_direct: bool = False, set source: Set[str] = None)",
    .plain = resolved_init,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kResolvedToDict{
    .name = "to_dict",
    .qualname = "ResolvedPackage.to_dict",
    .params = {{"self"}},
    .doc = "ResolvedPackage.to_dict(self) -> dict\n\nConvert to dictionary for serialization.",
    .return_annotation = "dict",
    .plain = resolved_to_dict,
    .file = kFile,
    .line = __LINE__,
};

// --- ResolutionResult -------------------------------------------------------------------

Object result_to_dict(Args a) {
    PyObject* self = a[0];
    Object d = new_dict();
    set_item(d, n_success, getattr(self, n_success));
    Object packages = new_list();
    Object items = getattr(self, n_packages);
    // Any iterable of packages works; each item must provide to_dict, and the order of the items
    // is kept.
    Iterate walk(items);
    while (Object package = walk.next()) append(packages, call_method(package, n_to_dict));
    set_item(d, n_packages, packages);
    set_item(d, n_conflicts, getattr(self, n_conflicts));
    set_item(d, n_errors, getattr(self, n_errors));
    return d;
}

const FunctionDef kResultToDict{
    .name = "to_dict",
    .qualname = "ResolutionResult.to_dict",
    .params = {{"self"}},
    .doc = "ResolutionResult.to_dict(self) -> dict\n\nConvert to dictionary for serialization.",
    .return_annotation = "dict",
    .plain = result_to_dict,
    .file = kFile,
    .line = __LINE__,
};

// --- class bodies -----------------------------------------------------------------------

// A class namespace opened with __module__, __qualname__ and __doc__.
Object open_namespace(const char* name, PyObject* module_name, const char* doc) {
    // These are the entries a Python class statement puts into a class namespace before its body
    // runs.
    Object ns = new_dict();
    set_item(ns, n_module, module_name);
    set_item(ns, n_qualname, from_utf8(name));
    set_item(ns, n_doc, from_utf8(doc));
    return ns;
}

Object annotations(std::initializer_list<std::pair<const char*, const char*>> items) {
    Object d = new_dict();
    for (auto [name, text] : items) set_item(d, from_utf8(name), from_utf8(text));
    return d;
}

// field(default_factory=list), called while the class body is built.
Object list_field() {
    // The keyword-name tuple is built on the first call and then kept for the life of the process.
    static PyObject* kwnames = nullptr;
    if (!kwnames) kwnames = tuple(n_default_factory).release();
    // No positional arguments, and the list type passed as the one keyword value:
    // field(default_factory=list).
    return call_kw(global(n_field), 0, kwnames, reinterpret_cast<PyObject*>(&PyList_Type));
}

}  // namespace

// The annotation order sets the dataclass field order: name and version have no default, while
// extras defaults to a new list and from_dist to False. The class comes back undecorated; module
// initialisation applies dataclass to it.
Object package_spec_class(PyObject* module_name) {
    Object ns = open_namespace("PackageSpec", module_name,
                               "Specification for a package with version and extras.");
    set_item(
        ns, n_annotations,
        annotations(
            {{"name", "str"}, {"version", "str"}, {"extras", "List[str]"}, {"from_dist", "bool"}}));
    set_item(ns, n_extras, list_field());
    set_item(ns, n_from_dist, Py_False);
    set_item(ns, n_hash, make_function(kSpecHash, module_name));
    set_item(ns, n_eq, make_function(kSpecEq, module_name));
    set_item(ns, n_to_dict, make_function(kSpecToDict, module_name));
    return make_class("PackageSpec", ns);
}

// No dataclass is applied to this class; the __init__ defined here sets all four attributes.
// is_error exists only as a class attribute, False.
Object resolved_package_class(PyObject* module_name) {
    Object ns = open_namespace("ResolvedPackage", module_name,
                               "A resolved package with its spec and metadata.");
    set_item(ns, n_annotations,
             annotations({{"spec", "PackageSpec"},
                          {"path", "Optional[str]"},
                          {"is_direct", "bool"},
                          {"source", "set"}}));
    set_item(ns, n_path, Py_None);
    set_item(ns, n_is_direct, Py_False);
    set_item(ns, n_source, new_set());
    set_item(ns, n_is_error, Py_False);
    set_item(ns, n_init, make_function(kResolvedInit, module_name));
    set_item(ns, n_to_dict, make_function(kResolvedToDict, module_name));
    return make_class("ResolvedPackage", ns);
}

// Once decorated, success is the only required field; packages, conflicts and errors each get a
// new list per instance.
Object resolution_result_class(PyObject* module_name) {
    Object ns = open_namespace("ResolutionResult", module_name, "Result of dependency resolution.");
    set_item(ns, n_annotations,
             annotations({{"success", "bool"},
                          {"packages", "List[ResolvedPackage]"},
                          {"conflicts", "List[Dict[str, str]]"},
                          {"errors", "List[str]"}}));
    set_item(ns, n_packages, list_field());
    set_item(ns, n_conflicts, list_field());
    set_item(ns, n_errors, list_field());
    set_item(ns, n_to_dict, make_function(kResultToDict, module_name));
    return make_class("ResolutionResult", ns);
}

}  // namespace dr
