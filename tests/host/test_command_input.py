"""What the command reads: requirement files, constraints, markers and pyproject.toml."""

from __future__ import annotations

from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

pytest.importorskip("packaging")

from vantrel_master.command import inputs  # noqa: E402

LINUX_39 = {
    "python_version": "3.9", "python_full_version": "3.9.18", "sys_platform": "linux", "platform_system": "Linux",
    "os_name": "posix", "platform_machine": "x86_64", "implementation_name": "cpython",
    "platform_python_implementation": "CPython", "platform_release": "", "platform_version": "",
    "implementation_version": "3.9.18",
}


# Each case: files to write (name -> text), -r files, -c files, then either what is read
# (requests as "text @ origin", constraints, index URLs) or the one-line error expected.
FILE_CASES = [
    pytest.param(
        {"req.txt": "# a comment\nrequests[socks]>=2.31  # why\n\nflask==3.0.3 \\\n    ; python_version >= '3.8'\n"},
        ["req.txt"], [],
        {"requests": ["requests[socks]>=2.31 @ req.txt:2", 'flask==3.0.3; python_version >= "3.8" @ req.txt:4']},
        None,
        id="comments-and-continuation",
    ),
    pytest.param(
        {"req.txt": "-r sub/more.txt\nidna\n", "sub/more.txt": "--requirement=deeper.txt\ncertifi\n", "sub/deeper.txt": "zipp\n"},
        ["req.txt"], [],
        {"requests": ["zipp @ sub/deeper.txt:1", "certifi @ sub/more.txt:2", "idna @ req.txt:2"]},
        None,
        id="nested-files-relative-to-their-includer",
    ),
    pytest.param(
        {"req.txt": "-c pins.txt\nrequests\n", "pins.txt": "urllib3<2\nidna==3.7 --hash=sha256:abcd\n"},
        ["req.txt"], [],
        {"requests": ["requests @ req.txt:2"], "constraints": ["urllib3<2 @ pins.txt:1", "idna==3.7 @ pins.txt:2"]},
        None,
        id="constraints-from-a-file-and-hashes-accepted",
    ),
    pytest.param(
        {"req.txt": "--index-url http://127.0.0.1:1/simple/\n--extra-index-url /srv/more\n-i /srv/last\nidna\n"},
        ["req.txt"], [],
        {"requests": ["idna @ req.txt:4"], "index_url": "/srv/last", "extra_index_urls": ["/srv/more"]},
        None,
        id="index-lines",
    ),
    pytest.param({"req.txt": "idna\nrequests==\n"}, ["req.txt"], [], None, "req.txt:2: cannot read requirement 'requests=='", id="bad-requirement"),
    pytest.param(
        {"req.txt": "idna \\\n  >=3 \\\n  !!\n"}, ["req.txt"], [], None, "req.txt:1: cannot read requirement", id="bad-continued-line"
    ),
    pytest.param({"req.txt": "\n\n-e ./src\n"}, ["req.txt"], [], None, "req.txt:3: option -e is not supported", id="unsupported-option"),
    pytest.param(
        {"req.txt": "--prefer-binary\n--only-binary :all:\nidna\n"},
        ["req.txt"], [],
        {"requests": ["idna @ req.txt:3"], "notes": [
            "req.txt:1: --prefer-binary concerns installing, not choosing versions; it is ignored",
            "req.txt:2: --only-binary concerns installing, not choosing versions; it is ignored",
        ]},
        None,
        id="installing-options-noted",
    ),
    pytest.param({"req.txt": "idna --install-option=x\n"}, ["req.txt"], [], None, "req.txt:1: option --install-option is not supported after a requirement", id="option-after-requirement"),
    pytest.param({"req.txt": "idna --hash=md5\n"}, ["req.txt"], [], None, "req.txt:1: --hash must be written", id="malformed-hash"),
    pytest.param({"req.txt": "idna\n-r missing.txt\n"}, ["req.txt"], [], None, "req.txt:2: cannot read missing.txt: No such file", id="missing-nested"),
    pytest.param({"a.txt": "-r b.txt\n", "b.txt": "idna\n-r a.txt\n"}, ["a.txt"], [], None, "b.txt:2: a.txt is already being read", id="cycle"),
    pytest.param({"req.txt": "pkg @ https://example.invalid/pkg.whl\n"}, ["req.txt"], [], None, "req.txt:1: pkg @ https://example.invalid/pkg.whl: direct URL references are not supported", id="direct-url"),
    pytest.param({"pins.txt": "requests[socks]<3\n"}, [], ["pins.txt"], None, "pins.txt:1: a constraint cannot name extras", id="constraint-with-extras"),
    pytest.param({"req.txt": "-r\n"}, ["req.txt"], [], None, "req.txt:1: -r takes one value", id="option-without-value"),
    pytest.param({}, ["absent.txt"], [], None, "cannot read absent.txt: No such file or directory", id="missing-top-level"),
    pytest.param({"req.txt": b"idna\n\xff\n"}, ["req.txt"], [], None, "req.txt: not UTF-8", id="not-utf8"),
]


