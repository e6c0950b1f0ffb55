"""The command as a user meets it: exit statuses, one line for every failure, the files it writes."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

import pytest

pytest.importorskip("vantrel_master.business_layer.dependency_resolver")
pytest.importorskip("tomli_w")

from helpers.wheels import WheelIndex  # noqa: E402
from vantrel_master.command import cli, outputs  # noqa: E402


def command(*argv: str, cwd: Path, env: Any = None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "vantrel_master.demo", "--no-progress", "--ignore-installed", *argv],
        capture_output=True, text=True, timeout=120, cwd=cwd, env=env,
    )


@pytest.fixture(scope="module")
def index(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """app needs lib>=2 and, with [extra], opt; old-app pins lib<2; lib has a pre-release."""
    wheels = WheelIndex(tmp_path_factory.mktemp("cli-index"))
    wheels.release("app", "1.0", ["lib>=2", "opt; extra == 'extra'"], extras=["extra"])
    wheels.release("old-app", "1.0", ["lib<2"])
    wheels.release("lib", "1.5")
    wheels.release("lib", "2.0")
    wheels.release("lib", "3.0rc1")
    wheels.release("opt", "1.0")
    wheels.release("uses-app-extra", "1.0", ["app[extra]"])
    return wheels.root


@pytest.mark.parametrize(
    "argv, status, message",
    [
        # The settings word these; the line names what was given.
        (["--index", "http://[::1", "lib"], 2, "http://[::1"),
        (["--index", "http://127.0.0.1:99999/", "lib"], 2, "99999"),
        (["--index", "ftp://127.0.0.1/simple/", "lib"], 2, "ftp"),
        (["--index", "{tmp}/absent", "lib"], 2, "index directory {tmp}/absent does not exist"),
        (["--index", "{index}", "lib @ https://127.0.0.1/lib.whl"], 2, "direct URL references are not supported"),
        (["--index", "{index}", "lib=="], 2, "cannot read requirement 'lib=='"),
        (["--index", "{index}", "-r", "{tmp}/absent.txt"], 2, "cannot read {tmp}/absent.txt: No such file or directory"),
        (["--index", "{index}", "lib", "-o", "{tmp}/out.xyz"], 2, "cannot tell the format of {tmp}/out.xyz"),
        (["--index", "{index}", "lib", "-o", "{tmp}/lock.toml"], 2, "a lock file is named pylock.toml or pylock.NAME.toml"),
        (["--index", "{index}", "--extra", "x", "lib"], 2, "--extra and --group name parts of a pyproject.toml"),
        (["--index", "{index}", "--python-version", "three", "lib"], 2, "the target Python version must look like 3.12"),
        (["--index", "{index}", "lib", "-o", "{tmp}/no/such/dir/requirements.txt"], 1, "cannot write {tmp}/no/such/dir/requirements.txt"),
    ],
)
def test_bad_input_is_one_line_and_an_exit_status(
    argv: List[str], status: int, message: str, index: Path, tmp_path: Path
) -> None:
    done = command(*[a.format(index=index, tmp=tmp_path) for a in argv], cwd=tmp_path)
    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stderr.count("\n") == 1 and message.format(tmp=tmp_path) in done.stderr, done.stderr
    if status == 2:
        assert done.stdout == ""


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_disk_on_standard_output_is_one_line(index: Path, tmp_path: Path) -> None:
    with open("/dev/full", "w") as full:
        done = subprocess.run(
            [sys.executable, "-m", "vantrel_master.demo", "--no-progress", "--index", str(index), "--json", "app"],
            stdout=full, stderr=subprocess.PIPE, text=True, timeout=120,
        )
    assert done.returncode == 1
    assert done.stderr == "vantrel-resolve: cannot write to standard output: No space left on device\n"


@pytest.fixture
def holding_server() -> Iterator[Tuple[str, threading.Event]]:
    """A server that accepts connections and never answers; the event tells that a read began."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.1)
    accepted: List[socket.socket] = []
    reading, stop = threading.Event(), threading.Event()

    def accept() -> None:
        while not stop.is_set():
            try:
                accepted.append(listener.accept()[0])
                reading.set()
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/", reading
    stop.set()
    thread.join()
    for conn in accepted:
        conn.close()
    listener.close()


LAUNCHERS = {
    "python -m": [sys.executable, "-m", "vantrel_master.demo"],
    "console script": [str(Path(sys.executable).with_name("vantrel-resolve"))],
}


