// DependencyResolver: resolves package requests into an installation list, breadth-first,
// keeping the first version accepted for each package name.
#include "dependency_resolver/classes.hpp"
#include "dependency_resolver/patterns.hpp"
#include "dependency_resolver/state.hpp"
#include "dependency_resolver/version_library.hpp"
#include "versions/listing.hpp"
#include "versions/listing_memo.hpp"
#include "versions/pep440.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace dr {

using namespace rt;

namespace {

constexpr const char* kFile = "dependency_resolver/resolver.cpp";

// True when `re` is the standard module bound at import and its function `name` is the
// original one.
bool standard_re(PyObject* re, const Name& name, PyObject* original) {
    if (!originals || re != originals->re.get()) return false;
    return item(PyModule_GetDict(re), name) == original;
}

// A new instance of the class as calling it would make it before __init__ runs, when
// the class is still the original plain class with its original __init__; else null.
Object allocate_original(PyObject* cls, PyObject* original, PyObject* original_init) {
    if (cls != original || Py_TYPE(cls) != &PyType_Type) return Object();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_setattro != PyObject_GenericSetAttr ||
        compat::type_lookup(type, n_init) != original_init) {
        return Object();
    }
    return ref(type->tp_new(type, k->no_args, nullptr));
}

// PackageSpec(name=..., version=..., extras=..., from_dist=...)
Object make_package_spec(PyObject* name, PyObject* version, PyObject* extras, PyObject* from_dist);

// ResolvedPackage(spec=..., path=..., is_direct=..., source=...)
Object make_resolved_package(PyObject* spec, PyObject* path, PyObject* is_direct, PyObject* source);

// Sets `context` as the __context__ of the pending exception, as raising inside an
// `except` block does.
void chain_to(PyObject* context) noexcept {
    PyObject* exc = compat::fetch_exception();
    if (!exc) return;
    PyObject* current = PyException_GetContext(exc);
    if (!current && exc != context) PyException_SetContext(exc, Py_NewRef(context));
    Py_XDECREF(current);
    compat::restore_exception(exc);
}

// The methods that others call (defined with the class below).
extern const FunctionDef kGetPackageDependencies, kResolveBestVersion, kGetLatestVersion,
    kGetAllVersions, kNormalizeName;

// Whether `except (<name>, Exception):` catches the pending exception. The handler reads
// the name from the module's globals while that exception is being handled, so a name that
// is gone raises NameError, with the exception as its context.
bool handler_catches(const Name& name) {
    Object exc = Object::steal(compat::fetch_exception());
    Object cls;
    try {
        cls = global(name);
    } catch (const Error&) {
        chain_to(exc);
        throw;
    }
    compat::restore_exception(exc.release());
    return pending_matches(cls) || pending_matches(PyExc_Exception);
}

// --- construction and names -------------------------------------------------------------

Object init(Args a) {
    PyObject *self = a[0], *settings_manager = a[1], *package_cache = a[2];
    set_attributes(self,
                   {{n_settings_manager, settings_manager}, {n_package_cache, package_cache}});
    Object client = call(global(n_PackageIndexClient), settings_manager);
    set_attributes(self, {{n_client, client}});
    return none();
}

Object normalize_name(Args a) {
    PyObject* name = a[1];
    Object re = global(n_re);
    // `name` is exactly a str: for ASCII text, lower() is the ASCII one.
    if (PyUnicode_IS_ASCII(name) && standard_re(re, n_sub, originals->re_sub)) {
        return patterns::lower_and_collapse_ascii(name);
    }
    Object lowered = call_method(name, n_lower);
    if (PyUnicode_CheckExact(lowered.get()) && standard_re(re, n_sub, originals->re_sub)) {
        return patterns::collapse_separators(lowered);
    }
    return call_method(re, n_sub, k->separators, k->hyphen, lowered);
}

// --- version listing --------------------------------------------------------------------

Async get_all_versions(Args a) {
    PyObject *self = a[0], *package_name = a[1];
    // The client is not held across the await: the awaited call keeps what it needs.
    Object listing = call_method(getattr(self, n_client), n_get_versions, package_name);
    Object versions = co_await std::move(listing);
    co_return versions;  // checked to be a list or None on the way out
}

