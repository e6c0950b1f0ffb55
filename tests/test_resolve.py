"""DependencyResolver.resolve: breadth-first, first version wins, errors collected per package."""

import asyncio
import re
import types
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers.fakes import Boom, FakeCache, Halt, MyStr, RecordingLogger, _task_key, pause, record
from helpers.messages import check_type_error
from helpers.runner import drive, run


class Graph:
    """Stands in for `get_package_dependencies` on the resolver instance.

    ``edges`` maps (name, version) to the PackageSpecs to return, to an
    exception to raise, or to a callable producing the answer. Every answer
    suspends once first; a second call while one is pending in the same task
    is recorded as a violation.
    """

    def __init__(self, edges=None):
        self.edges = dict(edges or {})
        self.calls = []
        self.violations = []
        self._busy = set()

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        key = _task_key()
        if key in self._busy:
            self.violations.append(f"fetch {args!r} while another fetch is pending")
        self._busy.add(key)
        answer = self.edges.get(args[:2], [])

        async def later():
            try:
                await pause()
                if isinstance(answer, BaseException):
                    raise answer
                return answer() if callable(answer) else answer
            finally:
                self._busy.discard(key)

        return later()

    @property
    def fetched(self):
        return [args[:2] for args, _ in self.calls]


@pytest.fixture
def graph(resolver):
    stub = Graph()
    resolver.get_package_dependencies = stub
    yield stub
    assert stub.violations == []


@pytest.fixture
def S(dr):
    def make(name, version="1.0", extras=None, from_dist=False):
        return dr.PackageSpec(name, version, [] if extras is None else extras, from_dist)

    return make


def summary(result):
    return [(p.spec.name, p.spec.version, p.is_direct, sorted(p.source), p.path) for p in result.packages]


def conflict(package, existing, requested, by):
    return {"package": package, "existing_version": existing, "requested_version": requested, "requested_by": by}


def resolved_line(total, direct, deps):
    return ("info", f"Resolved {total} packages ({direct} direct, {deps} dependencies)")


# ---------------------------------------------------------------------------
# Shape of a run


def test_empty_list(dr, resolver, graph, log):
    result = run(resolver.resolve([]))
    assert type(result) is dr.ResolutionResult
    assert (result.success, result.packages, result.conflicts, result.errors) == (True, [], [], [])
    assert graph.calls == []
    assert log.lines == [resolved_line(0, 0, 0)]


def test_call_runs_nothing_until_awaited(resolver, graph, log, S):
    specs = [S("a")]
    coro = resolver.resolve(specs)
    assert coro.__name__ == "resolve" and coro.__qualname__ == "DependencyResolver.resolve"
    assert graph.calls == [] and log.lines == []
    specs.append(S("b"))  # the list is read when the coroutine first runs
    result = run(coro)
    assert [p.spec.name for p in result.packages] == ["a", "b"]


def test_breadth_first(resolver, graph, log, S):
    a, b = S("a"), S("b")
    graph.edges = {
        ("a", "1.0"): [S("c"), S("d")],
        ("b", "1.0"): [S("e")],
        ("c", "1.0"): [S("f")],
    }
    result = run(resolver.resolve([a, b]))
    assert graph.fetched == [("a", "1.0"), ("b", "1.0"), ("c", "1.0"), ("d", "1.0"), ("e", "1.0"), ("f", "1.0")]
    assert summary(result) == [
        ("a", "1.0", True, ["a"], None),
        ("b", "1.0", True, ["b"], None),
        ("c", "1.0", False, ["a"], None),
        ("d", "1.0", False, ["a"], None),
        ("e", "1.0", False, ["b"], None),
        ("f", "1.0", False, ["a"], None),
    ]
    assert all(p.is_direct is (p.spec.name in "ab") for p in result.packages)
    assert log.lines == [resolved_line(6, 2, 4)]


