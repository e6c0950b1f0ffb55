"""The record classes: PackageSpec, ResolvedPackage and ResolutionResult."""

import dataclasses

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers.fakes import Boom


class Name:
    """A name-like object: `lower()` gives whatever the test wants."""

    def __init__(self, lowered):
        self.lowered = lowered

    def lower(self):
        if isinstance(self.lowered, BaseException):
            raise self.lowered
        return self.lowered


class Cmp:
    """Compares by returning a fixed object (or raising it)."""

    def __init__(self, result):
        self.result = result

    def __eq__(self, other):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    __hash__ = object.__hash__


# ---------------------------------------------------------------------------
# PackageSpec


class TestPackageSpecFields:
    def test_constructor_defaults_and_storage(self, dr):
        spec = dr.PackageSpec("Requests", "2.0")
        assert (spec.name, spec.version, spec.extras, spec.from_dist) == ("Requests", "2.0", [], False)
        assert type(spec.extras) is list
        # Every instance gets its own default list.
        assert dr.PackageSpec("a", "1").extras is not dr.PackageSpec("a", "1").extras

    def test_values_are_stored_unchanged_without_checks(self, dr):
        extras = ("x",)
        spec = dr.PackageSpec(name=1, version=None, extras=extras, from_dist="yes")
        assert spec.name == 1 and spec.version is None and spec.extras is extras and spec.from_dist == "yes"

    def test_repr(self, dr):
        spec = dr.PackageSpec("a", "1.0", ["x"], True)
        assert repr(spec) == "PackageSpec(name='a', version='1.0', extras=['x'], from_dist=True)"

    def test_dataclass_shape(self, dr):
        params = dr.PackageSpec.__dataclass_params__
        assert (params.init, params.repr, params.eq) == (True, True, True)
        assert (params.order, params.unsafe_hash, params.frozen) == (False, False, False)
        fields = dataclasses.fields(dr.PackageSpec)
        assert [f.name for f in fields] == ["name", "version", "extras", "from_dist"]
        assert fields[2].default_factory is list
        assert fields[3].default is False

    def test_mutable_unordered_and_own_hash_eq(self, dr):
        a, b = dr.PackageSpec("a", "1"), dr.PackageSpec("b", "1")
        a.version = "2"
        assert a.version == "2"
        assert hasattr(a, "__dict__")
        with pytest.raises(TypeError):
            a < b  # noqa: B015
        own = vars(dr.PackageSpec)
        assert own["__eq__"].__qualname__ == "PackageSpec.__eq__"
        assert own["__hash__"].__qualname__ == "PackageSpec.__hash__"
        assert "__ne__" not in own


EQUALITY_CASES = [
    # (first, second, equal)
    (("Requests", "1.0", []), ("requests", "1.0", []), True),
    (("typing-extensions", "1.0", []), ("typing_extensions", "1.0", []), False),
    (("a", "1.0", []), ("a", "1.0.0", []), False),
    (("a", "1.0", ["b", "a"]), ("a", "1.0", ["a", "b"]), True),
    (("a", "1.0", ["a", "a"]), ("a", "1.0", ["a"]), False),
    (("a", "1.0", ("b", "a")), ("a", "1.0", {"a", "b"}), True),
    (("ÄB", "1", []), ("äb", "1", []), True),
]


