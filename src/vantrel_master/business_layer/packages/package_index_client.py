"""Client of the package indexes configured for the application.

The client reads static index trees (see ``index_sources``) from directories or
HTTP servers, in the order in which the settings list them: the first index
that has a project page for a name answers every question about that project.
An index that cannot be read stops the search with IndexUnreachable instead of
letting a later index answer in its place.  What it reads is cached for the life
of the client, and so is a read that failed: asking again raises the same error
without reading again (a page that timed out once costs its timeout once).
Concurrent requests for the same page or metadata file share one read.

With an HTTP index the client reads ahead: once it has the dependency records of
a release, it starts reading the version lists of those dependencies and the
metadata of the release each of them would most likely get, and goes on the
same way from what those reads return, so that several reads are in flight
while the caller works through its queue.  Records that only an extra brings
in are not read ahead.

`packaging` is optional.  ``PACKAGING_AVAILABLE`` is read at every call, so
setting it to False switches the client to its built-in version ordering and
requirement parser, and it then keeps every dependency record whatever its
environment marker says.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import re
import sys
from dataclasses import dataclass
from dataclasses import field as dataclass_field
from dataclasses import replace as dataclasses_replace
from typing import TYPE_CHECKING, Any, Callable, Coroutine, Dict, FrozenSet, List, Mapping, Optional, Set, Tuple, TypeVar, cast

from ...logging_config import get_logger
from . import versions as _versions
from .errors import (
    CorruptMetadata,
    CorruptProjectPage,
    IndexUnreachable,
    MetadataUnavailable,
    PackageIndexError,
    ProjectNotFound,
    VersionNotFound,
)
from .index_sources import IndexSource, normalize_name, open_source
from .requirements import DependencyRecord, RequirementSyntaxError, marker_may_hold, parse_requirement

if TYPE_CHECKING:  # pragma: no cover
    import importlib.metadata

try:
    from packaging.markers import default_environment

    PACKAGING_AVAILABLE = True
except ImportError:  # pragma: no cover - exercised by the no-packaging test run
    PACKAGING_AVAILABLE = False

__all__ = [
    "PACKAGING_AVAILABLE",
    "CorruptMetadata",
    "CorruptProjectPage",
    "IndexUnreachable",
    "MetadataUnavailable",
    "PackageIndexClient",
    "PackageIndexError",
    "ProjectNotFound",
    "VersionNotFound",
]

logger = get_logger(__name__)
T = TypeVar("T")


@dataclass(frozen=True)
class ReleaseFile:
    """One file listed on a project page."""

    filename: str
    version: str
    url: str
    requires_python: Optional[str]
    yanked: bool
    has_metadata: bool
    metadata_sha256: Optional[str]
    hashes: Mapping[str, str] = dataclass_field(default_factory=dict)
    size: Optional[int] = None
    upload_time: Optional[str] = None

    @property
    def is_wheel(self) -> bool:
        return self.filename.endswith(".whl")


@dataclass(frozen=True)
class ProjectPage:
    """A project page as read from one index."""

    name: str
    versions: Tuple[str, ...]
    files: Tuple[ReleaseFile, ...]
    source: IndexSource


@dataclass(frozen=True)
class Release:
    """What a metadata file says about one release."""

    requires_python: Optional[str]
    provides_extra: Tuple[str, ...]
    records: Tuple[DependencyRecord, ...]


def _retrieve(task: "asyncio.Task[Any]") -> None:
    """Mark a shared read's failure as seen: its callers may all have been cancelled."""
    if not task.cancelled():
        task.exception()


def _setting(settings_manager: Any, name: str, default: Any) -> Any:
    """A setting read from an object with attributes or from a mapping; ``default`` when absent."""
    if settings_manager is None:
        return default
    if isinstance(settings_manager, dict):
        return settings_manager.get(name, default)
    value = getattr(settings_manager, name, None)
    return default if value is None else value


def _version_from_filename(filename: str) -> Optional[str]:
    """Version part of a wheel or sdist file name (name-version[-...].whl, name-version.tar.gz)."""
    if filename.endswith(".whl"):
        parts = filename[:-4].split("-")
        return parts[1] if len(parts) >= 5 else None
    for suffix in (".tar.gz", ".zip", ".tar.bz2", ".tgz"):
        if filename.endswith(suffix):
            stem = filename[: -len(suffix)]
            return stem.rsplit("-", 1)[1] if "-" in stem else None
    return None


