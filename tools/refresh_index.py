#!/usr/bin/env python3
"""Rebuild the embedded package index from the public package registry.

The embedded index is a static tree that can be read from a directory or served
by any static file server:

    index.json                      projects of the index
    <normalised-name>/index.json    project page: every released version and one
                                    representative file per version
    <normalised-name>/<file>.metadata
                                    core metadata of that file (only the headers a
                                    resolution reads), for the releases a
                                    resolution can reach

A project page looks like this::

    {"meta": {"api-version": "1.1"},
     "name": "requests",
     "versions": ["0.2.0", ..., "2.32.3"],
     "files": [{"filename": "requests-2.32.3-py3-none-any.whl",
                "version": "2.32.3",
                "hashes": {"sha256": "..."},
                "requires-python": ">=3.8",
                "yanked": false,
                "core-metadata": {"sha256": "..."}}, ...]}

"core-metadata" is false for files whose metadata is not stored.  The root
index.json says "_stand-in-files": true in its meta: each release keeps one file,
whose metadata stands for the release, so the client does not judge its tags.  The metadata of
a file lies beside it, at the file's name plus ".metadata".

Metadata is stored for the releases a resolution can plausibly reach: the latest
few releases of each project for every supported Python, the releases named by
the seeds, and, until nothing changes, the best release for every requirement
of a stored release (for every supported Python and platform).  Requirements are
followed with their extras: every extra of a seed project (with ``--extras-depth
N``, also of the projects N requirement steps from a seed), and further down the
extras that a requirement names, as in ``uvicorn[standard]``.  Extras that hold a project's
own development tools (test, docs, lint, typing, dev, all and the like) are
followed only where a seed or a requirement names them.  Following every extra
of every project would pull in each project's test, documentation and lint
tools, and theirs in turn; the depth bound and the development extras keep the
index to what a typical request set reaches.

With ``--keep-snapshot`` the projects already in the output directory keep the
versions their stored pages list and the metadata already stored: the tool only
adds what the closure lacks (new projects from the registry's current pages, and
metadata for more releases of the stored ones), so that results computed against
the stored index stay as they were.

The tool needs `packaging` and network access; it uses the registry's JSON
simple API and the metadata files published beside the wheels.

    python tools/refresh_index.py                 # default seeds, default output
    python tools/refresh_index.py --out DIR 'requests[socks]==2.32.3' flask
    python tools/refresh_index.py --keep-snapshot # close the stored index, keep its data
"""

from __future__ import annotations

import argparse
import concurrent.futures
import email.parser
import email.policy
import hashlib
import io
import json
import re
import shutil
import sys
import tarfile
import tempfile
import time
import urllib.error
import urllib.request
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, FrozenSet, Iterable, Iterator, List, Optional, Set, Tuple, TypeVar

from packaging.markers import Marker
from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.tags import Tag
from packaging.utils import (
    InvalidSdistFilename,
    InvalidWheelFilename,
    canonicalize_name,
    parse_sdist_filename,
    parse_wheel_filename,
)
from packaging.version import InvalidVersion, Version

T = TypeVar("T")
R = TypeVar("R")

REGISTRY = "https://pypi.org/simple/"
SIMPLE_JSON = "application/vnd.pypi.simple.v1+json"
USER_AGENT = "vantrel-master-refresh-index/1"
DEFAULT_OUT = Path(__file__).resolve().parent.parent / "src" / "vantrel_master" / "data" / "index"

# Interpreters and platforms a resolution may run on.
PYTHONS = ["3.9", "3.10", "3.11", "3.12", "3.13"]
PLATFORMS = [
    {"sys_platform": "linux", "platform_system": "Linux", "os_name": "posix", "platform_machine": "x86_64"},
    {"sys_platform": "darwin", "platform_system": "Darwin", "os_name": "posix", "platform_machine": "arm64"},
    {"sys_platform": "win32", "platform_system": "Windows", "os_name": "nt", "platform_machine": "AMD64"},
]

