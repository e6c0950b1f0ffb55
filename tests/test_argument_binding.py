"""Argument binding, shared by every function of the module, in one table.

Each case is a call that binding refuses: too few or too many arguments, an unknown
or repeated keyword, a value of the wrong type (an instance of a subclass of the
expected built-in type gets one more sentence), a truth test that fails, or a result
of the wrong type. A call refused before the function's body runs leaves no trace:
the package index client and its class are not called, an instance being initialised
gets no attribute and no coroutine is left behind.
"""

import importlib.util
import re
import types
import warnings
from dataclasses import dataclass

import pytest

from helpers.fakes import Boom, MyList, MySet, MyStr
from helpers.messages import check_text, count_error, multiple_values, type_error, unexpected_keyword
from helpers.runner import run

needs_packaging = pytest.mark.skipif(importlib.util.find_spec("packaging") is None, reason="needs packaging")


class The:
    """An argument that stands for one of the objects every case starts from (see `world`)."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


SPEC = The("spec")  # PackageSpec("a", "1")
BLANK = The("blank")  # ResolvedPackage.__new__(ResolvedPackage): nothing set on it yet


class Untruthful:
    """A value whose truth test fails."""

    def __bool__(self):
        raise Boom("no truth")


class Loud(MyStr):
    """A str subclass whose text must never be read: the type check comes first."""

    def lower(self):
        raise AssertionError("lower() of a refused value was called")


@dataclass
class Case:
    function: str  # attribute path from `world`: "resolver.resolve", "PackageSpec.to_dict"
    args: tuple
    kwargs: dict
    message: object  # the exact text, or a compiled pattern searched for in it
    exc: type = TypeError
    subclass: bool = False  # the argument-type message is followed by the sentence on subclasses
    given: object = None  # prepares what collaborators answer: given(world)
    awaited: bool = False  # raised while the coroutine runs, not by the call


def call(function, args, kwargs, message, label, marks=(), **more):
    return pytest.param(Case(function, args, kwargs, message, **more), id=f"{function}-{label}", marks=marks)


def wrong_type(function, args, kwargs, param, expected, got, label, subclass=False):
    return call(function, args, kwargs, type_error(param, expected, got), label, subclass=subclass)


def listing(answer):
    """The client lists `answer` for "pkg"."""

    def given(world):
        world.client.versions["pkg"] = answer

    return given


def listing_a_version_object(world):
    from packaging.version import Version

    world.client.versions["pkg"] = [Version("1.0")]


def re_sub_returns(result):
    """The module's `re` is replaced by one whose `sub` answers `result`."""

    class FakeRe:
        @staticmethod
        def sub(*args, **kwargs):
            return result

    def given(world):
        world.monkeypatch.setattr(world.dr, "re", FakeRe)

    return given


def listing_method_cases(method):
    f = f"resolver.{method}"
    return [
        wrong_type(f, (None,), {}, "package_name", "str", "NoneType", "name-none"),
        wrong_type(f, (1,), {}, "package_name", "str", "int", "name-int"),
        wrong_type(f, (MyStr("p"),), {}, "package_name", "str", "MyStr", "name-str-subclass", subclass=True),
        call(f, (), {}, count_error(method, "exactly", 2, 1), "none"),
        call(f, ("a", "b"), {}, count_error(method, "exactly", 2, 3), "two"),
        call(f, ("a",), {"package_name": "a"}, multiple_values(method, "package_name"), "name-twice"),
        call(f, ("a",), {"index": 1}, unexpected_keyword(method, "index"), "unknown"),
    ] + [
        # _get_latest_version meets the check of the listing it awaits.
        call(f, ("pkg",), {}, f"Expected list, got {got}", f"listing-{got}", given=listing(answer), awaited=True)
        for answer, got in [(("1.0",), "tuple"), (MyList(["1.0"]), "MyList"), ({"1.0": 1}, "dict"), ("1.0", "str")]
    ]