Async get_latest_version(Args a) {
    PyObject *self = a[0], *package_name = a[1];
    Object versions = co_await own(self, n_get_all_versions, kGetAllVersions, package_name);
    if (!truthy(versions)) co_return none();
    co_return first_of(versions);  // checked to be a str or None
}

// --- the native version engine ----------------------------------------------------------

namespace pep440 = vantrel::pep440;

// Whether the engine may stand in for building the specifier set, where the steps call
// the module's SpecifierSet (before the listing is awaited): that name is still the class
// imported, the library is unchanged since, the installed release is one the engine
// reproduces, and the engine is certain of the text (so the library would raise nothing).
// A plain text's parse is left in `plain`, for the listing to be gone over with.
bool engine_builds_specifier(PyObject* version_spec,
                             std::optional<pep440::PlainSpecifierSet>& plain) {
    if (!originals || !originals->behaviour || !PyUnicode_IS_ASCII(version_spec)) return false;
    if (item(module_namespace(), n_SpecifierSet) != originals->specifier_set) return false;
    if (!version_library().unchanged()) return false;
    return pep440::engine_takes(ascii_view(version_spec), *originals->behaviour, plain);
}

// Whether the engine may stand in for going over the listing, where the steps read the
// module's Version for each entry and InvalidVersion for one that does not parse (after
// the await): both names are still the classes imported and the library is unchanged.
bool engine_goes_over_listing() {
    PyObject* ns = module_namespace();
    return item(ns, n_Version) == originals->version &&
           item(ns, n_InvalidVersion) == originals->invalid_version &&
           version_library().unchanged();
}

// The engine's choice from an exact list for an exact str that engine_builds_specifier()
// accepted, remembered with the list's entries: hosts answer with the same listings, and
// the same specifier texts come back.
pep440::ListingChoice engine_choice(PyObject* listing, PyObject* version_spec,
                                    const std::optional<pep440::PlainSpecifierSet>& plain) {
    const pep440::Behaviour behaviour = *originals->behaviour;
    return pep440::listing_memo().choose(
        listing, version_spec, behaviour, [&](const pep440::ListingKeys* keys) {
            return pep440::choose_for_text(ascii_view(version_spec), behaviour, plain, listing,
                                           keys);
        });
}

// --- best-version selection -------------------------------------------------------------

// The key of the descending sort: lambda x: x[0], made anew for each sort.
Object first_item(Args a) {
    return ref(PyObject_GetItem(a[0], k->zero));
}

const FunctionDef kSortKey{
    .name = "<lambda>",
    .qualname = "DependencyResolver._resolve_best_version.<locals>.<lambda>",
    .params = {{"x"}},
    .doc = nullptr,
    .plain = first_item,
    .file = kFile,
    .line = __LINE__,
};

enum class Flag { no, yes, unknown };

// `obj.<name>` as a yes or no: its truth value, or with `exactly_true` whether it is True
// itself. Unknown when the object lacks the attribute or reading or testing it raises an
// Exception (a stand-in class, a broken property); anything else that is raised goes on.
Flag read_flag(PyObject* obj, const Name& name, bool exactly_true) {
    try {
        Object value = getattr(obj, name);
        const bool yes = exactly_true ? value.get() == Py_True : truthy(value);
        return yes ? Flag::yes : Flag::no;
    } catch (const Error&) {
        if (!pending_matches(PyExc_Exception)) throw;
        PyErr_Clear();
        return Flag::unknown;
    }
}

// Pre-releases only when the specifier set names one or nothing else matches: when the
// set's `prereleases` is there and is not True, the (version, listed text) pairs whose
// version is a pre-release give way as soon as one matching version says it is not one.
// A set whose `prereleases` is missing or raises leaves the pairs as they are; a version
// whose `is_prerelease` is missing or raises counts as neither and stays.
Object without_prereleases(PyObject* specifier, Object matching) {
    if (read_flag(specifier, n_prereleases, true) != Flag::no) return matching;
    const Py_ssize_t count = PyList_GET_SIZE(matching.get());
    std::vector<Flag> flags;
    flags.reserve(static_cast<size_t>(count));
    bool some_final = false;
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(matching.get()); ++i) {
        // This call's own list of its own tuples; held while the property runs all the same.
        Object pair = Object::borrow(PyList_GET_ITEM(matching.get(), i));
        flags.push_back(read_flag(PyTuple_GET_ITEM(pair.get(), 0), n_is_prerelease, false));
        some_final = some_final || flags.back() == Flag::no;
    }
    if (!some_final) return matching;
    Object kept = new_list();
    const Py_ssize_t still =
        std::min(static_cast<Py_ssize_t>(flags.size()), PyList_GET_SIZE(matching.get()));
    for (Py_ssize_t i = 0; i < still; ++i) {
        if (flags[static_cast<size_t>(i)] != Flag::yes)
            append(kept, PyList_GET_ITEM(matching.get(), i));
    }
    return kept;
}

