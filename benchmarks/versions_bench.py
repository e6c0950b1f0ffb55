#!/usr/bin/env python3
"""Micro benchmark of the native version engine against the `packaging` library.

    python benchmarks/versions_bench.py [--versions N] [--repeat R] [--seed S]

For a listing of N version texts (realistic releases with some pre-, post-, dev-
and local versions and a little junk) and a few specifiers, it times:

- best-version selection as the resolver's library path does it (SpecifierSet,
  Version() for every entry, membership, stable reverse sort) against
  `_pep440.select`;
- sorting the listing newest first with `sorted(key=Version)` against
  `_pep440.sort_newest_first`.

Both sides must give the same answers; the script checks that before timing.
Figures are the best of R runs; this is a measurement, not a test.
"""

from __future__ import annotations

import argparse
import random
import sys
import time
from typing import Callable, List, Optional

from packaging import __version__ as packaging_version
from packaging.specifiers import SpecifierSet
from packaging.version import Version

from vantrel_master import _pep440

SPECIFIERS = [">=1.2,<150.0,!=3.4.*", "~=12.3", "==7.*", ">0.5.post1", "<=40.0.0rc1,>2"]


def listing(count: int, seed: int) -> List[str]:
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        kind = rng.random()
        base = f"{rng.randrange(200)}.{rng.randrange(30)}.{rng.randrange(20)}"
        if kind < 0.75:
            out.append(base)
        elif kind < 0.83:
            out.append(base + rng.choice(["a", "b", "rc"]) + str(rng.randrange(5)))
        elif kind < 0.89:
            out.append(base + ".post" + str(rng.randrange(3)))
        elif kind < 0.94:
            out.append(base + ".dev" + str(rng.randrange(9)))
        elif kind < 0.98:
            out.append(base + "+local." + str(rng.randrange(9)))
        else:
            out.append(rng.choice(["latest", "1.0-beta-final", "2022-01", "nightly"]))
    return out


def library_select(spec: str, versions: List[str]) -> Optional[str]:
    specifier = SpecifierSet(spec)
    matching = []
    for v_str in versions:
        try:
            v = Version(v_str)
            if v in specifier:
                matching.append((v, v_str))
        except Exception:
            pass
    if matching and specifier.prereleases is not True and not all(v.is_prerelease for v, _ in matching):
        matching = [(v, v_str) for v, v_str in matching if not v.is_prerelease]
    matching.sort(key=lambda x: x[0], reverse=True)
    return matching[0][1] if matching else None


def engine_select(spec: str, versions: List[str]) -> Optional[str]:
    index = _pep440.select(spec, versions, packaging_version)
    if index is None:
        raise RuntimeError("the engine deferred")
    return versions[index] if index >= 0 else None


def library_sort(versions: List[str]) -> List[str]:
    valid = []
    for text in versions:
        try:
            Version(text)
            valid.append(text)
        except Exception:
            pass
    return sorted(valid, key=Version, reverse=True)


def engine_sort(versions: List[str]) -> List[str]:
    result = _pep440.sort_newest_first(versions)
    if result is None:
        raise RuntimeError("the engine deferred")
    return [t for t in result if _pep440.parse(t) is not None]


def best_of(repeat: int, fn: Callable[[], object]) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--versions", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    if not _pep440.supported_packaging(packaging_version):
        print(f"packaging {packaging_version} is not supported by the engine")
        return 1
    versions = listing(args.versions, args.seed)
    print(
        f"Python {sys.version.split()[0]}, packaging {packaging_version}, "
        f"{len(versions)} listed versions, best of {args.repeat}"
    )
    print(f"{'operation':34} {'library s':>10} {'engine s':>10} {'speed-up':>9} {'engine ns/entry':>16}")
    for spec in SPECIFIERS:
        expected = library_select(spec, versions)
        assert engine_select(spec, versions) == expected, spec
        lib = best_of(args.repeat, lambda spec=spec: library_select(spec, versions))
        eng = best_of(args.repeat, lambda spec=spec: engine_select(spec, versions))
        label = f"select {spec}"
        print(f"{label:34} {lib:10.3f} {eng:10.4f} {lib / eng:8.0f}x {eng / len(versions) * 1e9:16.0f}")

    assert engine_sort(versions) == library_sort(versions)
    lib = best_of(args.repeat, lambda: library_sort(versions))
    eng = best_of(args.repeat, lambda: _pep440.sort_newest_first(versions))
    print(f"{'sort newest first':34} {lib:10.3f} {eng:10.4f} {lib / eng:8.0f}x {eng / len(versions) * 1e9:16.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
