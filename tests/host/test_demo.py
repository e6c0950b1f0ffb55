"""The demonstration command: what it reports, its exit status, and what it costs to start."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List

import pytest

resolver_module = pytest.importorskip("vantrel_master.business_layer.dependency_resolver")
pytest.importorskip("packaging")

from vantrel_master import demo  # noqa: E402

# Fixture types (defined in conftest.py)
IndexBuilder = StaticServer = Any


@pytest.fixture
def small_index(index_builder: IndexBuilder) -> Path:
    """app 1.0 needs four projects; three of them cannot be resolved, each for its own reason.

    ghost is a project page without releases; a project that the index does not know at all
    makes the resolver record an error for the requesting package instead.
    """
    b = index_builder
    b.release("app", "1.0", ["newer-python>=2", "ghost", "narrow<1", "fine", "extra-only; extra == 'x'"], extras=["x"])
    b.release("newer-python", "1.0")
    b.release("newer-python", "2.0", requires_python=">=3.10")
    b.release("narrow", "2.0")
    b.release("fine", "1.0")
    b.release("fine", "2.0")
    b.release("fine", "2.1b1")
    b.release("wants-fine-2", "1.0", ["fine>=2"])
    b.release("wants-any-fine", "1.0", ["fine"])
    b.release("extra-only", "1.0", ["ghost"])
    b.page("ghost", {"name": "ghost", "versions": [], "files": []})
    b.release("needs-unknown", "1.0", ["fine", "not-in-the-index"])
    b.release("no-metadata", "1.0", write_metadata=False)
    b.release("new-only", "1.0", requires_python=">=3.11")
    return b.root


def run_demo(capsys: pytest.CaptureFixture[str], index: Any, *requests: str, python: str = "3.9") -> Any:
    """(exit status, parsed JSON output, stderr) of one run of the demonstration."""
    status = demo.main(
        ["--index", str(index), "--python-version", python, "--ignore-installed", "--no-progress", "--json", *requests]
    )
    out, err = capsys.readouterr()
    return status, json.loads(out) if out else None, err


def names(document: Dict[str, Any]) -> Dict[str, str]:
    return {p["spec"]["name"]: p["spec"]["version"] for p in document["packages"]}


def test_unresolved_dependencies_are_listed_with_the_reason(small_index: Path, capsys: pytest.CaptureFixture[str]) -> None:
    status, document, _ = run_demo(capsys, small_index, "app==1.0")
    assert status == demo.EXIT_INCOMPLETE
    assert document["success"] is True and document["complete"] is False  # the module's view, and the demo's
    assert names(document) == {"app": "1.0", "fine": "2.0"}  # the newest final release, not 2.1b1
    assert document["unresolved"] == [
        {"name": "newer-python", "specifier": ">=2", "requested_by": "app", "reason": "none-for-python"},
        {"name": "ghost", "specifier": "", "requested_by": "app", "reason": "no-release"},
        {"name": "narrow", "specifier": "<1", "requested_by": "app", "reason": "none-matching"},
    ]

    assert demo.main(["--index", str(small_index), "--python-version", "3.9", "--ignore-installed", "app==1.0"]) == 3
    text = capsys.readouterr().out
    assert text.startswith("Resolved 2 packages (incomplete: 3 requirements not met)\n")
    assert (
        "\nNot met:\n"
        "  newer-python>=2 (requested by app): no release for Python 3.9\n"
        "  ghost (requested by app): the index has no release of it\n"
        "  narrow<1 (requested by app): no release matches\n"
    ) in text
    assert "  ├── newer-python>=2  (not met: no release for Python 3.9)\n" in text
    # With the extra, its dependency comes in; what that one needs is missing in turn.
    status, document, _ = run_demo(capsys, small_index, "app[x]==1.0")
    assert names(document)["extra-only"] == "1.0"
    assert {"name": "ghost", "specifier": "", "requested_by": "extra-only", "reason": "no-release"} in document["unresolved"]


@pytest.mark.parametrize(
    "requests, status",
    [
        (["fine==1.0"], demo.EXIT_OK),
        (["fine"], demo.EXIT_OK),
        # A first-wins conflict that breaks a requirement leaves the resolution incomplete;
        # one whose kept version still meets the requirement is harmless.
        (["fine==1.0", "wants-fine-2==1.0"], demo.EXIT_INCOMPLETE),
        (["fine==1.0", "wants-any-fine==1.0"], demo.EXIT_OK),
        (["app==1.0"], demo.EXIT_INCOMPLETE),
        (["fine==9.0"], demo.EXIT_INCOMPLETE),
        (["new-only"], demo.EXIT_INCOMPLETE),
        (["no-metadata==1.0"], demo.EXIT_ERRORS),
        (["no-metadata==1.0", "app==1.0"], demo.EXIT_ERRORS),
        (["needs-unknown==1.0"], demo.EXIT_ERRORS),
    ],
)
def test_exit_status(requests: List[str], status: int, small_index: Path, capsys: pytest.CaptureFixture[str]) -> None:
    got, document, _ = run_demo(capsys, small_index, *requests)
    assert got == status
    if requests == ["needs-unknown==1.0"]:
        # The error stands for the package's dependencies: none of them is listed as unresolved.
        assert document["unresolved"] == [] and "not-in-the-index" in document["errors"][0]
    assert document["complete"] is (status == demo.EXIT_OK)
    if status == demo.EXIT_OK:
        assert document["unresolved"] == document["rejected_requests"] == document["errors"] == []


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--index", "{missing}", "fine"], "vantrel-resolve: index directory {missing} does not exist\n"),
        (["--index", "{file}", "fine"], "vantrel-resolve: index directory {file} is not a directory\n"),
        (["--index", "http://127.0.0.1:{port}/", "fine"], "cannot connect to 127.0.0.1:{port}: Connection refused"),
        (["--python-version", "three", "fine"], "the target Python version must look like 3.12"),
    ],
)
def test_unusable_index_or_settings(
    argv: List[str], message: str, tmp_path: Path, closed_port: int, capsys: pytest.CaptureFixture[str]
) -> None:
    (tmp_path / "file").write_text("")
    values = {"missing": tmp_path / "missing", "file": tmp_path / "file", "port": closed_port}
    assert demo.main([arg.format(**values) for arg in argv]) == demo.EXIT_USAGE
    out, err = capsys.readouterr()
    assert out == "" and message.format(**values) in err and "ssl:default" not in err


def test_direct_pins_are_checked_before_resolving(capsys: pytest.CaptureFixture[str]) -> None:
    from vantrel_master.settings import embedded_index_path

    status, document, _ = run_demo(
        capsys, embedded_index_path(), "django==5.2.20", "requests==9.9.9", "no-such-project==1.0", "azure-storage-blob"
    )
    assert status == demo.EXIT_INCOMPLETE
    assert [{k: r[k] for k in ("request", "name", "reason")} for r in document["rejected_requests"]] == [
        {"request": "django==5.2.20", "name": "django", "reason": "django 5.2.20 requires Python >=3.10, the target is 3.9"},
        {"request": "requests==9.9.9", "name": "requests", "reason": "the index has no release 9.9.9"},
        {"request": "no-such-project==1.0", "name": "no-such-project", "reason": "the index has no project of that name"},
    ]
    assert document["errors"] == []
    assert [p["spec"]["name"] for p in document["packages"] if p["is_direct"]] == ["azure-storage-blob"]
    # Unpinned: the newest final release, not the newer 12.31.0b1 (12.31.0 on needs Python 3.10).
    assert names(document)["azure-storage-blob"] == "12.30.3"
    status, document, _ = run_demo(capsys, embedded_index_path(), "httpx", python="3.12")
    assert names(document)["httpx"] == "0.29.0"


def test_the_text_tree_does_not_read_a_failed_file_again(
    small_index: Path, serve: Callable[[Path], StaticServer], capsys: pytest.CaptureFixture[str]
) -> None:
    server = serve(small_index)
    failing = "/fine/fine-2.0-py3-none-any.whl.metadata"
    server.statuses[failing] = 403  # not retried: one request is one read
    status = demo.main(["--index", server.url, "--python-version", "3.9", "--ignore-installed", "--no-progress", "app==1.0"])
    out = capsys.readouterr().out
    assert status == demo.EXIT_ERRORS
    assert "  └── fine 2.0\n      └── (dependencies unavailable: index " in out
    assert server.requests.count(failing) == 1


def _python(code: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120)


LOADED_MODULES = """
import runpy, sys
sys.argv = ["demo", *sys.argv[1:]]
try:
    runpy.run_module("vantrel_master.demo", run_name="__main__")
