"""One resolution driven by asyncio, by uvloop and by trio, and cancelled halfway.

Only the client knows which event loop runs it: the resolver's coroutines are driven by
whatever awaits them. Each driver must give the same result, and a cancellation while a
client call is pending must propagate out of `resolve` and leave nothing running.
"""

import asyncio
import gc
import weakref

import pytest

GRAPH = {
    ("app", "1.0"): [
        {"name": "web", "version_spec": ">=2.0"},
        {"name": "db", "version_spec": "==1.5"},
        {"name": "extra-only", "version_spec": "", "markers": 'extra == "cli"'},
    ],
    ("web", "2.1"): [{"name": "db", "version_spec": "<2"}, {"name": "Template_Lib", "version_spec": ""}],
    ("db", "1.5"): [{"name": "driver", "version_spec": "~=3.0"}],
    ("template-lib", "0.9"): [],
    ("driver", "3.4"): [],
}
VERSIONS = {
    "web": ["2.1", "2.0", "1.9"],
    "db": ["1.6", "1.5"],
    "Template_Lib": ["0.9", "0.8"],
    "driver": ["4.0", "3.4", "3.0"],
}
EXPECTED = [("app", "1.0", True), ("web", "2.1", False), ("db", "1.5", False),
            ("Template_Lib", "0.9", False), ("driver", "3.4", False)]


class LoopClient:
    """Answers from the graph after yielding to its own event loop once per call."""

    def __init__(self, pause, block_at=None):
        self.pause = pause  # an awaitable factory of the driving library
        self.block_at = block_at  # call number that waits until cancelled
        self.calls = []
        self.pending = 0
        self.blocked = None

    def check_specifier_in_dist(self, name, spec, extras):
        return None

    async def _answer(self, value):
        self.calls.append(value)
        self.pending += 1
        try:
            await self.pause()
            if self.block_at is not None and len(self.calls) == self.block_at:
                self.blocked = "waiting"
                while True:
                    await self.pause(1000)
            return value
        finally:
            self.pending -= 1
            if self.blocked == "waiting":
                self.blocked = "cancelled"

    async def get_dependencies(self, name, version):
        return await self._answer(GRAPH.get((name.lower(), version), []))

    async def get_versions(self, name):
        return await self._answer(VERSIONS.get(name, []))


def summary(result):
    return [(p.spec.name, p.spec.version, p.is_direct) for p in result.packages]


@pytest.fixture
def resolver_with(dr, monkeypatch):
    monkeypatch.setattr(dr, "logger", type("Quiet", (), {"__getattr__": lambda s, n: (lambda m: None)})())

    def make(client):
        resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
        resolver.client = client
        resolver.package_cache = None
        return resolver

    return make


def asyncio_pause(seconds=0):
    return asyncio.sleep(seconds)


def run_on(driver, coro_factory):
    if driver == "asyncio":
        return asyncio.run(coro_factory())
    if driver == "uvloop":
        uvloop = pytest.importorskip("uvloop")
        loop = uvloop.new_event_loop()
        try:
            return loop.run_until_complete(coro_factory())
        finally:
            loop.close()
    trio = pytest.importorskip("trio")
    return trio.run(coro_factory)


def pause_for(driver):
    if driver == "trio":
        import trio

        return lambda seconds=0: trio.sleep(seconds)
    return asyncio_pause


@pytest.mark.parametrize("driver", ["asyncio", "uvloop", "trio"])
def test_the_same_resolution_under_every_driver(dr, resolver_with, driver):
    if driver == "trio":
        pytest.importorskip("trio")
    client = LoopClient(pause_for(driver))
    resolver = resolver_with(client)
    result = run_on(driver, lambda: resolver.resolve([dr.PackageSpec("app", "1.0")]))
    assert summary(result) == EXPECTED
    assert result.success and result.errors == []
    assert client.pending == 0


@pytest.mark.parametrize("block_at", [1, 3, 6])
def test_cancelling_asyncio_halfway(dr, resolver_with, block_at):
    client = LoopClient(asyncio_pause, block_at=block_at)
    resolver = resolver_with(client)
    watched = []

    async def main():
        coro = resolver.resolve([dr.PackageSpec("app", "1.0")])
        watched.append(weakref.ref(coro))
        task = asyncio.ensure_future(coro)
        for _ in range(1000):
            if client.blocked == "waiting" or task.done():
                break
            await asyncio.sleep(0)
        assert client.blocked == "waiting"
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []

    asyncio.run(main())
    assert client.blocked == "cancelled" and client.pending == 0
    gc.collect()
    assert watched[0]() is None


@pytest.mark.parametrize("block_at", [1, 4])
def test_cancelling_trio_halfway(dr, resolver_with, block_at):
    trio = pytest.importorskip("trio")
    client = LoopClient(pause_for("trio"), block_at=block_at)
    resolver = resolver_with(client)
    outcome = []

    async def main():
        with trio.move_on_after(0.05) as scope:
            await resolver.resolve([dr.PackageSpec("app", "1.0")])
        outcome.append(scope.cancelled_caught)

    trio.run(main)
    assert outcome == [True]
    assert client.blocked == "cancelled" and client.pending == 0
