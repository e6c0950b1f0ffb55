// Native PEP 440 version engine: parsing, ordering, specifier membership.
// See pep440.hpp for the contract.

#include "versions/pep440.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <tuple>
#include <utility>

namespace vantrel::pep440 {

namespace {

// ---------------------------------------------------------------------------
// Characters
// ---------------------------------------------------------------------------

// ASCII characters that both `\s` in a str pattern and str.strip() treat as white
// space: \t \n \v \f \r, the four information separators 0x1c-0x1f, and space.
constexpr bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_alnum(char c) {
    return is_digit(c) || is_alpha(c);
}
constexpr bool is_separator(char c) {
    return c == '-' || c == '_' || c == '.';
}
constexpr char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view strip_spaces(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && is_space(s[begin])) ++begin;
    while (end > begin && is_space(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

std::string_view lstrip_spaces(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size() && is_space(s[begin])) ++begin;
    return s.substr(begin);
}

// Case-insensitive test for the lower-case `word` at `pos`.
bool has_word_at(std::string_view s, std::size_t pos, std::string_view word) {
    if (pos > s.size() || s.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (to_lower(s[pos + i]) != word[i]) return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c); });
}

// Non-ASCII bytes and over-long digit runs are outside the engine's certainty.
Certainty scan_input(std::string_view s) {
    std::size_t run = 0;
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return Certainty::defer;
        if (is_digit(c)) {
            if (++run > kMaxDigitRun) return Certainty::defer;
        } else {
            run = 0;
        }
    }
    return Certainty::certain;
}

// ---------------------------------------------------------------------------
// Numbers as canonical digit strings
// ---------------------------------------------------------------------------

void assign_number(std::string& out, std::string_view digits) {
    std::size_t first = 0;
    while (first < digits.size() && digits[first] == '0') ++first;
    if (first == digits.size()) {
        out.assign(1, '0');
    } else {
        out.assign(digits.substr(first));
    }
}

std::string increment(std::string_view number) {
    std::string out(number);
    std::size_t i = out.size();
    while (i > 0) {
        --i;
        if (out[i] != '9') {
            ++out[i];
            return out;
        }
        out[i] = '0';
    }
    out.insert(out.begin(), '1');
    return out;
}

// Order-preserving, self-delimiting encoding of a canonical number.  The first
// byte is at least 2, so it sorts after the 0x01 terminators used around it.
void append_number(std::string& key, std::string_view number) {
    const std::size_t length = (number.size() == 1 && number[0] == '0') ? 0 : number.size();
    if (length < 253) {
        key.push_back(static_cast<char>(length + 2));
    } else {
        key.push_back(static_cast<char>(0xff));
        key.push_back(static_cast<char>((length >> 8) & 0xff));
        key.push_back(static_cast<char>(length & 0xff));
    }
    if (length != 0) key.append(number);
}

int compare_keys(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return (c > 0) - (c < 0);
}

// ---------------------------------------------------------------------------
// Version grammar
// ---------------------------------------------------------------------------

std::size_t digits_end(std::string_view s, std::size_t pos) {
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    return pos;
}

// Pre-release spellings in the library's alternation order.
std::size_t match_pre_letter(std::string_view s, std::size_t pos, PreKind& kind) {
    static constexpr std::array<std::pair<std::string_view, PreKind>, 8> kWords{{
        {"alpha", PreKind::alpha},
        {"a", PreKind::alpha},
        {"beta", PreKind::beta},
        {"b", PreKind::beta},
        {"preview", PreKind::rc},
        {"pre", PreKind::rc},
        {"c", PreKind::rc},
        {"rc", PreKind::rc},
    }};
    for (const auto& [word, k] : kWords) {
        if (has_word_at(s, pos, word)) {
            kind = k;
            return word.size();
        }
    }
    return 0;
}

std::size_t match_post_letter(std::string_view s, std::size_t pos) {
    for (std::string_view word :
         {std::string_view("post"), std::string_view("rev"), std::string_view("r")}) {
        if (has_word_at(s, pos, word)) return word.size();
    }
    return 0;
}

// `v? (N!)? N(.N)*` and nothing else: the only form allowed before ".*".
bool is_release_only(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == 'v' || s[i] == 'V')) ++i;
    std::size_t d = digits_end(s, i);
    if (d == i) return false;
    if (d < s.size() && s[d] == '!') {
        i = d + 1;
        d = digits_end(s, i);
        if (d == i) return false;
    }
    i = d;
    while (i < s.size()) {
        if (s[i] != '.') return false;
        d = digits_end(s, i + 1);
        if (d == i + 1) return false;
        i = d;
    }
    return true;
}

ParseStatus parse_core(std::string_view core, Version& out) {
    const std::size_t n = core.size();
    std::size_t i = 0;
    out.release.clear();
    out.local.clear();
    out.pre = PreKind::none;
    out.post.reset();
    out.dev.reset();

    if (i < n && (core[i] == 'v' || core[i] == 'V')) ++i;
    std::size_t d = digits_end(core, i);
    if (d == i) return ParseStatus::invalid;
    if (d < n && core[d] == '!') {
        assign_number(out.epoch, core.substr(i, d - i));
        i = d + 1;
        d = digits_end(core, i);
        if (d == i) return ParseStatus::invalid;
    } else {
        out.epoch.assign(1, '0');
    }
    out.release.emplace_back();
    assign_number(out.release.back(), core.substr(i, d - i));
    i = d;
    while (i + 1 < n && core[i] == '.' && is_digit(core[i + 1])) {
        d = digits_end(core, i + 1);
        out.release.emplace_back();
        assign_number(out.release.back(), core.substr(i + 1, d - i - 1));
        i = d;
    }

    // Pre-release: [-_.]? letter [-_.]? digits?
    {
        std::size_t p = i;
        if (p < n && is_separator(core[p])) ++p;
        PreKind kind = PreKind::none;
        if (const std::size_t len = match_pre_letter(core, p, kind); len != 0) {
            p += len;
            if (p < n && is_separator(core[p])) ++p;
            d = digits_end(core, p);
            assign_number(out.pre_number, core.substr(p, d - p));
            out.pre = kind;
            i = d;
        }
    }

    // Post-release: -digits, or [-_.]? letter [-_.]? digits?
    if (i + 1 < n && core[i] == '-' && is_digit(core[i + 1])) {
        d = digits_end(core, i + 1);
        out.post.emplace();
        assign_number(*out.post, core.substr(i + 1, d - i - 1));
        i = d;
    } else {
        std::size_t p = i;
        if (p < n && is_separator(core[p])) ++p;
        if (const std::size_t len = match_post_letter(core, p); len != 0) {
            p += len;
            if (p < n && is_separator(core[p])) ++p;
            d = digits_end(core, p);
            out.post.emplace();
            assign_number(*out.post, core.substr(p, d - p));
            i = d;
        }
    }

    // Development release: [-_.]? dev [-_.]? digits?
    {
        std::size_t p = i;
        if (p < n && is_separator(core[p])) ++p;
        if (has_word_at(core, p, "dev")) {
            p += 3;
            if (p < n && is_separator(core[p])) ++p;
            d = digits_end(core, p);
            out.dev.emplace();
            assign_number(*out.dev, core.substr(p, d - p));
            i = d;
        }
    }

    // Local label: + alnum+ ([-_.] alnum+)*
    if (i + 1 < n && core[i] == '+' && is_alnum(core[i + 1])) {
        std::size_t p = i + 1;
        for (;;) {
            std::size_t e = p;
            bool numeric = true;
            while (e < n && is_alnum(core[e])) {
                numeric = numeric && is_digit(core[e]);
                ++e;
            }
            LocalSegment& segment = out.local.emplace_back();
            segment.numeric = numeric;
            if (numeric) {
                assign_number(segment.text, core.substr(p, e - p));
            } else {
                segment.text.resize(e - p);
                std::transform(core.begin() + static_cast<std::ptrdiff_t>(p),
                               core.begin() + static_cast<std::ptrdiff_t>(e), segment.text.begin(),
                               to_lower);
            }
            p = e;
            if (p + 1 < n && is_separator(core[p]) && is_alnum(core[p + 1])) {
                ++p;
                continue;
            }
            break;
        }
        i = p;
    }

    if (i != n) return ParseStatus::invalid;
    out.finalize();
    return ParseStatus::valid;
}