# A web framework or three, HTTP clients with extras, cloud SDKs, a data stack,
# test runners and the usual command-line helpers.  Pinned seeds keep the
# releases used by the demonstration and the tests.
DEFAULT_SEEDS = [
    "requests[socks]",
    "requests[socks]==2.32.3",
    "httpx[http2,socks]",
    "httpx[http2]==0.27.2",
    "aiohttp",
    "urllib3",
    "flask",
    "flask==3.0.3",
    "django",
    "django==4.2.16",
    "fastapi",
    "uvicorn[standard]",
    "starlette",
    "pydantic",
    "sqlalchemy",
    "boto3",
    "boto3==1.35.36",
    "azure-storage-blob",
    "numpy",
    "pandas",
    "pandas==2.2.3",
    "scipy",
    "matplotlib",
    "scikit-learn",
    "pytest",
    "pytest==8.3.3",
    "pytest-cov",
    "hypothesis",
    "tox",
    "black",
    "click",
    "jinja2",
    "rich",
    "pyyaml",
    "celery",
    "attrs",
    "packaging",
]

# Headers kept in the stored metadata files, in this order.
KEPT_HEADERS = ("Metadata-Version", "Name", "Version", "Requires-Python", "Provides-Extra", "Requires-Dist")
LATEST_PER_PYTHON = 3
EXTRAS_DEPTH = 0
# Extras that hold a project's own development tools; followed only when a seed or a
# requirement names them.
DEVELOPMENT_EXTRA = re.compile(
    r"^(all|full|complete|dev|devel|develop|development|test|tests|testing|doc|docs|documentation|lint|linting|"
    r"typing|types|mypy|type-?check(ing)?|style|check|qa|format|benchmarks?|bench|coverage|ci|release|build)"
    r"(-.*)?$"
)
MAX_ARCHIVE_BYTES = 24 * 1024 * 1024


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def http_get(url: str, accept: Optional[str] = None, attempts: int = 4) -> Optional[bytes]:
    """Body of ``url``; None on 404.  Retries transient failures with a back-off."""
    headers = {"User-Agent": USER_AGENT}
    if accept:
        headers["Accept"] = accept
    delay = 1.0
    for attempt in range(attempts):
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=60) as response:
                body: bytes = response.read()
                return body
        except urllib.error.HTTPError as exc:
            if exc.code in (404, 410):
                return None
            if attempt == attempts - 1 or exc.code < 500 and exc.code != 429:
                raise
        except (urllib.error.URLError, TimeoutError, ConnectionError):
            if attempt == attempts - 1:
                raise
        time.sleep(delay)
        delay *= 2
    raise AssertionError("unreachable")


@dataclass
class FileEntry:
    filename: str
    url: str
    version: Version
    sha256: Optional[str]
    requires_python: Optional[str]
    yanked: bool
    is_wheel: bool
    wheel_preference: int
    size: int


@dataclass
class Project:
    name: str  # normalised
    display_name: str
    versions: List[str]  # as the registry writes them, ascending
    parsed: Dict[str, Version]  # version text -> parsed, valid versions only
    files: Dict[str, List[FileEntry]]  # version text -> files, best first
    metadata: Dict[str, Optional[bytes]] = field(default_factory=dict)  # version text -> trimmed metadata

    def representative(self, version: str) -> Optional[FileEntry]:
        files = self.files.get(version)
        return files[0] if files else None

    def installable(self, version: str, python: str) -> bool:
        """Whether ``version`` has a file that is not yanked and allows ``python``."""
        entry = self.representative(version)
        if entry is None or entry.yanked:
            return False
        return python_allowed(entry.requires_python, python)

    def newest_first(self, python: str) -> List[str]:
        candidates = [v for v in self.versions if v in self.parsed and self.installable(v, python)]
        return sorted(candidates, key=lambda v: self.parsed[v], reverse=True)


def python_allowed(requires_python: Optional[str], python: str) -> bool:
    if not requires_python or not requires_python.strip():
        return True
    try:
        return SpecifierSet(requires_python).contains(Version(python), prereleases=True)
    except (InvalidSpecifier, InvalidVersion):
        return True  # Installers ignore a Requires-Python they cannot read.


def wheel_preference(tags: Iterable[Tag]) -> int:
    """Lower is better: pure-Python wheels first, then Linux ones, then the rest."""
    best = 3
    for tag in tags:
        if tag.platform == "any":
            best = min(best, 0)
        elif "manylinux" in tag.platform and "x86_64" in tag.platform:
            best = min(best, 1)
        else:
            best = min(best, 2)
    return best


