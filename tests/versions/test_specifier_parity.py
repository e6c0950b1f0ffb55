"""Specifier sets: the engine accepts them and answers membership as the installed
library does (`version in SpecifierSet(text)`, default pre-release treatment)."""

from __future__ import annotations

import pytest
from hypothesis import given, settings

from vantrel_master import _pep440

pytest.importorskip("packaging")

import pep440_kit as kit  # noqa: E402
from packaging.specifiers import SpecifierSet  # noqa: E402
from packaging.version import Version  # noqa: E402


def test_suite_specifiers_are_accepted_like_the_library(supported_release: str) -> None:
    mismatches = []
    for text in kit.SUITE_STRINGS:
        if not kit.decidable(text):
            assert _pep440.contains(text, "1.0", supported_release) is None
            continue
        engine_accepts = _pep440.contains(text, "1.0", supported_release) is not None
        if engine_accepts != (kit.lib_specifier_set(text) is not None):
            mismatches.append(text)
    assert mismatches == []


def test_suite_membership_table(supported_release: str) -> None:
    """Every valid specifier of the suite against every valid version of it."""
    versions = [(t, Version(t)) for t in kit.SUITE_STRINGS if kit.decidable(t) and kit.lib_version(t)]
    specs = [t for t in kit.SUITE_STRINGS if kit.decidable(t) and kit.lib_specifier_set(t) is not None]
    assert len(versions) > 400 and len(specs) > 300
    mismatches = []
    for spec in specs:
        specifier = SpecifierSet(spec)
        for text, version in versions:
            try:
                expected = version in specifier
            except Exception:
                expected = False  # raised: the resolver skips the entry
            if _pep440.contains(spec, text, supported_release) is not expected:
                mismatches.append((spec, text, expected))
    assert mismatches[:20] == []


def test_suite_pairs(supported_release: str) -> None:
    """The (specifier, version) pairs of the suite's parameter tables, both ways round."""
    mismatches = []
    for a, b in kit.SUITE_PAIRS:
        for spec, text in ((a, b), (b, a)):
            if kit.decidable(spec) and kit.decidable(text):
                expected = kit.lib_contains(spec, text)
                if _pep440.contains(spec, text, supported_release) != expected:
                    mismatches.append((spec, text, expected))
    assert mismatches == []


@pytest.mark.parametrize(
    "spec, version",
    [
        # Specifiers that a frozenset merges before 26.1 (same canonical text).
        ("===2,===0!2", "2"),
        ("===0!2,===2", "2"),
        ("~=1.0.c1,~=1.0rc1", "1.1"),
        ("~=1.0rc1,~=1.0.c1", "1.1"),
        ("===1.0,===1.0.0", "1.0.0"),
        # ~= prefixes built from the text as written.
        ("~=V1.0", "1.5"),
        ("~=1.0.A1", "1.1"),
        ("~=1!1.0", "1!1.5"),
        ("~= 2.2.post3", "2.3"),
        # Unparsable === texts, alone and next to a pre-release specifier.
        ("===foo", "1.0"),
        ("===foo,>=1.0a1", "2.0"),
        ("===", "1.0"),
        # Pre-release rules of < and >, locals, empty sets.
        ("<1.0.post1", "1.0a1"),
        (">1.0a1", "1.0.post1"),
        (">1.0", "1.0+local"),
        (">1.0.dev1", "1.0.dev1+local"),
        ("<=1.0", "1.0+local"),
        ("==1.0+local", "1.0"),
        ("!=1.0", "1.0+local"),
        (">=1.0", "2.0a1"),
        (",", "2.0a1"),
        (" , ,", "2.0"),
        ("==1.*", "1.0a1"),
        ("==1.0.*", "1"),
        ("==1!1.*", "1!1.0.post1"),
        ("!=1.0.*", "1.0.0.1"),
        ("~=1.0", "1.0b1"),
        ("==1.0.0.0.0.1", "1.0.0.0.0.1.0"),
        ("<\x1c1.0", "0.9"),
        ("==\x0b1.0\x1f,", "1.0"),
    ],
)
def test_corner_cases(supported_release: str, spec: str, version: str) -> None:
    assert _pep440.contains(spec, version, supported_release) == kit.lib_contains(spec, version)


@settings(max_examples=500, deadline=None)
@given(kit.specifier_set_text(), kit.version_text())
def test_generated_texts(supported_release: str, spec: str, version: str) -> None:
    engine = _pep440.contains(spec, version, supported_release)
    if not (kit.decidable(spec) and kit.decidable(version)):
        assert engine is None
        return
    assert engine == kit.lib_contains(spec, version)


@settings(max_examples=800, deadline=None)
@given(kit.close_specifier_set(), kit.close_version())
def test_generated_sets_of_close_versions(supported_release: str, spec: str, version: str) -> None:
    assert _pep440.contains(spec, version, supported_release) == kit.lib_contains(spec, version)


def test_unsupported_release_defers() -> None:
    assert _pep440.contains(">=1.0", "1.0", "99.0") is None
    assert not _pep440.supported_packaging("99.0")
    assert all(_pep440.supported_packaging(v) for v in _pep440.SUPPORTED_PACKAGING)
