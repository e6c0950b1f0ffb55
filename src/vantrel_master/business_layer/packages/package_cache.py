"""Directory of downloaded distribution files, looked up by name and version.

Files follow the usual naming conventions: wheels
``{name}-{version}[-{build}]-{python}-{abi}-{platform}.whl`` and source
distributions ``{name}-{version}.tar.gz`` / ``.zip``.  Names are compared
normalised (``Foo_Bar`` and ``foo-bar`` match) and versions by value (``1.0`` and
``1.0.0`` match).  Files may lie in the cache directory itself or in a
sub-directory named after the normalised project name.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Any, Dict, Iterator, Optional, Tuple, Union

from . import versions as _versions
from .index_sources import normalize_name

try:  # packaging.tags itself is imported when a cached wheel's tags are first judged
    import packaging  # noqa: F401

    PACKAGING_AVAILABLE = True
except ImportError:  # pragma: no cover - exercised by the no-packaging test run
    PACKAGING_AVAILABLE = False

_SDIST_SUFFIXES = (".tar.gz", ".zip")


def parse_distribution_filename(filename: str) -> Optional[Tuple[str, str, Optional[Tuple[str, str, str]]]]:
    """(normalised name, version, wheel tag triple or None for an sdist), or None for other files."""
    if filename.endswith(".whl"):
        parts = filename[:-4].split("-")
        if len(parts) not in (5, 6):
            return None
        return normalize_name(parts[0]), parts[1], (parts[-3], parts[-2], parts[-1])
    for suffix in _SDIST_SUFFIXES:
        if filename.endswith(suffix):
            stem = filename[: -len(suffix)]
            if "-" not in stem:
                return None
            name, version = stem.rsplit("-", 1)
            return normalize_name(name), version, None
    return None


class PackageCache:
    """Finds cached distribution files for the resolver.

    Built from a settings manager (its ``cache_dir``) or from a directory path.
    The directory need not exist: a missing directory caches nothing.
    """

    def __init__(self, settings_or_directory: Union[Any, str, "os.PathLike[str]"]) -> None:
        if isinstance(settings_or_directory, (str, os.PathLike)):
            directory = os.fspath(settings_or_directory)
        else:
            directory = getattr(settings_or_directory, "cache_dir", None)
            if not directory:
                raise ValueError("the settings name no cache directory")
        self.directory = Path(directory)
        self._wheel_ranks: Optional[Dict[str, int]] = None

    def get_cached_package(self, name: str, version: str, extras_key: str) -> Optional[str]:
        """Path of the best cached file for ``name`` ``version``, or None.

        The best file is the wheel that suits the running interpreter best, else
        a source distribution.  ``extras_key`` does not matter: extras do not
        change the file that is installed.
        """
        project = normalize_name(name)
        use_packaging = PACKAGING_AVAILABLE
        best: Optional[Tuple[Tuple[int, str], Path]] = None
        for path in self._candidates(project):
            parsed = parse_distribution_filename(path.name)
            if parsed is None or parsed[0] != project:
                continue
            if not _versions.same_version(parsed[1], version, use_packaging=use_packaging):
                continue
            tags = parsed[2]
            if tags is None:
                rank = 10_000 + _SDIST_SUFFIXES.index(".zip" if path.name.endswith(".zip") else ".tar.gz")
            else:
                wheel_rank = self._wheel_rank(tags, use_packaging=use_packaging)
                if wheel_rank is None:
                    continue
                rank = wheel_rank
            key = (rank, path.name)
            if best is None or key < best[0]:
                best = (key, path)
        return str(best[1]) if best is not None else None

    def _candidates(self, project: str) -> Iterator[Path]:
        for directory in (self.directory, self.directory / project):
            try:
                entries = list(os.scandir(directory))
            except (FileNotFoundError, NotADirectoryError):
                continue
            for entry in entries:
                if entry.is_file():
                    yield Path(entry.path)

    def _wheel_rank(self, tags: Tuple[str, str, str], *, use_packaging: bool) -> Optional[int]:
        """Preference of a wheel for this interpreter (lower is better); None when it does not fit."""
        if use_packaging:
            from packaging.tags import parse_tag, sys_tags
            if self._wheel_ranks is None:
                self._wheel_ranks = {}
                for position, tag in enumerate(sys_tags()):
                    self._wheel_ranks.setdefault(str(tag), position)
            ranks = [self._wheel_ranks.get(str(tag)) for tag in parse_tag("-".join(tags))]
            found = [r for r in ranks if r is not None]
            return min(found) if found else None
        # Without packaging only pure-Python wheels for this major version are known to fit.
        python, abi, plat = tags
        if abi != "none" or plat != "any":
            return None
        major, minor = sys.version_info[:2]
        accepted = [f"py{major}{minor}", f"py{major}"]
        if sys.implementation.name == "cpython":
            accepted.append(f"cp{major}{minor}")
        found = [accepted.index(t) for t in python.split(".") if t in accepted]
        return min(found) if found else None

