"""The module frame: namespace, class bodies, function objects and import-time behaviour.

Import-time behaviour runs in fresh interpreters (see helpers.subproc), so that
hiding `packaging` or breaking a host module never touches this process.
"""

import asyncio
import asyncio.coroutines
import dataclasses
import importlib.machinery
import inspect
import logging
import re
import shutil
import subprocess
import sys
import typing

import pytest

from helpers.fakes import MODULE, RecordingLogger, record
from helpers.runner import run
from helpers.subproc import run_python

# Every test here needs the built module, the import-time ones included.
pytestmark = pytest.mark.usefixtures("dr")

NAMESPACE = [
    "asyncio", "logging", "re", "dataclass", "field",
    "List", "Dict", "Set", "Optional", "Tuple",
    "PackageIndexClient",
    "SpecifierSet", "InvalidSpecifier", "Version", "InvalidVersion", "PACKAGING_AVAILABLE",
    "setup_logging_subprocess", "get_logger", "logger",
    "PackageSpec", "ResolvedPackage", "ResolutionResult", "DependencyResolver",
]

MODULE_DOC = (
    "\nDependency Resolver - Resolves package dependencies from configured indexes.\n"
    "\n"
    "This module provides:\n"
    "- Dependency tree building from package metadata\n"
    "- Version compatibility resolution\n"
    "- Conflict detection with first-wins strategy\n"
    "- Ordered installation list generation\n"
)

SERIALISE = "Convert to dictionary for serialization."


def doc(*lines):
    return "\n".join(lines)


# (class, method, __doc__, __defaults__, __annotations__ items, coroutine, parameters)
FUNCTIONS = [
    ("PackageSpec", "__hash__",
     doc("PackageSpec.__hash__(self)", "", "Make PackageSpec hashable for use in sets/dicts."),
     None, [], False, ["self"]),
    ("PackageSpec", "__eq__",
     doc("PackageSpec.__eq__(self, other)", "", "Compare PackageSpecs by normalized name, version, and extras."),
     None, [], False, ["self", "other"]),
    ("PackageSpec", "to_dict",
     doc("PackageSpec.to_dict(self) -> dict", "", SERIALISE),
     None, [("return", "dict")], False, ["self"]),
    ("ResolvedPackage", "__init__",
     "ResolvedPackage.__init__(self, spec: PackageSpec, str path: Optional[str] = None, "
     "bool is_direct: bool = False, set source: Set[str] = None)",
     (None, False, None),
     [("spec", "PackageSpec"), ("path", "Optional[str]"), ("is_direct", "bool"), ("source", "Set[str]")],
     False, ["self", "spec", "path=None", "is_direct=False", "source=None"]),
    ("ResolvedPackage", "to_dict",
     doc("ResolvedPackage.to_dict(self) -> dict", "", SERIALISE),
     None, [("return", "dict")], False, ["self"]),
    ("ResolutionResult", "to_dict",
     doc("ResolutionResult.to_dict(self) -> dict", "", SERIALISE),
     None, [("return", "dict")], False, ["self"]),
    ("DependencyResolver", "__init__",
     doc(
         "DependencyResolver.__init__(self, settings_manager, package_cache=None)",
         "",
         "Initialize the DependencyResolver.",
         "",
         "Args:",
         "    settings_manager: Settings manager instance for configuration",
         "    package_cache: Optional PackageCache instance to check for cached packages",
     ),
     (None,), [], False, ["self", "settings_manager", "package_cache=None"]),
    ("DependencyResolver", "resolve",
     doc(
         "DependencyResolver.resolve(self, list package_specs: List[PackageSpec]) -> ResolutionResult",
         "",
         "Resolve dependencies for a list of package specifications.",
         "",
         "Args:",
         "    package_specs: List of PackageSpec objects to resolve",
         "    ",
         "Returns:",
         "    ResolutionResult with resolved packages, conflicts, and errors",
     ),
     None, [("package_specs", "List[PackageSpec]"), ("return", "ResolutionResult")], True,
     ["self", "package_specs"]),
    ("DependencyResolver", "get_package_dependencies",
     doc(
         "DependencyResolver.get_package_dependencies(self, str package_name: str, str version: str, "
         "list extras: List[str] = None, bool from_dist: bool = False) -> List[PackageSpec]",
         "",
         "Fetch package dependencies from configured indexes.",
         "",
         "Args:",
         "    package_name: Package name",
         "    version: Package version",
         "    extras: Optional list of extras to include",
         "    from_dist: If True, skip fetching dependencies (package from current dist)",
         "    ",
         "Returns:",
         "    List of PackageSpec objects for dependencies",
     ),
     (None, False),
     [("package_name", "str"), ("version", "str"), ("extras", "List[str]"), ("from_dist", "bool"),
      ("return", "List[PackageSpec]")],
     True, ["self", "package_name", "version", "extras=None", "from_dist=False"]),
    ("DependencyResolver", "_resolve_best_version",
     doc(
         "DependencyResolver._resolve_best_version(self, str package_name: str, str version_spec: str, "
         "list extras: List[str] = None) -> Tuple[Optional[str], bool]",
         "",
         "Resolve the best version for a package given a version specifier.",
         "",
         "First checks current Python distribution, then falls back to package index.",
         "",
         "Uses packaging library for proper version constraint handling.",
         "Supports: ==, >=, <=, >, <, !=, ~=, and compound specifiers.",
         "",
         "Args:",
         "    package_name: Package name to query",
         '    version_spec: Version specifier (e.g., ">=1.0.0,<2.0.0")',
         "    extras: Optional list of extras to check. Used when checking current",
         "            environment to verify extras are available. Not used for",
         "            package index lookups as those don't validate extras.",
         "    ",
         "Returns:",
         "    Tuple of (version_string, from_dist) where from_dist is True if version",
         "    came from current distribution, False if from package index.",
         "    Returns (None, False) if no match found.",
     ),
     (None,),
     [("package_name", "str"), ("version_spec", "str"), ("extras", "List[str]"),
      ("return", "Tuple[Optional[str], bool]")],
     True, ["self", "package_name", "version_spec", "extras=None"]),
    ("DependencyResolver", "_get_latest_version",
     doc("DependencyResolver._get_latest_version(self, str package_name: str) -> Optional[str]", "",
         "Get the latest version of a package."),
     None, [("package_name", "str"), ("return", "Optional[str]")], True, ["self", "package_name"]),
    ("DependencyResolver", "_get_all_versions",
     doc("DependencyResolver._get_all_versions(self, str package_name: str) -> List[str]", "",
         "Get all available versions of a package."),
     None, [("package_name", "str"), ("return", "List[str]")], True, ["self", "package_name"]),
    ("DependencyResolver", "_normalize_name",
     doc(
         "DependencyResolver._normalize_name(self, str name: str) -> str",
         "",
         "Normalize package name according to PEP 503.",
         "",
         "Args:",
         "    name: Package name",
         "    ",
         "Returns:",
         "    Normalized package name (lowercase, [-_.] replaced with hyphens)",
     ),
     None, [("name", "str"), ("return", "str")], False, ["self", "name"]),
]

