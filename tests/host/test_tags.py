"""Which wheels fit a target, and the marker environment of a target platform."""

from __future__ import annotations

from typing import Dict

import pytest

from vantrel_master.business_layer.packages.package_index_client import PackageIndexClient
from vantrel_master.business_layer.packages.tags import wheel_fits
from vantrel_master.settings import SettingsManager

MANYLINUX = "numpy-2.0.2-cp39-cp39-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"


@pytest.mark.parametrize(
    "filename, python, platform, fits",
    [
        ("x-1.0-py3-none-any.whl", "3.13", "win_amd64", True),
        ("x-1.0-py2.py3-none-any.whl", "3.9", "macosx_14_0_arm64", True),
        ("x-1.0-py2-none-any.whl", "3.9", "manylinux_2_28_x86_64", False),
        (MANYLINUX, "3.9", "manylinux_2_28_x86_64", True),
        (MANYLINUX, "3.9", "manylinux_2_12_x86_64", False),  # needs glibc 2.17
        (MANYLINUX, "3.9", "linux_x86_64", True),  # a plain Linux target stands for glibc 2.28
        (MANYLINUX, "3.10", "manylinux_2_28_x86_64", False),
        (MANYLINUX, "3.9", "manylinux_2_28_aarch64", False),
        ("x-1.0-cp38-abi3-manylinux2014_x86_64.whl", "3.12", "manylinux_2_17_x86_64", True),  # stable ABI
        ("x-1.0-cp312-abi3-manylinux2014_x86_64.whl", "3.11", "manylinux_2_17_x86_64", False),
        ("x-1.0-cp312-cp312-musllinux_1_1_x86_64.whl", "3.12", "musllinux_1_2_x86_64", True),
        ("x-1.0-cp312-cp312-musllinux_1_1_x86_64.whl", "3.12", "manylinux_2_28_x86_64", False),
        ("x-1.0-cp312-cp312-macosx_11_0_arm64.whl", "3.12", "macosx_14_0_arm64", True),
        ("x-1.0-cp312-cp312-macosx_11_0_arm64.whl", "3.12", "macosx_10_9_arm64", False),
        ("x-1.0-cp312-cp312-macosx_10_9_universal2.whl", "3.12", "macosx_arm64", True),
        ("x-1.0-cp312-cp312-win_amd64.whl", "3.12", "win_amd64", True),
        ("x-1.0-cp312-cp312-win_amd64.whl", "3.12", "win32", False),
        ("not-a-wheel.whl", "3.12", "win_amd64", False),
    ],
)
def test_wheel_tags_against_the_target(filename: str, python: str, platform: str, fits: bool) -> None:
    assert wheel_fits(filename, python, platform) is fits


@pytest.mark.parametrize(
    "platform, expected",
    [
        ("win_amd64", {"sys_platform": "win32", "platform_system": "Windows", "os_name": "nt", "platform_machine": "AMD64"}),
        ("macosx_14_0_arm64", {"sys_platform": "darwin", "platform_system": "Darwin", "os_name": "posix", "platform_machine": "arm64"}),
        ("manylinux_2_28_aarch64", {"sys_platform": "linux", "platform_system": "Linux", "os_name": "posix", "platform_machine": "aarch64"}),
    ],
)
def test_marker_environment_of_a_target_platform(platform: str, expected: Dict[str, str]) -> None:
    client = PackageIndexClient(SettingsManager(environ={}, python_version="3.11.4", platform=platform))
    env = client.marker_environment()
    assert {key: env[key] for key in expected} == expected
    assert (env["python_version"], env["python_full_version"]) == ("3.11", "3.11.4")
    env["sys_platform"] = "changed"  # a copy: the client's own stays
    assert client.marker_environment()["sys_platform"] == expected["sys_platform"]