Async resolve_best_version(Args a) {
    PyObject *self = a[0], *package_name = a[1], *version_spec = a[2], *extras = a[3];

    Object dist_version = call_method(getattr(self, n_client), n_check_specifier_in_dist,
                                      package_name, version_spec, extras);
    Object versions;  // the index's listing, once asked for
    Object specifier;
    Object invalid;  // the exception of a specifier the library refuses
    co_await keep_visible(dist_version, versions, specifier, invalid);
    if (truthy(dist_version)) {
        log(n_info, text("Package ", package_name,
                         " satisfied by current distribution: ", format_plain(dist_version)));
        co_return tuple(dist_version, Py_True);
    }

    if (patterns::blank(version_spec)) {  // version_spec.strip() == "" (exactly a str)
        Object latest = co_await own(self, n_get_latest_version, kGetLatestVersion, package_name);
        co_return tuple(latest, Py_False);
    }

    if (!truthy(global(n_PACKAGING_AVAILABLE))) {
        log(n_warning, k->no_packaging_warning);
        {
            Object re = global(n_re);
            if (standard_re(re, n_match, originals->re_match)) {
                if (Object pinned = patterns::exact_pin(version_spec))
                    co_return tuple(pinned, Py_False);
            } else {
                Object match = call_method(re, n_match, k->exact_pin, version_spec);
                if (match.get() != Py_None) {
                    co_return tuple(call_method(match, n_group, k->one), Py_False);
                }
            }
        }
        log(n_debug, text("Non-exact version spec '", version_spec, "' for ", package_name,
                          ", using latest"));
        Object latest = co_await own(self, n_get_latest_version, kGetLatestVersion, package_name);
        co_return tuple(latest, Py_False);
    }

    // The same choice natively, when nothing observable can differ from the library's.
    std::optional<pep440::PlainSpecifierSet> plain;  // kept over the await
    if (engine_builds_specifier(version_spec, plain)) {
        versions = co_await own(self, n_get_all_versions, kGetAllVersions, package_name);
        if (!truthy(versions)) co_return tuple(Py_None, Py_False);
        pep440::ListingChoice choice;
        if (PyList_CheckExact(versions.get()) && engine_goes_over_listing()) {
            choice = engine_choice(versions, version_spec, plain);
        }
        if (choice.certain) {
            if (!choice.index) {
                log(n_warning,
                    text("No versions of ", package_name, " match specifier ", version_spec));
                co_return tuple(Py_None, Py_False);
            }
            Object listed = Object::borrow(
                PyList_GET_ITEM(versions.get(), static_cast<Py_ssize_t>(*choice.index)));
            co_return tuple(listed, Py_False);
        }
        // The library goes over the listing, with the set that the steps built before the
        // await: the class then bound, and a text it takes without raising.
        specifier = call(originals->specifier_set, version_spec);
    }

    try {
        if (!specifier) specifier = call(global(n_SpecifierSet), version_spec);
    } catch (const Error&) {
        if (!handler_catches(n_InvalidSpecifier)) throw;
        invalid = Object::steal(compat::fetch_exception());
    }
    if (invalid) {
        log(n_warning, text("Invalid version specifier '", version_spec, "' for ", package_name,
                            ": ", format_plain(invalid)));
        Object latest;
        try {
            latest = co_await own(self, n_get_latest_version, kGetLatestVersion, package_name);
        } catch (const Error&) {
            chain_to(invalid);
            throw;
        }
        co_return tuple(latest, Py_False);
    }

    if (!versions) {
        versions = co_await own(self, n_get_all_versions, kGetAllVersions, package_name);
        if (!truthy(versions)) co_return tuple(Py_None, Py_False);
    }

    Object matching = new_list();
    Iterate listed(versions);
    while (Object v_str = listed.next()) {
        try {
            Object v = call(global(n_Version), v_str);
            if (contains(specifier, v)) append(matching, tuple(v, v_str));
        } catch (const Error&) {
            // A listed entry that does not parse or cannot be tested is skipped.
            if (!handler_catches(n_InvalidVersion)) throw;
            PyErr_Clear();
        }
    }
    if (PyList_GET_SIZE(matching.get()) == 0) {
        log(n_warning, text("No versions of ", package_name, " match specifier ", version_spec));
        co_return tuple(Py_None, Py_False);
    }
    matching = without_prereleases(specifier, std::move(matching));
    // Stable, so among equal versions the one listed first stays first.
    call_method_kw(matching, n_sort, 0, k->kw_sort, make_function(kSortKey, k->module_name),
                   Py_True);
    Object best = ref(PyObject_GetItem(matching, k->zero));
    co_return tuple(ref(PyObject_GetItem(best, k->one)), Py_False);
}

