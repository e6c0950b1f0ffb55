#!/usr/bin/env python3
"""Benchmark of DependencyResolver.resolve on a synthetic in-memory package index.

    python benchmarks/run.py [--impl auto|module|reference] [--packages N]
                             [--requests K] [--repeat R] [--seed S]
                             [--large-packages L] [--growth-packages G] [--json [PATH]]

One resolve of direct requests for the top K packages (plus two repeated requests)
over an index of N packages, measured with the `packaging` library and with the
module's `PACKAGING_AVAILABLE` set False. For each path:

- time per accepted package (median of R runs in this process);
- the floor: the same sequence of client calls, recorded from the resolver and
  replayed with no resolver logic right after each resolve; the ratio of the two
  medians, and the lowest and highest ratio of one resolve to the replay after it;
- peak traced memory per accepted package (tracemalloc: Python's allocators only;
  memory a native extension takes with malloc/new directly is not seen);
- the split of the time between the resolver's own work, `packaging` (timed through
  shims bound over the module's `Version` and `SpecifierSet`) and the client (the
  floor replay, i.e. issuing and awaiting those calls);
- the plain-Python reference resolver on the same workload, whose results must match;
- the module's native version engine against the library path (the module takes the
  library path while its `Version` name is bound to anything but the class it imported);
- the two paths once more, alternating run by run in this process: the ratio of the time
  per accepted package with `packaging` to the time without it;
- the large index: L packages (2,000 unless told; 0 skips it) with about 65 listed versions
  each, and 750 direct requests (a resolve accepts nearly every package): the two paths
  alternating, and the module against the plain-Python reference;
- growth: the time per accepted package on this index and on one of G packages (20,000
  unless told; 0 skips it), each with the cyclic garbage collector enabled, disabled,
  and enabled after gc.freeze() has moved everything alive (the index) out of its reach
  (runs alternating), on the path users run (with `packaging` when it is importable).

The client answers at once from memory, the logger drops everything, and nothing
suspends, so the figures are the cost of the resolver itself.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import importlib
import json
import os
import platform
import statistics
import sys
import time
import tracemalloc
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from synthetic_index import (  # noqa: E402
    LARGE_HISTORY,
    LARGE_REQUESTS,
    InMemoryClient,
    NullLogger,
    RecordingClient,
    SyntheticIndex,
    build_index,
)

MODULE_NAME = "vantrel_master.business_layer.dependency_resolver"
PATHS = (("packaging", True), ("no_packaging", False))
PATH_TITLES = {"packaging": "with packaging", "no_packaging": "without packaging"}

perf_counter = time.perf_counter


def progress(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Implementations


def load_implementations(choice: str) -> Tuple[Any, Optional[Any], str]:
    """(measured module, comparison reference or None, a note on the choice)."""
    reference = importlib.import_module("reference_resolver")
    if choice == "reference":
        return reference, None, "reference implementation, as asked"
    try:
        module = importlib.import_module(MODULE_NAME)
    except Exception as exc:  # not built yet, or broken: say so and go on
        reason = f"{MODULE_NAME} does not import ({type(exc).__name__}: {exc})"
        if choice == "module":
            raise SystemExit(f"run.py: --impl module: {reason}")
        progress(f"run.py: {reason}; measuring the plain-Python reference instead")
        return reference, None, f"reference implementation; {reason}"
    return module, reference, f"{MODULE_NAME} ({getattr(module, '__file__', '?')})"


class Subject:
    """One resolver implementation set up on the synthetic index."""

    def __init__(self, label: str, mod: Any, index: SyntheticIndex) -> None:
        self.label = label
        self.mod = mod
        self.index = index
        self.requests = [mod.PackageSpec(n, v, list(e)) for n, v, e in index.requests]
        self.client = InMemoryClient(index)
        # The resolver builds its client through the module global, as in the host.
        saved = mod.PackageIndexClient
        mod.PackageIndexClient = lambda settings_manager: self.client
        try:
            self.resolver = mod.DependencyResolver(None)
        finally:
            mod.PackageIndexClient = saved
        assert self.resolver.client is self.client

    @property
    def has_packaging(self) -> bool:
        return bool(getattr(self.mod, "PACKAGING_AVAILABLE", False))

    @contextlib.contextmanager
    def configured(self, packaging: bool, **globals_: Any):
        """Silent logger, the chosen path, and any other module globals rebound."""
        names = {"logger": NullLogger(), "PACKAGING_AVAILABLE": packaging, **globals_}
        saved = {name: getattr(self.mod, name) for name in names}
        for name, value in names.items():
            setattr(self.mod, name, value)
        try:
            yield
        finally:
            for name, value in saved.items():
                setattr(self.mod, name, value)

    @contextlib.contextmanager
    def client_swapped(self, client: Any):
        self.resolver.client = client
        try:
            yield
        finally:
            self.resolver.client = self.client

    def resolve(self, loop: asyncio.AbstractEventLoop) -> Tuple[float, Any]:
        gc.collect()
        coro = self.resolver.resolve(self.requests)
        t0 = perf_counter()
        result = loop.run_until_complete(coro)
        return perf_counter() - t0, result


def signature(result: Any) -> Dict[str, Any]:
    """What two implementations must agree on."""
    return {
        "packages": [(p.spec.name, p.spec.version) for p in result.packages],
        "details": [(p.is_direct, bool(p.spec.from_dist), sorted(p.source)) for p in result.packages],
        "conflicts": list(result.conflicts),
        "errors": list(result.errors),
        "success": result.success,
    }


def first_difference(a: Dict[str, Any], b: Dict[str, Any], labels=("first", "second")) -> str:
    for key in a:
        if a[key] != b[key]:
            if isinstance(a[key], list):
                for i, (x, y) in enumerate(zip(a[key], b[key])):
                    if x != y:
                        return f"{key}[{i}]: {labels[0]} {x!r}, {labels[1]} {y!r}"
                return f"{key}: {labels[0]} has {len(a[key])}, {labels[1]} {len(b[key])}"
            return f"{key}: {labels[0]} {a[key]!r}, {labels[1]} {b[key]!r}"
    return "no difference"


# ---------------------------------------------------------------------------
# Floor: the recorded client calls, replayed without any resolver logic


def record_calls(subject: Subject, loop) -> Tuple[List[Tuple[str, tuple]], Dict[str, Any]]:
    recorder = RecordingClient(subject.index)
    with subject.client_swapped(recorder):
        _, result = subject.resolve(loop)
    return recorder.calls, signature(result)


def replay_plan(calls, client: InMemoryClient):
    return [(getattr(client, method), args, method != "check_specifier_in_dist") for method, args in calls]


async def replay(plan) -> None:
    for fn, args, awaited in plan:
        if awaited:
            await fn(*args)
        else:
            fn(*args)


def time_floor(plan, loop, repeat: int) -> List[float]:
    runs = []
    for _ in range(repeat):
        gc.collect()
        coro = replay(plan)
        t0 = perf_counter()
        loop.run_until_complete(coro)
        runs.append(perf_counter() - t0)
    return runs


# ---------------------------------------------------------------------------
# Time inside `packaging`


class PackagingClock:
    """Time spent in the outermost `packaging` call; nested calls are not counted twice."""

    def __init__(self) -> None:
        self.seconds = 0.0
        self.calls = 0
        self.depth = 0

    def timed(self, method):
        clock = self

        def wrapper(*args):
            if clock.depth:
                return method(*args)
            clock.depth = 1
            t0 = perf_counter()
            try:
                return method(*args)
            finally:
                clock.seconds += perf_counter() - t0
                clock.depth = 0
                clock.calls += 1

        return wrapper

    def shims(self, version_cls, specifier_cls) -> Dict[str, type]:
        """Subclasses that time parsing, membership and the ordering used by the sort."""
        version = type("Version", (version_cls,), {
            "__slots__": (),
            "__init__": self.timed(version_cls.__init__),
            "__lt__": self.timed(version_cls.__lt__),
        })
        specifier = type("SpecifierSet", (specifier_cls,), {
            "__slots__": (),
            "__init__": self.timed(specifier_cls.__init__),
            "__contains__": self.timed(specifier_cls.__contains__),
        })
        return {"Version": version, "SpecifierSet": specifier}

    @staticmethod
    def calibrate(n: int = 20000) -> float:
        """What the wrapper adds inside its own timed region, per call (best of 5)."""
        samples = []
        for _ in range(5):
            probe = PackagingClock()
            noop = probe.timed(lambda *args: None)
            for _ in range(n):
                noop(1)
            samples.append(probe.seconds / n)
        return min(samples)


def time_in_packaging(subject: Subject, loop, inside: float,
                      expected: Dict[str, Any]) -> Tuple[float, int, float]:
    """One resolve with the shims bound: seconds inside `packaging`, outermost calls, and
    the seconds of the whole shimmed run. Bound shims also send the module down its
    library path (its native engine stands in only for the classes it imported)."""
    clock = PackagingClock()
    with subject.configured(True, **clock.shims(subject.mod.Version, subject.mod.SpecifierSet)):
        total, result = subject.resolve(loop)
    if signature(result) != expected:
        raise SystemExit(f"run.py: {subject.label} gave another result with the timing shims: "
                         f"{first_difference(expected, signature(result), ('plain', 'shimmed'))}")
    return max(0.0, clock.seconds - clock.calls * inside), clock.calls, total


# ---------------------------------------------------------------------------
# Memory


def traced_memory(subject: Subject, loop) -> Tuple[int, int]:
    """(peak bytes during one resolve, bytes still held by its result)."""
    gc.collect()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        _, result = subject.resolve(loop)
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del result
    return peak - base, current - base


# ---------------------------------------------------------------------------
# Native version engine


def library_version_class(mod: Any) -> Optional[Any]:
    """A subclass of the module's `Version` that adds nothing.

    The module answers version questions with its native engine only while its version
    names are the objects it imported; bound to this class, `Version` sends it down the
    library path with the same answers.
    """
    version = getattr(mod, "Version", None)
    if not isinstance(version, type):
        return None
    return type("Version", (version,), {"__module__": version.__module__})


def native_vs_library(subject: Subject, loop, repeat: int, expected: Dict[str, Any]) -> Dict[str, Any]:
    """Resolve times with the module's native version engine and through the library,
    runs interleaved; both must give the same result. Needs the `packaging` path."""
    library_version = library_version_class(subject.mod)
    if library_version is None or not subject.has_packaging or subject.mod.__name__ != MODULE_NAME:
        return {"available": False}
    original = subject.mod.Version
    out: Dict[str, Any] = {"available": True}
    timings: Dict[bool, List[float]] = {True: [], False: []}
    peaks: Dict[bool, float] = {}
    try:
        for native in (True, False):
            subject.mod.Version = original if native else library_version
            _, result = subject.resolve(loop)
            out["same_result" if native else "same_result_library"] = signature(result) == expected
            del result
            tracemalloc.start()
            subject.resolve(loop)
            peaks[native] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
        for _ in range(repeat):
            for native in (True, False):
                subject.mod.Version = original if native else library_version
                timings[native].append(subject.resolve(loop)[0])
    finally:
        subject.mod.Version = original
    out["native_s"] = statistics.median(timings[True])
    out["library_s"] = statistics.median(timings[False])
    out["native_peak"] = peaks[True]
    out["library_peak"] = peaks[False]
    return out


# ---------------------------------------------------------------------------
# Measurement of one path


def measure_path(subject: Subject, reference: Optional[Subject], loop, packaging: bool,
                 repeat: int, shim_inside: float) -> Dict[str, Any]:
    title = PATH_TITLES["packaging" if packaging else "no_packaging"]
    with contextlib.ExitStack() as configured:
        configured.enter_context(subject.configured(packaging))
        if reference is not None:
            configured.enter_context(reference.configured(packaging))

        _, result = subject.resolve(loop)  # warm-up, and the result to compare against
        expected = signature(result)
        accepted = len(result.packages)
        direct = sum(1 for p in result.packages if p.is_direct)
        del result
        calls, recorded_sig = record_calls(subject, loop)
        if recorded_sig != expected:
            raise SystemExit(f"run.py: {subject.label} gave another result on a second run: "
                             f"{first_difference(expected, recorded_sig, ('first', 'second'))}")
        if reference is not None:
            ref_calls, ref_sig = record_calls(reference, loop)
            if ref_sig != expected:
                raise SystemExit(f"run.py: module and reference disagree ({title}): "
                                 f"{first_difference(ref_sig, expected, ('reference', 'module'))}")
            if ref_calls != calls:
                n = next((i for i, (a, b) in enumerate(zip(ref_calls, calls)) if a != b),
                         min(len(ref_calls), len(calls)))
                raise SystemExit(f"run.py: module and reference call the client differently ({title}), "
                                 f"first at call {n}: reference {ref_calls[n:n + 1]}, module {calls[n:n + 1]}")

        # Interleaved, so that drift and neighbours' load fall on all alike: each
        # resolve is followed by a replay of the floor (the ratios of these pairs show
        # how much the machine moved the figures). The share of `packaging` is taken
        # from a shimmed run against the plain run just before it; the shims' own cost
        # outside their timed regions never enters the figures.
        plan = replay_plan(calls, subject.client)
        runs: List[float] = []
        floor_runs: List[float] = []
        ref_runs: List[float] = []
        pkg_shares: List[float] = []
        pkg_calls = 0
        # With its native engine the module makes no `packaging` call at all: the share
        # is then that of its library path, reported beside the engine's figures.
        engine = packaging and subject.mod.__name__ == MODULE_NAME and \
            library_version_class(subject.mod) is not None
        for _ in range(repeat):
            runs.append(subject.resolve(loop)[0])
            floor_runs.extend(time_floor(plan, loop, 1))
            if packaging:
                in_packaging, pkg_calls, shimmed = time_in_packaging(subject, loop, shim_inside, expected)
                pkg_shares.append(min(1.0, in_packaging / (shimmed if engine else runs[-1])))
            if reference is not None:
                ref_runs.append(reference.resolve(loop)[0])

        peak, retained = traced_memory(subject, loop)
        native = native_vs_library(subject, loop, repeat, expected) if packaging else None

    per = lambda seconds: seconds / accepted if accepted else float("nan")  # noqa: E731
    resolve_s = statistics.median(runs)
    floor_s = statistics.median(floor_runs)
    library_share = statistics.median(pkg_shares) if pkg_shares else 0.0
    pkg_s = 0.0 if engine else library_share * resolve_s
    own_s = max(0.0, resolve_s - pkg_s - floor_s)
    counts: Dict[str, int] = {}
    for method, _ in calls:
        counts[method] = counts.get(method, 0) + 1

    out: Dict[str, Any] = {
        "accepted": accepted,
        "direct": direct,
        "conflicts": len(expected["conflicts"]),
        "errors": len(expected["errors"]),
        "client_calls": counts,
        "resolve_s": resolve_s,
        "resolve_runs_s": runs,
        "resolve_s_per_package": per(resolve_s),
        "floor_s": floor_s,
        "floor_s_per_package": per(floor_s),
        "ratio_resolve_to_floor": resolve_s / floor_s if floor_s else float("nan"),
        "ratio_range": [min(r / f for r, f in zip(runs, floor_runs)),
                        max(r / f for r, f in zip(runs, floor_runs))],
        "peak_bytes_per_package": per(peak),
        "retained_bytes_per_package": per(retained),
        "split_s_per_package": {"own": per(own_s), "packaging": per(pkg_s), "client": per(floor_s)},
        "split_share": {
            "own": own_s / resolve_s,
            "packaging": pkg_s / resolve_s,
            "client": floor_s / resolve_s,
        },
        "packaging_calls_timed": pkg_calls,
    }
    if reference is not None:
        ref_s = statistics.median(ref_runs)
        out["reference"] = {
            "resolve_s": ref_s,
            "resolve_runs_s": ref_runs,
            "resolve_s_per_package": per(ref_s),
            "ratio_resolve_to_floor": ref_s / floor_s if floor_s else float("nan"),
            "speedup_of_measured": ref_s / resolve_s if resolve_s else float("nan"),
        }
    if native is not None:
        native["library_packaging_share"] = library_share
        if "native_s" in native:
            native["native_s_per_package"] = per(native["native_s"])
            native["library_s_per_package"] = per(native["library_s"])
        out["native_engine"] = native
    return out


# ---------------------------------------------------------------------------
# The two paths alternating, and the collector on and off


def resolve_per_package(subject: Subject, loop, collector: str = "on") -> float:
    """Seconds per accepted package of one resolve, the collector "on", "off", or on with
    everything alive beforehand (the index above all) frozen out of its reach."""
    if collector == "on":
        seconds, result = subject.resolve(loop)
    else:
        gc.collect()
        stop, resume = (gc.disable, gc.enable) if collector == "off" else (gc.freeze, gc.unfreeze)
        stop()
        try:
            seconds, result = subject.resolve(loop)
        finally:
            resume()
    return seconds / len(result.packages) if result.packages else float("nan")


def alternating_paths(subject: Subject, loop, repeat: int) -> Dict[str, Any]:
    """Time per accepted package with and without `packaging`, one run of each in turn, so
    that drift and neighbours' load fall on both alike."""
    runs: Dict[bool, List[float]] = {True: [], False: []}
    for _ in range(repeat):
        for packaging in (True, False):
            with subject.configured(packaging):
                runs[packaging].append(resolve_per_package(subject, loop))
    with_s, without_s = statistics.median(runs[True]), statistics.median(runs[False])
    pairs = [a / b for a, b in zip(runs[True], runs[False])]
    return {"with_s_per_package": with_s, "without_s_per_package": without_s,
            "ratio": with_s / without_s, "pair_ratios": [min(pairs), max(pairs)],
            # The fastest run of each path: the least disturbed by a busy machine.
            "ratio_of_fastest": min(runs[True]) / min(runs[False])}


