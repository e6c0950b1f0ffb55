// Step 3 of best-version selection (see pep440.hpp) over a listing of Python objects: the
// one place that decides which listed entries the engine reads, passes over or defers on.
// Shared by the resolver and the engine's private binding; needs the Python headers.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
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

// The entry of `listing` (an exact list or tuple) that the library path would choose, if
// the engine is certain of every entry. Runs no Python code, so the listing cannot change
// meanwhile.
inline ListingChoice choose_from_listing(const SpecifierSet& set, PyObject* listing) {
    BestVersionSelector selector(set);
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(listing);
    PyObject** items = PySequence_Fast_ITEMS(listing);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* entry = items[i];
        if (PyUnicode_CheckExact(entry) && PyUnicode_IS_READY(entry) && PyUnicode_IS_ASCII(entry)) {
            std::string_view text(static_cast<const char*>(PyUnicode_DATA(entry)),
                                  static_cast<std::size_t>(PyUnicode_GET_LENGTH(entry)));
            // An exact str keeps its hash once computed, so the parse is found again cheaply.
            const Py_hash_t hash = PyObject_Hash(entry);
            Certainty certainty;
            if (hash != -1) {
                certainty = selector.offer(text, static_cast<std::size_t>(hash));
            } else {  // not for an exact str; parsing afresh gives the same answer
                PyErr_Clear();
                certainty = selector.offer(text);
            }
            if (certainty == Certainty::defer) return {};
        } else if (rejected_by_library(entry)) {
            selector.skip();
        } else {
            return {};  // a str the engine cannot read, or an object only the library knows
        }
    }
    return {true, selector.best()};
}

}  // namespace vantrel::pep440
