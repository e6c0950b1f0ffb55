"""The coroutines driven by real event loops: asyncio (its C Task steps them
through the send slot), uvloop, and trio (which resumes with values)."""

import asyncio
import gc
import warnings

import pytest

import coroutine_kit as kit
from coroutine_kit import PY311, PY312, FakeClient

dr = kit.import_module_or_skip()


@pytest.fixture(params=["twin", "ours"])
def factory(request):
    return kit.resolver_factory(request.param, dr)


@pytest.fixture(params=["asyncio", "uvloop"])
def run(request):
    """run(main_coroutine_function) on a fresh loop of the given kind."""
    if request.param == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        new_loop = uvloop.new_event_loop
    else:
        new_loop = asyncio.new_event_loop

    def run(main, task_factory=None):
        if task_factory is not None and request.param == "uvloop":
            pytest.skip("task factories of this uvloop and asyncio need not agree")
        loop = new_loop()
        if task_factory is not None:
            loop.set_task_factory(task_factory)
        try:
            return loop.run_until_complete(main())
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    return run


def sleeping_client(result=kit.VERSIONS, sleeps=2, log=None, name="c", dist=None):
    """get_versions yields to the loop ``sleeps`` times, then returns ``result``."""

    async def get_versions(package_name):
        for i in range(sleeps):
            if log is not None:
                log.append((name, i))
            await asyncio.sleep(0)
        return result

    return FakeClient(versions=get_versions, dist=dist)


def forever_client(events):
    """get_versions awaits a future nobody completes; records how it ends."""

    async def get_versions(package_name):
        fut = asyncio.get_running_loop().create_future()
        events.append(fut)
        try:
            await fut
        except asyncio.CancelledError:
            events.append("cancelled")
            raise

    return FakeClient(versions=get_versions)


RESULTS = [
    ("all", {}, kit.VERSIONS),
    ("all", {"result": None}, None),
    ("latest", {}, "2.0"),
    ("best", {"dist": "1.0"}, ("1.0", True)),
    ("best", {"dist": kit.E}, (kit.E, True)),
    ("best", {"dist": kit.SI}, (kit.SI, True)),
    ("best-latest", {}, ("2.0", False)),
]


@pytest.mark.parametrize("traced", [False, True], ids=["untraced", "traced"])
@pytest.mark.parametrize("how", ["as-task", "awaited"])
@pytest.mark.parametrize("method, client_args, expected", RESULTS)
def test_results_arrive_unchanged(factory, run, how, method, client_args, expected, traced):
    resolver = factory(sleeping_client(**client_args))

    async def awaited():
        return await kit.call_method(resolver, method)

    with kit.Traced(traced):
        if how == "as-task":
            got = run(lambda: kit.call_method(resolver, method))
        else:
            got = run(awaited)
    assert same(got, expected)


def same(got, expected):
    """Equal tuples of the very objects expected (strings compare by value)."""
    if type(expected) is tuple:
        return type(got) is tuple and len(got) == len(expected) and all(map(same, got, expected))
    if type(expected) is str:
        return type(got) is str and got == expected
    return got is expected


def test_asyncio_run_returns_the_tuple(factory):
    resolver = factory(FakeClient(dist="1.0"))
    assert asyncio.run(resolver._resolve_best_version("x", ">=1")) == ("1.0", True)


def test_gather_interleaves(factory, run):
    log = []
    coros = [
        factory(sleeping_client(result=[name], log=log, name=name))._get_all_versions("x")
        for name in ("a", "b", "c")
    ]

    async def main():
        return await asyncio.gather(*coros)

    assert run(main) == [["a"], ["b"], ["c"]]
    assert log == [("a", 0), ("b", 0), ("c", 0), ("a", 1), ("b", 1), ("c", 1)]


def test_exception_from_the_client_reaches_the_task(factory, run):
    async def get_versions(name):
        await asyncio.sleep(0)
        raise LookupError("index unreachable")

    async def main():
        task = asyncio.ensure_future(factory(FakeClient(versions=get_versions))._get_latest_version("x"))
        with pytest.raises(LookupError, match="^index unreachable$"):
            await task
        return task

    assert run(main).done()


