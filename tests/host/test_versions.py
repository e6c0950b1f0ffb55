"""Version ordering and matching: the built-in fallback against `packaging` and against known orders."""

from __future__ import annotations

import importlib.util

import pytest
from hypothesis import given, settings, strategies as st

from vantrel_master.business_layer.packages import versions

HAVE_PACKAGING = importlib.util.find_spec("packaging") is not None
needs_packaging = pytest.mark.skipif(not HAVE_PACKAGING, reason="needs packaging")

# Increasing order; each inner tuple holds spellings of one version.
KNOWN_ORDER = [
    ("1.0.dev0", "1.0dev", "1.0-dev0"),
    ("1.0.dev1",),
    ("1.0a1.dev1",),
    ("1.0a1", "1.0alpha1", "1.0.a.1", "1.0-A1"),
    ("1.0a1.post1",),
    ("1.0a2",),
    ("1.0b1", "1.0beta1"),
    ("1.0rc1", "1.0c1", "1.0pre1", "1.0preview1", "1.0-rc.1"),
    ("1.0", "1.0.0", "v1.0", " 1.0 ", "1"),
    ("1.0+abc", "1.0+ABC"),
    ("1.0+abc.1", "1.0+abc-1", "1.0+abc_1"),
    ("1.0+1",),
    ("1.0.post1.dev1",),
    ("1.0.post1", "1.0-1", "1.0post1", "1.0.rev1", "1.0-r1"),
    ("1.0.1",),
    ("1.2",),
    ("1.10",),
    ("2!0.1",),
]


@pytest.mark.parametrize("use_packaging", [pytest.param(True, marks=needs_packaging), False])
def test_known_order_and_spellings(use_packaging: bool) -> None:
    flat = [text for group in KNOWN_ORDER for text in group]
    shuffled = list(reversed(flat))
    newest_first = versions.sort_newest_first(shuffled, use_packaging=use_packaging)
    assert [versions.fallback_key(t) for t in newest_first] == [versions.fallback_key(t) for t in reversed(flat)]
    for group in KNOWN_ORDER:
        assert all(versions.same_version(group[0], other, use_packaging=use_packaging) for other in group)
    assert not versions.same_version("1.0", "1.0.post0", use_packaging=use_packaging)


@pytest.mark.parametrize("use_packaging", [pytest.param(True, marks=needs_packaging), False])
def test_invalid_versions_go_last_in_given_order(use_packaging: bool) -> None:
    listed = ["latest", "1.0", "not.a.version", "2.0", "1.0.0"]
    assert versions.sort_newest_first(listed, use_packaging=use_packaging) == [
        "2.0", "1.0", "1.0.0", "latest", "not.a.version",
    ]


# Versions built from every part of the scheme, in their alternative spellings.
_sep = st.sampled_from(["", ".", "-", "_"])
_num = st.integers(0, 12).map(str)
_pre = st.tuples(_sep, st.sampled_from(["a", "alpha", "b", "beta", "c", "rc", "pre", "preview", "RC"]), _sep, st.one_of(st.just(""), _num))
_post = st.one_of(
    st.tuples(st.just("-"), _num).map("".join),
    st.tuples(_sep, st.sampled_from(["post", "rev", "r"]), _sep, st.one_of(st.just(""), _num)).map("".join),
)
_dev = st.tuples(_sep, st.just("dev"), _sep, st.one_of(st.just(""), _num)).map("".join)
_local = st.lists(st.one_of(_num, st.sampled_from(["abc", "ubuntu", "x1"])), min_size=1, max_size=3).map(
    lambda parts: "+" + ".".join(parts)
)
version_texts = st.builds(
    lambda v, epoch, release, pre, post, dev, local: f"{v}{epoch}{release}{pre}{post}{dev}{local}",
    st.sampled_from(["", "v"]),
    st.one_of(st.just(""), _num.map(lambda n: n + "!")),
    st.lists(st.integers(0, 12), min_size=1, max_size=4).map(lambda parts: ".".join(map(str, parts))),
    st.one_of(st.just(""), _pre.map("".join)),
    st.one_of(st.just(""), _post),
    st.one_of(st.just(""), _dev),
    st.one_of(st.just(""), _local),
)


