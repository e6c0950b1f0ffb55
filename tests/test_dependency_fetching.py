"""get_package_dependencies: one version's dependency records turned into pinned PackageSpecs."""

import re
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers.fakes import Boom, FakeClient, MyStr, RecordingLogger, record
from helpers.messages import check_type_error
from helpers.runner import drive, run
from helpers.subproc import run_python

EXTRA_PATTERN = r"extra\s*==\s*['\"]([^'\"]+)['\"]"


class Choices:
    """Stands in for `_resolve_best_version` on the instance: answers by record name."""

    def __init__(self, answers=None, default=("1.0", False)):
        self.answers = dict(answers or {})
        self.default = default
        self.calls = []

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        answer = self.answers.get(args[0], self.default)
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def choices(resolver):
    chooser = Choices()
    resolver._resolve_best_version = chooser
    return chooser


def fetch(resolver, *args, **kwargs):
    return run(resolver.get_package_dependencies(*args, **kwargs))


def as_tuples(specs):
    return [(s.name, s.version, s.extras, s.from_dist) for s in specs]


class TestFromDist:
    @pytest.mark.parametrize("flag", [True, 1, "yes", [0]])
    def test_skips_everything(self, resolver, client, log, choices, flag):
        client.deps[("pkg", "1.0")] = [record("dep", ">=1")]
        result = fetch(resolver, "pkg", "1.0", ["x"], from_dist=flag)
        assert result == [] and type(result) is list
        assert client.calls == [] and choices.calls == []
        assert log.lines == [("debug", "Skipping dependency resolution for pkg (from current dist)")]

    def test_each_call_returns_a_new_list(self, resolver, log):
        first = fetch(resolver, "pkg", "1.0", from_dist=True)
        assert fetch(resolver, "pkg", "1.0", from_dist=True) is not first

    def test_truth_is_taken_once_at_call_time(self, resolver, client, log, choices):
        class Flag:
            calls = 0

            def __bool__(self):
                Flag.calls += 1
                return Flag.calls == 1

        coro = resolver.get_package_dependencies("pkg", "1.0", None, Flag())
        assert Flag.calls == 1
        assert run(coro) == []
        assert Flag.calls == 1 and client.calls == []

    @pytest.mark.parametrize("flag", [False, 0, "", None, []])
    def test_false_values_fetch(self, resolver, client, log, flag):
        fetch(resolver, "pkg", "1.0", None, flag)
        assert client.calls == [("get_dependencies", "pkg", "1.0")]


@pytest.mark.parametrize(
    "name,version",
    [("lätin", "1.0"), ("Āb", "1.ü"), ("x😀", "2"), ("a😀ü", "Ā"), ("", "")],
    ids=["latin-1", "two-byte", "four-byte", "mixed", "empty"],
)
def test_messages_keep_text_of_every_width(resolver, client, log, choices, name, version):
    fetch(resolver, name, version, from_dist=True)
    client.deps[(name, version)] = [record(name, "")]
    choices.answers = {name: (None, False)}
    fetch(resolver, name, version)
    assert log.lines == [
        ("debug", f"Skipping dependency resolution for {name} (from current dist)"),
        ("debug", f"Could not resolve version for {name} with spec "),
        ("debug", f"Found 0 dependencies for {name}=={version}"),
    ]


class TestEmptyAnswers:
    @pytest.mark.parametrize("answer", [None, [], (), ""], ids=repr)
    def test_nothing_to_do(self, resolver, client, log, choices, answer):
        client.deps[("pkg", "1.0")] = answer
        result = fetch(resolver, "pkg", "1.0")
        assert result == [] and type(result) is list
        assert log.lines == [] and choices.calls == []
        assert client.calls == [("get_dependencies", "pkg", "1.0")]