FUNCTION_IDS = [f"{cls}.{name}" for cls, name, *_ in FUNCTIONS]


# ---------------------------------------------------------------------------
# Namespace


def test_namespace_names_in_binding_order():
    # In a fresh interpreter: tests that delete and restore a global move it to the end.
    result = run_python(
        f"""
        import {MODULE} as dr
        import sys
        names = [n for n in vars(dr) if not (n.startswith("__") and n.endswith("__"))]
        # As in a compiled module, the names are interned identifiers.
        report([names, [n for n in names if sys.intern(n) is not n]])
        """
    )
    assert result.result == [NAMESPACE, []]


def test_module_identity(dr):
    assert dr.__name__ == MODULE
    assert dr.__doc__ == MODULE_DOC
    assert dr.__spec__.name == MODULE
    assert dr.__package__ == "vantrel_master.business_layer"
    assert dr.__file__ == dr.__spec__.origin
    assert dr.__loader__ is dr.__spec__.loader
    assert not hasattr(dr, "__path__")
    assert sys.modules[MODULE] is dr


def test_bindings(dr):
    from vantrel_master import logging_config
    from vantrel_master.business_layer.packages.package_index_client import PackageIndexClient

    assert (dr.asyncio, dr.logging, dr.re) == (asyncio, logging, re)
    assert dr.dataclass is dataclasses.dataclass and dr.field is dataclasses.field
    assert [getattr(dr, n) for n in ("List", "Dict", "Set", "Optional", "Tuple")] == [
        typing.List, typing.Dict, typing.Set, typing.Optional, typing.Tuple,
    ]
    assert dr.PackageIndexClient is PackageIndexClient
    assert dr.get_logger is logging_config.get_logger
    assert dr.setup_logging_subprocess is logging_config.setup_logging_subprocess
    assert dr.logger is logging_config.get_logger(MODULE)