def parse_project(name: str, raw: bytes) -> Project:
    page = json.loads(raw)
    versions_text: List[str] = list(page.get("versions") or [])
    parsed: Dict[str, Version] = {}
    for text in versions_text:
        try:
            parsed[text] = Version(text)
        except InvalidVersion:
            pass
    by_parsed: Dict[Version, str] = {}
    for text, version in parsed.items():
        by_parsed.setdefault(version, text)
    files: Dict[str, List[FileEntry]] = {}
    for item in page.get("files", []):
        filename = item["filename"]
        try:
            if filename.endswith(".whl"):
                _, version, _, tags = parse_wheel_filename(filename)
                is_wheel, preference = True, wheel_preference(tags)
            elif filename.endswith((".tar.gz", ".zip")):
                _, version = parse_sdist_filename(filename)
                is_wheel, preference = False, 5 if filename.endswith(".tar.gz") else 6
            else:
                continue
        except (InvalidWheelFilename, InvalidSdistFilename, InvalidVersion):
            continue
        listed = by_parsed.get(version)
        if listed is None:
            continue
        files.setdefault(listed, []).append(
            FileEntry(
                filename=filename,
                url=item["url"],
                version=version,
                sha256=(item.get("hashes") or {}).get("sha256"),
                requires_python=item.get("requires-python"),
                yanked=bool(item.get("yanked")),
                is_wheel=is_wheel,
                wheel_preference=preference,
                size=int(item.get("size") or 0),
            )
        )
    for entries in files.values():
        entries.sort(key=lambda e: (e.yanked, e.wheel_preference, e.filename))
    ordered = sorted(versions_text, key=lambda v: (v in parsed, parsed.get(v) or Version("0"), v))
    return Project(
        name=name,
        display_name=page.get("name", name),
        versions=ordered,
        parsed=parsed,
        files=files,
    )


def trim_metadata(raw: bytes) -> bytes:
    """The kept headers of a metadata file, in a fixed order, without the body."""
    message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(raw, headersonly=True)
    lines: List[str] = []
    for header in KEPT_HEADERS:
        for value in message.get_all(header) or []:
            value = str(value)
            # Folded header lines keep their content on one line.
            value = " ".join(part.strip() for part in value.splitlines())
            lines.append(f"{header}: {value}")
    text = "\n".join(lines) + "\n"
    text.encode("utf-8").decode("utf-8")
    return text.encode("utf-8")


def sdist_metadata(entry: FileEntry) -> Optional[bytes]:
    """PKG-INFO of a source distribution, when it states its requirements reliably."""
    if entry.size > MAX_ARCHIVE_BYTES:
        return None
    raw = http_get(entry.url)
    if raw is None:
        return None
    info: Optional[bytes] = None
    try:
        if entry.filename.endswith(".tar.gz"):
            with tarfile.open(fileobj=io.BytesIO(raw), mode="r:gz") as archive:
                for member in archive.getmembers():
                    parts = member.name.split("/")
                    if len(parts) == 2 and parts[1] == "PKG-INFO":
                        handle = archive.extractfile(member)
                        info = handle.read() if handle else None
                        break
        else:
            with zipfile.ZipFile(io.BytesIO(raw)) as archive:
                for name in archive.namelist():
                    parts = name.split("/")
                    if len(parts) == 2 and parts[1] == "PKG-INFO":
                        info = archive.read(name)
                        break
    except (tarfile.TarError, zipfile.BadZipFile, OSError):
        return None
    if info is None:
        return None
    message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(info, headersonly=True)
    try:
        metadata_version = Version(message.get("Metadata-Version", "1.0"))
    except InvalidVersion:
        return None
    dynamic = {str(d).strip().lower() for d in message.get_all("Dynamic") or []}
    # Before metadata 2.2 an sdist's PKG-INFO need not list its requirements.
    if metadata_version < Version("2.2") or "requires-dist" in dynamic:
        return None
    return info


def published_metadata(entry: FileEntry) -> Optional[bytes]:
    """The metadata file published beside a wheel."""
    return http_get(entry.url + ".metadata")


