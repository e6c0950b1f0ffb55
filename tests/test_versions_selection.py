"""Version listing and best-version selection, with and without `packaging`."""

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers.fakes import AcceptAll, Boom, FakeClient, Halt, MyList, MyStr, RecordingLogger
from helpers.messages import raises_exactly
from helpers.runner import drive, run

FALLBACK_WARNING = "packaging library not available, falling back to exact version matching"


@pytest.fixture
def with_packaging(dr):
    if not dr.PACKAGING_AVAILABLE:
        pytest.skip("the module was imported without packaging")


@pytest.fixture
def without_packaging(dr, monkeypatch):
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", False)


def best(resolver, name, spec, extras=None):
    return run(resolver._resolve_best_version(name, spec, extras))


# ---------------------------------------------------------------------------
# Version listing


class TestGetAllVersions:
    @pytest.mark.parametrize(
        "listing",
        [["2.0", "1.0"], [], ["x", 3, None], None, [3, "1.0"], [MyStr("1.0"), "1.0"], [b"1.0", "1.0"],
         [["1.0"], "1.0"]],
        ids=repr,
    )
    def test_returns_the_client_list_itself(self, resolver, client, listing):
        client.versions["pkg"] = listing
        assert run(resolver._get_all_versions("pkg")) is listing
        assert client.calls == [("get_versions", "pkg")]

    def test_client_exception_propagates_unchanged(self, resolver, client):
        error = Boom("index down")
        client.versions["pkg"] = error
        with pytest.raises(Boom) as excinfo:
            run(resolver._get_all_versions("pkg"))
        assert excinfo.value is error

    def test_client_is_read_at_each_call(self, dr, resolver, client):
        from helpers.fakes import FakeClient

        other = FakeClient(versions={"pkg": ["9"]})
        coro = resolver._get_all_versions("pkg")
        resolver.client = other
        assert run(coro) == ["9"]
        assert client.calls == [] and other.calls == [("get_versions", "pkg")]


class TestGetLatestVersion:
    @pytest.mark.parametrize(
        "listing,expected",
        [
            (["2.0", "1.0"], "2.0"),
            (["1.0", "2.0"], "1.0"),  # oldest first: nothing reorders the list
            ([], None),
            (None, None),
            ([None, "1.0"], None),
            (["", "1.0"], ""),
        ],
    )
    def test_first_entry(self, resolver, client, listing, expected):
        client.versions["pkg"] = listing
        assert run(resolver._get_latest_version("pkg")) == expected
        assert client.calls == [("get_versions", "pkg")]

    @pytest.mark.parametrize("kind", ["list", "tuple", "list subclass", "sequence"])
    def test_goes_through_get_all_versions_on_self(self, resolver, client, kind):
        seen = []

        class Listing:
            def __getitem__(self, index):
                seen.append(index)
                return "7.0"

        answers = {"list": ["7.0"], "tuple": ("7.0",), "list subclass": MyList(["7.0"]), "sequence": Listing()}

        async def listing(name):
            seen.append(name)
            return answers[kind]

        resolver._get_all_versions = listing
        assert run(resolver._get_latest_version("pkg")) == "7.0"
        assert seen == (["pkg", 0] if kind == "sequence" else ["pkg"]) and client.calls == []


@pytest.mark.parametrize("method", ["_get_all_versions", "_get_latest_version"])
class TestListingArguments:
    def test_keyword_call(self, resolver, client, method):
        client.versions["pkg"] = ["1.0"]
        run(getattr(resolver, method)(package_name="pkg"))
        assert client.calls == [("get_versions", "pkg")]


# ---------------------------------------------------------------------------
# Best-version selection: the distribution check


