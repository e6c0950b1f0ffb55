"""Pre-releases in best-version selection: one only when the specifier names one or when
nothing else matches, whatever the installed `packaging` release's membership test says
about a single version.

Each case is run on the native engine, on the module with the names it imported (where
the engine stands in), on the library path (`Version` rebound to a subclass, or listed
entries of a str subclass that the engine does not read), and must give the same choice,
messages and client calls everywhere. The same cases run against packaging 25.0 through
test_older_packaging.py.
"""

from __future__ import annotations

import re

import pytest

from helpers.runner import run
from vantrel_master import _pep440

packaging = pytest.importorskip("packaging")
from packaging.specifiers import SpecifierSet  # noqa: E402
from packaging.version import Version  # noqa: E402

ADMITTED = object()  # the highest listed version the installed membership test admits

CASES = [
    (">=1.0", ["2.0a1", "1.5", "1.0"], "1.5"),
    (">=1.0", ["2.0.dev1", "1.5"], "1.5"),
    ("~=1.4", ["1.5rc1", "1.4.2"], "1.4.2"),
    (">=1.0", ["2.0.post1", "2.0", "2.1b1"], "2.0.post1"),
    (">=2.0a1", ["2.1a1", "2.0"], "2.1a1"),
    ("==2.0a1", ["2.0a1", "1.0"], "2.0a1"),
    ("<5.0,>=4.2.1", ["4.3.0rc1", "4.2.4", "4.2.3", "4.2.2"], "4.2.4"),
    (">=1.0,!=1.5a1", ["2.0a1", "1.5a1", "1.1"], "1.1"),
    (">=1.0,<3.0a1", ["2.9b1", "2.8"], "2.9b1"),  # a pre-release named anywhere in the set
    ("==2.*", ["2.1rc1", "2.0"], "2.0"),
    ("===2.0a1", ["2.0a1", "1.0"], "2.0a1"),
    (">=1.0", ["2.0a1", "junk", None, 7, "1.1", "v2.0b1"], "1.1"),  # unparsable entries skipped
    (">=1.0", ["2.0a1", "1.0rc1"], ADMITTED),  # only pre-releases match
    (">=1.0", ["1.0rc1", "junk"], ADMITTED),
    (">=3", ["2.0", "3.0a1"], ADMITTED),
]


class Text(str):
    """Listed entries of this type are left to the library."""


def expected_choice(spec, listing, expected):
    if expected is not ADMITTED:
        return expected
    specifier = SpecifierSet(spec)
    admitted = []
    for v in listing:
        try:
            if Version(v) in specifier:
                admitted.append((Version(v), v))
        except Exception:
            pass
    return max(admitted, key=lambda pair: pair[0])[1] if admitted else None


def choose(dr, make_resolver, client, log, monkeypatch, spec, listing, path):
    """(result, log lines, client calls) of one selection on `path`."""
    with monkeypatch.context() as patch:
        if path == "library":
            patch.setattr(dr, "Version", type("Version", (dr.Version,), {}))
        elif path == "str subclass":
            listing = [Text(v) if isinstance(v, str) else v for v in listing]
        resolver = make_resolver()
        client.versions["pkg"] = listing
        client.calls.clear()
        log.calls.clear()
        result = run(resolver._resolve_best_version("pkg", spec))
    return result, list(log.calls), list(client.calls)


@pytest.mark.parametrize("spec, listing, expected", CASES)
def test_every_path_makes_the_same_choice(dr, make_resolver, client, log, monkeypatch, spec, listing,
                                          expected):
    if not dr.PACKAGING_AVAILABLE:
        pytest.skip("the module was imported without packaging")
    want = expected_choice(spec, listing, expected)
    outcomes = {
        path: choose(dr, make_resolver, client, log, monkeypatch, spec, listing, path)
        for path in ("module", "library", "str subclass")
    }
    warning = [("warning", (f"No versions of pkg match specifier {spec}",), {})]
    calls = [("check_specifier_in_dist", "pkg", spec, None), ("get_versions", "pkg")]
    for path, (result, lines, client_calls) in outcomes.items():
        assert result == (want, False), path
        assert lines == ([] if want is not None else warning), path
        assert client_calls == calls, path


@pytest.mark.parametrize("spec, listing, expected", CASES)
def test_the_engine_makes_the_same_choice(supported_release, spec, listing, expected):
    want = expected_choice(spec, listing, expected)
    index = _pep440.select(spec, listing, supported_release)
    assert index is not None
    assert (listing[index] if index >= 0 else None) == want
    assert _pep440.select(spec, tuple(listing), supported_release) == index


# ---------------------------------------------------------------------------
# Stand-in classes: what the selection reads of them, and when


class Events(list):
    pass