def test_fetch_call_shape(resolver, graph, log, S):
    spec = S("Pkg_A", "2.0", ["x"], from_dist=True)
    run(resolver.resolve([spec]))
    assert graph.calls == [(("Pkg_A", "2.0", ["x"]), {"from_dist": True})]
    assert graph.calls[0][0][2] is spec.extras


def test_root_requester_is_carried_down_chains(resolver, graph, log, S):
    graph.edges = {("Alpha_Pkg", "1.0"): [S("beta")], ("beta", "1.0"): [S("gamma")], ("gamma", "1.0"): [S("delta")]}
    result = run(resolver.resolve([S("Alpha_Pkg")]))
    assert summary(result)[1:] == [
        ("beta", "1.0", False, ["Alpha_Pkg"], None),
        ("gamma", "1.0", False, ["Alpha_Pkg"], None),
        ("delta", "1.0", False, ["Alpha_Pkg"], None),
    ]


def test_records_hold_the_callers_objects(resolver, graph, log, S):
    direct = [S("a"), S("b")]
    dep = S("c")
    graph.edges = {("a", "1.0"): [dep]}
    result = run(resolver.resolve(direct))
    assert [p.spec for p in result.packages] == direct + [dep]
    assert all(p.spec is s for p, s in zip(result.packages, direct + [dep]))
    assert type(result.packages) is list and result.packages is not direct


# ---------------------------------------------------------------------------
# First wins


def test_direct_request_wins_over_a_dependency(resolver, graph, log, S):
    graph.edges = {("alpha", "1.0"): [S("beta", "2.0")]}
    result = run(resolver.resolve([S("alpha"), S("beta", "1.0")]))
    assert summary(result) == [("alpha", "1.0", True, ["alpha"], None), ("beta", "1.0", True, ["alpha", "beta"], None)]
    assert result.conflicts == [conflict("beta", "1.0", "2.0", "alpha")]
    assert list(result.conflicts[0]) == ["package", "existing_version", "requested_version", "requested_by"]
    assert result.success is True and result.errors == []
    assert graph.fetched == [("alpha", "1.0"), ("beta", "1.0")]
    assert log.lines == [
        ("warning", "Conflict: beta version 2.0 requested by alpha, but version 1.0 already resolved. Using 1.0."),
        resolved_line(2, 2, 0),
        ("warning", "Found 1 version conflicts"),
    ]


def test_earliest_direct_request_wins(resolver, graph, log, S):
    result = run(resolver.resolve([S("foo", "1.0"), S("Foo", "2.0"), S("foo", "2.0"), S("FOO", "1.0")]))
    assert summary(result) == [("foo", "1.0", True, ["Foo", "foo"], None)]
    assert result.conflicts == [conflict("Foo", "1.0", "2.0", "direct")]
    assert graph.fetched == [("foo", "1.0")]
    assert log.lines == [
        ("warning", "Conflict: Foo version 2.0 requested by direct, but version 1.0 already resolved. Using 1.0."),
        resolved_line(1, 1, 0),
        ("warning", "Found 1 version conflicts"),
    ]


def test_same_request_under_another_spelling_is_skipped_silently(resolver, graph, log, S):
    result = run(resolver.resolve([S("Foo_Bar"), S("foo.bar", extras=["x"]), S("FOO-bar")]))
    assert summary(result) == [("Foo_Bar", "1.0", True, ["Foo_Bar"], None)]
    assert result.conflicts == [] and graph.fetched == [("Foo_Bar", "1.0")]
    assert log.lines == [resolved_line(1, 1, 0)]


