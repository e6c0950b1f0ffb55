"""End to end: the resolver extension resolving real projects from the shipped index, and the demo."""

from __future__ import annotations

import asyncio
import importlib.metadata
import json
from pathlib import Path
from typing import Any, List, Optional, Tuple

import pytest

resolver_module = pytest.importorskip("vantrel_master.business_layer.dependency_resolver")

from vantrel_master import demo  # noqa: E402
from vantrel_master.business_layer.packages.package_cache import PackageCache  # noqa: E402
from vantrel_master.settings import SettingsManager, embedded_index_path  # noqa: E402

DependencyResolver = resolver_module.DependencyResolver
PackageSpec = resolver_module.PackageSpec


def resolve(specs: List[Any], cache_dir: Optional[Path] = None, **settings: Any) -> Any:
    manager = SettingsManager([embedded_index_path()], cache_dir=str(cache_dir) if cache_dir else None, environ={}, **settings)

    async def main() -> Any:
        resolver = DependencyResolver(manager, PackageCache(manager) if cache_dir else None)
        try:
            return await resolver.resolve(specs)
        finally:
            await resolver.client.aclose()

    return asyncio.run(main())


def summary(result: Any) -> List[Tuple[str, str, bool, List[str]]]:
    return [(p.spec.name, p.spec.version, p.is_direct, sorted(p.source)) for p in result.packages]


COMMON = [
    ("requests", "2.32.3", True, ["requests"]),
    ("Flask", "3.0.3", True, ["Flask"]),
    ("urllib3", "1.26.20", True, ["requests", "urllib3"]),
    ("charset-normalizer", "3.5.3", False, ["requests"]),
    ("idna", "3.22", False, ["requests"]),
    ("certifi", "2026.10.19.post1", False, ["requests"]),
    ("PySocks", "1.7.1", False, ["requests"]),
    ("Werkzeug", "3.1.9", False, ["Flask"]),
    ("Jinja2", "3.1.6", False, ["Flask"]),
    ("itsdangerous", "2.2.0", False, ["Flask"]),
    ("click", "8.5.1", False, ["Flask"]),
    ("blinker", "1.9.0", False, ["Flask"]),
]


@pytest.mark.parametrize(
    "packaging_present, expected",
    [
        pytest.param(True, COMMON + [("markupsafe", "3.0.4", False, ["Flask"])], id="packaging"),
        # The module without packaging: the host's client still leaves out the records whose marker
        # cannot hold (Flask's importlib-metadata is for Python < 3.10); the module takes latest versions.
        pytest.param(False, COMMON + [("markupsafe", "3.0.4", False, ["Flask"])], id="fallback"),
    ],
)
def test_resolution_of_real_projects(
    packaging_present: bool, expected: list, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    if packaging_present and not resolver_module.PACKAGING_AVAILABLE:
        pytest.skip("needs packaging")
    monkeypatch.setattr(resolver_module, "PACKAGING_AVAILABLE", packaging_present and resolver_module.PACKAGING_AVAILABLE)
    (tmp_path / "flask-3.0.3-py3-none-any.whl").write_bytes(b"")
    result = resolve(
        [PackageSpec("requests", "2.32.3", ["socks"]), PackageSpec("Flask", "3.0.3"), PackageSpec("urllib3", "1.26.20")],
        cache_dir=tmp_path,
        python_version="3.12",
        use_installed=False,
    )
    assert summary(result) == expected
    assert result.success is True and result.errors == []
    assert result.conflicts == [
        {"package": "urllib3", "existing_version": "1.26.20", "requested_version": "2.8.0", "requested_by": "requests"}
    ]
    paths = {p.spec.name: p.path for p in result.packages if p.path}
    assert paths == {"Flask": str(tmp_path / "flask-3.0.3-py3-none-any.whl")}


def test_failures_are_collected_and_installed_packages_used() -> None:
    result = resolve([PackageSpec("pytest", "8.3.3"), PackageSpec("pysocks", "1.6.8")])
    assert result.success is False
    assert result.errors == [
        f"Failed to fetch dependencies for pysocks==1.6.8: {embedded_index_path()} publishes no metadata for pysocks 1.6.8"
    ]
    by_name = {p.spec.name: p for p in result.packages}
    assert set(by_name) >= {"pytest", "pysocks", "iniconfig", "packaging", "pluggy"}
    if resolver_module.PACKAGING_AVAILABLE:
        # packaging and pluggy are installed here and satisfy pytest's requirements.
        for name in ("packaging", "pluggy"):
            assert by_name[name].spec.from_dist is True
            assert by_name[name].spec.version == importlib.metadata.version(name)


def test_demo_table_tree_and_json(capsys: pytest.CaptureFixture[str]) -> None:
    args = ["--ignore-installed", "--python-version", "3.12", "--progress", "requests[socks]==2.32.3", "urllib3==1.26.20"]
    assert demo.main(args) == 0
    out, err = capsys.readouterr()
    table, rest = out.split("\nConflicts", 1)
    assert "requests            2.32.3            direct" in table
    assert "PySocks             1.7.1             dependency" in table
    assert "urllib3: 2.8.0 requested by requests, kept 1.26.20" in rest
    tree = rest.split("Dependency tree:\n", 1)[1].splitlines()
    assert tree[:7] == [
        "  requests[socks] 2.32.3",
        "  ├── charset-normalizer 3.5.3",
        "  ├── idna 3.22",
        "  ├── urllib3 1.26.20",
        "  ├── certifi 2026.10.19.post1",
        "  └── PySocks 1.7.1",
        "  urllib3 1.26.20  (see above)",
    ]
    assert "resolving: " in err and err.endswith("\r")  # the progress line is cleared at the end

    assert demo.main([*args[:-2], "--no-progress", "--json", "requests==2.32.3"]) == 0
    out, err = capsys.readouterr()
    document = json.loads(out)
    assert err == ""
    assert document["success"] is True
    assert [(p["spec"]["name"], p["is_direct"]) for p in document["packages"]][:2] == [("requests", True), ("charset-normalizer", False)]


@pytest.mark.parametrize(
    "text, parsed",
    [
        ("requests[socks]==2.32.3", ("requests", "==2.32.3", ["socks"])),
        (" Flask == 3.0.3 ", ("Flask", "==3.0.3", [])),
        ("requests[Use_Chardet_On_Py3, socks]", ("requests", "", ["Use_Chardet_On_Py3", "socks"])),
        ("requests>=2,<3", ("requests", "<3,>=2", [])),
    ],
)
def test_demo_requests(text: str, parsed: tuple) -> None:
    from vantrel_master.command.inputs import parse_requirement

    requirement = parse_requirement(text, "command line").requirement
    assert (requirement.name, str(requirement.specifier), sorted(requirement.extras)) == parsed


@pytest.mark.parametrize("text", ["requests==", "[socks]==1", "requests==1 2"])
def test_demo_refuses_malformed_requests(text: str, capsys: pytest.CaptureFixture[str]) -> None:
    assert demo.main([text]) == demo.EXIT_USAGE
    assert "cannot read requirement" in capsys.readouterr().err