def toy_classes(events, *, set_flag="none", broken_versions=(), bare_versions=False):
    """A Version and a SpecifierSet ('>=N' only) of the smallest kind: versions N.N[aN].

    set_flag: "none" / "true" (the set's `prereleases`), "missing", "raises" or
    "interrupts"; versions listed in broken_versions raise from `is_prerelease`;
    bare_versions: no `is_prerelease` at all.
    """
    pattern = re.compile(r"(\d+(?:\.\d+)*)(?:a(\d+))?$")

    class ToyVersion:
        def __init__(self, text):
            events.append(("Version", text))
            m = pattern.match(text)
            if not m:
                raise ValueError(f"not a toy version: {text!r}")
            self.text = text
            pre = m.group(2)
            self.key = (tuple(int(p) for p in m.group(1).split(".")), pre is None, int(pre or 0))

        def __lt__(self, other):
            events.append(("lt", self.text, other.text))
            return self.key < other.key

    if not bare_versions:

        def is_prerelease(self):
            events.append(("is_prerelease", self.text))
            if self.text in broken_versions:
                raise RuntimeError("broken")
            return not self.key[1]

        ToyVersion.is_prerelease = property(is_prerelease)

    class Interrupt(BaseException):
        pass

    class ToySet:
        def __init__(self, text):
            events.append(("SpecifierSet", text))
            self.lower = ToyVersion.__new__(ToyVersion)
            self.lower.key = ((int(text[2:]),), False, 0)

        def __contains__(self, version):
            events.append(("contains", version.text))
            return not version.key < self.lower.key

    if set_flag != "missing":

        def prereleases(self):
            events.append(("prereleases",))
            if set_flag == "raises":
                raise LookupError("no answer")
            if set_flag == "interrupts":
                raise Interrupt()
            return True if set_flag == "true" else None

        ToySet.prereleases = property(prereleases)
    return ToyVersion, ToySet, Interrupt


LISTING = ["3.0a1", "junk", "2.0", "2.5a1", "1.0"]


@pytest.mark.parametrize(
    "options, chosen",
    [
        ({}, "2.0"),
        ({"set_flag": "true"}, "3.0a1"),
        ({"set_flag": "missing"}, "3.0a1"),
        ({"set_flag": "raises"}, "3.0a1"),
        ({"bare_versions": True}, "3.0a1"),
        # A version whose flag raises is neither dropped nor counted as a final release.
        ({"broken_versions": ("3.0a1",)}, "3.0a1"),
        ({"broken_versions": ("2.5a1",)}, "2.5a1"),
        ({"broken_versions": ("2.0", "1.0")}, "3.0a1"),
    ],
)
def test_stand_in_classes(dr, make_resolver, client, log, monkeypatch, options, chosen):
    events = Events()
    version_cls, set_cls, _ = toy_classes(events, **options)
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", True)
    monkeypatch.setattr(dr, "Version", version_cls)
    monkeypatch.setattr(dr, "SpecifierSet", set_cls)
    client.versions["pkg"] = list(LISTING)
    assert run(make_resolver()._resolve_best_version("pkg", ">=1")) == (chosen, False)
    assert log.calls == []

    # Every entry is made and tested first, in listed order; then the set's flag is read
    # once, the versions' flags once each in listed order (only when the set's flag is
    # there and not True), and only then does the sort compare.
    tested = [("SpecifierSet", ">=1")]
    for text in LISTING:
        tested.append(("Version", text))
        if text != "junk":
            tested.append(("contains", text))
    assert events[: len(tested)] == tested
    rest = events[len(tested):]
    flags = [e for e in rest if e[0] != "lt"]
    matches = [t for t in LISTING if t != "junk"]
    expected_flags = [] if options.get("set_flag") == "missing" else [("prereleases",)]
    if options.get("set_flag", "none") == "none" and not options.get("bare_versions"):
        expected_flags += [("is_prerelease", t) for t in matches]
    assert flags == expected_flags
    assert rest[: len(flags)] == flags


def test_an_interrupt_from_the_flag_goes_through(dr, make_resolver, client, log, monkeypatch):
    events = Events()
    version_cls, set_cls, interrupt = toy_classes(events, set_flag="interrupts")
    monkeypatch.setattr(dr, "Version", version_cls)
    monkeypatch.setattr(dr, "SpecifierSet", set_cls)
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", True)
    client.versions["pkg"] = ["2.0", "3.0a1"]
    with pytest.raises(interrupt):
        run(make_resolver()._resolve_best_version("pkg", ">=1"))
    assert ("lt", "3.0a1", "2.0") not in events and ("lt", "2.0", "3.0a1") not in events


def test_nothing_matching_reads_no_flag(dr, make_resolver, client, log, monkeypatch):
    events = Events()
    version_cls, set_cls, _ = toy_classes(events)
    monkeypatch.setattr(dr, "Version", version_cls)
    monkeypatch.setattr(dr, "SpecifierSet", set_cls)
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", True)
    client.versions["pkg"] = ["1.0a1", "junk"]
    assert run(make_resolver()._resolve_best_version("pkg", ">=5")) == (None, False)
    assert [c[0] for c in log.calls] == ["warning"]
    assert not any(e[0] in ("prereleases", "is_prerelease") for e in events)
