/*
 * Does what the module's regular expressions do by scanning str characters directly: separator
 * runs collapsed to '-', the blank test, the leading "==" pin and the extra name inside a marker.
 * A small Text wrapper reads characters whatever the str's storage kind is, and it bounds every
 * lookahead, so each matcher can walk indices freely and slice out its result. The ASCII name path
 * works differently: it reads raw bytes against a 128-entry table and writes into a freshly made
 * one-byte str. A matcher that finds nothing returns a null Object, which callers take as "no
 * match".
 */
#include "dependency_resolver/patterns.hpp"

#include <array>
#include <vector>

namespace dr::patterns {

using rt::Object;

namespace {

// Character access to a str, with `\s` as the `re` module reads it in a str pattern.
class Text {
  public:
    // Kind, data and length are cached once, so each at() is a plain indexed read; `s` must stay
    // alive as long as this wrapper does.
    explicit Text(PyObject* s) : s_(s) {
        rt::require(PyUnicode_READY(s));
        kind_ = PyUnicode_KIND(s);
        data_ = PyUnicode_DATA(s);
        size_ = PyUnicode_GET_LENGTH(s);
    }
    Py_ssize_t size() const { return size_; }
    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    // The bound check lets callers test one past the end without checking first; past the end
    // counts as neither a space nor any character.
    bool space(Py_ssize_t i) const { return i < size_ && Py_UNICODE_ISSPACE(at(i)); }
    bool is(Py_ssize_t i, Py_UCS4 c) const { return i < size_ && at(i) == c; }
    Py_ssize_t skip_spaces(Py_ssize_t i) const {
        while (space(i)) ++i;
        return i;
    }
    Object slice(Py_ssize_t begin, Py_ssize_t end) const {
        return rt::ref(PyUnicode_Substring(s_, begin, end));
    }

  private:
    PyObject* s_;
    int kind_;
    const void* data_;
    Py_ssize_t size_;
};

bool separator(Py_UCS4 c) {
    return c == '-' || c == '_' || c == '.';
}
bool digit(Py_UCS4 c) {
    return c >= '0' && c <= '9';
}
bool pin_char(Py_UCS4 c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-';
}
bool quote(Py_UCS4 c) {
    return c == '\'' || c == '"';
}

}  // namespace

Object collapse_separators(PyObject* text) {
    Text t(text);
    bool needed = false;
    // A first scan decides whether anything would change. '_' or '.' always becomes '-', but a '-'
    // changes only when another separator follows it. So "a-b" stays as it is, while "a_b" and
    // "a--b" do not.
    for (Py_ssize_t i = 0; i < t.size() && !needed; ++i) {
        needed = t.at(i) == '_' || t.at(i) == '.' ||
                 (t.at(i) == '-' && i + 1 < t.size() && separator(t.at(i + 1)));
    }
    // With nothing to change, the same object comes back, which is also what re.sub returns for a
    // str with no match.
    if (!needed) return Object::borrow(text);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(t.size()));
    for (Py_ssize_t i = 0; i < t.size(); ++i) {
        if (!separator(t.at(i))) {
            out.push_back(t.at(i));
            continue;
        }
        // A whole run such as "-._" becomes one '-'; the loop below moves past the rest of the
        // run.
        out.push_back('-');
        while (i + 1 < t.size() && separator(t.at(i + 1))) ++i;
    }
    return rt::ref(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                             static_cast<Py_ssize_t>(out.size())));
}

