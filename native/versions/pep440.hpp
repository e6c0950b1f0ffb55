// Native PEP 440 version engine.
//
// Parses version texts, orders versions and tests specifier-set membership with
// exactly the answers of the `packaging` library (`packaging.version.Version`,
// `packaging.specifiers.SpecifierSet`) in the releases listed by
// `supported_packaging_versions()`.  The engine never guesses: wherever it cannot
// be certain to agree with the library it says so (`Certainty::defer`), and the
// caller must then ask the library itself.
//
// What callers must do
// --------------------
// 1. Read the installed library's `packaging.__version__` and map it with
//    `behaviour_for_packaging()`.  `std::nullopt` means the release is not known
//    to the engine: use the library for everything.
// 2. `parse_specifier_set(text, behaviour)`.  `std::nullopt` means "defer": the
//    text is invalid for the library (which raises `InvalidSpecifier` with its own
//    message, so the caller must let the library produce that error) or the engine
//    cannot decide it (non-ASCII characters, digit runs longer than kMaxDigitRun).
//    Hand over a specifier only when its Python type is exactly `str` (a subclass
//    may override the methods the library calls); defer otherwise.
// 3. Feed the listed entries, in listed order, to a `BestVersionSelector`:
//    `offer()` for every entry whose Python type is exactly `str` (its UTF-8 text;
//    non-ASCII text makes `offer()` defer), `skip()` for an entry whose exact type
//    the library is known to reject (None, bool, int, float, complex, bytes,
//    bytearray), and defer for anything else (str subclasses, other objects).  As
//    soon as `offer()` returns `Certainty::defer`, stop and use the library path
//    for the whole call.  The listing itself must be an exact list or tuple (the
//    library iterates it; a subclass may change that).
// 4. `best()` is the index of the entry the library path would return (the highest
//    matching version, the first listed among equal ones), or `std::nullopt` when
//    no entry matches.
//
// Nothing here depends on Python; all texts are byte strings, and any byte
// outside ASCII makes the engine defer.

#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::pep440 {

// Whether an answer of the engine may stand in for the library's answer.
enum class Certainty : std::uint8_t { certain, defer };

// Longest run of ASCII digits accepted anywhere in an input.  The library turns
// digit runs into Python ints, which the interpreter may refuse for long texts
// (sys.set_int_max_str_digits, at least 640), so longer runs make the engine defer.
inline constexpr std::size_t kMaxDigitRun = 600;

// ---------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------

enum class PreKind : std::uint8_t { none, alpha, beta, rc };

// One segment of a local version label: a number (canonical digits) or a
// lower-cased alphanumeric word.
struct LocalSegment {
    bool numeric = false;
    std::string text;
};

// A parsed version.  Numbers are kept as canonical decimal digit strings (no
// leading zeros, "0" for zero), so they have no size limit.
class Version {
  public:
    std::string epoch = "0";
    std::vector<std::string> release;  // as written, trailing zeros kept
    PreKind pre = PreKind::none;
    std::string pre_number = "0";  // meaningful when pre != none
    std::optional<std::string> post;
    std::optional<std::string> dev;
    std::vector<LocalSegment> local;  // empty: no local label

    bool is_prerelease() const { return dev.has_value() || pre != PreKind::none; }
    bool is_postrelease() const { return post.has_value(); }
    bool has_local() const { return !local.empty(); }

    // Order-preserving key: comparing two keys byte by byte (a shorter key that is
    // a prefix of a longer one sorts first, as memcmp-based bytes comparison does)
    // gives the library's version order; equal keys mean equal versions.
    const std::string& sort_key() const { return key_; }
    // Key of the version without its local label (the library's `public`).
    std::string_view public_key() const { return std::string_view(key_).substr(0, public_len_); }
    // Key of the epoch and the release with trailing zeros removed
    // (equality of `base_version`s).
    std::string_view release_key() const { return std::string_view(key_).substr(0, release_len_); }