MARKER_CASES = [
    # (markers, requested extras, kept)
    ("extra == 'security'", None, False),
    ("extra == 'security'", [], False),
    ("extra == 'security'", ["security"], True),
    ("extra == 'security'", ["Security"], False),
    ('extra == "security"', ["security"], True),
    ("extra == 'security\"", None, False),
    ("extra=='socks'", None, True),
    ("extra == socks", None, True),
    ("extra ==  \t'x'", None, False),
    ("extra ==\"x\"", None, False),
    ("extra ==\u00a0\x1c'x'", None, False),  # white space as the standard re module knows it
    ("extra == \n'x'", None, False),
    ("extra  == 'x'", None, True),
    ("EXTRA == 'x'", None, True),
    ("extra == ''", None, True),
    ("python_version < '3.8'", None, True),
    ("sys_platform == 'nonexistent-os'", None, True),
    ("python_version >= '3' and extra == 'x'", ["x"], True),
    ("python_version >= '3' and extra == 'x'", None, False),
    ("extra == 'a' or extra == 'b'", ["b"], False),
    ("extra == 'a' or extra == 'b'", ["a"], True),
    ("extra == 'a b'", ["a b"], True),
    ("", None, True),
    (None, None, True),
]


@pytest.mark.parametrize("markers,extras,kept", MARKER_CASES)
def test_extra_markers(resolver, client, log, choices, markers, extras, kept):
    rec = {"name": "dep", "version_spec": ">=1", "markers": markers}
    client.deps[("pkg", "1.0")] = [rec]
    result = fetch(resolver, "pkg", "1.0", extras)
    assert [s.name for s in result] == (["dep"] if kept else [])
    assert len(choices.calls) == (1 if kept else 0)
    assert log.lines == [("debug", f"Found {1 if kept else 0} dependencies for pkg==1.0")]


def test_records_without_optional_keys(resolver, client, log, choices):
    client.deps[("pkg", "1.0")] = [{"name": "a", "version_spec": ""}, {"name": "b", "version_spec": ""}]
    first, second = fetch(resolver, "pkg", "1.0")
    assert first.extras == [] and type(first.extras) is list
    assert first.extras is not second.extras
    assert choices.calls[0][0][2] is first.extras


def test_extras_pass_through_as_the_same_object(resolver, client, log, choices):
    shared = ["socks"]
    client.deps[("pkg", "1.0")] = [record("a", ">=1", extras=shared), {"name": "b", "version_spec": "", "extras": None}]
    a, b = fetch(resolver, "pkg", "1.0")
    assert a.extras is shared and choices.calls[0] == (("a", ">=1", shared), {})
    assert b.extras is None and choices.calls[1] == (("b", "", None), {})


def test_package_specs_are_built_from_the_choice(dr, resolver, client, log, choices):
    client.deps[("pkg", "1.0")] = [
        record("Dep_One", "==2.0"),
        record("dist-pkg", ">=1"),
        record("truthy-flag", ">=1"),
        record("Dep_One", "==3.0"),
    ]
    choices.answers = {"dist-pkg": ("5.1", True), "truthy-flag": ("0.1", "yes")}
    result = fetch(resolver, "pkg", "1.0")
    assert all(type(s) is dr.PackageSpec for s in result)
    assert as_tuples(result) == [
        ("Dep_One", "1.0", [], False),
        ("dist-pkg", "5.1", [], True),
        ("truthy-flag", "0.1", [], True),
        ("Dep_One", "1.0", [], False),
    ]
    assert [s.from_dist for s in result] == [False, True, True, False]
    assert all(type(s.from_dist) is bool for s in result)
    # Names reach the selection unchanged, with the record's specifier, in record order.
    assert [c[0][:2] for c in choices.calls] == [
        ("Dep_One", "==2.0"), ("dist-pkg", ">=1"), ("truthy-flag", ">=1"), ("Dep_One", "==3.0"),
    ]
    assert log.lines == [("debug", "Found 4 dependencies for pkg==1.0")]


@pytest.mark.parametrize("answer", [(None, False), ("", False), (None, True), (0, True)], ids=repr)
def test_unresolved_records_are_left_out(resolver, client, log, choices, answer):
    client.deps[("pkg", "1.0")] = [record("a", ">=1"), record("ghost", ">=9"), record("b", "")]
    choices.answers = {"ghost": answer}
    result = fetch(resolver, "pkg", "1.0")
    assert [s.name for s in result] == ["a", "b"]
    assert log.lines == [
        ("debug", "Could not resolve version for ghost with spec >=9"),
        ("debug", "Found 2 dependencies for pkg==1.0"),
    ]


