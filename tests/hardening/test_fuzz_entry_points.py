"""Fuzzing every public entry point with arbitrary objects: as arguments, spec
fields, dependency records, client and cache answers, and objects whose
__eq__, __hash__, __str__, __bool__, __lt__, lower, strip, get, __getitem__ or
iteration raise (BaseExceptions such as KeyboardInterrupt and CancelledError
included).

Properties: the interpreter survives; every exception that comes out is one
that the module names (TypeError, ValueError, KeyError, AttributeError,
NameError) or the very exception a collaborator raised; nothing passed in is
changed."""

import asyncio

import pytest
from hypothesis import given, strategies as st

from hardening_kit import ListLogger, SilentLogger, dr, fuzz_settings, pause

NAMED = (TypeError, ValueError, KeyError, AttributeError, NameError)


class Boom(Exception):
    pass


class BaseBoom(BaseException):
    pass


FAILURE_KINDS = [ValueError, KeyError, Boom, BaseBoom, KeyboardInterrupt, asyncio.CancelledError,
                 GeneratorExit]
HOOKS = ["eq", "hash", "str", "bool", "lt", "lower", "strip", "get", "getitem", "iter",
         "contains", "getattr", "await"]


class World:
    """What one example has handed out: the exceptions its collaborators raised."""

    def __init__(self):
        self.raised = []

    def fail(self, kind, what):
        exc = kind(f"{what} failed")
        self.raised.append(exc)
        raise exc


class Nasty:
    """An object whose chosen hooks raise; the others behave plainly."""

    world = None

    def __init__(self, failing, kind, truth):
        self.failing = failing
        self.kind = kind
        self.truth = truth

    def _hook(self, what):
        if what in self.failing:
            self.world.fail(self.kind, what)

    def __repr__(self):
        return f"Nasty({sorted(self.failing)}, {self.kind.__name__})"

    def __eq__(self, other):
        self._hook("eq")
        return self is other

    def __ne__(self, other):
        self._hook("eq")
        return self is not other

    def __hash__(self):
        self._hook("hash")
        return id(self) >> 4

    def __str__(self):
        self._hook("str")
        return "nasty"

    def __format__(self, spec):
        self._hook("str")
        return "nasty"

    def __bool__(self):
        self._hook("bool")
        return self.truth

    def __lt__(self, other):
        self._hook("lt")
        return id(self) < id(other)

    def lower(self):
        self._hook("lower")
        return "nasty"

    def strip(self):
        self._hook("strip")
        return "nasty"

    def get(self, key, default=None):
        self._hook("get")
        return default

    def __getitem__(self, key):
        self._hook("getitem")
        raise KeyError(key)

    def __iter__(self):
        self._hook("iter")
        return iter(())

    def __contains__(self, item):
        self._hook("contains")
        return False

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self._hook("getattr")
        raise AttributeError(name)

    def __await__(self):
        self._hook("await")
        yield from ()
        return None


nasties = st.builds(
    Nasty,
    st.frozensets(st.sampled_from(HOOKS), min_size=1, max_size=4),
    st.sampled_from(FAILURE_KINDS),
    st.booleans(),
)
texts = st.text(max_size=8)
versions = st.sampled_from(["1.0", "2.0", "1.0.0", "0.9", "2.0-1", "10", "latest", "", "1.0a1"])
specifiers = st.sampled_from(["", " ", ">=1.0", "==1.0", "<2", "=>1", "==1.0,<2", "!=1.0", "~=1.0",
                              ">=1.0,<2.0", "== 2.0"])
scalars = st.one_of(st.none(), st.booleans(), st.integers(-3, 3), texts, versions, specifiers,
                    st.binary(max_size=3), st.floats(allow_nan=False))
anything = st.recursive(
    st.one_of(scalars, nasties),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.tuples(inner, inner),
                            st.frozensets(scalars, max_size=3), st.sets(scalars, max_size=3),
                            st.dictionaries(texts, inner, max_size=3)),
    max_leaves=6,
)


