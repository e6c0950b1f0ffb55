"""Fixtures of the resolver tests: the module, a recording logger, a scripted
package index client and a package cache (the doubles live in helpers.fakes).

The module is imported lazily, so that the suite collects (and skips) while
the extension is not built; the host-side tests below tests/ do not need it.
"""

import pytest

from helpers.fakes import FakeCache, FakeClient, RecordingLogger
from helpers.runner import load_module


@pytest.fixture(scope="session")
def dr():
    return load_module()


@pytest.fixture
def log(dr, monkeypatch):
    """Replaces the module logger with a recorder; every call must be one positional str."""
    recorder = RecordingLogger()
    monkeypatch.setattr(dr, "logger", recorder)
    yield recorder
    assert recorder.violations == []


@pytest.fixture
def client():
    """The package index client that resolvers built by `make_resolver` receive."""
    fake = FakeClient()
    yield fake
    assert fake.violations == []


@pytest.fixture
def client_factory(dr, monkeypatch, client):
    """Installs a `PackageIndexClient` stand-in that records its arguments and returns `client`."""

    class Factory:
        calls = []

        def __new__(cls, *args, **kwargs):
            cls.calls.append((args, kwargs))
            return client

    Factory.calls = []
    monkeypatch.setattr(dr, "PackageIndexClient", Factory)
    return Factory


@pytest.fixture
def make_resolver(dr, client_factory, log):
    """Builds resolvers wired to the fake client and the recording logger."""

    def make(package_cache=None, settings_manager=None):
        return dr.DependencyResolver(settings_manager if settings_manager is not None else object(), package_cache)

    return make


@pytest.fixture
def resolver(make_resolver):
    return make_resolver()


@pytest.fixture
def cache():
    return FakeCache()
