"""Records whose fields hold records, nested without end (a cycle) or very deep (a
chain): every method that calls into its fields recurses as Python code would. It
raises RecursionError at the interpreter's recursion limit instead of running out of
C stack, and a shallow chain still gives its result."""

import re
import sys

import pytest

from hardening_kit import dr

CYCLE = None  # the depth argument that asks for a cycle instead of a chain
SHALLOW = 100
DEEP = (5_000, 20_000)
RECURSION = r"^maximum recursion depth exceeded"


def spec():
    return dr.PackageSpec("a", "1")


def linked(s, link, field):
    """`s` with `link` as its version, or as its only extra."""
    if field == "version":
        s.version = link
    else:
        s.extras = [link]
    return s


def spec_chain(depth, field):
    """PackageSpecs `depth` levels deep, each one the `field` of the next; or one that is
    its own `field`."""
    s = spec()
    if depth is CYCLE:
        return linked(s, s, field)
    for _ in range(depth):
        s = linked(spec(), s, field)
    return s


def resolved_chain(depth):
    """ResolvedPackages, each the spec of the next; the innermost spec a PackageSpec. The
    next level's to_dict also reads its spec's from_dist."""
    if depth is CYCLE:
        p = dr.ResolvedPackage(spec())
        p.spec = p
        p.from_dist = False
        return p
    p = spec()
    for _ in range(depth):
        p = dr.ResolvedPackage(p)
        p.from_dist = False
    return p


def result_chain(depth):
    """ResolutionResults, each the only package of the next; or one that lists itself."""
    r = dr.ResolutionResult(True)
    if depth is CYCLE:
        r.packages.append(r)
        return r
    for _ in range(depth):
        outer = dr.ResolutionResult(True)
        outer.packages.append(r)
        r = outer
    return r


class Hashed:
    """Stands in for a level below with a known hash."""

    def __init__(self, value):
        self.value = value

    def __hash__(self):
        return self.value


def expected_spec_dict():
    return {"name": "a", "version": "1", "extras": [], "from_dist": False}


def expected_resolved_dict(depth):
    d = expected_spec_dict()
    for _ in range(depth):
        d = {"spec": d, "path": None, "is_direct": False, "from_dist": False}
    return d


def expected_result_dict(depth):
    d = {"success": True, "packages": [], "conflicts": [], "errors": []}
    for _ in range(depth):
        d = {"success": True, "packages": [d], "conflicts": [], "errors": []}
    return d


def expected_spec_hash(depth):
    h = hash(("a", "1", ()))
    for _ in range(depth):
        h = hash(("a", Hashed(h), ()))
    return h


def expected_result_repr(depth):
    text = ""
    for _ in range(depth + 1):
        text = f"ResolutionResult(success=True, packages=[{text}], conflicts=[], errors=[])"
    return text


# Each operation builds its objects for a depth (or CYCLE), and returns what the
# operation gives, compared with the second entry for a shallow chain.
OPERATIONS = {
    "ResolutionResult.to_dict": (
        lambda depth: result_chain(depth).to_dict(),
        expected_result_dict,
    ),
    "ResolvedPackage.to_dict": (
        lambda depth: resolved_chain(depth).to_dict(),
        expected_resolved_dict,
    ),
    "PackageSpec.__eq__ over version": (
        lambda depth: spec_chain(depth, "version") == spec_chain(depth, "version"),
        lambda depth: True,
    ),
    "PackageSpec.__eq__ over extras": (
        lambda depth: spec_chain(depth, "extras") == spec_chain(depth, "extras"),
        lambda depth: True,
    ),
    "PackageSpec.__hash__ over version": (
        lambda depth: hash(spec_chain(depth, "version")),
        expected_spec_hash,
    ),
    # The dataclass's own __eq__ and __repr__ (Python code) over our records, for
    # comparison: the same shapes, the same error.
    "ResolutionResult.__eq__": (
        lambda depth: result_chain(depth) == result_chain(depth),
        lambda depth: True,
    ),
    "ResolutionResult.__repr__": (
        lambda depth: repr(result_chain(depth)),
        expected_result_repr,
    ),
}
# A cycle in repr shows as "..." (reprlib's guard), not as an error.
CYCLIC = [name for name in OPERATIONS if name != "ResolutionResult.__repr__"]


@pytest.fixture(autouse=True)
def default_limit():
    saved = sys.getrecursionlimit()
    sys.setrecursionlimit(1000)
    yield
    sys.setrecursionlimit(saved)