def mostly(good, odd, one_in=5):
    """`odd` once in `one_in` draws, else `good`: well-formed inputs reach deeper code."""
    return st.integers(1, one_in).flatmap(lambda i: odd if i == 1 else good)


package_names = st.sampled_from(["a", "A", "b-c", "B_C", "d.e", "lib", "x"])
names = mostly(package_names, st.one_of(texts, anything))
extras_values = mostly(st.lists(st.sampled_from(["x", "y", "Security"]), max_size=3),
                       st.one_of(st.none(), anything))


@st.composite
def spec_objects(draw):
    kind = draw(st.sampled_from(["spec"] * 18 + ["nasty", "other"]))
    if kind == "nasty":
        return draw(nasties)
    if kind == "other":
        return draw(anything)
    return dr.PackageSpec(
        draw(mostly(package_names, st.one_of(texts, anything), one_in=12)),
        draw(mostly(versions, anything, one_in=12)),
        draw(extras_values),
        draw(mostly(st.booleans(), anything)),
    )


@st.composite
def records(draw):
    if draw(st.integers(0, 19)) == 0:
        return draw(anything)
    record = {"name": draw(mostly(package_names, st.one_of(texts, anything), one_in=15)),
              "version_spec": draw(mostly(specifiers, anything, one_in=15))}
    if draw(st.booleans()):
        record["markers"] = draw(mostly(
            st.sampled_from(["extra == 'x'", 'extra == "y"', "extra=='x'", "python_version < '3'",
                             "extra == 'x' or extra == 'y'", ""]), anything, one_in=15))
    if draw(st.booleans()):
        record["extras"] = draw(mostly(st.lists(st.sampled_from(["x", "y"]), max_size=2),
                                       st.one_of(st.none(), anything), one_in=15))
    if draw(st.integers(0, 19)) == 0:
        record.pop(draw(st.sampled_from(["name", "version_spec"])))
    return record


answers = {
    "get_dependencies": mostly(st.lists(records(), max_size=4), st.one_of(st.none(), anything)),
    "get_versions": mostly(st.lists(versions, max_size=4),
                           st.one_of(st.none(), st.lists(st.one_of(versions, anything), max_size=4),
                                     anything)),
    "check_specifier_in_dist": mostly(st.sampled_from([None, None, "", "7.0"]), anything),
    "get_cached_package": mostly(st.sampled_from([None, "", "/cache/p"]), anything, one_in=12),
}


class Collaborators:
    """A client and a cache whose every answer is drawn while the operation runs."""

    LIMIT = 25  # answers drawn per example; later calls answer "nothing"

    def __init__(self, data, world):
        self.data = data
        self.world = world
        self.calls = 0

    def _draw(self, what):
        self.calls += 1
        if self.calls > self.LIMIT:
            return None
        mode = self.data.draw(st.sampled_from(["answer"] * 10 + ["raise", "not awaitable"]),
                              label=f"{what} mode")
        if mode == "raise":
            self.world.fail(self.data.draw(st.sampled_from(FAILURE_KINDS)), what)
        return self.data.draw(answers[what], label=what), mode

    def _async(self, what):
        answer = self._draw(what)
        if answer is None:
            return _value(None, False)
        value, mode = answer
        if mode == "not awaitable":
            return value
        return _value(value, self.data.draw(st.booleans(), label="suspend"))

    def get_dependencies(self, name, version):
        return self._async("get_dependencies")

    def get_versions(self, name):
        return self._async("get_versions")

    def check_specifier_in_dist(self, name, version_spec, extras):
        answer = self._draw("check_specifier_in_dist")
        return None if answer is None else answer[0]

    def get_cached_package(self, name, version, extras_key):
        answer = self._draw("get_cached_package")
        return None if answer is None else answer[0]


async def _value(value, suspend):
    if suspend:
        await pause()
    return value


# --- the property --------------------------------------------------------------------