class TestDistributionCheck:
    @pytest.mark.parametrize("spec", [">=1.0", "", "   ", "=>1.0", "==1.2.3"])
    @pytest.mark.parametrize("packaging", [True, False], ids=["packaging", "fallback"])
    def test_a_true_answer_wins(self, dr, resolver, client, log, monkeypatch, spec, packaging):
        monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", packaging and dr.PACKAGING_AVAILABLE)
        client.dist["pkg"] = "1.2.3"
        extras = ["x"]
        assert best(resolver, "pkg", spec, extras) == ("1.2.3", True)
        assert client.calls == [("check_specifier_in_dist", "pkg", spec, extras)]
        assert client.called("check_specifier_in_dist")[0][2] is extras
        assert log.lines == [("info", "Package pkg satisfied by current distribution: 1.2.3")]

    def test_answer_is_returned_unchanged_and_formatted_in_the_message(self, resolver, client, log):
        class Installed:
            def __format__(self, spec):
                return "formatted" + spec

            def __str__(self):
                return "str-form"

        installed = Installed()
        client.dist["pkg"] = installed
        version, from_dist = best(resolver, "pkg", ">=1")
        assert version is installed and from_dist is True
        assert log.lines == [("info", "Package pkg satisfied by current distribution: formatted")]

    @pytest.mark.parametrize("answer", [None, "", 0, []], ids=repr)
    def test_false_answer_goes_to_the_index(self, resolver, client, log, answer):
        client.dist["pkg"] = answer
        client.versions["pkg"] = ["3.0"]
        assert best(resolver, "pkg", "") == ("3.0", False)
        assert [c[0] for c in client.calls] == ["check_specifier_in_dist", "get_versions"]

    def test_default_extras_is_none(self, resolver, client):
        best(resolver, "pkg", "")
        assert client.called("check_specifier_in_dist") == [("pkg", "", None)]

    def test_failure_propagates(self, resolver, client):
        client.dist["pkg"] = Boom("dist")
        with pytest.raises(Boom, match="dist"):
            best(resolver, "pkg", ">=1")


# ---------------------------------------------------------------------------
# Empty specifiers


@pytest.mark.parametrize("packaging", [True, False], ids=["packaging", "fallback"])
@pytest.mark.parametrize("spec", ["", " ", "\t\n ", "\u2003\x1c"])
@pytest.mark.parametrize("listing,expected", [(["3.0", "2.0"], "3.0"), ([], None), (None, None)])
def test_empty_specifier_takes_the_latest_silently(
    dr, resolver, client, log, monkeypatch, packaging, spec, listing, expected
):
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", packaging and dr.PACKAGING_AVAILABLE)
    client.versions["pkg"] = listing
    assert best(resolver, "pkg", spec) == (expected, False)
    assert client.calls == [("check_specifier_in_dist", "pkg", spec, None), ("get_versions", "pkg")]
    assert log.lines == []


# ---------------------------------------------------------------------------
# Without the version library


