"""Version ordering and matching, with `packaging` or with a small built-in fallback.

Every function takes ``use_packaging``: the caller decides (from its own
availability flag) whether the `packaging` library is used, so both paths stay
reachable in one process.  The fallback follows the public version scheme:
epochs, release segments compared numerically with trailing zeros ignored,
dev < pre (a < b < rc) < final < post releases, alternative spellings
("alpha", "c", "pre", "rev", "-1", separators "-_." and a leading "v"), and local
labels that sort after the public version.
"""

from __future__ import annotations

import re
from typing import Any, Iterable, List, Optional, Tuple

try:  # Optional: without it the fallbacks below are used.
    from packaging.specifiers import InvalidSpecifier, SpecifierSet
    from packaging.version import InvalidVersion, Version

    PACKAGING_AVAILABLE = True
except ImportError:  # pragma: no cover - exercised by the no-packaging test run
    PACKAGING_AVAILABLE = False

_VERSION = re.compile(
    r"""
    ^\s*v?
    (?:(?P<epoch>[0-9]+)!)?
    (?P<release>[0-9]+(?:\.[0-9]+)*)
    (?:[-_.]?(?P<pre_l>alpha|a|beta|b|preview|pre|c|rc)[-_.]?(?P<pre_n>[0-9]+)?)?
    (?:-(?P<post_implicit>[0-9]+)|[-_.]?(?P<post_l>post|rev|r)[-_.]?(?P<post_n>[0-9]+)?)?
    (?:[-_.]?(?P<dev_l>dev)[-_.]?(?P<dev_n>[0-9]+)?)?
    (?:\+(?P<local>[a-z0-9]+(?:[-_.][a-z0-9]+)*))?
    \s*$
    """,
    re.VERBOSE | re.IGNORECASE,
)

_PRE_RANK = {"a": 0, "alpha": 0, "b": 1, "beta": 1, "c": 2, "rc": 2, "pre": 2, "preview": 2}

# Sort key of a version: (epoch, release, pre, post, dev, local); see fallback_key.
VersionKey = Tuple[int, Tuple[int, ...], Tuple[int, int], int, Tuple[int, int], Tuple[object, ...]]


def fallback_key(text: str) -> Optional[VersionKey]:
    """Sort key of a version text without `packaging`; None when it is not a valid version.

    Two texts have equal keys exactly when they spell the same version.
    """
    match = _VERSION.match(text)
    if match is None:
        return None
    epoch = int(match["epoch"] or 0)
    release = [int(part) for part in match["release"].split(".")]
    while len(release) > 1 and release[-1] == 0:
        release.pop()
    has_post = match["post_implicit"] is not None or match["post_l"] is not None
    has_dev = match["dev_l"] is not None
    if match["pre_l"] is not None:
        pre = (_PRE_RANK[match["pre_l"].lower()], int(match["pre_n"] or 0))
    elif has_dev and not has_post:
        pre = (-1, 0)  # 1.0.dev1 comes before 1.0a1
    else:
        pre = (3, 0)  # no pre-release: after every pre-release of the same release
    if has_post:
        post = int(match["post_implicit"] or match["post_n"] or 0)
    else:
        post = -1
    dev = (0, int(match["dev_n"] or 0)) if has_dev else (1, 0)
    local: Tuple[object, ...] = (0,)
    if match["local"] is not None:
        segments: List[object] = [1]
        for part in re.split(r"[-_.]", match["local"].lower()):
            # Numeric segments sort after alphanumeric ones, and among themselves by value.
            segments.append((1, int(part), "") if part.isdigit() else (0, 0, part))
        local = tuple(segments)
    return (epoch, tuple(release), pre, post, dev, local)


def is_valid(text: str, *, use_packaging: bool) -> bool:
    if use_packaging:
        try:
            Version(text)
        except InvalidVersion:
            return False
        return True
    return fallback_key(text) is not None


def is_prerelease(text: str) -> bool:
    """Whether a valid version text names a pre-release or a development release."""
    key = fallback_key(text)
    return key is not None and (key[2][0] < 3 or key[4][0] == 0)


def sort_newest_first(versions: Iterable[str], *, use_packaging: bool) -> List[str]:
    """Valid versions newest first (equal versions keep their order), then invalid ones as given."""
    valid: List[Tuple[Any, int, str]] = []
    invalid: List[str] = []
    for position, text in enumerate(versions):
        key: Any
        if use_packaging:
            try:
                key = Version(text)
            except InvalidVersion:
                key = None
        else:
            key = fallback_key(text)
        if key is None:
            invalid.append(text)
        else:
            valid.append((key, position, text))
    # Sort by key descending while keeping the given order among equal versions.
    valid.sort(key=lambda item: item[1])
    valid.sort(key=lambda item: item[0], reverse=True)
    return [text for _, _, text in valid] + invalid


