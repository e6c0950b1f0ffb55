"""Reference-leak checks: every public operation, its error paths included, is
run many times; the reference counts of the objects passed in, the number of
objects the collector tracks and the memory that tracemalloc traces (our
coroutine frames are allocated through PyMem_Malloc, so they count) must stay
flat once the first runs have warmed caches up."""

import asyncio
import gc
import sys
import tracemalloc
import warnings

import pytest

from hardening_kit import (
    SAMPLE_REQUEST, Cache, Client, Gate, Index, Raise, dr, drive, make_resolver, record,
    sample_index, specs,
)

WARMUP = 20
RUNS = 200
# Per-run noise allowed: a leak of one object or one coroutine frame per run is far above.
OBJECT_SLACK = 5
MEMORY_SLACK = 8 * 1024


def expect(kind, action):
    try:
        action()
    except kind:
        return
    raise AssertionError(f"{kind.__name__} was not raised")


class FakeIndexClient:
    """Module global PackageIndexClient while these tests run: cheap to build."""

    def __init__(self, settings_manager):
        self.settings_manager = settings_manager


class RaisingIndexClient:
    def __init__(self, settings_manager):
        raise OSError("no index configured")


class Env:
    """The long-lived objects a scenario passes in; their counts are watched."""

    def __init__(self):
        self.index = sample_index()
        self.index.deps[("raiser", "1")] = Raise(ValueError, "bad metadata")
        self.index.deps[("interrupt", "1")] = Raise(KeyboardInterrupt)
        self.index.deps[("records", "1")] = [
            record("lib-a", ">=1.0", markers="extra == 'x'"),
            record("lib-c", "", extras=["y"]),
            record("Lib_B", "==2.0", markers="python_version < '3'"),
            record("lib-a", "<0"),
        ]
        self.index.deps[("keyless", "1")] = [{"name": "x"}]
        self.index.versions["tuple"] = ("1.0",)
        self.index.versions["intfirst"] = [1]
        self.client = Client(self.index, Gate(pause=True))
        self.cache = Cache({("web", "2.0"): "/cache/web", ("boom", "1"): Raise(OSError, "disk")})
        self.resolver = make_resolver(self.client, self.cache)
        self.request = specs(*SAMPLE_REQUEST)
        self.bad_request = [dr.PackageSpec(None, "1.0")]
        self.boom_request = specs(("boom", "1"))
        self.interrupt_request = specs(("interrupt", "1"))
        self.extras = ["x", "y"]
        self.settings = object()
        self.spec = dr.PackageSpec("Name", "1.0", ["b", "a"])
        self.other = dr.PackageSpec("name", "1.0", ["a", "b"])
        self.broken_spec = dr.PackageSpec(None, "1.0", [1, "a"])
        self.source = {"x"}

    def watched(self):
        return [self.index, self.client, self.cache, self.resolver, self.request,
                *self.request, self.bad_request, self.extras, self.settings, self.spec,
                self.other, self.broken_spec, self.source]


def cancelled_resolve(env):
    coro = env.resolver.resolve(env.request)
    expect(asyncio.CancelledError, lambda: drive(coro, throw_at=3, exc=asyncio.CancelledError()))


def dropped_resolve(env):
    coro = env.resolver.resolve(env.request)
    coro.send(None)
    coro.send(None)
    del coro  # finalised while suspended: closed through GeneratorExit


def dropped_unstarted(env):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        env.resolver.resolve(env.request)


def without_packaging(env):
    saved = dr.PACKAGING_AVAILABLE
    dr.PACKAGING_AVAILABLE = False
    try:
        drive(env.resolver._resolve_best_version("lib-a", "==1.0", env.extras))
        drive(env.resolver._resolve_best_version("lib-a", ">=1.0"))
    finally:
        dr.PACKAGING_AVAILABLE = saved