// dep.get(key, fallback); a null fallback stands for a new empty list. An exact dict is
// read directly (its get cannot be replaced).
Object record_get(PyObject* dep, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(dep)) {
        if (PyObject* value = PyDict_GetItemWithError(dep, key)) return Object::borrow(value);
        if (PyErr_Occurred()) throw Error{};
        return fallback ? Object::borrow(fallback) : new_list();
    }
    return call_method(dep, n_get, key, fallback ? Object::borrow(fallback) : new_list());
}

// --- dependency fetching ----------------------------------------------------------------

// The extras asked for, as the set that the extra-marker test looks names up in: taken once
// the client's answer is in. With none asked for, the set is made only for a name whose
// hashing could be told apart from answering "not asked for" at once (anything but an exact
// str).
class RequestedExtras {
  public:
    explicit RequestedExtras(PyObject* extras) {  // a list or None
        if (extras != Py_None && PyList_GET_SIZE(extras) > 0) set_ = ref(PySet_New(extras));
    }
    bool includes(PyObject* extra) {
        if (!set_) {
            if (PyUnicode_CheckExact(extra)) return false;
            set_ = new_set();
        }
        return contains(set_, extra);
    }
    PyObject** slot() noexcept { return set_.slot(); }

  private:
    Object set_;
};

Async get_package_dependencies(Args a) {
    PyObject *self = a[0], *package_name = a[1], *version = a[2], *extras = a[3], *from_dist = a[4];

    if (from_dist == Py_True) {
        log(n_debug,
            text("Skipping dependency resolution for ", package_name, " (from current dist)"));
        co_return new_list();
    }

    Object request =
        call_method(getattr(self, n_client), n_get_dependencies, package_name, version);
    Object deps_data = co_await std::move(request);
    if (!truthy(deps_data)) co_return new_list();

    Object dependencies = new_list();
    RequestedExtras requested(extras);
    Iterate records(deps_data);
    // The current record and what is read from it live across the version choice's await.
    Object dep, name, version_spec, pkg_extras;
    co_await keep_visible(deps_data, dependencies, requested, records, dep, name, version_spec,
                          pkg_extras);

    while ((dep = records.next())) {
        // Only an `extra == "name"` clause decides; other marker clauses are not judged.
        Object markers = record_get(dep, n_markers, k->empty);
        if (truthy(markers) && contains(markers, k->extra_clause)) {
            Object re = global(n_re);
            Object required_extra;
            if (PyUnicode_CheckExact(markers.get()) &&
                standard_re(re, n_search, originals->re_search)) {
                required_extra = patterns::extra_name(markers);
            } else {
                Object match = call_method(re, n_search, k->extra_marker, markers);
                if (match.get() != Py_None) required_extra = call_method(match, n_group, k->one);
            }
            if (required_extra && !requested.includes(required_extra)) continue;
        }

        name = ref(PyObject_GetItem(dep, n_name));
        version_spec = ref(PyObject_GetItem(dep, n_version_spec));
        pkg_extras = record_get(dep, n_extras, nullptr);  // default: a new list

        Object choice = co_await own(self, n_resolve_best_version, kResolveBestVersion, name,
                                     version_spec, pkg_extras);
        auto [resolved_version, flag] = unpack2(choice);
        bool dep_from_dist = truthy(flag);

        if (truthy(resolved_version)) {
            append(dependencies, make_package_spec(name, resolved_version, pkg_extras,
                                                   dep_from_dist ? Py_True : Py_False));
        } else {
            log(n_debug, text("Could not resolve version for ", name, " with spec ", version_spec));
        }
    }

    log(n_debug, text("Found ", PyList_GET_SIZE(dependencies.get()), " dependencies for ",
                      package_name, "==", version));
    co_return dependencies;
}

