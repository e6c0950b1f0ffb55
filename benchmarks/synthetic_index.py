"""A deterministic synthetic package index held in memory, and the clients that serve it.

The index imitates what a resolver meets on a real index: release histories with
pre-, post- and dev releases, dependency lists that change a few times over a
package's life, range specifiers of every common shape, extras markers and plain
environment markers, names spelled differently by different dependents, a few
dependency cycles. Everything is generated from one seed, so two runs with the same
parameters see the same index.
"""

from __future__ import annotations

import random
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

_SYLLABLES = (
    "ar", "ba", "cor", "da", "el", "fan", "gri", "hex", "io", "jet", "ka", "lum",
    "mo", "nex", "or", "pyr", "qua", "ra", "sol", "tor", "ul", "vex", "wa", "xo",
    "yar", "zen", "bit", "cache", "flow", "graph", "http", "json", "lint", "log",
    "mark", "net", "parse", "pool", "queue", "rpc", "schema", "sql", "stream",
    "task", "test", "text", "time", "type", "url", "web", "yaml", "zip",
)
_PREFIXES = ("py", "python-", "django-", "flask-", "types-", "async", "zope.", "jaraco.")
_SUFFIXES = ("", "", "", "lib", "-core", "_utils", "-client", ".io", "-plugin", "x")
_EXTRAS = ("socks", "security", "dev", "test", "docs", "async", "speedups", "cli")
_ENV_MARKERS = (
    'python_version >= "3.8"',
    "python_version < '3.11'",
    'sys_platform == "win32"',
    'platform_system != "Windows"',
    'implementation_name == "cpython"',
    'python_version >= "3.7" and platform_machine == "x86_64"',
)


def _normalize(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name.lower())


@dataclass
class Release:
    text: str  # the version as the index lists it
    release: Tuple[int, int, int]
    kind: str  # "final", "pre", "post" or "dev"


@dataclass
class Package:
    name: str  # canonical spelling
    releases: List[Release]  # oldest first
    extras: List[str]
    spellings: List[str] = field(default_factory=list)
    # dependency lists by era; releases[i] uses eras[era_of[i]]
    eras: List[List[dict]] = field(default_factory=list)
    era_of: List[int] = field(default_factory=list)


@dataclass
class SyntheticIndex:
    seed: int
    packages: List[Package]
    # What a client needs, keyed by every spelling that appears in the index, so
    # that a lookup costs one dictionary access and no name folding.
    versions: Dict[str, List[str]]  # newest first
    dependencies: Dict[str, Dict[str, List[dict]]]  # name -> version -> records
    requests: List[Tuple[str, str, List[str]]]  # (name, version, extras), direct

    @property
    def release_count(self) -> int:
        return sum(len(p.releases) for p in self.packages)

    @property
    def record_count(self) -> int:
        """Dependency records over all releases (era lists counted once per release)."""
        return sum(len(p.eras[e]) for p in self.packages for e in p.era_of)


# ---------------------------------------------------------------------------
# Names


def _make_names(rng: random.Random, count: int) -> List[str]:
    names: List[str] = []
    seen = set()
    while len(names) < count:
        stem = "".join(rng.choice(_SYLLABLES) for _ in range(rng.choice((1, 2, 2, 3))))
        name = stem
        if rng.random() < 0.25:
            name = rng.choice(_PREFIXES) + name
        name += rng.choice(_SUFFIXES)
        if rng.random() < 0.1:
            name = name.capitalize()
        key = _normalize(name)
        if key in seen or not key[0].isalnum() or not key[-1].isalnum():
            continue
        seen.add(key)
        names.append(name)
    return names


def _respell(rng: random.Random, name: str) -> str:
    """Another spelling of ``name`` that normalises to the same key."""
    choice = rng.random()
    if choice < 0.4:
        return name.lower().replace("-", "_")
    if choice < 0.7:
        return re.sub(r"[-_.]", "-", name).lower()
    return name.title() if name.islower() else name.lower()


# ---------------------------------------------------------------------------
# Release histories


def _format_release(rel: Tuple[int, int, int], short: bool) -> str:
    major, minor, patch = rel
    if short and patch == 0:
        return f"{major}.{minor}"
    return f"{major}.{minor}.{patch}"


