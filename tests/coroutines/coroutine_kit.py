"""Shared pieces of the coroutine tests: the module under test, its pure-Python
twin, fake clients and scripted inner awaitables, and the scenario recorder.

Every test runs against two columns: ``twin`` (the same methods written with
``async def``, i.e. the interpreter's own coroutines) and ``ours`` (the
extension's coroutine type). With VANTREL_COROUTINES_TWIN_ONLY=1 both columns
use the twin, which checks the expectations themselves on the running
interpreter before the extension exists.
"""

import asyncio
import gc
import importlib
import os
import sys
import types
import warnings
import weakref

import pytest

MODULE = "vantrel_master.business_layer.dependency_resolver"
TWIN_ONLY = os.environ.get("VANTREL_COROUTINES_TWIN_ONLY") == "1"
PY311 = sys.version_info >= (3, 11)
PY312 = sys.version_info >= (3, 12)

THROW3_DEPRECATED = (
    "the (type, exc, tb) signature of throw() is deprecated, "
    "use the single-arg signature instead."
)


def import_module_or_skip():
    """The extension module; skips the calling test module while it is not built."""
    if TWIN_ONLY:
        return None
    try:
        return importlib.import_module(MODULE)
    except ModuleNotFoundError as exc:
        # Only the absence of the package itself means "not built yet";
        # anything missing inside it is a real import failure.
        if exc.name is not None and MODULE.startswith(exc.name):
            pytest.skip(f"{MODULE} is not built", allow_module_level=True)
        raise


# ---------------------------------------------------------------------------
# The twin: the same coroutine methods as the interpreter would run them.
# The class name matches so that qualified names, reprs and warnings compare.


class DependencyResolver:
    def __init__(self, client):
        self.client = client

    async def _resolve_best_version(self, package_name, version_spec, extras=None):
        dist_version = self.client.check_specifier_in_dist(package_name, version_spec, extras)
        if dist_version:
            return (dist_version, True)
        if not version_spec.strip():
            latest = await self._get_latest_version(package_name)
            return (latest, False)
        raise AssertionError("the coroutine tests only use the first two branches")

    async def _get_latest_version(self, package_name):
        versions = await self._get_all_versions(package_name)
        if not versions:
            return None
        first = versions[0]
        if type(first) is str or first is None:
            return first
        raise TypeError(f"Expected str, got {type(first).__name__}")

    async def _get_all_versions(self, package_name):
        result = await self.client.get_versions(package_name)
        if type(result) is list or result is None:
            return result
        raise TypeError(f"Expected list, got {type(result).__name__}")


class FakeClient:
    """``get_versions`` returns whatever ``versions(name)`` builds."""

    def __init__(self, versions=None, dist=None):
        self.versions = versions
        self.dist = dist

    def get_versions(self, package_name):
        return self.versions(package_name)

    def check_specifier_in_dist(self, package_name, version_spec, extras):
        return self.dist


def resolver_factory(impl, dr):
    """A callable client -> resolver for the column ``impl``."""
    if impl == "twin" or dr is None:
        return DependencyResolver

    def make(client):
        resolver = dr.DependencyResolver(object())
        resolver.client = client
        return resolver

    return make


def call_method(resolver, method):
    """The coroutine of one of the three methods used here."""
    if method == "all":
        return resolver._get_all_versions("x")
    if method == "latest":
        return resolver._get_latest_version("x")
    if method == "best":
        return resolver._resolve_best_version("x", ">=1.0")
    if method == "best-latest":
        return resolver._resolve_best_version("x", " ")
    raise ValueError(method)


QUALNAMES = {
    "all": "DependencyResolver._get_all_versions",
    "latest": "DependencyResolver._get_latest_version",
    "best": "DependencyResolver._resolve_best_version",
    "best-latest": "DependencyResolver._resolve_best_version",
}


def trivial_tracer(frame, event, arg):
    return None