def snapshot(obj, depth=0, seen=None):
    """The state of `obj` by identity only: no __eq__, __hash__ or __str__ is called."""
    seen = set() if seen is None else seen
    if id(obj) in seen or depth > 4:
        return ("seen", id(obj))
    seen.add(id(obj))
    if type(obj) in (list, tuple):
        return (type(obj).__name__, id(obj), [snapshot(x, depth + 1, seen) for x in obj])
    if type(obj) is dict:
        return ("dict", id(obj), [(id(k), snapshot(v, depth + 1, seen)) for k, v in obj.items()])
    if type(obj) in (set, frozenset):
        return ("set", id(obj), sorted(id(x) for x in obj))
    if isinstance(obj, (dr.PackageSpec, dr.ResolvedPackage, dr.ResolutionResult)):
        return ("record", id(obj), [(k, snapshot(v, depth + 1, seen)) for k, v in vars(obj).items()])
    return ("object", id(obj))


def check_outcome(world, action, *inputs):
    """Runs `action`; the exception it ends with must be acceptable, the inputs unchanged."""
    before = [snapshot(x) for x in inputs]
    try:
        action()
    except NAMED:
        pass
    except RuntimeError as exc:
        # A collaborator's StopIteration turned into RuntimeError by a coroutine.
        assert isinstance(exc.__cause__, StopIteration) or exc.__cause__ in world.raised, exc
    except BaseException as exc:  # noqa: B902 - KeyboardInterrupt and friends included
        assert any(exc is raised for raised in world.raised), repr(exc)
    assert [snapshot(x) for x in inputs] == before