CASES = [
    # PackageSpec
    call("spec.to_dict", (1,), {}, count_error("to_dict", "exactly", 1, 2), "extra"),
    call("PackageSpec.to_dict", (), {}, count_error("to_dict", "exactly", 1, 0), "none"),
    call("spec.to_dict", (), {"x": 1}, unexpected_keyword("to_dict", "x"), "unknown"),
    call("PackageSpec.to_dict", (SPEC,), {"self": SPEC}, multiple_values("to_dict", "self"), "self-twice"),
    call("spec.__eq__", (), {}, count_error("__eq__", "exactly", 2, 1), "none"),
    call("spec.__eq__", (SPEC, SPEC), {}, count_error("__eq__", "exactly", 2, 3), "extra"),
    call("spec.__eq__", (SPEC,), {"other": SPEC}, multiple_values("__eq__", "other"), "other-twice"),
    call("spec.__eq__", (SPEC,), {"extra": 1}, unexpected_keyword("__eq__", "extra"), "unknown"),
    call("spec.__hash__", (1,), {}, count_error("__hash__", "exactly", 1, 2), "extra"),
    # ResolvedPackage
    wrong_type("ResolvedPackage.__init__", (BLANK, SPEC), {"path": 5}, "path", "str", "int", "path-int"),
    wrong_type("ResolvedPackage.__init__", (BLANK, SPEC), {"path": b"p"}, "path", "str", "bytes", "path-bytes"),
    wrong_type("ResolvedPackage.__init__", (BLANK, SPEC), {"path": MyStr("p")}, "path", "str", "MyStr",
               "path-str-subclass", subclass=True),
    wrong_type("ResolvedPackage.__init__", (BLANK, SPEC), {"source": frozenset()}, "source", "set", "frozenset",
               "source-frozenset"),
    wrong_type("ResolvedPackage.__init__", (BLANK, SPEC), {"source": ["a"]}, "source", "set", "list", "source-list"),
    wrong_type("ResolvedPackage.__init__", (BLANK, SPEC), {"source": MySet()}, "source", "set", "MySet",
               "source-set-subclass", subclass=True),
    wrong_type("ResolvedPackage.__init__", (BLANK, SPEC), {"path": 5, "source": []}, "path", "str", "int",
               "first-of-two-wrong"),
    call("ResolvedPackage.__init__", (BLANK, None, 5, Untruthful(), frozenset()), {}, "no truth",
         "truth-before-types", exc=Boom),
    call("ResolvedPackage", (), {}, count_error("__init__", "at least", 2, 1), "none"),
    call("ResolvedPackage", (1, 2, 3, 4, 5), {}, count_error("__init__", "at most", 5, 6), "extra"),
    call("ResolvedPackage", (None,), {"x": 1}, unexpected_keyword("__init__", "x"), "unknown"),
    call("ResolvedPackage", (None,), {"spec": None}, multiple_values("__init__", "spec"), "spec-twice"),
    call("ResolvedPackage", (None, None), {"path": None}, multiple_values("__init__", "path"), "path-twice"),
    # The interpreter may refuse these before the call reaches the function; either way
    # the text ends the same.
    call("ResolvedPackage", (None,), {1: 2}, re.compile("keywords must be strings$"), "keyword-not-str"),
    call("package.to_dict", (None,), {}, count_error("to_dict", "exactly", 1, 2), "extra"),
    # ResolutionResult
    call("result.to_dict", (1,), {}, count_error("to_dict", "exactly", 1, 2), "extra"),
    call("result.to_dict", (), {"deep": True}, unexpected_keyword("to_dict", "deep"), "unknown"),
    # DependencyResolver
    call("DependencyResolver", (), {}, count_error("__init__", "at least", 2, 1), "none"),
    call("DependencyResolver", (1, 2, 3), {}, count_error("__init__", "at most", 3, 4), "extra"),
    call("DependencyResolver", (1,), {"cache": 2}, unexpected_keyword("__init__", "cache"), "unknown"),
    call("DependencyResolver", (1,), {"settings_manager": 1}, multiple_values("__init__", "settings_manager"),
         "settings-twice"),
    call("DependencyResolver", (1, 2), {"package_cache": 2}, multiple_values("__init__", "package_cache"),
         "cache-twice"),
    # _normalize_name
    wrong_type("resolver._normalize_name", (None,), {}, "name", "str", "NoneType", "name-none"),
    wrong_type("resolver._normalize_name", (5,), {}, "name", "str", "int", "name-int"),
    wrong_type("resolver._normalize_name", (b"a_b",), {}, "name", "str", "bytes", "name-bytes"),
    wrong_type("resolver._normalize_name", (MyStr("A_B"),), {}, "name", "str", "MyStr", "name-str-subclass",
               subclass=True),
    wrong_type("resolver._normalize_name", (Loud("X"),), {}, "name", "str", "Loud", "name-str-subclass-unread",
               subclass=True),
    call("resolver._normalize_name", (), {}, count_error("_normalize_name", "exactly", 2, 1), "none"),
    call("resolver._normalize_name", ("a", "b"), {}, count_error("_normalize_name", "exactly", 2, 3), "two"),
    call("resolver._normalize_name", ("a",), {"name": "a"}, multiple_values("_normalize_name", "name"),
         "name-twice"),
    call("resolver._normalize_name", ("a",), {"strict": True}, unexpected_keyword("_normalize_name", "strict"),
         "unknown"),
    *[
        call("resolver._normalize_name", ("x",), {}, f"Expected str, got {got}", f"result-{got}",
             given=re_sub_returns(result))
        for result, got in [(42, "int"), (b"x", "bytes"), (MyStr("x"), "MyStr")]
    ],
    # _get_all_versions and _get_latest_version
    *listing_method_cases("_get_all_versions"),
    *listing_method_cases("_get_latest_version"),
    *[
        call("resolver._get_latest_version", ("pkg",), {}, f"Expected str, got {got}", f"first-{got}",
             given=listing([first, "1.0"]), awaited=True)
        for first, got in [(3, "int"), (MyStr("1.0"), "MyStr"), (b"1.0", "bytes"), (["1.0"], "list")]
    ],
    call("resolver._get_latest_version", ("pkg",), {}, "Expected str, got Version", "first-Version",
         given=listing_a_version_object, awaited=True, marks=needs_packaging),
    # _resolve_best_version
    wrong_type("resolver._resolve_best_version", (None, ">=1"), {}, "package_name", "str", "NoneType", "name-none"),
    wrong_type("resolver._resolve_best_version", (MyStr("p"), ">=1"), {}, "package_name", "str", "MyStr",
               "name-str-subclass", subclass=True),
    wrong_type("resolver._resolve_best_version", ("p", None), {}, "version_spec", "str", "NoneType", "spec-none"),
    wrong_type("resolver._resolve_best_version", ("p", b">=1"), {}, "version_spec", "str", "bytes", "spec-bytes"),
    wrong_type("resolver._resolve_best_version", ("p", MyStr(">=1")), {}, "version_spec", "str", "MyStr",
               "spec-str-subclass", subclass=True),
    wrong_type("resolver._resolve_best_version", ("p", ">=1", ("x",)), {}, "extras", "list", "tuple",
               "extras-tuple"),
    wrong_type("resolver._resolve_best_version", ("p", ">=1"), {"extras": MyList()}, "extras", "list", "MyList",
               "extras-list-subclass", subclass=True),
    wrong_type("resolver._resolve_best_version", ("p", ">=1"), {"extras": "x"}, "extras", "list", "str",
               "extras-str"),
    call("resolver._resolve_best_version", ("p",), {}, count_error("_resolve_best_version", "at least", 3, 2),
         "one"),
    call("resolver._resolve_best_version", ("p", "s", None, None), {},
         count_error("_resolve_best_version", "at most", 4, 5), "four"),
    call("resolver._resolve_best_version", ("p", "s"), {"package_name": "p"},
         multiple_values("_resolve_best_version", "package_name"), "name-twice"),
    call("resolver._resolve_best_version", ("p", "s"), {"extra": []},
         unexpected_keyword("_resolve_best_version", "extra"), "unknown"),
    # get_package_dependencies
    wrong_type("resolver.get_package_dependencies", (None, "1.0"), {}, "package_name", "str", "NoneType",
               "name-none"),
    wrong_type("resolver.get_package_dependencies", (MyStr("p"), "1.0"), {}, "package_name", "str", "MyStr",
               "name-str-subclass", subclass=True),
    wrong_type("resolver.get_package_dependencies", ("p", None), {}, "version", "str", "NoneType", "version-none"),
    wrong_type("resolver.get_package_dependencies", ("p", 1.0), {}, "version", "str", "float", "version-float"),
    wrong_type("resolver.get_package_dependencies", ("p", MyStr("1.0")), {}, "version", "str", "MyStr",
               "version-str-subclass", subclass=True),
    wrong_type("resolver.get_package_dependencies", ("p", "1.0", ("x",)), {}, "extras", "list", "tuple",
               "extras-tuple"),
    wrong_type("resolver.get_package_dependencies", ("p", "1.0"), {"extras": {"x"}}, "extras", "list", "set",
               "extras-set"),
    wrong_type("resolver.get_package_dependencies", ("p", "1.0", MyList()), {}, "extras", "list", "MyList",
               "extras-list-subclass", subclass=True),
    call("resolver.get_package_dependencies", ("pkg", "1.0"), {"from_dist": Untruthful()}, "no truth",
         "from_dist-truth", exc=Boom),
    call("resolver.get_package_dependencies", ("p",), {}, count_error("get_package_dependencies", "at least", 3, 2),
         "one"),
    call("resolver.get_package_dependencies", ("p", "1", None, False, 1), {},
         count_error("get_package_dependencies", "at most", 5, 6), "five"),
    call("resolver.get_package_dependencies", ("p", "1"), {"version": "1"},
         multiple_values("get_package_dependencies", "version"), "version-twice"),
    call("resolver.get_package_dependencies", ("p", "1"), {"markers": ""},
         unexpected_keyword("get_package_dependencies", "markers"), "unknown"),
    # resolve
    wrong_type("resolver.resolve", (None,), {}, "package_specs", "list", "NoneType", "specs-none"),
    wrong_type("resolver.resolve", ((),), {}, "package_specs", "list", "tuple", "specs-tuple"),
    wrong_type("resolver.resolve", (MyList(),), {}, "package_specs", "list", "MyList", "specs-list-subclass",
               subclass=True),
    wrong_type("resolver.resolve", ({},), {}, "package_specs", "list", "dict", "specs-dict"),
    call("resolver.resolve", (), {}, count_error("resolve", "exactly", 2, 1), "none"),
    call("resolver.resolve", ([], []), {}, count_error("resolve", "exactly", 2, 3), "two"),
    call("resolver.resolve", ([],), {"package_specs": []}, multiple_values("resolve", "package_specs"),
         "specs-twice"),
    call("resolver.resolve", ([],), {"specs": []}, unexpected_keyword("resolve", "specs"), "unknown"),
]


