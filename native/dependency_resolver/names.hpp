// The interned names of the module (attribute, method, global and keyword names): each is
// defined once, by this list, and all are interned together when the module initialises.
#pragma once

#include "runtime/calls.hpp"

// Each entry pairs the C++ identifier the module's code uses with the text Python sees. The
// identifier does not always spell the text: n_setup_logging stands for
// "setup_logging_subprocess", n_get_all_versions for "_get_all_versions", n_module for
// "__module__" and n_init for "__init__". The list is an X-macro: it takes a macro X and applies
// it to every pair. This header expands it into extern declarations and names.cpp expands it into
// the single definitions, so both always cover the same entries. A new name needs one line here,
// with a trailing backslash on every line but the last. Nothing else is needed, because the
// definitions and the interning in module creation (Name::intern_all, called before any name is
// used) both come from this list. Two entries with the same identifier would be a redefinition and
// fail to build.
#define DR_NAMES(X)                                           \
    X(n_asyncio, "asyncio")                                   \
    X(n_logging, "logging")                                   \
    X(n_dataclass, "dataclass")                               \
    X(n_List, "List")                                         \
    X(n_Dict, "Dict")                                         \
    X(n_Set, "Set")                                           \
    X(n_Optional, "Optional")                                 \
    X(n_Tuple, "Tuple")                                       \
    X(n_setup_logging, "setup_logging_subprocess")            \
    X(n_get_logger, "get_logger")                             \
    X(n_DependencyResolver, "DependencyResolver")             \
    X(n_dunder_name, "__name__")                              \
    X(n_dunder_version, "__version__")                        \
    X(n_lower, "lower")                                       \
    X(n_name, "name")                                         \
    X(n_version, "version")                                   \
    X(n_extras, "extras")                                     \
    X(n_from_dist, "from_dist")                               \
    X(n_spec, "spec")                                         \
    X(n_path, "path")                                         \
    X(n_is_direct, "is_direct")                               \
    X(n_source, "source")                                     \
    X(n_is_error, "is_error")                                 \
    X(n_to_dict, "to_dict")                                   \
    X(n_PackageSpec, "PackageSpec")                           \
    X(n_field, "field")                                       \
    X(n_default_factory, "default_factory")                   \
    X(n_success, "success")                                   \
    X(n_packages, "packages")                                 \
    X(n_conflicts, "conflicts")                               \
    X(n_errors, "errors")                                     \
    X(n_module, "__module__")                                 \
    X(n_qualname, "__qualname__")                             \
    X(n_doc, "__doc__")                                       \
    X(n_annotations, "__annotations__")                       \
    X(n_hash, "__hash__")                                     \
    X(n_eq, "__eq__")                                         \
    X(n_init, "__init__")                                     \
    X(n_slotnames, "__slotnames__")                           \
    X(n_warningregistry, "__warningregistry__")               \
    X(n_settings_manager, "settings_manager")                 \
    X(n_package_cache, "package_cache")                       \
    X(n_client, "client")                                     \
    X(n_PackageIndexClient, "PackageIndexClient")             \
    X(n_re, "re")                                             \
    X(n_sub, "sub")                                           \
    X(n_match, "match")                                       \
    X(n_search, "search")                                     \
    X(n_group, "group")                                       \
    X(n_get, "get")                                           \
    X(n_add, "add")                                           \
    X(n_append, "append")                                     \
    X(n_join, "join")                                         \
    X(n_sort, "sort")                                         \
    X(n_key, "key")                                           \
    X(n_reverse, "reverse")                                   \
    X(n_debug, "debug")                                       \
    X(n_info, "info")                                         \
    X(n_warning, "warning")                                   \
    X(n_error, "error")                                       \
    X(n_get_versions, "get_versions")                         \
    X(n_get_dependencies, "get_dependencies")                 \
    X(n_check_specifier_in_dist, "check_specifier_in_dist")   \
    X(n_get_cached_package, "get_cached_package")             \
    X(n_get_all_versions, "_get_all_versions")                \
    X(n_get_latest_version, "_get_latest_version")            \
    X(n_resolve_best_version, "_resolve_best_version")        \
    X(n_get_package_dependencies, "get_package_dependencies") \
    X(n_normalize_name, "_normalize_name")                    \
    X(n_PACKAGING_AVAILABLE, "PACKAGING_AVAILABLE")           \
    X(n_SpecifierSet, "SpecifierSet")                         \
    X(n_InvalidSpecifier, "InvalidSpecifier")                 \
    X(n_Version, "Version")                                   \
    X(n_InvalidVersion, "InvalidVersion")                     \
    X(n_prereleases, "prereleases")                           \
    X(n_is_prerelease, "is_prerelease")                       \
    X(n_ResolvedPackage, "ResolvedPackage")                   \
    X(n_ResolutionResult, "ResolutionResult")                 \
    X(n_markers, "markers")                                   \
    X(n_version_spec, "version_spec")                         \
    X(n_package, "package")                                   \
    X(n_existing_version, "existing_version")                 \
    X(n_requested_version, "requested_version")               \
    X(n_requested_by, "requested_by")                         \
    X(n_logger, "logger")

namespace dr {

// Declares each name without defining it, so every file that includes this header refers to the
// one object that names.cpp defines, not to a copy of its own.
#define DR_DECLARE_NAME(id, text) extern const rt::Name id;
// Expands the list once; the helper macro is undefined right after so that it does not leak into
// the files that include this header.
DR_NAMES(DR_DECLARE_NAME)
#undef DR_DECLARE_NAME

}  // namespace dr
