"""DependencyResolver construction and package-name normalisation."""

import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers.fakes import Boom
from helpers.messages import raises_exactly

CLASS_DOC = "\n".join(
    [
        "",
        "    Resolves package dependencies using configured package indexes.",
        "    ",
        "    Uses a first-wins strategy for conflict resolution:",
        "    - The first version encountered for a package is kept",
        "    - Later conflicting versions generate warnings but are skipped",
        "    ",
        "    **Limitations:**",
        "    - Only handles exact version specifications (==) for dependencies",
        "    - Dependencies with version ranges (>=, <=, ~=, etc.) are currently skipped",
        "    - This is acceptable for Phase 2 usage with --no-deps installation",
        "    - Future versions should implement proper version range resolution",
        "    ",
        "    **Requirements:**",
        "    - Requires aiohttp for API access",
        "    - Will return errors if aiohttp is not available",
        "    ",
    ]
)


def test_class_docstring(dr):
    assert dr.DependencyResolver.__doc__ == CLASS_DOC


class TestConstruction:
    def test_settings_only(self, dr, client_factory, client):
        settings = object()
        resolver = dr.DependencyResolver(settings)
        assert list(vars(resolver).items()) == [
            ("settings_manager", settings),
            ("package_cache", None),
            ("client", client),
        ]
        assert client_factory.calls == [((settings,), {})]

    def test_with_cache_by_keyword(self, dr, client_factory, cache):
        settings = {"index_locations": []}
        resolver = dr.DependencyResolver(package_cache=cache, settings_manager=settings)
        assert resolver.settings_manager is settings and resolver.package_cache is cache
        assert client_factory.calls == [((settings,), {})]

    def test_values_are_not_checked(self, dr, client_factory):
        resolver = dr.DependencyResolver(None, 0)
        assert resolver.settings_manager is None and resolver.package_cache == 0
        assert client_factory.calls == [((None,), {})]

    def test_each_resolver_gets_a_fresh_client(self, dr, monkeypatch):
        made = []

        class Client:
            def __init__(self, settings_manager):
                made.append(self)

        monkeypatch.setattr(dr, "PackageIndexClient", Client)
        first, second = dr.DependencyResolver(1), dr.DependencyResolver(1)
        assert made == [first.client, second.client] and first.client is not second.client

    def test_attributes_are_set_as_setattr_sets_them(self, dr, monkeypatch):
        events = []
        monkeypatch.setattr(dr, "PackageIndexClient", lambda settings_manager: events.append("client made") or "c")

        class Watched(dr.DependencyResolver):
            def __setattr__(self, name, value):
                events.append((name, value))
                object.__setattr__(self, name, value)

        Watched("s")
        assert events == [("settings_manager", "s"), ("package_cache", None), "client made", ("client", "c")]

    def test_client_constructor_failure_leaves_a_half_built_instance(self, dr, monkeypatch):
        def refuse(settings_manager):
            raise Boom("no index")

        monkeypatch.setattr(dr, "PackageIndexClient", refuse)
        obj = dr.DependencyResolver.__new__(dr.DependencyResolver)
        with pytest.raises(Boom, match="no index"):
            dr.DependencyResolver.__init__(obj, "settings", "cache")
        assert vars(obj) == {"settings_manager": "settings", "package_cache": "cache"}

    def test_missing_client_class(self, dr, monkeypatch):
        monkeypatch.delattr(dr, "PackageIndexClient")
        obj = dr.DependencyResolver.__new__(dr.DependencyResolver)
        with raises_exactly(NameError, "name 'PackageIndexClient' is not defined"):
            dr.DependencyResolver.__init__(obj, "settings")
        assert vars(obj) == {"settings_manager": "settings", "package_cache": None}

    def test_real_client_is_built_from_the_settings(self, dr):
        from vantrel_master.business_layer.packages.package_index_client import PackageIndexClient

        resolver = dr.DependencyResolver(None)
        assert type(resolver.client) is PackageIndexClient


NORMALISATION = [
    ("Foo_Bar", "foo-bar"),
    ("a.-_b", "a-b"),
    ("A..B", "a-b"),
    ("_x_", "-x-"),
    ("", ""),
    ("foo bar", "foo bar"),
    (" Zope.Interface ", " zope-interface "),
    ("typing_extensions", "typing-extensions"),
    ("a--b__c..d", "a-b-c-d"),
    ("---", "-"),
    ("requests", "requests"),
    ("İstanbul", "i\u0307stanbul"),
    ("ΣΑΣ", "σας"),  # final sigma: whole-string lower-casing
    ("ΣΑΣ_Ω", "σας-ω"),
    ("ΣΑΣ.Ω", "σασ-ω"),  # "." is case-ignorable: lower-casing comes before the replacement
    ("Straße.X", "straße-x"),
    ("Ａ_Ｂ", "ａ-ｂ"),
    ("a\u2010b", "a\u2010b"),
]


class TestNormalizeName:
    @pytest.mark.parametrize("name,expected", NORMALISATION)
    def test_table(self, resolver, name, expected):
        result = resolver._normalize_name(name)
        assert result == expected and type(result) is str

    def test_by_keyword_and_unbound(self, dr, resolver):
        assert resolver._normalize_name(name="A_B") == "a-b"
        assert dr.DependencyResolver._normalize_name(None, "A_B") == "a-b"

    @given(
        st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=30)
        | st.text(alphabet="aZz09-_. \tİΣς", max_size=30)
    )
    def test_matches_lower_then_collapse(self, dr, name):
        resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
        assert resolver._normalize_name(name) == re.sub(r"[-_.]+", "-", name.lower())

    def test_uses_the_module_re_at_call_time(self, dr, resolver, monkeypatch):
        calls = []

        class FakeRe:
            result = "from-fake"

            @classmethod
            def sub(cls, pattern, repl, string, *rest, **kwargs):
                calls.append((pattern, repl, string, rest, kwargs))
                return cls.result

        monkeypatch.setattr(dr, "re", FakeRe)
        assert resolver._normalize_name("Foo_Bar") == "from-fake"
        assert calls == [("[-_.]+", "-", "foo_bar", (), {})]
        FakeRe.result = None
        assert resolver._normalize_name("x") is None

    def test_re_failure_propagates(self, dr, resolver, monkeypatch):
        class FakeRe:
            @staticmethod
            def sub(*args, **kwargs):
                raise Boom("sub")

        monkeypatch.setattr(dr, "re", FakeRe)
        with pytest.raises(Boom, match="sub"):
            resolver._normalize_name("x")