    // Normalised text, as str(Version) gives it.  With strip_trailing_zeros the
    // release loses its trailing zero components (one is always kept).
    std::string to_string(bool strip_trailing_zeros = false, bool with_local = true) const;

    // Recomputes the keys; call after changing any component.
    void finalize();

    // Memory the version holds besides its own size.
    std::size_t heap_bytes() const;

  private:
    std::string key_;
    std::size_t public_len_ = 0;
    std::size_t release_len_ = 0;
};

enum class ParseStatus : std::uint8_t { valid, invalid, defer };

// Parses `text` as the library's Version constructor would.  `invalid` means the
// library raises InvalidVersion; `defer` means the engine cannot be certain
// (non-ASCII bytes, digit runs longer than kMaxDigitRun).  `out` is overwritten
// (its buffers are reused, which keeps hot loops free of allocations) and is
// finalized when the result is `valid`.
ParseStatus parse_version_into(std::string_view text, Version& out);

// -1, 0 or 1 as a < b, a == b, a > b in the library's order.
int compare(const Version& a, const Version& b);

// ---------------------------------------------------------------------------
// Library releases
// ---------------------------------------------------------------------------

// Groups of library releases whose specifier behaviour is identical.
enum class Behaviour : std::uint8_t {
    r22_0,  // 22.0, 23.0
    r23_1,  // 23.1, 23.2
    r24_0,  // 24.0, 24.1
    r24_2,  // 24.2, 25.0
    r26_0,  // 26.0
    r26_1,  // 26.1, 26.2
    r26_3,  // 26.3
    r26_4,  // 26.4
};

// Exact `packaging.__version__` texts the engine reproduces.
std::span<const std::string_view> supported_packaging_versions();
std::optional<Behaviour> behaviour_for_packaging(std::string_view packaging_version);

// ---------------------------------------------------------------------------
// Specifier sets
// ---------------------------------------------------------------------------

enum class Operator : std::uint8_t {
    compatible,     // ~=
    equal,          // ==
    not_equal,      // !=
    less_equal,     // <=
    greater_equal,  // >=
    less,           // <
    greater,        // >
    arbitrary,      // ===
};

// A specifier's own pre-release flag in releases before 26.0.
enum class PreFlag : std::uint8_t { no, yes };

struct Specifier {
    Operator op = Operator::equal;
    std::string text;             // version text as the library stores it
    bool wildcard = false;        // == / != with a trailing ".*"
    bool version_valid = false;   // false only for an unparsable === text
    Version version;              // parsed text (without ".*")
    std::string arbitrary_lower;  // lower-cased text, for ===
    PreFlag pre_flag = PreFlag::no;

    // Prefix matching on split texts (wildcards and ~= before 26.3).
    std::vector<std::string> prefix_split;
    std::size_t prefix_numeric = 0;
    bool prefix_raises = false;

    // Derived bounds (26.3 and later; also < and > from 26.1).
    Version lower;
    Version upper;
};

class SpecifierSet {
  public:
    // Membership as `version in SpecifierSet(text)` answers it (prereleases=None).
    // Where the library raises instead (releases before 26.0 with an unparsable
    // === text), the answer is false: the resolver skips such entries.
    bool contains(const Version& version) const;

    // Whether the set's `prereleases` answers True: some specifier names a pre-release
    // (before 26.0, the flag that also governs membership).
    bool names_prereleases() const { return names_prereleases_; }

    Behaviour behaviour() const { return behaviour_; }
    const std::vector<Specifier>& specifiers() const { return specs_; }

    // Memory the set holds besides its own size.
    std::size_t heap_bytes() const;

  private:
    friend std::optional<SpecifierSet> parse_specifier_set(std::string_view, Behaviour);
    bool spec_contains(const Specifier& spec, const Version& v) const;

    Behaviour behaviour_ = Behaviour::r26_4;
    std::vector<Specifier> specs_;
    bool allows_prereleases_ = false;  // before 26.0: the set's `prereleases`
    bool names_prereleases_ = false;   // `prereleases` is True
    bool always_false_ = false;        // an unparsable === text: nothing matches
};