@pytest.mark.usefixtures("without_packaging")
class TestWithoutPackaging:
    @pytest.mark.parametrize(
        "spec,version",
        [
            ("==1.2.3", "1.2.3"),
            ("  ==  1.2.3", "1.2.3"),
            ("==1.2.3,<2.0", "1.2.3"),
            ("==1.2.3 ", "1.2.3"),
            ("==1.0rc1", "1.0rc1"),
            ("==1.0+local", "1.0"),
            ("==2.0.post1.dev_3-x", "2.0.post1.dev_3-x"),
            ("==0", "0"),
            ("\x1c==\u00a01.0", "1.0"),
        ],
    )
    def test_exact_pin(self, resolver, client, log, spec, version):
        assert best(resolver, "pkg", spec) == (version, False)
        assert log.lines == [("warning", FALLBACK_WARNING)]
        assert [c[0] for c in client.calls] == ["check_specifier_in_dist"]

    @pytest.mark.parametrize(
        "spec", [">=1.0", "==v1.0", "===1.0", "<2,==1.0", "~=1.0", "= =1.0", "==", "1.0", "==\u0661.0", "==.1"]
    )
    def test_anything_else_takes_the_latest(self, resolver, client, log, spec):
        client.versions["pkg"] = ["4.0", "3.0"]
        assert best(resolver, "pkg", spec) == ("4.0", False)
        assert log.lines == [
            ("warning", FALLBACK_WARNING),
            ("debug", f"Non-exact version spec '{spec}' for pkg, using latest"),
        ]
        assert [c[0] for c in client.calls] == ["check_specifier_in_dist", "get_versions"]

    def test_no_latest(self, resolver, client, log):
        client.versions["pkg"] = []
        assert best(resolver, "pkg", ">=1.0") == (None, False)

    def test_warns_on_every_call(self, resolver, client, log):
        best(resolver, "a", "==1")
        best(resolver, "b", "==2")
        assert log.messages("warning") == [FALLBACK_WARNING, FALLBACK_WARNING]

    @pytest.mark.parametrize("flag", [0, "", None])
    def test_flag_is_truth_tested(self, dr, resolver, client, log, monkeypatch, flag):
        monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", flag)
        assert best(resolver, "pkg", "==1.0") == ("1.0", False)

    def test_match_goes_through_the_module_re(self, dr, resolver, client, log, monkeypatch):
        calls = []

        class Match:
            def group(self, n):
                calls.append(("group", n))
                return "from-fake"

        class FakeRe:
            @staticmethod
            def match(pattern, string, *rest, **kwargs):
                calls.append((pattern, string, rest, kwargs))
                return Match()

        monkeypatch.setattr(dr, "re", FakeRe)
        assert best(resolver, "pkg", ">=1") == ("from-fake", False)
        assert calls == [(r"^\s*==\s*([0-9][0-9a-zA-Z._-]*)", ">=1", (), {}), ("group", 1)]

    def test_flag_found_among_builtins(self, dr, resolver, client, log, monkeypatch):
        import builtins

        monkeypatch.delattr(dr, "PACKAGING_AVAILABLE")
        monkeypatch.setattr(builtins, "PACKAGING_AVAILABLE", False, raising=False)
        assert best(resolver, "pkg", "==1.0") == ("1.0", False)
        assert log.lines == [("warning", FALLBACK_WARNING)]


# ---------------------------------------------------------------------------
# With the version library


