"""Scriptable stand-ins for the resolver's collaborators.

Every double records what it is asked, in order. Contract breaches that the
module must never commit (a second call while one is still in flight within
the same task, keyword arguments where the call site passes positions, a log
call that is not exactly one `str`) are collected in ``violations`` instead of
being raised, because the resolver turns ordinary exceptions from a fetch into
error strings and would hide them; the fixtures check the lists at teardown.
"""

import asyncio
import types

MODULE = "vantrel_master.business_layer.dependency_resolver"

LEVELS = ("debug", "info", "warning", "error")


def _task_key():
    """The asyncio task running now, or None when driven without a loop."""
    try:
        return asyncio.current_task()
    except RuntimeError:
        return None


@types.coroutine
def pause():
    """Suspends once; asyncio reschedules the task, a bare driver just resumes."""
    yield


class RecordingLogger:
    """Stands in for the module logger and keeps every call as (level, args, kwargs)."""

    def __init__(self, fail_on=None, exc=None):
        self.calls = []
        self.fail_on = fail_on
        self.exc = exc

    def _log(self, level, args, kwargs):
        self.calls.append((level, args, kwargs))
        if level == self.fail_on:
            raise self.exc

    def debug(self, *args, **kwargs):
        self._log("debug", args, kwargs)

    def info(self, *args, **kwargs):
        self._log("info", args, kwargs)

    def warning(self, *args, **kwargs):
        self._log("warning", args, kwargs)

    def error(self, *args, **kwargs):
        self._log("error", args, kwargs)

    @property
    def lines(self):
        """(level, message) pairs in call order."""
        return [(level, args[0] if args else None) for level, args, _ in self.calls]

    def messages(self, level):
        return [message for lvl, message in self.lines if lvl == level]

    @property
    def violations(self):
        return [
            f"{level}{args!r}{kwargs!r}"
            for level, args, kwargs in self.calls
            if len(args) != 1 or type(args[0]) is not str or kwargs
        ]


class FakeClient:
    """Package index client answering from dictionaries.

    ``deps`` maps (name, version) to the answer of `get_dependencies`,
    ``versions`` maps a name to the answer of `get_versions`, ``dist`` maps a
    name (or (name, version_spec)) to the answer of `check_specifier_in_dist`.
    An answer that is an exception instance is raised instead; a callable
    answer is called with the call's arguments. Missing keys answer None.
    Awaited answers suspend once before they complete (``suspend``).
    """

    def __init__(self, deps=None, versions=None, dist=None, suspend=True):
        self.deps = dict(deps or {})
        self.versions = dict(versions or {})
        self.dist = dict(dist or {})
        self.suspend = suspend
        self.calls = []
        self.violations = []
        self._busy = {}

    def _enter(self, what, args, kwargs):
        self.calls.append((what,) + tuple(args))
        if kwargs:
            self.violations.append(f"{what} called with keywords {kwargs!r}")
        key = _task_key()
        if key in self._busy:
            self.violations.append(f"{what}{args!r} called while {self._busy[key]} is in flight")

    @staticmethod
    def _produce(answer, args):
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(*args)
        return answer

    def _later(self, what, answer, args):
        key = _task_key()
        self._busy[key] = f"{what}{args!r}"

        async def pending():
            try:
                if self.suspend:
                    await pause()
                return self._produce(answer, args)
            finally:
                self._busy.pop(key, None)

        return pending()

    def get_dependencies(self, *args, **kwargs):
        self._enter("get_dependencies", args, kwargs)
        return self._later("get_dependencies", self.deps.get(tuple(args[:2])), args)

    def get_versions(self, *args, **kwargs):
        self._enter("get_versions", args, kwargs)
        return self._later("get_versions", self.versions.get(args[0] if args else None), args)

    def check_specifier_in_dist(self, *args, **kwargs):
        self._enter("check_specifier_in_dist", args, kwargs)
        name, spec = (args + (None, None))[:2]
        if (name, spec) in self.dist:
            answer = self.dist[(name, spec)]
        else:
            answer = self.dist.get(name)
        return self._produce(answer, args)

    def called(self, what):
        """Argument tuples of the calls of one operation, in order."""
        return [call[1:] for call in self.calls if call[0] == what]


class AcceptAll:
    """Stands in for `SpecifierSet`: made from any text, it lets every version through."""

    def __init__(self, text):
        pass

    def __contains__(self, item):
        return True


class FakeCache:
    """Package cache answering from a dictionary keyed by (name, version, extras_key)."""

    def __init__(self, paths=None, truthy=True, default=None):
        self.paths = dict(paths or {})
        self.truthy = truthy
        self.default = default
        self.calls = []
        self.truth_tests = 0

    def __bool__(self):
        self.truth_tests += 1
        if isinstance(self.truthy, BaseException):
            raise self.truthy
        return self.truthy

    def get_cached_package(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        answer = self.paths.get(args, self.default)
        if isinstance(answer, BaseException):
            raise answer
        return answer


def record(name, version_spec="", markers=None, extras=None, **more):
    """A dependency record as the client delivers it; optional keys only when given."""
    rec = {"name": name, "version_spec": version_spec}
    if markers is not None:
        rec["markers"] = markers
    if extras is not None:
        rec["extras"] = extras
    rec.update(more)
    return rec


class MyStr(str):
    pass


class MyList(list):
    pass


class MySet(set):
    pass


class Boom(Exception):
    """An ordinary failure with a recognisable text."""


class Halt(BaseException):
    """A failure that is not an Exception."""
