"""Shared pieces of the version-engine parity tests: the library's answers, the
published test-suite strings, and generators of version and specifier texts."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, List, Optional, Sequence, Tuple

from hypothesis import strategies as st

DATA = json.loads((Path(__file__).parent / "data" / "packaging_suite.json").read_text())

# Literal strings of packaging's published version and specifier tests (releases
# 22.0, 25.0 and 26.4), and the string pairs of their parameter tables.
SUITE_STRINGS: List[str] = DATA["strings"]
SUITE_PAIRS: List[Tuple[str, str]] = [tuple(p) for p in DATA["pairs"]]  # type: ignore[misc]

# Characters that Python's `\s` and str.strip() both treat as white space in ASCII.
SPACES = " \t\n\x0b\x0c\r\x1c\x1d\x1e\x1f"


def decidable(text: str) -> bool:
    """Whether the engine promises an answer for this text (ASCII, short digit runs)."""
    if not text.isascii():
        return False
    run = 0
    for ch in text:
        run = run + 1 if "0" <= ch <= "9" else 0
        if run > 600:
            return False
    return True


# ---------------------------------------------------------------------------
# The library path
# ---------------------------------------------------------------------------


def lib_version(text: Any) -> Optional[Any]:
    from packaging.version import Version

    try:
        return Version(text)
    except Exception:
        return None


def lib_version_strict(text: Any) -> Any:
    from packaging.version import Version

    return Version(text)


def lib_specifier_set(text: str) -> Optional[Any]:
    from packaging.specifiers import SpecifierSet

    try:
        return SpecifierSet(text)
    except Exception:
        return None


def lib_contains(spec: str, version: str) -> Optional[bool]:
    """`Version(version) in SpecifierSet(spec)`; None when either does not parse,
    False when the membership test raises (the resolver skips such entries)."""
    specifier = lib_specifier_set(spec)
    parsed = lib_version(version)
    if specifier is None or parsed is None:
        return None
    try:
        return parsed in specifier
    except Exception:
        return False


def lib_select(spec: str, versions: Sequence[Any]) -> Optional[int]:
    """Index of the entry the resolver's library path returns; -1 for none.
    None when SpecifierSet() raises (the resolver then logs the library's error)."""
    specifier = lib_specifier_set(spec)
    if specifier is None:
        return None
    matching = []
    for index, v_str in enumerate(versions):
        try:
            v = lib_version_strict(v_str)
            if v in specifier:
                matching.append((v, index))
        except Exception:
            pass
    matching = prefer_final_releases(specifier, matching)
    matching.sort(key=lambda x: x[0], reverse=True)
    return matching[0][1] if matching else -1


def prefer_final_releases(specifier: Any, matching: List[Tuple[Any, Any]]) -> List[Tuple[Any, Any]]:
    """The resolver's pre-release rule over (version, whatever) pairs: unless the set's
    `prereleases` is True, matching pre-releases give way to any matching version that is
    not one. A `prereleases` that raises leaves them as they are."""
    if not matching:
        return matching
    try:
        named = specifier.prereleases is True
    except Exception:
        named = True
    if named or all(v.is_prerelease for v, _ in matching):
        return matching
    return [(v, x) for v, x in matching if not v.is_prerelease]


# ---------------------------------------------------------------------------
# Generated texts
# ---------------------------------------------------------------------------


def _case(word: str) -> st.SearchStrategy[str]:
    return st.sampled_from([word, word.upper(), word.capitalize()])


SEPARATOR = st.sampled_from(["", "", ".", "-", "_"])
SPACE = st.sampled_from(["", "", "", " ", "\t", "\n", "\x0c", "\x1f", "  "])
# Small numbers collide often, which exercises equality; a few long ones exceed 64 bits.
NUMBER = st.one_of(
    st.sampled_from(["0", "1", "2", "00", "01", "10"]),
    st.integers(0, 40).map(str),
    st.sampled_from(["18446744073709551616", "000000000000000000000000000000001", "99999999999999999999"]),
)


@st.composite
def release(draw: st.DrawFn, min_parts: int = 1) -> str:
    return ".".join(draw(st.lists(NUMBER, min_size=min_parts, max_size=5)))


@st.composite
def pre_part(draw: st.DrawFn) -> str:
    word = draw(st.sampled_from(["a", "b", "c", "rc", "alpha", "beta", "pre", "preview"]).flatmap(_case))
    number = draw(st.one_of(st.just(""), NUMBER))
    return draw(SEPARATOR) + word + draw(SEPARATOR) + number


@st.composite
def post_part(draw: st.DrawFn) -> str:
    if draw(st.booleans()):
        return "-" + draw(NUMBER)
    word = draw(st.sampled_from(["post", "rev", "r"]).flatmap(_case))
    return draw(SEPARATOR) + word + draw(SEPARATOR) + draw(st.one_of(st.just(""), NUMBER))


@st.composite
def dev_part(draw: st.DrawFn) -> str:
    return draw(SEPARATOR) + draw(_case("dev")) + draw(SEPARATOR) + draw(st.one_of(st.just(""), NUMBER))


LOCAL_WORD = st.one_of(NUMBER, st.sampled_from(["abc", "ABC", "a1", "1a", "ubuntu", "z", "deadbeef", "0x"]))


@st.composite
def local_part(draw: st.DrawFn) -> str:
    words = draw(st.lists(LOCAL_WORD, min_size=1, max_size=3))
    text = words[0]
    for word in words[1:]:
        text += draw(st.sampled_from([".", "-", "_"])) + word
    return "+" + text


@st.composite
def version_core(draw: st.DrawFn, with_local: bool = True, min_parts: int = 1) -> str:
    text = draw(st.sampled_from(["", "", "", "v", "V"]))
    if draw(st.integers(0, 4)) == 0:
        text += draw(NUMBER) + "!"
    text += draw(release(min_parts))
    for part in (pre_part, post_part, dev_part):
        if draw(st.integers(0, 2)) == 0:
            text += draw(part())
    if with_local and draw(st.integers(0, 3)) == 0:
        text += draw(local_part())
    return text


MUTATION_CHARS = st.sampled_from(list(".-_+!*vV aAbBcrRdpP0123456789;),=<>~\t\x1c\x0b") + ["\u212a", "\u00e9", "\u0660"])


@st.composite
def mutated(draw: st.DrawFn, text: str) -> str:
    """Near-valid texts: one to three edits of a valid one."""
    for _ in range(draw(st.integers(1, 3))):
        position = draw(st.integers(0, len(text)))
        action = draw(st.integers(0, 3))
        if action == 0:
            text = text[:position] + draw(MUTATION_CHARS) + text[position:]
        elif action == 1 and text:
            text = text[:position] + text[position + 1 :]
        elif action == 2 and position < len(text):
            text = text[:position] + text[position] + text[position:]
        else:
            text = text[:position]
    return text


@st.composite
def version_text(draw: st.DrawFn) -> str:
    core = draw(version_core())
    text = draw(SPACE) + core + draw(SPACE)
    if draw(st.integers(0, 3)) == 0:
        text = draw(mutated(text))
    return text


OPERATORS = ["==", "!=", "<=", ">=", "<", ">", "~=", "===", "=", "=>", "~", "<>", ""]


@st.composite
def specifier_text(draw: st.DrawFn) -> str:
    op = draw(st.sampled_from(OPERATORS))
    shape = draw(st.integers(0, 5))
    if shape == 0:
        version = draw(st.sampled_from(["", "v", "V"])) + draw(release()) + ".*"
    elif shape == 1:
        version = draw(st.sampled_from(["foo", "1.0", "1.0.0", "1.0A1", "1.0+Local", "", "1.0.*"]))
    else:
        version = draw(version_core(min_parts=draw(st.integers(1, 3))))
    text = draw(SPACE) + op + draw(SPACE) + version + draw(SPACE)
    if draw(st.integers(0, 5)) == 0:
        text = draw(mutated(text))
    return text


@st.composite
def specifier_set_text(draw: st.DrawFn) -> str:
    parts = draw(st.lists(specifier_text(), min_size=0, max_size=4))
    if draw(st.integers(0, 6)) == 0:
        parts.insert(draw(st.integers(0, len(parts))), draw(SPACE))
    return ",".join(parts)


# Versions drawn near each other, so that membership answers vary.
@st.composite
def close_version(draw: st.DrawFn, min_parts: int = 1, local: bool = True) -> str:
    text = ""
    if draw(st.integers(0, 6)) == 0:
        text += draw(st.sampled_from(["0!", "1!", "2!"]))
    text += ".".join(draw(st.lists(st.sampled_from(["0", "1", "2"]), min_size=min_parts, max_size=3)))
    if draw(st.integers(0, 2)) == 0:
        text += draw(st.sampled_from(["a", "b", "rc", ".dev", "a1.dev"])) + draw(st.sampled_from(["0", "1", "2", ""]))
    if draw(st.integers(0, 2)) == 0:
        text += draw(st.sampled_from([".post", "-", ".post0.dev", ".post1.dev"])) + draw(st.sampled_from(["0", "1", "2"]))
    if local and draw(st.integers(0, 3)) == 0:
        text += draw(st.sampled_from(["+abc", "+1", "+abc.1", "+0", "+Z-2"]))
    return text


@st.composite
def close_specifier(draw: st.DrawFn) -> str:
    op = draw(st.sampled_from(["==", "!=", "<=", ">=", "<", ">", "~=", "==="]))
    if op in ("==", "!=") and draw(st.integers(0, 2)) == 0:
        epoch = draw(st.sampled_from(["", "1!"]))
        parts = draw(st.lists(st.sampled_from(["0", "1", "2"]), min_size=1, max_size=3))
        version = epoch + ".".join(parts) + ".*"
    else:
        version = draw(close_version(min_parts=2 if op == "~=" else 1, local=op in ("==", "!=", "===")))
    return op + draw(SPACE) + version


@st.composite
def close_specifier_set(draw: st.DrawFn) -> str:
    return ",".join(draw(st.lists(close_specifier(), max_size=3)))