def large_index(label: str, mod: Any, reference_mod: Optional[Any], packages: int, seed: int,
                repeat: int, loop) -> Dict[str, Any]:
    """On an index whose packages list about 65 versions each (more entries than anything a
    resolver keeps): the two paths alternating, and the module against the plain-Python
    reference with `packaging`, runs alternating, after checking that both agree."""
    index = build_index(packages, seed, LARGE_REQUESTS, LARGE_HISTORY)
    subject = Subject(label, mod, index)
    out: Dict[str, Any] = {"packages": packages, "releases": index.release_count}
    with subject.configured(subject.has_packaging):
        _, result = subject.resolve(loop)
        out["accepted"] = len(result.packages)
        out["conflicts"] = len(result.conflicts)
        expected = signature(result)
        del result
    if subject.has_packaging:
        out["alternating"] = alternating_paths(subject, loop, repeat)
    if reference_mod is not None and subject.has_packaging:
        reference = Subject("reference", reference_mod, index)
        with subject.configured(True), reference.configured(True):
            _, ref_result = reference.resolve(loop)
            if signature(ref_result) != expected:
                raise SystemExit("run.py: module and reference disagree on the large index: "
                                 f"{first_difference(signature(ref_result), expected, ('reference', 'module'))}")
            del ref_result
            runs: Dict[str, List[float]] = {"module": [], "reference": []}
            for _ in range(max(1, min(repeat, 5))):
                runs["module"].append(resolve_per_package(subject, loop))
                runs["reference"].append(resolve_per_package(reference, loop))
        module_s, reference_s = statistics.median(runs["module"]), statistics.median(runs["reference"])
        out["reference"] = {"module_s_per_package": module_s, "reference_s_per_package": reference_s,
                            "speedup": reference_s / module_s}
    return out