// A copy of `base` with only epoch and release (release as given) plus `.dev0`.
Version release_dev0(const Version& base, std::vector<std::string> release) {
    Version v;
    v.epoch = base.epoch;
    v.release = std::move(release);
    v.dev = "0";
    v.finalize();
    return v;
}

// ---------------------------------------------------------------------------
// Text splitting used by prefix matching before 26.3
// ---------------------------------------------------------------------------

bool splits_epoch(Behaviour b) {
    return b >= Behaviour::r24_0;
}

// `([0-9]+)((?:a|b|c|rc)[0-9]+)` over the whole item, case-sensitive.
bool split_release_pre(std::string_view item, std::string_view& number, std::string_view& pre) {
    const std::size_t d = digits_end(item, 0);
    if (d == 0) return false;
    std::size_t p = d;
    if (item.substr(p, 2) == "rc") {
        p += 2;
    } else if (p < item.size() && (item[p] == 'a' || item[p] == 'b' || item[p] == 'c')) {
        p += 1;
    } else {
        return false;
    }
    const std::size_t e = digits_end(item, p);
    if (e == p || e != item.size()) return false;
    number = item.substr(0, d);
    pre = item.substr(d);
    return true;
}

std::vector<std::string> version_split(std::string_view text, Behaviour b) {
    std::vector<std::string> result;
    std::string_view rest = text;
    if (splits_epoch(b)) {
        const std::size_t bang = text.rfind('!');
        if (bang == std::string_view::npos) {
            result.emplace_back("0");
        } else {
            const std::string_view epoch = text.substr(0, bang);
            result.emplace_back(epoch.empty() ? std::string_view("0") : epoch);
            rest = text.substr(bang + 1);
        }
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = rest.find('.', start);
        const std::string_view item = rest.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::string_view number;
        std::string_view pre;
        if (split_release_pre(item, number, pre)) {
            result.emplace_back(number);
            result.emplace_back(pre);
        } else {
            result.emplace_back(item);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return result;
}

bool is_not_suffix(std::string_view segment) {
    for (std::string_view prefix : {"dev", "a", "b", "rc", "post"}) {
        if (segment.substr(0, prefix.size()) == prefix) return false;
    }
    return true;
}

std::size_t numeric_prefix(const std::vector<std::string>& split) {
    std::size_t count = 0;
    while (count < split.size() && all_digits(split[count])) ++count;
    return count;
}

// The library's canonicalize_version() for a text: normalised when it parses,
// unchanged otherwise.
std::string canonical_text(std::string_view text, bool strip_trailing_zeros) {
    Version v;
    if (parse_version_into(text, v) == ParseStatus::valid) return v.to_string(strip_trailing_zeros);
    return std::string(text);
}

void set_prefix(Specifier& spec, std::string_view prefix_text, Behaviour b) {
    spec.prefix_split = version_split(canonical_text(prefix_text, false), b);
    spec.prefix_numeric = numeric_prefix(spec.prefix_split);
}

// Prefix of a ~= specifier: the split text up to its first suffix item, without
// its last item, joined again.
void set_compatible_prefix(Specifier& spec, Behaviour b) {
    std::vector<std::string> items = version_split(spec.text, b);
    std::size_t kept = 0;
    while (kept < items.size() && is_not_suffix(items[kept])) ++kept;
    if (kept > 0) --kept;
    std::string joined;
    if (splits_epoch(b)) {
        if (kept == 0) {
            spec.prefix_raises = true;  // unpacking an empty list fails in the library
            return;
        }
        joined = items[0];
        joined += '!';
        for (std::size_t i = 1; i < kept; ++i) {
            if (i > 1) joined += '.';
            joined += items[i];
        }
    } else {
        for (std::size_t i = 0; i < kept; ++i) {
            if (i > 0) joined += '.';
            joined += items[i];
        }
    }
    set_prefix(spec, joined, b);
}

bool prefix_matches(const Specifier& spec, const Version& v, Behaviour b) {
    const std::string text = v.to_string(b == Behaviour::r22_0, false);
    std::vector<std::string> split = version_split(text, b);
    const std::size_t numeric = numeric_prefix(split);
    if (numeric < spec.prefix_numeric) {
        split.insert(split.begin() + static_cast<std::ptrdiff_t>(numeric),
                     spec.prefix_numeric - numeric, std::string("0"));
    }
    if (split.size() < spec.prefix_split.size()) return false;
    return std::equal(spec.prefix_split.begin(), spec.prefix_split.end(), split.begin());
}

// ---------------------------------------------------------------------------
// Releases of the library
// ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 13> kSupported{
    "22.0", "23.0", "23.1", "23.2", "24.0", "24.1", "24.2",
    "25.0", "26.0", "26.1", "26.2", "26.3", "26.4",
};

constexpr std::array<Behaviour, 13> kSupportedBehaviour{
    Behaviour::r22_0, Behaviour::r22_0, Behaviour::r23_1, Behaviour::r23_1, Behaviour::r24_0,
    Behaviour::r24_0, Behaviour::r24_2, Behaviour::r24_2, Behaviour::r26_0, Behaviour::r26_1,
    Behaviour::r26_1, Behaviour::r26_3, Behaviour::r26_4,
};

bool same_pre(const Version& a, const Version& b) {
    return a.pre == b.pre && (a.pre == PreKind::none || a.pre_number == b.pre_number);
}

}  // namespace

// ---------------------------------------------------------------------------
// Version
// ---------------------------------------------------------------------------