def test_version_library_bindings(dr):
    packaging = pytest.importorskip("packaging.specifiers")
    from packaging import version

    assert dr.PACKAGING_AVAILABLE is True
    assert (dr.SpecifierSet, dr.InvalidSpecifier) == (packaging.SpecifierSet, packaging.InvalidSpecifier)
    assert (dr.Version, dr.InvalidVersion) == (version.Version, version.InvalidVersion)


# ---------------------------------------------------------------------------
# Class bodies


CLASSES = [
    ("PackageSpec", "Specification for a package with version and extras.",
     [("name", "str"), ("version", "str"), ("extras", "List[str]"), ("from_dist", "bool")]),
    ("ResolvedPackage", "A resolved package with its spec and metadata.",
     [("spec", "PackageSpec"), ("path", "Optional[str]"), ("is_direct", "bool"), ("source", "set")]),
    ("ResolutionResult", "Result of dependency resolution.",
     [("success", "bool"), ("packages", "List[ResolvedPackage]"), ("conflicts", "List[Dict[str, str]]"),
      ("errors", "List[str]")]),
    ("DependencyResolver", None, None),
]


@pytest.mark.parametrize("name,docstring,annotations", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_objects(dr, name, docstring, annotations):
    cls = getattr(dr, name)
    assert type(cls) is type and cls.__bases__ == (object,)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, MODULE)
    if docstring is not None:
        assert cls.__doc__ == docstring
    if annotations is None:
        assert "__annotations__" not in vars(cls)
    else:
        assert list(vars(cls)["__annotations__"].items()) == annotations


def test_class_namespaces_in_body_order(dr):
    def own(cls):
        return [n for n in vars(cls) if n not in ("__dict__", "__weakref__")]

    assert own(dr.ResolvedPackage) == [
        "__module__", "__doc__", "__annotations__", "path", "is_direct", "source", "is_error", "__init__", "to_dict",
    ]
    assert own(dr.DependencyResolver) == [
        "__module__", "__doc__", "__init__", "resolve", "get_package_dependencies", "_resolve_best_version",
        "_get_latest_version", "_get_all_versions", "_normalize_name",
    ]
    spec_own = own(dr.PackageSpec)
    positions = [spec_own.index(n) for n in ("from_dist", "__hash__", "__eq__", "to_dict")]
    assert positions == sorted(positions)
    assert "extras" not in spec_own  # the dataclass decorator removes a default_factory field's placeholder
    assert vars(dr.PackageSpec)["from_dist"] is False


def test_dataclass_decoration(dr):
    for cls in (dr.PackageSpec, dr.ResolutionResult):
        assert dataclasses.is_dataclass(cls)
        params = cls.__dataclass_params__
        assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
            True, True, True, False, False, False,
        )
    assert not dataclasses.is_dataclass(dr.ResolvedPackage) and not dataclasses.is_dataclass(dr.DependencyResolver)


# ---------------------------------------------------------------------------
# Function objects


@pytest.mark.parametrize("cls,name,docstring,defaults,annotations,coroutine,params", FUNCTIONS, ids=FUNCTION_IDS)
def test_function_objects(dr, cls, name, docstring, defaults, annotations, coroutine, params):
    fn = vars(getattr(dr, cls))[name]
    assert fn.__name__ == name
    assert fn.__qualname__ == f"{cls}.{name}"
    assert fn.__module__ == MODULE
    assert fn.__doc__ == docstring
    assert fn.__defaults__ == defaults
    assert list(fn.__annotations__.items()) == annotations
    assert all(type(v) is str for v in fn.__annotations__.values())
    if coroutine:
        assert fn._is_coroutine is asyncio.coroutines._is_coroutine
    else:
        assert fn._is_coroutine is False
    assert asyncio.iscoroutinefunction(fn) is coroutine


@pytest.mark.parametrize("cls,name,docstring,defaults,annotations,coroutine,params", FUNCTIONS, ids=FUNCTION_IDS)
def test_signatures(dr, cls, name, docstring, defaults, annotations, coroutine, params):
    signature = inspect.signature(vars(getattr(dr, cls))[name])
    got = []
    for p in signature.parameters.values():
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        got.append(p.name if p.default is inspect.Parameter.empty else f"{p.name}={p.default!r}")
    assert got == params


