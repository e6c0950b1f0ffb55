"""Best-version selection through the module's native engine gives the library's answers.

The engine stands in for `packaging` only while the module's version names are the ones
it imported; rebinding any of them sends selection down the library path. Both paths
must choose the same listed string, log the same messages and make the same client calls.
"""

import os
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helpers.fakes import FakeClient, RecordingLogger
from helpers.runner import drive
from helpers.selection import select

from vantrel_master import _pep440

packaging = pytest.importorskip("packaging")
packaging_version = pytest.importorskip("packaging.version")
pytest.importorskip("packaging.specifiers")


def listing(versions):
    """A client that lists `versions` for "pkg" and finds nothing installed."""
    return FakeClient(versions={"pkg": versions}, suspend=False)


def both_paths(dr, versions, spec):
    with pytest.MonkeyPatch.context() as mp:
        native = select(dr, mp, versions, spec, library=False)
    with pytest.MonkeyPatch.context() as mp:
        library = select(dr, mp, versions, spec, library=True)
    return native, library


LISTING = ["2.0.0rc1", "1.10", "1.9.post1", "1.9", "1.0-1", "1.0.0", "1.0", "0!0.9", "latest", None, 3,
           "1.5+local.7", "1.5.dev2", "1.5a1", "v1.4", " 1.3 "]


@pytest.mark.parametrize(
    "spec",
    [">=1.0", "==1.0", "~=1.4", "!=1.9,>=1.0", "<1.5", ">1.9", "==1.5.*", "<=1.5+local.7", "===1.0",
     ">=2.0.0rc1", "<2", "==1.0.0+anything", ">=0", ">=7", "=>1.0", "~=1", ">= 1.0 , < 1.10"],
)
def test_native_and_library_paths_agree(dr, spec):
    native, library = both_paths(dr, list(LISTING), spec)
    assert native == library


def test_rebinding_version_takes_the_library_path(dr, monkeypatch):
    made = []

    class Counting(dr.Version):
        def __init__(self, text):
            made.append(text)
            super().__init__(text)

    monkeypatch.setattr(dr, "Version", Counting)
    monkeypatch.setattr(dr, "logger", RecordingLogger())
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.client = listing(["1.0", "2.0"])
    assert drive(resolver._resolve_best_version("pkg", ">=1.0", None)) == ("2.0", False)
    assert made == ["1.0", "2.0"]


def test_the_engine_answers_without_running_the_library(dr, monkeypatch):
    """With the imported classes in place and unchanged, no code of the library runs: the
    engine chose."""
    packaging_dir = os.path.dirname(packaging_version.__file__)
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(packaging_dir):
            ran.append(frame.f_code.co_name)

    monkeypatch.setattr(dr, "logger", RecordingLogger())
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.client = listing(["1.0", "2.0", "bad"])
    sys.setprofile(profile)
    try:
        result = drive(resolver._resolve_best_version("pkg", ">=1.0", None))
    finally:
        sys.setprofile(None)
    assert result == ("2.0", False)
    supported = dr.PACKAGING_AVAILABLE and _pep440.supported_packaging(packaging.__version__)
    assert (ran == []) == bool(supported)


VERSION_PIECES = st.builds(
    lambda epoch, release, pre, post, dev, local, v: (
        f"{v}{epoch}{'.'.join(map(str, release))}{pre}{post}{dev}{local}"
    ),
    st.sampled_from(["", "1!", "0!"]),
    st.lists(st.integers(0, 12), min_size=1, max_size=4),
    st.sampled_from(["", "a1", "b2", "rc1", "c3", ".alpha4", "-beta", "pre1"]),
    st.sampled_from(["", ".post1", "-1", "post2", ".rev3", "r"]),
    st.sampled_from(["", ".dev0", "dev3", "-dev"]),
    st.sampled_from(["", "+local", "+abc.5", "+1-2_x"]),
    st.sampled_from(["", "v", "V", " "]),
)
ENTRIES = st.one_of(VERSION_PIECES, st.text(max_size=8), st.none(), st.integers(), st.binary(max_size=3))
OPERATORS = st.sampled_from(["==", "!=", ">=", "<=", ">", "<", "~=", "==="])
SPECIFIERS = st.lists(
    st.builds(lambda op, v, star: f"{op}{v}{star}", OPERATORS, VERSION_PIECES, st.sampled_from(["", ".*"])),
    min_size=1,
    max_size=3,
).map(",".join)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(versions=st.lists(ENTRIES, max_size=12), spec=st.one_of(SPECIFIERS, st.text(max_size=10)))
def test_generated_listings_agree(dr, versions, spec):
    native, library = both_paths(dr, versions, spec)
    assert native == library


