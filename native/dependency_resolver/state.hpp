// What module initialisation sets up for the methods: constant objects, and the objects
// it bound, which later calls recognise.
#pragma once

#include "runtime/object.hpp"
#include "versions/pep440.hpp"

#include <optional>

namespace dr {

// Constant texts and keyword-name tuples, made once when the module initialises.
struct Constants {
    rt::Object separators, hyphen, exact_pin, extra_marker, extra_clause, empty, comma, direct,
        zero, one;
    rt::Object kw_success, kw_resolved_package, kw_from_dist, kw_package_spec, kw_sort;
    rt::Object module_name, no_packaging_warning, no_args;
};
extern Constants* k;

// The objects that module initialisation bound. While the module's globals still name
// them, work that nobody can tell apart from calling them is done natively.
struct Originals {
    rt::Object re, re_sub, re_match, re_search;
    rt::Object package_spec, package_spec_init;
    rt::Object resolved_package, resolved_package_init;
    // The version library's names as imported, and how the installed release behaves
    // (none: a release the native engine does not reproduce, or no library at all).
    rt::Object specifier_set, invalid_specifier, version, invalid_version;
    std::optional<vantrel::pep440::Behaviour> behaviour;
};
extern Originals* originals;

}  // namespace dr
