"""The embedded index is closed over the dependencies of the releases it holds."""

from __future__ import annotations

import email.parser
import email.policy
import json
from pathlib import Path
from typing import Dict, Iterator, List, Tuple

import pytest

pytest.importorskip("packaging")
from packaging.requirements import Requirement  # noqa: E402
from packaging.utils import canonicalize_name  # noqa: E402

from vantrel_master import demo  # noqa: E402
from vantrel_master.settings import embedded_index_path  # noqa: E402

INDEX = Path(embedded_index_path())
# The interpreters and platforms the index is closed for.
PYTHONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
PLATFORMS = [
    {"sys_platform": "linux", "platform_system": "Linux", "os_name": "posix", "platform_machine": "x86_64"},
    {"sys_platform": "darwin", "platform_system": "Darwin", "os_name": "posix", "platform_machine": "arm64"},
    {"sys_platform": "win32", "platform_system": "Windows", "os_name": "nt", "platform_machine": "AMD64"},
]


def stored_releases() -> Iterator[Tuple[str, str, List[str]]]:
    """(project, file, requirements) of every release whose metadata the index stores."""
    for page_path in sorted(INDEX.glob("*/index.json")):
        page = json.loads(page_path.read_text(encoding="utf-8"))
        for item in page["files"]:
            if item.get("core-metadata"):
                raw = (page_path.parent / (item["filename"] + ".metadata")).read_text(encoding="utf-8")
                headers = email.parser.Parser(policy=email.policy.compat32).parsestr(raw, headersonly=True)
                yield page_path.parent.name, item["filename"], [str(r) for r in headers.get_all("Requires-Dist") or []]


def applies_somewhere(requirement: Requirement) -> bool:
    """Whether the requirement holds for a supported Python and platform, without an extra."""
    if requirement.marker is None:
        return True
    for python in PYTHONS:
        for platform in PLATFORMS:
            environment: Dict[str, str] = dict(platform, python_version=python, python_full_version=python + ".0", extra="")
            if requirement.marker.evaluate(environment):
                return True
    return False


def test_every_dependency_outside_extras_has_a_project_page() -> None:
    projects = {path.parent.name for path in INDEX.glob("*/index.json")}
    missing = set()
    for project, filename, lines in stored_releases():
        for line in lines:
            requirement = Requirement(line)
            if applies_somewhere(requirement) and canonicalize_name(requirement.name) not in projects:
                missing.add((project, filename, requirement.name))
    assert not missing


@pytest.mark.parametrize("python", ["3.9", "3.12"])
@pytest.mark.parametrize(
    "request_text",
    ["fastapi[standard]", "uvicorn[standard]", "httpx[http2,socks]", "requests[socks]", "celery[redis]", "black[d]"],
)
def test_typical_requests_with_extras_resolve_completely(
    request_text: str, python: str, capsys: pytest.CaptureFixture[str]
) -> None:
    pytest.importorskip("vantrel_master.business_layer.dependency_resolver")
    status = demo.main(["--python-version", python, "--ignore-installed", "--no-progress", "--json", request_text])
    document = json.loads(capsys.readouterr().out)
    # Every project they reach is in the index.  A release may still pin one that its
    # project never published (opentelemetry-sdk 1.46.1 pins semantic-conventions 0.67b1,
    # for Python 3.10 on): first-wins leaves that out as "none-matching".
    assert document["errors"] == []
    assert [u for u in document["unresolved"] if u["reason"] != "none-matching"] == []
    assert status == (demo.EXIT_INCOMPLETE if document["unmet"] else demo.EXIT_OK)
    if python == "3.9":
        # What is not met there is the walk's doing (celery[redis] reaches kombu before kombu[redis]),
        # not a project missing from the index.
        assert [u for u in document["unmet"] if u["reason"] not in ("extra-not-followed", "first-wins")] == []
