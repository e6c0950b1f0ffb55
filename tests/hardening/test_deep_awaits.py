"""Coroutines of the module awaiting each other: deep chains work, and an endless
chain raises RecursionError (as native coroutines do) instead of exhausting the
C stack, whichever way the coroutines are driven. The coroutine refused at the
limit is ended, so no never-awaited warning follows."""

import asyncio
import gc
import warnings

import pytest

from hardening_kit import Client, Gate, Index, dr, drive, make_resolver


def endless(resolver):
    """_get_latest_version awaits _get_all_versions, which is made to await
    _get_latest_version again, without end."""
    resolver._get_all_versions = lambda name: resolver._get_latest_version(name)
    return resolver._get_latest_version("x")


def chain(resolver, depth):
    """The same chain, `depth` levels deep, ending in the client's listing."""
    levels = [0]
    listing = resolver._get_all_versions

    def all_versions(name):
        levels[0] += 1
        if levels[0] < depth:
            return resolver._get_latest_version(name)
        return listing(name)

    resolver._get_all_versions = all_versions
    return resolver._get_latest_version("x"), levels


@pytest.fixture(autouse=True)
def no_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        yield
        gc.collect()
    assert [str(w.message) for w in caught] == []


def test_endless_chain_driven_by_send_raises_recursion_error():
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        drive(endless(make_resolver(Client(Index()))))


def test_endless_chain_driven_by_a_task_raises_recursion_error():
    async def main():
        return await endless(make_resolver(Client(Index())))

    with pytest.raises(RecursionError):
        asyncio.run(main())


def test_endless_chain_through_resolve_is_recorded_as_a_fetch_error(silent_logger):
    resolver = make_resolver(Client(Index()))
    resolver.get_package_dependencies = lambda *args, **kwargs: endless(resolver)
    result = drive(resolver.resolve([dr.PackageSpec("a", "1")]))
    assert result.success is False
    assert result.errors[0].startswith("Failed to fetch dependencies for a==1: maximum recursion")


@pytest.mark.parametrize("thrown", [None, asyncio.CancelledError, GeneratorExit])
def test_a_deep_chain_runs_and_unwinds(thrown):
    gate = Gate(pause=True)
    resolver = make_resolver(Client(Index(versions={"x": ["3.0", "2.0"]}), gate))
    coro, levels = chain(resolver, 150)
    if thrown is None:
        # Each level hands the first character of the level below's answer up.
        assert drive(coro) == "3"
        assert levels[0] == 150
    else:
        coro.send(None)  # suspended 150 levels down, in the client
        assert gate.active == 1
        with pytest.raises(thrown):
            coro.throw(thrown())
        assert gate.active == 0
