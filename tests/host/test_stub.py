"""The typed stubs of the extension modules agree with the built modules."""

from __future__ import annotations

import subprocess
import sys

import pytest

pytest.importorskip("mypy")
MODULES = ["vantrel_master.business_layer.dependency_resolver", "vantrel_master._pep440"]


@pytest.mark.parametrize("module", MODULES)
def test_stub_matches_the_built_module(module: str) -> None:
    pytest.importorskip(module)
    run = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