COLLECTOR_MODES = ("on", "off", "frozen")


def collector_on_off(subject: Subject, loop, packaging: bool, repeat: int) -> Dict[str, Any]:
    """Time per accepted package with the cyclic collector enabled, disabled, and enabled
    after gc.freeze(), runs alternating."""
    runs: Dict[str, List[float]] = {mode: [] for mode in COLLECTOR_MODES}
    with subject.configured(packaging):
        _, result = subject.resolve(loop)  # warm-up
        accepted = len(result.packages)
        del result
        for _ in range(repeat):
            for mode in COLLECTOR_MODES:
                runs[mode].append(resolve_per_package(subject, loop, mode))
    out: Dict[str, Any] = {"packages": len(subject.index.packages), "accepted": accepted}
    for mode in COLLECTOR_MODES:
        out[f"gc_{mode}_s_per_package"] = statistics.median(runs[mode])
    return out


# ---------------------------------------------------------------------------
# Report


def us(seconds: float) -> str:
    return f"{seconds * 1e6:,.1f} µs"


def kib(nbytes: float) -> str:
    return f"{nbytes / 1024:,.2f} KiB"


def native_line(paths: Dict[str, Any]) -> str:
    info = paths.get("packaging", {}).get("native_engine")
    if not info or not info.get("available"):
        return "n/a"
    same = "" if info.get("same_result") and info.get("same_result_library") else "  RESULTS DIFFER"
    speedup = info["library_s"] / info["native_s"] if info["native_s"] else float("nan")
    return (f"native {us(info['native_s_per_package'])} vs library {us(info['library_s_per_package'])} "
            f"per package ({speedup:.1f}x)\n{'':<38}peak memory {info['native_peak'] / 1024:.0f} vs "
            f"{info['library_peak'] / 1024:.0f} KiB; library path spends "
            f"{info['library_packaging_share'] * 100:.0f} % in packaging{same}")


