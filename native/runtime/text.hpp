// Strings: identifiers, and messages joined from text, numbers and values' str() forms.
#pragma once

#include "runtime/object.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

namespace rt {

inline Object from_utf8(const char* text) {
    return ref(PyUnicode_FromString(text));
}
// An identifier as the compiler makes it: interned, so that namespace look-ups by an
// interned name find it by identity.
inline Object identifier(const char* text) {
    return ref(PyUnicode_InternFromString(text));
}
inline Object integer(Py_ssize_t n) {
    return ref(PyLong_FromSsize_t(n));
}

namespace detail {
// One piece of a message: ASCII text, or a value rendered as str(value). Each piece knows
// its code units (their width and the largest character) once made.
class Piece {
  public:
    template <size_t N>
    Piece(const char (&ascii)[N]) noexcept : data_(ascii), size_(N - 1) {}
    Piece(Py_ssize_t number) noexcept : data_(digits_) {
        auto [end, ec] = std::to_chars(digits_, digits_ + sizeof digits_, number);
        (void)ec;  // 24 characters hold any Py_ssize_t
        size_ = end - digits_;
    }
    Piece(PyObject* value) {
        if (PyUnicode_CheckExact(value)) {
            text_ = value;
        } else {
            owned_ = ref(PyObject_Str(value));
            text_ = owned_;
        }
        require(PyUnicode_READY(text_));
        data_ = PyUnicode_DATA(text_);
        size_ = PyUnicode_GET_LENGTH(text_);
        kind_ = PyUnicode_KIND(text_);
        max_char_ = PyUnicode_MAX_CHAR_VALUE(text_);
    }
    Piece(const Object& value) : Piece(value.get()) {}
    Piece(const Piece&) = delete;

    Py_ssize_t size() const noexcept { return size_; }
    Py_UCS4 max_char() const noexcept { return max_char_; }
    // Writes the piece at `at` of `out`, whose code units (`data`) are `kind` wide.
    void write(PyObject* out, void* data, int kind, Py_ssize_t at) const {
        if (kind == kind_) {  // same width: the code units copy as they are
            memcpy(static_cast<char*>(data) + at * kind, data_, static_cast<size_t>(size_ * kind));
            return;
        }
        if (text_) {
            if (PyUnicode_CopyCharacters(out, at, text_, 0, size_) < 0) throw Error{};
            return;
        }
        const char* ascii = static_cast<const char*>(data_);
        for (Py_ssize_t i = 0; i < size_; ++i) {
            PyUnicode_WRITE(kind, data, at + i, static_cast<unsigned char>(ascii[i]));
        }
    }

  private:
    const void* data_;
    Py_ssize_t size_ = 0;
    int kind_ = PyUnicode_1BYTE_KIND;
    Py_UCS4 max_char_ = 127;
    PyObject* text_ = nullptr;  // for a value: its str
    Object owned_;
    char digits_[24];  // written only for a number
};

inline Object join_pieces(const Piece* pieces, size_t count) {
    Py_ssize_t size = 0;
    Py_UCS4 max_char = 127;
    for (const Piece* p = pieces; p != pieces + count; ++p) {
        size += p->size();
        if (p->max_char() > max_char) max_char = p->max_char();
    }
    Object out = ref(PyUnicode_New(size, max_char));
    void* data = PyUnicode_DATA(out.get());
    const int kind = PyUnicode_KIND(out.get());
    Py_ssize_t at = 0;
    for (const Piece* p = pieces; p != pieces + count; ++p) {
        p->write(out, data, kind, at);
        at += p->size();
    }
    return out;
}
}  // namespace detail

// A message joined from fixed ASCII fragments, numbers and values in their str() form,
// rendered left to right: the elements of a braced list are evaluated in order (the
// arguments of a call are not), so each value's str() runs in message order.
template <typename... P>
Object text(P&&... parts) {
    const detail::Piece pieces[] = {detail::Piece(std::forward<P>(parts))...};
    return detail::join_pieces(pieces, sizeof...(P));
}

// format(value, ""): how an f-string without a format specification renders a value.
Object format_plain(PyObject* value);

// The characters of an ASCII-only str, as bytes.
inline std::string_view ascii_view(PyObject* text) {
    return {static_cast<const char*>(PyUnicode_DATA(text)),
            static_cast<size_t>(PyUnicode_GET_LENGTH(text))};
}

}  // namespace rt