def test_work_items_are_let_go_once_taken(resolver, graph, log, S):
    made, alive = [], {}

    def deps_of_a():  # fresh PackageSpecs that only the queue will hold
        specs = [S("b"), S("B"), S("c")]
        made.extend(weakref.ref(spec) for spec in specs)
        return specs

    def deps_of_c():
        alive["when c is fetched"] = [ref() is not None for ref in made]
        return []

    graph.edges = {("a", "1.0"): deps_of_a, ("c", "1.0"): deps_of_c}
    result = run(resolver.resolve([S("a")]))
    assert [p.spec.name for p in result.packages] == ["a", "b", "c"]
    # "B" repeated an accepted request: skipped, and gone with its work item.
    assert alive == {"when c is fetched": [True, False, True]}


def test_repeat_from_another_root_records_nothing(resolver, graph, log, S):
    graph.edges = {("a", "1.0"): [S("x")], ("b", "1.0"): [S("X", extras=["more"])]}
    result = run(resolver.resolve([S("a"), S("b")]))
    assert summary(result)[2] == ("x", "1.0", False, ["a"], None)
    assert result.conflicts == []
    assert graph.fetched == [("a", "1.0"), ("b", "1.0"), ("x", "1.0")]
    assert graph.calls[-1][0][2] == []


def test_dependency_conflict_between_roots(resolver, graph, log, S):
    graph.edges = {("a", "1.0"): [S("x", "1.0")], ("b", "1.0"): [S("x", "2.0"), S("x", "3.0"), S("x", "2.0")]}
    result = run(resolver.resolve([S("a"), S("b")]))
    assert summary(result)[2] == ("x", "1.0", False, ["a", "b"], None)
    assert result.conflicts == [conflict("x", "1.0", "2.0", "b"), conflict("x", "1.0", "3.0", "b")]
    assert log.messages("warning") == [
        "Conflict: x version 2.0 requested by b, but version 1.0 already resolved. Using 1.0.",
        "Conflict: x version 3.0 requested by b, but version 1.0 already resolved. Using 1.0.",
        "Found 2 version conflicts",
    ]
    assert graph.fetched.count(("x", "1.0")) == 1 and ("x", "2.0") not in graph.fetched


@pytest.mark.parametrize(
    "late,conflicts",
    [
        (("x", MyStr("2.0")), ["2.0"]),  # equal to a pair seen before: skipped
        (("x", 2.0), ["2.0", 2.0]),  # not equal to any: a conflict of its own
        ((MyStr("X"), "1.0"), ["2.0"]),  # the name normalises to a str subclass
        (("x", "3.0"), ["2.0", "3.0"]),
    ],
    ids=["str-subclass-version", "float-version", "str-subclass-name", "plain"],
)
def test_visited_pairs_compare_as_tuples(resolver, graph, log, S, dr, late, conflicts):
    normalize = resolver._normalize_name
    resolver._normalize_name = lambda name: MyStr(name.lower()) if type(name) is MyStr else normalize(name)
    late_spec = dr.PackageSpec(late[0], late[1])
    graph.edges = {("a", "1.0"): [S("x", "1.0"), S("x", "2.0"), S("x", "2.0"), late_spec, S("x", "2.0")]}
    result = run(resolver.resolve([S("a")]))
    assert [c["requested_version"] for c in result.conflicts] == conflicts
    assert [type(c["requested_version"]) for c in result.conflicts] == [type(v) for v in conflicts]
    assert graph.fetched == [("a", "1.0"), ("x", "1.0")]


def test_names_are_keyed_through_normalize_name_on_self(resolver, graph, log, S):
    resolver._normalize_name = lambda name: "same"
    result = run(resolver.resolve([S("a", "1"), S("b", "1"), S("c", "2")]))
    assert summary(result) == [("a", "1", True, ["a", "c"], None)]
    assert result.conflicts == [conflict("c", "1", "2", "direct")]


def test_values_are_rendered_with_str(resolver, graph, log, S, dr):
    result = run(resolver.resolve([dr.PackageSpec("n", 1), dr.PackageSpec("N", 2)]))
    assert result.conflicts == [conflict("N", 1, 2, "direct")]
    assert log.messages("warning")[0] == (
        "Conflict: N version 2 requested by direct, but version 1 already resolved. Using 1."
    )