// --- the resolution driver --------------------------------------------------------------

// The (normalised name, version) pairs already worked on. Pairs of two exact strs, the usual
// case, are kept as name -> version (name -> set of versions once a name comes with several);
// the first pair of any other kind moves them all into a set of tuples, compared as tuples.
// (A set of tuples throughout would make and hash a tuple for every work item.)
class VisitedPairs {
  public:
    // How a pair stands against those seen before. kNewName: no pair with this name was
    // seen (known only while all pairs were exact strs; otherwise a new pair is kNew).
    enum Seen { kBefore, kNew, kNewName };

    VisitedPairs() : by_name_(new_dict()) {}

    // Records the pair unless it was seen before.
    Seen record(PyObject* name, PyObject* version) {
        if (!pairs_ && PyUnicode_CheckExact(name) && PyUnicode_CheckExact(version)) {
            Py_ssize_t names = PyDict_GET_SIZE(by_name_.get());
            PyObject* known = PyDict_SetDefault(by_name_, name, version);
            if (!known) throw Error{};
            if (PyDict_GET_SIZE(by_name_.get()) != names) return kNewName;
            if (!PyUnicode_CheckExact(known)) {  // the set of this name's versions
                if (contains(known, version)) return kBefore;
                set_add(known, version);
                return kNew;
            }
            if (known == version || PyUnicode_Compare(known, version) == 0) return kBefore;
            // Exact strs only, and reachable from nowhere else: no cycle can pass through
            // the set, so the collector need not watch it for the rest of the walk.
            Object versions = new_set();
            PyObject_GC_UnTrack(versions.get());
            set_add(versions, known);
            set_add(versions, version);
            set_item(by_name_, name, versions);
            return kNew;
        }
        if (!pairs_) move_to_pairs();
        Object key = tuple(name, version);
        if (contains(pairs_, key)) return kBefore;
        set_add(pairs_, key);
        return kNew;
    }
    // The tuples may hold anything: the collector has to see them.
    PyObject** slot() noexcept { return pairs_.slot(); }

  private:
    void move_to_pairs() {
        Object pairs = new_set();
        Py_ssize_t pos = 0;
        PyObject *name, *versions;
        while (PyDict_Next(by_name_, &pos, &name, &versions)) {
            if (PyUnicode_CheckExact(versions)) {
                set_add(pairs, tuple(name, versions));
                continue;
            }
            Iterate each(versions);
            while (Object version = each.next()) set_add(pairs, tuple(name, version));
        }
        pairs_ = std::move(pairs);
        by_name_ = new_dict();
    }

    Object by_name_;  // exact str -> exact str, or set of exact strs
    Object pairs_;
};

// The extras key of the package cache: sorted extras joined with ",".
Object extras_key(PyObject* extras) {
    if (!truthy(extras)) return k->empty;
    return call_method(k->comma, n_join, sorted_list(extras));
}

// self.get_package_dependencies(spec.name, spec.version, spec.extras,
// from_dist=spec.from_dist), the attributes read in that order (the order in which a call's
// arguments are evaluated is left open in C++).
OwnCall start_fetch(PyObject* self, PyObject* spec) {
    Object name = getattr(spec, n_name);
    Object version = getattr(spec, n_version);
    Object extras = getattr(spec, n_extras);
    Object from_dist = getattr(spec, n_from_dist);
    return own_kw(self, n_get_package_dependencies, kGetPackageDependencies, 3, k->kw_from_dist,
                  name, version, extras, from_dist);
}