def _parse_page(raw: bytes, project: str, source: IndexSource) -> ProjectPage:
    def bad(reason: str) -> CorruptProjectPage:
        return CorruptProjectPage(source.location, f"project page of {project}: {reason}")

    try:
        page = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise bad(f"not JSON ({exc})") from None
    if not isinstance(page, dict):
        raise bad(f"expected an object, got {type(page).__name__}")
    name = page.get("name", project)
    files_raw = page.get("files")
    versions_raw = page.get("versions")
    if not isinstance(name, str):
        raise bad('"name" must be a string')
    if not isinstance(files_raw, list):
        raise bad('"files" must be a list')
    if versions_raw is not None and (
        not isinstance(versions_raw, list) or not all(isinstance(v, str) for v in versions_raw)
    ):
        raise bad('"versions" must be a list of strings')
    files = []
    for position, item in enumerate(files_raw):
        if not isinstance(item, dict) or not isinstance(item.get("filename"), str):
            raise bad(f'file #{position} must be an object with a string "filename"')
        filename = item["filename"]
        version = item.get("version", _version_from_filename(filename))
        if not isinstance(version, str):
            raise bad(f"cannot tell the version of {filename!r}")
        url = item.get("url", filename)
        requires_python = item.get("requires-python")
        if not isinstance(url, str) or not (requires_python is None or isinstance(requires_python, str)):
            raise bad(f'"url" and "requires-python" of {filename!r} must be strings')
        metadata = item.get("core-metadata", item.get("data-dist-info-metadata", False))
        if not isinstance(metadata, (bool, dict)):
            raise bad(f'"core-metadata" of {filename!r} must be a boolean or an object')
        sha256 = metadata.get("sha256") if isinstance(metadata, dict) else None
        hashes = item.get("hashes") or {}
        if not isinstance(hashes, dict) or not all(isinstance(v, str) for v in hashes.values()):
            raise bad(f'"hashes" of {filename!r} must be an object of strings')
        size = item.get("size")
        upload_time = item.get("upload-time")
        if sha256 is not None and not isinstance(sha256, str):
            raise bad(f'the metadata hash of {filename!r} must be a string')
        files.append(
            ReleaseFile(
                filename=filename,
                version=version,
                url=url,
                requires_python=requires_python,
                yanked=bool(item.get("yanked", False)),
                has_metadata=bool(metadata),
                metadata_sha256=sha256,
                hashes=dict(hashes),
                size=size if isinstance(size, int) and not isinstance(size, bool) else None,
                upload_time=upload_time if isinstance(upload_time, str) else None,
            )
        )
    versions = tuple(versions_raw) if versions_raw is not None else tuple(dict.fromkeys(f.version for f in files))
    return ProjectPage(name=name, versions=versions, files=tuple(files), source=source)


