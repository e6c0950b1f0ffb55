// The module's three regular expressions, matched natively. Each gives exactly what the
// standard `re` module gives for the same pattern on an exact str; the resolver uses them
// only while the module global `re` and its functions are the standard ones.
#pragma once

#include "runtime/object.hpp"

namespace dr::patterns {

// re.sub("[-_.]+", "-", text)
rt::Object collapse_separators(PyObject* text);

// re.sub("[-_.]+", "-", text.lower()) for an ASCII-only str, in one pass (text itself
// when that changes nothing).
rt::Object lower_and_collapse_ascii(PyObject* text);

// text.strip() == "" for a str.
bool blank(PyObject* text);

// re.match(r"^\s*==\s*([0-9][0-9a-zA-Z._-]*)", text).group(1), or a null Object.
rt::Object exact_pin(PyObject* text);

// re.search(r"extra\s*==\s*['\"]([^'\"]+)['\"]", text).group(1), or a null Object.
rt::Object extra_name(PyObject* text);

}  // namespace dr::patterns