def test_answer_of_any_iterable_is_walked_in_order(resolver, client, log, choices):
    client.deps[("pkg", "1.0")] = lambda name, version: iter([record("x", ""), record("y", "")])
    assert [s.name for s in fetch(resolver, "pkg", "1.0")] == ["x", "y"]
    client.deps[("pkg", "1.0")] = (record("z", ""),)
    assert [s.name for s in fetch(resolver, "pkg", "1.0")] == ["z"]


def test_records_are_read_through_get_and_subscription_in_order(resolver, client, log, choices):
    reads = []

    class Record:
        def __init__(self, data):
            self.data = data

        def get(self, key, default=None):
            reads.append(("get", key, default))
            return self.data.get(key, default)

        def __getitem__(self, key):
            reads.append(("item", key))
            return self.data[key]

    client.deps[("pkg", "1.0")] = [Record({"name": "a", "version_spec": ">=1", "markers": "os_name == 'x'"})]
    fetch(resolver, "pkg", "1.0")
    assert reads == [("get", "markers", ""), ("item", "name"), ("item", "version_spec"), ("get", "extras", [])]


def test_markers_are_searched_with_the_module_re(dr, resolver, client, log, choices, monkeypatch):
    assert len(EXTRA_PATTERN) == 32
    calls = []

    class FakeRe:
        @staticmethod
        def search(pattern, string, *rest, **kwargs):
            calls.append((pattern, string, rest, kwargs))
            return None

    monkeypatch.setattr(dr, "re", FakeRe)
    client.deps[("pkg", "1.0")] = [record("a", "", markers="extra == 'x'"), record("b", "", markers="os_name == 'x'")]
    # No match: the record is kept even though "x" was not requested.
    assert [s.name for s in fetch(resolver, "pkg", "1.0")] == ["a", "b"]
    assert calls == [(EXTRA_PATTERN, "extra == 'x'", (), {})]


class Group:
    """What a replaced `re` finds as the extra's name: anything, not only a str."""

    def __init__(self, value):
        self.value = value

    def group(self, index):
        return self.value


@pytest.mark.parametrize("extras", [None, []], ids=["none", "empty"])
@pytest.mark.parametrize(
    "found,outcome",
    [("x", "dropped"), (MyStr("x"), "dropped"), (["x"], TypeError)],
    ids=["str", "str-subclass", "unhashable"],
)
def test_extra_is_looked_up_in_a_set_even_when_none_was_asked_for(
    dr, resolver, client, log, choices, monkeypatch, extras, found, outcome
):
    monkeypatch.setattr(dr, "re", types.SimpleNamespace(search=lambda *args: Group(found)))
    client.deps[("pkg", "1.0")] = [record("a", "", markers="extra == 'x'")]
    if outcome is TypeError:
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            fetch(resolver, "pkg", "1.0", extras)
    else:
        assert fetch(resolver, "pkg", "1.0", extras) == []


def test_extras_asked_for_are_taken_once_the_answer_is_in(resolver, client, log):
    extras = ["x"]

    def answer(name, version):
        extras[:] = ["y"]  # changed while the client's answer is pending: seen
        return [
            record("first", ""),
            record("with-x", "", markers="extra == 'x'"),
            record("with-y", "", markers="extra == 'y'"),
        ]

    async def choose(name, version_spec, pkg_extras):
        extras[:] = ["x"]  # changed during the walk: not seen
        return ("1.0", False)

    resolver._resolve_best_version = choose
    client.deps[("pkg", "1.0")] = answer
    assert [s.name for s in fetch(resolver, "pkg", "1.0", extras)] == ["first", "with-y"]


def test_package_specs_are_filled_in_through_the_class(dr, resolver, client, log, choices, monkeypatch):
    seen = []
    client.deps[("pkg", "1.0")] = [record("a", "")]
    assert vars(fetch(resolver, "pkg", "1.0")[0])["version"] == "1.0"  # before the class changes
    monkeypatch.setattr(
        dr.PackageSpec, "version", property(lambda s: "via-getter", lambda s, v: seen.append(v)), raising=False
    )
    client.deps[("pkg", "1.0")] = [record("a", "")]
    (spec,) = fetch(resolver, "pkg", "1.0")
    assert seen == ["1.0"] and spec.version == "via-getter" and vars(spec) == {"name": "a", "extras": [], "from_dist": False}