std::string Version::to_string(bool strip_trailing_zeros, bool with_local) const {
    std::string s;
    if (epoch != "0") {
        s += epoch;
        s += '!';
    }
    std::size_t end = release.size();
    if (strip_trailing_zeros) {
        while (end > 1 && release[end - 1] == "0") --end;
    }
    for (std::size_t i = 0; i < end; ++i) {
        if (i > 0) s += '.';
        s += release[i];
    }
    switch (pre) {
        case PreKind::none:
            break;
        case PreKind::alpha:
            s += 'a';
            break;
        case PreKind::beta:
            s += 'b';
            break;
        case PreKind::rc:
            s += "rc";
            break;
    }
    if (pre != PreKind::none) s += pre_number;
    if (post) {
        s += ".post";
        s += *post;
    }
    if (dev) {
        s += ".dev";
        s += *dev;
    }
    if (with_local && !local.empty()) {
        s += '+';
        for (std::size_t i = 0; i < local.size(); ++i) {
            if (i > 0) s += '.';
            s += local[i].text;
        }
    }
    return s;
}

void Version::finalize() {
    static const std::string kZero = "0";
    key_.clear();
    append_number(key_, epoch);
    std::size_t end = release.size();
    while (end > 0 && release[end - 1] == "0") --end;
    for (std::size_t i = 0; i < end; ++i) append_number(key_, release[i]);
    key_.push_back('\x01');
    release_len_ = key_.size();

    // (pre rank, pre number, post rank, post number, dev rank, dev number)
    char pre_rank = 4;  // no pre-release sorts after rc
    if (pre == PreKind::none && !post && dev) {
        pre_rank = 0;  // a bare dev release sorts before every pre-release
    } else if (pre != PreKind::none) {
        pre_rank = static_cast<char>(pre);  // alpha 1, beta 2, rc 3
    }
    key_.push_back(pre_rank);
    append_number(key_, pre != PreKind::none ? pre_number : kZero);
    key_.push_back(post ? '\x01' : '\x00');
    append_number(key_, post ? *post : kZero);
    key_.push_back(dev ? '\x00' : '\x01');
    append_number(key_, dev ? *dev : kZero);
    public_len_ = key_.size();

    // Local label: words (0x01 text 0x00) sort before numbers.
    for (const LocalSegment& segment : local) {
        if (segment.numeric) {
            append_number(key_, segment.text);
        } else {
            key_.push_back('\x01');
            key_.append(segment.text);
            key_.push_back('\x00');
        }
    }
}

ParseStatus parse_version_into(std::string_view text, Version& out) {
    if (scan_input(text) == Certainty::defer) return ParseStatus::defer;
    return parse_core(strip_spaces(text), out);
}

int compare(const Version& a, const Version& b) {
    return compare_keys(a.sort_key(), b.sort_key());
}

// ---------------------------------------------------------------------------
// Releases
// ---------------------------------------------------------------------------

std::span<const std::string_view> supported_packaging_versions() {
    return kSupported;
}