def wheel_metadata(entry: FileEntry) -> Optional[bytes]:
    """METADATA read from inside a wheel, for wheels published without a metadata file."""
    if entry.size > MAX_ARCHIVE_BYTES:
        return None
    raw = http_get(entry.url)
    if raw is None:
        return None
    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            for name in archive.namelist():
                parts = name.split("/")
                if len(parts) == 2 and parts[0].endswith(".dist-info") and parts[1] == "METADATA":
                    return archive.read(name)
    except (zipfile.BadZipFile, OSError):
        return None
    return None


def fetch_metadata(project: Project, version: str) -> Tuple[str, Optional[bytes], Optional[FileEntry]]:
    """Trimmed metadata of one release and the file it belongs to.

    The metadata file published beside a wheel is cheapest; without one the wheel
    itself is read, then a source distribution whose PKG-INFO is reliable.
    """
    files = [e for e in project.files.get(version, []) if e.url]
    attempts: List[Tuple[FileEntry, Callable[[FileEntry], Optional[bytes]]]]
    attempts = [(e, published_metadata) for e in files if e.is_wheel]
    attempts += [(e, wheel_metadata) for e in files if e.is_wheel]
    attempts += [(e, sdist_metadata) for e in files if not e.is_wheel]
    for entry, reader in attempts:
        raw = reader(entry)
        if raw is None:
            continue
        try:
            return version, trim_metadata(raw), entry
        except UnicodeDecodeError:
            continue
    return version, None, None


def stored_project(name: str, directory: Path, registry_raw: Optional[bytes]) -> Project:
    """A project as a stored page lists it, with the registry's URLs for its files when known."""
    stored = json.loads((directory / "index.json").read_text(encoding="utf-8"))
    urls: Dict[str, Tuple[str, int]] = {}
    if registry_raw is not None:
        for item in json.loads(registry_raw).get("files", []):
            urls[item["filename"]] = (item["url"], int(item.get("size") or 0))
    for item in stored["files"]:
        item["url"], item["size"] = urls.get(item["filename"], ("", 0))
    project = parse_project(name, json.dumps(stored).encode())
    for version, entries in project.files.items():
        entry = entries[0]
        path = directory / (entry.filename + ".metadata")
        if path.is_file():
            project.metadata[version] = path.read_bytes()
    return project