def newest_final_first(newest_first: List[str], *, use_packaging: bool) -> List[str]:
    """A newest-first list with its newest final release moved to the front, where there is one.

    A final release is neither a pre-release nor a development release (post-releases
    count).  Everything else keeps its order.
    """
    for position, text in enumerate(newest_first):
        if _is_final(text, use_packaging=use_packaging):
            if position == 0:
                return newest_first
            return [text, *newest_first[:position], *newest_first[position + 1 :]]
    return newest_first


def _is_final(text: str, *, use_packaging: bool) -> bool:
    if use_packaging:
        try:
            return not Version(text).is_prerelease
        except InvalidVersion:
            return False
    return fallback_key(text) is not None and not is_prerelease(text)


def same_version(a: str, b: str, *, use_packaging: bool) -> bool:
    """Whether two texts spell the same version (1.0 and 1.0.0 do); invalid texts must be identical."""
    if a == b:
        return True
    if use_packaging:
        try:
            return Version(a) == Version(b)
        except InvalidVersion:
            return False
    key_a, key_b = fallback_key(a), fallback_key(b)
    return key_a is not None and key_a == key_b


def _release_of(text: str) -> Optional[Tuple[int, ...]]:
    match = _VERSION.match(text)
    if match is None:
        return None
    return tuple(int(part) for part in match["release"].split("."))


def _python_clause_holds(op: str, target: str, python: Tuple[int, ...]) -> Optional[bool]:
    """One Requires-Python clause against a final release; None when the clause is not understood."""
    if target.endswith(".*"):
        if op not in ("==", "!="):
            return None
        prefix = _release_of(target[:-2])
        if prefix is None:
            return None
        padded = python + (0,) * max(0, len(prefix) - len(python))
        matches = padded[: len(prefix)] == prefix
        return matches if op == "==" else not matches
    key = fallback_key(target)
    if key is None:
        return None
    candidate = fallback_key(".".join(map(str, python)))
    assert candidate is not None
    if op == "~=":
        release = _release_of(target)
        if release is None or len(release) < 2:
            return None
        prefix = release[:-1]
        padded = python + (0,) * max(0, len(prefix) - len(python))
        return candidate >= key and padded[: len(prefix)] == prefix
    comparisons = {
        "==": candidate == key,
        "===": candidate == key,
        "!=": candidate != key,
        "<=": candidate <= key,
        ">=": candidate >= key,
        "<": candidate < key,
        ">": candidate > key,
    }
    return comparisons.get(op)


_CLAUSE = re.compile(r"^\s*(~=|===|==|!=|<=|>=|<|>)\s*(\S+)\s*$")


def python_allowed(requires_python: Optional[str], python_version: str, *, use_packaging: bool) -> bool:
    """Whether a Requires-Python text admits the given interpreter version.

    A text that cannot be read admits every interpreter, as installers treat it.
    """
    if not requires_python or not requires_python.strip():
        return True
    if use_packaging:
        try:
            return SpecifierSet(requires_python).contains(Version(python_version), prereleases=True)
        except (InvalidSpecifier, InvalidVersion):
            return True
    python = _release_of(python_version)
    if python is None:
        return True
    for clause in requires_python.split(","):
        match = _CLAUSE.match(clause)
        if match is None:
            return True
        holds = _python_clause_holds(match[1], match[2], python)
        if holds is None:
            return True
        if not holds:
            return False
    return True


_EXACT_PIN = re.compile(r"^\s*===?\s*([^\s,;*]+)\s*$")


def satisfies(version: str, specifier: str, *, use_packaging: bool) -> bool:
    """Whether ``version`` satisfies ``specifier`` ("" admits everything).

    With `packaging` the full specifier language applies, pre-releases included
    (the version is a fact, not a candidate).  Without it only a single exact
    "==" (or "===") pin is understood; any other specifier is not satisfied.
    """
    if not specifier.strip():
        return True
    if use_packaging:
        try:
            return SpecifierSet(specifier).contains(Version(version), prereleases=True)
        except (InvalidSpecifier, InvalidVersion):
            return False
    match = _EXACT_PIN.match(specifier)
    if match is None:
        return False
    if specifier.lstrip().startswith("==="):
        return version == match[1]
    return same_version(version, match[1], use_packaging=False)