// nullopt = defer to the library (invalid text included, see above).
std::optional<SpecifierSet> parse_specifier_set(std::string_view text, Behaviour behaviour);

// ---------------------------------------------------------------------------
// First sight
// ---------------------------------------------------------------------------

// Most listed versions are release-only (`1.2.3`, `2024.1`) and most specifiers are plain
// (`>=1.0,<2`, `==1.2.*`). Both are decided from their text alone, with no allocation.

// The longest text taken at first sight; longer ones go to the full engine.
inline constexpr std::size_t kMaxFirstSightText = 128;

// The sort key (see Version::sort_key) of a release or of its post-release, kept inline.
struct ReleaseKey {
    std::uint8_t size = 0;
    std::uint8_t release_size = 0;  // the bytes of the epoch and the release
    char bytes[kMaxFirstSightText + 16];
    std::string_view view() const { return {bytes, size}; }
};

// What a listed text is at first sight.
enum class Sight : std::uint8_t {
    release,       // `N(.N)*` and nothing else (no white space, no "v", no epoch)
    post_release,  // a release then `.postN` or `-N`
    prerelease,    // a release then `aN`, `bN`, `rcN` or `.devN`
    other,         // anything else, for the full engine to read
};

// Reads a text at first sight, in one pass; for a release or a post-release, also its key,
// exactly as Version(text).sort_key() would be. Every spelling taken here is one the
// library reads so, and a pre-release is valid for it.
Sight first_sight(std::string_view text, ReleaseKey& key);

// Most of those texts have few and small numbers, and a key of two words tells their order:
// the release's first four numbers, 16 bits each (any later one zero), then what follows
// the release: its rank (a development release, an alpha, beta or candidate pre-release,
// the final release, a post-release) in the top byte, and below it the number that comes
// with it (under 2**56). Equal keys are equal versions, and keys order as Version(text)
// objects do.
struct ShortKey {
    std::uint64_t release = 0;
    std::uint64_t suffix = 0;
    friend constexpr bool operator==(const ShortKey&, const ShortKey&) = default;
    friend constexpr bool operator<(const ShortKey& a, const ShortKey& b) {
        return a.release < b.release || (a.release == b.release && a.suffix < b.suffix);
    }
    friend constexpr bool operator>(const ShortKey& a, const ShortKey& b) { return b < a; }
    friend constexpr bool operator<=(const ShortKey& a, const ShortKey& b) { return !(b < a); }
    friend constexpr bool operator>=(const ShortKey& a, const ShortKey& b) { return !(a < b); }
};
inline constexpr std::uint64_t kShortDev = std::uint64_t{0} << 56;
inline constexpr std::uint64_t kShortAlpha = std::uint64_t{1} << 56;
inline constexpr std::uint64_t kShortBeta = std::uint64_t{2} << 56;
inline constexpr std::uint64_t kShortCandidate = std::uint64_t{3} << 56;
inline constexpr std::uint64_t kShortFinal = std::uint64_t{4} << 56;
inline constexpr std::uint64_t kShortPost = std::uint64_t{5} << 56;
inline constexpr std::uint64_t kMaxShortSuffixNumber = (std::uint64_t{1} << 56) - 1;
inline constexpr std::uint32_t kMaxShortNumber = 0xffff;