# Instances of a record class share one key table among their dictionaries until one of
# them deletes an attribute or sets them in another order; each case runs in a fresh
# interpreter, so that the class starts out sharing whatever ran before.
RECORDS_AFTER_DISORDER = """
import gc, importlib, weakref
dr = importlib.import_module(MODULE)

class Client:
    async def get_dependencies(self, name, version):
        if name != "pkg":
            return []
        return [{"name": "a", "version_spec": ""}, {"name": "b", "version_spec": "", "extras": ["x"]}]

async def choose(name, version_spec, pkg_extras):  # keeps no reference to the extras
    return ("1.0", False)

def finish(coro):
    try:
        coro.send(None)
    except StopIteration as done:
        return done.value
    raise AssertionError("suspended")

resolver = dr.DependencyResolver(None)
resolver.client = Client()
resolver._resolve_best_version = choose
finish(resolver.get_package_dependencies("pkg", "1.0"))
a, b = finish(resolver.get_package_dependencies("pkg", "1.0"))
a.extras.append(a)  # a cycle through the new instance's dictionary
gone = weakref.ref(a)
del a
gc.collect()
collected = gone() is None

if DISORDER == "set in another order":
    odd = dr.PackageSpec.__new__(dr.PackageSpec)
    odd.version, odd.name = "9", "odd"
else:
    odd = dr.PackageSpec("odd", "9")
    if DISORDER == "attribute added":
        odd.note = "n"
    elif DISORDER == "attribute deleted":
        del odd.name
specs = finish(resolver.get_package_dependencies("pkg", "1.0"))
result = finish(resolver.resolve([dr.PackageSpec("pkg", "1.0")]))
report({
    "collected": collected,
    "specs": [list(vars(s).items()) for s in specs],
    "result": result.to_dict(),
})
"""


@pytest.mark.parametrize("disorder", ["none", "attribute added", "attribute deleted", "set in another order"])
def test_records_are_whole_whatever_other_instances_did(disorder):
    done = run_python(f"DISORDER = {disorder!r}\n" + RECORDS_AFTER_DISORDER)
    assert done.returncode == 0, done.stderr
    spec_a = [["name", "a"], ["version", "1.0"], ["extras", []], ["from_dist", False]]
    spec_b = [["name", "b"], ["version", "1.0"], ["extras", ["x"]], ["from_dist", False]]

    def package(name, is_direct):
        return {
            "spec": {"name": name, "version": "1.0", "extras": ["x"] if name == "b" else [], "from_dist": False},
            "path": None,
            "is_direct": is_direct,
            "from_dist": False,
        }

    assert done.result == {
        "collected": True,
        "specs": [spec_a, spec_b],
        "result": {
            "success": True,
            "packages": [package("pkg", True), package("a", False), package("b", False)],
            "conflicts": [],
            "errors": [],
        },
    }


def test_mapping_subclasses_are_read_through_their_methods(resolver, client, log, choices):
    class Record(dict):
        def get(self, key, default=None):
            return "extra == 'hidden'" if key == "markers" else super().get(key, default)

    class Renamed(dict):
        def __getitem__(self, key):
            return "renamed" if key == "name" else super().__getitem__(key)

        def get(self, key, default=None):
            return ["via-get"] if key == "extras" else super().get(key, default)

    client.deps[("pkg", "1.0")] = [Record(name="dropped", version_spec=""), Renamed(name="a", version_spec="")]
    (only,) = fetch(resolver, "pkg", "1.0")
    assert (only.name, only.extras) == ("renamed", ["via-get"])


MARKER_PIECES = ["extra", "EXTRA", " ", "  ", "\t", "\n", "\u00a0", "\x1c", "\u2003", "==", "=", "'", '"',
                 "x", "sec", "a b", "or", "and", "(", ")", "é"]