class TestPackageSpecIdentity:
    @pytest.mark.parametrize("first,second,equal", EQUALITY_CASES)
    def test_equality_table(self, dr, first, second, equal):
        a, b = dr.PackageSpec(*first), dr.PackageSpec(*second)
        assert (a == b) is equal
        assert (a != b) is (not equal)
        if equal:
            assert hash(a) == hash(b)
            assert len({a, b}) == 1

    def test_from_dist_plays_no_part(self, dr):
        a, b = dr.PackageSpec("a", "1", [], True), dr.PackageSpec("a", "1", [], False)
        assert a == b and hash(a) == hash(b)

    def test_hash_is_that_of_the_compared_values(self, dr):
        spec = dr.PackageSpec("Requests", "2.0", ["b", "a"])
        assert hash(spec) == hash(("requests", "2.0", ("a", "b")))
        spec.version = "3.0"
        assert hash(spec) == hash(("requests", "3.0", ("a", "b")))
        spec.extras.append("0")
        assert hash(spec) == hash(("requests", "3.0", ("0", "a", "b")))

    @pytest.mark.parametrize("other", [("a", "1", [], False), {"name": "a", "version": "1"}, None, 0])
    def test_other_types_compare_false(self, dr, other):
        spec = dr.PackageSpec("a", "1")
        assert (spec == other) is False
        assert (spec != other) is True
        assert spec.__eq__(other) is False

    def test_never_defers_to_the_other_operand(self, dr):
        class EqualsAll:
            def __eq__(self, other):
                return True

        spec = dr.PackageSpec("a", "1")
        assert (spec == EqualsAll()) is False
        assert (EqualsAll() == spec) is True

    def test_subclass_instances_compare(self, dr):
        class Sub(dr.PackageSpec):
            pass

        assert dr.PackageSpec("a", "1") == Sub("A", "1")

    def test_false_comparison_result_is_returned_as_is(self, dr):
        zero = []
        a = dr.PackageSpec(Name(Cmp(zero)), "1")
        b = dr.PackageSpec(Name("x"), "1")
        assert a.__eq__(b) is zero
        a = dr.PackageSpec("x", Cmp(0))
        assert a.__eq__(dr.PackageSpec("x", "1")) == 0 and type(a.__eq__(dr.PackageSpec("x", "1"))) is int
        # A true, non-bool result goes on to the next step.
        a = dr.PackageSpec(Name(Cmp("yes")), "1", ["b"])
        assert a.__eq__(dr.PackageSpec("q", "1", ["b"])) is True

    def test_later_attributes_are_not_read_after_a_false_step(self, dr):
        a = dr.PackageSpec("a", "1")
        b = dr.PackageSpec("b", "1")
        del b.version
        del b.extras
        assert (a == b) is False
        c = dr.PackageSpec("a", "2")
        del c.extras
        assert (a == c) is False

    @pytest.mark.parametrize(
        "make,exc",
        [
            (lambda dr: dr.PackageSpec(None, "1"), AttributeError),
            (lambda dr: dr.PackageSpec("a", "1", None), TypeError),
            (lambda dr: dr.PackageSpec("a", "1", [1, "x"]), TypeError),
            (lambda dr: dr.PackageSpec(Name(Boom("lower")), "1"), Boom),
        ],
        ids=["name-none", "extras-none", "unorderable-extras", "lower-raises"],
    )
    def test_failures_propagate_from_hash_and_eq(self, dr, make, exc):
        bad, good = make(dr), dr.PackageSpec("a", "1", ["x"])
        with pytest.raises(exc):
            hash(bad)
        with pytest.raises(exc):
            bad == good  # noqa: B015

    def test_unhashable_version(self, dr):
        with pytest.raises(TypeError):
            hash(dr.PackageSpec("a", ["1"]))

    def test_exceptions_from_comparisons_and_truth_propagate(self, dr):
        class Falsy:
            def __bool__(self):
                raise Boom("bool")

        a = dr.PackageSpec(Name(Cmp(Falsy())), "1")
        with pytest.raises(Boom, match="bool"):
            a == dr.PackageSpec("a", "1")  # noqa: B015
        a = dr.PackageSpec(Name(Cmp(Boom("eq"))), "1")
        with pytest.raises(Boom, match="eq"):
            a == dr.PackageSpec("a", "1")  # noqa: B015

        class BadHash:
            def __hash__(self):
                raise Boom("hash")

        with pytest.raises(Boom, match="hash"):
            hash(dr.PackageSpec("a", BadHash()))


def test_class_rebound_to_other_type(dr, monkeypatch):
    """`__eq__` tests against whatever PackageSpec names in the module at the time."""
    a, b = dr.PackageSpec("a", "1"), dr.PackageSpec("a", "1")

    class Other:
        name = "A"
        version = "1"
        extras = []

    monkeypatch.setattr(dr, "PackageSpec", Other)
    assert (a == b) is False
    assert (a == Other()) is True


small_text = st.text(alphabet="aAbB-_.1", max_size=4)


@given(
    n1=small_text, n2=small_text, v1=st.sampled_from(["1", "1.0"]), v2=st.sampled_from(["1", "1.0"]),
    e1=st.lists(st.sampled_from("ab"), max_size=3), e2=st.lists(st.sampled_from("ab"), max_size=3),
)
def test_equality_and_hash_model(dr, n1, n2, v1, v2, e1, e2):
    a, b = dr.PackageSpec(n1, v1, e1), dr.PackageSpec(n2, v2, e2)
    expected = n1.lower() == n2.lower() and v1 == v2 and sorted(e1) == sorted(e2)
    assert (a == b) is expected
    assert hash(a) == hash((n1.lower(), v1, tuple(sorted(e1))))