// first_sight() for a text whose numbers fit a ShortKey: false when they do not (or the
// text is no first-sight spelling) and first_sight() must read it. When true, `sight` is
// what first_sight() answers, and for a release, post-release or pre-release `key` is its
// short key.
inline bool short_sight(std::string_view text, ShortKey& key, Sight& sight) {
    const char* t = text.data();
    const std::size_t n = text.size();
    if (n == 0 || n > kMaxFirstSightText) return false;
    auto value_of = [](char c) { return static_cast<unsigned>(c) - unsigned{'0'}; };
    auto digit = [&](char c) { return value_of(c) <= 9U; };
    std::uint64_t release = 0;
    int shift = 48;
    std::size_t i = 0;
    for (;;) {
        unsigned d = value_of(t[i]);
        if (d > 9) return false;
        const std::size_t first = i;
        std::uint32_t value = d;
        while (++i < n && (d = value_of(t[i])) <= 9) value = value * 10 + d;
        // Five digits hold any number the key does; more (leading zeros included) are
        // left to first_sight().
        if (i - first > 5 || value > kMaxShortNumber) return false;
        if (shift >= 0) {
            release |= std::uint64_t{value} << shift;
        } else if (value != 0) {
            return false;
        }
        shift -= 16;
        if (i == n) {
            key = {release, kShortFinal};
            sight = Sight::release;
            return true;
        }
        if (t[i] != '.' || i + 1 == n || !digit(t[i + 1])) break;
        ++i;
    }
    std::size_t at = i;  // what follows the release: .postN, -N, rcN, .devN, aN or bN
    const std::size_t rest = n - at;
    std::uint64_t rank = kShortPost;
    if (t[at] == '-') {
        at += 1;
    } else if (rest >= 5 && std::memcmp(t + at, ".post", 5) == 0) {
        at += 5;
    } else if (rest >= 4 && std::memcmp(t + at, ".dev", 4) == 0) {
        rank = kShortDev;
        at += 4;
    } else if (rest >= 2 && t[at] == 'r' && t[at + 1] == 'c') {
        rank = kShortCandidate;
        at += 2;
    } else if (t[at] == 'a' || t[at] == 'b') {
        rank = t[at] == 'a' ? kShortAlpha : kShortBeta;
        at += 1;
    } else {
        sight = Sight::other;
        return true;
    }
    if (at == n) {
        sight = Sight::other;
        return true;
    }
    std::uint64_t number = 0;
    bool fits = true;
    for (; at < n; ++at) {
        if (!digit(t[at])) {
            sight = Sight::other;
            return true;
        }
        const auto d = static_cast<std::uint64_t>(t[at] - '0');
        fits = fits && number <= (kMaxShortSuffixNumber - d) / 10;
        number = number * 10 + d;
    }
    if (!fits) return false;  // more than the key holds
    key = {release, rank | number};
    sight = rank == kShortPost ? Sight::post_release : Sight::prerelease;
    return true;
}

// A plain specifier set: comma-separated clauses `op N(.N)*` (op one of == != <= >= < > ~=,
// white space around them; == and != may end in .*). Its membership answers for a final
// release-only version are those of every supported release of the library: there the
// releases differ only in how they treat pre-, post-, dev and local versions.
class PlainSpecifierSet {
  public:
    static constexpr std::size_t kMaxClauses = 8;
    // The most numbers a plain version has (more go to the full engine).
    static constexpr std::size_t kMaxNumbers = 8;

    PlainSpecifierSet() {}  // parse() sets what is read; the key room is left as it is

    // False when the text is not plain (the full engine decides it then).
    bool parse(std::string_view text);
    // Membership of the release or post-release whose key first_sight() gave.
    bool contains(const ReleaseKey& key, Sight sight) const;
    // Whether every version the set names fits a short key, and contains() answers for one.
    bool has_short_keys() const { return short_keys_; }
    bool contains(const ShortKey& key, Sight sight) const;
    // False when the set's bounds alone leave the version out (most of a listing, for most
    // sets); true tells nothing. For any version with a short key, pre-releases included:
    // no clause of a plain set takes in a pre-release outside the range it bounds.
    bool within_bounds(const ShortKey& key) const { return key >= floor_ && key < ceiling_; }

  private:
    struct Clause {
        Operator op = Operator::equal;
        bool range = false;  // wildcard == / != and ~=: [low, high)
        // The versions' keys: long ones (offsets in keys_) when some number of the set does
        // not fit a short key, else the short keys' release parts.
        std::uint16_t low = 0, low_size = 0, high = 0, high_size = 0;
        std::uint64_t short_low = 0, short_high = 0;
    };
    void narrow_bounds(const Clause& clause);
    void add_short_key(std::uint64_t release, std::uint16_t& at, std::uint16_t& size);
    void add_key(const std::string_view* parts, std::size_t count, bool bump_last,
                 std::uint16_t& at, std::uint16_t& size);
    std::string_view key(std::uint16_t at, std::uint16_t size) const { return {keys_ + at, size}; }