class Traced:
    """Context manager: a trivial ``sys.settrace`` tracer, or nothing."""

    def __init__(self, on):
        self.on = on

    def __enter__(self):
        self.saved = sys.gettrace()
        if self.on:
            sys.settrace(trivial_tracer)

    def __exit__(self, *exc):
        sys.settrace(self.saved)


# ---------------------------------------------------------------------------
# Tokens: objects whose identity must survive the trip through the coroutine.


class Token:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


A, B, X = Token("A"), Token("B"), Token("X")
VERSIONS = ["2.0", "1.0"]
E = ValueError("a result, not a raise")
SI = StopIteration("a StopIteration as a result")
TOKENS = {"A": A, "B": B, "X": X, "VERSIONS": VERSIONS, "E": E, "SI": SI}


def describe(exc):
    """``Type('message')``, with `` from <cause>`` and `` during <context>``."""
    text = f"{type(exc).__name__}({str(exc)!r})"
    if exc.__cause__ is not None:
        text += f" from {type(exc.__cause__).__name__}({str(exc.__cause__)!r})"
    if exc.__context__ is not None and exc.__context__ is not exc.__cause__:
        text += f" during {type(exc.__context__).__name__}({str(exc.__context__)!r})"
    return text


class Recorder:
    """State of one scenario run: the trace, named objects, the three targets."""

    def __init__(self, impl_factory, client_builder, method, dist=None):
        self.trace = []
        self.names = dict(TOKENS)
        self.cleanups = []
        self.dropping = False
        self.keep = []
        client = FakeClient(versions=lambda name: client_builder(self), dist=dist)
        self.coro = call_method(impl_factory(client), method)
        self._coro_ref = weakref.ref(self.coro)
        self.targets = {"c": self.coro}

    def outer(self):
        return self._coro_ref()

    def name(self, label, obj):
        self.names[label] = obj
        return obj

    def label(self, value):
        for label, obj in self.names.items():
            if obj is value:
                return label
        if value is None or isinstance(value, (bool, int)):
            return value
        if type(value) is str:
            return repr(value)
        if type(value) is tuple:
            return tuple(self.label(item) for item in value)
        return f"<{type(value).__name__}>"

    def log(self, *entry):
        self.trace.append(("inner",) + entry)

    def running(self):
        """cr_running of the outer coroutine, seen from inside an inner call."""
        coro = self.outer()
        return None if coro is None or self.dropping else coro.cr_running

    def target(self, on):
        if on not in self.targets:
            # "a": the awaiter; "w", "w2": native coroutines awaiting this one.
            self.targets[on] = self.coro.__await__() if on == "a" else wrap(self.coro)
        return self.targets[on]

    def state(self):
        awaiting = self.coro.cr_await
        if awaiting is None:
            return "-"
        label = self.label(awaiting)
        return label if isinstance(label, str) and not label.startswith("<") else "*"


async def wrap(coro):
    return await coro


# ---------------------------------------------------------------------------
# Steps of a scenario.


class Step:
    def __init__(self, on, op, args=(), handling=False):
        self.on, self.op, self.args, self.handling = on, op, args, handling

    def __repr__(self):
        return f"{self.on}.{self.op}{self.args}"


def send(value, on="c", handling=False):
    return Step(on, "send", (value,), handling)


def nxt(on="a"):
    return Step(on, "next")


def throw(*args, on="c", handling=False):
    return Step(on, "throw", args, handling)


def close(on="c"):
    return Step(on, "close")


def do(action):
    """Run ``action(recorder)`` between steps (e.g. complete a future)."""
    return Step(None, "do", (action,))


TB = Token("TB")  # stands for a fresh traceback object in throw() arguments


def fresh(arg):
    """Step arguments are shared by every run: copy exceptions, make tracebacks."""
    if arg is TB:
        try:
            raise KeyError("for its traceback")
        except KeyError as exc:
            return exc.__traceback__
    if isinstance(arg, BaseException):
        return type(arg)(*arg.args)
    return arg


