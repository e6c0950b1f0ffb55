"""What a coroutine object shows to the code that holds it: names, repr,
protocol checks, weak references, the references it lets go of once closed,
and the traceback entry that names the method."""

import asyncio
import collections.abc
import gc
import inspect
import re
import traceback
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import coroutine_kit as kit
from coroutine_kit import PY311, PY312, FakeClient

dr = kit.import_module_or_skip()

METHODS = ["all", "latest", "best"]


def suspending_client(result=kit.VERSIONS):
    """get_versions awaits one bare yield, then returns ``result``."""

    async def get_versions(name):
        await kit.bare_yield(kit.A)
        return result

    return FakeClient(versions=get_versions, dist=None)


@pytest.fixture(params=["twin", "ours"])
def new_coroutine(request):
    """new_coroutine(method, client) -> a fresh coroutine; closed after the test."""
    factory = kit.resolver_factory(request.param, dr)
    made = []

    def new(method="all", client=None):
        coro = kit.call_method(factory(client or suspending_client()), method)
        made.append(coro)
        return coro

    yield new
    for coro in made:
        coro.close()


@pytest.mark.parametrize("method", METHODS)
def test_names_repr_and_type_name(new_coroutine, method):
    coro = new_coroutine(method)
    qualname = kit.QUALNAMES[method]
    assert coro.__qualname__ == qualname
    assert coro.__name__ == qualname.split(".")[1]
    assert re.fullmatch(rf"<coroutine object {re.escape(qualname)} at 0x[0-9a-fA-F]+>", repr(coro))
    assert type(coro).__name__ == "coroutine"


@settings(max_examples=30, deadline=None)
@given(text=st.text())
@pytest.mark.parametrize("impl", ["twin", "ours"])
def test_names_are_writable(impl, text):
    coro = kit.call_method(kit.resolver_factory(impl, dr)(suspending_client()), "all")
    try:
        coro.__name__ = text
        assert coro.__name__ == text
        assert coro.__qualname__ == "DependencyResolver._get_all_versions"
        coro.__qualname__ = text
        assert coro.__qualname__ == text
        assert re.fullmatch(rf"<coroutine object {re.escape(text)} at 0x[0-9a-fA-F]+>", repr(coro))
    finally:
        coro.close()


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
@pytest.mark.parametrize("bad", [5, None, b"bytes", "delete"])
def test_names_refuse_non_strings(new_coroutine, attr, bad):
    coro = new_coroutine()
    with pytest.raises(TypeError) as info:
        if bad == "delete":
            delattr(coro, attr)
        else:
            setattr(coro, attr, bad)
    assert str(info.value) == f"{attr} must be set to a string object"
    assert getattr(coro, attr) in ("_get_all_versions", "DependencyResolver._get_all_versions")


def test_recognised_as_a_coroutine(new_coroutine):
    coro = new_coroutine()
    assert asyncio.iscoroutine(coro)
    assert isinstance(coro, collections.abc.Coroutine)
    assert isinstance(coro, collections.abc.Awaitable)
    assert inspect.isawaitable(coro)
    assert not isinstance(coro, collections.abc.Iterable)
    awaiter = coro.__await__()
    assert iter(awaiter) is awaiter
    assert isinstance(awaiter, collections.abc.Generator)


def test_not_iterable(new_coroutine):
    coro = new_coroutine()
    with pytest.raises(TypeError, match=r"^'coroutine' object is not iterable$"):
        iter(coro)
    with pytest.raises(TypeError, match=r"^'coroutine' object is not iterable$"):
        for _ in coro:
            pass


def test_state_attributes(new_coroutine):
    coro = new_coroutine()
    seen = [(coro.cr_running, coro.cr_await is None, getattr(coro, "cr_suspended", None))]
    assert coro.send(None) is kit.A
    seen.append((coro.cr_running, coro.cr_await is None, getattr(coro, "cr_suspended", None)))
    coro.close()
    seen.append((coro.cr_running, coro.cr_await is None, getattr(coro, "cr_suspended", None)))
    if PY311:
        assert seen == [(False, True, False), (False, False, True), (False, True, False)]
    else:
        assert [s[:2] for s in seen] == [(False, True), (False, False), (False, True)]


def _finish_by_running(coro):
    assert coro.send(None) is kit.A
    with pytest.raises(StopIteration):
        coro.send(None)


def _close_suspended(coro):
    coro.send(None)
    coro.close()


def _throw_suspended(coro):
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))


def _throw_created(coro):
    with pytest.raises(KeyError):
        coro.throw(KeyError("k"))


def _close_created(coro):
    coro.close()


@pytest.mark.parametrize(
    "finish",
    [_finish_by_running, _close_suspended, _throw_suspended, _throw_created, _close_created],
    ids=["run", "close-suspended", "throw-suspended", "throw-created", "close-created"],
)
@pytest.mark.parametrize("method", ["all", "latest"])
@pytest.mark.parametrize("impl", ["twin", "ours"])
def test_closed_coroutine_lets_go_of_its_references(impl, method, finish):
    """Once closed, the bound resolver and the inner awaiter are released while
    the coroutine itself is still referenced; the coroutine then dies with its
    last reference, without waiting for the cycle collector."""
    awaited = []

    class Awaitable:
        def __await__(self):
            yield kit.A
            return kit.VERSIONS

    def get_versions(name):
        awaited.append(Awaitable())
        return awaited[-1]

    resolver = kit.resolver_factory(impl, dr)(FakeClient(versions=get_versions))
    coro = kit.call_method(resolver, method)
    resolver_ref = weakref.ref(resolver)
    del resolver
    gc.disable()
    try:
        assert resolver_ref() is not None  # held by the coroutine while it can run
        finish(coro)
        inner_refs = [weakref.ref(a) for a in awaited]
        del awaited[:]
        # From 3.12 a coroutine closed before it started keeps its arguments
        # until it dies; either is fine there.
        if not (finish is _close_created and PY312):
            assert resolver_ref() is None
        assert all(ref() is None for ref in inner_refs)
        coro_ref = weakref.ref(coro)
        assert coro_ref() is coro
        del coro
        assert coro_ref() is None
    finally:
        gc.enable()


def _raising_client(kind):
    if kind == "client":

        async def get_versions(name):
            raise KeyError("from the client")

        return FakeClient(versions=get_versions)
    if kind == "result-type":

        async def get_versions(name):
            await asyncio.sleep(0)
            return ("2.0",)

        return FakeClient(versions=get_versions)
    if kind == "not-awaitable":
        return FakeClient(versions=lambda name: 5)
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["client", "result-type", "not-awaitable"])
@pytest.mark.parametrize("method", ["all", "latest"])
def test_traceback_names_the_method(new_coroutine, kind, method):
    async def main():
        return await new_coroutine(method, _raising_client(kind))

    with pytest.raises((KeyError, TypeError)) as info:
        asyncio.run(main())
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    wanted = {"_get_all_versions", "DependencyResolver._get_all_versions"}
    assert wanted & set(names), names
    if method == "latest":
        assert {"_get_latest_version", "DependencyResolver._get_latest_version"} & set(names), names