@pytest.mark.usefixtures("with_packaging")
class TestWithPackaging:
    @pytest.mark.parametrize(
        "spec,listing,expected",
        [
            (">=1.0,<2.0", ["2.1", "1.5", "1.2", "0.9"], "1.5"),
            (">=1.0,<2.0", ["1.2", "1.5", "0.9"], "1.5"),
            (">=1", ["9.0", "10.0", "2.0"], "10.0"),
            ("==1.0", ["1.0.0", "1.0"], "1.0.0"),
            ("==1.0", ["1.0", "1.0.0"], "1.0"),
            (">=1.0", ["1.0", "2.0-1"], "2.0-1"),
            # A pre-release only when the specifier names one or nothing else matches.
            (">=1.0", ["2.0b1", "1.5"], "1.5"),
            (">=2.0b1", ["2.0b2", "1.5"], "2.0b2"),
            ("~=1.4", ["1.3", "1.4.9", "2.0"], "1.4.9"),
            ("!=1.5", ["1.5", "1.4"], "1.4"),
            (" >= 1.0 ", ["1.1"], "1.1"),
            (">=1.0", ["latest", 5, None, "1.1", "1.0"], "1.1"),
        ],
    )
    def test_highest_satisfying_listed_form(self, resolver, client, log, spec, listing, expected):
        client.versions["pkg"] = listing
        assert best(resolver, "pkg", spec) == (expected, False)
        assert log.lines == []
        assert client.calls == [("check_specifier_in_dist", "pkg", spec, None), ("get_versions", "pkg")]

    @pytest.mark.parametrize("listing", [["0.5", "0.9"], ["latest", "not a version", 7]])
    def test_nothing_matches(self, resolver, client, log, listing):
        client.versions["pkg"] = listing
        assert best(resolver, "pkg", ">=1.0") == (None, False)
        assert log.lines == [("warning", "No versions of pkg match specifier >=1.0")]

    @pytest.mark.parametrize("listing", [[], None])
    def test_nothing_listed(self, resolver, client, log, listing):
        client.versions["pkg"] = listing
        assert best(resolver, "pkg", ">=1.0") == (None, False)
        assert log.lines == []

    @pytest.mark.parametrize("spec", ["=>1.0", "latest", "==1.0 junk", "==1.0,>="])
    def test_malformed_specifier_takes_the_latest(self, resolver, client, log, spec):
        from packaging.specifiers import InvalidSpecifier, SpecifierSet

        with pytest.raises(InvalidSpecifier) as excinfo:
            SpecifierSet(spec)
        client.versions["pkg"] = ["3.0", "2.0"]
        assert best(resolver, "pkg", spec) == ("3.0", False)
        assert log.lines == [("warning", f"Invalid version specifier '{spec}' for pkg: {excinfo.value}")]

    def test_any_exception_from_the_specifier_set_is_handled(self, dr, resolver, client, log, monkeypatch):
        class Refusing(Exception):
            def __format__(self, spec):
                return "formatted" + spec

        def specifier_set(text):
            raise Refusing("plain")

        monkeypatch.setattr(dr, "SpecifierSet", specifier_set)
        client.versions["pkg"] = []
        assert best(resolver, "pkg", ">=1") == (None, False)
        assert log.lines == [("warning", "Invalid version specifier '>=1' for pkg: formatted")]

    def test_base_exception_from_the_specifier_set_propagates(self, dr, resolver, client, log, monkeypatch):
        def specifier_set(text):
            raise Halt()

        monkeypatch.setattr(dr, "SpecifierSet", specifier_set)
        with pytest.raises(Halt):
            best(resolver, "pkg", ">=1")

    def test_membership_and_ordering_use_the_module_names(self, dr, resolver, client, log, monkeypatch):
        """`v in specifier` on the parsed value; the sort is on the parsed value, highest first."""
        asked = []

        class Everything:
            def __init__(self, text):
                asked.append(("spec", text))

            def __contains__(self, item):
                asked.append(("in", item))
                return item != -2

        monkeypatch.setattr(dr, "SpecifierSet", Everything)
        monkeypatch.setattr(dr, "Version", lambda text: -len(text))
        # Parsed values -3, -1, -2; the last one is refused by the specifier.
        client.versions["pkg"] = ["aaa", "b", "cc"]
        assert best(resolver, "pkg", "any") == ("b", False)
        assert asked == [("spec", "any"), ("in", -3), ("in", -1), ("in", -2)]

    def test_equal_parsed_values_keep_the_listed_order(self, dr, resolver, client, log, monkeypatch):
        monkeypatch.setattr(dr, "SpecifierSet", AcceptAll)
        monkeypatch.setattr(dr, "Version", lambda text: len(text))
        client.versions["pkg"] = ["ab", "cd", "e", "fg"]
        assert best(resolver, "pkg", "any") == ("ab", False)

    def test_failures_while_filtering_skip_the_entry(self, dr, resolver, client, log, monkeypatch):
        class Picky:
            def __init__(self, text):
                pass

            def __contains__(self, item):
                if item == "bad":
                    raise Boom("membership")
                return True

        def version(text):
            if text == "unparsable":
                raise ValueError(text)
            return text

        monkeypatch.setattr(dr, "SpecifierSet", Picky)
        monkeypatch.setattr(dr, "Version", version)
        client.versions["pkg"] = ["unparsable", "bad", "a"]
        assert best(resolver, "pkg", "x") == ("a", False)
        assert log.lines == []

    def test_sort_failure_propagates(self, dr, resolver, client, log, monkeypatch):
        class Unordered:
            def __init__(self, text):
                pass

            def __lt__(self, other):
                raise Boom("order")

        monkeypatch.setattr(dr, "SpecifierSet", AcceptAll)
        monkeypatch.setattr(dr, "Version", Unordered)
        client.versions["pkg"] = ["1", "2"]
        with pytest.raises(Boom, match="order"):
            best(resolver, "pkg", "x")

    def test_listing_failure_propagates(self, resolver, client, log):
        client.versions["pkg"] = Boom("listing")
        with pytest.raises(Boom, match="listing"):
            best(resolver, "pkg", ">=1")
        client.versions["pkg"] = ("1.0",)
        with raises_exactly(TypeError, "Expected list, got tuple"):
            best(resolver, "pkg", ">=1")

    def test_index_methods_are_looked_up_on_self(self, resolver, client, log):
        calls = []

        async def all_versions(name):
            calls.append(("all", name))
            return ["5.0", "1.0"]

        async def latest(name):
            calls.append(("latest", name))
            return "L"

        resolver._get_all_versions = all_versions
        resolver._get_latest_version = latest
        assert best(resolver, "pkg", ">=2") == ("5.0", False)
        assert best(resolver, "pkg", "") == ("L", False)
        assert best(resolver, "pkg", "=>2") == ("L", False)
        assert calls == [("all", "pkg"), ("latest", "pkg"), ("latest", "pkg")]
        assert [c[0] for c in client.calls] == ["check_specifier_in_dist"] * 3