def _call(rec, step):
    if step.op == "do":
        step.args[0](rec)
        return None
    target = rec.target(step.on)
    args = [fresh(a) for a in step.args]
    if step.op == "next":
        return next(target)
    return getattr(target, step.op)(*args)


def run_step(rec, step):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            if step.handling:
                try:
                    raise KeyError("caller")
                except KeyError:
                    value = _call(rec, step)
            else:
                value = _call(rec, step)
        except StopIteration as exc:
            entry = ("return", rec.label(exc.value))
        except BaseException as exc:  # GeneratorExit included: it is an outcome here
            entry = ("raise", describe(exc))
        else:
            if step.op == "do":
                entry = None
            elif step.op == "close":
                entry = ("close", rec.label(value))
            else:
                entry = ("yield", rec.label(value))
    if entry is not None:
        running = rec.coro.cr_running
        rec.trace.append(entry + (rec.state(),) + (("RUNNING",) if running else ()))
    for w in caught:
        rec.trace.append(("warn", w.category.__name__, str(w.message)))


def drop(rec):
    """Release every reference to the coroutine; record what finalisation does."""
    rec.trace.append(("drop",))
    rec.dropping = True
    unraisable = []
    saved_hook = sys.unraisablehook
    sys.unraisablehook = lambda u: unraisable.append(describe(u.exc_value))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            rec.targets.clear()
            rec.coro = None
            rec.names = dict(TOKENS)
            gc.collect()
            for obj in rec.keep:
                obj.close()
            rec.keep.clear()
            gc.collect()
    finally:
        sys.unraisablehook = saved_hook
    for w in caught:
        rec.trace.append(("warn", w.category.__name__, str(w.message)))
    for text in unraisable:
        rec.trace.append(("unraisable", text))
    rec.trace.append(("alive", rec.outer() is not None))
    for cleanup in rec.cleanups:
        cleanup()


def run_scenario(impl_factory, case, traced=False):
    with Traced(traced):
        rec = Recorder(impl_factory, case.client, case.method, case.dist)
        for step in case.steps:
            run_step(rec, step)
        drop(rec)
    return rec.trace


class Case:
    """``method``: "all", "latest", "best" (distribution answers ``dist``) or
    "best-latest" (blank specifier: three coroutines deep)."""

    def __init__(self, id, client, steps, expect, method="all", dist=None):
        self.id, self.client, self.steps, self.expect = id, client, steps, expect
        self.method, self.dist = method, dist

    def __repr__(self):
        return self.id


# ---------------------------------------------------------------------------
# Scripted inner awaitables. Each builder takes the recorder and returns what
# ``client.get_versions`` returns.


@types.coroutine
def bare_yield(value):
    """Yield ``value`` once; the await gives back what was sent."""
    return (yield value)


@types.coroutine
def suspend(rec, value):
    """Yield ``value`` once (a bare generator-based awaitable step)."""
    got = yield value
    rec.log("got", rec.label(got))
    return got


def native(*yields, result=VERSIONS):
    """An ``async def`` client call yielding ``yields`` then returning ``result``."""

    def build(rec):
        async def get_versions():
            try:
                for value in yields:
                    await suspend(rec, value)
            except BaseException as exc:
                rec.log("raised", describe(exc))
                raise
            return result

        return rec.name("INNER", get_versions())

    return build


def generator(*yields, result=VERSIONS):
    """A ``types.coroutine`` generator; its ``finally`` records the close."""

    def build(rec):
        @types.coroutine
        def get_versions():
            try:
                for value in yields:
                    got = yield value
                    rec.log("got", rec.label(got))
            except BaseException as exc:
                rec.log("raised", describe(exc))
                raise
            finally:
                rec.log("finally")
            return result

        return rec.name("INNER", get_versions())

    return build