std::optional<Behaviour> behaviour_for_packaging(std::string_view packaging_version) {
    for (std::size_t i = 0; i < kSupported.size(); ++i) {
        if (kSupported[i] == packaging_version) return kSupportedBehaviour[i];
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Specifiers
// ---------------------------------------------------------------------------

namespace {

std::optional<Specifier> parse_specifier(std::string_view item, Behaviour b) {
    Specifier spec;
    std::size_t op_length = 2;
    if (item.starts_with("===")) {
        spec.op = Operator::arbitrary;
        op_length = 3;
    } else if (item.starts_with("~=")) {
        spec.op = Operator::compatible;
    } else if (item.starts_with("==")) {
        spec.op = Operator::equal;
    } else if (item.starts_with("!=")) {
        spec.op = Operator::not_equal;
    } else if (item.starts_with("<=")) {
        spec.op = Operator::less_equal;
    } else if (item.starts_with(">=")) {
        spec.op = Operator::greater_equal;
    } else if (item.starts_with("<")) {
        spec.op = Operator::less;
        op_length = 1;
    } else if (item.starts_with(">")) {
        spec.op = Operator::greater;
        op_length = 1;
    } else {
        return std::nullopt;
    }
    const std::string_view text = lstrip_spaces(item.substr(op_length));
    spec.text.assign(text);

    if (spec.op == Operator::arbitrary) {
        if (text.empty() && b >= Behaviour::r26_4) return std::nullopt;
        for (char c : text) {
            if (is_space(c) || c == ';' || c == ')') return std::nullopt;
        }
        spec.arbitrary_lower.resize(text.size());
        std::transform(text.begin(), text.end(), spec.arbitrary_lower.begin(), to_lower);
        spec.version_valid = parse_core(text, spec.version) == ParseStatus::valid;
        return spec;
    }

    const bool eq_like = spec.op == Operator::equal || spec.op == Operator::not_equal;
    if (eq_like && text.ends_with(".*")) {
        const std::string_view base = text.substr(0, text.size() - 2);
        if (!is_release_only(base)) return std::nullopt;
        spec.wildcard = true;
        if (parse_core(base, spec.version) != ParseStatus::valid) return std::nullopt;
    } else {
        if (parse_core(text, spec.version) != ParseStatus::valid) return std::nullopt;
        if (!eq_like && spec.version.has_local()) return std::nullopt;
        if (spec.op == Operator::compatible && spec.version.release.size() < 2) return std::nullopt;
    }
    spec.version_valid = true;
    return spec;
}

// The specifier's own `prereleases` in releases before 26.0.
PreFlag legacy_pre_flag(const Specifier& spec, Behaviour b) {
    switch (spec.op) {
        case Operator::not_equal:
            return PreFlag::no;
        case Operator::less:
        case Operator::greater:
            if (b < Behaviour::r24_2) return PreFlag::no;
            break;
        default:
            break;
    }
    // The library raises here for an unparsable === text; such a set contains nothing.
    if (!spec.version_valid) return PreFlag::no;
    return spec.version.is_prerelease() ? PreFlag::yes : PreFlag::no;
}

// A specifier's own `prereleases` from 26.0 on: True when its version is a
// pre-release, except for != and wildcards; an unparsable === text answers None.
bool names_prerelease(const Specifier& spec) {
    if (spec.op == Operator::not_equal || spec.wildcard || !spec.version_valid) return false;
    return spec.version.is_prerelease();
}

void prepare(Specifier& spec, Behaviour b) {
    const bool ranges = b >= Behaviour::r26_3;
    const Version& v = spec.version;
    switch (spec.op) {
        case Operator::equal:
        case Operator::not_equal:
            if (!spec.wildcard) break;
            if (ranges) {
                spec.lower = release_dev0(v, v.release);
                std::vector<std::string> next = v.release;
                next.back() = increment(next.back());
                spec.upper = release_dev0(v, std::move(next));
            } else {
                set_prefix(spec, std::string_view(spec.text).substr(0, spec.text.size() - 2), b);
            }
            break;
        case Operator::compatible:
            if (ranges) {
                std::vector<std::string> next(v.release.begin(), v.release.end() - 1);
                next.back() = increment(next.back());
                spec.upper = release_dev0(v, std::move(next));
            } else {
                set_compatible_prefix(spec, b);
            }
            break;
        case Operator::less:
            if (b >= Behaviour::r26_1) {
                // The earliest pre-release of the named version: V.dev0.
                spec.lower = v;
                spec.lower.dev = "0";
                spec.lower.local.clear();
                spec.lower.finalize();
            }
            break;
        case Operator::greater:
            if (ranges && (v.dev || v.post)) {
                // The next version above V and its local versions.
                spec.lower = v;
                if (v.dev) {
                    spec.lower.dev = increment(*v.dev);
                } else {
                    spec.lower.post = increment(*v.post);
                    spec.lower.dev = "0";
                }
                spec.lower.local.clear();
                spec.lower.finalize();
            }
            break;
        default:
            break;
    }
}

// Before 26.1 a set keeps its specifiers in a frozenset, whose equality is that
// of (operator, canonical version text): of two equal specifiers only the first
// survives, although ~= and === read the text as written.
std::string identity(const Specifier& spec, Behaviour b) {
    static constexpr std::array<std::string_view, 8> kOperators{
        "~=", "==", "!=", "<=", ">=", "<", ">", "==="};
    std::string id(kOperators[static_cast<std::size_t>(spec.op)]);
    id += '\0';
    const bool keep_text =
        b == Behaviour::r26_0 && (spec.op == Operator::arbitrary || spec.wildcard);
    id += keep_text ? spec.text : canonical_text(spec.text, spec.op != Operator::compatible);
    return id;
}

}  // namespace

bool SpecifierSet::spec_contains(const Specifier& spec, const Version& v) const {
    const Behaviour b = behaviour_;
    const Version& s = spec.version;
    const std::string& key = v.sort_key();
    switch (spec.op) {
        case Operator::arbitrary:
            return v.to_string() == spec.arbitrary_lower;

        case Operator::equal:
        case Operator::not_equal: {
            bool equal = false;
            if (!spec.wildcard) {
                equal = s.has_local() ? key == s.sort_key() : v.public_key() == s.sort_key();
            } else if (b >= Behaviour::r26_3) {
                equal = key >= spec.lower.sort_key() && key < spec.upper.sort_key();
            } else {
                equal = prefix_matches(spec, v, b);
            }
            return (spec.op == Operator::equal) == equal;
        }

        case Operator::less_equal:
            return compare_keys(v.public_key(), s.sort_key()) <= 0;
        case Operator::greater_equal:
            return compare_keys(v.public_key(), s.sort_key()) >= 0;

        case Operator::compatible:
            if (b >= Behaviour::r26_3) return key >= s.sort_key() && key < spec.upper.sort_key();
            if (spec.prefix_raises) return false;
            return compare_keys(v.public_key(), s.sort_key()) >= 0 && prefix_matches(spec, v, b);

        case Operator::less:
            if (b >= Behaviour::r26_3) {
                return key < (s.is_prerelease() ? s.sort_key() : spec.lower.sort_key());
            }
            if (!(key < s.sort_key())) return false;
            if (s.is_prerelease() || !v.is_prerelease()) return true;
            if (b >= Behaviour::r26_1) return key < spec.lower.sort_key();
            return v.release_key() != s.release_key();

        case Operator::greater:
            if (b >= Behaviour::r26_3) {
                if (s.dev || s.post) return key >= spec.lower.sort_key();
                return key > s.sort_key() &&
                       !(v.release_key() == s.release_key() && same_pre(v, s));
            }
            if (!(key > s.sort_key())) return false;
            if (b >= Behaviour::r26_1) {
                if (!s.is_postrelease() && v.is_postrelease() && !s.dev &&
                    v.release_key() == s.release_key() && same_pre(v, s)) {
                    return false;
                }
                return !(v.has_local() && v.public_key() == s.sort_key());
            }
            if (v.release_key() == s.release_key() &&
                ((!s.is_postrelease() && v.is_postrelease()) || v.has_local())) {
                return false;
            }
            return true;
    }
    return false;
}

bool SpecifierSet::contains(const Version& version) const {
    if (always_false_) return false;
    if (behaviour_ < Behaviour::r26_0 && !allows_prereleases_ && version.is_prerelease())
        return false;
    for (const Specifier& spec : specs_) {
        if (!spec_contains(spec, version)) return false;
    }
    return true;
}

std::optional<SpecifierSet> parse_specifier_set(std::string_view text, Behaviour behaviour) {
    if (scan_input(text) == Certainty::defer) return std::nullopt;
    SpecifierSet set;
    set.behaviour_ = behaviour;
    std::vector<Specifier> specs;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item = strip_spaces(text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) {
            std::optional<Specifier> spec = parse_specifier(item, behaviour);
            if (!spec) return std::nullopt;
            specs.push_back(std::move(*spec));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }

    std::vector<std::string> seen;
    for (Specifier& spec : specs) {
        if (behaviour <= Behaviour::r26_0) {
            std::string id = identity(spec, behaviour);
            if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            seen.push_back(std::move(id));
        }
        prepare(spec, behaviour);
        set.specs_.push_back(std::move(spec));
    }

    // An unparsable === text never equals the normalised text of a version, so
    // such a set contains nothing.  Before 26.0 the library even raises while it
    // computes the set's `prereleases` (unless another specifier answers True
    // first, in hash-seeded frozenset order); the resolver skips the entry either
    // way, so the outcome does not depend on that order.
    for (Specifier& spec : set.specs_) {
        if (spec.op == Operator::arbitrary && !spec.version_valid) set.always_false_ = true;
        if (behaviour < Behaviour::r26_0) {
            spec.pre_flag = legacy_pre_flag(spec, behaviour);
            if (spec.pre_flag == PreFlag::yes) set.allows_prereleases_ = true;
        } else if (names_prerelease(spec)) {
            set.names_prereleases_ = true;
        }
    }
    if (behaviour < Behaviour::r26_0) set.names_prereleases_ = set.allows_prereleases_;
    return set;
}

// ---------------------------------------------------------------------------
// First sight
// ---------------------------------------------------------------------------

namespace {

// The key bytes that follow a final release's number: the end of the release, then no
// pre-release (rank 4, number 0), no post-release, no development release (see finalize()).
constexpr char kFinalSuffix[] = {'\x01', '\x04', '\x02', '\x00', '\x02', '\x01', '\x02'};

// Writes the key of the final release with these numbers (leading zeros dropped; the last
// one plus one with `bump_last`) to `out`, which has room for it; returns its size.
std::size_t write_release_key(const std::string_view* parts, std::size_t count, bool bump_last,
                              char* out) {
    std::size_t n = 0;
    out[n++] = '\x02';     // epoch 0
    std::size_t kept = n;  // trailing zeros do not count
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view digits = parts[i];
        if (bump_last && i + 1 == count) {
            // digits + 1: a carry may add a leading one.
            char sum[kMaxFirstSightText + 1];
            std::size_t size = digits.size();
            std::copy(digits.begin(), digits.end(), sum + 1);
            std::size_t j = size;
            bool carry = true;
            while (carry && j > 0) {
                char& c = sum[j];
                if (c == '9') {
                    c = '0';
                } else {
                    ++c;
                    carry = false;
                }
                --j;
            }
            const char* begin = sum + 1;
            if (carry) {
                sum[0] = '1';
                begin = sum;
                ++size;
            }
            out[n++] = static_cast<char>(size + 2);
            std::copy(begin, begin + size, out + n);
            n += size;
            kept = n;
            continue;
        }
        out[n++] = static_cast<char>(digits.size() + 2);
        std::copy(digits.begin(), digits.end(), out + n);
        n += digits.size();
        if (!digits.empty()) kept = n;
    }
    std::copy(std::begin(kFinalSuffix), std::end(kFinalSuffix), out + kept);
    return kept + sizeof kFinalSuffix;
}

}  // namespace

Sight first_sight(std::string_view text, ReleaseKey& out) {
    // Each number takes one byte besides its digits, as its dot did in the text: the key
    // fits in the text's length plus the epoch and the suffix.
    const std::size_t n = text.size();
    if (n == 0 || n > kMaxFirstSightText || !is_digit(text[0])) return Sight::other;
    const char* t = text.data();
    char* k = out.bytes;
    std::size_t at = 0;
    k[at++] = '\x02';       // epoch 0
    std::size_t kept = at;  // trailing zeros do not count
    std::size_t i = 0;
    for (;;) {
        const std::size_t header = at++;
        while (i < n && t[i] == '0') ++i;  // leading zeros
        const std::size_t first = i;
        while (i < n && is_digit(t[i])) k[at++] = t[i++];
        k[header] = static_cast<char>(i - first + 2);
        if (i != first) kept = at;
        if (i == n || t[i] != '.' || i + 1 == n || !is_digit(t[i + 1])) break;
        ++i;
    }
    out.release_size = static_cast<std::uint8_t>(kept);
    if (i == n) {
        std::memcpy(k + kept, kFinalSuffix, sizeof kFinalSuffix);
        out.size = static_cast<std::uint8_t>(kept + sizeof kFinalSuffix);
        return Sight::release;
    }
    std::string_view rest = text.substr(i);
    // Post-release: .postN or -N.
    std::size_t post = 0;
    if (rest.starts_with(".post")) {
        post = 5;
    } else if (rest[0] == '-') {
        post = 1;
    }
    if (post != 0) {
        std::string_view number = rest.substr(post);
        if (number.empty() || !all_digits(number)) return Sight::other;
        while (number.size() > 0 && number[0] == '0') number.remove_prefix(1);
        at = kept;
        for (char c : {'\x01', '\x04', '\x02', '\x01'}) k[at++] = c;
        k[at++] = static_cast<char>(number.size() + 2);
        for (char c : number) k[at++] = c;
        k[at++] = '\x01';
        k[at++] = '\x02';
        out.size = static_cast<std::uint8_t>(at);
        return Sight::post_release;
    }
    if (rest.starts_with("rc")) {
        rest.remove_prefix(2);
    } else if (rest.starts_with(".dev")) {
        rest.remove_prefix(4);
    } else if (rest[0] == 'a' || rest[0] == 'b') {
        rest.remove_prefix(1);
    } else {
        return Sight::other;
    }
    return !rest.empty() && all_digits(rest) ? Sight::prerelease : Sight::other;
}

namespace {

// The release part of the short key of the final release with these numbers (the last
// one plus one with `bump_last`); false when they do not fit one. A number of more than
// five digits (leading zeros dropped) is `kMaxShortNumber + 1`.
bool short_release(const std::uint32_t* numbers, std::size_t count, bool bump_last,
                   std::uint64_t& out) {
    std::uint64_t release = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t value = numbers[i] + (bump_last && i + 1 == count ? 1 : 0);
        if (value > kMaxShortNumber) return false;
        if (i < 4) {
            release |= std::uint64_t{value} << (48 - 16 * i);
        } else if (value != 0) {
            return false;
        }
    }
    out = release;
    return true;
}

// Writes the key of the final release whose short key has this release part to `out`
// (kShortReleaseKeyRoom bytes); returns its size: the key write_release_key() writes for
// the same numbers.
constexpr std::size_t kShortReleaseKeyRoom = 1 + 4 * 6 + sizeof kFinalSuffix;
std::size_t write_short_release_key(std::uint64_t release, char* out) {
    std::size_t n = 0;
    out[n++] = '\x02';  // epoch 0
    std::size_t kept = n;
    for (int shift = 48; shift >= 0; shift -= 16) {
        auto value = static_cast<std::uint32_t>((release >> shift) & kMaxShortNumber);
        char digits[5];
        std::size_t size = 0;
        for (; value != 0; value /= 10) digits[size++] = static_cast<char>('0' + value % 10);
        out[n++] = static_cast<char>(size + 2);
        while (size > 0) out[n++] = digits[--size];
        if (out[n - 1] != '\x02') kept = n;  // not a zero
    }
    std::copy(std::begin(kFinalSuffix), std::end(kFinalSuffix), out + kept);
    return kept + sizeof kFinalSuffix;
}

}  // namespace

