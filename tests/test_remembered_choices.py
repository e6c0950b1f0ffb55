"""Choices the native engine remembers per listing never outlive what they were made from.

A host's client answers a project's listing with the same list object every time, and the
module remembers the choice made from it, with the entries it was made from. Whatever
happens to that list in between (entries replaced, added, removed, reordered), each answer
must be the library path's answer for the list as it is now; remembering must hold no
more than its bound, and never the list itself.
"""

import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helpers.selection import select

pytest.importorskip("packaging.version")
pytest.importorskip("packaging.specifiers")


@pytest.fixture
def choose(dr, monkeypatch):
    """choose(listing, spec, library=False): the selection's result for this very list."""

    def run(listing, spec, library=False):
        return select(dr, monkeypatch, listing, spec, library)[0]

    return run


def agrees(choose, listing, spec):
    """The native answer for `listing` itself, against the library's for a copy of it."""
    native = choose(listing, spec)
    assert native == choose(list(listing), spec, library=True), (listing, spec)
    if native[0] is not None:
        assert any(entry is native[0] for entry in listing)  # the listed object itself


SPECS = [">=1.0", "<2", "~=1.4", "!=1.5", "==1.*", ">=2.0a1"]


@pytest.mark.parametrize(
    "change",
    [
        lambda v: v.__setitem__(1, "9.0"),  # a higher version in place of another
        lambda v: v.append("3.0"),
        lambda v: v.remove("2.0"),
        lambda v: v.reverse(),  # equal versions change places: the first listed wins
        lambda v: v.__setitem__(0, "1.0"),  # a distinct object with an equal text
        lambda v: v.insert(0, None),  # positions move by one
        lambda v: v.__setitem__(2, type("S", (str,), {})("8.0")),  # only the library knows it
        lambda v: v.clear(),
    ],
    ids=["replaced", "appended", "removed", "reversed", "equal-text", "inserted", "subclass",
         "emptied"],
)
def test_a_changed_list_gets_a_fresh_choice(choose, change):
    listing = ["2.0", "1.5", "1.0.0", "1.0", "2.1rc1", "1.4.2", "junk"]
    for spec in SPECS:
        agrees(choose, listing, spec)
    change(listing)
    for spec in SPECS:
        agrees(choose, listing, spec)


def test_specifier_texts_are_told_apart_and_matched_by_text(choose):
    listing = [f"1.{minor}" for minor in range(100)]
    specs = [f"<1.{bound}" for bound in range(1, 100)]  # more than a listing keeps choices for
    for round_ in range(2):
        for spec in specs:
            # A new str object with an equal text each round gets the same choice.
            fresh = "".join(list(spec))
            assert choose(listing, fresh) == (f"1.{int(spec[3:]) - 1}", False), (round_, spec)


ENTRIES = st.one_of(
    st.sampled_from(["1.0", "1.0.0", "1.5", "2.0", "2.0rc1", "1.5.post1", "0.9", "v1.5", "junk", "3.0.dev1"]),
    st.none(),
    st.integers(0, 3),
)
CHANGES = st.lists(
    st.one_of(
        st.tuples(st.just("spec"), st.sampled_from(SPECS)),
        st.tuples(st.just("set"), st.integers(0, 20), ENTRIES),
        st.tuples(st.just("append"), ENTRIES),
        st.tuples(st.just("pop"), st.integers(0, 20)),
        st.tuples(st.just("reverse")),
    ),
    max_size=25,
)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(start=st.lists(ENTRIES, max_size=8), changes=CHANGES)
def test_generated_changes_to_one_list(choose, start, changes):
    listing = list(start)
    spec = SPECS[0]
    for change in changes:
        kind = change[0]
        if kind == "spec":
            spec = change[1]
        elif kind == "set" and listing:
            listing[change[1] % len(listing)] = change[2]
        elif kind == "append":
            listing.append(change[1])
        elif kind == "pop" and listing:
            listing.pop(change[1] % len(listing))
        elif kind == "reverse":
            listing.reverse()
        agrees(choose, listing, spec)


def reference_counts(listings):
    return [sys.getrefcount(entry) for listing in listings for entry in listing]


def test_what_is_kept_is_bounded_and_never_the_list(choose):
    """Listings with more entries in all than are ever kept: every entry is held at most
    once more than before, far from all of them are held, and no list is held."""
    listings = [[f"{major}.{minor}" for minor in range(64)] for major in range(2500)]
    before = reference_counts(listings)
    list_counts = [sys.getrefcount(listing) for listing in listings]
    wrong = [
        listing[-1]
        for listing in listings
        for _ in range(2)
        if choose(listing, ">=0.5") != (listing[-1], False)
    ]
    assert wrong == []
    extra = [after - count for after, count in zip(reference_counts(listings), before)]
    assert set(extra) <= {0, 1}
    assert len(extra) == 160_000 and sum(extra) <= 131_072  # the entries kept at most
    assert [sys.getrefcount(listing) for listing in listings] == list_counts