    Clause clauses_[kMaxClauses];
    std::size_t count_ = 0;
    // Two keys a clause; a key takes a byte per number besides its digits (at most the
    // text's length in all), one more for a carry, and the epoch and the suffix.
    char keys_[2 * (kMaxFirstSightText + kMaxClauses * 16)];
    std::size_t used_ = 0;
    bool short_keys_ = false;
    // With short keys: every version the set contains is at least floor_ and below ceiling_.
    ShortKey floor_, ceiling_;
};

// ---------------------------------------------------------------------------
// Best-version selection
// ---------------------------------------------------------------------------

// Keeps the highest listed version that the set contains; among equal versions the first
// offered wins (the library path sorts stably in reverse). Unless the set names a
// pre-release, a matching pre-release is chosen only when no matching version is a final
// (or post) release: the resolver drops matching pre-releases whenever something else
// matches.
class BestVersionSelector {
  public:
    explicit BestVersionSelector(const SpecifierSet& set) : set_(&set) {}
    // A plain set; `text` (the specifier text it came from, which must outlive the
    // selector) is parsed by the full engine only if an entry that is not a release needs
    // it. A plain set names no pre-release, so a pre-release can be chosen only when no
    // other version matches: with `defer_prereleases` they are passed over, and
    // second_look_needed() tells whether the listing must be gone over again without.
    BestVersionSelector(const PlainSpecifierSet& plain, std::string_view text, Behaviour behaviour,
                        bool defer_prereleases)
        : plain_(&plain),
          text_(text),
          behaviour_(behaviour),
          defer_prereleases_(defer_prereleases) {}

    // Offers the next listed entry (a text, which must outlive the selector: the best so
    // far may be read from it again).  `defer` means the engine cannot tell how the
    // library treats it: abandon the selection.
    Certainty offer(std::string_view listed);
    // The same, with the text's parse remembered (see remembered_version()); the hash is
    // asked for only when the text is not release-only.
    template <class Hash>
    Certainty offer_listed(std::string_view listed, Hash&& hash) {
        ShortKey short_key;
        Sight sight = Sight::other;
        ReleaseKey key;
        const bool seen = short_sight(listed, short_key, sight);
        if (seen && (sight == Sight::release || sight == Sight::post_release)) {
            return offer_short(listed, short_key, sight);
        }
        if (seen && sight == Sight::prerelease) {
            if (passes_over_prerelease(short_key)) return Certainty::certain;
            return offer_prerelease(listed, short_key, hash);
        }
        if (below_best(listed)) {
            skip();
            return Certainty::certain;
        }
        if (!seen) sight = first_sight(listed, key);
        switch (sight) {
            case Sight::release:
            case Sight::post_release:
                return offer_release(listed, key, sight);
            case Sight::prerelease:
                if (pass_prerelease()) return Certainty::certain;
                break;
            case Sight::other:
                break;
        }
        return offer(listed, hash());
    }
    Certainty offer(std::string_view listed, std::size_t hash);
    // A release or post-release that short_sight() read, with `key` its short key.
    Certainty offer_short(std::string_view listed, const ShortKey& key, Sight sight) {
        // Most of the entries above the best so far are not in the set either.
        if (below_best(key) || (plain_ && plain_->has_short_keys() &&
                                (!plain_->within_bounds(key) || !plain_->contains(key, sight)))) {
            skip();
            return Certainty::certain;
        }
        return offer_short_above(listed, key, sight);
    }
    // Passes over the next entry, a pre-release that first sight read, when pre-releases
    // are passed over (see the constructor); false when it must be offered.
    bool pass_prerelease() {
        if (!defer_prereleases_) return false;
        ++position_;
        passed_prerelease_ = true;
        return true;
    }
    // The same for a pre-release with this short key, which is also passed over when it is
    // not above the best match so far (a pre-release can only be the best match of all), or
    // when a plain set's bounds leave it out (as they do any version: see within_bounds()).
    bool passes_over_prerelease(const ShortKey& key) {
        if (pass_prerelease()) return true;
        if ((any_.has_short && key <= any_.short_key) ||
            (plain_ && plain_->has_short_keys() && !plain_->within_bounds(key))) {
            skip();
            return true;
        }
        return false;
    }
    // Offers a pre-release with this short key that passes_over_prerelease() did not pass
    // over: the full engine decides its membership, and a version taken keeps its short key
    // for the comparisons to come.
    template <class Hash>
    Certainty offer_prerelease(std::string_view listed, const ShortKey& key, Hash&& hash) {
        const std::size_t at = position_;
        const Certainty certainty = offer(listed, hash());
        if (any_.index == at) any_.note_short_key(key);
        return certainty;
    }
    // Whether a version with this short key is not above the best final release, so above
    // no match so far: listings run newest first, so most entries are settled here.
    bool below_best(const ShortKey& key) const {
        return final_.has_short && key <= final_.short_key;
    }
    // Passes over the next listed entry, one the library is known to reject, or one that
    // below_best() tells cannot be chosen.
    void skip() { ++position_; }