@pytest.mark.parametrize("files, requirement_files, constraint_files, expected, error", FILE_CASES)
def test_requirement_files(
    files: Dict[str, object],
    requirement_files: List[str],
    constraint_files: List[str],
    expected: Optional[Dict[str, object]],
    error: Optional[str],
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text if isinstance(text, bytes) else str(text).encode())
    monkeypatch.chdir(tmp_path)
    if error is not None:
        with pytest.raises(inputs.InputError) as caught:
            inputs.read_inputs([], requirement_files, constraint_files)
        message = str(caught.value)
        assert error in message and "\n" not in message
        return
    assert expected is not None
    got = inputs.read_inputs([], requirement_files, constraint_files)
    assert [f"{r.requirement} @ {r.origin}" for r in got.requests] == expected["requests"]
    assert [f"{r.requirement} @ {r.origin}" for r in got.constraints] == expected.get("constraints", [])
    assert got.index_url == expected.get("index_url")
    assert got.extra_index_urls == expected.get("extra_index_urls", [])
    assert got.notes == expected.get("notes", [])


@pytest.mark.parametrize(
    "requests, environment, merged, ignored",
    [
        # A marker is judged for the target: the same file gives another set elsewhere.
        (['pywin32; sys_platform == "win32"', "idna"], LINUX_39, ["idna"], ['pywin32; sys_platform == "win32"']),
        (
            ['pywin32; sys_platform == "win32"', "idna"],
            dict(LINUX_39, sys_platform="win32", os_name="nt", platform_system="Windows"),
            ["pywin32", "idna"],
            [],
        ),
        (['tomli; python_version < "3.11"'], dict(LINUX_39, python_version="3.12", python_full_version="3.12.0"), [], ['tomli; python_version < "3.11"']),
        # Requests for one project are merged: extras united, specifiers joined.
        (["requests[socks]>=2.30", "Requests[security]<3", "requests!=2.31.0"], LINUX_39, ["requests[security,socks]!=2.31.0,<3,>=2.30"], []),
    ],
)
def test_markers_and_merging(requests: List[str], environment: Dict[str, str], merged: List[str], ignored: List[str]) -> None:
    given = inputs.read_inputs(requests, [], [])
    direct, left = inputs.merge_requests(given.requests, environment)
    assert [d.text for d in direct] == merged
    assert [str(r.requirement) for r in left] == ignored


PYPROJECT = """
[project]
name = "app"
version = "1.0"
dependencies = ["requests>=2.31", "click"]

[project.optional-dependencies]
Socks = ["PySocks>=1.5.6"]

[dependency-groups]
test = ["pytest>=8", {include-group = "lint"}]
lint = ["ruff"]
loop = [{include-group = "loop"}]
"""


