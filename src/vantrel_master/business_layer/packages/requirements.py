"""Requires-Dist lines as dependency records, and environment-marker checks.

A dependency record is a plain dict:

    {"name": "PySocks", "version_spec": "!=1.5.7,>=1.5.6",
     "markers": 'extra == "socks"', "extras": []}

"version_spec" is the specifier text ("" when none) and "markers" the marker
text ("" when none), both in one canonical spelling whichever parser produced
them: specifiers without blanks, sorted and joined with ","; markers with single
blanks between their parts and double-quoted values.  The `packaging` library
parses when the caller allows it; otherwise a small parser of the same
requirement language does.
"""

from __future__ import annotations

import re
from typing import Any, Dict, List, Mapping, Optional, Tuple, Union

from .index_sources import normalize_name
from .versions import fallback_key

try:  # Optional: without it the fallback parser below is used.
    from packaging.markers import Marker
    from packaging.requirements import InvalidRequirement, Requirement
except ImportError:  # pragma: no cover - exercised by the no-packaging test run
    pass

DependencyRecord = Dict[str, Any]


class RequirementSyntaxError(ValueError):
    """A requirement line that does not follow the requirement language."""


def parse_requirement(line: str, *, use_packaging: bool) -> DependencyRecord:
    """The dependency record of one Requires-Dist value; RequirementSyntaxError when malformed."""
    if use_packaging:
        try:
            req = Requirement(line)
        except InvalidRequirement as exc:
            raise RequirementSyntaxError(str(exc).splitlines()[0]) from exc
        return {
            "name": req.name,
            "version_spec": str(req.specifier),
            "markers": str(req.marker) if req.marker is not None else "",
            "extras": sorted(req.extras),
        }
    return _FallbackParser(line).requirement()


# --- Fallback parser -------------------------------------------------------

_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?")
_SPEC_OP = re.compile(r"===|~=|==|!=|<=|>=|<|>")
_SPEC_VERSION = re.compile(r"[^\s,;()]+")
_MARKER_OP = re.compile(r"===|~=|==|!=|<=|>=|<|>|not\s+in\b|in\b")
_OR = re.compile(r"or\b")
_AND = re.compile(r"and\b")
_QUOTED = re.compile(r"'([^']*)'|\"([^\"]*)\"")
_MARKER_VARIABLE = re.compile(
    r"""(python_version|python_full_version|os[._]name|sys[._]platform
        |platform_(?:release|system)|platform[._](?:version|machine|python_implementation)
        |python_implementation|implementation_(?:name|version)|extras?|dependency_groups)\b""",
    re.VERBOSE,
)

# A parsed marker, shaped as the formatter needs it: a comparison is a
# (left, operator, right) tuple of already serialised texts; a list holds
# comparisons and sub-lists separated by "and" / "or".
MarkerAtom = Tuple[str, str, str]
MarkerList = List[Union[MarkerAtom, str, "MarkerList"]]


