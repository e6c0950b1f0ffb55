"""The native engine answers only where nothing observable can differ from the library.

Selection reads the module's `SpecifierSet` before it awaits the listing, and `Version`
(with `InvalidVersion` for an entry that does not parse) after it; a host may rebind those
names at any time, the listing's await included, patch the library's classes (as
`mock.patch.object` does in a host's tests) or delete a name. Each answer must be the one
the plain selection steps give at that moment.
"""

from unittest import mock

import pytest

from helpers.fakes import FakeClient, MyStr, RecordingLogger
from helpers.runner import drive
from helpers.selection import select

specifiers = pytest.importorskip("packaging.specifiers")
pytest.importorskip("packaging.version")


def run(dr, versions, spec, suspend=True):
    """(result, log lines) of one selection of "pkg", with the module's own logger swapped."""
    logger = RecordingLogger()
    with mock.patch.object(dr, "logger", logger):
        resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
        resolver.client = FakeClient(versions={"pkg": versions}, suspend=suspend)
        try:
            result = drive(resolver._resolve_best_version("pkg", spec, None))
        except Exception as exc:
            result = (type(exc), str(exc))
    return result, logger.lines


def backwards(version_cls):
    """A Version whose order is reversed."""

    class Backwards(version_cls):
        def __lt__(self, other):
            return version_cls.__gt__(self, other)

        def __gt__(self, other):
            return version_cls.__lt__(self, other)

    return Backwards


class Refusing:
    """A Version that refuses every text."""

    def __init__(self, text):
        raise ValueError(f"no {text}")


# --- rebinding during the listing's await ----------------------------------------------


def rebinding(dr, name, value, listing):
    """A listing answer that rebinds `dr.<name>` while the selection awaits it."""

    def answer(_name):
        setattr(dr, name, value)
        return list(listing)

    return answer


@pytest.mark.parametrize(
    "make, expected, warned",
    [
        (backwards, ("1.0", False), False),
        (lambda cls: Refusing, (None, False), True),
    ],
    ids=["backwards-version", "refusing-version"],
)
@pytest.mark.parametrize("suspend", [True, False], ids=["suspending", "at-once"])
def test_version_rebound_during_the_await_is_used(dr, monkeypatch, make, expected, warned, suspend):
    monkeypatch.setattr(dr, "Version", dr.Version)  # undone after the test
    listing = ["3.0", "2.0", "1.0"]
    result, lines = run(dr, rebinding(dr, "Version", make(dr.Version), listing), ">=1.0", suspend)
    assert result == expected
    assert (("warning", "No versions of pkg match specifier >=1.0") in lines) == warned


def test_specifier_set_is_built_before_the_await_even_for_the_library(dr, monkeypatch):
    """An entry only the library reads (a str subclass) takes the library path after the
    await; the set it tests against is the one the steps built before the await, with the
    class bound then."""
    monkeypatch.setattr(dr, "SpecifierSet", dr.SpecifierSet)
    made = []

    class Counting(dr.SpecifierSet):
        def __init__(self, text):
            made.append(text)
            super().__init__(text)

    listing = ["3.0", MyStr("2.0"), "1.0"]
    result, _ = run(dr, rebinding(dr, "SpecifierSet", Counting, listing), "<3")
    assert result == ("2.0", False)
    assert made == []


def test_a_patch_made_during_the_await_is_seen(dr):
    def answer(_name):
        patcher.start()
        return ["2.5", "2.0"]

    patcher = mock.patch.object(dr.SpecifierSet, "__contains__", lambda self, item: False)
    try:
        result, lines = run(dr, answer, ">=2.0")
    finally:
        patcher.stop()
    assert result == (None, False)
    assert lines == [("warning", "No versions of pkg match specifier >=2.0")]


# --- patched methods of the library's classes -------------------------------------------


def refuse(self, *args, **kwargs):
    raise ValueError("refused")


def reversed_lt(self, other):
    return self._key > other._key


PATCHES = [
    ("SpecifierSet", "__contains__", lambda self, item: False),
    ("SpecifierSet", "contains", lambda self, item, prereleases=None, installed=None: False),
    ("SpecifierSet", "prereleases", property(lambda self: True)),
    ("Specifier", "__init__", refuse),
    ("Version", "__lt__", reversed_lt),
    ("Version", "is_prerelease", property(lambda self: False)),
]


def patched_class(dr, name):
    return specifiers.Specifier if name == "Specifier" else getattr(dr, name)


@pytest.mark.parametrize("cls, attribute, replacement", PATCHES, ids=[f"{c}.{a}" for c, a, _ in PATCHES])
@pytest.mark.parametrize(
    "listing, spec",
    [(["2.5", "2.0", "1.0"], ">=2.0"), (["3.0rc1", "2.0", "1.5", "1.0"], ">=1.0,<4")],
    ids=["finals", "with-pre-release"],
)
def test_patched_methods_are_used(dr, monkeypatch, cls, attribute, replacement, listing, spec):
    with mock.patch.object(patched_class(dr, cls), attribute, replacement):
        native = select(dr, monkeypatch, list(listing), spec, library=False)
        library = select(dr, monkeypatch, list(listing), spec, library=True)
    assert native == library
    # Once the patch is gone, the engine answers again as the library does.
    assert select(dr, monkeypatch, list(listing), spec, library=False) == select(
        dr, monkeypatch, list(listing), spec, library=True
    )