    // True when `listed`, if it is a version at all, is below the versions chosen so far,
    // which its first numbers tell (listings run newest first, so most entries are): it
    // cannot be chosen, whatever follows them, and reading it on gains nothing.
    bool below_best(std::string_view listed) {
        if (floor_stale_) {
            set_floor();
            floor_stale_ = false;
        }
        const std::size_t count = floor_.count;
        if (count == 0) return false;
        const char* t = listed.data();
        const std::size_t n = listed.size();
        std::size_t i = 0;
        for (std::size_t c = 0; c < count; ++c) {
            if (i >= n || t[i] < '0' || t[i] > '9') return false;
            while (i < n && t[i] == '0') ++i;
            const std::size_t start = i;
            while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
            if (c == 0 && i < n && t[i] == '!') return false;  // an epoch
            const std::size_t size = i - start;
            if (size != floor_.sizes[c]) return size < floor_.sizes[c];
            const char* best = floor_.digits[c];
            for (std::size_t j = 0; j < size; ++j) {
                if (t[start + j] != best[j]) return t[start + j] < best[j];
            }
            if (i >= n || t[i] != '.') return false;
            ++i;
        }
        return false;
    }

    // Whether best() is a final (or post) release, which no entry at or below it can change.
    bool final_release_chosen() const {
        return final_.index && (plain_ || !set_->names_prereleases());
    }

    // Whether pre-releases were passed over and nothing else matched.
    bool second_look_needed() const { return passed_prerelease_ && !final_.index; }

    // Index (in offer/skip order) of the chosen entry; nullopt when none matches.
    std::optional<std::size_t> best() const {
        const bool names_prereleases = plain_ ? false : set_->names_prereleases();
        return final_.index && !names_prereleases ? final_.index : any_.index;
    }

  private:
    Certainty offer_release(std::string_view listed, const ReleaseKey& key, Sight sight);
    Certainty offer_short_above(std::string_view listed, const ShortKey& key, Sight sight);
    const SpecifierSet* full();  // null: defer

    // The highest match so far, among all matches or among those that are not
    // pre-releases.
    struct Best {
        std::optional<std::size_t> index;
        // The short key, when the best has one; its long key is then made only when asked
        // for, from its text (`pending`, which the caller keeps alive).
        bool has_short = false;
        ShortKey short_key;
        std::string_view key() const {
            settle();
            return size <= sizeof inline_key ? std::string_view(inline_key, size)
                                             : std::string_view(heap);
        }
        bool beaten_by(std::string_view k, std::uint64_t k_head) const {
            if (!index) return true;
            settle();
            if (k_head != head) return k_head > head;
            return k > key();
        }
        // The same for the text `listed` that short_sight() read.
        bool beaten_by(std::string_view listed, const ShortKey& k) const;
        void take(std::string_view k, std::uint64_t k_head, std::size_t at);
        void take_short(std::string_view listed, const ShortKey& k, std::size_t at);
        // The short key of the version last taken.
        void note_short_key(const ShortKey& k) {
            has_short = true;
            short_key = k;
        }

