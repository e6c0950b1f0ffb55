#include "versions/listing_memo.hpp"

#include <cstring>

namespace vantrel::pep440 {

namespace {

bool same_text(PyObject* a, PyObject* b) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    return length == PyUnicode_GET_LENGTH(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(length)) == 0;
}

}  // namespace

bool ListingMemo::Kept::holds(PyObject* const* items, std::size_t count) const {
    return entries.size() == count &&
           (count == 0 || std::memcmp(entries.data(), items, count * sizeof(PyObject*)) == 0);
}

const ListingMemo::Choice* ListingMemo::Kept::choice_for(PyObject* spec,
                                                         Behaviour behaviour) const {
    for (const Choice& choice : choices) {
        if (choice.behaviour != behaviour) continue;
        if (choice.spec == spec || same_text(choice.spec, spec)) {
            return &choice;
        }
    }
    return nullptr;
}

std::size_t ListingMemo::text_bytes(PyObject* text) {
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (length > kMaxRememberedSpecifierText) return 0;
    return sizeof(PyASCIIObject) + length + 1;
}

void ListingMemo::remember(Kept& kept, PyObject* spec, Behaviour behaviour,
                           std::optional<std::size_t> index) {
    const std::size_t bytes = text_bytes(spec);
    Py_INCREF(spec);
    Choice made{spec, index ? static_cast<std::uint32_t>(*index + 1) : 0U, behaviour};
    if (kept.choices.size() < kMaxChoices) {
        make_room(0, 1, bytes, &kept);
        if (kept.choices.empty()) kept.choices.reserve(4);  // most listings meet a few
        kept.choices.push_back(made);
        ++kept_choices_;
        kept_bytes_ += bytes;
        return;
    }
    make_room(0, 0, bytes, &kept);
    std::swap(kept.choices[kept.next], made);
    kept.next = (kept.next + 1) % kMaxChoices;
    kept_bytes_ += bytes;
    kept_bytes_ -= text_bytes(made.spec);
    Py_DECREF(made.spec);  // an exact str: no Python code runs
}

void ListingMemo::release(Kept& kept) {
    for (Choice& choice : kept.choices) {
        kept_bytes_ -= text_bytes(choice.spec);
        Py_DECREF(choice.spec);
    }
    kept_bytes_ -= kept.bytes;
    kept.bytes = 0;
    for (PyObject* entry : kept.entries) Py_DECREF(entry);  // see the header: no Python code
    kept_choices_ -= kept.choices.size();
    kept_entries_ -= kept.entries.size();
    // Their room too: a slot keeps none for the listings to come, so what the memo holds
    // stays within its bounds however long the listings it once kept.
    kept.choices = std::vector<Choice>();
    kept.entries = std::vector<PyObject*>();
    kept.keys = ListingKeys();
    kept.next = 0;
    kept.used = false;
    kept.listing = nullptr;
}

// Pushes out listings, the clock hand going round, until `entries` and `choices` more can
// be kept, with `bytes` more kept alive; never the one `keeping` (which alone is far below
// every bound).
void ListingMemo::make_room(std::size_t entries, std::size_t choices, std::size_t bytes,
                            const Kept* keeping) {
    while (kept_entries_ + entries > kMaxKeptEntries || kept_choices_ + choices > kMaxKeptChoices ||
           kept_bytes_ + bytes > kMaxKeptBytes) {
        Kept& kept = slots_[hand_];
        hand_ = (hand_ + 1) % slots_.size();
        if (!kept.listing || &kept == keeping) continue;
        if (kept.used) {
            kept.used = false;  // a second chance
            continue;
        }
        release(kept);
    }
}

std::size_t ListingMemo::set_of(const void* listing) {
    // Objects are 16-byte aligned; Fibonacci hashing spreads neighbouring addresses.
    const auto bits = reinterpret_cast<std::uintptr_t>(listing) >> 4;
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> (64 - kSetBits));
}

ListingMemo::Kept* ListingMemo::find(PyObject* listing) {
    if (slots_.empty()) return nullptr;
    const std::size_t set = set_of(listing);
    PyObject* const* items = PySequence_Fast_ITEMS(listing);
    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(listing));
    for (std::size_t way = 0; way < 2; ++way) {
        Kept& kept = slots_[set * 2 + way];
        if (kept.listing == listing && kept.holds(items, count)) {
            lru_[set] = static_cast<std::uint8_t>(1 - way);
            kept.used = true;
            return &kept;
        }
    }
    return nullptr;
}

ListingMemo::Kept* ListingMemo::keep(PyObject* listing) {
    const std::size_t bytes = reading_.read(listing, kMaxRememberedVersionText);
    if (bytes == 0) return nullptr;
    if (slots_.empty()) {
        slots_.resize(kSets * 2);
        lru_.assign(kSets, 0);
    }
    const std::size_t set = set_of(listing);
    std::size_t way = lru_[set];
    for (std::size_t w = 0; w < 2; ++w) {  // the listing's old entries, else a free way
        if (slots_[set * 2 + w].listing == listing) {
            way = w;
            break;
        }
        if (!slots_[set * 2 + w].listing) way = w;
    }
    Kept& kept = slots_[set * 2 + way];
    release(kept);

    const auto count = static_cast<std::size_t>(PyList_GET_SIZE(listing));
    make_room(count, 0, bytes, nullptr);
    PyObject* const* items = PySequence_Fast_ITEMS(listing);
    kept.entries.assign(items, items + count);
    for (PyObject* entry : kept.entries) Py_INCREF(entry);
    kept.keys = std::move(reading_);
    reading_ = ListingKeys();
    kept.listing = listing;
    kept.used = false;
    kept.bytes = bytes;
    kept_entries_ += count;
    kept_bytes_ += bytes;
    lru_[set] = static_cast<std::uint8_t>(1 - way);
    return &kept;
}

ListingMemo& listing_memo() {
    static auto* memo = new ListingMemo;  // kept for the process, as the module's state is
    return *memo;
}

}  // namespace vantrel::pep440