class TestPackageSpecToDict:
    def test_shape_and_identity(self, dr):
        spec = dr.PackageSpec("a", "1.0")
        d = spec.to_dict()
        assert list(d.items()) == [("name", "a"), ("version", "1.0"), ("extras", []), ("from_dist", False)]
        assert d["extras"] is spec.extras
        assert spec.to_dict() is not d

    @pytest.mark.parametrize("extras", [("b", "a"), {"a"}, None])
    def test_extras_of_any_kind_pass_unchanged(self, dr, extras):
        assert dr.PackageSpec("a", "1", extras).to_dict()["extras"] is extras

    def test_deleted_attribute(self, dr):
        spec = dr.PackageSpec("a", "1")
        del spec.from_dist  # falls back to the class default
        assert spec.to_dict()["from_dist"] is False
        del spec.version
        with pytest.raises(AttributeError):
            spec.to_dict()

    def test_self_binds_by_keyword_too(self, dr):
        spec = dr.PackageSpec("a", "1")
        assert dr.PackageSpec.to_dict(self=spec)["name"] == "a"
        assert spec.__eq__(other=dr.PackageSpec("A", "1")) is True


# ---------------------------------------------------------------------------
# ResolvedPackage


class TestResolvedPackage:
    def test_defaults(self, dr):
        spec = dr.PackageSpec("a", "1")
        rp = dr.ResolvedPackage(spec)
        assert rp.spec is spec and rp.path is None and rp.is_direct is False
        assert type(rp.source) is set and rp.source == set()
        assert rp.source is not dr.ResolvedPackage.source
        assert rp.source is not dr.ResolvedPackage(spec).source
        assert rp.is_error is False and "is_error" not in vars(rp)
        assert list(vars(rp)) == ["spec", "path", "is_direct", "source"]

    def test_class_attributes(self, dr):
        cls = dr.ResolvedPackage
        assert cls.path is None and cls.is_direct is False and cls.is_error is False
        assert type(cls.source) is set and cls.source == set()
        assert cls.source is cls.source

    def test_all_by_keyword(self, dr):
        spec, source = object(), {"x"}
        rp = dr.ResolvedPackage(source=source, is_direct=True, path="/p", spec=spec)
        assert (rp.spec, rp.path, rp.is_direct, rp.source) == (spec, "/p", True, source)
        assert rp.source is source

    @pytest.mark.parametrize("given,stored", [(1, True), ([], False), ("x", True), (0.0, False), (None, False)])
    def test_is_direct_takes_the_truth_value(self, dr, given, stored):
        assert dr.ResolvedPackage(None, None, given).is_direct is stored

    def test_source_is_kept_not_copied(self, dr):
        empty = set()
        rp = dr.ResolvedPackage(None, source=empty)
        assert rp.source is empty
        empty.add("later")
        assert rp.source == {"later"}

    @pytest.mark.parametrize("hook", ["property", "setattr", "slots"])
    def test_attributes_are_set_as_setattr_sets_them(self, dr, hook):
        seen = []
        if hook == "property":
            ns = {"path": property(lambda self: "read", lambda self, value: seen.append(("path", value)))}
        elif hook == "setattr":
            ns = {"__setattr__": lambda self, name, value: (seen.append((name, value)), object.__setattr__(self, name, value))}
        else:
            ns = {"__slots__": ("spec", "path", "is_direct", "source")}
        cls = type("Sub", (dr.ResolvedPackage,), ns)
        spec = dr.PackageSpec("a", "1")
        package = cls(spec, "/p", 1, None)
        assert (package.spec, package.is_direct, package.source) == (spec, True, set())
        if hook == "property":
            assert seen == [("path", "/p")] and package.path == "read" and "path" not in vars(package)
        elif hook == "setattr":
            assert [name for name, _ in seen] == ["spec", "path", "is_direct", "source"]
        else:
            assert package.path == "/p" and "path" not in vars(package)

    def test_identity_semantics(self, dr):
        spec = dr.PackageSpec("a", "1")
        a, b = dr.ResolvedPackage(spec), dr.ResolvedPackage(spec)
        assert a != b and a == a
        assert hash(a) == object.__hash__(a)
        assert type(a).__repr__ is object.__repr__

    def test_to_dict(self, dr):
        spec = dr.PackageSpec("a", "1", ["x"], True)
        rp = dr.ResolvedPackage(spec, "/cache/a", True, {"a"})
        d = rp.to_dict()
        assert list(d) == ["spec", "path", "is_direct", "from_dist"]
        assert d == {
            "spec": {"name": "a", "version": "1", "extras": ["x"], "from_dist": True},
            "path": "/cache/a",
            "is_direct": True,
            "from_dist": True,
        }
        assert d["spec"]["extras"] is spec.extras

    def test_to_dict_uses_the_specs_own_methods(self, dr):
        class Duck:
            from_dist = "dist-flag"

            def to_dict(self):
                return "spec-dict"

        d = dr.ResolvedPackage(Duck()).to_dict()
        assert d == {"spec": "spec-dict", "path": None, "is_direct": False, "from_dist": "dist-flag"}

    def test_to_dict_failures(self, dr):
        class NoFlag:
            def to_dict(self):
                return {}

        class Raising:
            from_dist = False

            def to_dict(self):
                raise Boom("to_dict")

        for spec, exc in [(object(), AttributeError), (NoFlag(), AttributeError), (Raising(), Boom)]:
            with pytest.raises(exc):
                dr.ResolvedPackage(spec).to_dict()


