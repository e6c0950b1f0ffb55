"""The verdict and the files written, checked by real installers and by packaging's lock reader.

The shipped index's metadata is turned into small wheels (tests/helpers/wheels.py) behind a
directory index whose pages carry the wheels' sha256.  The command resolves over it and writes
requirements.txt with hashes; pip installs exactly that into a fresh environment; then pip's
own checks judge the result: `pip check` (each installed release's requirements) and a
resolution of the original requests allowed to use only what is installed (the extras that
were asked for, which `pip check` cannot see).  Both pass exactly when the verdict says
complete.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import venv
from pathlib import Path
from typing import Any, Dict, Iterator, List, Tuple

import pytest

pytest.importorskip("vantrel_master.business_layer.dependency_resolver")
pytest.importorskip("packaging.pylock")
pytest.importorskip("tomli_w")

from helpers.wheels import WheelIndex, normalize  # noqa: E402
from packaging.requirements import Requirement  # noqa: E402
from vantrel_master.settings import embedded_index_path  # noqa: E402

EMBEDDED = Path(embedded_index_path())

# (requests, complete, what pip check says, what pip's resolution over the installed set says)
CASES = {
    # botocore 1.35.99 is kept first; boto3 and s3transfer need a newer one.
    "first-wins": (["boto3", "botocore==1.35.99"], False, False, False),
    # azure-core was visited without [aio]; aiohttp, which [aio] needs, never comes in.
    # Every installed release's own requirements are met: only the second check sees it.
    "extra-not-followed": (["azure-storage-blob[aio]==12.30.3"], False, True, False),
    # urllib3 1.26.20 is kept against the 2.x that requests would get, and still meets requests' range.
    "complete": (["requests[socks]==2.32.3", "flask==3.0.3", "urllib3==1.26.20"], True, True, True),
}


def _run(*argv: str, timeout: float = 300, **kwargs: Any) -> subprocess.CompletedProcess:
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=timeout, **kwargs)


def _pip(*argv: str) -> subprocess.CompletedProcess:
    # --isolated: the machine's pip configuration (extra indexes, constraints) stays out of it.
    return _run(sys.executable, "-m", "pip", "--isolated", "--disable-pip-version-check", *argv)


def _command(*argv: str, cwd: Path) -> Tuple[int, Dict[str, Any], str]:
    done = _run(sys.executable, "-m", "vantrel_master.demo", "--no-progress", "--ignore-installed", *argv, cwd=cwd)
    assert "Traceback" not in done.stderr, done.stderr
    return done.returncode, json.loads(done.stdout), done.stderr


@pytest.fixture(scope="module")
def wheel_index(tmp_path_factory: pytest.TempPathFactory) -> WheelIndex:
    """Wheels of every stored release of the projects the cases reach (one level beyond what is chosen)."""
    root = tmp_path_factory.mktemp("wheel-index")
    index = WheelIndex(root)
    projects = set()
    for requests, *_ in CASES.values():
        done = _run(
            sys.executable, "-m", "vantrel_master.demo", "--ignore-installed", "--no-progress", "--json", *requests
        )
        document = json.loads(done.stdout)
        for package in document["packages"]:
            name, version = package["spec"]["name"], package["spec"]["version"]
            projects.add(normalize(name))
            metadata = next((EMBEDDED / normalize(name)).glob(f"*-{version}-*.metadata"), None)
            if metadata is not None:
                projects.update(
                    normalize(Requirement(line.split(":", 1)[1]).name)
                    for line in metadata.read_text().splitlines()
                    if line.startswith("Requires-Dist:")
                )
    assert index.copy_projects(EMBEDDED, projects)
    return index


@pytest.fixture(scope="module")
def empty_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("empty")


def _fresh_environment(path: Path) -> Path:
    venv.EnvBuilder(with_pip=False).create(path)
    return path / ("Scripts/python.exe" if os.name == "nt" else "bin/python")


@pytest.fixture(scope="module", params=sorted(CASES))
def installed(
    request: pytest.FixtureRequest, wheel_index: WheelIndex, tmp_path_factory: pytest.TempPathFactory
) -> Iterator[Tuple[str, Path, Path, Dict[str, Any], int]]:
    """(case, work directory, interpreter of the environment, JSON verdict, exit status), once per case."""
    case = request.param
    requests = CASES[case][0]
    work = tmp_path_factory.mktemp(case)
    status, document, _ = _command(
        "--index", str(wheel_index.root), "--json", "--hashes", "--allow-incomplete",
        "-o", "requirements.txt", "-o", "pylock.toml", *requests, cwd=work,
    )
    python = _fresh_environment(work / "env")
    done = _pip(
        "--python", str(python), "install", "--no-deps", "--require-hashes", "--no-index",
        "--find-links", str(wheel_index.wheels), "-r", str(work / "requirements.txt"),
    )
    assert done.returncode == 0, done.stderr
    yield case, work, python, document, status


def test_the_verdict_agrees_with_the_installers_checks(installed: Tuple[str, Path, Path, Dict[str, Any], int], empty_dir: Path) -> None:
    case, work, python, document, status = installed
    requests, complete, check_passes, resolution_passes = CASES[case]
    assert document["complete"] is complete
    assert status == (0 if complete else 3)
    assert (document["unmet"] == []) is complete

    check = _pip("--python", str(python), "check")
    resolution = _pip(
        "--python", str(python), "install", "--dry-run", "--no-index", "--find-links", str(empty_dir), *requests
    )
    assert (check.returncode == 0) is check_passes, check.stdout + check.stderr
    assert (resolution.returncode == 0) is resolution_passes, resolution.stdout + resolution.stderr
    assert (check.returncode == 0 and resolution.returncode == 0) is complete

    # Each requirement pip check names as broken is in the verdict's unmet list, with its requester.
    unmet = {(normalize(u["requested_by"]), normalize(u["name"])) for u in document["unmet"]}
    broken = [line for line in check.stdout.splitlines() if " has requirement " in line or " requires " in line]
    assert bool(broken) is not check_passes, check.stdout
    for line in broken:
        requester, rest = line.split()[0], line.split(" has requirement " if " has requirement " in line else " requires ")[1]
        assert (normalize(requester), normalize(Requirement(rest.split(",")[0].split()[0]).name)) in unmet, line


def test_the_reason_of_each_requirement_not_met(installed: Tuple[str, Path, Path, Dict[str, Any], int]) -> None:
    case, _, _, document, _ = installed
    reasons = {(u["requested_by"], u["name"], u["reason"]) for u in document["unmet"]}
    if case == "first-wins":
        assert reasons == {("boto3", "botocore", "first-wins"), ("s3transfer", "botocore", "first-wins")}
        assert all(u["kept"] == "1.35.99" for u in document["unmet"])
        assert [c["harmless"] for c in document["conflicts"]] == [False] * len(document["conflicts"])
    elif case == "extra-not-followed":
        assert reasons == {("azure-core", "aiohttp", "extra-not-followed")}
        assert document["unmet"][0]["kept"] is None and document["unmet"][0]["extras_needed"] == ["aio"]
    else:
        assert reasons == set()
        urllib3 = [c for c in document["conflicts"] if c["package"] == "urllib3"]
        assert urllib3 and all(c["harmless"] for c in urllib3)


def test_the_lock_reads_back_with_the_packages_of_the_resolution(installed: Tuple[str, Path, Path, Dict[str, Any], int]) -> None:
    from packaging.pylock import Pylock

    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib

    _, work, _, document, _ = installed
    lock = Pylock.from_dict(tomllib.loads((work / "pylock.toml").read_text()))
    assert {(p.name, str(p.version)) for p in lock.packages} == {
        (normalize(p["spec"]["name"]), p["spec"]["version"]) for p in document["packages"]
    }
    # Each package names the wheel pip installed from requirements.txt, with the same sha256.
    pinned = (work / "requirements.txt").read_text()
    for package in lock.packages:
        assert package.wheels, package.name
        for wheel in package.wheels:
            assert f"--hash=sha256:{wheel.hashes['sha256']}" in pinned
    installed_now = _pip("--python", str(work / "env" / "bin" / "python"), "list", "--format=json")
    assert {(normalize(p["name"]), p["version"]) for p in json.loads(installed_now.stdout)} == {
        (p.name, str(p.version)) for p in lock.packages
    }


def test_the_text_and_the_tree_say_what_the_json_says(
    installed: Tuple[str, Path, Path, Dict[str, Any], int], wheel_index: WheelIndex
) -> None:
    case, work, _, document, status = installed
    done = _run(
        sys.executable, "-m", "vantrel_master.demo", "--no-progress", "--ignore-installed",
        "--index", str(wheel_index.root), *CASES[case][0], cwd=work,
    )
    assert done.returncode == status
    text = done.stdout
    listed = text.split("\nNot met:\n", 1)[1].split("\n\n", 1)[0].splitlines() if "\nNot met:\n" in text else []
    assert [line.split(" (requested by ")[0].strip() for line in listed] == [
        u["name"] + u["specifier"] for u in document["unmet"]
    ]
    assert [line.split(" (requested by ")[1].split(")")[0].split("[")[0].split(",")[0] for line in listed] == [
        u["requested_by"] for u in document["unmet"]
    ]
    tree = text.split("\nDependency tree:\n", 1)[1]
    assert tree.count("not met: ") == len(document["unmet"])
    for conflict in document["conflicts"]:
        line = next(l for l in text.splitlines() if l.startswith(f"  {conflict['package']}: {conflict['requested_version']} requested"))
        assert ("harmless" in line) is conflict["harmless"]


PEERS = Path(os.environ.get("PEERS_VENV", Path(__file__).resolve().parents[2] / ".venv" / "peers"))


@pytest.mark.skipif(not (PEERS / "bin" / "uv").exists(), reason="uv is not installed in the peers venv (make bench-real makes it)")
def test_a_second_installer_reads_the_lock(installed: Tuple[str, Path, Path, Dict[str, Any], int]) -> None:
    """uv installs from pylock.toml alone what pip installed from requirements.txt."""
    case, work, python, _, _ = installed
    env = {k: v for k, v in os.environ.items() if not k.startswith(("UV_", "PIP_"))}
    target = _fresh_environment(work / "uv-env")
    done = _run(
        str(PEERS / "bin" / "uv"), "pip", "install", "--no-config", "--offline", "--preview-features", "pylock",
        "--python", str(target), "-r", str(work / "pylock.toml"), env=env,
    )
    assert done.returncode == 0, done.stderr

    def listed(interpreter: Path) -> set:
        answer = _pip("--python", str(interpreter), "list", "--format=json")
        return {(normalize(p["name"]), p["version"]) for p in json.loads(answer.stdout)}

    assert listed(target) == listed(python)
