"""A resolution workload for memory checkers (run by `make valgrind`).

Exercises every operation once or a few times, error paths included: complete
resolutions on one loop and interleaved, cancellation at each await point,
coroutines dropped while suspended or before starting, collaborators that
raise, and cycles collected by the garbage collector. Exits non-zero if an
outcome differs from the expected one, so the checker's run is also a test.
"""

import asyncio
import gc
import os
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hardening_kit import (  # noqa: E402
    SAMPLE_REQUEST, Cache, Client, Gate, Index, Raise, SilentLogger, dr, drive, live_coroutines,
    make_resolver, record, sample_index, specs, summary,
)


def throw_at_every_suspension(index):
    """Cancellation and interrupts at every await point; an Exception thrown in is recorded."""
    gate = Gate(pause=True)
    resolver = make_resolver(Client(index, gate))
    drive(resolver.resolve(specs(*SAMPLE_REQUEST)))
    for k in range(gate.count + 1):
        for exc in (asyncio.CancelledError(), KeyboardInterrupt()):
            try:
                drive(resolver.resolve(specs(*SAMPLE_REQUEST)), throw_at=k, exc=exc)
            except (asyncio.CancelledError, KeyboardInterrupt):
                pass
            else:
                raise AssertionError("nothing propagated")
        # An Exception thrown in during a fetch is recorded as that package's error.
        try:
            result = drive(resolver.resolve(specs(*SAMPLE_REQUEST)), throw_at=k,
                           exc=ValueError("thrown"))
            assert "thrown" in " ".join(result.errors)
        except ValueError:
            assert k == 0


def main():
    dr.logger = SilentLogger()
    index = sample_index()
    index.deps[("raiser", "1")] = Raise(ValueError, "bad metadata")
    cache = Cache({("web", "2.0"): "/cache/web"})
    resolver = make_resolver(Client(index, Gate(pause=True)), cache)
    expected = summary(drive(resolver.resolve(specs(*SAMPLE_REQUEST))))
    assert expected[0] is False and len(expected[1]) == 8, expected
    for data in (expected, summary(drive(resolver.resolve(specs(*SAMPLE_REQUEST))))):
        assert data == expected

    # Interleaved on one loop.
    async def many():
        loop_resolver = make_resolver(Client(index, Gate(loop_yield=True)), cache)
        return await asyncio.gather(
            *(loop_resolver.resolve(specs(*SAMPLE_REQUEST)) for _ in range(20)))

    assert all(summary(r) == expected for r in asyncio.run(many()))

    throw_at_every_suspension(index)

    # Dropped while suspended, dropped before starting, closed.
    for k in range(1, 4):
        coro = resolver.resolve(specs(*SAMPLE_REQUEST))
        for _ in range(k):
            coro.send(None)
        del coro
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        resolver.resolve(specs(*SAMPLE_REQUEST))
    resolver.resolve([]).close()

    # Every method, including failures.
    drive(resolver.get_package_dependencies("app", "1.0", ["speed"]))
    for name, spec in [("lib-a", ">=1.0"), ("lib-c", "<3"), ("lib-c", "=>1"), ("from-dist", "")]:
        drive(resolver._resolve_best_version(name, spec))
    dr.PACKAGING_AVAILABLE, saved = False, dr.PACKAGING_AVAILABLE
    drive(resolver._resolve_best_version("lib-a", "==1.0"))
    drive(resolver._resolve_best_version("lib-a", ">1.0"))
    dr.PACKAGING_AVAILABLE = saved
    for action, kind in [
        (lambda: drive(resolver.get_package_dependencies("raiser", "1")), ValueError),
        (lambda: resolver.resolve(()), TypeError),
        (lambda: drive(resolver.resolve([dr.PackageSpec(None, "1")])), TypeError),
        (lambda: resolver._normalize_name(b"x"), TypeError),
        (lambda: dr.ResolvedPackage(None, path=1), TypeError),
        (lambda: dr.ResolutionResult(True, packages=1).to_dict(), TypeError),
        (lambda: hash(dr.PackageSpec(None, "1")), AttributeError),
    ]:
        try:
            action()
        except kind:
            pass
        else:
            raise AssertionError(f"{kind.__name__} expected")

    # Cycles through a suspended coroutine, its resolver and its client.
    client = Client(Index(deps={("x", "1"): [record("y", ">=1")]}), Gate(pause=True))
    cyclic = make_resolver(client)
    client.coro = cyclic.resolve(specs(("x", "1")))
    client.coro.send(None)
    del client, cyclic
    gc.collect()
    assert live_coroutines() == []
    print("workload ok")


if __name__ == "__main__":
    main()