def test_many_specifiers_past_what_the_engine_remembers(dr, monkeypatch):
    """More distinct specifier texts than the engine keeps parsed, each asked twice, far
    apart: every answer is the library path's."""
    listing = ["3.1", "3.0", "2.5rc1", "2.4", "2.0", "1.2", "1.0", "0.9"]
    specs = [f">={i % 3}.{i},<{3 + i % 2}" if i % 5 else f"~={i % 3}.{i % 4}" for i in range(6000)]
    specs += specs[:2000]
    answers = {}
    for spec in specs:
        result, _, _ = select(dr, monkeypatch, list(listing), spec, library=False)
        if spec not in answers:
            answers[spec] = select(dr, monkeypatch, list(listing), spec, library=True)[0]
        assert result == answers[spec], spec


# Texts that the engine decides at first sight: release-only versions and their usual post-
# and pre-release spellings, and plain specifiers over release-only versions. Numbers and
# lengths around what the engine's two-word keys hold (four numbers below 65536, a post
# number below 2**56) are drawn often, so both sides of every edge are met.
NUMBERS = st.one_of(st.integers(0, 12), st.sampled_from([65534, 65535, 65536, 99999, 2**32 + 1]))
RELEASES = st.lists(NUMBERS, min_size=1, max_size=6).map(lambda r: ".".join(map(str, r)))
FIRST_SIGHT = st.one_of(
    RELEASES,
    st.builds(lambda r, tail: r + tail, RELEASES,
              st.sampled_from([".post1", ".post0", "-2", "a1", "b2", "rc1", ".dev0", "rc", ".post",
                               f".post{2**56 - 1}", f"-{2**56}", f".post{10**17}", f"rc{2**60}"])),
    st.builds(lambda r: "0" + r, RELEASES),  # leading zeros
    st.builds(lambda r: r + ".0.0.0", RELEASES),  # trailing zeros past four numbers
)
PLAIN_CLAUSES = st.builds(
    lambda op, v, star, space: f"{op}{space}{v}{star if op in ('==', '!=') else ''}",
    st.sampled_from(["==", "!=", ">=", "<=", ">", "<", "~="]),
    RELEASES,
    st.sampled_from(["", ".*"]),
    st.sampled_from(["", " "]),
)
PLAIN_SPECS = st.lists(PLAIN_CLAUSES, min_size=1, max_size=3).map(", ".join)