# ---------------------------------------------------------------------------
# Errors


def test_fetch_error_is_collected_and_the_rest_goes_on(resolver, graph, log, S):
    graph.edges = {("a", "1.0"): [S("b"), S("c")], ("b", "1.0"): Boom("boom"), ("c", "1.0"): [S("d")]}
    result = run(resolver.resolve([S("a")]))
    assert [p.spec.name for p in result.packages] == ["a", "b", "c", "d"]
    assert result.errors == ["Failed to fetch dependencies for b==1.0: boom"]
    assert result.success is False and result.conflicts == []
    assert log.lines == [("error", "Failed to fetch dependencies for b==1.0: boom"), resolved_line(4, 1, 3)]


@pytest.mark.parametrize(
    "exc,text",
    [
        (Boom(""), ""),
        (KeyError("k"), "'k'"),
        (ValueError(1, 2), "(1, 2)"),
        (asyncio.TimeoutError(), ""),
        (type("Custom", (Exception,), {"__str__": lambda self: "custom text"})(), "custom text"),
    ],
    ids=["empty", "keyerror", "args", "timeout", "custom-str"],
)
def test_error_text_is_the_str_of_the_exception(resolver, graph, log, S, exc, text):
    graph.edges = {("d", "1.0"): exc}
    result = run(resolver.resolve([S("d")]))
    assert result.errors == ["Failed to fetch dependencies for d==1.0: " + text]
    assert log.messages("error") == result.errors


def test_items_queued_before_a_failure_stay_queued(resolver, graph, log, S):
    def half():
        yield S("x")
        raise Boom("half")

    graph.edges = {("a", "1.0"): half}
    result = run(resolver.resolve([S("a")]))
    assert [p.spec.name for p in result.packages] == ["a", "x"]
    assert result.errors == ["Failed to fetch dependencies for a==1.0: half"]


def test_non_iterable_answer_is_a_fetch_error(resolver, graph, log, S):
    graph.edges = {("a", "1.0"): 5}
    result = run(resolver.resolve([S("a")]))
    assert result.success is False and len(result.errors) == 1
    assert result.errors[0].startswith("Failed to fetch dependencies for a==1.0: ")


def test_rejected_arguments_of_the_real_fetch_are_fetch_errors(dr, resolver, client, log, S):
    specs = [dr.PackageSpec("a", None), dr.PackageSpec("b", "1", ("x",)), dr.PackageSpec("c", MyStr("1"))]
    result = run(resolver.resolve(specs))
    assert [p.spec for p in result.packages] == specs
    assert result.errors[:2] == [
        "Failed to fetch dependencies for a==None: Argument 'version' has incorrect type (expected str, got NoneType)",
        "Failed to fetch dependencies for b==1: Argument 'extras' has incorrect type (expected list, got tuple)",
    ]
    prefix = "Failed to fetch dependencies for c==1: Argument 'version' has incorrect type (expected str, got MyStr). "
    assert result.errors[2].startswith(prefix) and "subclass" in result.errors[2][len(prefix):].lower()
    assert client.calls == [] and result.success is False


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), Halt(), GeneratorExit()], ids=lambda e: type(e).__name__)
def test_base_exceptions_are_not_caught(resolver, graph, log, S, exc):
    graph.edges = {("b", "1.0"): exc}
    with pytest.raises(type(exc)):
        drive(resolver.resolve([S("a"), S("b"), S("c")]))
    assert graph.fetched == [("a", "1.0"), ("b", "1.0")]
    assert log.messages("error") == []