@needs_packaging
@settings(max_examples=300, deadline=None)
@given(st.lists(version_texts, min_size=2, max_size=8))
def test_fallback_orders_like_packaging(texts: list) -> None:
    from packaging.version import Version

    for a in texts:
        for b in texts:
            key_a, key_b = versions.fallback_key(a), versions.fallback_key(b)
            assert key_a is not None and key_b is not None
            assert (key_a < key_b, key_a == key_b) == (Version(a) < Version(b), Version(a) == Version(b)), (a, b)
    assert versions.sort_newest_first(texts, use_packaging=False) == versions.sort_newest_first(texts, use_packaging=True)


@needs_packaging
@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="0123456789.-_+!abcdeilnoprstvRC ", max_size=12))
def test_fallback_accepts_what_packaging_accepts(text: str) -> None:
    assert versions.is_valid(text, use_packaging=False) == versions.is_valid(text, use_packaging=True), text


@pytest.mark.parametrize("use_packaging", [pytest.param(True, marks=needs_packaging), False])
@pytest.mark.parametrize(
    "requires_python, python, allowed",
    [
        (None, "3.9.18", True),
        ("", "3.9.18", True),
        (">=3.8", "3.9.18", True),
        (">=3.10", "3.9.18", False),
        (">=3.9,<3.13", "3.13.0", False),
        ("!=3.0.*,!=3.1.*,>=2.7", "3.1.4", False),
        ("!=3.0.*,!=3.1.*,>=2.7", "3.9", True),
        ("==3.*", "3.12.1", True),
        ("~=3.9", "3.12.1", True),
        ("~=3.9.1", "3.10.0", False),
        (">3.9", "3.9.18", True),
        ("<=3.9", "3.9.18", False),
        ("not a specifier", "3.9.18", True),
    ],
)
def test_requires_python(requires_python: str, python: str, allowed: bool, use_packaging: bool) -> None:
    assert versions.python_allowed(requires_python, python, use_packaging=use_packaging) is allowed


@pytest.mark.parametrize(
    "version, specifier, with_packaging, without_packaging",
    [
        ("1.2.3", "", True, True),
        ("1.2.3", "  ", True, True),
        ("1.2.3", "==1.2.3", True, True),
        ("1.2.3", " == 1.2.3.0 ", True, True),
        ("1.2.3", "==1.2.4", False, False),
        ("1.2.3", ">=1.0", True, False),
        ("1.2.3", ">=1.0,<1.2", False, False),
        ("2.0rc1", ">=1.0", True, False),
        ("1.2.3", "==1.2.*", True, False),
        ("1.2.3", "=>1.0", False, False),
    ],
)
def test_satisfies(version: str, specifier: str, with_packaging: bool, without_packaging: bool) -> None:
    assert versions.satisfies(version, specifier, use_packaging=False) is without_packaging
    if HAVE_PACKAGING:
        assert versions.satisfies(version, specifier, use_packaging=True) is with_packaging


@pytest.mark.parametrize("use_packaging", [pytest.param(True, marks=needs_packaging), False])
@settings(max_examples=200, deadline=None)
@given(texts=st.lists(version_texts, max_size=8))
def test_newest_final_release_comes_first(texts: list, use_packaging: bool) -> None:
    newest_first = versions.sort_newest_first(texts, use_packaging=use_packaging)
    listed = versions.newest_final_first(newest_first, use_packaging=use_packaging)
    finals = [t for t in newest_first if not versions.is_prerelease(t)]
    if finals:
        # The newest final release leads; the others keep their newest-first order behind it.
        assert listed[0] == finals[0]
        rest = list(newest_first)
        rest.remove(finals[0])
        assert listed[1:] == rest
    else:
        assert listed == newest_first
