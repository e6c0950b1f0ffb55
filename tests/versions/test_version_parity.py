"""Version texts: the engine accepts, normalises and orders them as the library does."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantrel_master import _pep440

pytest.importorskip("packaging")

import pep440_kit as kit  # noqa: E402
from packaging.version import Version  # noqa: E402


def engine_key(text: str):
    """(decided, key): key is None for a rejected text."""
    try:
        return True, _pep440.parse(text)
    except _pep440.Undecided:
        return False, None


def test_suite_strings_are_accepted_and_normalised_like_the_library() -> None:
    mismatches = []
    for text in kit.SUITE_STRINGS:
        decided, key = engine_key(text)
        if not decided:
            if kit.decidable(text):
                mismatches.append((text, "undecided"))
            continue
        library = kit.lib_version(text)
        if (library is None) != (key is None):
            mismatches.append((text, library, key))
        elif library is not None and _pep440.normalize(text) != str(library):
            mismatches.append((text, str(library), _pep440.normalize(text)))
    assert mismatches == []


def test_suite_versions_sort_like_the_library() -> None:
    texts = [t for t in kit.SUITE_STRINGS if kit.decidable(t) and kit.lib_version(t) is not None]
    assert len(texts) > 400
    by_engine = sorted(texts, key=_pep440.parse)
    by_library = sorted(texts, key=Version)
    assert by_engine == by_library
    # Equal keys exactly where the library says equal.
    for a, b in zip(by_library, by_library[1:]):
        assert (Version(a) == Version(b)) == (_pep440.parse(a) == _pep440.parse(b)), (a, b)


@pytest.mark.parametrize(
    "smaller, larger",
    [
        ("18446744073709551615", "18446744073709551616"),
        ("1.18446744073709551616", "1.99999999999999999999999"),
        ("1!0", "18446744073709551617!0"),
        ("1.0.post18446744073709551615", "1.0.post018446744073709551616"),
        ("1.0+99999999999999999999", "1.0+100000000000000000000"),
        ("1.0a0000000000000000000000000000009", "1.0a10"),
    ],
)
def test_numbers_beyond_64_bits_order_like_the_library(smaller: str, larger: str) -> None:
    assert Version(smaller) < Version(larger)
    assert _pep440.parse(smaller) < _pep440.parse(larger)


@pytest.mark.parametrize(
    "text",
    [
        "1.0+\u212a",  # KELVIN SIGN: IGNORECASE matches it with k in some releases
        "\u00a01.0",  # NO-BREAK SPACE is white space for `\s`
        "1.0\u2003",
        "\u0661.0",  # ARABIC-INDIC DIGIT ONE
        "1." + "1" * 601,
        "1.0+" + "7" * 700,
    ],
)
def test_texts_outside_the_engines_certainty_are_undecided(text: str) -> None:
    with pytest.raises(_pep440.Undecided):
        _pep440.parse(text)
    with pytest.raises(_pep440.Undecided):
        _pep440.normalize(text)


def test_str_subclasses_are_undecided_and_other_types_refused() -> None:
    class Text(str):
        pass

    with pytest.raises(_pep440.Undecided):
        _pep440.parse(Text("1.0"))
    with pytest.raises(TypeError):
        _pep440.parse(b"1.0")  # type: ignore[arg-type]


@settings(max_examples=400, deadline=None)
@given(kit.version_text())
def test_generated_texts_are_accepted_and_normalised_like_the_library(text: str) -> None:
    decided, key = engine_key(text)
    if not decided:
        assert not kit.decidable(text)
        return
    library = kit.lib_version(text)
    assert (key is None) == (library is None)
    if library is not None:
        assert _pep440.normalize(text) == str(library)


@settings(max_examples=400, deadline=None)
@given(st.lists(st.one_of(kit.close_version(), kit.version_text()), min_size=2, max_size=6))
def test_generated_versions_compare_like_the_library(texts) -> None:
    parsed = [(t, kit.lib_version(t)) for t in texts if kit.decidable(t)]
    parsed = [(t, v) for t, v in parsed if v is not None]
    for a, va in parsed:
        for b, vb in parsed:
            ka, kb = _pep440.parse(a), _pep440.parse(b)
            assert ((va < vb), (va == vb), (va > vb)) == ((ka < kb), (ka == kb), (ka > kb)), (a, b)