except SystemExit:
    pass
sys.stdout.flush()
print("\\nLOADED", " ".join(sorted(sys.modules)))
"""


@pytest.mark.parametrize(
    "argv, not_loaded",
    [
        (["--help"], {"asyncio", "json", "logging", "packaging", "email", "vantrel_master.business_layer"}),
        (["requests==", "--json"], {"asyncio", "vantrel_master.business_layer"}),
        # A directory index: no HTTP client; installed distributions ignored: no importlib.metadata.
        (
            ["--ignore-installed", "--json", "idna==3.10"],
            {"email", "importlib.metadata", "httpx", "httpcore", "hishel", "anyio",
             "vantrel_master.business_layer.packages.http_transport"},
        ),
    ],
)
def test_what_a_run_imports(argv: List[str], not_loaded: set) -> None:
    done = _python(LOADED_MODULES, *argv)
    loaded = set(done.stdout.rsplit("\nLOADED ", 1)[1].split())
    assert not_loaded.isdisjoint(loaded), sorted(not_loaded & loaded)


def test_a_reader_that_goes_away_ends_the_output_quietly() -> None:
    process = subprocess.Popen(
        [sys.executable, "-m", "vantrel_master.demo", "--ignore-installed", "--json"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert process.stdout is not None and process.stderr is not None
    process.stdout.close()  # like `| head -1` that is done before the first line comes
    err = process.stderr.read()
    assert process.wait(timeout=120) == demo.EXIT_OK
    assert err == b""


def test_a_release_taken_from_the_running_environment(
    index_builder: IndexBuilder, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    """Its dependencies are not followed: those installed beside it meet its requirements, the others do not."""
    index_builder.release("app", "1.0", ["installed-here"])
    index_builder.release("installed-here", "1.0", ["pytest", "nowhere>=1"])
    index_builder.release("nowhere", "1.0")
    site = tmp_path / "site"
    (site / "installed_here-1.0.dist-info").mkdir(parents=True)
    (site / "installed_here-1.0.dist-info" / "METADATA").write_text(
        "Metadata-Version: 2.1\nName: installed-here\nVersion: 1.0\nRequires-Dist: pytest\nRequires-Dist: nowhere>=1\n"
    )
    monkeypatch.syspath_prepend(str(site))
    status = demo.main(["--index", str(index_builder.root), "--no-progress", "--json", "app"])
    document = json.loads(capsys.readouterr().out)
    assert status == demo.EXIT_INCOMPLETE
    assert [p["spec"]["from_dist"] for p in document["packages"]] == [False, True]
    assert [(u["name"], u["requested_by"], u["reason"]) for u in document["unmet"]] == [
        ("nowhere", "installed-here", "installed-not-followed")  # pytest is installed here and meets it
    ]
