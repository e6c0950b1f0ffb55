"""The verdict's reasoning on small generated indexes: extras that spread, constraints, builds."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest

pytest.importorskip("vantrel_master.business_layer.dependency_resolver")
pytest.importorskip("packaging")

from helpers.wheels import WheelIndex  # noqa: E402
from vantrel_master import demo  # noqa: E402
from vantrel_master.business_layer.packages import package_index_client  # noqa: E402
from vantrel_master.business_layer.packages.errors import MetadataNeedsBuild  # noqa: E402


@pytest.fixture(scope="module")
def index(tmp_path_factory: pytest.TempPathFactory) -> Path:
    wheels = WheelIndex(tmp_path_factory.mktemp("verdict-index"))
    # a[x] asks for b[y]; b[y] asks for c[z]; c[z] asks for d.  Requested after b and c, the
    # resolver follows none of those extras; the verdict carries them down two levels.
    wheels.release("a", "1.0", ["b[y]; extra == 'x'"], extras=["x"])
    wheels.release("b", "1.0", ["c[z]; extra == 'y'"], extras=["y"])
    wheels.release("c", "1.0", ["d; extra == 'z'"], extras=["z"])
    wheels.release("d", "1.0")
    # A marker that excludes the target keeps its requirement out of the verdict too.
    wheels.release("e", "1.0", ["never; python_version < '3'", "d"])
    wheels.release("lib", "1.0")
    wheels.release("lib", "2.0")
    wheels.release("wants-lib", "1.0", ["lib"])
    wheels.release("tool", "1.0", ["d; extra == 'x'"], extras=["x"])
    wheels.release("tool", "2.0", ["d; extra == 'x'"], extras=["x"])
    wheels.release("wants-tool-x", "1.0", ["tool[x]"])
    wheels.release("built", "1.0")
    wheels.release("needs-built", "1.0", ["built"])
    return wheels.root


def run(capsys: pytest.CaptureFixture[str], index: Path, *argv: str) -> Tuple[int, Dict[str, Any]]:
    status = demo.main(["--index", str(index), "--ignore-installed", "--no-progress", "--json", *argv])
    return status, json.loads(capsys.readouterr().out)


def reasons(document: Dict[str, Any]) -> List[Tuple[str, str, str]]:
    return [(u["name"], u["requested_by"], u["reason"]) for u in document["unmet"]]


@pytest.mark.parametrize(
    "requests, unmet, needed",
    [
        (["b", "c", "a[x]"], [("d", "c", "extra-not-followed")], ["z"]),
        (["b", "a[x]"], [("c", "b", "extra-not-followed")], ["y"]),  # b visited without [y]: c never comes
        (["c", "a[x]"], [("d", "c", "extra-not-followed")], ["z"]),
        (["a[x]"], [], None),
        (["e"], [], None),
    ],
)
def test_extras_spread_along_the_requirements_that_hold(
    requests: List[str], unmet: List[Tuple[str, str, str]], needed: Any, index: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    status, document = run(capsys, index, *requests)
    assert reasons(document) == unmet
    assert status == (demo.EXIT_INCOMPLETE if unmet else demo.EXIT_OK)
    if unmet:
        assert document["unmet"][0]["extras_needed"] == needed


def test_a_constraint_on_a_dependency_is_kept(index: Path, tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    (tmp_path / "pins.txt").write_text("lib<2\n")
    status, document = run(capsys, index, "wants-lib", "-c", str(tmp_path / "pins.txt"))
    assert status == demo.EXIT_OK
    assert {p["spec"]["name"]: p["spec"]["version"] for p in document["packages"]} == {"wants-lib": "1.0", "lib": "1.0"}
    assert document["constrained"] == ["lib"]
    # A constraint that nothing meets is reported, not hidden.
    (tmp_path / "pins.txt").write_text("lib>5\n")
    status, document = run(capsys, index, "wants-lib", "-c", str(tmp_path / "pins.txt"))
    assert status == demo.EXIT_INCOMPLETE
    assert reasons(document) == [("lib", "constraints", "constraint")]
    # A direct request left out (nothing meets it within the constraint) does not exempt its
    # project when a dependency brings it in: the constraint still pins it.
    (tmp_path / "pins.txt").write_text("lib<2\n")
    status, document = run(capsys, index, "wants-lib", "lib>5", "-c", str(tmp_path / "pins.txt"))
    assert status == demo.EXIT_INCOMPLETE
    assert [r["name"] for r in document["rejected_requests"]] == ["lib"]
    assert {p["spec"]["name"]: p["spec"]["version"] for p in document["packages"]} == {"wants-lib": "1.0", "lib": "1.0"}
    assert document["constrained"] == ["lib"]
    assert reasons(document) == []
    # The pin keeps the extras its project was asked for: tool[x] still brings in d.
    (tmp_path / "pins.txt").write_text("tool<2\n")
    status, document = run(capsys, index, "wants-tool-x", "-c", str(tmp_path / "pins.txt"))
    assert reasons(document) == []
    assert status == demo.EXIT_OK
    assert {p["spec"]["name"]: p["spec"]["version"] for p in document["packages"]} == {
        "wants-tool-x": "1.0",
        "tool": "1.0",
        "d": "1.0",
    }


def test_a_release_only_a_build_describes(index: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]) -> None:
    original = package_index_client.PackageIndexClient.get_dependencies

    async def get_dependencies(self: Any, name: str, version: str) -> List[Dict[str, Any]]:
        if name == "built":
            raise MetadataNeedsBuild(name, version, "the index")
        return await original(self, name, version)

    monkeypatch.setattr(package_index_client.PackageIndexClient, "get_dependencies", get_dependencies)
    status, document = run(capsys, index, "needs-built")
    # Incomplete, not an error: the resolution could not know what the release needs.
    assert status == demo.EXIT_INCOMPLETE
    assert [(u["name"], u["kept"], u["reason"]) for u in document["unmet"]] == [("built", "1.0", "metadata-needs-build")]
    assert document["unresolved"] == [
        {"name": "built", "specifier": "==1.0", "requested_by": "needs-built", "reason": "metadata-needs-build"}
    ]