def render_table(report: Dict[str, Any]) -> str:
    w = report["workload"]
    paths = report["paths"]
    names = [name for name, _ in PATHS if name in paths]
    lines = [
        f"Implementation: {report['implementation']}",
        f"Python {report['python']}, packaging {report['packaging'] or 'not installed'}",
        f"Workload: {w['packages']} packages (seed {w['seed']}), {w['releases']} releases, "
        f"{w['dependency_records']} dependency records;",
        f"          {w['requests']} direct requests (top {w['top_packages']} packages and repeats); "
        f"median of {w['repeat']} runs",
        "",
    ]
    label_w = 38
    col_w = 20
    lines.append(" " * label_w + "".join(f"{PATH_TITLES[n]:>{col_w}}" for n in names))

    def row(label: str, fmt) -> None:
        cells = []
        for n in names:
            try:
                cells.append(fmt(paths[n]))
            except (KeyError, TypeError, ZeroDivisionError):
                cells.append("-")
        lines.append(f"{label:<{label_w}}" + "".join(f"{c:>{col_w}}" for c in cells))

    row("accepted packages (direct)", lambda p: f"{p['accepted']} ({p['direct']})")
    row("conflicts / errors", lambda p: f"{p['conflicts']} / {p['errors']}")
    row("client calls deps/versions/dist", lambda p: "/".join(
        str(p["client_calls"].get(k, 0)) for k in ("get_dependencies", "get_versions", "check_specifier_in_dist")))
    row("resolve, per accepted package", lambda p: us(p["resolve_s_per_package"]))
    row("floor (client calls only), per package", lambda p: us(p["floor_s_per_package"]))
    row("ratio resolve / floor", lambda p: f"{p['ratio_resolve_to_floor']:.2f}")
    row("  lowest / highest of the pairs", lambda p: "{:.2f} / {:.2f}".format(*p["ratio_range"]))
    row("peak traced memory, per package", lambda p: kib(p["peak_bytes_per_package"]))
    row("time split: resolver's own work", lambda p: f"{p['split_share']['own'] * 100:.1f} %")
    row("            packaging", lambda p: f"{p['split_share']['packaging'] * 100:.1f} %")
    row("            client", lambda p: f"{p['split_share']['client'] * 100:.1f} %")
    if report.get("reference_measured"):
        row("plain-Python reference, per package", lambda p: us(p["reference"]["resolve_s_per_package"]))
        row("  reference ratio resolve / floor", lambda p: f"{p['reference']['ratio_resolve_to_floor']:.1f}")
        row("  measured vs reference (speed-up)", lambda p: f"{p['reference']['speedup_of_measured']:.2f}x")
    else:
        lines.append(f"{'plain-Python reference':<{label_w}}{'(is the measured implementation)':>{col_w * len(names)}}")
    lines.append(f"{'native engine vs library path':<{label_w}}{native_line(paths)}")

    def alternating_line(alt: Dict[str, Any]) -> str:
        return (f"{'with / without packaging, alternating':<{label_w}}"
                f"{us(alt['with_s_per_package'])} / {us(alt['without_s_per_package'])} per package "
                f"= {alt['ratio']:.2f}x\n{'':<{label_w}}fastest runs {alt['ratio_of_fastest']:.2f}x; "
                f"pairs {alt['pair_ratios'][0]:.2f} to {alt['pair_ratios'][1]:.2f}")

    alt = report.get("alternating")
    if alt:
        lines.append(alternating_line(alt))
    large = report.get("large")
    if large:
        lines += ["", f"Large index: {large['packages']:,} packages, {large['releases']:,} listed versions "
                      f"({large['releases'] / large['packages']:.0f} a package); {large['accepted']:,} accepted, "
                      f"{large['conflicts']:,} conflicts"]
        alt = large.get("alternating")
        if alt:
            lines.append(alternating_line(alt))
        ref = large.get("reference")
        if ref:
            lines.append(f"{'reference with packaging, per package':<{label_w}}"
                         f"{us(ref['reference_s_per_package'])} against {us(ref['module_s_per_package'])} "
                         f"per package = {ref['speedup']:.1f}x slower")
    growth = report.get("growth")
    if growth:
        lines += ["", f"Growth ({growth['path']}), time per accepted package, median of {growth['repeat']} runs:",
                  f"{'':<{label_w}}{'collector on':>{col_w}}{'collector off':>{col_w}}"
                  f"{'on, index frozen':>{col_w}}"]
        for g in growth["indexes"]:
            label = f"{g['packages']:,} packages ({g['accepted']:,} accepted)"
            lines.append(f"{label:<{label_w}}" + "".join(
                f"{us(g[f'gc_{mode}_s_per_package']):>{col_w}}" for mode in COLLECTOR_MODES))
    lines += [
        "",
        "Split: packaging = time inside Version/SpecifierSet (timing shims); client = the floor;",
        "own = the rest. Memory: tracemalloc sees Python's allocators only.",
    ]
    if report.get("reference_measured"):
        lines.append("Reference and measured implementation gave the same results and client calls.")
    return "\n".join(lines)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--impl", choices=("auto", "module", "reference"), default="auto",
                        help="implementation to measure (auto: the module when it imports)")
    parser.add_argument("--packages", type=int, default=2000, help="packages in the index")
    parser.add_argument("--requests", type=int, default=50, help="top packages requested directly")
    parser.add_argument("--repeat", type=int, default=11, help="timed runs per figure (median)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the synthetic index")
    parser.add_argument("--large-packages", type=int, default=2000, metavar="L",
                        help="packages of the large index, about 65 versions each (0: none)")
    parser.add_argument("--growth-packages", type=int, default=20000, metavar="G",
                        help="packages of the larger index of the growth figures (0: none)")
    parser.add_argument("--json", nargs="?", const="-", metavar="PATH",
                        help="write the figures as JSON to PATH (alone: to stdout, instead of the table)")
    args = parser.parse_args(argv)
    if args.packages < 1 or args.requests < 1 or args.repeat < 1 or min(args.growth_packages, args.large_packages) < 0:
        parser.error("--packages, --requests and --repeat must be positive, --growth-packages and "
                     "--large-packages not negative")

    started = perf_counter()
    measured_mod, reference_mod, note = load_implementations(args.impl)
    progress(f"building the index: {args.packages} packages, seed {args.seed}")
    index = build_index(args.packages, args.seed, args.requests)
    label = "module" if reference_mod is not None else "reference"
    subject = Subject(label, measured_mod, index)
    reference = Subject("reference", reference_mod, index) if reference_mod is not None else None

    try:
        packaging_version = importlib.import_module("packaging").__version__
    except ImportError:
        packaging_version = None

    shim_inside = PackagingClock.calibrate()
    loop = asyncio.new_event_loop()
    paths: Dict[str, Any] = {}
    try:
        for name, with_packaging in PATHS:
            if with_packaging and not subject.has_packaging:
                progress("packaging is not importable: skipping the 'with packaging' path")
                continue
            progress(f"measuring {label}, {PATH_TITLES[name]}")
            paths[name] = measure_path(subject, reference, loop, with_packaging, args.repeat, shim_inside)
        alternating = None
        if len(paths) == len(PATHS):
            progress("measuring both paths, alternating")
            alternating = alternating_paths(subject, loop, args.repeat)
        large = None
        if args.large_packages:
            progress(f"measuring the large index: {args.large_packages} packages")
            large = large_index(label, measured_mod, reference_mod, args.large_packages, args.seed,
                                args.repeat, loop)
        users_path = subject.has_packaging
        growth_repeat = max(1, min(args.repeat, 5))
        progress("measuring growth: the collector on and off")
        growth = {"path": PATH_TITLES["packaging" if users_path else "no_packaging"],
                  "repeat": growth_repeat,
                  "indexes": [collector_on_off(subject, loop, users_path, growth_repeat)]}
        if args.growth_packages:
            subject.index = subject.client = subject.resolver = None  # only the larger index stays
            if reference is not None:
                reference.index = reference.client = reference.resolver = None
            gc.collect()
            progress(f"building the index: {args.growth_packages} packages, seed {args.seed}")
            large = Subject(label, measured_mod, build_index(args.growth_packages, args.seed, args.requests))
            progress("measuring growth on the larger index")
            growth["indexes"].append(collector_on_off(large, loop, users_path, growth_repeat))
    finally:
        loop.close()

    report = {
        "implementation": f"{label}: {note}",
        "impl": label,
        "reference_measured": reference is not None,
        "python": platform.python_version(),
        "packaging": packaging_version,
        "workload": {
            "packages": args.packages,
            "seed": args.seed,
            "requests": len(index.requests),
            "top_packages": min(args.requests, args.packages),
            "releases": index.release_count,
            "dependency_records": index.record_count,
            "repeat": args.repeat,
        },
        "packaging_shim_overhead_s": shim_inside,
        "paths": paths,
        "alternating": alternating,
        "large": large,
        "growth": growth,
        "elapsed_s": perf_counter() - started,
    }
    if args.json == "-":
        json.dump(report, sys.stdout, indent=2)
        print()
    else:
        print(render_table(report))
        if args.json:
            with open(args.json, "w", encoding="utf-8") as fh:
                json.dump(report, fh, indent=2)
                fh.write("\n")
    progress(f"done in {report['elapsed_s']:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