Async resolve(Args a) {
    PyObject *self = a[0], *package_specs = a[1];

    Object result = call_kw(global(n_ResolutionResult), 0, k->kw_success, Py_True);
    Object resolved = new_dict();  // normalised name -> ResolvedPackage, in acceptance order
    // Work items (spec, is_direct, parent), flattened: three entries per item, so that no
    // tuple is made for each.
    Object queue = new_list();
    VisitedPairs visited;
    // Of the current work item, only these live across the fetch step's await.
    Object spec, requester;
    co_await keep_visible(result, resolved, queue, visited, spec, requester);

    {
        Iterate requested(package_specs);
        while (Object item = requested.next()) {
            append(queue, item);
            append(queue, Py_True);
            append(queue, Py_None);
        }
    }

    for (Py_ssize_t head = 0; head < PyList_GET_SIZE(queue.get()); head += 3) {
        // The item leaves the queue: what only it held goes now, not when the walk ends.
        spec = take_item(queue, head);
        {
            Object is_direct = take_item(queue, head + 1);
            Object parent = take_item(queue, head + 2);

            Object normalized_name =
                call_own(self, n_normalize_name, kNormalizeName, getattr(spec, n_name));
            VisitedPairs::Seen seen = visited.record(normalized_name, getattr(spec, n_version));
            if (seen == VisitedPairs::kBefore) continue;

            bool has_parent = truthy(parent);
            // Nothing was accepted under a name never seen before.
            PyObject* found = nullptr;
            if (seen != VisitedPairs::kNewName) {
                found = PyDict_GetItemWithError(resolved, normalized_name);
                if (!found && PyErr_Occurred()) throw Error{};
            }
            if (found) {
                // Accepted before under another version: first wins.
                Object existing = Object::borrow(found);
                Object existing_source = getattr(existing, n_source);
                call_method(existing_source, n_add, has_parent ? parent : getattr(spec, n_name));
                Object existing_version = getattr(getattr(existing, n_spec), n_version);
                Object requested_version = getattr(spec, n_version);
                if (truthy(ref(PyObject_RichCompare(existing_version, requested_version, Py_NE)))) {
                    Object requested_by = has_parent ? parent : k->direct;
                    Object conflict = new_dict();
                    set_item(conflict, n_package, getattr(spec, n_name));
                    set_item(conflict, n_existing_version, existing_version);
                    set_item(conflict, n_requested_version, requested_version);
                    set_item(conflict, n_requested_by, requested_by);
                    call_method(getattr(result, n_conflicts), n_append, conflict);
                    log(n_warning,
                        text("Conflict: ", getattr(spec, n_name), " version ", requested_version,
                             " requested by ", requested_by, ", but version ", existing_version,
                             " already resolved. Using ", existing_version, "."));
                }
                continue;
            }

            Object path = none();
            if (truthy(getattr(self, n_package_cache))) {
                Object key = extras_key(getattr(spec, n_extras));
                Object cache = getattr(self, n_package_cache);
                Object name = getattr(spec, n_name);
                Object version = getattr(spec, n_version);
                Object cached_path = call_method(cache, n_get_cached_package, name, version, key);
                if (truthy(cached_path)) path = cached_path;
            }
            requester = has_parent ? parent : getattr(spec, n_name);
            Object source = new_set();
            set_add(source, requester);
            Object resolved_pkg = make_resolved_package(spec, path, is_direct, source);
            set_item(resolved, normalized_name, resolved_pkg);
        }

        // Fetch step: a failure here is recorded for this package and resolution goes on.
        try {
            Object deps = co_await start_fetch(self, spec);
            Iterate found_deps(deps);
            while (Object dep_spec = found_deps.next()) {
                append(queue, dep_spec);
                append(queue, Py_False);
                append(queue, requester);
            }
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
            Object e = Object::steal(compat::fetch_exception());
            Object name = getattr(spec, n_name);
            Object error = text("Failed to fetch dependencies for ", name,
                                "==", getattr(spec, n_version), ": ", e.get());
            call_method(getattr(result, n_errors), n_append, error);
            log(n_error, error);
            setattr(result, n_success, Py_False);
        }
    }

    Object direct_packages = new_list();
    Object indirect_packages = new_list();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(resolved, &pos, &key, &value)) {
        Object package = Object::borrow(value);
        append(truthy(getattr(package, n_is_direct)) ? direct_packages : indirect_packages,
               package);
    }
    setattr(result, n_packages, ref(PySequence_Concat(direct_packages, indirect_packages)));

    Py_ssize_t total = PyObject_Length(getattr(result, n_packages));
    if (total < 0) throw Error{};
    log(n_info, text("Resolved ", total, " packages (", PyList_GET_SIZE(direct_packages.get()),
                     " direct, ", PyList_GET_SIZE(indirect_packages.get()), " dependencies)"));
    Object conflicts = getattr(result, n_conflicts);
    if (truthy(conflicts)) {
        Py_ssize_t count = PyObject_Length(conflicts);
        if (count < 0) throw Error{};
        log(n_warning, text("Found ", count, " version conflicts"));
    }
    co_return result;
}

