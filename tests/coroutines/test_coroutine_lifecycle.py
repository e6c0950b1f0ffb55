"""Finalisation: the never-awaited warning, closing a coroutine dropped while
suspended, errors reported as unraisable, pending exceptions left alone, and
collection of suspended coroutines caught in reference cycles."""

import asyncio
import gc
import sys
import types
import warnings
import weakref

import pytest

import coroutine_kit as kit
from coroutine_kit import FakeClient

dr = kit.import_module_or_skip()


@pytest.fixture(params=["twin", "ours"])
def factory(request):
    return kit.resolver_factory(request.param, dr)


@pytest.fixture
def unraisable():
    seen = []
    saved = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    yield seen
    sys.unraisablehook = saved


def closing_generator(events):
    """A generator-based inner awaitable whose ``finally`` records the close."""

    @types.coroutine
    def get_versions(name):
        try:
            yield kit.A
        except GeneratorExit:
            events.append("GeneratorExit")
            raise
        finally:
            events.append("finally")
        return kit.VERSIONS

    return get_versions


@pytest.mark.parametrize("rename", [None, "Renamed.coroutine"])
@pytest.mark.parametrize("method", ["all", "latest", "best"])
def test_never_awaited_warning(factory, method, rename):
    coro = kit.call_method(factory(FakeClient()), method)
    if rename:
        coro.__qualname__ = rename
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
        gc.collect()
    qualname = rename or kit.QUALNAMES[method]
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, f"coroutine '{qualname}' was never awaited")
    ]


def test_never_awaited_warning_turned_error_is_unraisable(factory, unraisable):
    coro = factory(FakeClient())._get_all_versions("x")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        del coro
        gc.collect()
    assert [(type(e), str(e)) for e in unraisable] == [
        (RuntimeWarning, "coroutine 'DependencyResolver._get_all_versions' was never awaited")
    ]


@pytest.mark.parametrize("method", ["all", "latest", "best-latest"])
def test_dropped_while_suspended_closes_inner_awaitable(factory, method):
    events = []
    coro = kit.call_method(factory(FakeClient(versions=closing_generator(events))), method)
    assert coro.send(None) is kit.A
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del coro
    assert events == ["GeneratorExit", "finally"]
    assert caught == []


def test_finaliser_leaves_a_propagating_exception_alone(factory):
    """A suspended coroutine released while an exception unwinds the caller's
    frame runs its close (Python code) without disturbing that exception."""
    events = []
    resolver = factory(FakeClient(versions=closing_generator(events)))

    def started():
        coro = resolver._get_latest_version("x")
        coro.send(None)
        return coro

    def consume(*args):
        raise AssertionError("not reached")

    with pytest.raises(ZeroDivisionError) as info:
        consume(started(), 1 / 0)
    assert events == ["GeneratorExit", "finally"]
    assert info.value.__context__ is None


def test_finaliser_leaves_a_handled_exception_alone(factory, unraisable):
    events = []
    resolver = factory(FakeClient(versions=closing_generator(events)))
    suspended = resolver._get_all_versions("x")
    suspended.send(None)
    unstarted = resolver._get_all_versions("x")
    try:
        raise KeyError("handled")
    except KeyError as handled:
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            del suspended, unstarted
        assert sys.exc_info()[1] is handled
    assert events == ["GeneratorExit", "finally"]
    assert unraisable == []


def test_suspended_coroutine_in_a_cycle_is_collected(factory):
    """coroutine -> inner awaitable -> coroutine: only the collector can free it,
    and only if the coroutine reports the inner awaitable it holds."""
    events = []

    def make_cycle():
        holder = []

        @types.coroutine
        def get_versions(name):
            keep = holder  # the inner frame references the coroutine through holder
            try:
                yield kit.A
            finally:
                events.append(("closed", len(keep)))
            return kit.VERSIONS

        coro = factory(FakeClient(versions=get_versions))._get_latest_version("x")
        holder.append(coro)
        coro.send(None)
        return weakref.ref(coro)

    ref = make_cycle()
    assert ref() is not None
    gc.collect()
    assert ref() is None
    assert events == [("closed", 1)]


@pytest.mark.parametrize("loop_factory", ["asyncio", "uvloop"])
def test_pending_task_cycle_is_collected(factory, loop_factory):
    """Task -> coroutine -> awaiter -> Future -> Task's wake-up -> Task."""
    new_loop = _loop_factory(loop_factory)
    events = []
    reports = []

    async def get_versions(name):
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            events.append("finally")

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx["message"]))
        task = asyncio.ensure_future(factory(FakeClient(versions=get_versions))._get_latest_version("x"))
        await asyncio.sleep(0)
        assert not task.done()
        ref = weakref.ref(task.get_coro())
        del task
        gc.collect()
        return ref

    loop = new_loop()
    try:
        ref = loop.run_until_complete(main())
    finally:
        loop.close()
    assert ref() is None
    assert reports == ["Task was destroyed but it is pending!"]
    assert events == ["finally"]


def _loop_factory(kind):
    if kind == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        return uvloop.new_event_loop
    return asyncio.new_event_loop
