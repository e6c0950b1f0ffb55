"""What the native version engine keeps stays bounded in bytes, whatever the index holds.

Index metadata is untrusted: a listing or a dependency record may carry texts far longer
than any real version or specifier, each one new. Once such texts and their listings are
dropped, the engine must hold on to no more than a few megabytes of them.
"""

import gc
import os
import sys
import tracemalloc

import pytest

from helpers.fakes import FakeClient, RecordingLogger
from helpers.runner import drive
from helpers.subproc import run_python

pytest.importorskip("packaging.specifiers")
pytest.importorskip("packaging.version")

if not sys.platform.startswith("linux"):
    pytest.skip("reads the resident set size from /proc", allow_module_level=True)


def test_long_unique_texts_are_not_kept(dr):
    """Specifier texts of about 54 KB and version texts of about 100 KB, each one new:
    the engine parses them (the answers are checked) and keeps none of the parses."""
    if not dr.PACKAGING_AVAILABLE:
        pytest.skip("the module was imported without packaging")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # AddressSanitizer holds freed memory in quarantine, so the resident set grows anyway.
        pytest.skip("the resident set says nothing under AddressSanitizer")
    completed = run_python(
        """
        import gc, importlib, os

        dr = importlib.import_module(MODULE)

        class Quiet:
            def debug(self, msg): pass
            info = warning = error = debug

        class Client:
            def __init__(self, listing):
                self.listing = listing
            def check_specifier_in_dist(self, *args):
                return None
            async def get_versions(self, name):
                return self.listing

        def select(listing, spec):
            resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
            resolver.client = Client(listing)
            coro = resolver._resolve_best_version("pkg", spec, None)
            try:
                coro.send(None)
            except StopIteration as stop:
                return stop.value

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        dr.logger = Quiet()
        answers = []
        for i in range(2):  # the tables the engine makes on first use
            answers.append(select(["2.0", "1.0"], ">=1.0,<3,!=1.5b1"))
            answers.append(select(["2.0rc1", "1.0"], ">=1.0"))
        gc.collect()
        before = resident()
        for i in range(40):
            spec = ">=1.0," * 9000 + f"<{i + 2}"
            answers.append(select(["9.0", "1.0"], spec))
            version = "1." + ".".join(["0"] * 50000) + f".{i + 1}"
            answers.append(select([version, "0.5"], ">=1.0"))
            del spec, version
        gc.collect()
        report({"grown": resident() - before, "answers": answers[4:8]})
        """,
        timeout=600,
    )
    assert completed.returncode == 0, completed.stderr
    result = completed.result
    assert result["answers"][0] == ["1.0", False]
    assert result["answers"][1][0].startswith("1.0.0.0")
    assert result["grown"] < 48 << 20, result["grown"]


def test_remembered_listings_keep_no_long_texts_alive(dr, monkeypatch):
    """4,000 listings of 10 KB texts, each asked about twice (a host's cache answers with
    the same list): once the listings are dropped, next to nothing of them stays alive."""
    monkeypatch.setattr(dr, "logger", RecordingLogger())
    gc.collect()
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        listings = [["2.0", "x" * 10_000 + str(i), "1.0"] for i in range(4000)]
        for listing in listings:
            for _ in range(2):
                resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
                resolver.client = FakeClient(versions={"pkg": listing}, suspend=False)
                assert drive(resolver._resolve_best_version("pkg", ">=1.0", None)) == ("2.0", False)
        del listings, listing, resolver
        gc.collect()
        kept = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert kept < 4 << 20, kept