@pytest.mark.parametrize("name", OPERATIONS)
def test_a_shallow_chain_gives_its_result(name):
    operation, expected = OPERATIONS[name]
    assert operation(SHALLOW) == expected(SHALLOW)


@pytest.mark.parametrize("depth", DEEP)
@pytest.mark.parametrize("name", OPERATIONS)
def test_a_deep_chain_raises_recursion_error(name, depth):
    operation, expected = OPERATIONS[name]
    with pytest.raises(RecursionError, match=RECURSION):
        operation(depth)
    # Every level was given back: the same depth fails again, a shallow chain still works.
    with pytest.raises(RecursionError, match=RECURSION):
        operation(depth)
    assert operation(SHALLOW) == expected(SHALLOW)


@pytest.mark.parametrize("name", CYCLIC)
def test_a_cycle_raises_recursion_error(name):
    operation, expected = OPERATIONS[name]
    with pytest.raises(RecursionError, match=RECURSION):
        operation(CYCLE)
    assert operation(SHALLOW) == expected(SHALLOW)


def packages_nesting(d):
    levels = 0
    while d["packages"]:
        (d,) = d["packages"]
        levels += 1
    return levels


@pytest.mark.parametrize(
    "name, measure, expected",
    [
        ("ResolutionResult.to_dict", packages_nesting, lambda depth: depth),
        ("PackageSpec.__hash__ over version", lambda h: h, expected_spec_hash),
    ],
)
def test_the_limit_is_the_interpreters(name, measure, expected):
    """Our levels count against sys.getrecursionlimit(), not against a fixed depth."""
    # Deeper than the default limit, yet below the fixed C-level limit that 3.12's first
    # releases put on Py_EnterRecursiveCall (1,500), which no setrecursionlimit() lifts.
    depth = 1_200
    operation, _ = OPERATIONS[name]
    with pytest.raises(RecursionError, match=RECURSION):
        operation(depth)
    sys.setrecursionlimit(3_000)
    assert measure(operation(depth)) == expected(depth)


# A thread whose stack is far smaller than the recursion limit allows for: only the
# thread's real stack can stop the recursion there. Runs in a fresh interpreter, so that a
# crash fails the test instead of ending the test run.
SMALL_STACK = """
import re, sys, threading
from vantrel_master.business_layer import dependency_resolver as dr

def result_cycle():
    r = dr.ResolutionResult(True)
    r.packages.append(r)
    return r

def resolved_cycle():
    p = dr.ResolvedPackage(dr.PackageSpec("a", "1"))
    p.spec = p
    p.from_dist = False
    return p

def spec_cycle(field):
    s = dr.PackageSpec("a", "1")
    if field == "version":
        s.version = s
    else:
        s.extras = [s]
    return s

OPERATIONS = {
    "ResolutionResult.to_dict": lambda: result_cycle().to_dict(),
    "ResolvedPackage.to_dict": lambda: resolved_cycle().to_dict(),
    "PackageSpec.__eq__ over version": lambda: spec_cycle("version") == spec_cycle("version"),
    "PackageSpec.__eq__ over extras": lambda: spec_cycle("extras") == spec_cycle("extras"),
    "PackageSpec.__hash__ over version": lambda: hash(spec_cycle("version")),
}

def attempt(name):
    try:
        OPERATIONS[name]()
    except RecursionError as exc:
        outcome = ["RecursionError", str(exc)]
    except BaseException as exc:
        outcome = [type(exc).__name__, str(exc)]
    else:
        outcome = ["returned", None]
    # Every level was given back: a shallow record still converts.
    return outcome + [dr.ResolutionResult(True).to_dict()["success"]]

sys.setrecursionlimit(LIMIT)
threading.stack_size(STACK)
outcomes = {}
def run():
    for name in OPERATIONS:
        outcomes[name] = attempt(name)
worker = threading.Thread(target=run)
worker.start()
worker.join()
report(outcomes)
"""


@pytest.mark.parametrize("stack_kib", [512, 4096])
def test_a_cycle_on_a_small_thread_stack_raises_recursion_error(stack_kib):
    """With the recursion limit far above what the stack holds, a cycle still ends in
    RecursionError, not in a crash."""
    from helpers.subproc import run_python

    result = run_python(f"LIMIT = 100_000\nSTACK = {stack_kib * 1024}\n" + SMALL_STACK)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-3000:]}"
    for name, (kind, text, shallow_still_works) in result.result.items():
        assert kind == "RecursionError", (name, kind, text)
        assert re.match(RECURSION, text), (name, text)
        assert shallow_still_works, name
