// Choices from version listings, remembered with the listings' entries.
//
// A host answers the same project's listing with the same list object again and again
// (its own cache), and the same specifier texts come back with every record that names
// the project. Going over a listing entry by entry reads every listed str, which is where
// a selection spends its time; a remembered choice reads only the list's array of
// entries.
//
// Soundness rests on identity: the memo holds a strong reference to every entry it kept,
// so no kept entry can be freed and another object take its address. A list whose array
// holds exactly the kept pointers, in order, therefore holds the same immutable texts (or
// the same None, int, float, ... passed over), and the choice made from it before is the
// choice now. The listing's own address only says where to look; the list itself is not
// kept alive. Specifier texts are matched by text (the same str object first).
//
// A listing is kept when it is first gone over, with the keys first sight reads from its
// entries (ListingKeys), so that later selections from it, whatever their specifiers,
// compare keys instead of reading texts.
//
// Only exact lists of exact strs no longer than any real version (and None) are kept,
// which makes no reference cycle and runs no Python code when released, and only with
// specifier texts no longer than any real one. Bounded: at most kMaxKeptEntries entries
// (with their keys, 17 bytes each) and kMaxKeptChoices choices in all, and kMaxKeptBytes
// for the objects kept alive (the entries and the specifier texts, as sys.getsizeof counts
// them). A listing takes the place of the one of its set of two that was used longest ago;
// when the bounds are reached, a clock hand goes round all kept listings and pushes out
// those not used since it last passed. A slot that lets a listing go keeps none of its
// room. Callers hold the interpreter's lock, which also guards the memo.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "versions/listing.hpp"
#include "versions/pep440.hpp"

namespace vantrel::pep440 {

class ListingMemo {
  public:
    static constexpr int kSetBits = 12;
    static constexpr std::size_t kSets = std::size_t{1} << kSetBits;  // two listings per set
    static constexpr std::size_t kMaxKeptEntries = std::size_t{1} << 17;
    static constexpr std::size_t kMaxKeptChoices = std::size_t{1} << 15;
    static constexpr std::size_t kMaxListingLength = 4096;
    static constexpr std::size_t kMaxChoices = 64;  // per listing
    static constexpr std::size_t kMaxKeptBytes = std::size_t{8} << 20;

    // What `choose_now(keys)` answers for `listing` (an exact list) and `spec` (an exact,
    // ASCII str), remembered when certain. `choose_now()` is called only when
    // the choice is not remembered, with the listing's keys (see ListingKeys) when it is
    // kept, else null.
    template <class Chooser>
    ListingChoice choose(PyObject* listing, PyObject* spec, Behaviour behaviour,
                         Chooser&& choose_now) {
        if (static_cast<std::size_t>(PyList_GET_SIZE(listing)) > kMaxListingLength) {
            return choose_now(nullptr);
        }
        Kept* kept = find(listing);
        if (kept) {
            if (const Choice* made = kept->choice_for(spec, behaviour)) {
                return {true, made->index()};
            }
        } else {
            kept = keep(listing);
        }
        const ListingChoice choice = choose_now(kept ? &kept->keys : nullptr);
        if (kept && choice.certain && text_bytes(spec) != 0) {
            remember(*kept, spec, behaviour, choice.index);
        }
        return choice;
    }

  private:
    struct Choice {
        PyObject* spec = nullptr;    // strong
        std::uint32_t position = 0;  // the chosen entry, plus one; 0: none matches
        Behaviour behaviour{};
        std::optional<std::size_t> index() const {
            return position ? std::optional<std::size_t>(position - 1) : std::nullopt;
        }
    };

    struct Kept {
        const void* listing = nullptr;   // the list's address, never dereferenced
        std::vector<PyObject*> entries;  // strong
        ListingKeys keys;                // read from the entries
        std::size_t bytes = 0;           // of the entries, as ListingKeys::read() counts them
        std::vector<Choice> choices;
        std::size_t next = 0;  // the choice to replace once no more can be added
        bool used = false;     // since the clock hand last passed

        bool holds(PyObject* const* items, std::size_t count) const;
        const Choice* choice_for(PyObject* spec, Behaviour behaviour) const;
    };

    // The same for a specifier text; 0 for one longer than any real specifier.
    static std::size_t text_bytes(PyObject* text);

    Kept* find(PyObject* listing);
    // Keeps the listing with its keys; null when it must not be kept.
    Kept* keep(PyObject* listing);
    void remember(Kept& kept, PyObject* spec, Behaviour behaviour,
                  std::optional<std::size_t> index);
    void release(Kept& kept);
    void make_room(std::size_t entries, std::size_t choices, std::size_t bytes,
                   const Kept* keeping);
    static std::size_t set_of(const void* listing);

    std::vector<Kept> slots_;        // kSets * 2, made when first needed
    std::vector<std::uint8_t> lru_;  // per set: the way to replace next
    ListingKeys reading_;            // a listing's keys, until it is known to be kept
    std::size_t kept_entries_ = 0;
    std::size_t kept_choices_ = 0;
    std::size_t kept_bytes_ = 0;
    std::size_t hand_ = 0;  // the clock hand, a slot
};

// The memo the resolver's selections share.
ListingMemo& listing_memo();

}  // namespace vantrel::pep440