@settings(max_examples=300, deadline=None)
@given(
    markers=st.lists(st.sampled_from(MARKER_PIECES), max_size=10).map("".join),
    extras=st.none() | st.lists(st.sampled_from(["x", "sec", "a b", "X", " x"]), max_size=2),
)
def test_generated_markers_follow_the_pattern(dr, markers, extras):
    """Kept or dropped exactly as the standard `re` module reads the extra clause."""
    resolver = dr.DependencyResolver.__new__(dr.DependencyResolver)
    resolver.client = FakeClient(deps={("p", "1"): [record("d", "", markers=markers)]}, suspend=False)
    resolver._resolve_best_version = Choices()
    saved, dr.logger = dr.logger, RecordingLogger()
    try:
        result = drive(resolver.get_package_dependencies("p", "1", extras))
    finally:
        dr.logger = saved
    match = re.search(EXTRA_PATTERN, markers) if "extra ==" in markers else None
    kept = not (match and match.group(1) not in set(extras or []))
    assert len(result) == int(kept)


def test_only_the_first_extra_clause_counts(dr, resolver, client, log, choices):
    client.deps[("pkg", "1.0")] = [record("a", "", markers="extra == 'b' or extra == 'a'")]
    assert fetch(resolver, "pkg", "1.0", ["a"]) == []
    assert len(fetch(resolver, "pkg", "1.0", ["b"])) == 1


class TestFailures:
    @pytest.mark.parametrize(
        "answer,exc",
        [
            (Boom("index"), Boom),
            (5, TypeError),
            ([("name", "a")], AttributeError),
            ([{"version_spec": ">=1"}], KeyError),
            ([{"name": "a"}], KeyError),
            ([record("a", "", markers=5)], TypeError),
            ([record("a", "", markers=["extra =="])], TypeError),
        ],
        ids=["client-raises", "not-iterable", "record-without-get", "no-name", "no-version_spec",
             "markers-int", "markers-list"],
    )
    def test_propagate(self, resolver, client, log, choices, answer, exc):
        client.deps[("pkg", "1.0")] = answer
        with pytest.raises(exc):
            fetch(resolver, "pkg", "1.0")

    @pytest.mark.parametrize(
        "answer,exc",
        [(("1.0",), ValueError), (("1.0", False, None), ValueError), ("1.0", ValueError), (None, TypeError)],
    )
    def test_choice_must_unpack_into_two(self, resolver, client, log, choices, answer, exc):
        client.deps[("pkg", "1.0")] = [record("a", "")]
        choices.default = answer
        with pytest.raises(exc):
            fetch(resolver, "pkg", "1.0")

    def test_choice_failure_propagates(self, resolver, client, log, choices):
        client.deps[("pkg", "1.0")] = [record("a", ""), record("b", "")]
        choices.answers = {"b": Boom("choice")}
        with pytest.raises(Boom, match="choice"):
            fetch(resolver, "pkg", "1.0")
        assert [c[0][0] for c in choices.calls] == ["a", "b"]

    @pytest.mark.parametrize(
        "rec,param,expected,got",
        [
            ({"name": 5, "version_spec": ""}, "package_name", "str", "int"),
            ({"name": "a", "version_spec": None}, "version_spec", "str", "NoneType"),
            ({"name": "a", "version_spec": "", "extras": ("x",)}, "extras", "list", "tuple"),
            ({"name": "a", "version_spec": "", "extras": "x"}, "extras", "list", "str"),
        ],
    )
    def test_record_values_refused_by_selection(self, resolver, client, log, rec, param, expected, got):
        client.deps[("pkg", "1.0")] = [rec]
        with pytest.raises(TypeError) as excinfo:
            fetch(resolver, "pkg", "1.0")
        check_type_error(excinfo, param, expected, got)

    def test_spec_construction_failure_propagates(self, dr, resolver, client, log, choices, monkeypatch):
        def refuse(**kwargs):
            raise Boom("spec")

        monkeypatch.setattr(dr, "PackageSpec", refuse)
        client.deps[("pkg", "1.0")] = [record("a", "")]
        with pytest.raises(Boom, match="spec"):
            fetch(resolver, "pkg", "1.0")

    def test_module_spec_class_is_called_by_keyword(self, dr, resolver, client, log, choices, monkeypatch):
        made = []

        def spec(*args, **kwargs):
            made.append((args, list(kwargs.items())))
            return "built"

        monkeypatch.setattr(dr, "PackageSpec", spec)
        extras = ["e"]
        client.deps[("pkg", "1.0")] = [record("a", ">=1", extras=extras)]
        assert fetch(resolver, "pkg", "1.0") == ["built"]
        assert made == [((), [("name", "a"), ("version", "1.0"), ("extras", extras), ("from_dist", False)])]

    def test_logger_failure_propagates(self, dr, resolver, client, choices, monkeypatch):
        from helpers.fakes import RecordingLogger

        monkeypatch.setattr(dr, "logger", RecordingLogger(fail_on="debug", exc=Boom("log")))
        client.deps[("pkg", "1.0")] = []
        with pytest.raises(Boom, match="log"):
            fetch(resolver, "pkg", "1.0", from_dist=True)


