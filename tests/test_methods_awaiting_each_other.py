"""The resolver's asynchronous methods awaiting each other.

Whatever runs a nested method, its caller sees what awaiting the method's coroutine
shows: the chain of coroutines under `cr_await` while the client keeps the work
suspended, the traceback entries of a failure, and every override of a method name
(subclass, instance attribute, rebinding on the class) taking effect.
"""

import gc
import traceback
import types
import weakref

import pytest

from helpers.fakes import Boom, record
from helpers.runner import drive, run

CHAIN = [
    "DependencyResolver.get_package_dependencies",
    "DependencyResolver._resolve_best_version",
    "DependencyResolver._get_latest_version",
    "DependencyResolver._get_all_versions",
]


def await_chain(coro):
    """The coroutines under coro.cr_await, outermost first, and the awaitable at the end."""
    chain = []
    awaiting = coro.cr_await
    while hasattr(awaiting, "cr_await") and type(awaiting) is type(coro):
        chain.append(awaiting)
        awaiting = awaiting.cr_await
    return chain, awaiting


@pytest.fixture
def graph(dr, client, monkeypatch):
    """a==1.0 needs b (any version: the latest through the index); b has no dependencies."""
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", False)
    client.deps[("a", "1.0")] = [record("b", ">=2")]
    client.versions["b"] = ["3.0", "2.0"]
    client.deps[("b", "3.0")] = []


def test_suspended_resolution_shows_the_chain_of_coroutines(dr, resolver, client, log, graph):
    coro = resolver.resolve([dr.PackageSpec("a", "1.0")])
    coro.send(None)  # suspended in get_dependencies of a
    assert [c.__qualname__ for c in await_chain(coro)[0]] == CHAIN[:1]
    coro.send(None)  # suspended in get_versions of b, four methods down
    chain, innermost = await_chain(coro)
    assert [c.__qualname__ for c in chain] == CHAIN
    assert [c.__name__ for c in chain] == [q.split(".")[1] for q in CHAIN]
    assert all(c.cr_running is False and c.cr_frame is None for c in chain)
    assert type(innermost).__name__ == "coroutine" and innermost.cr_code.co_name == "pending"
    # A chain object is an ordinary coroutine of ours: it refuses a second await.
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        run(chain[-1])
    result = drive(coro)
    assert [(p.spec.name, p.spec.version) for p in result.packages] == [("a", "1.0"), ("b", "3.0")]
    assert coro.cr_await is None and all(c.cr_await is None for c in chain)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        chain[0].send(None)


def test_chain_carries_the_names_the_functions_have_now(dr, resolver, client, log, graph, monkeypatch):
    method = dr.DependencyResolver._get_all_versions
    monkeypatch.setattr(method, "__qualname__", "Renamed.versions")
    monkeypatch.setattr(method, "__name__", "versions")
    coro = resolver.get_package_dependencies("a", "1.0")
    coro.send(None)
    coro.send(None)
    chain, _ = await_chain(coro)
    assert (chain[-1].__qualname__, chain[-1].__name__) == ("Renamed.versions", "versions")
    drive(coro)


def test_closing_a_suspended_chain_closes_every_level(dr, resolver, client, log, graph):
    coro = resolver.resolve([dr.PackageSpec("a", "1.0")])
    coro.send(None)
    coro.send(None)
    chain, innermost = await_chain(coro)
    refs = [weakref.ref(c) for c in chain]
    coro.close()
    assert innermost.cr_frame is None  # the client's coroutine was closed too
    del chain, innermost
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


def test_failure_deep_down_names_every_method(dr, resolver, client, log, graph):
    client.versions["b"] = Boom("index down")
    with pytest.raises(Boom) as info:
        run(resolver.get_package_dependencies("a", "1.0"))
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    ours = [name for name in names if name.startswith("DependencyResolver.")]
    assert ours == CHAIN


def test_argument_errors_raise_at_the_nested_call(dr, resolver, client, log, graph):
    client.deps[("a", "1.0")] = [{"name": 7, "version_spec": ">=2"}]
    with pytest.raises(TypeError) as info:
        run(resolver.get_package_dependencies("a", "1.0"))
    assert str(info.value) == "Argument 'package_name' has incorrect type (expected str, got int)"
    assert client.called("check_specifier_in_dist") == []


def _override_versions(calls):
    async def versions(self, package_name):
        calls.append(package_name)
        return ["9.9"]

    return versions


@pytest.mark.parametrize("where", ["subclass", "instance", "class"])
def test_overrides_of_nested_methods_are_awaited(dr, client, log, graph, monkeypatch, make_resolver, where):
    calls = []
    if where == "subclass":
        cls = type("Sub", (dr.DependencyResolver,), {"_get_all_versions": _override_versions(calls)})
        resolver = cls(object())
    elif where == "instance":
        resolver = make_resolver()
        resolver._get_all_versions = types.MethodType(_override_versions(calls), resolver)
    else:
        monkeypatch.setattr(dr.DependencyResolver, "_get_all_versions", _override_versions(calls))
        resolver = make_resolver()
    specs = run(resolver.get_package_dependencies("a", "1.0"))
    assert [(s.name, s.version) for s in specs] == [("b", "9.9")]
    assert calls == ["b"] and client.called("get_versions") == []


def _install_override(dr, resolver, where, calls, monkeypatch):
    if where == "instance":
        resolver._get_all_versions = types.MethodType(_override_versions(calls), resolver)
    elif where == "instance dict replaced":
        resolver.__dict__ = {**resolver.__dict__, "_get_all_versions": types.MethodType(_override_versions(calls), resolver)}
    elif where == "class":
        monkeypatch.setattr(dr.DependencyResolver, "_get_all_versions", _override_versions(calls))
    else:  # an object that shares the class but has the override of its own
        resolver = dr.DependencyResolver(object())
        resolver._get_all_versions = types.MethodType(_override_versions(calls), resolver)
    return resolver


@pytest.mark.parametrize("where", ["instance", "instance dict replaced", "class", "another instance"])
def test_overrides_made_between_calls_take_effect(dr, client, log, graph, monkeypatch, make_resolver, where):
    resolver = make_resolver()
    original = dr.DependencyResolver.__dict__["_get_all_versions"]
    own = [(s.name, s.version) for s in run(resolver.get_package_dependencies("a", "1.0"))]
    assert own == [("b", "3.0")]
    calls = []
    overridden = _install_override(dr, resolver, where, calls, monkeypatch)
    assert [(s.name, s.version) for s in run(overridden.get_package_dependencies("a", "1.0"))] == [("b", "9.9")]
    assert calls == ["b"]
    # Without the override, the method is ours again.
    if where == "class":
        monkeypatch.setattr(dr.DependencyResolver, "_get_all_versions", original)
    elif where != "another instance":
        del overridden._get_all_versions
    assert [(s.name, s.version) for s in run(resolver.get_package_dependencies("a", "1.0"))] == own
    assert calls == ["b"]


@pytest.mark.parametrize(
    "replacement,message",
    [
        (7, "'int' object is not callable"),
        (lambda self, name: "9.9", "object str can't be used in 'await' expression"),
    ],
)
def test_overrides_that_cannot_be_awaited(dr, resolver, client, log, graph, monkeypatch, replacement, message):
    monkeypatch.setattr(dr.DependencyResolver, "_get_latest_version", replacement)
    with pytest.raises(TypeError, match=message):
        run(resolver.get_package_dependencies("a", "1.0"))