@pytest.mark.parametrize("launcher", LAUNCHERS)
@pytest.mark.parametrize("moment", ["set-up", "first read"])
def test_ctrl_c_is_one_line_and_130(holding_server: Tuple[str, threading.Event], tmp_path: Path, launcher: str, moment: str) -> None:
    """One Ctrl-C ends the run with status 130 and one line, whether it lands while the run is
    still importing and setting up or while it waits on the index (and the clean-up after it)."""
    if not os.path.exists(LAUNCHERS[launcher][0]):
        pytest.skip("the console script is not installed next to this interpreter")
    url, reading = holding_server
    # An install-only option gives a note on stderr just before the index client is imported
    # and set up: reading that line is a moment the run is known to be in its set-up.
    requirements = tmp_path / "requirements.txt"
    requirements.write_text("--prefer-binary\nlib\n")
    process = subprocess.Popen(
        [*LAUNCHERS[launcher], "--no-progress", "--ignore-installed", "--index", url, "-r", str(requirements)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
    )
    try:
        assert process.stderr is not None
        assert "--prefer-binary concerns installing" in process.stderr.readline()
        if moment == "first read":
            while not reading.wait(0.1):  # the index never answers, so the run cannot finish first
                assert process.poll() is None, process.communicate()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, err, out) == (130, "vantrel-resolve: interrupted\n", "")


def _json(done: subprocess.CompletedProcess) -> Dict[str, Any]:
    return json.loads(done.stdout)  # type: ignore[no-any-return]


def test_requests_as_installers_take_them(index: Path, tmp_path: Path) -> None:
    done = command("--index", str(index), "--json", "lib>=1,<2", "app[extra,nosuch]", 'opt; python_version < "3"', cwd=tmp_path)
    document = _json(done)
    assert done.returncode == 3  # lib 1.5 is kept first, app needs lib>=2
    versions = {p["spec"]["name"]: p["spec"]["version"] for p in document["packages"]}
    assert versions == {"lib": "1.5", "app": "1.0", "opt": "1.0"}  # opt comes through app[extra] only
    assert document["ignored_requests"][0]["request"] == 'opt; python_version < "3"'
    assert document["warnings"] == ["app 1.0 does not provide the extra 'nosuch'"]
    assert "vantrel-resolve: warning: app 1.0 does not provide the extra 'nosuch'\n" in done.stderr
    assert document["unmet"] == [
        {"name": "lib", "specifier": ">=2", "extras": [], "requested_by": "app", "requester_version": "1.0",
         "kept": "1.5", "reason": "first-wins"}
    ]
    assert [c["harmless"] for c in document["conflicts"]] == [False]
    # Unpinned: the newest final release, not 3.0rc1; a specifier that names a pre-release gets it.
    assert {p["spec"]["name"]: p["spec"]["version"] for p in _json(command("--index", str(index), "--json", "lib", cwd=tmp_path))["packages"]} == {"lib": "2.0"}
    assert _json(command("--index", str(index), "--json", "lib>=3.0rc1", cwd=tmp_path))["packages"][0]["spec"]["version"] == "3.0rc1"


def test_an_extra_asked_for_after_the_release_was_visited(index: Path, tmp_path: Path) -> None:
    done = command("--index", str(index), "--json", "app", "uses-app-extra", cwd=tmp_path)
    document = _json(done)
    assert done.returncode == 3 and document["complete"] is False
    assert document["unmet"] == [
        {"name": "opt", "specifier": "", "extras": [], "requested_by": "app", "requester_version": "1.0",
         "kept": None, "reason": "extra-not-followed", "extras_needed": ["extra"]}
    ]
    text = command("--index", str(index), "app", "uses-app-extra", cwd=tmp_path).stdout
    assert "Resolved 3 packages (incomplete: 1 requirement not met)\n" in text
    assert "\nNot met:\n  opt (requested by app[extra]): the extra 'extra' of app was not followed" in text
    assert "  app[extra] 1.0  (extra 'extra' not followed)\n" in text
    assert "  └── opt  (not met: the extra 'extra' of app was not followed" in text