@pytest.mark.parametrize(
    "spec, versions",
    [
        # post-releases against each kind of clause
        (">1.0", ["1.0.post1", "1.0"]),
        ("<=1.0", ["1.0.post1", "1.0"]),
        ("==1.0", ["1.0-1", "1.0"]),
        ("!=1.0", ["1.0.post1", "1.0"]),
        ("~=1.0", ["1.1.post2", "2.0"]),
        ("==1.*", ["1.9.post1", "2.0"]),
        ("!=1.*", ["1.9.post1", "0.9.post1"]),
        # numbers on both sides of what a short key holds, mixed in one listing
        (">=65535.0", ["65535", "65536", "65535.1"]),
        ("<65536", ["65535", "65535.65535.65535.65535.1", "65536.0.post1"]),
        ("==1.2.*", ["1.3", "1.2.0.0.0.1", "1.2"]),
        ("~=1.65535", ["1.65535.3", "2.0", "1.65536"]),
        (">1.0", [f"1.0.post{2**56}", "1.0.post1"]),
        # sets with short numbers against versions with long ones, and sets with both
        (">=65534", ["065534", "1.0"]),
        (">=10000000000000000", ["2.0", "10000000000000001"]),
        ("==1.2.*", ["1.2.0.0.0.1", "1.3"]),
        (">=1.0,<99999", ["100000", "99998", "1.0"]),
        ("~=1.2,!=1.2.99999", ["1.3", "1.2.99999", "1.2.5"]),
        ("==1.2.*,<=1.2.65535", ["1.2.65536", "1.2.65535.post1", "1.2.65535"]),
        ("!=1.0", [f"1.0.post{2**56 - 1}", f"1.0.post{2**56}", "1.0"]),
        ("<=2", ["01.0002.0", "1.2", "2.0.0.0.0", "2"]),
        ("<2", ["2.0rc1", "1.0", None, "2.0.dev3"]),
        # pre-releases, chosen only when no final release matches, against each clause
        ("==2.0.*", ["2.1.dev0", "2.0rc1", "2.0.dev0", "1.9"]),
        (">=2.0", ["2.0rc1", "1.0a1"]),
        ("<2.0", ["2.0rc1", "1.9b1", "1.8"]),
        ("<2.0", ["2.0rc1", "1.9b1"]),
        ("~=1.4.5", ["1.5.dev0", "1.4.6a1", "1.4.5rc1"]),
        (">1.0", ["1.0.0.1.dev0", "1.0rc1"]),
        ("<=1.0", ["1.0rc1", "1.0.dev2", "0.9"]),
        ("!=1.0,>=1.0rc1", ["1.0", "1.0rc2", "1.0rc1"]),
        (">=99.0", ["3.0rc1", "2.0a1", "1.0"]),
        (">=0.1", ["1.0a2", "1.0b1", "1.0.dev5", "1.0rc0"]),
        # listings newest first but for one late entry: the walk must not stop early
        (">=1.0", ["1.5", "1.0", "2.0"]),
        (">=1.0", ["1.5", "1.0", "v2.0"]),
        (">=1.0", ["1.0", "1.0.post1"]),
        ("<3", ["1.5", None, "1.0rc1", "1.0", "2.0a1", "2.0"]),
        (">=1.0", ["1.0.0", "1.0", "0.9"]),  # equal versions, newest first: the first
        # specifier texts at the edge of the plain form, each taken or refused as a whole
        *[(spec, ["2.0", "1.0.1", "1.0", "0.9"])
          for spec in ["== 1.0 .*", " >= 1.0 ,, < 2 ", "==1.0.*.1", ">=1.", "<,>=1", "==01.00.*",
                       "\t>=1.0\n", "!=1.0.*", ">=1.*", "~= 1.0", "==1.0.0.0.0.0.0.0.1", "<2,"]],
    ],
)
def test_first_sight_edges_agree(dr, spec, versions):
    native, library = both_paths(dr, versions, spec)
    assert native == library


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(versions=st.lists(st.one_of(FIRST_SIGHT, ENTRIES), max_size=14), spec=PLAIN_SPECS)
def test_generated_first_sight_listings_agree(dr, versions, spec):
    native, library = both_paths(dr, versions, spec)
    assert native == library


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(versions=st.lists(st.one_of(FIRST_SIGHT, FIRST_SIGHT, VERSION_PIECES, st.none()), max_size=14),
       specs=st.lists(st.one_of(PLAIN_SPECS, SPECIFIERS), min_size=2, max_size=4))
def test_one_listing_read_for_several_specifiers_agrees(dr, versions, specs):
    """A listing of texts is read once and kept; every later selection from the same list
    object, with other specifiers, still makes the library path's choice."""
    for spec in specs:
        with pytest.MonkeyPatch.context() as mp:
            native = select(dr, mp, versions, spec, library=False)
        with pytest.MonkeyPatch.context() as mp:
            library = select(dr, mp, list(versions), spec, library=True)
        assert native == library, spec
