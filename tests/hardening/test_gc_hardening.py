"""Garbage collection: everything that holds references is traversed, cycles
through records, resolvers and suspended coroutines are collected, and weak
references behave as they do for Python objects."""

import asyncio
import gc
import weakref

import pytest

from hardening_kit import Client, Gate, Index, dr, make_resolver, pause, record


def collected(ref):
    gc.collect()
    return ref() is None


# --- records and resolvers ------------------------------------------------------------


def spec_cycle():
    spec = dr.PackageSpec("a", "1.0")
    spec.extras = [spec]
    return spec


def spec_name_cycle():
    class Name(str):
        pass

    spec = dr.PackageSpec(Name("a"), "1.0")
    spec.name.owner = spec
    return spec


def resolved_cycle():
    package = dr.ResolvedPackage(dr.PackageSpec("a", "1.0"), source={"a"})
    package.spec.from_dist = package
    return package


def resolved_self_spec():
    package = dr.ResolvedPackage(None)
    package.spec = package
    return package


def result_cycle():
    result = dr.ResolutionResult(True)
    result.packages.append(result)
    return result


def resolver_cache_cycle():
    resolver = make_resolver(Client(Index()))
    resolver.package_cache = resolver
    return resolver


def resolver_client_cycle():
    resolver = make_resolver(Client(Index()))
    resolver.client.owner = resolver
    return resolver


def resolver_settings_cycle():
    settings = type("Settings", (), {})()
    resolver = dr.DependencyResolver(settings)
    settings.resolver = resolver
    return resolver


@pytest.mark.parametrize(
    "build",
    [spec_cycle, spec_name_cycle, resolved_cycle, resolved_self_spec, result_cycle,
     resolver_cache_cycle, resolver_client_cycle, resolver_settings_cycle],
)
def test_cycles_through_records_and_resolvers_are_collected(build):
    ref = weakref.ref(build())
    assert collected(ref)


@pytest.mark.parametrize(
    "build",
    [lambda: dr.PackageSpec("a", "1.0"), lambda: dr.ResolvedPackage(None),
     lambda: dr.ResolutionResult(True), lambda: make_resolver(Client(Index()))],
    ids=["PackageSpec", "ResolvedPackage", "ResolutionResult", "DependencyResolver"],
)
def test_weak_references_behave_as_for_python_objects(build):
    obj = build()
    called = []
    ref = weakref.ref(obj, called.append)
    proxy = weakref.proxy(obj)
    assert ref() is obj and isinstance(proxy, weakref.ProxyType)
    assert proxy.__class__ is type(obj)
    values = weakref.WeakValueDictionary({"k": obj})
    del obj
    assert ref() is None and called == [ref] and "k" not in values
    with pytest.raises(ReferenceError):
        proxy.__class__


def test_a_coroutine_keeps_its_resolver_until_it_is_closed():
    resolver = make_resolver(Client(Index()))
    ref = weakref.ref(resolver)
    coro = resolver.resolve([])
    coro_ref = weakref.ref(coro)
    del resolver
    assert ref() is not None
    coro.close()  # a closed coroutine drops its arguments at once
    assert ref() is None
    del coro
    assert coro_ref() is None


# --- suspended coroutines in cycles ---------------------------------------------------


class HangingClient:
    """Answers nothing: every awaited call waits on a future that never completes.
    Holds the task that drives it, which closes the cycle task -> coroutine ->
    resolver -> client -> task."""

    def __init__(self, index):
        self.index = index
        self.task = None
        self.closed = []

    async def _hang(self, what):
        try:
            await asyncio.get_running_loop().create_future()
        finally:
            self.closed.append(what)

    async def get_dependencies(self, name, version):
        if (name, version) in self.index.deps:
            return self.index.deps[(name, version)]
        await self._hang(("get_dependencies", name))

    async def get_versions(self, name):
        if name in self.index.versions:
            return self.index.versions[name]
        await self._hang(("get_versions", name))

    def check_specifier_in_dist(self, name, version_spec, extras):
        return None


# Each entry: a coroutine to start and the collaborator call it ends up hanging in,
# from the outermost method down to the innermost.
HANGING = {
    "resolve in fetch": (lambda r: r.resolve([dr.PackageSpec("top", "1")]), ("get_dependencies", "top")),
    "resolve in version choice": (
        lambda r: r.resolve([dr.PackageSpec("app", "1")]), ("get_versions", "lib")),
    "resolve two levels down": (
        lambda r: r.resolve([dr.PackageSpec("root", "1")]), ("get_versions", "deep")),
    "get_package_dependencies": (
        lambda r: r.get_package_dependencies("app", "1"), ("get_versions", "lib")),
    "_resolve_best_version": (
        lambda r: r._resolve_best_version("lib", ">=1"), ("get_versions", "lib")),
    "_resolve_best_version, invalid specifier": (
        lambda r: r._resolve_best_version("lib", "=>1"), ("get_versions", "lib")),
    "_get_latest_version": (lambda r: r._get_latest_version("lib"), ("get_versions", "lib")),
    "_get_all_versions": (lambda r: r._get_all_versions("lib"), ("get_versions", "lib")),
}
HANGING_INDEX = Index(
    deps={
        ("app", "1"): [record("lib", ">=1", extras=["x"])],
        ("root", "1"): [record("mid", "==1")],
        ("mid", "1"): [record("deep", ">=1")],
    },
    versions={"mid": ["1"]},
)