class PackageIndexClient:
    """Answers questions about packages from the configured indexes.

    The settings manager provides ``index_locations`` (directories or URLs;
    the embedded index when absent), ``http_timeout``, ``python_version`` (the
    targeted interpreter) and ``use_installed``.  Close the client with
    ``await client.aclose()`` (or ``async with``) once its event loop is done
    with it: that ends background reads and HTTP sessions.
    """

    def __init__(self, settings_manager: Any) -> None:
        from ...settings import embedded_index_path

        self.settings_manager = settings_manager
        timeout = float(_setting(settings_manager, "http_timeout", 30.0))
        locations = _setting(settings_manager, "index_locations", None) or [embedded_index_path()]
        if isinstance(locations, str):
            locations = [locations]
        self.sources: List[IndexSource] = [open_source(str(loc), timeout=timeout) for loc in locations]
        self.python_version: str = str(_setting(settings_manager, "python_version", "%d.%d.%d" % sys.version_info[:3]))
        self.use_installed: bool = bool(_setting(settings_manager, "use_installed", True))
        self._pages: Dict[str, ProjectPage] = {}
        self._missing: Set[str] = set()
        self._releases: Dict[Tuple[str, str], Release] = {}
        self._inflight: Dict[Tuple[str, ...], "asyncio.Task[Any]"] = {}
        self._failed: Dict[Tuple[str, ...], PackageIndexError] = {}
        self._background: Set["asyncio.Task[None]"] = set()
        self._marker_env: Optional[Dict[str, str]] = None
        self.platform: Optional[str] = _setting(settings_manager, "platform", None)
        self._tags: Optional[FrozenSet[Any]] = None

    # --- Public interface ---------------------------------------------------

    async def get_versions(self, name: str, *, any_release: bool = False) -> List[str]:
        """Released versions of a project: the newest final release first, then the rest newest first.

        The first entry is what an unpinned request or a dependency without a
        specifier gets, so it is the newest final release (neither a pre-release
        nor a development release) wherever the project has one; pre-releases
        come first only in a project that has nothing else.  After it the list
        runs newest first.  Versions whose files are all yanked or all exclude
        the targeted Python (Requires-Python) are left out, unless
        ``any_release`` is true: then every version that has a file is listed.
        Raises ProjectNotFound when no index knows the project.
        """
        page = await self._page(name)
        use_packaging = PACKAGING_AVAILABLE
        installable: Set[str] = set()
        for file in page.files:
            if any_release or (
                not file.yanked
                and _versions.python_allowed(file.requires_python, self.python_version, use_packaging=use_packaging)
            ):
                installable.add(self._version_key(file.version))
        listed = [v for v in dict.fromkeys(page.versions) if self._version_key(v) in installable]
        newest_first = _versions.sort_newest_first(listed, use_packaging=use_packaging)
        return _versions.newest_final_first(newest_first, use_packaging=use_packaging)

    async def get_dependencies(self, name: str, version: str) -> List[Dict[str, Any]]:
        """Dependency records of one release: name, version_spec, markers, extras.

        Records whose marker cannot hold in the targeted environment (whatever
        extra it names is requested) are left out when `packaging` is
        available.  Raises ProjectNotFound, VersionNotFound,
        MetadataUnavailable, CorruptMetadata or IndexUnreachable.
        """
        release = await self._release(name, version)
        if PACKAGING_AVAILABLE:
            env = self._environment()
            kept = [r for r in release.records if marker_may_hold(r["markers"], env)]
        else:
            kept = list(release.records)
        self._prefetch(kept)
        # Fresh dicts and lists: callers may keep or change what they receive.
        return [dict(record, extras=list(record["extras"])) for record in kept]

    async def requires_python(self, name: str, version: str) -> Optional[str]:
        """The Requires-Python of a release's files as the project page states it (None when unstated).

        Raises ProjectNotFound or VersionNotFound.
        """
        page = await self._page(name)
        wanted = self._version_key(version)
        files = [f for f in page.files if self._version_key(f.version) == wanted]
        if not files:
            raise VersionNotFound(name, version, page.source.location)
        stated = [f.requires_python for f in files if f.requires_python]
        return stated[0] if stated else None

    def check_specifier_in_dist(self, name: str, specifier: str, extras: Optional[List[str]]) -> Optional[str]:
        """Installed version of ``name`` when it satisfies ``specifier`` and provides ``extras``, else None.

        Without `packaging` only an empty specifier or one exact "==" pin can be
        satisfied.  Always None when the settings exclude installed packages.
        """
        if not self.use_installed:
            return None
        dist = _installed_distribution(name)
        if dist is None:
            return None
        installed = dist.version
        if not _versions.satisfies(installed, specifier or "", use_packaging=PACKAGING_AVAILABLE):
            return None
        if extras:
            provided = {normalize_name(e) for e in dist.metadata.get_all("Provides-Extra") or []}
            if not all(normalize_name(extra) in provided for extra in extras):
                return None
        return installed

    async def get_files(self, name: str, version: str) -> List[ReleaseFile]:
        """The files of a release that fit the target (wheels whose tags fit, plus sdists), in page order."""
        from packaging.utils import InvalidWheelFilename, parse_wheel_filename

        page = await self._page(name)
        wanted = self._version_key(version)
        files = [f for f in page.files if self._version_key(f.version) == wanted]
        if not files:
            raise VersionNotFound(name, version, page.source.location)
        tags = self._target_tags()
        fitting = []
        for file in files:
            if file.is_wheel:
                try:
                    file_tags = parse_wheel_filename(file.filename)[3]
                except InvalidWheelFilename:
                    continue
                if tags.isdisjoint(file_tags):
                    continue
            url = _absolute_url(page.source, normalize_name(page.name), file.url)
            fitting.append(dataclasses_replace(file, url=url))
        return fitting

    async def provides_extra(self, name: str, version: str) -> Tuple[str, ...]:
        """The extras the release's metadata declares (Provides-Extra), as written."""
        return (await self._release(name, version)).provides_extra

    def marker_environment(self) -> Dict[str, str]:
        """The target's marker environment (python version and platform moved to the target)."""
        return dict(self._environment())

    def index_for(self, name: str) -> Optional[str]:
        """The location of the index that answered for that project, once its page was read."""
        page = self._pages.get(normalize_name(name))
        return page.source.location if page is not None else None

    def _target_tags(self) -> FrozenSet[Any]:
        if self._tags is None:
            from packaging import tags

            parts = tuple(int(p) for p in self.python_version.split(".")[:2])
            platforms = _platform_tags(self.platform) if self.platform else None
            running = sys.version_info[:2] == parts and sys.implementation.name == "cpython"
            if running and platforms is None:
                found = set(tags.sys_tags())
            else:
                found = set(tags.cpython_tags(parts, platforms=platforms))
                found.update(tags.compatible_tags(parts, platforms=platforms))
            self._tags = frozenset(found)
        return self._tags

    async def aclose(self) -> None:
        """Cancel background reads and close HTTP sessions.  The caches stay usable."""
        tasks = [t for t in (*self._background, *self._inflight.values()) if not t.done()]
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)
        self._background.clear()
        self._inflight.clear()
        for source in self.sources:
            await source.aclose()

    async def __aenter__(self) -> "PackageIndexClient":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    # --- Pages and releases ---------------------------------------------------

    async def _page(self, name: str) -> ProjectPage:
        project = normalize_name(name)
        page = self._pages.get(project)
        if page is not None:
            return page
        if project in self._missing:
            raise ProjectNotFound(name, [s.location for s in self.sources])
        return await self._shared(("page", project), lambda: self._load_page(name, project))

    async def _load_page(self, name: str, project: str) -> ProjectPage:
        for source in self.sources:
            raw = await source.read_page(project)
            if raw is None:
                continue
            page = _parse_page(raw, project, source)
            logger.debug("read the project page of %s from %s", project, source.location)
            self._pages[project] = page
            return page
        self._missing.add(project)
        raise ProjectNotFound(name, [s.location for s in self.sources])

    async def _release(self, name: str, version: str) -> Release:
        page = await self._page(name)
        project = normalize_name(page.name)
        key = (project, self._version_key(version))
        release = self._releases.get(key)
        if release is not None:
            return release
        return await self._shared(("release",) + key, lambda: self._load_release(page, name, version, key))

    async def _load_release(self, page: ProjectPage, name: str, version: str, key: Tuple[str, str]) -> Release:
        location = page.source.location
        wanted = key[1]
        files = [f for f in page.files if self._version_key(f.version) == wanted]
        if not files:
            raise VersionNotFound(name, version, location)
        with_metadata = sorted((f for f in files if f.has_metadata), key=lambda f: f.yanked)
        if not with_metadata:
            raise MetadataUnavailable(name, version, location)
        file = with_metadata[0]
        raw = await page.source.read_metadata(key[0], file.url)
        release = self._parse_release(raw, file, page, name, version)
        self._releases[key] = release
        logger.debug("read the metadata of %s %s from %s", page.name, version, location)
        return release

    def _parse_release(self, raw: bytes, file: ReleaseFile, page: ProjectPage, name: str, version: str) -> Release:
        location = page.source.location

        def bad(reason: str) -> CorruptMetadata:
            return CorruptMetadata(location, f"metadata of {file.filename}: {reason}")

        if file.metadata_sha256 is not None and hashlib.sha256(raw).hexdigest() != file.metadata_sha256.lower():
            raise bad("content does not match the hash on the project page")
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise bad(f"not UTF-8 ({exc.reason} at byte {exc.start})") from None
        headers = _read_headers(text)
        meta_name, meta_version = headers.get("name", [None])[0], headers.get("version", [None])[0]
        if meta_name is None or meta_version is None:
            raise bad("Name or Version header missing")
        if normalize_name(str(meta_name).strip()) != normalize_name(name):
            raise bad(f"it describes {str(meta_name).strip()!r}, not {name!r}")
        if self._version_key(str(meta_version).strip()) != self._version_key(version):
            raise bad(f"it describes version {str(meta_version).strip()!r}, not {version!r}")
        use_packaging = PACKAGING_AVAILABLE
        records = []
        for line in headers.get("requires-dist", []):
            text_line = " ".join(str(line).split())
            try:
                records.append(parse_requirement(text_line, use_packaging=use_packaging))
            except RequirementSyntaxError as exc:
                raise bad(f"malformed Requires-Dist {text_line!r}: {exc}") from None
        requires_python = headers.get("requires-python", [None])[0]
        return Release(
            requires_python=str(requires_python).strip() if requires_python is not None else None,
            provides_extra=tuple(str(e).strip() for e in headers.get("provides-extra", [])),
            records=tuple(records),
        )

    # --- Helpers ------------------------------------------------------------------

    @staticmethod
    def _version_key(version: str) -> str:
        """A text that is equal for two spellings of one version (1.0 and 1.0.0)."""
        key = _versions.fallback_key(version)
        return repr(key) if key is not None else "raw:" + version

    def _environment(self) -> Dict[str, str]:
        """Marker environment of the running interpreter, moved to the targeted Python version."""
        if self._marker_env is None:
            env: Dict[str, str] = {key: str(value) for key, value in default_environment().items()}
            if self.python_version != env["python_full_version"]:
                parts = self.python_version.split(".")
                env["python_version"] = ".".join(parts[:2])
                env["python_full_version"] = self.python_version if len(parts) > 2 else self.python_version + ".0"
            if self.platform:
                env.update(_platform_environment(self.platform))
            self._marker_env = env
        return self._marker_env

    async def _shared(self, key: Tuple[str, ...], load: Callable[[], Coroutine[Any, Any, T]]) -> T:
        """Run ``load`` once for concurrent callers asking for the same ``key``.

        The load runs in its own task so that one caller's cancellation does not
        cancel it for the others. The task settles its own entry before it finishes
        (see ``_settled``), so a caller never finds a read that has ended.
        """
        failure = self._failed.get(key)
        if failure is not None:
            raise failure.with_traceback(None)
        loop = asyncio.get_running_loop()
        task = self._inflight.get(key)
        # A done task here was cancelled before it could start; one of another loop is stale.
        if task is None or task.done() or task.get_loop() is not loop:
            task = loop.create_task(self._settled(key, load))
            self._inflight[key] = task
            task.add_done_callback(_retrieve)
        return cast(T, await asyncio.shield(task))

    async def _settled(self, key: Tuple[str, ...], load: Callable[[], Coroutine[Any, Any, T]]) -> T:
        """``load()``, leaving the in-flight table and remembering a failure as it ends."""
        this = asyncio.current_task()
        try:
            return await load()
        except PackageIndexError as failure:
            if not isinstance(failure, ProjectNotFound):
                self._failed[key] = failure  # reported to later callers too
            raise
        finally:
            if self._inflight.get(key) is this:
                del self._inflight[key]

    def read_ahead(self, requirements: List[Tuple[str, str]]) -> None:
        """Start reading what (name, specifier) requirements will need, for remote indexes only.

        Returns at once; the reads go on in the background, and later calls share them.
        """
        self._prefetch(
            [{"name": name, "version_spec": specifier, "markers": "", "extras": []} for name, specifier in requirements]
        )

    def _prefetch(self, records: List[DependencyRecord]) -> None:
        """Start reading the pages of the named dependencies, for remote indexes only.

        Local reads are cheap; remote ones overlap with the caller's work this way.
        """
        if not any(source.is_remote for source in self.sources):
            return
        loop = asyncio.get_running_loop()
        for record in records:
            project = normalize_name(record["name"])
            if project in self._pages or project in self._missing or ("page", project) in self._inflight:
                continue
            if ("page", project) in self._failed or "extra" in (record["markers"] or ""):
                continue  # what only an extra brings in is read when it is asked for
            task = loop.create_task(self._prefetch_one(record))
            self._background.add(task)
            task.add_done_callback(self._background.discard)

    async def _prefetch_one(self, record: DependencyRecord) -> None:
        try:
            candidates = await self.get_versions(record["name"])
            best = next(
                (v for v in candidates if _versions.satisfies(v, record["version_spec"], use_packaging=PACKAGING_AVAILABLE)),
                None,
            )
            if best is not None:
                release = await self._release(record["name"], best)
                env = self._environment() if PACKAGING_AVAILABLE else None
                self._prefetch([r for r in release.records if env is None or marker_may_hold(r["markers"], env)])
        except PackageIndexError as exc:
            # The caller meets the same failure when it asks, and reports it then.
            logger.debug("background read of %s failed: %s", record["name"], exc)