class PlainIter:
    """An awaiter with ``__next__`` only: no send, throw or close."""

    def __init__(self, rec, yields, result, on_throw="raise", close_error=None, reenter=False):
        self.rec, self.yields, self.result = rec, list(yields), result
        self.on_throw, self.close_error, self.reenter = on_throw, close_error, reenter

    def __iter__(self):
        return self

    def _step(self):
        if self.reenter:
            self.reenter = False
            self._reenter()
        if self.yields:
            return self.yields.pop(0)
        raise StopIteration(self.result)

    def _reenter(self):
        coro = self.rec.outer()
        # Seen from inside its own step: running, and not (yet) awaiting anything.
        self.rec.log("re-state", coro.cr_running, self.rec.label(coro.cr_await))
        attempts = [
            ("send", lambda: coro.send(None)),
            ("throw", lambda: coro.throw(KeyError("re"))),
            ("close", lambda: coro.close()),
            ("await-send", lambda: coro.__await__().send(None)),
        ]
        for name, attempt in attempts:
            try:
                attempt()
            except BaseException as exc:
                self.rec.log("re-" + name, describe(exc), coro.cr_running)
            else:
                self.rec.log("re-" + name, "no error")

    def __next__(self):
        self.rec.log("next", self.rec.running())
        return self._step()


class SendIter(PlainIter):
    def send(self, value):
        self.rec.log("send", self.rec.label(value), self.rec.running())
        return self._step()


class FullIter(SendIter):
    def throw(self, *args):
        self.rec.log("throw", len(args), self.rec.label(args[0]), self.rec.running())
        if self.on_throw == "yield":
            return B
        if self.on_throw == "return":
            raise StopIteration(self.result)
        raise args[0] if isinstance(args[0], BaseException) else args[0]()

    def close(self):
        self.rec.log("close", self.rec.running())
        if self.close_error is not None:
            raise fresh(self.close_error)


class ThrowOnlyIter(PlainIter):
    """An awaiter with ``throw`` but no ``close``."""

    throw = FullIter.throw


def awaiting(iter_cls, *yields, result=VERSIONS, **options):
    """An object whose ``__await__`` returns an ``iter_cls`` awaiter."""

    def build(rec):
        it = rec.name("IT", iter_cls(rec, yields, result, **options))

        class Awaitable:
            def __await__(self):
                return it

        return Awaitable()

    return build


def await_generator(*yields, result=VERSIONS):
    """An object whose ``__await__`` is a plain generator function."""

    def build(rec):
        class Awaitable:
            def __await__(self):
                try:
                    for value in yields:
                        got = yield value
                        rec.log("got", rec.label(got))
                except BaseException as exc:
                    rec.log("raised", describe(exc))
                    raise
                finally:
                    rec.log("finally")
                return result

        return Awaitable()

    return build


def await_returns(make_value):
    """An object whose ``__await__`` returns ``make_value(rec)``."""

    def build(rec):
        value = make_value(rec)

        class Awaitable:
            def __await__(self):
                return value

        return Awaitable()

    return build


def raising(exc):
    """``get_versions`` itself raises ``exc`` (a fresh copy each run)."""

    def build(rec):
        raise fresh(exc)

    return build


def pending_future(rec):
    loop = asyncio.new_event_loop()
    rec.cleanups.append(loop.close)
    return rec.name("FUT", loop.create_future())


def already_suspended_native(rec):
    """A native coroutine that another caller already awaits (it is suspended)."""

    async def elsewhere():
        await suspend(rec, A)

    coro = elsewhere()
    coro.send(None)
    rec.keep.append(coro)
    return coro


def already_finished_native(rec):
    async def done():
        return VERSIONS

    coro = done()
    try:
        coro.send(None)
    except StopIteration:
        pass
    return coro


def kept(make):
    """``make(rec)``, closed explicitly at drop time (no never-awaited noise)."""

    def build(rec):
        obj = make(rec)
        rec.keep.append(obj)
        return obj

    return build