@pytest.mark.parametrize(
    "make_specs,exc",
    [
        (lambda dr: [dr.PackageSpec(5, "1")], TypeError),
        (lambda dr: [dr.PackageSpec(None, "1")], TypeError),
        (lambda dr: [dr.PackageSpec("a", ["1"])], TypeError),
        (lambda dr: [object()], AttributeError),
    ],
    ids=["int-name", "none-name", "unhashable-version", "not-a-spec"],
)
def test_failures_outside_the_fetch_propagate(dr, resolver, graph, log, make_specs, exc):
    with pytest.raises(exc):
        run(resolver.resolve(make_specs(dr)))
    assert graph.calls == []


def test_name_type_error_text(dr, resolver, graph, log):
    with pytest.raises(TypeError) as excinfo:
        run(resolver.resolve([dr.PackageSpec("ok", "1"), dr.PackageSpec(MyStr("x"), "1")]))
    check_type_error(excinfo, "name", "str", "MyStr", subclass=True)


@pytest.mark.parametrize("level", ["info", "warning", "error"])
def test_logger_failures_propagate(dr, resolver, graph, monkeypatch, S, level):
    """Including a failure to log a fetch error: the handler does not guard itself."""
    monkeypatch.setattr(dr, "logger", RecordingLogger(fail_on=level, exc=Boom("log " + level)))
    graph.edges = {("a", "1.0"): Boom("fetch")}
    with pytest.raises(Boom, match="^log " + level):
        run(resolver.resolve([S("a"), S("A", "2.0")]))


def test_a_failure_while_recording_an_error_propagates(dr, resolver, graph, log, monkeypatch, S):
    real = dr.ResolutionResult

    def make_result(**kwargs):
        result = real(**kwargs)
        result.errors = None  # `append` is missing
        return result

    monkeypatch.setattr(dr, "ResolutionResult", make_result)
    graph.edges = {("a", "1.0"): Boom("fetch")}
    with pytest.raises(AttributeError):
        run(resolver.resolve([S("a")]))


# ---------------------------------------------------------------------------
# Package cache


@pytest.mark.parametrize(
    "extras,key", [(["b", "a"], "a,b"), ([], ""), (None, ""), (("z", "y"), "y,z"), (["x"], "x"), (["a", "a"], "a,a")]
)
def test_cache_lookup_key(dr, make_resolver, log, extras, key):
    cache = FakeCache({("Foo_Bar", "1.0", key): "/cache/foo"})
    resolver = make_resolver(cache)
    resolver.get_package_dependencies = Graph()
    result = run(resolver.resolve([dr.PackageSpec("Foo_Bar", "1.0", extras)]))
    assert cache.calls == [(("Foo_Bar", "1.0", key), {})]
    assert result.packages[0].path == "/cache/foo"


def test_cache_hit_does_not_stop_the_fetch(make_resolver, log, S):
    cache = FakeCache({("a", "1.0", ""): "/c/a", ("c", "1.0", ""): "/c/c"})
    resolver = make_resolver(cache)
    resolver.get_package_dependencies = graph = Graph({("a", "1.0"): [S("b"), S("c")]})
    result = run(resolver.resolve([S("a"), S("a", "2.0"), S("A")]))
    assert summary(result) == [
        ("a", "1.0", True, ["a"], "/c/a"),
        ("b", "1.0", False, ["a"], None),
        ("c", "1.0", False, ["a"], "/c/c"),
    ]
    assert graph.fetched == [("a", "1.0"), ("b", "1.0"), ("c", "1.0")]
    # Asked (and truth-tested) once per accepted package only.
    assert [args for args, _ in cache.calls] == [("a", "1.0", ""), ("b", "1.0", ""), ("c", "1.0", "")]
    assert cache.truth_tests == 3


@pytest.mark.parametrize("answer", ["", None, 0, []], ids=repr)
def test_false_cache_answer_leaves_no_path(make_resolver, log, S, answer):
    resolver = make_resolver(FakeCache(default=answer))
    resolver.get_package_dependencies = Graph()
    assert run(resolver.resolve([S("a")])).packages[0].path is None