def _make_history(rng: random.Random, lengths: Tuple[int, int] = (5, 60)) -> List[Release]:
    """Between lengths[0] and lengths[1] releases, oldest first, in ascending version order."""
    target = rng.randint(*lengths)
    major = rng.choice((0, 0, 1, 1, 1, 2, 3))
    rel = (major, rng.randint(0, 3), 0)
    out = [Release(_format_release(rel, rng.random() < 0.2), rel, "final")]
    while len(out) < target:
        r = rng.random()
        if r < 0.07 and out[-1].kind == "final":
            n = 1 if rng.random() < 0.8 else 2
            base = out[-1].text
            text = f"{base}-{n}" if rng.random() < 0.15 else f"{base}.post{n}"
            out.append(Release(text, rel, "post"))
            continue
        if r < 0.66:
            rel = (rel[0], rel[1], rel[2] + 1)
        elif r < 0.93:
            rel = (rel[0], rel[1] + 1, 0)
        else:
            rel = (rel[0] + 1, 0, 0)
        short = rel[2] == 0 and rng.random() < 0.15
        text = _format_release(rel, short)
        if rel[2] == 0:  # a feature release sometimes goes through dev and pre-releases
            if rng.random() < 0.12:
                out.append(Release(f"{text}.dev{rng.randint(0, 2)}", rel, "dev"))
            if rng.random() < 0.3:
                for tag in rng.choice((("rc",), ("b", "rc"), ("a", "b", "rc"), ("a",))):
                    for n in range(1, rng.choice((1, 1, 2)) + 1):
                        out.append(Release(f"{text}{tag}{n}", rel, "pre"))
        out.append(Release(text, rel, "final"))
    return out[:target]


# ---------------------------------------------------------------------------
# Specifiers and records


def _specifier(rng: random.Random, target: Package) -> str:
    finals = [r for r in target.releases if r.kind == "final"]
    low = rng.choice(finals[: max(1, int(len(finals) * 0.8))])
    high = rng.choice(finals[finals.index(low):])
    lo_text = low.text
    major, minor, patch = low.release
    cap = f"{major + 1}" if rng.random() < 0.5 else f"{major + 1}.0"
    r = rng.random()
    if r < 0.15:
        return ""
    if r < 0.30:
        return f">={lo_text}"
    if r < 0.48:
        return f">={lo_text},<{cap}" if rng.random() < 0.85 else f">= {lo_text}, < {cap}"
    if r < 0.57:
        return f"~={major}.{minor}" if rng.random() < 0.6 else f"~={major}.{minor}.{patch}"
    if r < 0.67:
        return f"=={high.text}"
    if r < 0.74:
        return f"!={high.text},>={lo_text}"
    if r < 0.78:
        return f"<{high.text}"
    if r < 0.82:
        return f"=={major}.{minor}.*"
    if r < 0.87:
        return f">={lo_text},!={high.text},<{cap}"
    if r < 0.92:
        return f">{lo_text}"
    if r < 0.96:
        return f"<={high.text}"
    if r < 0.98:
        return f"=={high.text}" if patch else f"== {high.text}"
    if r < 0.99:
        return ">=99.0"  # nothing satisfies it
    return f"=>{lo_text}"  # malformed, as some real metadata is


def _record(rng: random.Random, target: Package, owner: Package) -> dict:
    name = target.name
    if rng.random() < 0.15:
        name = _respell(rng, name)
        if name not in target.spellings:
            target.spellings.append(name)
    r = rng.random()
    if r < 0.70:
        markers: Optional[str] = "" if rng.random() < 0.9 else None
    elif r < 0.82:
        markers = rng.choice(_ENV_MARKERS)
    else:
        extra = rng.choice(owner.extras or _EXTRAS)
        q = '"' if rng.random() < 0.7 else "'"
        markers = f"extra == {q}{extra}{q}"
        if rng.random() < 0.25:
            markers = f"{rng.choice(_ENV_MARKERS)} and {markers}"
    extras: List[str] = []
    if target.extras and rng.random() < 0.12:
        extras = [rng.choice(target.extras)]
    return {
        "name": name,
        "version_spec": _specifier(rng, target),
        "markers": markers,
        "extras": extras,
    }


def _choose_targets(rng: random.Random, index: int, count: int, total: int) -> List[int]:
    """Mostly lower, popular packages (a DAG), now and then any package (cycles)."""
    chosen: List[int] = []
    tries = 0
    while len(chosen) < count and tries < 4 * count:
        tries += 1
        if rng.random() < 0.03 or index == 0:
            j = rng.randrange(total)
        else:
            j = int(index * rng.random() ** 1.7)
        if j != index and j not in chosen:
            chosen.append(j)
    return chosen


# Release histories of the large index: about 65 listed versions a package, as projects that
# have been released for years list (more entries in all than a resolver could keep).
LARGE_HISTORY = (30, 100)
# Its direct requests: enough that a resolve accepts nearly every package (about 1,850 of
# 2,000, with as many conflicts).
LARGE_REQUESTS = 750


