"""The typed stub of the extension module agrees with the built module."""

from __future__ import annotations

import subprocess
import sys

import pytest

pytest.importorskip("mypy")
MODULE = "vantrel_master.business_layer.dependency_resolver"


def test_stub_matches_the_built_module() -> None:
    pytest.importorskip(MODULE)
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", MODULE],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