SCENARIOS = {
    # resolve
    "resolve": lambda env: drive(env.resolver.resolve(env.request)).to_dict(),
    "resolve, no cache": lambda env: drive(make_resolver(env.client).resolve(env.request)),
    "resolve, argument type": lambda env: expect(TypeError, lambda: env.resolver.resolve(tuple(env.request))),
    "resolve, argument count": lambda env: expect(TypeError, lambda: env.resolver.resolve(env.request, 1)),
    "resolve, keyword": lambda env: expect(TypeError, lambda: env.resolver.resolve(env.request, x=1)),
    "resolve, bad name": lambda env: expect(TypeError, lambda: drive(env.resolver.resolve(env.bad_request))),
    "resolve, raising cache": lambda env: expect(OSError, lambda: drive(env.resolver.resolve(env.boom_request))),
    "resolve, KeyboardInterrupt": lambda env: expect(
        KeyboardInterrupt, lambda: drive(env.resolver.resolve(env.interrupt_request))),
    "resolve, cancelled": cancelled_resolve,
    "resolve, dropped while suspended": dropped_resolve,
    "resolve, closed before start": lambda env: env.resolver.resolve(env.request).close(),
    "resolve, dropped before start": dropped_unstarted,
    "resolve, thrown before start": lambda env: expect(
        asyncio.CancelledError,
        lambda: env.resolver.resolve(env.request).throw(asyncio.CancelledError())),
    # dependency fetching
    "get_package_dependencies": lambda env: drive(
        env.resolver.get_package_dependencies("records", "1", env.extras)),
    "get_package_dependencies, from_dist": lambda env: drive(
        env.resolver.get_package_dependencies("records", "1", from_dist=1)),
    "get_package_dependencies, client raises": lambda env: expect(
        ValueError, lambda: drive(env.resolver.get_package_dependencies("raiser", "1"))),
    "get_package_dependencies, missing key": lambda env: expect(
        KeyError, lambda: drive(env.resolver.get_package_dependencies("keyless", "1"))),
    "get_package_dependencies, argument type": lambda env: expect(
        TypeError, lambda: env.resolver.get_package_dependencies("x", None)),
    "get_package_dependencies, cancelled": lambda env: expect(
        asyncio.CancelledError,
        lambda: drive(env.resolver.get_package_dependencies("records", "1", env.extras),
                      throw_at=2, exc=asyncio.CancelledError())),
    # version choice and listing
    "_resolve_best_version, ranges": lambda env: [
        drive(env.resolver._resolve_best_version(name, spec, env.extras))
        for name, spec in [("lib-a", ">=1.0"), ("lib-c", "<3"), ("lib-c", ">9"), ("from-dist", ""),
                           ("lib-a", " "), ("lib-a", "=>1"), ("none", ">=1")]],
    "_resolve_best_version, without packaging": without_packaging,
    "_resolve_best_version, listing of a wrong type": lambda env: expect(
        TypeError, lambda: drive(env.resolver._resolve_best_version("tuple", ">=1"))),
    "_resolve_best_version, argument type": lambda env: expect(
        TypeError, lambda: env.resolver._resolve_best_version("x", ">1", ("a",))),
    "_get_latest_version": lambda env: drive(env.resolver._get_latest_version("lib-a")),
    "_get_latest_version, wrong entry": lambda env: expect(
        TypeError, lambda: drive(env.resolver._get_latest_version("intfirst"))),
    "_get_all_versions": lambda env: drive(env.resolver._get_all_versions("lib-c")),
    # construction and names
    "DependencyResolver()": lambda env: dr.DependencyResolver(env.settings, env.cache),
    "DependencyResolver(), count": lambda env: expect(TypeError, lambda: dr.DependencyResolver()),
    "_normalize_name": lambda env: env.resolver._normalize_name("Some_Name.here--x"),
    "_normalize_name, refused": lambda env: [
        expect(TypeError, lambda: env.resolver._normalize_name(value))
        for value in (None, type("S", (str,), {})("x"), b"x")],
    # records
    "PackageSpec": lambda env: (hash(env.spec), env.spec == env.other, env.spec != env.other,
                                env.spec == 1, env.spec.to_dict(), repr(env.spec)),
    "PackageSpec, failures": lambda env: [
        expect(AttributeError, lambda: hash(env.broken_spec)),
        expect(TypeError, lambda: hash(dr.PackageSpec("a", "1", [1, "a"]))),
        expect(AttributeError, lambda: env.broken_spec == env.spec),
        expect(TypeError, lambda: dr.PackageSpec.__hash__()),
        expect(TypeError, lambda: env.spec.to_dict(1))],
    "ResolvedPackage": lambda env: dr.ResolvedPackage(
        env.spec, "/p", is_direct=env.extras, source=env.source).to_dict(),
    "ResolvedPackage, refused": lambda env: [
        expect(TypeError, lambda: dr.ResolvedPackage(env.spec, path=5)),
        expect(TypeError, lambda: dr.ResolvedPackage(env.spec, source=frozenset())),
        expect(TypeError, lambda: dr.ResolvedPackage(env.spec, bogus=1)),
        expect(AttributeError, lambda: dr.ResolvedPackage(env.settings).to_dict())],
    "ResolutionResult": lambda env: dr.ResolutionResult(
        True, [dr.ResolvedPackage(env.spec)]).to_dict(),
    "ResolutionResult, failures": lambda env: [
        expect(TypeError, lambda: dr.ResolutionResult(True, packages=5).to_dict()),
        expect(AttributeError, lambda: dr.ResolutionResult(True, [env.settings]).to_dict())],
}