void PlainSpecifierSet::add_short_key(std::uint64_t release, std::uint16_t& at,
                                      std::uint16_t& size) {
    at = static_cast<std::uint16_t>(used_);
    size = static_cast<std::uint16_t>(write_short_release_key(release, keys_ + used_));
    used_ += size;
}

void PlainSpecifierSet::add_key(const std::string_view* parts, std::size_t count, bool bump_last,
                                std::uint16_t& at, std::uint16_t& size) {
    at = static_cast<std::uint16_t>(used_);
    size = static_cast<std::uint16_t>(write_release_key(parts, count, bump_last, keys_ + used_));
    used_ += size;
}

bool PlainSpecifierSet::parse(std::string_view text) {
    // One pass over the text: each comma-separated clause is white space, an operator,
    // white space, numbers joined by dots (then .* after == and !=), white space.
    count_ = 0;
    used_ = 0;
    short_keys_ = true;
    if (text.size() > kMaxFirstSightText) return false;
    floor_ = {0, 0};
    ceiling_ = {~std::uint64_t{0}, ~std::uint64_t{0}};  // above every short key
    const char* t = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto skip_spaces = [&] {
        while (i < n && is_space(t[i])) ++i;
    };
    for (;;) {
        skip_spaces();
        if (i == n) break;
        if (t[i] == ',') {  // an empty clause
            ++i;
            continue;
        }
        if (count_ == kMaxClauses || i + 1 == n) return false;
        Clause& clause = clauses_[count_];
        const char a = t[i], b = t[i + 1];
        std::size_t op_size = 2;
        if (a == '=' && b == '=') {
            clause.op = Operator::equal;
            if (i + 2 < n && t[i + 2] == '=') return false;  // ===
        } else if (a == '!' && b == '=') {
            clause.op = Operator::not_equal;
        } else if (a == '<' && b == '=') {
            clause.op = Operator::less_equal;
        } else if (a == '>' && b == '=') {
            clause.op = Operator::greater_equal;
        } else if (a == '~' && b == '=') {
            clause.op = Operator::compatible;
        } else if (a == '<') {
            clause.op = Operator::less;
            op_size = 1;
        } else if (a == '>') {
            clause.op = Operator::greater;
            op_size = 1;
        } else {
            return false;
        }
        i += op_size;
        skip_spaces();
        const bool eq_like = clause.op == Operator::equal || clause.op == Operator::not_equal;
        bool wildcard = false;
        std::string_view parts[kMaxNumbers];
        std::uint32_t numbers[kMaxNumbers];  // past five digits: more than any short key holds
        std::size_t count = 0;
        for (;;) {
            if (i == n || !is_digit(t[i]) || count == kMaxNumbers) return false;
            while (i + 1 < n && t[i] == '0' && is_digit(t[i + 1])) ++i;  // leading zeros
            const std::size_t first = t[i] == '0' ? i + 1 : i;           // zero: no digits
            std::uint32_t number = 0;
            for (std::size_t run = 0; i < n && is_digit(t[i]); ++i, ++run) {
                number = run < 5 ? number * 10 + static_cast<std::uint32_t>(t[i] - '0')
                                 : kMaxShortNumber + 1;
            }
            numbers[count] = number;
            parts[count++] = text.substr(first, i - first);
            if (i == n || t[i] != '.') break;
            ++i;
            if (eq_like && i < n && t[i] == '*') {
                wildcard = true;
                ++i;
                break;
            }
        }
        skip_spaces();
        if (i < n && t[i] != ',') return false;
        if (clause.op == Operator::compatible && count < 2) return false;  // ~=1 is refused
        clause.range = wildcard || clause.op == Operator::compatible;
        const std::size_t high_count = wildcard ? count : count - 1;  // a range's high end
        if (short_keys_ && short_release(numbers, count, false, clause.short_low) &&
            (!clause.range || short_release(numbers, high_count, true, clause.short_high))) {
            narrow_bounds(clause);  // long keys are made when asked for (see contains())
        } else {
            if (short_keys_) {  // the first clause with long numbers: the others' long keys
                short_keys_ = false;
                for (std::size_t c = 0; c < count_; ++c) {
                    Clause& earlier = clauses_[c];
                    add_short_key(earlier.short_low, earlier.low, earlier.low_size);
                    if (earlier.range) {
                        add_short_key(earlier.short_high, earlier.high, earlier.high_size);
                    }
                }
            }
            add_key(parts, count, false, clause.low, clause.low_size);
            if (clause.range) add_key(parts, high_count, true, clause.high, clause.high_size);
        }
        ++count_;
    }
    return true;
}

