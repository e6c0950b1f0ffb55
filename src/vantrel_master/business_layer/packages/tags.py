"""Which wheels fit the target: its interpreter version and platform, judged with packaging.tags.

The target is a Python version ("3.9" or "3.9.18") and a platform tag.  The running
platform is the default: its tags are the ones the installers would accept here (the
manylinux levels the C library allows, the macOS releases up to the running one).  A
platform given by name stands for what an installer on such a machine accepts:

- ``manylinux_2_28_x86_64`` (or ``manylinux2014_x86_64``): every manylinux level up to it;
  ``linux_x86_64`` alone means a glibc 2.28 machine (manylinux_2_28 and below);
- ``musllinux_1_2_x86_64``: musllinux 1.0 to 1.2;
- ``macosx_14_0_arm64``: the macOS releases up to 14.0 (``macosx_arm64``: up to 14.0 too);
- ``win_amd64``, ``win32``, ``win_arm64`` and any other tag: that tag only.

The interpreter is CPython's (the resolver and its extension are CPython only): for 3.9
the wheels tagged cp39, abi3 of an earlier CPython, py39 / py3 and ``none`` fit.
"""

from __future__ import annotations

import re
import sys
import sysconfig
from functools import lru_cache
from typing import FrozenSet, List, Optional, Tuple

_LEGACY_MANYLINUX = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}
_DEFAULT_GLIBC = (2, 28)
_DEFAULT_MACOS = (14, 0)


def running_platform() -> str:
    """The platform tag of the running interpreter (``linux_x86_64``, ``macosx_11_0_arm64``, ``win_amd64``)."""
    return re.sub(r"[-. ]", "_", sysconfig.get_platform())


def _platforms(platform: str) -> List[str]:
    """The platform tags a machine of ``platform`` accepts, most specific first."""
    from packaging import tags

    if platform == running_platform():
        return list(tags.platform_tags())
    match = re.fullmatch(r"(manylinux1|manylinux2010|manylinux2014)_(\w+)", platform)
    if match:
        glibc: Optional[Tuple[int, int]] = _LEGACY_MANYLINUX[match.group(1)]
        arch = match.group(2)
    else:
        match = re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", platform)
        if match:
            glibc, arch = (int(match.group(1)), int(match.group(2))), match.group(3)
        else:
            match = re.fullmatch(r"linux_(\w+)", platform)
            glibc, arch = (_DEFAULT_GLIBC, match.group(1)) if match else (None, "")
    if glibc is not None:
        names = [f"manylinux_{glibc[0]}_{minor}_{arch}" for minor in range(glibc[1], 4, -1)]
        names += [f"{legacy}_{arch}" for legacy, level in _LEGACY_MANYLINUX.items() if level <= glibc]
        return names + [f"linux_{arch}"]
    match = re.fullmatch(r"musllinux_(\d+)_(\d+)_(\w+)", platform)
    if match:
        major, minor, arch = int(match.group(1)), int(match.group(2)), match.group(3)
        return [f"musllinux_{major}_{m}_{arch}" for m in range(minor, -1, -1)] + [f"linux_{arch}"]
    match = re.fullmatch(r"macosx(?:_(\d+)_(\d+))?_(\w+)", platform)
    if match:
        version = (int(match.group(1)), int(match.group(2))) if match.group(1) else _DEFAULT_MACOS
        return list(tags.mac_platforms(version, match.group(3)))
    return [platform]


@lru_cache(maxsize=8)
def target_tags(python_version: str, platform: str) -> FrozenSet[object]:
    """The set of wheel tags (``packaging.tags.Tag``) that fit the target."""
    from packaging import tags

    parts = tuple(int(p) for p in python_version.split(".")[:2])
    platforms = _platforms(platform)
    found = set(tags.cpython_tags(parts, platforms=platforms, warn=False))
    interpreter = "cp%d%d" % parts if len(parts) == 2 else "cp%d" % parts[0]
    found.update(tags.compatible_tags(parts, interpreter=interpreter, platforms=platforms))
    return frozenset(found)


def wheel_fits(filename: str, python_version: str, platform: str) -> bool:
    """Whether a wheel file name carries a tag of the target; False for a name that is not a wheel's."""
    from packaging.utils import InvalidWheelFilename, parse_wheel_filename

    try:
        _, _, _, file_tags = parse_wheel_filename(filename)
    except (InvalidWheelFilename, ValueError):
        return False
    accepted = target_tags(python_version, platform)
    return any(tag in accepted for tag in file_tags)


def is_running_target(python_version: str, platform: str) -> bool:
    return platform == running_platform() and python_version.split(".")[:2] == [str(v) for v in sys.version_info[:2]]
