"""Shared pieces of the hardening tests: the module, scripted collaborators,
a small synthetic index, and helpers to drive coroutines without an event loop.

Collaborators here answer from plain dictionaries. Every awaited call goes
through ``Gate``, which counts the await points of a run, can suspend once per
await (``pause``) and can cancel the running task at a chosen await.
"""

import asyncio
import gc
import importlib
import os
import types

import pytest
from hypothesis import HealthCheck, settings

MODULE = "vantrel_master.business_layer.dependency_resolver"


def import_module_or_skip():
    try:
        return importlib.import_module(MODULE)
    except ModuleNotFoundError as exc:
        if exc.name is not None and MODULE.startswith(exc.name):
            pytest.skip(f"{MODULE} is not built", allow_module_level=True)
        raise


dr = import_module_or_skip()

# Example counts: moderate by default, FUZZ_EXAMPLES raises them (make fuzz).
FUZZ_EXAMPLES = int(os.environ.get("FUZZ_EXAMPLES", "0") or 0)
settings.register_profile(
    "hardening",
    max_examples=FUZZ_EXAMPLES or 60,
    deadline=None,
    # The fixtures of these tests only patch the module the same way for every example.
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                           HealthCheck.function_scoped_fixture],
)
FUZZ = settings.get_profile("hardening")


def fuzz_settings(default_examples):
    """The hardening profile with `default_examples`, unless FUZZ_EXAMPLES is set."""
    return settings(FUZZ, max_examples=FUZZ_EXAMPLES or default_examples)


class SilentLogger:
    """Stands in for the module logger: records nothing, so loops stay flat."""

    def debug(self, message):
        pass

    info = warning = error = debug


class ListLogger:
    """Keeps (level, message) pairs."""

    def __init__(self):
        self.records = []

    def debug(self, message):
        self.records.append(("debug", message))

    def info(self, message):
        self.records.append(("info", message))

    def warning(self, message):
        self.records.append(("warning", message))

    def error(self, message):
        self.records.append(("error", message))


@types.coroutine
def pause():
    """One suspension, as an event loop's `sleep(0)` does, without needing a loop."""
    yield


class Gate:
    """Counts await points; optionally suspends at each, or cancels the task at one."""

    def __init__(self, pause=False, loop_yield=False, cancel_at=None):
        self.pause = pause
        self.loop_yield = loop_yield
        self.cancel_at = cancel_at
        self.count = 0
        self.active = 0  # collaborator coroutines entered and not yet left

    async def __call__(self):
        self.count += 1
        if self.count == self.cancel_at:
            asyncio.current_task().cancel()
        if self.loop_yield or self.cancel_at is not None:
            await asyncio.sleep(0)
        elif self.pause:
            await pause()


class Client:
    """Package index client answering from an `Index`.

    ``deps``: {(name, version): [record, ...]}, ``versions``: {name: [newest, ...]},
    ``dist``: {name: installed version}. A `Raise` value raises a new exception
    each time instead of answering.
    """

    def __init__(self, index, gate=None):
        self.index = index
        self.gate = gate or Gate()
        self.calls = 0

    async def _answer(self, value):
        self.gate.active += 1
        try:
            await self.gate()
            if isinstance(value, Raise):
                raise value.make()
            return value
        finally:
            self.gate.active -= 1

    async def get_dependencies(self, name, version):
        self.calls += 1
        records = self.index.deps.get((name, version))
        if isinstance(records, list):
            records = [dict(r) for r in records]
        return await self._answer(records)

    async def get_versions(self, name):
        self.calls += 1
        versions = self.index.versions.get(name)
        if isinstance(versions, list):
            versions = list(versions)
        return await self._answer(versions)

    def check_specifier_in_dist(self, name, version_spec, extras):
        self.calls += 1
        value = self.index.dist.get(name)
        if isinstance(value, Raise):
            raise value.make()
        return value


class Raise:
    """An answer that raises: a new exception per call, so no traceback piles up."""

    def __init__(self, kind, *args):
        self.kind = kind
        self.args = args

    def make(self):
        return self.kind(*self.args)


class Index:
    def __init__(self, deps=None, versions=None, dist=None):
        self.deps = deps or {}
        self.versions = versions or {}
        self.dist = dist or {}


class Cache:
    def __init__(self, paths=None):
        self.paths = paths or {}

    def get_cached_package(self, name, version, extras_key):
        value = self.paths.get((name, version))
        if isinstance(value, Raise):
            raise value.make()
        return value


def record(name, spec="", markers=None, extras=None):
    r = {"name": name, "version_spec": spec}
    if markers is not None:
        r["markers"] = markers
    if extras is not None:
        r["extras"] = extras
    return r


def sample_index():
    """A small graph with pins, ranges, extras, a conflict, a failure and a dist hit."""
    return Index(
        deps={
            ("app", "1.0"): [
                record("lib-a", ">=1.0"),
                record("Lib_B", "==2.0"),
                record("extra-only", "", markers="extra == 'speed'"),
                record("from-dist", ">=0"),
            ],
            ("web", "2.0"): [record("lib-a", "==1.0"), record("broken", "")],
            ("lib-a", "1.5"): [record("lib-c", "<3", extras=["x"])],
            ("Lib_B", "2.0"): [record("lib-c", "==1.0")],
            ("lib-c", "2.5"): [],
            ("broken", "0.1"): Raise(RuntimeError, "index unreachable"),
        },
        versions={
            "lib-a": ["1.5", "1.0", "0.9"],
            "Lib_B": ["2.0", "1.0"],
            "lib-c": ["3.0", "2.5", "1.0", "not a version"],
            "extra-only": ["1.0"],
            "broken": ["0.1"],
        },
        dist={"from-dist": "7.0"},
    )


def specs(*items):
    return [dr.PackageSpec(name, version, list(extras)) for name, version, *extras in items]


SAMPLE_REQUEST = (("app", "1.0", "speed"), ("web", "2.0"), ("APP", "1.0"), ("lib-a", "1.5"))


def make_resolver(client, cache=None):
    resolver = dr.DependencyResolver(object(), cache)
    resolver.client = client
    return resolver


def drive(coro, throw_at=None, exc=None):
    """Runs a coroutine to its end by sending None; returns its value.

    With `throw_at`=k, throws `exc` at the k-th suspension (1-based) instead.
    """
    step = 0
    while True:
        try:
            if throw_at is not None and step == throw_at:
                coro.throw(exc)
            else:
                coro.send(None)
        except StopIteration as stop:
            return stop.value
        step += 1


def summary(result):
    """A plain, comparable rendering of a ResolutionResult."""
    return (
        result.success,
        [
            (p.spec.name, p.spec.version, list(p.spec.extras or ()), p.spec.from_dist,
             p.path, p.is_direct, sorted(p.source))
            for p in result.packages
        ],
        [dict(c) for c in result.conflicts],
        list(result.errors),
    )


def live_coroutines(before=()):
    """Our coroutine objects still alive after a full collection, leaving out those in
    ``before`` (what earlier tests may still hold, e.g. through a kept exception)."""
    gc.collect()
    probe = dr.DependencyResolver.resolve(make_resolver(Client(Index())), [])
    kind = type(probe)
    probe.close()
    known = {id(o) for o in before} | {id(probe)}
    return [o for o in gc.get_objects() if type(o) is kind and id(o) not in known]