@pytest.mark.parametrize("cache", [None, FakeCache(truthy=False), 0, ""], ids=["none", "false-cache", "zero", "empty"])
def test_false_cache_is_never_asked(make_resolver, log, S, cache):
    resolver = make_resolver(cache)
    resolver.get_package_dependencies = Graph()
    result = run(resolver.resolve([S("a", extras=[1, 2])]))  # no extras key is built either
    assert result.packages[0].path is None
    if isinstance(cache, FakeCache):
        assert cache.calls == [] and cache.truth_tests == 1


@pytest.mark.parametrize(
    "cache,exc",
    [
        (FakeCache(default=Boom("cache")), Boom),
        (FakeCache(truthy=Boom("truth")), Boom),
        (FakeCache(default=Halt()), Halt),
    ],
    ids=["lookup-raises", "truth-raises", "base-exception"],
)
def test_cache_failures_propagate(make_resolver, log, S, cache, exc):
    resolver = make_resolver(cache)
    resolver.get_package_dependencies = graph = Graph()
    with pytest.raises(exc):
        drive(resolver.resolve([S("a")]))
    assert graph.calls == []


@pytest.mark.parametrize(
    "path,got,subclass", [(5, "int", False), (b"/p", "bytes", False), (MyStr("/p"), "MyStr", True)]
)
def test_cached_path_must_be_a_str(make_resolver, log, S, path, got, subclass):
    resolver = make_resolver(FakeCache(default=path))
    resolver.get_package_dependencies = Graph()
    with pytest.raises(TypeError) as excinfo:
        run(resolver.resolve([S("a")]))
    check_type_error(excinfo, "path", "str", got, subclass)


def test_unsortable_extras_key_propagates(make_resolver, log, S):
    resolver = make_resolver(FakeCache())
    resolver.get_package_dependencies = Graph()
    with pytest.raises(TypeError):
        run(resolver.resolve([S("a", extras=[1, 2])]))


# ---------------------------------------------------------------------------
# The whole stack, with the fake client behind the real fetch and selection


def test_end_to_end_with_the_fake_client(dr, make_resolver, client, log):
    client.deps = {
        ("app", "1.0"): [
            record("lib", "==2.0"),
            record("installed", ">=1"),
            record("tls", "==1.0", markers="extra == 'tls'"),
        ],
        ("lib", "2.0"): [record("base", "==0.5")],
        ("other", "3.0"): [record("lib", "==1.0")],
    }
    client.versions = {"lib": ["2.0", "1.0"], "base": ["0.5"], "tls": ["1.0"]}
    client.dist = {"installed": "9.9"}
    resolver = make_resolver(FakeCache({("lib", "2.0", ""): "/cache/lib"}))
    result = run(resolver.resolve([dr.PackageSpec("app", "1.0"), dr.PackageSpec("other", "3.0")]))
    assert summary(result) == [
        ("app", "1.0", True, ["app"], None),
        ("other", "3.0", True, ["other"], None),
        ("lib", "2.0", False, ["app", "other"], "/cache/lib"),
        ("installed", "9.9", False, ["app"], None),
        ("base", "0.5", False, ["app"], None),
    ]
    assert result.packages[3].spec.from_dist is True
    assert result.conflicts == [conflict("lib", "2.0", "1.0", "other")]
    assert client.called("get_dependencies") == [("app", "1.0"), ("other", "3.0"), ("lib", "2.0"), ("base", "0.5")]
    assert "Skipping dependency resolution for installed (from current dist)" in log.messages("debug")
    d = result.to_dict()
    assert d["conflicts"] is result.conflicts and d["errors"] is result.errors
    assert d["packages"][3] == {
        "spec": {"name": "installed", "version": "9.9", "extras": [], "from_dist": True},
        "path": None,
        "is_direct": False,
        "from_dist": True,
    }
    assert d["packages"][2]["path"] == "/cache/lib"