def test_methods_bind_to_instances(dr, resolver):
    method = resolver._normalize_name
    assert inspect.ismethod(method)
    assert method.__self__ is resolver and method.__func__ is vars(dr.DependencyResolver)["_normalize_name"]
    assert method("A_B") == "a-b"
    assert asyncio.iscoroutinefunction(resolver.resolve)
    assert not asyncio.iscoroutinefunction(resolver._normalize_name)
    spec = dr.PackageSpec("a", "1")
    assert spec.to_dict.__self__ is spec


# ---------------------------------------------------------------------------
# Module globals are looked up at each use


def _missing_triggers(dr, resolver):
    spec = dr.PackageSpec("a", "1")
    return {
        "re": lambda: resolver._normalize_name("x"),
        "PackageIndexClient": lambda: dr.DependencyResolver(None),
        "PackageSpec": lambda: spec == spec,
        "ResolutionResult": lambda: run(resolver.resolve([])),
        "ResolvedPackage": lambda: run(resolver.resolve([spec])),
        "logger": lambda: run(resolver.get_package_dependencies("a", "1", from_dist=True)),
        "PACKAGING_AVAILABLE": lambda: run(resolver._resolve_best_version("a", ">=1")),
    }


@pytest.mark.parametrize(
    "name", ["re", "PackageIndexClient", "PackageSpec", "ResolutionResult", "ResolvedPackage", "logger",
             "PACKAGING_AVAILABLE"],
)
def test_deleted_global_raises_name_error(dr, resolver, monkeypatch, name):
    trigger = _missing_triggers(dr, resolver)[name]
    monkeypatch.delattr(dr, name)
    with pytest.raises(NameError) as excinfo:
        trigger()
    assert str(excinfo.value) == f"name '{name}' is not defined"


def test_global_deleted_after_use_raises_name_error(dr, resolver, monkeypatch):
    run(resolver.get_package_dependencies("a", "1", from_dist=True))
    monkeypatch.delattr(dr, "logger")
    with pytest.raises(NameError) as excinfo:
        run(resolver.get_package_dependencies("a", "1", from_dist=True))
    assert str(excinfo.value) == "name 'logger' is not defined"


def test_logger_methods_replaced_between_calls_are_the_ones_called(dr, resolver, monkeypatch):
    class Logger:
        def __init__(self):
            self.name = "resolver"  # an instance dictionary from the start

        def debug(self, message):
            seen.append(("class", message))

    seen, logger = [], Logger()
    monkeypatch.setattr(dr, "logger", logger)

    def skip(name):
        run(resolver.get_package_dependencies(name, "1", from_dist=True))
        return f"Skipping dependency resolution for {name} (from current dist)"

    expected = [("class", skip("a"))]
    logger.debug = lambda message: seen.append(("instance", message))
    expected.append(("instance", skip("b")))
    del logger.debug
    monkeypatch.setattr(Logger, "debug", lambda self, message: seen.append(("rebound", message)))
    expected.append(("rebound", skip("c")))
    assert seen == expected


def test_rebinding_logger_redirects_later_calls(dr, resolver, monkeypatch):
    first, second = RecordingLogger(), RecordingLogger()
    monkeypatch.setattr(dr, "logger", first)
    run(resolver.get_package_dependencies("z", "1", from_dist=True))
    coro = resolver.get_package_dependencies("a", "1", from_dist=True)
    monkeypatch.setattr(dr, "logger", second)  # read when the message is logged, not when the call is made
    run(coro)
    run(resolver.get_package_dependencies("b", "1", from_dist=True))
    assert first.lines == [("debug", "Skipping dependency resolution for z (from current dist)")]
    assert second.lines == [
        ("debug", "Skipping dependency resolution for a (from current dist)"),
        ("debug", "Skipping dependency resolution for b (from current dist)"),
    ]


# ---------------------------------------------------------------------------
# The shared object


def test_only_the_entry_point_is_exported(dr):
    path = dr.__file__
    if not path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        pytest.skip("the module is not an extension module")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        kind, symbol = parts[-2], parts[-1]
        # Code, data, read-only data, BSS, weak and unique symbols; the linker's
        # own section markers are not the module's.
        if kind in "TtDdRrBbWwVviu" and symbol not in ("_init", "_fini", "_edata", "_end", "__bss_start"):
            exported.add(symbol)
    assert exported == {"PyInit_dependency_resolver"}


