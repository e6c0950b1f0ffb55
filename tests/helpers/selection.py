"""One best-version selection, on the native engine or on the library path."""

from .fakes import FakeClient, RecordingLogger
from .runner import drive


def select(dr, monkeypatch, versions, spec, library):
    """(result, log records, client calls) of one selection of "pkg" from `versions`.

    The library path is taken by rebinding the module's `Version` to a subclass, which the
    engine does not stand in for. An exception is returned as (type, message): the same
    error on both paths is agreement too. Undoes `monkeypatch` before returning.
    """
    if library:
        monkeypatch.setattr(dr, "Version", type("Version", (dr.Version,), {}))
    logger = RecordingLogger()
    monkeypatch.setattr(dr, "logger", logger)
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.client = FakeClient(versions={"pkg": versions}, suspend=False)
    try:
        result = drive(resolver._resolve_best_version("pkg", spec, None))
    except Exception as exc:
        result = (type(exc), str(exc))
    monkeypatch.undo()
    return result, logger.lines, resolver.client.calls