Object make_package_spec(PyObject* name, PyObject* version, PyObject* extras, PyObject* from_dist) {
    Object cls = global(n_PackageSpec);
    // The generated __init__ only assigns the four fields, in this order.
    if (Object spec =
            allocate_original(cls, originals->package_spec, originals->package_spec_init)) {
        set_attributes(
            spec,
            {{n_name, name}, {n_version, version}, {n_extras, extras}, {n_from_dist, from_dist}});
        return spec;
    }
    return call_kw(cls, 0, k->kw_package_spec, name, version, extras, from_dist);
}

Object make_resolved_package(PyObject* spec, PyObject* path, PyObject* is_direct,
                             PyObject* source) {
    Object cls = global(n_ResolvedPackage);
    if (Object package =
            allocate_original(cls, originals->resolved_package, originals->resolved_package_init)) {
        call(originals->resolved_package_init, package, spec, path, is_direct, source);
        return package;
    }
    return call_kw(cls, 0, k->kw_resolved_package, spec, path, is_direct, source);
}

// --- the class ----------------------------------------------------------------------------

const FunctionDef kInit{
    .name = "__init__",
    .qualname = "DependencyResolver.__init__",
    .params = {{"self"}, {"settings_manager"}, {"package_cache", Type::Any, Default::None}},
    .doc =
        "DependencyResolver.__init__(self, settings_manager, package_cache=None)\n"
        "\n"
        "Initialize the DependencyResolver.\n"
        "\n"
        "Args:\n"
        "    settings_manager: Settings manager instance for configuration\n"
        "    package_cache: Optional PackageCache instance to check for cached packages",
    .plain = init,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kResolve{
    .name = "resolve",
    .qualname = "DependencyResolver.resolve",
    .params = {{"self"}, {"package_specs", Type::List, Default::Required, "List[PackageSpec]"}},
    .doc =
        "DependencyResolver.resolve(self, list package_specs: List[PackageSpec]) -> "
        "ResolutionResult\n"
        "\n"
        "Resolve dependencies for a list of package specifications.\n"
        "\n"
        "Args:\n"
        "    package_specs: List of PackageSpec objects to resolve\n"
        "    \n"
        "Returns:\n"
        "    ResolutionResult with resolved packages, conflicts, and errors",
    .return_annotation = "ResolutionResult",
    .async = resolve,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kGetPackageDependencies{
    .name = "get_package_dependencies",
    .qualname = "DependencyResolver.get_package_dependencies",
    .params = {{"self"},
               {"package_name", Type::Str, Default::Required, "str"},
               {"version", Type::Str, Default::Required, "str"},
               {"extras", Type::List, Default::None, "List[str]"},
               {"from_dist", Type::Bool, Default::False, "bool"}},
    .doc =
        "DependencyResolver.get_package_dependencies(self, str package_name: str, str "
        "version: str, list extras: List[str] = None, bool from_dist: bool = False) -> "
        "List[PackageSpec]\n"
        "\n"
        "Fetch package dependencies from configured indexes.\n"
        "\n"
        "Args:\n"
        "    package_name: Package name\n"
        "    version: Package version\n"
        "    extras: Optional list of extras to include\n"
        "    from_dist: If True, skip fetching dependencies (package from current dist)\n"
        "    \n"
        "Returns:\n"
        "    List of PackageSpec objects for dependencies",
    .return_annotation = "List[PackageSpec]",
    .async = get_package_dependencies,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kResolveBestVersion{
    .name = "_resolve_best_version",
    .qualname = "DependencyResolver._resolve_best_version",
    .params = {{"self"},
               {"package_name", Type::Str, Default::Required, "str"},
               {"version_spec", Type::Str, Default::Required, "str"},
               {"extras", Type::List, Default::None, "List[str]"}},
    .doc =
        "DependencyResolver._resolve_best_version(self, str package_name: str, str "
        "version_spec: str, list extras: List[str] = None) -> Tuple[Optional[str], bool]\n"
        "\n"
        "Resolve the best version for a package given a version specifier.\n"
        "\n"
        "First checks current Python distribution, then falls back to package index.\n"
        "\n"
        "Uses packaging library for proper version constraint handling.\n"
        "Supports: ==, >=, <=, >, <, !=, ~=, and compound specifiers.\n"
        "\n"
        "Args:\n"
        "    package_name: Package name to query\n"
        "    version_spec: Version specifier (e.g., \">=1.0.0,<2.0.0\")\n"
        "    extras: Optional list of extras to check. Used when checking current\n"
        "            environment to verify extras are available. Not used for\n"
        "            package index lookups as those don't validate extras.\n"
        "    \n"
        "Returns:\n"
        "    Tuple of (version_string, from_dist) where from_dist is True if version\n"
        "    came from current distribution, False if from package index.\n"
        "    Returns (None, False) if no match found.",
    .return_annotation = "Tuple[Optional[str], bool]",
    .async = resolve_best_version,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kGetLatestVersion{
    .name = "_get_latest_version",
    .qualname = "DependencyResolver._get_latest_version",
    .params = {{"self"}, {"package_name", Type::Str, Default::Required, "str"}},
    .doc =
        "DependencyResolver._get_latest_version(self, str package_name: str) -> "
        "Optional[str]\n"
        "\n"
        "Get the latest version of a package.",
    .return_annotation = "Optional[str]",
    .returns = Returns::Str,
    .async = get_latest_version,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kGetAllVersions{
    .name = "_get_all_versions",
    .qualname = "DependencyResolver._get_all_versions",
    .params = {{"self"}, {"package_name", Type::Str, Default::Required, "str"}},
    .doc =
        "DependencyResolver._get_all_versions(self, str package_name: str) -> List[str]\n"
        "\n"
        "Get all available versions of a package.",
    .return_annotation = "List[str]",
    .returns = Returns::List,
    .async = get_all_versions,
    .file = kFile,
    .line = __LINE__,
};

const FunctionDef kNormalizeName{
    .name = "_normalize_name",
    .qualname = "DependencyResolver._normalize_name",
    .params = {{"self"}, {"name", Type::Str, Default::Required, "str"}},
    .doc =
        "DependencyResolver._normalize_name(self, str name: str) -> str\n"
        "\n"
        "Normalize package name according to PEP 503.\n"
        "\n"
        "Args:\n"
        "    name: Package name\n"
        "    \n"
        "Returns:\n"
        "    Normalized package name (lowercase, [-_.] replaced with hyphens)",
    .return_annotation = "str",
    .returns = Returns::Str,
    .plain = normalize_name,
    .file = kFile,
    .line = __LINE__,
};

constexpr const char* kClassDoc =
    "\n"
    "    Resolves package dependencies using configured package indexes.\n"
    "    \n"
    "    Uses a first-wins strategy for conflict resolution:\n"
    "    - The first version encountered for a package is kept\n"
    "    - Later conflicting versions generate warnings but are skipped\n"
    "    \n"
    "    **Limitations:**\n"
    "    - Only handles exact version specifications (==) for dependencies\n"
    "    - Dependencies with version ranges (>=, <=, ~=, etc.) are currently skipped\n"
    "    - This is acceptable for Phase 2 usage with --no-deps installation\n"
    "    - Future versions should implement proper version range resolution\n"
    "    \n"
    "    **Requirements:**\n"
    "    - Requires aiohttp for API access\n"
    "    - Will return errors if aiohttp is not available\n"
    "    ";

}  // namespace

Object dependency_resolver_class(PyObject* module_name) {
    // The class is made right after the version library is imported: what the library
    // looks like now is what the engine reproduces. Without a snapshot it stands in for
    // nothing.
    try {
        version_library().take();
    } catch (const Error&) {
        PyErr_Clear();
    }
    Object ns = new_dict();
    set_item(ns, n_module, module_name);
    set_item(ns, n_qualname, from_utf8("DependencyResolver"));
    set_item(ns, n_doc, from_utf8(kClassDoc));
    for (const FunctionDef* def :
         {&kInit, &kResolve, &kGetPackageDependencies, &kResolveBestVersion, &kGetLatestVersion,
          &kGetAllVersions, &kNormalizeName}) {
        set_item(ns, from_utf8(def->name), make_function(*def, module_name));
    }
    return make_class("DependencyResolver", ns);
}

}  // namespace dr