# ---------------------------------------------------------------------------
# Import time, in fresh interpreters

PREPARE_HOST = """
import importlib
import vantrel_master.logging_config as logging_config
import vantrel_master.business_layer.packages.package_index_client
"""

FOUR = ["SpecifierSet", "InvalidSpecifier", "Version", "InvalidVersion"]


def test_import_without_packaging():
    result = run_python(PREPARE_HOST + """
import logging
records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append([record.name, record.levelname, record.getMessage()])

root = logging.getLogger()
root.addHandler(Keep())
root.setLevel(logging.DEBUG)
for name in [n for n in sys.modules if n == "packaging" or n.startswith("packaging.")]:
    del sys.modules[name]
Blocker("packaging.*").install()
dr = importlib.import_module(MODULE)
report({
    "flag": dr.PACKAGING_AVAILABLE,
    "four": [getattr(dr, n) for n in ("SpecifierSet", "InvalidSpecifier", "Version", "InvalidVersion")],
    "order": [n for n in vars(dr) if not n.startswith("__")],
    "records": [r for r in records if r[0].startswith(MODULE)],
})
""")
    assert result.returncode == 0, result.stderr
    assert result.result == {"flag": False, "four": [None] * 4, "order": NAMESPACE, "records": []}


def test_import_with_only_the_version_part_missing():
    result = run_python(PREPARE_HOST + """
import packaging.specifiers
del sys.modules["packaging.version"]
Blocker("packaging.version").install()
dr = importlib.import_module(MODULE)
report({
    "specifiers_importable": "packaging.specifiers" in sys.modules,
    "flag": dr.PACKAGING_AVAILABLE,
    "four": [getattr(dr, n) for n in ("SpecifierSet", "InvalidSpecifier", "Version", "InvalidVersion")],
})
""")
    assert result.returncode == 0, result.stderr
    assert result.result == {"specifiers_importable": True, "flag": False, "four": [None] * 4}


def test_missing_host_module_fails_the_import_then_a_later_import_succeeds():
    result = run_python("""
import importlib
target = "vantrel_master.business_layer.packages.package_index_client"
blocker = Blocker(target).install()
try:
    importlib.import_module(MODULE)
except BaseException as exc:
    failure = [type(exc).__name__, getattr(exc, "name", None)]
else:
    failure = None
left_behind = MODULE in sys.modules
blocker.remove()
dr = importlib.import_module(MODULE)
report({"failure": failure, "left_behind": left_behind, "then": [n for n in vars(dr) if not n.startswith("__")]})
""")
    assert result.returncode == 0, result.stderr
    assert result.result == {
        "failure": ["ModuleNotFoundError", "vantrel_master.business_layer.packages.package_index_client"],
        "left_behind": False,
        "then": NAMESPACE,
    }


@pytest.mark.parametrize(
    "module,name",
    [
        ("vantrel_master.logging_config", "setup_logging_subprocess"),
        ("vantrel_master.logging_config", "get_logger"),
        ("vantrel_master.business_layer.packages.package_index_client", "PackageIndexClient"),
    ],
)
def test_missing_host_name_fails_the_import(module, name):
    result = run_python(PREPARE_HOST + f"""
delattr(sys.modules[{module!r}], {name!r})
try:
    importlib.import_module(MODULE)
except BaseException as exc:
    report([isinstance(exc, ImportError), str(exc)])
else:
    report(None)
""")
    assert result.returncode == 0, result.stderr
    is_import_error, text = result.result
    assert is_import_error and f"'{name}'" in text


def test_get_logger_failure_fails_the_import():
    result = run_python(PREPARE_HOST + """
class NoLogger(Exception):
    pass

calls = []

def get_logger(*args, **kwargs):
    calls.append([list(args), kwargs])
    raise NoLogger("no logger today")

logging_config.get_logger = get_logger
try:
    importlib.import_module(MODULE)
except BaseException as exc:
    report({"type": type(exc).__name__, "text": str(exc), "calls": calls, "left": MODULE in sys.modules})
""")
    assert result.returncode == 0, result.stderr
    assert result.result == {"type": "NoLogger", "text": "no logger today", "calls": [[[MODULE], {}]], "left": False}