class _FallbackParser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.pos = 0

    # Scanning helpers
    def fail(self, message: str) -> RequirementSyntaxError:
        return RequirementSyntaxError(f"{message} at position {self.pos} of {self.text!r}")

    def skip_blanks(self) -> None:
        while self.pos < len(self.text) and self.text[self.pos] in " \t":
            self.pos += 1

    def at_end(self) -> bool:
        self.skip_blanks()
        return self.pos >= len(self.text)

    def take(self, pattern: "re.Pattern[str]") -> Optional["re.Match[str]"]:
        self.skip_blanks()
        match = pattern.match(self.text, self.pos)
        if match is not None:
            self.pos = match.end()
        return match

    def take_char(self, char: str) -> bool:
        self.skip_blanks()
        if self.text.startswith(char, self.pos):
            self.pos += 1
            return True
        return False

    # requirement := name [extras] [specifier | "@" url] [";" marker]
    def requirement(self) -> DependencyRecord:
        name = self.take(_NAME)
        if name is None:
            raise self.fail("expected a package name")
        extras = self.extras() if self.take_char("[") else []
        version_spec = ""
        if self.take_char("@"):
            self.url()
        elif self.take_char("("):
            version_spec = self.specifier()
            if not self.take_char(")"):
                raise self.fail("expected ')'")
        else:
            version_spec = self.specifier()
        markers = ""
        if self.take_char(";"):
            markers = _format_marker(self.marker(), first=True)
        if not self.at_end():
            raise self.fail("unexpected text")
        return {"name": name.group(), "version_spec": version_spec, "markers": markers, "extras": extras}

    def extras(self) -> List[str]:
        extras: List[str] = []
        if self.take_char("]"):
            return extras
        while True:
            extra = self.take(_NAME)
            if extra is None:
                raise self.fail("expected an extra name")
            extras.append(extra.group())
            if self.take_char("]"):
                return sorted(set(extras))
            if not self.take_char(","):
                raise self.fail("expected ',' or ']'")

    def url(self) -> None:
        self.skip_blanks()
        start = self.pos
        while self.pos < len(self.text) and not self.text[self.pos].isspace():
            self.pos += 1
        if self.pos == start:
            raise self.fail("expected a URL")
        # A marker after a URL needs a blank before the ";".
        if not self.at_end() and not self.text.startswith(";", self.pos):
            raise self.fail("expected ';' after the URL")

    def specifier(self) -> str:
        clauses: List[str] = []
        while True:
            op = self.take(_SPEC_OP)
            if op is None:  # no specifier, or a trailing comma after the last clause
                return ",".join(sorted(set(clauses)))
            version = self.take(_SPEC_VERSION)
            if version is None:
                raise self.fail("expected a version")
            clauses.append(_check_clause(op.group(), version.group(), self))
            if not self.take_char(","):
                return ",".join(sorted(set(clauses)))

    # marker := and_marker ("or" and_marker)* ; and_marker := atom ("and" atom)*
    def marker(self) -> MarkerList:
        items: MarkerList = [*self.and_marker()]
        while self.take(_OR):
            items.append("or")
            items.extend(self.and_marker())
        return items

    def and_marker(self) -> MarkerList:
        items: MarkerList = [self.marker_atom()]
        while self.take(_AND):
            items.append("and")
            items.append(self.marker_atom())
        return items

    def marker_atom(self) -> Union[MarkerAtom, MarkerList]:
        if self.take_char("("):
            inner = self.marker()
            if not self.take_char(")"):
                raise self.fail("expected ')'")
            return inner
        left = self.marker_value()
        op = self.take(_MARKER_OP)
        if op is None:
            raise self.fail("expected a marker operator")
        right = self.marker_value()
        # Extra names compare normalised, so they are written normalised.
        if left == "extra" and right.startswith('"'):
            right = f'"{normalize_name(right[1:-1])}"'
        elif right in ("extra", "extras") and left.startswith('"'):
            left = f'"{normalize_name(left[1:-1])}"'
        return (left, re.sub(r"\s+", " ", op.group()), right)

    def marker_value(self) -> str:
        variable = self.take(_MARKER_VARIABLE)
        if variable is not None:
            name = variable.group().replace(".", "_")
            return "platform_python_implementation" if name == "python_implementation" else name
        quoted = self.take(_QUOTED)
        if quoted is not None:
            value = quoted.group(1) if quoted.group(1) is not None else quoted.group(2)
            return f'"{value}"'
        raise self.fail("expected a marker variable or a quoted string")


def _check_clause(op: str, version: str, parser: _FallbackParser) -> str:
    """One specifier clause after the checks of the specifier language."""
    if op == "===":
        return op + version
    wildcard = version.endswith(".*")
    public = version[:-2] if wildcard else version
    key = fallback_key(public)
    if key is None:
        raise parser.fail(f"invalid version {version!r}")
    has_local = "+" in public
    if wildcard and (op not in ("==", "!=") or has_local):
        raise parser.fail(f"'.*' is not allowed with {op}{public}")
    if has_local and op not in ("==", "!="):
        raise parser.fail(f"a local version is not allowed with {op}")
    if op == "~=" and ("." not in public.split("!")[-1].split("+")[0]):
        raise parser.fail("'~=' needs at least two release segments")
    return op + version


def _format_marker(marker: Union[MarkerAtom, MarkerList], *, first: bool) -> str:
    """Canonical marker text: single blanks, parentheses only where a nested group needs them."""
    if isinstance(marker, tuple):
        return " ".join(marker)
    if len(marker) == 1 and isinstance(marker[0], (list, tuple)):
        return _format_marker(marker[0], first=first)
    parts = [item if isinstance(item, str) else _format_marker(item, first=False) for item in marker]
    text = " ".join(parts)
    return text if first else f"({text})"


# --- Marker checks ---------------------------------------------------------

_EXTRA_CLAUSE = re.compile(r"""\bextra\s*==\s*["']([^"']+)["']|["']([^"']+)["']\s*==\s*extra\b""")


def named_extras(markers: str) -> List[str]:
    """The extras that a marker text compares ``extra`` with, in order of appearance."""
    names: List[str] = []
    for match in _EXTRA_CLAUSE.finditer(markers):
        name = match.group(1) or match.group(2)
        if name not in names:
            names.append(name)
    return names


def marker_may_hold(markers: str, environment: Optional[Mapping[str, str]] = None) -> bool:
    """Whether a marker can hold in the environment for some extra it names.

    The marker is evaluated once for each extra that it names, as if that extra
    were requested (and once with no extra when it names none), so only clauses
    about the environment itself can rule a record out.  A marker that cannot
    be evaluated may hold.  Needs `packaging`.
    """
    if not markers:
        return True
    try:
        marker = Marker(markers)
    except Exception:  # an unreadable marker cannot rule anything out
        return True
    base = dict(environment or {})
    for extra in named_extras(markers) or [""]:
        try:
            if marker.evaluate({**base, "extra": extra}):
                return True
        except Exception:
            return True
    return False