E2E_RECORDS = [
    record("pinned", "==2.0"),
    record("ranged", ">=1.0,<2.0"),
    record("installed", ">=1"),
    record("secure", ">=1", markers="extra == 'security'"),
    record("nothing", ">=9"),
]
FALLBACK = "packaging library not available, falling back to exact version matching"


@pytest.mark.parametrize("packaging", [True, False], ids=["packaging", "fallback"])
def test_end_to_end_with_the_real_selection(dr, resolver, client, log, monkeypatch, packaging):
    if packaging and not dr.PACKAGING_AVAILABLE:
        pytest.skip("the module was imported without packaging")
    monkeypatch.setattr(dr, "PACKAGING_AVAILABLE", packaging)
    client.deps[("pkg", "1.0")] = E2E_RECORDS
    client.versions = {"pinned": ["3.0", "2.0"], "ranged": ["2.1", "1.5", "1.2"], "nothing": ["1.0"]}
    client.dist = {"installed": "7.7"}
    result = fetch(resolver, "pkg", "1.0")
    if packaging:
        assert as_tuples(result) == [
            ("pinned", "2.0", [], False), ("ranged", "1.5", [], False), ("installed", "7.7", [], True),
        ]
        assert client.calls == [
            ("get_dependencies", "pkg", "1.0"),
            ("check_specifier_in_dist", "pinned", "==2.0", []),
            ("get_versions", "pinned"),
            ("check_specifier_in_dist", "ranged", ">=1.0,<2.0", []),
            ("get_versions", "ranged"),
            ("check_specifier_in_dist", "installed", ">=1", []),
            ("check_specifier_in_dist", "nothing", ">=9", []),
            ("get_versions", "nothing"),
        ]
        assert log.lines == [
            ("info", "Package installed satisfied by current distribution: 7.7"),
            ("warning", "No versions of nothing match specifier >=9"),
            ("debug", "Could not resolve version for nothing with spec >=9"),
            ("debug", "Found 3 dependencies for pkg==1.0"),
        ]
    else:
        assert as_tuples(result) == [
            ("pinned", "2.0", [], False),
            ("ranged", "2.1", [], False),
            ("installed", "7.7", [], True),
            ("nothing", "1.0", [], False),
        ]
        assert [c[0] for c in client.calls] == ["get_dependencies"] + ["check_specifier_in_dist"] * 2 + [
            "get_versions", "check_specifier_in_dist", "check_specifier_in_dist", "get_versions"]
        assert log.lines == [
            ("warning", FALLBACK),
            ("warning", FALLBACK),
            ("debug", "Non-exact version spec '>=1.0,<2.0' for ranged, using latest"),
            ("info", "Package installed satisfied by current distribution: 7.7"),
            ("warning", FALLBACK),
            ("debug", "Non-exact version spec '>=9' for nothing, using latest"),
            ("debug", "Found 4 dependencies for pkg==1.0"),
        ]


def test_all_by_keyword(resolver, client, log):
    assert run(resolver.get_package_dependencies(from_dist=False, extras=None, version="1", package_name="p")) == []
    assert client.calls == [("get_dependencies", "p", "1")]


def test_client_is_read_at_each_call(resolver, client, log):
    other = FakeClient()
    resolver.client = other
    fetch(resolver, "pkg", "1.0")
    assert client.calls == [] and other.calls == [("get_dependencies", "pkg", "1.0")]
