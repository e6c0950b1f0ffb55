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
#include <vector>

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

// The hash a listed text's parse is remembered by: the str's own, which an exact str keeps
// once computed.
inline std::size_t listed_hash(PyObject* entry, std::string_view text) {
    const Py_hash_t hash = PyObject_Hash(entry);
    if (hash != -1) return static_cast<std::size_t>(hash);
    PyErr_Clear();  // not for an exact str; any hash that equal texts share will do
    return std::hash<std::string_view>{}(text);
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
            // A release-only text is decided from its characters; any other is parsed once
            // and found again by its hash.
            const Certainty certainty =
                selector.offer_listed(text, [entry, text] { return listed_hash(entry, text); });
            if (certainty == Certainty::defer) return {};
        } else if (rejected_by_library(entry)) {
            selector.skip();
        } else {
            return {};  // a str the engine cannot read, or an object only the library knows
        }
    }
    return {true, selector.best()};
}

// What first sight makes of each entry of a listing, read once and kept with the listing
// (see ListingMemo): a selection from a listing read before compares its keys and reads
// only the entries that are not plain releases.
class ListingKeys {
  public:
    // What first sight made of an entry (see Sight), or an entry the library rejects.
    enum class Kind : std::uint8_t {
        release = static_cast<std::uint8_t>(Sight::release),            // its short key in key()
        post_release = static_cast<std::uint8_t>(Sight::post_release),  // the same
        prerelease = static_cast<std::uint8_t>(Sight::prerelease),      // the same
        other = static_cast<std::uint8_t>(Sight::other),                // a text offered as it is
        passed,                                                         // None
    };

    // Reads the entries of an exact list, each an exact ASCII str no longer than
    // `max_text`, or None. Returns what they keep alive, counted as sys.getsizeof does,
    // plus one (an empty listing); 0 when an entry is anything else, and the keys are then
    // of no use.
    std::size_t read(PyObject* listing, std::size_t max_text) {
        const auto count = static_cast<std::size_t>(PyList_GET_SIZE(listing));
        PyObject* const* items = PySequence_Fast_ITEMS(listing);
        keys_.resize(count);
        kinds_.resize(count);
        std::size_t bytes = 1;
        newest_first_ = true;
        ShortKey last{~std::uint64_t{0}, ~std::uint64_t{0}};  // above every short key
        for (std::size_t i = 0; i < count; ++i) {
            PyObject* entry = items[i];
            if (entry == Py_None) {
                kinds_[i] = Kind::passed;
                continue;
            }
            if (!PyUnicode_CheckExact(entry) || !PyUnicode_IS_ASCII(entry)) return 0;
            const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(entry));
            if (length > max_text) return 0;
            bytes += sizeof(PyASCIIObject) + length + 1;
            Sight sight = Sight::other;
            if (!short_sight({static_cast<const char*>(PyUnicode_DATA(entry)), length}, keys_[i],
                             sight)) {
                sight = Sight::other;
            }
            kinds_[i] = static_cast<Kind>(sight);  // and keys_[i] for the first three
            if (sight == Sight::release || sight == Sight::post_release) {
                newest_first_ = newest_first_ && keys_[i] <= last;
                last = keys_[i];
            } else if (sight == Sight::other) {
                newest_first_ = false;
            }
        }
        return bytes;
    }
    std::size_t size() const { return kinds_.size(); }
    // Whether every entry is a release or post-release at or below the ones before it,
    // a pre-release of a usual spelling, or None: as most listings are.
    bool newest_first() const { return newest_first_; }
    Kind kind(std::size_t i) const { return kinds_[i]; }
    const ShortKey& key(std::size_t i) const { return keys_[i]; }

  private:
    std::vector<ShortKey> keys_;
    std::vector<Kind> kinds_;
    bool newest_first_ = false;
};

// choose_with() for a listing whose entries `keys` were read from (the same objects).
inline ListingChoice choose_with(BestVersionSelector& selector, PyObject* listing,
                                 const ListingKeys& keys) {
    const std::size_t count = keys.size();
    PyObject* const* items = PySequence_Fast_ITEMS(listing);
    for (std::size_t i = 0; i < count; ++i) {
        using Kind = ListingKeys::Kind;
        const Kind kind = keys.kind(i);
        if (kind == Kind::passed || ((kind == Kind::release || kind == Kind::post_release) &&
                                     selector.below_best(keys.key(i)))) {
            selector.skip();
            continue;
        }
        if (kind == Kind::prerelease && selector.passes_over_prerelease(keys.key(i))) continue;
        PyObject* entry = items[i];
        const std::string_view text(static_cast<const char*>(PyUnicode_DATA(entry)),
                                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(entry)));
        if (kind == Kind::release || kind == Kind::post_release) {
            const Sight sight = kind == Kind::release ? Sight::release : Sight::post_release;
            if (selector.offer_short(text, keys.key(i), sight) == Certainty::defer) return {};
            // Newest first, what follows is at or below the final release just chosen.
            if (keys.newest_first() && selector.final_release_chosen()) break;
        } else if (kind == Kind::prerelease) {
            if (selector.offer_prerelease(text, keys.key(i), [entry, text] {
                    return listed_hash(entry, text);
                }) == Certainty::defer) {
                return {};
            }
        } else if (selector.offer_listed(text, [entry, text] {
                       return listed_hash(entry, text);
                   }) == Certainty::defer) {
            return {};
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
// `keys`, when given, were read from the listing's entries.
inline ListingChoice choose_for_text(std::string_view spec, Behaviour behaviour,
                                     const std::optional<PlainSpecifierSet>& plain,
                                     PyObject* listing, const ListingKeys* keys = nullptr) {
    auto go_over = [listing, keys](BestVersionSelector& selector) {
        return keys ? choose_with(selector, listing, *keys) : choose_with(selector, listing);
    };
    if (plain) {
        BestVersionSelector selector(*plain, spec, behaviour, true);
        const ListingChoice choice = go_over(selector);
        if (!choice.certain || !selector.second_look_needed()) return choice;
        BestVersionSelector all(*plain, spec, behaviour, false);
        return go_over(all);
    }
    const SpecifierSet* set =
        remembered_specifier_set(spec, std::hash<std::string_view>{}(spec), behaviour);
    if (!set) return {};
    BestVersionSelector selector(*set);
    return go_over(selector);
}

}  // namespace vantrel::pep440