def _absolute_url(source: IndexSource, project: str, url: str) -> str:
    import urllib.parse

    if urllib.parse.urlsplit(url).scheme:
        return url
    page_url = getattr(source, "page_url", None)
    if page_url is not None:
        return urllib.parse.urljoin(page_url(project), url)
    root = getattr(source, "root", None)
    return (root / project / urllib.parse.unquote(url)).resolve().as_uri() if root is not None else url


def _platform_tags(platform: str) -> List[str]:
    """A platform tag with the older tags that run there too (macOS releases, glibc versions)."""
    from packaging import tags

    mac = re.match(r"macosx_(\d+)_(\d+)_(.+)$", platform)
    if mac:
        return list(tags.mac_platforms((int(mac[1]), int(mac[2])), mac[3]))
    linux = re.match(r"manylinux_(\d+)_(\d+)_(.+)$", platform)
    if linux:
        major, minor, arch = int(linux[1]), int(linux[2]), linux[3]
        found = [f"manylinux_{major}_{m}_{arch}" for m in range(minor, -1, -1)]
        legacy = {17: "manylinux2014", 12: "manylinux2010", 5: "manylinux1"}
        found += [f"{name}_{arch}" for m, name in legacy.items() if m <= minor]
        return found + [f"linux_{arch}"]
    return [platform]