def test_outputs_are_not_written_for_an_incomplete_resolution(index: Path, tmp_path: Path) -> None:
    target = tmp_path / "requirements.txt"
    target.write_text("previous\n")
    done = command("--index", str(index), "old-app", "app", "-o", str(target), cwd=tmp_path)
    assert done.returncode == 3
    assert f"vantrel-resolve: {target} not written: the resolution is incomplete (--allow-incomplete writes it anyway)\n" == done.stderr
    assert target.read_text() == "previous\n"
    done = command("--index", str(index), "old-app", "app", "-o", str(target), "--allow-incomplete", cwd=tmp_path)
    assert done.returncode == 3
    assert target.read_text().splitlines()[1] == "# INCOMPLETE: some requirements are not met (see the command's report)."


def test_requirements_txt_and_the_graph(index: Path, tmp_path: Path) -> None:
    done = command("--index", str(index), "app[extra]", "lib", "--hashes", "-o", "requirements.txt", "-o", "graph.dot", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    text = (tmp_path / "requirements.txt").read_text()
    lib_wheel = next((index / "lib").glob("lib-2.0-*.whl"))
    import hashlib

    assert f"lib==2.0 \\\n    --hash=sha256:{hashlib.sha256(lib_wheel.read_bytes()).hexdigest()}\n    # via app, the command line\n" in text
    assert "opt==1.0 \\\n" in text and "    # via app\n" in text
    graph = (tmp_path / "graph.dot").read_text()
    assert '"app" [label="app 1.0", style="rounded,bold,filled"' in graph
    assert '"app" -> "lib" [label=">=2"];' in graph


def test_unmet_edges_are_marked_in_the_graph(index: Path, tmp_path: Path) -> None:
    done = command("--index", str(index), "old-app", "app", "uses-app-extra", "-o", "g.dot", "--allow-incomplete", cwd=tmp_path)
    graph = (tmp_path / "g.dot").read_text()
    assert done.returncode == 3
    assert '"app" -> "lib" [label=">=2", color="#c00000", fontcolor="#c00000", style=dashed, tooltip="first-wins"];' in graph
    assert '"opt" [label="opt (not resolved)", color="#c00000", style="rounded,dashed"];' in graph
    assert 'tooltip="extra-not-followed"' in graph
    assert "// conflict: lib 2.0 requested by app, kept 1.5\n" in graph


def test_a_picture_needs_graphviz(index: Path, tmp_path: Path) -> None:
    (tmp_path / "graph.svg").write_text("previous")
    env = dict(os.environ, PATH=str(tmp_path / "nothing-here"))
    done = command("--index", str(index), "lib", "-o", "graph.svg", cwd=tmp_path, env=env)
    assert done.returncode == 1
    assert done.stderr == (
        "vantrel-resolve: cannot render graph.svg: Graphviz's `dot` is not installed (install graphviz, or write a .dot file)\n"
    )
    assert (tmp_path / "graph.svg").read_text() == "previous"


@pytest.mark.skipif(not __import__("shutil").which("dot"), reason="Graphviz's dot is not installed")
def test_a_picture_with_graphviz(index: Path, tmp_path: Path) -> None:
    done = command("--index", str(index), "app", "-o", "graph.svg", "-o", "graph.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert b"<svg" in (tmp_path / "graph.svg").read_bytes()
    assert (tmp_path / "graph.png").read_bytes().startswith(b"\x89PNG")


def test_a_failed_write_leaves_the_previous_file(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    target = tmp_path / "pylock.toml"
    target.write_text("previous\n")

    def full(fd: int) -> None:
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full)
    with pytest.raises(outputs.OutputError, match=f"cannot write {target}: No space left on device"):
        outputs.atomic_write(str(target), "new\n" * 1000)
    assert target.read_text() == "previous\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["pylock.toml"]  # no temporary file left behind


@pytest.mark.parametrize(
    "name, given, expected",
    [
        ("requirements.txt", None, "requirements"),
        ("dev-requirements.in", None, "requirements"),
        ("pylock.toml", None, "pylock"),
        ("pylock.dev.toml", None, "pylock"),
        ("out.json", None, "json"),
        ("g.gv", None, "dot"),
        ("G.SVG", None, "svg"),
        ("anything", "png", "png"),
    ],
)
def test_the_format_comes_from_the_name(name: str, given: str, expected: str) -> None:
    assert outputs.format_for(name, given) == expected


def test_help_documents_the_exit_statuses() -> None:
    text = cli.build_parser("vantrel-resolve").format_help()
    for line in ("0    complete", "1    errors", "2    unusable input", "3    incomplete", "130  interrupted (Ctrl-C)"):
        assert line in text
    for flag in ("--platform", "--no-http-cache", "--hashes", "--allow-incomplete", "--extra", "--group", "-c"):
        assert flag in text