def run(coro):
    """Drives a coroutine to its end without an event loop."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


@pytest.fixture
def world(monkeypatch):
    w = World()
    monkeypatch.setattr(Nasty, "world", w)
    monkeypatch.setattr(dr, "logger", SilentLogger())
    return w


def new_world():
    w = World()
    Nasty.world = w
    return w


def make(data, world, cache=True):
    collaborators = Collaborators(data, world)
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.settings_manager = None
    resolver.package_cache = collaborators if cache else None
    resolver.client = collaborators
    return resolver


# --- entry points --------------------------------------------------------------------


well_formed_specs = st.builds(
    dr.PackageSpec, package_names, versions, st.lists(st.sampled_from(["x", "y"]), max_size=2),
    st.booleans())


@fuzz_settings(100)
@given(data=st.data(), request=st.lists(spec_objects(), max_size=5), cache=st.booleans())
def test_resolve(world, data, request, cache):
    check_resolve(data, request, cache)


@fuzz_settings(100)
@given(data=st.data(), request=st.lists(well_formed_specs, min_size=1, max_size=4),
       cache=st.booleans())
def test_resolve_well_formed_requests(world, data, request, cache):
    """Requests that pass the driver's own steps, so the collaborators' answers go deep."""
    check_resolve(data, request, cache)


def check_resolve(data, request, cache):
    w = new_world()
    resolver = make(data, w, cache)

    def action():
        result = run(resolver.resolve(request))
        assert type(result) is dr.ResolutionResult
        assert result.success == (not result.errors)
        result.to_dict()

    check_outcome(w, action, request, *request)


@fuzz_settings(100)
@given(data=st.data(), name=names, version=st.one_of(versions, anything), extras=extras_values,
       from_dist=st.one_of(st.booleans(), anything))
def test_get_package_dependencies(world, data, name, version, extras, from_dist):
    w = new_world()
    resolver = make(data, w)

    def action():
        coro = resolver.get_package_dependencies(name, version, extras, from_dist=from_dist)
        result = run(coro)
        assert type(result) is list
        assert all(type(s) is dr.PackageSpec for s in result)

    check_outcome(w, action, name, version, extras, from_dist)


@fuzz_settings(100)
@given(data=st.data(), name=names, spec=st.one_of(specifiers, anything), extras=extras_values,
       packaging=st.booleans())
def test_resolve_best_version(world, data, name, spec, extras, packaging):
    w = new_world()
    resolver = make(data, w)

    def action():
        version, from_dist = run(resolver._resolve_best_version(name, spec, extras))
        assert from_dist is True or from_dist is False

    saved = dr.PACKAGING_AVAILABLE
    dr.PACKAGING_AVAILABLE = packaging
    try:
        check_outcome(w, action, name, spec, extras)
    finally:
        dr.PACKAGING_AVAILABLE = saved


@fuzz_settings(60)
@given(data=st.data(), name=names, method=st.sampled_from(["_get_latest_version", "_get_all_versions"]))
def test_version_listing(world, data, name, method):
    w = new_world()
    resolver = make(data, w)

    def action():
        result = run(getattr(resolver, method)(name))
        allowed = str if method == "_get_latest_version" else list
        assert result is None or type(result) is allowed

    check_outcome(w, action, name)


@fuzz_settings(100)
@given(name=st.one_of(names, anything), version=anything, extras=anything, from_dist=anything,
       other=st.one_of(spec_objects(), anything))
def test_package_spec(world, name, version, extras, from_dist, other):
    w = new_world()
    spec = dr.PackageSpec(name, version, extras, from_dist)

    def action():
        for step in (lambda: hash(spec), lambda: spec == other, lambda: spec != other,
                     lambda: other == spec, spec.to_dict):
            try:
                step()
            except NAMED:
                pass

    check_outcome(w, action, spec, name, version, extras, from_dist, other)


@fuzz_settings(100)
@given(spec=st.one_of(spec_objects(), anything), path=anything, is_direct=anything, source=anything,
       packages=st.one_of(st.lists(st.one_of(spec_objects(), anything), max_size=3), anything),
       success=anything)
def test_resolution_records(world, spec, path, is_direct, source, packages, success):
    w = new_world()

    def action():
        try:
            package = dr.ResolvedPackage(spec, path, is_direct, source)
        except NAMED:
            package = dr.ResolvedPackage(spec)
        try:
            package.to_dict()
        except NAMED:
            pass
        result = dr.ResolutionResult(success, packages)
        result.to_dict()

    check_outcome(w, action, spec, path, is_direct, source, packages, success)


@fuzz_settings(60)
@given(data=st.data())
def test_argument_binding(world, data):
    """Arbitrary positional and keyword arguments for every function of the module."""
    w = new_world()
    resolver = make(data, w)
    targets = {
        "resolve": resolver.resolve, "get_package_dependencies": resolver.get_package_dependencies,
        "_resolve_best_version": resolver._resolve_best_version,
        "_get_latest_version": resolver._get_latest_version,
        "_get_all_versions": resolver._get_all_versions, "_normalize_name": resolver._normalize_name,
        "DependencyResolver": dr.DependencyResolver, "ResolvedPackage": dr.ResolvedPackage,
        "PackageSpec.__eq__": dr.PackageSpec.__eq__, "PackageSpec.to_dict": dr.PackageSpec.to_dict,
        "ResolutionResult.to_dict": dr.ResolutionResult.to_dict,
    }
    target = targets[data.draw(st.sampled_from(sorted(targets)))]
    args = data.draw(st.lists(anything, max_size=6))
    keywords = data.draw(st.dictionaries(
        st.sampled_from(["self", "name", "package_name", "version", "version_spec", "extras",
                         "from_dist", "package_specs", "spec", "path", "is_direct", "source",
                         "settings_manager", "package_cache", "other", "bogus"]),
        anything, max_size=3))

    def action():
        value = target(*args, **keywords)
        if hasattr(value, "close") and type(value).__name__ == "coroutine":
            value.close()

    check_outcome(w, action, args, keywords)


def test_logging_sees_only_finished_strings(monkeypatch):
    """With a recording logger: every message is exactly one str."""
    logger = ListLogger()
    monkeypatch.setattr(dr, "logger", logger)

    @fuzz_settings(40)
    @given(data=st.data(), request=st.lists(spec_objects(), max_size=4))
    def scenario(data, request):
        w = new_world()
        try:
            run(make(data, w).resolve(request))
        except BaseException:  # noqa: B902 - the other tests judge the exceptions
            pass

    scenario()
    assert all(type(message) is str for _, message in logger.records)
