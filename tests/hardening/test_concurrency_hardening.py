"""Concurrency: many resolutions interleaved on one loop, resolvers shared by
threads that each run their own loop, and cancellation at every await point.
Every outcome must equal that of the same resolution run on its own."""

import asyncio
import random
import sys
import threading

import pytest

from hardening_kit import (
    SAMPLE_REQUEST, Cache, Client, Gate, Index, dr, drive, live_coroutines, make_resolver, record,
    sample_index, specs, summary,
)


def synthetic_index(seed=7, size=14):
    """A dependency graph with pins, ranges, extras, conflicts and failures."""
    rnd = random.Random(seed)
    names = [f"pkg{i}" for i in range(size)]
    index = Index()
    for i, name in enumerate(names):
        listed = [f"{major}.{minor}" for major in (3, 2, 1) for minor in (1, 0)]
        index.versions[name] = listed
        for version in listed:
            records = []
            for dep in rnd.sample(names[i + 1:], min(len(names) - i - 1, rnd.randint(0, 3))):
                spec = rnd.choice(["", ">=1.0", "==2.0", "<2", ">=2.0,<3", "=>1", ">9"])
                markers = rnd.choice([None, None, "extra == 'fast'", "python_version < '3'"])
                records.append(record(dep, spec, markers=markers,
                                      extras=rnd.choice([None, ["fast"], []])))
            index.deps[(name, version)] = records
    index.dist[names[-1]] = "9.9"
    return index, names


def requests(names, count, seed=11):
    rnd = random.Random(seed)
    out = []
    for _ in range(count):
        items = []
        for _ in range(rnd.randint(1, 3)):
            extras = rnd.choice([[], ["fast"]])
            items.append((rnd.choice(names[:8]), rnd.choice(["1.0", "2.0", "3.1"]), *extras))
        out.append(items)
    return out


@pytest.fixture(autouse=True)
def quiet(silent_logger):
    pass


def expected_results(index, batches, cache=None):
    resolver = make_resolver(Client(index), cache)
    return [summary(drive(resolver.resolve(specs(*items)))) for items in batches]


def test_a_thousand_interleaved_resolutions_match_sequential_runs():
    index, names = synthetic_index()
    batches = requests(names, 1000)
    cache = Cache({(n, "2.0"): f"/cache/{n}" for n in names[::3]})
    expected = expected_results(index, batches, cache)

    gate = Gate(loop_yield=True)
    resolver = make_resolver(Client(index, gate), cache)
    peak = 0

    async def one(items):
        nonlocal peak
        result = await resolver.resolve(specs(*items))
        peak = max(peak, gate.active)
        return summary(result)

    async def main():
        return await asyncio.gather(*(one(items) for items in batches))

    got = asyncio.run(main())
    assert got == expected
    assert gate.count > len(batches)  # every resolution really yielded to the loop
    assert gate.active == 0


def test_interleaving_really_happens():
    """Two resolutions on one loop are both in flight at the same time."""
    index, names = synthetic_index()
    gate = Gate(loop_yield=True)
    resolver = make_resolver(Client(index, gate))
    seen = []

    class Watching(Client):
        async def get_dependencies(self, name, version):
            seen.append(gate.active)
            return await super().get_dependencies(name, version)

    resolver.client = Watching(index, gate)

    async def main():
        await asyncio.gather(resolver.resolve(specs(("pkg0", "1.0"))),
                             resolver.resolve(specs(("pkg1", "2.0"))))

    asyncio.run(main())
    assert max(seen) >= 1


def test_resolvers_used_from_several_threads_each_with_its_own_loop():
    index, names = synthetic_index()
    batches = requests(names, 160, seed=3)
    expected = expected_results(index, batches)
    shared = make_resolver(Client(index, Gate(loop_yield=True)))
    threads_count = 4
    barrier = threading.Barrier(threads_count)
    results = {}
    failures = []

    def worker(t):
        try:
            own = make_resolver(Client(index, Gate(loop_yield=True)))
            mine = batches[t::threads_count]

            async def main():
                barrier.wait()
                out = []
                for i, items in enumerate(mine):
                    resolver = shared if i % 2 else own
                    out.append(summary(await resolver.resolve(specs(*items))))
                return out

            results[t] = asyncio.run(main())
        except BaseException as exc:  # noqa: B902 - reported below
            failures.append(exc)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(t,)) for t in range(threads_count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    for t in range(threads_count):
        assert results[t] == expected[t::threads_count]


# --- cancellation at every await point ------------------------------------------------

OPERATIONS = {
    "resolve": lambda r: r.resolve(specs(*SAMPLE_REQUEST)),
    "resolve, synthetic": lambda r: r.resolve(specs(("pkg0", "2.0", "fast"), ("pkg2", "1.0"))),
    "get_package_dependencies": lambda r: r.get_package_dependencies("app", "1.0", ["speed"]),
    "_resolve_best_version": lambda r: r._resolve_best_version("lib-c", "<3"),
    "_get_latest_version": lambda r: r._get_latest_version("lib-a"),
}


def combined_index():
    index = sample_index()
    synthetic, _ = synthetic_index()
    index.deps.update(synthetic.deps)
    index.versions.update(synthetic.versions)
    return index


def run_on_loop(loop, coro):
    return loop.run_until_complete(loop.create_task(coro))


@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_cancellation_at_every_await_point(operation):
    start = OPERATIONS[operation]
    index = combined_index()
    earlier = live_coroutines()
    loop = asyncio.new_event_loop()
    try:
        baseline_gate = Gate(loop_yield=True)
        resolver = make_resolver(Client(index, baseline_gate))
        baseline = run_on_loop(loop, start(resolver))
        awaits = baseline_gate.count
        assert awaits >= 1
        for k in range(1, awaits + 1):
            gate = Gate(cancel_at=k)
            resolver.client = Client(index, gate)
            with pytest.raises(asyncio.CancelledError):
                run_on_loop(loop, start(resolver))
            assert gate.count == k  # nothing ran past the cancelled await
            assert gate.active == 0  # every collaborator call was unwound
            assert asyncio.all_tasks(loop) == set()
        assert live_coroutines(earlier) == []
        # The resolver is as good as new: the same run gives the same outcome.
        resolver.client = Client(index, Gate(loop_yield=True))
        again = run_on_loop(loop, start(resolver))
        if operation.startswith("resolve"):
            assert summary(again) == summary(baseline)
        else:
            assert repr(again) == repr(baseline)
    finally:
        loop.close()


@pytest.mark.parametrize("thrown", [asyncio.CancelledError, KeyboardInterrupt, GeneratorExit])
def test_base_exceptions_thrown_at_every_suspension_propagate(thrown):
    index = combined_index()
    earlier = live_coroutines()
    gate = Gate(pause=True)
    resolver = make_resolver(Client(index, gate))
    expected = summary(drive(OPERATIONS["resolve"](resolver)))
    suspensions = gate.count
    for k in range(suspensions + 1):  # 0: before the first step
        gate.count = 0
        coro = OPERATIONS["resolve"](resolver)
        error = thrown("stop here")
        with pytest.raises(thrown) as info:
            drive(coro, throw_at=k, exc=error)
        assert info.value is error
        assert gate.active == 0
        assert coro.cr_await is None
        with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
            coro.send(None)
    del coro, info, error  # the exception's traceback holds the frame that drove it
    assert summary(drive(OPERATIONS["resolve"](resolver))) == expected
    assert live_coroutines(earlier) == []
