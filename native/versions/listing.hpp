// Step 3 of best-version selection (see pep440.hpp) over a listing of Python objects: the
// one place that decides which listed entries the engine reads, passes over or defers on.
// Shared by the resolver and the engine's private binding; needs the Python headers.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "versions/pep440.hpp"

namespace vantrel::pep440 {

struct ListingChoice {
    bool certain = false;              // false: the library has to go over the listing
    std::optional<std::size_t> index;  // the chosen entry; nullopt when none matches
};

// Entries whose exact type makes the library's Version() raise, which its selection skips.
inline bool rejected_by_library(PyObject* entry) {
    return entry == Py_None || PyBool_Check(entry) || PyLong_CheckExact(entry) ||
           PyFloat_CheckExact(entry) || PyComplex_CheckExact(entry) || PyBytes_CheckExact(entry) ||
           PyByteArray_CheckExact(entry);
}

// The entry of `listing` (an exact list or tuple) that `selector` chooses, if the engine
// is certain of every entry. Runs no Python code, so the listing cannot change meanwhile.
inline ListingChoice choose_with(BestVersionSelector& selector, PyObject* listing) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(listing);
    PyObject** items = PySequence_Fast_ITEMS(listing);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* entry = items[i];
        if (PyUnicode_CheckExact(entry) && PyUnicode_IS_READY(entry) && PyUnicode_IS_ASCII(entry)) {
            std::string_view text(static_cast<const char*>(PyUnicode_DATA(entry)),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(entry)));
            if (selector.below_best(text)) {
                selector.skip();
                continue;
            }
            // A release-only text is decided from its characters; any other is parsed once
            // and found again by the str's hash, which an exact str keeps once computed.
            const Certainty certainty = selector.offer_listed(text, [entry, text] {
                const Py_hash_t hash = PyObject_Hash(entry);
                if (hash != -1) return static_cast<std::size_t>(hash);
                PyErr_Clear();  // not for an exact str; any hash that equal texts share will do
                return std::hash<std::string_view>{}(text);
            });
            if (certainty == Certainty::defer) return {};
        } else if (rejected_by_library(entry)) {
            selector.skip();
        } else {
            return {};  // a str the engine cannot read, or an object only the library knows
        }
    }
    return {true, selector.best()};
}

// The entry of `listing` that the library path would choose for `set`.
inline ListingChoice choose_from_listing(const SpecifierSet& set, PyObject* listing) {
    BestVersionSelector selector(set);
    return choose_with(selector, listing);
}

// Whether the engine takes the specifier text (ASCII) for this release of the library. A
// plain text is taken at first sight and its parse left in `plain`, for choose_for_text()
// to go on from; any other is parsed by the full engine (remembered by text).
inline bool engine_takes(std::string_view spec, Behaviour behaviour,
                         std::optional<PlainSpecifierSet>& plain) {
    if (plain.emplace().parse(spec)) return true;
    plain.reset();
    return remembered_specifier_set(spec, std::hash<std::string_view>{}(spec), behaviour) !=
           nullptr;
}

// The same for a specifier text that engine_takes() took, with the plain parse it left;
// not certain when the full engine's parse is no longer at hand.
inline ListingChoice choose_for_text(std::string_view spec, Behaviour behaviour,
                                     const std::optional<PlainSpecifierSet>& plain,
                                     PyObject* listing) {
    if (plain) {
        BestVersionSelector selector(*plain, spec, behaviour, true);
        const ListingChoice choice = choose_with(selector, listing);
        if (!choice.certain || !selector.second_look_needed()) return choice;
        BestVersionSelector all(*plain, spec, behaviour, false);
        return choose_with(all, listing);
    }
    const SpecifierSet* set =
        remembered_specifier_set(spec, std::hash<std::string_view>{}(spec), behaviour);
    if (!set) return {};
    BestVersionSelector selector(*set);
    return choose_with(selector, listing);
}

}  // namespace vantrel::pep440