def test_module_classes_are_looked_up_when_used(dr, resolver, graph, log, monkeypatch, S):
    made = []
    real_result, real_package = dr.ResolutionResult, dr.ResolvedPackage

    def result_factory(*args, **kwargs):
        made.append(("result", args, list(kwargs.items())))
        return real_result(*args, **kwargs)

    def package_factory(*args, **kwargs):
        made.append(("package", args, list(kwargs)))
        return real_package(*args, **kwargs)

    spec = S("a")
    coro = resolver.resolve([spec])
    monkeypatch.setattr(dr, "ResolutionResult", result_factory)
    monkeypatch.setattr(dr, "ResolvedPackage", package_factory)
    result = run(coro)
    assert made == [("result", (), [("success", True)]), ("package", (), ["spec", "path", "is_direct", "source"])]
    assert type(result) is real_result and result.packages[0].spec is spec


# ---------------------------------------------------------------------------
# Concurrency


def test_interleaved_runs_on_one_resolver(resolver, graph, log, S):
    graph.edges = {
        ("a", "1.0"): [S("shared", "1.0"), S("a2")],
        ("b", "1.0"): [S("shared", "2.0"), S("b2")],
        ("a2", "1.0"): [S("a3")],
    }

    async def both():
        return await asyncio.gather(resolver.resolve([S("a")]), resolver.resolve([S("b")]))

    first, second = asyncio.run(both())
    assert summary(first) == [
        ("a", "1.0", True, ["a"], None),
        ("shared", "1.0", False, ["a"], None),
        ("a2", "1.0", False, ["a"], None),
        ("a3", "1.0", False, ["a"], None),
    ]
    assert summary(second) == [
        ("b", "1.0", True, ["b"], None),
        ("shared", "2.0", False, ["b"], None),
        ("b2", "1.0", False, ["b"], None),
    ]
    assert first.conflicts == second.conflicts == []
    # Both runs were in progress at once: their fetches alternate.
    assert graph.fetched[:4] == [("a", "1.0"), ("b", "1.0"), ("shared", "1.0"), ("shared", "2.0")]


def test_fetches_are_one_at_a_time_through_the_real_stack(dr, make_resolver, client, log):
    client.deps = {("a", "1"): [record("b", ""), record("c", "")], ("b", "9"): [record("d", "")]}
    client.versions = {"b": ["9"], "c": ["8"], "d": ["7"]}
    resolver = make_resolver()
    result = run(resolver.resolve([dr.PackageSpec("a", "1")]))
    assert [(p.spec.name, p.spec.version) for p in result.packages] == [("a", "1"), ("b", "9"), ("c", "8"), ("d", "7")]
    # The client fixture checks at teardown that no two calls were in flight together.


# ---------------------------------------------------------------------------
# Generated graphs against a small model of the rules

NAMES = ["a", "A", "a_b", "A-B", "a.b", "c", "C", "d"]
VERSIONS = ["1", "2"]
requests = st.tuples(st.sampled_from(NAMES), st.sampled_from(VERSIONS))


def model(direct, edges):
    """First wins, breadth first, roots carried down; returns what a run must report."""
    norm = lambda name: re.sub(r"[-_.]+", "-", name.lower())  # noqa: E731
    resolved, visited, conflicts, warnings, fetched = {}, set(), [], [], []
    queue = [(name, version, True, None) for name, version in direct]
    while queue:
        name, version, is_direct, parent = queue.pop(0)
        if (norm(name), version) in visited:
            continue
        visited.add((norm(name), version))
        root = parent or name
        if norm(name) in resolved:
            existing = resolved[norm(name)]
            existing[3].add(root)
            conflicts.append(conflict(name, existing[1], version, parent or "direct"))
            warnings.append(
                f"Conflict: {name} version {version} requested by {parent or 'direct'}, "
                f"but version {existing[1]} already resolved. Using {existing[1]}."
            )
            continue
        resolved[norm(name)] = (name, version, is_direct, {root}, None)
        fetched.append((name, version))
        queue.extend((n, v, False, root) for n, v in edges.get((name, version), []))
    packages = [p for p in resolved.values() if p[2]] + [p for p in resolved.values() if not p[2]]
    packages = [(n, v, d, sorted(s), path) for n, v, d, s, path in packages]
    return packages, conflicts, warnings, fetched


