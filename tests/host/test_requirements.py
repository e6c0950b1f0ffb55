"""Requires-Dist parsing (with `packaging` and with the fallback parser) and marker checks."""

from __future__ import annotations

import email.parser
import importlib.util
from pathlib import Path
from typing import List

import pytest

from vantrel_master.business_layer.packages.requirements import (
    RequirementSyntaxError,
    marker_may_hold,
    named_extras,
    parse_requirement,
)
from vantrel_master.settings import embedded_index_path

HAVE_PACKAGING = importlib.util.find_spec("packaging") is not None
needs_packaging = pytest.mark.skipif(not HAVE_PACKAGING, reason="needs packaging")
both_parsers = pytest.mark.parametrize("use_packaging", [pytest.param(True, marks=needs_packaging), False])


def embedded_requirement_lines() -> List[str]:
    lines = []
    for path in sorted(Path(embedded_index_path()).glob("*/*.metadata")):
        headers = email.parser.Parser().parsestr(path.read_text(encoding="utf-8"), headersonly=True)
        lines += [" ".join(str(v).split()) for v in headers.get_all("Requires-Dist") or []]
    return sorted(set(lines))


@needs_packaging
def test_fallback_parser_agrees_with_packaging_on_the_shipped_index() -> None:
    lines = embedded_requirement_lines()
    assert len(lines) > 500  # the shipped index is the sample: it must be there
    disagreements = [
        (line, parse_requirement(line, use_packaging=False), parse_requirement(line, use_packaging=True))
        for line in lines
        if parse_requirement(line, use_packaging=False) != parse_requirement(line, use_packaging=True)
    ]
    assert disagreements == []


@both_parsers
@pytest.mark.parametrize(
    "line, record",
    [
        ("idna", {"name": "idna", "version_spec": "", "markers": "", "extras": []}),
        ("idna >= 2.0,", {"name": "idna", "version_spec": ">=2.0", "markers": "", "extras": []}),
        ("charset-normalizer <4,>=2", {"name": "charset-normalizer", "version_spec": "<4,>=2", "markers": "", "extras": []}),
        ("six (>=1.5)", {"name": "six", "version_spec": ">=1.5", "markers": "", "extras": []}),
        (
            "PySocks !=1.5.7,>=1.5.6 ; extra == 'socks'",
            {"name": "PySocks", "version_spec": "!=1.5.7,>=1.5.6", "markers": 'extra == "socks"', "extras": []},
        ),
        (
            "chardet<6,>=3.0.2; extra=='use_chardet_on_py3'",
            {"name": "chardet", "version_spec": "<6,>=3.0.2", "markers": 'extra == "use-chardet-on-py3"', "extras": []},
        ),
        (
            "coverage[toml] >= 7.5 ; python_version<'3.11' and (sys_platform=='linux' or os.name == \"nt\")",
            {
                "name": "coverage",
                "version_spec": ">=7.5",
                "markers": 'python_version < "3.11" and (sys_platform == "linux" or os_name == "nt")',
                "extras": ["toml"],
            },
        ),
        (
            "uvicorn[standard, foo]==0.30.*",
            {"name": "uvicorn", "version_spec": "==0.30.*", "markers": "", "extras": ["foo", "standard"]},
        ),
        (
            "pkg @ https://example.invalid/pkg-1.0.tar.gz ; python_implementation == 'CPython'",
            {"name": "pkg", "version_spec": "", "markers": 'platform_python_implementation == "CPython"', "extras": []},
        ),
        ("a ; 'linux' not  in sys_platform", {"name": "a", "version_spec": "", "markers": '"linux" not in sys_platform', "extras": []}),
    ],
)
def test_records(line: str, record: dict, use_packaging: bool) -> None:
    assert parse_requirement(line, use_packaging=use_packaging) == record


@both_parsers
@pytest.mark.parametrize(
    "line",
    [
        "",
        "-bad-name",
        "requests >=",
        "requests =>2.0",
        "requests >=1.0.*",
        "requests ~=1",
        "requests <=1.0+local",
        "requests [socks",
        "requests ; python_version",
        "requests ; python_version < '3.8' and",
        "requests ; nonsense == '1'",
        "requests ; (python_version < '3.8'",
        "requests 2.0",
        "requests (>=2.0",
    ],
)
def test_malformed_lines_are_refused(line: str, use_packaging: bool) -> None:
    with pytest.raises(RequirementSyntaxError):
        parse_requirement(line, use_packaging=use_packaging)


@pytest.mark.parametrize(
    "markers, extras",
    [
        ("", []),
        ('python_version < "3.8"', []),
        ('extra == "socks"', ["socks"]),
        ('"socks" == extra', ["socks"]),
        ('extra == "a" or extra == "b" or extra == "a"', ["a", "b"]),
    ],
)
def test_named_extras(markers: str, extras: List[str]) -> None:
    assert named_extras(markers) == extras


LINUX_39 = {"sys_platform": "linux", "platform_system": "Linux", "os_name": "posix", "python_version": "3.9", "python_full_version": "3.9.18"}


@needs_packaging
@pytest.mark.parametrize(
    "markers, may_hold",
    [
        ("", True),
        ('sys_platform == "win32"', False),
        ('sys_platform == "linux"', True),
        ('python_version < "3.11"', True),
        ('python_version >= "3.11"', False),
        ('extra == "socks"', True),
        ('extra == "socks" and sys_platform == "win32"', False),
        ('extra == "a" and python_version >= "3.10" or extra == "b"', True),
        ('(extra == "a" or extra == "b") and platform_system == "Windows"', False),
        ('extra != "a"', True),
    ],
)
def test_marker_may_hold(markers: str, may_hold: bool) -> None:
    from packaging.markers import default_environment

    environment = {**default_environment(), **LINUX_39}
    assert marker_may_hold(markers, environment) is may_hold