@pytest.fixture(scope="module", autouse=True)
def interpreter_warm_up():
    """CPython 3.13 makes one allocation of about 2 MB, once per process, after some
    thousands of exceptions have passed through frames that C code added to their
    tracebacks. It is not ours and does not grow; provoke it before measuring."""
    spec = dr.PackageSpec(None, "1.0")
    for _ in range(6000):
        try:
            hash(spec)
        except AttributeError:
            pass


@pytest.fixture
def env(monkeypatch, silent_logger):
    monkeypatch.setattr(dr, "PackageIndexClient", FakeIndexClient)
    return Env()


def measure(run):
    """Runs `run` RUNS times after WARMUP runs; returns (object growth, memory growth)."""
    for _ in range(WARMUP):
        run()
    gc.collect()
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            run()
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(RUNS):
            run()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    gc.collect()
    return len(gc.get_objects()) - objects, after - before


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_operations_leave_nothing_behind(env, name):
    scenario = SCENARIOS[name]
    scenario(env)
    gc.collect()
    watched = env.watched()
    counts = [sys.getrefcount(o) for o in watched]
    object_growth, memory_growth = measure(lambda: scenario(env))
    assert [sys.getrefcount(o) for o in watched] == counts
    assert object_growth <= OBJECT_SLACK
    assert memory_growth <= MEMORY_SLACK
    # Nothing the runs touched was changed.
    assert [(s.name, s.version, s.extras) for s in env.request] == [
        (n, v, list(e)) for n, v, *e in SAMPLE_REQUEST]
    assert env.extras == ["x", "y"] and env.source == {"x"}


def test_construction_failures_leave_nothing_behind(env, monkeypatch):
    def construct():
        expect(OSError, lambda: dr.DependencyResolver(env.settings, env.cache))

    monkeypatch.setattr(dr, "PackageIndexClient", RaisingIndexClient)
    construct()
    counts = [sys.getrefcount(env.settings), sys.getrefcount(env.cache)]
    object_growth, memory_growth = measure(construct)
    monkeypatch.delattr(dr, "PackageIndexClient")
    object_growth_2, memory_growth_2 = measure(
        lambda: expect(NameError, lambda: dr.DependencyResolver(env.settings, env.cache)))
    assert [sys.getrefcount(env.settings), sys.getrefcount(env.cache)] == counts
    assert max(object_growth, object_growth_2) <= OBJECT_SLACK
    assert max(memory_growth, memory_growth_2) <= MEMORY_SLACK


def test_a_leaking_scenario_is_detected():
    """The measure itself: one kept object per run must show."""
    kept = []
    object_growth, memory_growth = measure(lambda: kept.append([]))
    assert object_growth >= RUNS and memory_growth > 0