def test_initialisation_sequence_and_reimport():
    result = run_python(PREPARE_HOST + """
import dataclasses

events = []
real_get_logger, real_field, real_dataclass = logging_config.get_logger, dataclasses.field, dataclasses.dataclass
inside_dataclass = []

def get_logger(*args, **kwargs):
    events.append(["get_logger", list(args), kwargs])
    return real_get_logger(*args, **kwargs)

def field(*args, **kwargs):
    if not inside_dataclass:  # the decorator calls field() itself for plain defaults
        events.append(["field", len(args), sorted(kwargs), kwargs.get("default_factory") is list])
    return real_field(*args, **kwargs)

def dataclass(*args, **kwargs):
    events.append(["dataclass", [getattr(a, "__name__", None) for a in args], sorted(kwargs)])
    inside_dataclass.append(True)
    try:
        return real_dataclass(*args, **kwargs)
    finally:
        inside_dataclass.pop()

logging_config.get_logger = get_logger
dataclasses.field = field
dataclasses.dataclass = dataclass
dr = importlib.import_module(MODULE)
first = list(events)
bound = [dr.get_logger is get_logger, dr.field is field, dr.dataclass is dataclass]
names = ["PackageSpec", "ResolvedPackage", "ResolutionResult", "DependencyResolver"]
classes = [getattr(dr, n) for n in names]
logger = dr.logger
del sys.modules[MODULE]
again = importlib.import_module(MODULE)
report({
    "first": first,
    "bound": bound,
    "same_module": again is dr and sys.modules[MODULE] is dr,
    "same_classes": [getattr(again, n) is c for n, c in zip(names, classes)],
    "same_logger": again.logger is logger,
    "events_after_reimport": events[len(first):],
})
""")
    assert result.returncode == 0, result.stderr
    field_call = ["field", 0, ["default_factory"], True]
    assert result.result == {
        "first": [
            ["get_logger", [MODULE], {}],
            field_call,
            ["dataclass", ["PackageSpec"], []],
            field_call, field_call, field_call,
            ["dataclass", ["ResolutionResult"], []],
        ],
        "bound": [True, True, True],
        "same_module": True,
        "same_classes": [True] * 4,
        "same_logger": True,
        "events_after_reimport": [],
    }


SUBINTERPRETER = '''
import importlib
importlib.import_module(MODULE)
code = """
try:
    import vantrel_master.business_layer.dependency_resolver
except ImportError as exc:
    print("SUB ImportError: " + str(exc), flush=True)
except BaseException as exc:
    print("SUB " + type(exc).__name__ + ": " + str(exc), flush=True)
else:
    print("SUB imported", flush=True)
"""
try:
    import _interpreters as interpreters
    interp = interpreters.create(interpreters.new_config("legacy"))
except ImportError:
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        report("unavailable")
        raise SystemExit(0)
    try:
        interp = interpreters.create(isolated=False)
    except TypeError:
        interp = interpreters.create()
try:
    failure = interpreters.run_string(interp, code)
finally:
    interpreters.destroy(interp)
report(["ran", repr(failure) if failure is not None else None])
'''


def test_second_interpreter_is_refused():
    result = run_python(SUBINTERPRETER)
    assert result.returncode == 0, result.stderr
    if result.result == "unavailable":
        pytest.skip("no subinterpreter support in this interpreter")
    assert result.result == ["ran", None]
    lines = [line for line in result.stdout.splitlines() if line.startswith("SUB ")]
    assert lines == [
        "SUB ImportError: Interpreter change detected - "
        "this module can only be loaded into one interpreter per process."
    ]


@pytest.mark.parametrize("function", ["sub", "match", "search"])
def test_re_functions_replaced_on_the_re_module_between_calls_are_used(
    dr, resolver, client, log, monkeypatch, function
):
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", False)
    client.versions["a"] = ["2.0", "1.0"]
    client.deps[("pkg", "1")] = [record("a", "==1.0", markers="extra == 'x'")]
    uses = {
        "sub": lambda: resolver._normalize_name("Foo_Bar"),
        "match": lambda: run(resolver._resolve_best_version("a", "==1.0")),
        "search": lambda: [s.name for s in run(resolver.get_package_dependencies("pkg", "1", ["x"]))],
    }
    standard = {"sub": "foo-bar", "match": ("1.0", False), "search": ["a"]}
    assert uses[function]() == standard[function]  # the standard function, as found before

    calls = []
    original = getattr(re, function)

    def replacement(*args):
        calls.append(args)
        return original(*args)

    monkeypatch.setattr(re, function, replacement)
    assert uses[function]() == standard[function]
    assert len(calls) == 1