@pytest.mark.parametrize(
    "extras, groups, expected, error",
    [
        ([], [], ["requests>=2.31", "click"], None),
        (["socks"], ["test"], ["requests>=2.31", "click", "PySocks>=1.5.6", "pytest>=8", "ruff"], None),
        (["nope"], [], None, "no optional dependencies named 'nope' (it has: Socks)"),
        ([], ["docs"], None, "no dependency group named 'docs' (it has: lint, loop, test)"),
        ([], ["loop"], None, "dependency group 'loop' includes itself"),
    ],
)
def test_pyproject(extras: List[str], groups: List[str], expected: Optional[List[str]], error: Optional[str], tmp_path: Path) -> None:
    path = tmp_path / "pyproject.toml"
    path.write_text(PYPROJECT)
    if error is not None:
        with pytest.raises(inputs.InputError, match=error.replace("(", r"\(").replace(")", r"\)")):
            inputs.read_inputs([], [str(path)], [], extras, groups)
        return
    got = inputs.read_inputs([], [str(path)], [], extras, groups)
    assert [str(r.requirement) for r in got.requests] == expected


def test_a_broken_or_dynamic_pyproject_is_one_line(tmp_path: Path) -> None:
    path = tmp_path / "pyproject.toml"
    path.write_text("[project\nname = 1\n")
    with pytest.raises(inputs.InputError, match=r"pyproject.toml: not valid TOML: .*line 1"):
        inputs.read_inputs([], [str(path)], [])
    path.write_text('[project]\nname = "x"\ndynamic = ["dependencies"]\n')
    with pytest.raises(inputs.InputError, match="dependencies are dynamic"):
        inputs.read_inputs([], [str(path)], [])


@pytest.mark.parametrize(
    "versions, specifier, chosen",
    [
        (["1.0", "2.0", "2.1b1"], "", "2.0"),
        (["1.0", "2.0", "2.1b1"], ">=1,<2", "1.0"),
        (["1.0", "2.0", "2.1b1"], ">=2.1b1", "2.1b1"),  # the specifier names a pre-release
        (["1.0b1", "1.0b2"], "", "1.0b2"),  # nothing else matches
        (["1.0", "2.0rc1"], ">1.0", "2.0rc1"),
        (["1.0", "2.0"], ">3", None),
    ],
)
def test_the_choice_rule_for_direct_requests(versions: List[str], specifier: str, chosen: Optional[str]) -> None:
    from packaging.specifiers import SpecifierSet

    assert inputs.pick(versions, SpecifierSet(specifier)) == chosen


_names = st.from_regex(r"[a-z][a-z0-9]{0,6}(-[a-z0-9]{1,4})?", fullmatch=True)
_specifiers = st.sampled_from(["", ">=1.0", "==2.1", "<3,>=1", "~=1.4", "!=1.5.*"])
_markers = st.sampled_from(["", '; python_version >= "3"', "; sys_platform == 'linux'", '; extra == "x"'])


@st.composite
def requirement_files(draw: st.DrawFn) -> Tuple[str, List[Tuple[int, str]]]:
    """A file text and the (first line number, requirement) of each requirement it holds."""
    lines: List[str] = []
    expected: List[Tuple[int, str]] = []
    for _ in range(draw(st.integers(1, 6))):
        lines += draw(st.lists(st.sampled_from(["", "# a comment", "   ", "#-r not.txt"]), max_size=2))
        pieces = [p for p in (draw(_names), draw(_specifiers), draw(_markers)) if p]
        physical = [pieces[0]]
        for piece in pieces[1:]:
            if draw(st.booleans()):
                physical[-1] += " \\"
                physical.append("    " + piece)
            else:
                physical[-1] += " " + piece
        if draw(st.booleans()):
            physical[-1] += "  # why"
        expected.append((len(lines) + 1, " ".join(pieces)))
        lines += physical
    return "\n".join(lines) + "\n", expected


@given(requirement_files())
@settings(max_examples=60, deadline=None)
def test_any_layout_of_a_requirement_file_reads_the_same(case: Tuple[str, List[Tuple[int, str]]]) -> None:
    import tempfile

    from packaging.requirements import Requirement

    text, expected = case
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "req.txt"
        path.write_text(text)
        got = inputs.read_inputs([], [str(path)], [])
    assert [(r.origin, str(r.requirement)) for r in got.requests] == [
        (f"{path}:{number}", str(Requirement(requirement))) for number, requirement in expected
    ]