def build_index(packages: int = 2000, seed: int = 1, requests: int = 50,
                history: Tuple[int, int] = (5, 60)) -> SyntheticIndex:
    """The index; `history` bounds the number of releases of each package."""
    rng = random.Random(seed)
    names = _make_names(rng, packages)
    pkgs: List[Package] = []
    for name in names:
        extras = rng.sample(_EXTRAS, rng.choice((0, 0, 1, 1, 2, 3)))
        pkgs.append(Package(name, _make_history(rng, history), extras, [name]))

    for i, pkg in enumerate(pkgs):
        n_deps = rng.choice((0, 0, 1, 2, 2, 3, 3, 4, 4, 5, 6, 7, 8))
        targets = _choose_targets(rng, i, n_deps, len(pkgs))
        # Dependency lists change at a few points of a package's history: older
        # eras have fewer dependencies and older bounds.
        n_eras = 1 + (len(pkg.releases) > 12) + (len(pkg.releases) > 35)
        cuts = sorted(rng.sample(range(1, len(pkg.releases)), n_eras - 1))
        bounds = [0] + cuts + [len(pkg.releases)]
        for e in range(n_eras):
            keep = len(targets) - (n_eras - 1 - e) * rng.randint(0, 1)
            era: List[dict] = [_record(rng, pkgs[j], pkg) for j in targets[: max(0, keep)]]
            if era and rng.random() < 0.05:  # one dependency split by environment
                j = targets[0]
                twin = _record(rng, pkgs[j], pkg)
                twin["markers"] = rng.choice(_ENV_MARKERS)
                era.append(twin)
            pkg.eras.append(era)
            pkg.era_of.extend([e] * (bounds[e + 1] - bounds[e]))

    versions: Dict[str, List[str]] = {}
    dependencies: Dict[str, Dict[str, List[dict]]] = {}
    for pkg in pkgs:
        newest_first = [r.text for r in reversed(pkg.releases)]
        by_version = {r.text: pkg.eras[pkg.era_of[k]] for k, r in enumerate(pkg.releases)}
        for spelling in pkg.spellings:
            versions[spelling] = newest_first
            dependencies[spelling] = by_version

    reqs: List[Tuple[str, str, List[str]]] = []
    for pkg in pkgs[len(pkgs) - min(requests, len(pkgs)):][::-1]:
        finals = [r.text for r in pkg.releases if r.kind == "final"]
        version = finals[-1] if rng.random() < 0.7 else rng.choice(finals[-5:])
        extras = [rng.choice(pkg.extras)] if pkg.extras and rng.random() < 0.3 else []
        reqs.append((pkg.name, version, extras))
    if len(reqs) >= 2:
        # Requirement lists repeat themselves: the top project again under another
        # version (a conflict), and the next one under another spelling at the same
        # version (skipped without a trace).
        name, version, _ = reqs[0]
        others = [r.text for r in pkgs[-1].releases if r.text != version]
        reqs.append((name, rng.choice(others) if others else version, []))
        name, version, extras = reqs[1]
        reqs.append((_respell(rng, name), version, list(extras)))
    return SyntheticIndex(seed, pkgs, versions, dependencies, reqs)


# ---------------------------------------------------------------------------
# Collaborators


class InMemoryClient:
    """Package index client whose answers are ready at once."""

    def __init__(self, index: SyntheticIndex) -> None:
        self._versions = index.versions
        self._dependencies = index.dependencies

    async def get_dependencies(self, name, version):
        releases = self._dependencies.get(name)
        return releases.get(version) if releases is not None else None

    async def get_versions(self, name):
        return self._versions.get(name)

    def check_specifier_in_dist(self, name, specifier, extras):
        return None


class RecordingClient(InMemoryClient):
    """Same answers, and a log of every call in the order made."""

    def __init__(self, index: SyntheticIndex) -> None:
        super().__init__(index)
        self.calls: List[Tuple[str, tuple]] = []

    async def get_dependencies(self, name, version):
        self.calls.append(("get_dependencies", (name, version)))
        return await super().get_dependencies(name, version)

    async def get_versions(self, name):
        self.calls.append(("get_versions", (name,)))
        return await super().get_versions(name)

    def check_specifier_in_dist(self, name, specifier, extras):
        self.calls.append(("check_specifier_in_dist", (name, specifier, extras)))
        return super().check_specifier_in_dist(name, specifier, extras)


class NullLogger:
    """A logger that drops everything."""

    def debug(self, msg):
        pass

    def info(self, msg):
        pass

    def warning(self, msg):
        pass

    def error(self, msg):
        pass