SPEC_PIECES = ["==", "=", " ", "\t", "\n", "\u00a0", "\x1c", "\u2003", "1", "0", "9", ".", "a", "Z", "_", "-",
               "+", ",", "<", "v", "\u0661", "*"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(SPEC_PIECES), max_size=8).map("".join))
def test_generated_specifiers_without_packaging(dr, spec):
    """Exact pins, blank specifiers and the rest, as `str.strip` and the standard `re` read them."""
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.client = FakeClient(versions={"p": ["LATEST"]}, suspend=False)
    saved = dr.logger, dr.PACKAGING_AVAILABLE
    dr.logger, dr.PACKAGING_AVAILABLE = RecordingLogger(), False
    try:
        result = drive(resolver._resolve_best_version("p", spec))
    finally:
        dr.logger, dr.PACKAGING_AVAILABLE = saved
    match = re.match(r"^\s*==\s*([0-9][0-9a-zA-Z._-]*)", spec)
    if not spec.strip():
        expected = "LATEST"
    else:
        expected = match.group(1) if match else "LATEST"
    assert result == (expected, False)


@pytest.mark.parametrize("name", ["SpecifierSet", "Version"])
def test_missing_version_library_names(dr, resolver, client, log, monkeypatch, name):
    if not dr.PACKAGING_AVAILABLE:
        pytest.skip("the module was imported without packaging")
    monkeypatch.delattr(dr, name)
    client.versions["pkg"] = ["1.0"]
    if name == "SpecifierSet":
        # The guarded construction catches the NameError like any other Exception.
        assert best(resolver, "pkg", ">=1") == ("1.0", False)
        assert log.lines == [("warning", "Invalid version specifier '>=1' for pkg: name 'SpecifierSet' is not defined")]
    else:
        # Parsing failures skip the entry, so nothing matches.
        assert best(resolver, "pkg", ">=1") == (None, False)
        assert log.lines == [("warning", "No versions of pkg match specifier >=1")]


# ---------------------------------------------------------------------------
# _resolve_best_version called by keyword


def test_best_version_by_keyword(resolver, client, log):
    client.dist["pkg"] = "1.0"
    extras = []
    assert run(resolver._resolve_best_version(extras=extras, version_spec=">=1", package_name="pkg")) == ("1.0", True)
    assert client.called("check_specifier_in_dist") == [("pkg", ">=1", extras)]