      private:
        void settle() const {
            if (!pending.empty()) make_long_key();
        }
        void make_long_key() const;
        void keep_long_key(std::string_view k, std::uint64_t k_head) const;

        // The long key (see Version::sort_key), made at once or when first asked for.
        mutable std::string_view pending;
        mutable std::uint64_t head = 0;
        mutable std::string heap;  // a key longer than the inline room
        mutable std::size_t size = 0;
        mutable char inline_key[48];
    };
    template <class Contains>
    Certainty consider(std::string_view key, std::uint64_t head, bool prerelease, std::size_t index,
                       Contains&& contains);

    // Whether the best final release changed since set_floor() last read it.
    bool floor_stale_ = false;
    // The numbers of the release of the best final release so far, that below_best()
    // compares with (count 0: nothing to compare with).
    struct Floor {
        std::size_t count = 0;
        std::uint8_t sizes[8];
        const char* digits[8];
    };
    void set_floor();

    Floor floor_;
    const SpecifierSet* set_ = nullptr;
    const PlainSpecifierSet* plain_ = nullptr;
    std::string_view text_;
    Behaviour behaviour_{};
    bool full_tried_ = false;
    bool defer_prereleases_ = false;
    bool passed_prerelease_ = false;
    Version scratch_;
    Best any_;
    Best final_;
    std::size_t position_ = 0;
};

// ---------------------------------------------------------------------------
// Remembered parses
// ---------------------------------------------------------------------------

// A resolution meets the same specifier texts and listed version texts over and over.
// These caches remember parses by text: the text and a hash of it (any hash that equal
// texts share) pick one slot, and a newcomer takes the slot over.  Answers are those of
// parsing again.  A result stays valid until the next call of the same function.  Not
// thread-safe: callers take turns (the interpreter's lock).
//
// Index metadata is untrusted, so what they keep is bounded in bytes, not only in count:
// a text longer than any real one (kMaxRememberedVersionText, kMaxRememberedSpecifierText)
// is parsed afresh each time and never kept, and the parses kept hold at most
// kRememberedBytes of memory of their own in all, besides the slot tables
// (remembered_bytes() tells both).
inline constexpr std::size_t kMaxRememberedVersionText = 256;
inline constexpr std::size_t kMaxRememberedSpecifierText = 2048;
inline constexpr std::size_t kRememberedBytes = std::size_t{2} << 20;

struct RememberedBytes {
    std::size_t tables = 0;  // the slot tables, made on first use
    std::size_t parses = 0;  // what the kept texts and parses hold besides
};
RememberedBytes remembered_bytes();

// parse_specifier_set(text, behaviour), remembered; null means defer.
const SpecifierSet* remembered_specifier_set(std::string_view text, std::size_t hash,
                                             Behaviour behaviour);

struct RememberedVersion {
    ParseStatus status = ParseStatus::invalid;
    // When valid: the version, with what a selection reads of most entries beside it.
    bool prerelease = false;
    std::uint64_t key_head = 0;  // see sort_key_head()
    Version version;
};

// The first eight bytes of a sort key as a big-endian number, zeros after a shorter key:
// where two heads differ, they order as the keys do; equal heads leave it to the keys.
inline std::uint64_t sort_key_head(std::string_view key) {
    if (key.size() >= 8) {  // every key of a version is
        std::uint64_t word;
        std::memcpy(&word, key.data(), 8);
        if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
        return word;
    }
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        head = (head << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0U);
    }
    return head;
}
// parse_version_into(text, ...), remembered.
const RememberedVersion& remembered_version(std::string_view text, std::size_t hash);

}  // namespace vantrel::pep440