class Builder:
    def __init__(
        self, seeds: List[str], jobs: int, latest: int, extras_depth: int = 1, snapshot: Optional[Path] = None
    ) -> None:
        self.jobs = jobs
        self.latest = latest
        self.extras_depth = extras_depth
        self.snapshot = snapshot
        self.depth: Dict[str, int] = {}  # project -> fewest requirement steps from a seed
        self.projects: Dict[str, Project] = {}
        self.registry: Dict[str, Project] = {}  # the registry's view of stored projects (--keep-snapshot)
        self.missing: Set[str] = set()
        self.extras: Dict[str, Set[str]] = {}
        self.wanted: Dict[str, Set[str]] = {}  # project -> version texts whose metadata is stored
        self.pins: List[Tuple[str, str]] = []
        self.done_deps: Set[Tuple[str, str, FrozenSet[str]]] = set()
        self.chosen: Dict[str, FileEntry] = {}  # "name version" -> file whose metadata is stored
        for seed in seeds:
            req = Requirement(seed)
            name = canonicalize_name(req.name)
            self.extras.setdefault(name, set()).update(canonicalize_name(e) for e in req.extras)
            self.wanted.setdefault(name, set())
            self.depth[name] = 0
            pins = [s.version for s in req.specifier if s.operator in ("==", "===")]
            for pin in pins:
                self.pins.append((name, pin))
        if snapshot is not None:
            for page in sorted(snapshot.glob("*/index.json")):
                self.wanted.setdefault(page.parent.name, set())

    def run(self) -> None:
        rounds = 0
        while True:
            rounds += 1
            self.load_pages()
            self.add_latest_and_pins()
            self.load_metadata()
            if not self.expand():
                break
        log(f"closure complete after {rounds} rounds: {len(self.projects)} projects")

    def pool_map(self, fn: Callable[[T], R], items: List[T]) -> Iterator[R]:
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            yield from pool.map(fn, items)

    def load_pages(self) -> None:
        names = sorted(n for n in self.wanted if n not in self.projects and n not in self.missing)
        if not names:
            return
        log(f"fetching {len(names)} project pages")
        for name, raw in self.pool_map(lambda n: (n, http_get(REGISTRY + n + "/", accept=SIMPLE_JSON)), names):
            stored = self.snapshot / name if self.snapshot is not None else None
            if stored is not None and (stored / "index.json").is_file():
                project = stored_project(name, stored, raw)
                self.projects[name] = project
                if raw is not None:
                    self.registry[name] = parse_project(name, raw)
                # What is stored stays stored.
                for version, data in project.metadata.items():
                    entry = project.representative(version)
                    if data and entry is not None:
                        self.wanted.setdefault(name, set()).add(version)
                        self.chosen[f"{name} {version}"] = entry
            elif raw is None:
                log(f"  {name}: not found on the registry")
                self.missing.add(name)
            else:
                self.projects[name] = parse_project(name, raw)

    def add_latest_and_pins(self) -> None:
        for name, project in self.projects.items():
            wanted = self.wanted.setdefault(name, set())
            for python in PYTHONS:
                newest = project.newest_first(python)
                wanted.update(newest[:1])  # the latest, pre-release or not
                finals = [v for v in newest if not project.parsed[v].is_prerelease]
                wanted.update(finals[: self.latest])
        for name, pin in self.pins:
            pinned = self.projects.get(name)
            if pinned is None:
                continue
            for text, version in pinned.parsed.items():
                if version == Version(pin):
                    self.wanted[name].add(text)

    def load_metadata(self) -> None:
        todo = [
            (project, version)
            for name, project in self.projects.items()
            for version in sorted(self.wanted.get(name, ()))
            if version not in project.metadata
        ]
        if not todo:
            return
        log(f"fetching metadata of {len(todo)} releases")
        results = self.pool_map(lambda pv: (pv[0], fetch_metadata(pv[0], pv[1])), todo)
        for project, (version, data, entry) in results:
            project.metadata[version] = data
            if entry is not None:
                self.chosen[f"{project.name} {version}"] = entry
            else:
                log(f"  {project.name} {version}: no metadata available")

    def expand(self) -> bool:
        """Follow the requirements of every stored release; True when something new is wanted."""
        changed = False
        for name, project in list(self.projects.items()):
            for version, data in list(project.metadata.items()):
                if data is None:
                    continue
                key = (name, version, frozenset(self.extras.get(name, set())))
                if key in self.done_deps:
                    continue
                settled = True
                message = email.parser.BytesParser(policy=email.policy.compat32).parsebytes(data, headersonly=True)
                if self.depth.get(name, self.extras_depth + 1) <= self.extras_depth:
                    provided = {canonicalize_name(str(e).strip()) for e in message.get_all("Provides-Extra") or []}
                    provided = {e for e in provided if not DEVELOPMENT_EXTRA.match(e)}
                    if not provided <= self.extras.setdefault(name, set()):
                        self.extras[name].update(provided)
                        changed = True
                        key = (name, version, frozenset(self.extras[name]))
                for line in message.get_all("Requires-Dist") or []:
                    try:
                        req = Requirement(str(line))
                    except InvalidRequirement:
                        log(f"  {name} {version}: unreadable requirement {line!r}")
                        continue
                    if self.follow(name, req):
                        changed = True
                    target = canonicalize_name(req.name)
                    if target not in self.projects and target not in self.missing:
                        settled = False  # follow it again once its page is loaded
                if settled:
                    self.done_deps.add(key)
        return changed

    def add_from_registry(self, name: str, specifier: SpecifierSet, python: str) -> List[str]:
        """The newest registry release of a stored project that ``specifier`` allows, added to it."""
        project, registry = self.projects[name], self.registry[name]
        for version in registry.newest_first(python):
            if specifier.contains(registry.parsed[version]) and version not in project.parsed:
                project.parsed[version] = registry.parsed[version]
                project.files[version] = registry.files[version]
                project.versions = sorted(
                    [*project.versions, version], key=lambda v: (v in project.parsed, project.parsed.get(v) or Version("0"), v)
                )
                log(f"  {name} {version}: added from the registry (needed, not in the stored page)")
                return [version]
        return []

    def pythons_where_applies(self, owner: str, req: Requirement) -> List[str]:
        if req.marker is None:
            return list(PYTHONS)
        extras = self.extras.get(owner, set())
        text = str(req.marker)
        names = [""] + sorted(extras) if "extra" in text else [""]
        result = []
        for python in PYTHONS:
            for platform in PLATFORMS:
                env = dict(platform, python_version=python, python_full_version=python + ".0")
                if any(req.marker.evaluate(dict(env, extra=extra)) for extra in names):
                    result.append(python)
                    break
        return result

    def follow(self, owner: str, req: Requirement) -> bool:
        pythons = self.pythons_where_applies(owner, req)
        if not pythons:
            return False
        name = canonicalize_name(req.name)
        changed = False
        depth = self.depth.get(owner, 0) + 1
        if depth < self.depth.get(name, depth + 1):
            self.depth[name] = depth
        if name not in self.wanted:
            self.wanted[name] = set()
            changed = True
        extras = self.extras.setdefault(name, set())
        new_extras = {canonicalize_name(e) for e in req.extras} - extras
        if new_extras:
            extras.update(new_extras)
            changed = True
        project = self.projects.get(name)
        if project is None:
            return changed
        for python in pythons:
            newest = project.newest_first(python)
            if not str(req.specifier).strip():
                best = newest[:1]
            else:
                best = [v for v in newest if req.specifier.contains(project.parsed[v])][:1]
            if not best and name in self.registry:
                # A stored project that lacks a release a newer project needs (an exact pin,
                # say): that release comes from the registry's page.
                best = self.add_from_registry(name, req.specifier, python)
            for version in best:
                if version not in self.wanted[name]:
                    self.wanted[name].add(version)
                    changed = True
        return changed

    def write(self, out: Path) -> None:
        if out.exists():
            shutil.rmtree(out)
        out.mkdir(parents=True)
        names = sorted(self.projects)
        # One file per release, standing for the release: the client does not judge its tags.
        root = {"meta": {"api-version": "1.1", "_stand-in-files": True}, "projects": [{"name": self.projects[n].display_name} for n in names]}
        (out / "index.json").write_text(json.dumps(root, indent=1) + "\n", encoding="utf-8")
        total_metadata = 0
        for name in names:
            project = self.projects[name]
            directory = out / name
            directory.mkdir()
            files = []
            for version in project.versions:
                chosen = self.chosen.get(f"{name} {version}")
                entry = chosen or project.representative(version)
                if entry is None:
                    continue
                data = project.metadata.get(version) if chosen else None
                record: Dict[str, object] = {
                    "filename": entry.filename,
                    "version": version,
                    "hashes": {"sha256": entry.sha256} if entry.sha256 else {},
                    "requires-python": entry.requires_python,
                    "yanked": entry.yanked,
                    "core-metadata": {"sha256": hashlib.sha256(data).hexdigest()} if data else False,
                }
                files.append(record)
                if data:
                    (directory / (entry.filename + ".metadata")).write_bytes(data)
                    total_metadata += 1
            page = {
                "meta": {"api-version": "1.1"},
                "name": project.display_name,
                "versions": project.versions,
                "files": files,
            }
            (directory / "index.json").write_text(
                json.dumps(page, separators=(",", ":")) + "\n", encoding="utf-8"
            )
        log(f"wrote {len(names)} projects and {total_metadata} metadata files to {out}")


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("seeds", nargs="*", help="requirements to start from (default: a built-in set)")
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT, help="output directory (replaced)")
    parser.add_argument("--jobs", type=int, default=8, help="parallel downloads")
    parser.add_argument("--latest", type=int, default=LATEST_PER_PYTHON, help="latest releases kept per Python")
    parser.add_argument(
        "--extras-depth",
        type=int,
        default=EXTRAS_DEPTH,
        help="follow every extra of projects this many requirement steps from a seed (0: the seeds only)",
    )
    parser.add_argument(
        "--keep-snapshot",
        action="store_true",
        help="keep the versions and metadata already stored in the output directory; only add what is missing",
    )
    args = parser.parse_args(argv)
    snapshot: Optional[Path] = None
    if args.keep_snapshot and args.out.is_dir():
        # Read from a copy: the output directory is replaced when the new index is written.
        snapshot = Path(tempfile.mkdtemp(prefix="index-snapshot-")) / "index"
        shutil.copytree(args.out, snapshot)
    builder = Builder(args.seeds or DEFAULT_SEEDS, args.jobs, args.latest, args.extras_depth, snapshot)
    builder.run()
    builder.write(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
