import pytest

from hardening_kit import SilentLogger, dr


@pytest.fixture
def silent_logger(monkeypatch):
    """The module logs into nothing, so that repeated runs keep no records."""
    monkeypatch.setattr(dr, "logger", SilentLogger())