@settings(max_examples=150, deadline=None)
@given(
    direct=st.lists(requests, max_size=6),
    edges=st.dictionaries(requests, st.lists(requests, max_size=4), max_size=10),
)
def test_generated_graphs_follow_the_rules(dr, direct, edges):
    graph = Graph({key: [dr.PackageSpec(n, v) for n, v in deps] for key, deps in edges.items()})
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.package_cache = None
    resolver.get_package_dependencies = graph
    saved, recorder = dr.logger, RecordingLogger()
    dr.logger = recorder
    try:
        result = drive(resolver.resolve([dr.PackageSpec(n, v) for n, v in direct]))
    finally:
        dr.logger = saved
    packages, conflicts, warnings, fetched = model(direct, edges)
    assert summary(result) == packages
    assert result.conflicts == conflicts
    assert graph.fetched == fetched and graph.violations == []
    direct_count = sum(1 for p in packages if p[2])
    expected_log = [("warning", w) for w in warnings]
    expected_log.append(resolved_line(len(packages), direct_count, len(packages) - direct_count))
    if conflicts:
        expected_log.append(("warning", f"Found {len(conflicts)} version conflicts"))
    assert recorder.lines == expected_log and recorder.violations == []


def test_elements_need_only_the_four_attributes(resolver, graph, log):
    item = types.SimpleNamespace(name="duck", version="1", extras=None, from_dist=0)
    result = run(resolver.resolve([item]))
    assert result.packages[0].spec is item
    assert graph.calls == [(("duck", "1", None), {"from_dist": 0})]


class _DataDescriptorWins:
    name = property(lambda self: "duck")

    def __init__(self):
        self.__dict__.update(name="shadowed", version="1", extras=None, from_dist=0)


class _ClassAndGetattr:
    version = "1"

    def __init__(self):
        self.name, self.extras = "duck", None

    def __getattr__(self, attr):
        if attr == "from_dist":
            return 0
        raise AttributeError(attr)


class _Getattribute:
    def __init__(self):
        self.name, self.version, self.extras, self.from_dist = "shadowed", "1", None, 0

    def __getattribute__(self, attr):
        return "duck" if attr == "name" else object.__getattribute__(self, attr)


@pytest.mark.parametrize("cls", [_DataDescriptorWins, _ClassAndGetattr, _Getattribute])
def test_element_attributes_are_read_as_python_reads_them(resolver, graph, log, cls):
    item = cls()
    result = run(resolver.resolve([item]))
    assert result.packages[0].spec is item and result.packages[0].source == {"duck"}
    assert graph.calls == [(("duck", "1", None), {"from_dist": 0})]


def test_a_property_added_to_the_class_later_is_read(resolver, graph, log, monkeypatch):
    class Item:
        def __init__(self):
            self.name, self.version, self.extras, self.from_dist = "shadowed", "1", None, 0

    first, second = Item(), Item()
    run(resolver.resolve([first]))
    monkeypatch.setattr(Item, "name", property(lambda self: "duck"), raising=False)
    result = run(resolver.resolve([second]))
    assert result.packages[0].source == {"duck"}
    assert graph.calls[-1] == (("duck", "1", None), {"from_dist": 0})


# ---------------------------------------------------------------------------
# Arguments


def test_by_keyword_and_unbound(dr, resolver, graph, log, S):
    assert run(resolver.resolve(package_specs=[S("a")])).packages[0].spec.name == "a"
    assert run(dr.DependencyResolver.resolve(resolver, [])).packages == []