def test_the_patches_change_some_answer(dr, monkeypatch):
    """Each patch above makes the library answer differently somewhere, so that the test
    above can tell an engine that ignores it."""
    listings = [(["2.5", "2.0", "1.0"], ">=2.0"), (["3.0rc1", "2.0", "1.5", "1.0"], ">=1.0,<4")]
    plain = [select(dr, monkeypatch, list(v), s, library=True)[0] for v, s in listings]
    for cls, attribute, replacement in PATCHES:
        with mock.patch.object(patched_class(dr, cls), attribute, replacement):
            patched = [select(dr, monkeypatch, list(v), s, library=True)[0] for v, s in listings]
        assert patched != plain, (cls, attribute)


# --- deleted names ------------------------------------------------------------------------


NAME_ERROR = "NameError"


@pytest.mark.parametrize(
    "name, listing, spec, expected",
    [
        # The handlers read the exception classes only when something was raised, and a
        # missing one raises from the handler itself.
        ("InvalidVersion", ["2.0", "junk", "1.0"], ">=1.0", NAME_ERROR),
        ("InvalidVersion", ["2.0", "1.0"], ">=1.0", ("2.0", False)),
        ("InvalidSpecifier", ["2.0", "junk"], "=>1.0", NAME_ERROR),
        ("InvalidSpecifier", ["2.0", "junk"], ">=1.0", ("2.0", False)),
        # Inside the guarded statements a missing class is an Exception like any other.
        ("Version", ["2.0"], ">=1.0", (None, False)),
        ("SpecifierSet", ["2.0"], ">=1.0", ("2.0", False)),
    ],
)
def test_a_deleted_name_raises_where_the_steps_read_it(dr, monkeypatch, name, listing, spec, expected):
    monkeypatch.delattr(dr, name)
    result, _ = run(dr, list(listing), spec)
    if expected == NAME_ERROR:
        expected = (NameError, f"name '{name}' is not defined")
    assert result == expected


def test_the_name_error_of_a_handler_has_the_handled_exception_as_context(dr, monkeypatch):
    monkeypatch.delattr(dr, "InvalidVersion")
    monkeypatch.setattr(dr, "logger", RecordingLogger())
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.client = FakeClient(versions={"pkg": ["junk"]}, suspend=False)
    with pytest.raises(NameError) as caught:
        drive(resolver._resolve_best_version("pkg", ">=1.0", None))
    assert type(caught.value.__context__).__name__ == "InvalidVersion"


def reproduced_library(dr):
    """The packaging module, skipping the test where the engine does not stand in for it."""
    from vantrel_master import _pep440

    packaging = pytest.importorskip("packaging")
    if not (dr.PACKAGING_AVAILABLE and _pep440.supported_packaging(packaging.__version__)):
        pytest.skip("the engine does not reproduce this release")
    return packaging


def run_watching_library(dr, packaging, versions, spec):
    """(result, names of the library's functions called) of one selection, as run() gives it."""
    import os
    import sys

    packaging_dir = os.path.dirname(packaging.__file__)
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.startswith(packaging_dir):
            ran.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        result, _ = run(dr, versions, spec)
    finally:
        sys.setprofile(None)
    return result, ran


def test_copying_library_objects_leaves_the_engine_in_place(dr, monkeypatch):
    """copy and pickle note a class's slot names in the class itself (`__slotnames__`),
    which changes nothing the library does: the engine still answers, running no code of
    the library."""
    import copy
    import pickle

    packaging = reproduced_library(dr)
    for made in (dr.Version("1.0"), dr.SpecifierSet(">=1.0"), specifiers.Specifier(">=1.0")):
        copy.deepcopy(made)
        pickle.dumps(made)
    result, ran = run_watching_library(dr, packaging, ["2.0", "1.0"], ">=1.0")
    assert result == ("2.0", False)
    assert ran == []


def test_a_warning_laid_at_the_library_leaves_the_engine_in_place(dr):
    """The warnings machinery keeps its registry in the globals of the frame a warning is laid
    at. A finalizer that the collector runs while the library's code executes (an unclosed
    socket's ResourceWarning) lays it at a library function: the module's namespace gains
    `__warningregistry__`, which changes nothing the library does."""
    import types
    import warnings

    packaging = reproduced_library(dr)
    run(dr, ["2.0", "1.0"], ">=1.0")  # the engine has seen the library unchanged

    def warn_here(warn=warnings.warn):
        warn("unclosed socket", ResourceWarning)

    namespace = vars(specifiers)
    had_registry = "__warningregistry__" in namespace
    in_library = types.FunctionType(warn_here.__code__, namespace, "warn_here", warn_here.__defaults__)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            in_library()
        assert "__warningregistry__" in namespace
        result, ran = run_watching_library(dr, packaging, ["2.0", "1.0"], ">=1.0")
    finally:
        if not had_registry:
            namespace.pop("__warningregistry__", None)
    assert result == ("2.0", False)
    assert ran == []
