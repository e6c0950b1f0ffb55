"""Best-version selection and newest-first sorting against the library path."""

from __future__ import annotations

import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vantrel_master import _pep440

pytest.importorskip("packaging")

import pep440_kit as kit  # noqa: E402
from packaging.version import Version  # noqa: E402

# Entries of types the library's Version() always rejects.
REJECTED = [None, 1, 2.0, True, 1j, b"1.0", bytearray(b"2.0")]

LISTED = st.lists(
    st.one_of(kit.close_version(), kit.close_version(), kit.version_text(), st.sampled_from(REJECTED)),
    max_size=10,
)


@settings(max_examples=600, deadline=None)
@given(st.one_of(kit.close_specifier_set(), kit.specifier_set_text()), LISTED)
def test_select_picks_what_the_library_path_picks(supported_release: str, spec: str, listed) -> None:
    engine = _pep440.select(spec, listed, supported_release)
    texts = [spec] + [v for v in listed if isinstance(v, str)]
    if not all(kit.decidable(t) for t in texts):
        assert engine is None
        return
    assert engine == kit.lib_select(spec, listed)


@pytest.mark.parametrize(
    "spec, listed",
    [
        ("==1.0", ["1.0.0", "1.0", "1.0.0.0"]),  # equal versions: the first listed wins
        (">=1.0", ["1.5", "2.0-1", "2.0.post1", "2.0"]),  # the listed form is returned
        (">=1.0", ["0.9", "latest", 3, None, "1.0a1"]),
        (">=1.0", []),
        ("<2", ["2.0.dev1", "1.9", "1.10", "1.9.post1"]),
        ("==2.*", ["2.0rc1", "2.1.dev0", "3.0"]),
        ("=>1.0", ["1.0"]),  # invalid: the library's error text must be produced
        ("~=1", ["1.0"]),
    ],
)
def test_select_cases(supported_release: str, spec: str, listed) -> None:
    assert _pep440.select(spec, listed, supported_release) == kit.lib_select(spec, listed)
    assert _pep440.select(spec, tuple(listed), supported_release) == kit.lib_select(spec, listed)


class Text(str):
    pass


@pytest.mark.parametrize(
    "spec, listed, release",
    [
        (">=1.0", ["1.0", "2.0\u00a0"], None),  # non-ASCII entry
        (">=1.0", ["1.0", Text("2.0")], None),  # str subclass
        (">=1.0", ["1.0", object()], None),  # a type nobody vouched for
        (">=1.0", ["1.0", "2." + "0" * 700], None),  # digit run too long
        (">=1.0\u00a0", ["1.0"], None),
        (Text(">=1.0"), ["1.0"], None),
        (b">=1.0", ["1.0"], None),
        (">=1.0", iter(["1.0"]), None),  # neither list nor tuple
        (">=1.0", ["1.0"], "99.0"),  # release the engine does not know
    ],
)
def test_select_defers(supported_release: str, spec, listed, release) -> None:
    assert _pep440.select(spec, listed, release or supported_release) is None


def test_select_refuses_a_non_str_release() -> None:
    with pytest.raises(TypeError):
        _pep440.select(">=1.0", ["1.0"], 26.4)
    with pytest.raises(TypeError):
        _pep440.select(">=1.0", ["1.0"])  # type: ignore[call-arg]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(kit.close_version(), kit.version_text()), max_size=12))
def test_sort_newest_first_orders_like_the_library(listed) -> None:
    result = _pep440.sort_newest_first(listed)
    if not all(kit.decidable(t) for t in listed):
        assert result is None
        return
    valid = [t for t in listed if kit.lib_version(t) is not None]
    invalid = [t for t in listed if kit.lib_version(t) is None]
    assert result == sorted(valid, key=Version, reverse=True) + invalid


def test_sort_newest_first_refuses_non_str_entries() -> None:
    with pytest.raises(TypeError):
        _pep440.sort_newest_first(["1.0", None])
    with pytest.raises(TypeError):
        _pep440.sort_newest_first("1.0")


def test_calls_keep_reference_counts(supported_release: str) -> None:
    entries = ["1.0", "2.0", "junk", "1.0.0", "3.0a1"]
    spec = ">=1.0"
    before = [sys.getrefcount(e) for e in entries] + [sys.getrefcount(spec)]
    for _ in range(200):
        _pep440.select(spec, entries, supported_release)
        _pep440.contains(spec, entries[0], supported_release)
        result = _pep440.sort_newest_first(entries)
        del result
        _pep440.parse(entries[1])
        _pep440.normalize(entries[2])
    after = [sys.getrefcount(e) for e in entries] + [sys.getrefcount(spec)]
    assert before == after


def test_choices_hold_past_what_the_engine_remembers(supported_release: str) -> None:
    """More distinct version texts than the engine keeps parsed: the ones pushed out are
    parsed again, and a text met again after others took its place gives the same answer."""
    listing = [f"{i // 150}.{i % 150}" + ("rc1" if i % 7 == 0 else "") for i in range(24000)]
    chunks = [listing[start:start + 3000] for start in range(0, len(listing), 3000)]
    for round_ in range(2):
        for number, chunk in enumerate(chunks):
            spec = f">={number * 20}.3,<{number * 20 + 15}"
            if round_:
                chunk = chunk[::-1]
            index = _pep440.select(spec, chunk, supported_release)
            assert index == kit.lib_select(spec, chunk)
