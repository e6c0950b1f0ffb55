"""Collaborators that turn on the coroutine that is calling them, or on the
coroutines it awaits: every such attempt fails cleanly, as with native
coroutines, and the resolution goes on or ends with that error."""

import gc

import pytest

from hardening_kit import Client, Gate, Index, dr, drive, make_resolver, specs


def turn_on(action):
    holder = {}

    class Turning(Client):
        async def get_dependencies(self, name, version):
            await self.gate()
            action(holder["coro"], holder["resolver"])
            return []

    resolver = make_resolver(Turning(Index(), Gate(pause=True)))
    holder.update(resolver=resolver, coro=resolver.resolve(specs(("a", "1"), ("b", "1"))))
    try:
        return drive(holder["coro"])
    finally:
        holder.clear()
        gc.collect()


async def _await(coro):
    return await coro


@pytest.mark.parametrize(
    "action",
    [lambda coro, r: coro.send(None), lambda coro, r: coro.throw(ValueError("x")),
     lambda coro, r: coro.close(), lambda coro, r: _await(coro).send(None)],
    ids=["send", "throw", "close", "await"],
)
def test_driving_the_running_coroutine_from_inside_is_refused(silent_logger, action):
    result = turn_on(action)
    assert result.errors == [
        f"Failed to fetch dependencies for {n}==1: coroutine already executing" for n in "ab"]


def test_attributes_removed_from_the_resolver_midway_raise_attribute_error(silent_logger):
    def remove(coro, resolver):
        del resolver.package_cache

    with pytest.raises(AttributeError, match="package_cache"):
        turn_on(remove)


@pytest.mark.parametrize("how", ["close", "throw", "send"])
def test_the_awaited_inner_coroutine_driven_from_outside(silent_logger, how):
    gate = Gate(pause=True)
    resolver = make_resolver(Client(Index(deps={("a", "1"): []}), gate))
    coro = resolver.resolve(specs(("a", "1")))
    coro.send(None)  # suspended in the fetch of a, inside get_package_dependencies
    inner = coro.cr_await
    assert type(inner) is type(coro) and inner.cr_await is not None
    if how == "close":
        inner.close()
    elif how == "throw":
        with pytest.raises(KeyError):
            inner.throw(KeyError("from outside"))
    else:
        with pytest.raises(StopIteration):
            while True:
                inner.send(None)
    assert gate.active == 0
    result = drive(coro)
    # The outer coroutine finds its inner one finished and records that for a.
    assert result.errors == [
        "Failed to fetch dependencies for a==1: cannot reuse already awaited coroutine"]
    assert [p.spec.name for p in result.packages] == ["a"]