def test_wait_for_timeout_cancels_the_inner_await(factory, run):
    events = []
    coro = factory(forever_client(events))._get_all_versions("x")

    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(coro, timeout=0.01)

    run(main)
    assert events[1:] == ["cancelled"]
    assert events[0].cancelled()
    assert coro.cr_await is None
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


def test_cancel_while_suspended(factory, run):
    events = []
    coro = factory(forever_client(events))._get_latest_version("x")

    async def main():
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        assert coro.cr_await is not None
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    assert run(main).cancelled()
    assert events[1:] == ["cancelled"]
    assert events[0].cancelled()


def test_cancel_before_first_step(factory, run):
    """asyncio throws into a coroutine that never ran: it closes without
    running its body and without a never-awaited warning."""
    calls = []
    client = FakeClient(versions=lambda name: calls.append(name))

    async def main():
        task = asyncio.ensure_future(factory(client)._get_all_versions("x"))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(main)
        gc.collect()
    assert calls == []
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == []


@pytest.mark.skipif(not PY311, reason="asyncio.timeout and TaskGroup arrived in 3.11")
def test_timeout_and_task_group(factory, run):
    events = []

    async def main():
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.01):
                await factory(forever_client(events))._get_all_versions("x")
        assert events[1:] == ["cancelled"]

        with pytest.raises(ExceptionGroup) as info:  # noqa: F821 - builtin from 3.11
            async with asyncio.TaskGroup() as group:
                group.create_task(factory(forever_client(events))._get_latest_version("x"))
                group.create_task(factory(sleeping_client(result=("2.0",)))._get_all_versions("x"))
        return info.value

    group_error = run(main)
    assert [(type(e), str(e)) for e in group_error.exceptions] == [(TypeError, "Expected list, got tuple")]
    assert events[3:] == ["cancelled"]


@pytest.mark.skipif(not PY312, reason="eager_task_factory arrived in 3.12")
def test_eager_task_factory(factory, run):
    async def main():
        done_at_once = asyncio.get_running_loop().create_task(
            factory(FakeClient(versions=lambda name: _ready(kit.VERSIONS)))._get_latest_version("x")
        )
        suspended = asyncio.get_running_loop().create_task(factory(sleeping_client())._get_latest_version("x"))
        states = (done_at_once.done(), suspended.done())
        return states, done_at_once.result(), await suspended

    assert run(main, task_factory=asyncio.eager_task_factory) == ((True, False), "2.0", "2.0")


async def _ready(value):
    return value


# --- trio ------------------------------------------------------------------------


@pytest.fixture
def trio():
    return pytest.importorskip("trio")


def trio_client(trio, result=kit.VERSIONS, sleeps=2):
    async def get_versions(package_name):
        for _ in range(sleeps):
            await trio.sleep(0)
        return result

    return FakeClient(versions=get_versions)


@pytest.mark.parametrize("traced", [False, True], ids=["untraced", "traced"])
def test_trio_runs_the_coroutines(factory, trio, traced):
    resolver = factory(trio_client(trio))

    async def main():
        results = []

        async def collect(method):
            results.append(await kit.call_method(resolver, method))

        async with trio.open_nursery() as nursery:
            nursery.start_soon(collect, "all")
            nursery.start_soon(collect, "best-latest")
        return results

    with kit.Traced(traced):
        assert trio.run(resolver._get_latest_version, "x") == "2.0"
        assert trio.run(resolver._get_all_versions, "x") is kit.VERSIONS
        assert sorted(map(repr, trio.run(main))) == sorted(map(repr, [kit.VERSIONS, ("2.0", False)]))


def test_trio_cancellation_and_errors(factory, trio):
    cancelled = []

    async def sleep_forever(name):
        try:
            await trio.sleep_forever()
        except trio.Cancelled:
            cancelled.append(name)
            raise

    async def main():
        with trio.CancelScope() as scope:
            async with trio.open_nursery() as nursery:
                nursery.start_soon(factory(FakeClient(versions=sleep_forever))._get_latest_version, "x")
                await trio.sleep(0)
                scope.cancel()
        assert scope.cancelled_caught
        with pytest.raises(TypeError, match="^Expected list, got tuple$"):
            await factory(trio_client(trio, result=("2.0",)))._get_latest_version("x")

    trio.run(main)
    assert cancelled == ["x"]