@pytest.fixture
def world(dr, resolver, client, monkeypatch):
    """What the cases call and pass: the module's classes, a resolver and a few records."""
    return types.SimpleNamespace(
        dr=dr,
        client=client,
        monkeypatch=monkeypatch,
        resolver=resolver,
        PackageSpec=dr.PackageSpec,
        ResolvedPackage=dr.ResolvedPackage,
        DependencyResolver=dr.DependencyResolver,
        spec=dr.PackageSpec("a", "1"),
        blank=dr.ResolvedPackage.__new__(dr.ResolvedPackage),
        package=dr.ResolvedPackage(None),
        result=dr.ResolutionResult(True),
    )


def look_up(world, path):
    found = world
    for name in path.split("."):
        found = getattr(found, name)
    return found


def stand_in(world, value):
    return getattr(world, value.name) if isinstance(value, The) else value


@pytest.mark.parametrize("case", CASES)
def test_refused_call(world, client, client_factory, case):
    if case.given:
        case.given(world)
    function = look_up(world, case.function)
    args = [stand_in(world, value) for value in case.args]
    kwargs = {key: stand_in(world, value) for key, value in case.kwargs.items()}
    clients_made = list(client_factory.calls)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if case.awaited:
            coro = function(*args, **kwargs)
            with pytest.raises(case.exc) as excinfo:
                run(coro)
        else:
            with pytest.raises(case.exc) as excinfo:
                function(*args, **kwargs)
            assert client.calls == [] and client_factory.calls == clients_made
            assert vars(world.blank) == {}
    assert [str(w.message) for w in caught] == []
    if isinstance(case.message, re.Pattern):
        assert excinfo.type is case.exc and case.message.search(str(excinfo.value)), excinfo.value
    else:
        check_text(excinfo, case.exc, case.message, case.subclass)