namespace {

// What an ASCII character is to the name normalisation: kept, lowered or a separator.
enum : unsigned char { kKept, kUpper, kSeparator };
// Every entry not set here stays kKept (zero). Indexing with a byte therefore relies on the
// ASCII-only precondition, which keeps every byte below 128.
constexpr std::array<unsigned char, 128> kNameChars = [] {
    std::array<unsigned char, 128> table{};
    for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = kUpper;
    for (char c : {'-', '_', '.'}) table[static_cast<unsigned char>(c)] = kSeparator;
    return table;
}();

// True when the ASCII text is its own normal form: no upper-case letter, and every run of
// separators is a single '-'.
bool normal_ascii_name(const unsigned char* in, Py_ssize_t size) {
    for (Py_ssize_t i = 0; i < size; ++i) {
        const unsigned char kind = kNameChars[in[i]];
        if (kind == kKept) continue;
        // A separator other than '-' would be rewritten, so the text is not in normal form.
        if (kind == kUpper || in[i] != '-') return false;
        // A '-' followed by any separator starts a run that would collapse, e.g. "a-_b".
        if (i + 1 < size && kNameChars[in[i + 1]] == kSeparator) return false;
    }
    return true;
}

}  // namespace

Object lower_and_collapse_ascii(PyObject* text) {
    const char* in = static_cast<const char*>(PyUnicode_DATA(text));
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    // Text that is its own normal form is the result as it stands. Otherwise two passes:
    // the length of the result, then the characters, written in place.
    if (normal_ascii_name(reinterpret_cast<const unsigned char*>(in), size)) {
        return Object::borrow(text);
    }
    Py_ssize_t length = 0;
    // Each run of separators counts once, since `i` skips to the run's end. Example:
    // "Foo__Bar.baz" gives length 11, for "foo-bar-baz".
    for (Py_ssize_t i = 0; i < size; ++i, ++length) {
        if (!separator(static_cast<unsigned char>(in[i]))) continue;
        while (i + 1 < size && separator(static_cast<unsigned char>(in[i + 1]))) ++i;
    }
    // A maximum character of 127 makes a compact ASCII str, so the one-byte data pointer below is
    // the right way to write into it.
    Object result = rt::ref(PyUnicode_New(length, 127));
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(result.get()));
    for (Py_ssize_t i = 0; i < size; ++i) {
        char c = in[i];
        if (separator(static_cast<unsigned char>(c))) {
            *out++ = '-';
            while (i + 1 < size && separator(static_cast<unsigned char>(in[i + 1]))) ++i;
        } else {
            *out++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return result;
}

// An empty str is blank, since skipping spaces from 0 already reaches its size.
bool blank(PyObject* text) {
    Text t(text);
    return t.skip_spaces(0) == t.size();
}

Object exact_pin(PyObject* text) {
    Text t(text);
    Py_ssize_t i = t.skip_spaces(0);
    // Only leading whitespace may come before "=="; anything else means no match.
    if (!t.is(i, '=') || !t.is(i + 1, '=')) return Object();
    i = t.skip_spaces(i + 2);
    // The version must start with a digit. "  == 1.2rc1; x" gives "1.2rc1", while "==v1" gives no
    // match.
    if (i >= t.size() || !digit(t.at(i))) return Object();
    Py_ssize_t end = i + 1;
    while (end < t.size() && pin_char(t.at(end))) ++end;
    return t.slice(i, end);
}

Object extra_name(PyObject* text) {
    Text t(text);
    static constexpr char kWord[] = "extra";
    // Trying each start from the left, as re.search does, gives the leftmost match. "extra" is not
    // required to stand as a separate word, so "myextra == 'x'" matches too.
    for (Py_ssize_t start = 0; start + 5 <= t.size(); ++start) {
        Py_ssize_t i = start;
        while (i - start < 5 && t.at(i) == static_cast<Py_UCS4>(kWord[i - start])) ++i;
        if (i - start < 5) continue;
        i = t.skip_spaces(i);
        if (!t.is(i, '=') || !t.is(i + 1, '=')) continue;
        i = t.skip_spaces(i + 2);
        if (i >= t.size() || !quote(t.at(i))) continue;
        Py_ssize_t begin = ++i;
        while (i < t.size() && !quote(t.at(i))) ++i;
        // The capture needs at least one character and a closing quote of either kind, as in the
        // pattern. `extra == ''` or an unclosed quote fails only this start, and the scan goes on
        // with the next one.
        if (i == begin || i >= t.size()) continue;
        return t.slice(begin, i);
    }
    return Object();
}

}  // namespace dr::patterns
