"""PackageCache: finding distribution files by normalised name and version."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import List, Optional

import pytest

from vantrel_master.business_layer.packages.package_cache import PackageCache
from vantrel_master.settings import SettingsManager

PY = f"py{sys.version_info[0]}"
CP = f"cp{sys.version_info[0]}{sys.version_info[1]}"


def make_cache(tmp_path: Path, files: List[str]) -> PackageCache:
    for name in files:
        path = tmp_path / "cache" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")
    return PackageCache(SettingsManager(["unused"], cache_dir=str(tmp_path / "cache"), environ={}))


@pytest.mark.parametrize(
    "files, query, expected, expected_without_packaging",
    [
        # names compare normalised, versions by value
        (["typing_extensions-4.12.2-py3-none-any.whl"], ("Typing.Extensions", "4.12.2"), 0, 0),
        (["foo_bar-1.0-py3-none-any.whl"], ("Foo-Bar", "1.0.0"), 0, 0),
        (["foo_bar-1.0-py3-none-any.whl"], ("foo-bar", "1.0.1"), None, None),
        (["foo_barbaz-1.0-py3-none-any.whl"], ("foo-bar", "1.0"), None, None),
        # a wheel is preferred to an sdist; a .tar.gz to a .zip
        (["pkg-1.0.zip", "pkg-1.0.tar.gz", "pkg-1.0-py2.py3-none-any.whl"], ("pkg", "1.0"), 2, 2),
        (["pkg-1.0.zip", "pkg-1.0.tar.gz"], ("pkg", "1.0"), 1, 1),
        (["python-dateutil-2.9.0.post0.tar.gz"], ("python_dateutil", "2.9.0.post0"), 0, 0),
        # wheels for another platform or interpreter never match
        (["pkg-1.0-cp27-cp27m-win32.whl", "pkg-1.0.tar.gz"], ("pkg", "1.0"), 1, 1),
        (["pkg-1.0-py2-none-any.whl"], ("pkg", "1.0"), None, None),
        # the build tag is optional; files may sit in a directory named after the project
        (["pkg/pkg-1.0-1-py3-none-any.whl"], ("PKG", "1.0"), 0, 0),
        (["other/pkg-1.0-py3-none-any.whl"], ("pkg", "1.0"), None, None),
        ([f"pkg-1.0-{CP}-{CP}-manylinux_2_17_x86_64.manylinux2014_x86_64.whl"], ("pkg", "1.0"), "linux-x86_64", None),
        (["pkg-1.0.egg", "README"], ("pkg", "1.0"), None, None),
    ],
)
def test_get_cached_package(
    tmp_path: Path, files: List[str], query: tuple, expected: object, expected_without_packaging: object,
    use_packaging: bool,
) -> None:
    cache = make_cache(tmp_path, files)
    wanted = expected if use_packaging else expected_without_packaging
    if wanted == "linux-x86_64":
        wanted = 0 if sys.platform == "linux" and _machine() == "x86_64" else None
    found: Optional[str] = cache.get_cached_package(*query, "")
    assert found == (str(tmp_path / "cache" / files[wanted]) if isinstance(wanted, int) else None)


def _machine() -> str:
    import platform

    return platform.machine()


def test_extras_do_not_matter_and_a_missing_directory_caches_nothing(tmp_path: Path) -> None:
    cache = make_cache(tmp_path, ["requests-2.32.3-py3-none-any.whl"])
    assert cache.get_cached_package("requests", "2.32.3", "socks,use-chardet-on-py3") == str(
        tmp_path / "cache" / "requests-2.32.3-py3-none-any.whl"
    )
    assert PackageCache(tmp_path / "nowhere").get_cached_package("requests", "2.32.3", "") is None
    # An empty cache is still a cache: the resolver tests its truth value.
    assert PackageCache(tmp_path / "nowhere")