@pytest.mark.parametrize("case", list(HANGING))
def test_a_pending_task_in_a_cycle_with_its_client_is_collected(case):
    start, hangs_in = HANGING[case]
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda loop, context: reports.append(context["message"]))
    try:
        client = HangingClient(HANGING_INDEX)
        resolver = make_resolver(client)
        coro = start(resolver)
        task = loop.create_task(coro)
        client.task = task
        for _ in range(3):
            loop.run_until_complete(asyncio.sleep(0))
        assert not task.done()
        assert coro.cr_await is not None
        refs = [weakref.ref(o) for o in (task, coro, resolver, client)]
        closed = client.closed
        del task, coro, resolver, client
        gc.collect()
        assert [r() for r in refs] == [None] * 4
        # Finalising the suspended coroutine closed the call it was waiting in.
        assert closed == [hangs_in]
        assert reports == ["Task was destroyed but it is pending!"]
    finally:
        loop.close()


@pytest.mark.parametrize("case", list(HANGING))
def test_a_suspended_coroutine_dropped_in_a_cycle_without_a_loop_is_collected(case):
    start, hangs_in = HANGING[case]

    class Client:
        def __init__(self):
            self.closed = []

        async def get_dependencies(self, name, version):
            return HANGING_INDEX.deps.get((name, version)) or await self._hang(name)

        async def get_versions(self, name):
            return HANGING_INDEX.versions.get(name) or await self._hang(name)

        async def _hang(self, name):
            try:
                while True:
                    await pause()
            finally:
                self.closed.append(name)

        def check_specifier_in_dist(self, *args):
            return None

    client = Client()
    resolver = make_resolver(client)
    coro = start(resolver)
    client.coro = coro
    coro.send(None)
    coro.send(None)
    ref = weakref.ref(coro)
    closed = client.closed
    del coro, resolver, client
    gc.collect()
    assert ref() is None
    assert closed == [hangs_in[1]]


def test_an_unstarted_coroutine_in_a_cycle_is_collected_with_one_warning():
    client = Client(Index())
    resolver = make_resolver(client)
    coro = resolver.resolve([dr.PackageSpec("a", "1")])
    client.coro = coro
    ref = weakref.ref(coro)
    del coro, resolver, client
    with pytest.warns(RuntimeWarning, match="coroutine 'DependencyResolver.resolve' was never awaited"):
        gc.collect()
    assert ref() is None


@pytest.mark.parametrize("depth", [1, 2, 3])
def test_exceptions_raised_out_of_coroutines_do_not_keep_them_alive(depth):
    class Failing(Client):
        async def get_versions(self, name):
            await self.gate()
            raise LookupError(name)

    index = Index(deps={("app", "1"): [record("lib", ">=1")]})
    resolver = make_resolver(Failing(index, Gate(pause=True)))
    coro = {1: lambda: resolver._get_all_versions("lib"),
            2: lambda: resolver._resolve_best_version("lib", ">=1"),
            3: lambda: resolver.get_package_dependencies("app", "1")}[depth]()
    ref = weakref.ref(coro)
    with pytest.raises(LookupError) as info:
        while True:
            coro.send(None)
    del coro
    gc.collect()
    assert ref() is None
    del info


# --- what the collector has to watch during a walk --------------------------------------


class ProbingClient(Client):
    """Takes a census of the tracked sets and records alive at one dependency fetch."""

    def __init__(self, index, probe_at, before):
        super().__init__(index)
        self.probe_at = probe_at
        self.before = before
        self.census = None

    async def get_dependencies(self, name, version):
        if name == self.probe_at:
            new = [o for o in gc.get_objects() if id(o) not in self.before]
            self.census = (
                [o for o in new if type(o) is set],
                [o for o in new if type(o) is dr.ResolvedPackage],
            )
        return await super().get_dependencies(name, version)


def test_a_walk_leaves_to_the_collector_only_sets_that_its_records_hold():
    # lib is asked for under three versions before late is fetched: the walk has seen
    # several versions of one name by then.
    index = Index(
        deps={("app", "1"): [record("lib", "==1"), record("lib", "==2"), record("Lib", "==3"),
                             record("late", "==1")]},
        versions={"lib": ["3", "2", "1"], "Lib": ["3", "2", "1"], "late": ["1"]},
    )
    client = ProbingClient(index, "late", set())
    resolver = make_resolver(client)
    requests = [dr.PackageSpec("app", "1")]
    loop = asyncio.new_event_loop()
    gc.collect()
    alive = gc.get_objects()  # kept alive, so that no new object takes one of their ids
    client.before = {id(o) for o in alive}
    try:
        result = loop.run_until_complete(resolver.resolve(requests))
    finally:
        loop.close()
        del alive
    assert [len(result.conflicts)] == [2]
    sets, packages = client.census
    assert sorted(p.spec.name for p in packages) == ["app", "late", "lib"]
    # The names and versions of this walk: any set made of them is the walk's.
    walk = {"app", "lib", "Lib", "late", "1", "2", "3"}
    assert sorted(id(s) for s in sets if s <= walk) == sorted(id(p.source) for p in packages)
    assert all(gc.is_tracked(p.source) for p in result.packages)
