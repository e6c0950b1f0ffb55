"""Fixtures of the version-engine parity tests."""

from __future__ import annotations

import pytest

from vantrel_master import _pep440


@pytest.fixture(scope="session")
def packaging_version() -> str:
    """The installed library's release; membership answers depend on it."""
    packaging = pytest.importorskip("packaging")
    return packaging.__version__


@pytest.fixture(scope="session")
def supported_release(packaging_version: str) -> str:
    """The installed release, for tests that need the engine to know its behaviour."""
    if not _pep440.supported_packaging(packaging_version):
        pytest.skip(f"packaging {packaging_version} is not reproduced by the engine")
    return packaging_version