namespace {

// Whether a release or post-release meets one clause of a plain set, on keys of either
// kind: `key` is its key, `release_key` its release's (the same key for a release), `low`
// and `high` the keys of the versions the clause names (`high` for a range only).
template <class Key>
bool meets_clause(Operator op, bool range, bool post, const Key& key, const Key& release_key,
                  const Key& low, const Key& high) {
    if (range) {
        // For a release and its post-releases, ==V.* is [V, V'), ~=V is [V, V without its
        // last number, plus one), whether the library compares ranges or prefixes.
        const bool in = release_key >= low && release_key < high;
        return in == (op != Operator::not_equal);
    }
    switch (op) {
        case Operator::equal:
            return !post && key == low;
        case Operator::not_equal:
            return post || key != low;
        case Operator::less_equal:
            return key <= low;
        case Operator::greater_equal:
            return key >= low;
        case Operator::less:
            return key < low;
        case Operator::greater:
            return release_key > low;
        default:
            return false;  // not made by parse()
    }
}

}  // namespace

bool PlainSpecifierSet::contains(const ReleaseKey& version, Sight sight) const {
    // A post-release R.postN stands above R and below whatever comes after R. The clauses
    // that tell it from R: == (never equal: a plain clause names no post-release), != and
    // >, which leaves out the post-releases of the version it names. The others compare
    // its key, or (ranges) its release R.
    const bool post = sight == Sight::post_release;
    const std::string_view key = version.view();
    ReleaseKey release;
    if (post) {
        std::memcpy(release.bytes, version.bytes, version.release_size);
        std::memcpy(release.bytes + version.release_size, kFinalSuffix, sizeof kFinalSuffix);
        release.size = static_cast<std::uint8_t>(version.release_size + sizeof kFinalSuffix);
    }
    const std::string_view release_key = post ? release.view() : key;
    char low_room[kShortReleaseKeyRoom], high_room[kShortReleaseKeyRoom];
    for (std::size_t i = 0; i < count_; ++i) {
        const Clause& clause = clauses_[i];
        // With short keys the long ones are made here, for a version with long numbers.
        const std::string_view low =
            short_keys_
                ? std::string_view(low_room, write_short_release_key(clause.short_low, low_room))
                : this->key(clause.low, clause.low_size);
        std::string_view high;
        if (clause.range) {
            high = short_keys_ ? std::string_view(high_room, write_short_release_key(
                                                                 clause.short_high, high_room))
                               : this->key(clause.high, clause.high_size);
        }
        if (!meets_clause(clause.op, clause.range, post, key, release_key, low, high)) {
            return false;
        }
    }
    return true;
}

void PlainSpecifierSet::narrow_bounds(const Clause& clause) {
    // A version's short key is {release, suffix}; contains() below tells what each clause
    // asks of it, and so which keys it leaves out whatever the others ask.
    auto at_least = [this](ShortKey key) { floor_ = std::max(floor_, key); };
    auto below = [this](ShortKey key) { ceiling_ = std::min(ceiling_, key); };
    if (clause.range) {  // the release in [low, high)
        if (clause.op == Operator::not_equal) return;
        at_least({clause.short_low, 0});
        below({clause.short_high, 0});
        return;
    }
    switch (clause.op) {
        case Operator::equal:  // the final release itself
            at_least({clause.short_low, kShortFinal});
            below({clause.short_low, kShortFinal + 1});
            break;
        case Operator::less_equal:
            below({clause.short_low, kShortFinal + 1});
            break;
        case Operator::less:
            below({clause.short_low, kShortFinal});
            break;
        case Operator::greater_equal:
            at_least({clause.short_low, kShortFinal});
            break;
        case Operator::greater:  // a release above low's
            if (clause.short_low != ~std::uint64_t{0}) at_least({clause.short_low + 1, 0});
            break;
        default:
            break;
    }
}