# ---------------------------------------------------------------------------
# ResolutionResult


class TestResolutionResult:
    def test_defaults_and_fresh_lists(self, dr):
        a, b = dr.ResolutionResult(True), dr.ResolutionResult(success=True)
        assert (a.success, a.packages, a.conflicts, a.errors) == (True, [], [], [])
        assert a.packages is not b.packages and a.conflicts is not b.conflicts and a.errors is not b.errors
        assert repr(a) == "ResolutionResult(success=True, packages=[], conflicts=[], errors=[])"

    def test_dataclass_shape(self, dr):
        params = dr.ResolutionResult.__dataclass_params__
        assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
            True, True, True, False, False, False,
        )
        fields = dataclasses.fields(dr.ResolutionResult)
        assert [f.name for f in fields] == ["success", "packages", "conflicts", "errors"]
        assert all(f.default_factory is list for f in fields[1:])

    def test_generated_equality_and_no_hash(self, dr):
        assert dr.ResolutionResult(True, [1], [], ["e"]) == dr.ResolutionResult(True, [1], [], ["e"])
        assert dr.ResolutionResult(True) != dr.ResolutionResult(False)
        assert dr.ResolutionResult(True).__eq__((True, [], [], [])) is NotImplemented
        assert dr.ResolutionResult.__hash__ is None
        with pytest.raises(TypeError):
            {dr.ResolutionResult(True)}  # noqa: B018

    def test_to_dict_of_empty_result(self, dr):
        result = dr.ResolutionResult(True)
        d = result.to_dict()
        assert list(d.items()) == [("success", True), ("packages", []), ("conflicts", []), ("errors", [])]
        assert d["packages"] is not result.packages
        assert d["conflicts"] is result.conflicts and d["errors"] is result.errors

    def test_to_dict_nests_packages_in_order(self, dr):
        first = dr.ResolvedPackage(dr.PackageSpec("a", "1"), None, True, {"a"})
        second = dr.ResolvedPackage(dr.PackageSpec("b", "2", ["x"]), "/b", False, {"a"})
        result = dr.ResolutionResult(False, [first, second], [{"package": "b"}], ["oops"])
        d = result.to_dict()
        assert d["packages"] == [first.to_dict(), second.to_dict()]
        assert d["packages"][1]["spec"]["extras"] is second.spec.extras
        assert d["success"] is False and d["conflicts"] is result.conflicts

    @pytest.mark.parametrize("packages", [(), iter([]), {}], ids=["tuple", "iterator", "dict"])
    def test_packages_may_be_any_iterable(self, dr, packages):
        assert dr.ResolutionResult(True, packages).to_dict()["packages"] == []

    def test_items_need_only_to_dict(self, dr):
        class Item:
            def __init__(self, n):
                self.n = n

            def to_dict(self):
                return self.n

        assert dr.ResolutionResult(True, (Item(1), Item(2))).to_dict()["packages"] == [1, 2]

    @pytest.mark.parametrize(
        "packages,exc",
        [
            (5, TypeError),
            ([object()], AttributeError),
            ([type("R", (), {"to_dict": lambda self: 1 // 0})()], ZeroDivisionError),
        ],
        ids=["not-iterable", "no-to_dict", "to_dict-raises"],
    )
    def test_to_dict_failures(self, dr, packages, exc):
        with pytest.raises(exc):
            dr.ResolutionResult(True, packages).to_dict()