def _platform_environment(platform: str) -> Dict[str, str]:
    """The marker variables that a platform tag (linux_x86_64, macosx_11_0_arm64, win_amd64, ...) fixes."""
    tag = platform.lower()
    if tag.startswith("win"):
        machine = {"win32": "x86", "win_amd64": "AMD64", "win_arm64": "ARM64"}.get(tag, tag[4:].upper())
        return {"sys_platform": "win32", "platform_system": "Windows", "os_name": "nt", "platform_machine": machine}
    if tag.startswith("macosx"):
        machine = tag.split("_", 3)[3] if tag.count("_") >= 3 else tag.rsplit("_", 1)[-1]
        return {"sys_platform": "darwin", "platform_system": "Darwin", "os_name": "posix", "platform_machine": machine}
    machine = tag.split("_", 3)[3] if tag.startswith(("manylinux_", "musllinux_")) else tag.split("_", 1)[-1]
    return {"sys_platform": "linux", "platform_system": "Linux", "os_name": "posix", "platform_machine": machine}


def _read_headers(text: str) -> Dict[str, List[str]]:
    """The header fields of a metadata file, by lower-case name, each with its values in order.

    The fields end at the first empty line (the description may follow); a line that
    begins with white space continues the field before it, and a line that is not a
    field ends the fields, as the email parser's header reading does.
    """
    fields: Dict[str, List[str]] = {}
    values: Optional[List[str]] = None
    for line in text.splitlines():
        if not line:
            break
        if line[0] in " \t":
            if values is not None:
                values[-1] += "\n" + line
            continue
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            break
        values = fields.setdefault(name.lower(), [])
        values.append(value.lstrip())
    return fields


def _installed_distribution(name: str) -> Optional[importlib.metadata.Distribution]:
    """The distribution installed under ``name`` in the running environment, or None."""
    import importlib.metadata  # only when installed distributions are asked about
    candidates = dict.fromkeys([name, re.sub(r"[-_.]+", "_", name).lower(), normalize_name(name)])
    for candidate in candidates:
        try:
            return importlib.metadata.distribution(candidate)
        except importlib.metadata.PackageNotFoundError:
            continue
    return None