bool PlainSpecifierSet::contains(const ShortKey& version, Sight sight) const {
    // As contains() above, on short keys.
    const bool post = sight == Sight::post_release;
    const ShortKey release{version.release, kShortFinal};
    const ShortKey& release_key = post ? release : version;
    for (std::size_t i = 0; i < count_; ++i) {
        const Clause& clause = clauses_[i];
        if (!meets_clause(clause.op, clause.range, post, version, release_key,
                          ShortKey{clause.short_low, kShortFinal},
                          ShortKey{clause.short_high, kShortFinal})) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Selection
// ---------------------------------------------------------------------------

void BestVersionSelector::Best::keep_long_key(std::string_view k, std::uint64_t k_head) const {
    pending = {};
    head = k_head;
    size = k.size();
    if (size <= sizeof inline_key) {
        std::copy(k.begin(), k.end(), inline_key);
    } else {
        heap.assign(k);
    }
}

void BestVersionSelector::Best::make_long_key() const {
    ReleaseKey key;
    first_sight(pending, key);  // a text that short_sight() read: a release or post-release
    keep_long_key(key.view(), sort_key_head(key.view()));
}

void BestVersionSelector::Best::take(std::string_view k, std::uint64_t k_head, std::size_t at) {
    has_short = false;
    index = at;
    keep_long_key(k, k_head);
}

void BestVersionSelector::Best::take_short(std::string_view listed, const ShortKey& k,
                                           std::size_t at) {
    index = at;
    has_short = true;
    short_key = k;
    pending = listed;
}

bool BestVersionSelector::Best::beaten_by(std::string_view listed, const ShortKey& k) const {
    if (!index) return true;
    if (has_short) return k > short_key;
    ReleaseKey key;  // a best that has no short key is rare: compare the long way
    first_sight(listed, key);
    return beaten_by(key.view(), sort_key_head(key.view()));
}

void BestVersionSelector::set_floor() {
    // Below the best final release means below the best match of all too; without a final
    // release any release beats it. Its key: the epoch (0x02 for 0), then each number as its
    // length plus two (0xff for a long one) and its digits, then 0x01.
    floor_.count = 0;
    const std::string_view key = final_.key();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (key.size() < 2 || k[0] != 0x02) return;
    std::size_t at = 1;
    std::size_t count = 0;
    while (count < std::size(floor_.sizes) && at < key.size()) {
        const unsigned header = k[at];
        if (header < 2) break;
        if (header == 0xff) return;
        floor_.sizes[count] = static_cast<std::uint8_t>(header - 2);
        floor_.digits[count] = key.data() + at + 1;
        ++count;
        at += header - 1;
    }
    floor_.count = count;
}

const SpecifierSet* BestVersionSelector::full() {
    if (!set_ && !full_tried_) {
        full_tried_ = true;
        set_ = remembered_specifier_set(text_, std::hash<std::string_view>{}(text_), behaviour_);
    }
    return set_;
}

template <class Contains>
Certainty BestVersionSelector::consider(std::string_view key, std::uint64_t head, bool prerelease,
                                        std::size_t index, Contains&& contains) {
    // Membership is asked only of a version that would be chosen if it matched: listings
    // run newest first, so most entries are settled by one comparison.
    const bool above_any = any_.beaten_by(key, head);
    const bool above_final = !prerelease && (above_any || final_.beaten_by(key, head));
    if (!above_any && !above_final) return Certainty::certain;
    const std::optional<bool> in = contains();
    if (!in) return Certainty::defer;
    if (!*in) return Certainty::certain;
    if (above_any) any_.take(key, head, index);
    if (above_final) {
        final_.take(key, head, index);
        floor_stale_ = true;
    }
    return Certainty::certain;
}

namespace {
// What a listed entry that is not a valid version settles: the library has to go over the
// listing (defer), or the entry is passed over, as the library's selection skips it.
Certainty not_valid(ParseStatus status) {
    return status == ParseStatus::defer ? Certainty::defer : Certainty::certain;
}
}  // namespace

Certainty BestVersionSelector::offer_release(std::string_view listed, const ReleaseKey& key,
                                             Sight sight) {
    const std::size_t index = position_++;
    const std::string_view k = key.view();
    return consider(k, sort_key_head(k), false, index, [&]() -> std::optional<bool> {
        if (plain_) return plain_->contains(key, sight);
        const SpecifierSet* set = full();
        if (!set || parse_version_into(listed, scratch_) != ParseStatus::valid) return std::nullopt;
        return set->contains(scratch_);
    });
}

Certainty BestVersionSelector::offer_short_above(std::string_view listed, const ShortKey& key,
                                                 Sight sight) {
    // As offer_release(), with the short key compared; the long key is made only when a
    // plain set with long numbers asks about the version, or something compares with it.
    const std::size_t index = position_++;
    const bool above_any = any_.beaten_by(listed, key);
    const bool above_final = above_any || final_.beaten_by(listed, key);
    if (!above_any && !above_final) return Certainty::certain;
    bool in = false;
    if (plain_ && plain_->has_short_keys()) {
        in = plain_->contains(key, sight);
    } else if (plain_) {
        ReleaseKey long_key;
        first_sight(listed, long_key);
        in = plain_->contains(long_key, sight);
    } else {
        const SpecifierSet* set = full();
        if (!set || parse_version_into(listed, scratch_) != ParseStatus::valid) {
            return Certainty::defer;
        }
        in = set->contains(scratch_);
    }
    if (!in) return Certainty::certain;
    if (above_any) any_.take_short(listed, key, index);
    if (above_final) {
        final_.take_short(listed, key, index);
        floor_stale_ = true;
    }
    return Certainty::certain;
}

Certainty BestVersionSelector::offer(std::string_view listed) {
    const std::size_t index = position_++;
    const ParseStatus status = parse_version_into(listed, scratch_);
    if (status != ParseStatus::valid) return not_valid(status);
    const std::string& key = scratch_.sort_key();
    return consider(key, sort_key_head(key), scratch_.is_prerelease(), index,
                    [&]() -> std::optional<bool> {
                        const SpecifierSet* set = full();
                        if (!set) return std::nullopt;
                        return set->contains(scratch_);
                    });
}

Certainty BestVersionSelector::offer(std::string_view listed, std::size_t hash) {
    const std::size_t index = position_++;
    const RememberedVersion& parsed = remembered_version(listed, hash);
    if (parsed.status != ParseStatus::valid) return not_valid(parsed.status);
    if (parsed.prerelease && defer_prereleases_) {
        passed_prerelease_ = true;
        return Certainty::certain;
    }
    return consider(parsed.version.sort_key(), parsed.key_head, parsed.prerelease, index,
                    [&]() -> std::optional<bool> {
                        const SpecifierSet* set = full();
                        if (!set) return std::nullopt;
                        return set->contains(parsed.version);
                    });
}

// ---------------------------------------------------------------------------
// Remembered parses
// ---------------------------------------------------------------------------

namespace {

std::size_t string_heap(const std::string& s) {
    // Past the inline buffer the library allocates capacity + 1 bytes.
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

std::size_t strings_heap(const std::vector<std::string>& v) {
    std::size_t bytes = v.capacity() * sizeof(std::string);
    for (const std::string& s : v) bytes += string_heap(s);
    return bytes;
}

}  // namespace

std::size_t Version::heap_bytes() const {
    std::size_t bytes = string_heap(epoch) + strings_heap(release) + string_heap(pre_number) +
                        string_heap(key_) + local.capacity() * sizeof(LocalSegment);
    if (post) bytes += string_heap(*post);
    if (dev) bytes += string_heap(*dev);
    for (const LocalSegment& segment : local) bytes += string_heap(segment.text);
    return bytes;
}

std::size_t SpecifierSet::heap_bytes() const {
    std::size_t bytes = specs_.capacity() * sizeof(Specifier);
    for (const Specifier& spec : specs_) {
        bytes += string_heap(spec.text) + spec.version.heap_bytes() +
                 string_heap(spec.arbitrary_lower) + strings_heap(spec.prefix_split) +
                 spec.lower.heap_bytes() + spec.upper.heap_bytes();
    }
    return bytes;
}

namespace {

// Set-associative: a hash picks a set of Ways slots (by the hash modulo the power-of-two
// number of sets); a newcomer takes the set's least recently used slot. The slots are made
// on first use and live as long as the process. What the filled slots hold besides
// themselves stays within Budget bytes: a fill that would pass it first empties other slots,
// a clock hand going round, and a parse bigger than a sixteenth of it is not kept at all (it
// lives in a spare slot until the next call).
template <class Slot, std::size_t Sets, std::size_t Budget, std::size_t Ways = 4>
class Slots {
    static_assert((Sets & (Sets - 1)) == 0);

  public:
    // The slot that holds the entry for `hash` that `same` recognises (true), or an empty
    // slot to fill for it (false), which filled() must be told of.
    template <class Same>
    std::pair<Slot*, bool> find(std::size_t hash, Same same) {
        if (slots_.empty()) slots_.resize(Sets * Ways);
        Slot* set = &slots_[(hash & (Sets - 1)) * Ways];
        Slot* oldest = set;
        ++clock_;
        for (std::size_t way = 0; way < Ways; ++way) {
            Slot& slot = set[way];
            if (slot.used != 0 && slot.hash == hash && same(slot)) {
                slot.used = clock_;
                return {&slot, true};
            }
            if (slot.used < oldest->used) oldest = &slot;  // never used: 0
        }
        empty(*oldest);
        return {oldest, false};
    }

    // A slot that find() gave out has been filled: it is kept, or its contents move to the
    // spare slot. Returns where they are now.
    Slot& filled(Slot& slot) {
        const std::size_t bytes = slot.heap_bytes();
        if (bytes > Budget / 16) {
            spare_ = std::move(slot);
            slot = Slot{};
            return spare_;
        }
        while (bytes_ + bytes > Budget) {
            hand_ = (hand_ + 1) % slots_.size();
            if (&slots_[hand_] != &slot) empty(slots_[hand_]);
        }
        slot.used = clock_;
        slot.bytes = bytes;
        bytes_ += bytes;
        return slot;
    }

    // A parse that is not to be kept (its text is too long): the spare slot, emptied.
    Slot& spare() {
        spare_ = Slot{};
        return spare_;
    }

    std::size_t table_bytes() const { return slots_.capacity() * sizeof(Slot) + sizeof(Slot); }
    std::size_t held_bytes() const { return bytes_ + spare_.heap_bytes(); }

  private:
    void empty(Slot& slot) {
        bytes_ -= slot.bytes;
        slot = Slot{};
    }

    std::vector<Slot> slots_;
    Slot spare_;
    std::uint64_t clock_ = 0;
    std::size_t bytes_ = 0;
    std::size_t hand_ = 0;
};

struct SpecifierSlot {
    std::uint64_t used = 0;
    std::size_t hash = 0;
    std::size_t bytes = 0;  // as counted when filled
    Behaviour behaviour = Behaviour::r26_4;
    std::string text;
    std::optional<SpecifierSet> set;
    std::size_t heap_bytes() const { return string_heap(text) + (set ? set->heap_bytes() : 0); }
};

struct VersionSlot {
    std::uint64_t used = 0;
    std::size_t hash = 0;
    std::size_t bytes = 0;
    std::string text;
    RememberedVersion parsed;
    std::size_t heap_bytes() const { return string_heap(text) + parsed.version.heap_bytes(); }
};

// Release-only versions and plain specifiers are decided at first sight and never come
// here: what does is the rest, a few hundred texts in a resolution.
Slots<SpecifierSlot, 256, kRememberedBytes> g_specifier_sets;
Slots<VersionSlot, 1024, kRememberedBytes / 2> g_versions;

}  // namespace

const SpecifierSet* remembered_specifier_set(std::string_view text, std::size_t hash,
                                             Behaviour behaviour) {
    SpecifierSlot* slot = nullptr;
    bool found = false;
    if (text.size() <= kMaxRememberedSpecifierText) {
        std::tie(slot, found) = g_specifier_sets.find(hash, [&](const SpecifierSlot& s) {
            return s.behaviour == behaviour && s.text == text;
        });
    } else {
        slot = &g_specifier_sets.spare();
    }
    if (!found) {
        slot->set = parse_specifier_set(text, behaviour);
        if (text.size() <= kMaxRememberedSpecifierText) {
            slot->text.assign(text);
            slot->hash = hash;
            slot->behaviour = behaviour;
            slot = &g_specifier_sets.filled(*slot);
        }
    }
    return slot->set ? &*slot->set : nullptr;
}

const RememberedVersion& remembered_version(std::string_view text, std::size_t hash) {
    VersionSlot* slot = nullptr;
    bool found = false;
    if (text.size() <= kMaxRememberedVersionText) {
        std::tie(slot, found) =
            g_versions.find(hash, [&](const VersionSlot& s) { return s.text == text; });
    } else {
        slot = &g_versions.spare();
    }
    if (!found) {
        RememberedVersion& parsed = slot->parsed;
        parsed.status = parse_version_into(text, parsed.version);
        if (parsed.status == ParseStatus::valid) {
            parsed.prerelease = parsed.version.is_prerelease();
            parsed.key_head = sort_key_head(parsed.version.sort_key());
        }
        if (text.size() <= kMaxRememberedVersionText) {
            slot->text.assign(text);
            slot->hash = hash;
            slot = &g_versions.filled(*slot);
        }
    }
    return slot->parsed;
}

RememberedBytes remembered_bytes() {
    return {g_specifier_sets.table_bytes() + g_versions.table_bytes(),
            g_specifier_sets.held_bytes() + g_versions.held_bytes()};
}

}  // namespace vantrel::pep440
