"""Client of the package indexes configured for the application.

The client reads project pages from index servers (the standard repository API) or from
directories (see ``index_sources``), in the order in which the settings list them: the
first index that has a project page for a name answers every question about that project,
and files of one project never come from two indexes.  An index that cannot be read stops
the search with IndexUnreachable instead of letting a later index answer in its place.

Which files count: a wheel whose tags fit the target (its Python version and platform,
see ``tags``) or a source distribution; a yanked file only for a version asked for by its
exact number; a file whose Requires-Python excludes the target not at all.  A release with
no file that counts is not listed.

A release's dependencies come from its metadata (see ``metadata``): the metadata file the
page offers, checked against its hash; else the METADATA inside a fitting wheel; else the
PKG-INFO of an sdist that states them.  Otherwise the release is reported with
MetadataNeedsBuild: only a build would tell.

What the client reads is kept for its life, failures included: asking again raises the
same error without reading again (a page that timed out once costs its timeout once).
Concurrent requests for the same page or metadata share one read, which runs in a task of
its own so that one caller's cancellation does not end it for the others.

With an index server the client reads ahead: once it has the dependency records of a
release, it starts reading the version lists of those dependencies and the metadata of the
release each of them would most likely get, and goes on the same way from what those reads
return.  Records that only an extra brings in are not read ahead.

The coroutines run under asyncio and under trio: on trio, shared reads and reads ahead run
as trio system tasks.

The client needs `packaging` (versions, specifiers, markers, wheel tags).
"""

from __future__ import annotations

import asyncio
import functools
import re
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Coroutine, Dict, FrozenSet, List, Optional, Set, Tuple, TypeVar, cast

from ...logging_config import get_logger
from . import metadata as _metadata
from . import versions as _versions
from .errors import (
    CorruptMetadata,
    CorruptProjectPage,
    IndexUnreachable,
    MetadataNeedsBuild,
    MetadataUnavailable,
    PackageIndexError,
    ProjectNotFound,
    VersionNotFound,
)
from .index_sources import IndexSource, loop_token, open_source
from .metadata import DependencyRecord, Release, marker_may_hold
from .pages import ProjectPage, ReleaseFile, normalize_name

if TYPE_CHECKING:  # pragma: no cover
    import importlib.metadata

# The host requires `packaging`; the flag stays for callers that read it.
PACKAGING_AVAILABLE = True

__all__ = [
    "PACKAGING_AVAILABLE",
    "CorruptMetadata",
    "CorruptProjectPage",
    "IndexUnreachable",
    "MetadataNeedsBuild",
    "MetadataUnavailable",
    "PackageIndexClient",
    "PackageIndexError",
    "ProjectNotFound",
    "ReleaseFile",
    "VersionNotFound",
]

logger = get_logger(__name__)
T = TypeVar("T")

_PLATFORM_MARKERS = {
    # platform tag prefix: (sys_platform, platform_system, os_name)
    "linux": ("linux", "Linux", "posix"),
    "manylinux": ("linux", "Linux", "posix"),
    "musllinux": ("linux", "Linux", "posix"),
    "macosx": ("darwin", "Darwin", "posix"),
    "win": ("win32", "Windows", "nt"),
}
_WINDOWS_MACHINES = {"win32": "x86", "win_amd64": "AMD64", "win_arm64": "ARM64"}


def _setting(settings_manager: Any, name: str, default: Any) -> Any:
    """A setting read from an object with attributes or from a mapping; ``default`` when absent."""
    if settings_manager is None:
        return default
    if isinstance(settings_manager, dict):
        value = settings_manager.get(name, default)
    else:
        value = getattr(settings_manager, name, None)
    return default if value is None else value


# --- Tasks that outlive their first caller, on asyncio and on trio ------------------------


class _Task:
    """A coroutine run on its own; ``wait`` gives its result without being able to cancel it."""

    loop: object

    def done(self) -> bool:
        raise NotImplementedError

    def cancel(self) -> None:
        raise NotImplementedError

    async def wait(self) -> Any:
        raise NotImplementedError

    async def finished(self) -> None:
        """Returns once the task has ended, however it ended."""
        raise NotImplementedError


class _AsyncioTask(_Task):
    def __init__(self, load: Callable[[], Coroutine[Any, Any, Any]], on_done: Callable[[_Task], None]) -> None:
        self.loop = asyncio.get_running_loop()
        self.task = self.loop.create_task(load())
        self.task.add_done_callback(_retrieve)
        self.task.add_done_callback(lambda _: on_done(self))

    def done(self) -> bool:
        return self.task.done()

    def cancel(self) -> None:
        self.task.cancel()

    async def wait(self) -> Any:
        return await asyncio.shield(self.task)

    async def finished(self) -> None:
        await asyncio.gather(self.task, return_exceptions=True)


def _retrieve(task: "asyncio.Task[Any]") -> None:
    """Mark a task's failure as seen: its callers may all have been cancelled."""
    if not task.cancelled():
        task.exception()


class _TrioTask(_Task):
    """A trio system task: not cancelled with its first caller, ended with the run."""

    def __init__(self, load: Callable[[], Coroutine[Any, Any, Any]], on_done: Callable[[_Task], None]) -> None:
        import trio

        self.on_done = on_done
        self.loop = trio.lowlevel.current_trio_token()
        self.event = trio.Event()
        self.scope = trio.CancelScope()
        self.result: Any = None
        self.error: Optional[BaseException] = None
        trio.lowlevel.spawn_system_task(self._run, load)

    async def _run(self, load: Callable[[], Coroutine[Any, Any, Any]]) -> None:
        try:
            with self.scope:
                try:
                    self.result = await load()
                except Exception as exc:  # handed to the callers; nothing may escape a system task
                    self.error = exc
                except BaseException:
                    self.error = IndexUnreachable("", "read cancelled")
                    raise
        finally:
            if self.error is None and self.scope.cancelled_caught:
                self.error = IndexUnreachable("", "read cancelled")
            self.event.set()
            self.on_done(self)

    def done(self) -> bool:
        return self.event.is_set()

    def cancel(self) -> None:
        self.scope.cancel()

    async def wait(self) -> Any:
        await self.event.wait()
        if self.error is not None:
            raise self.error.with_traceback(None)
        return self.result

    async def finished(self) -> None:
        await self.event.wait()


def _spawn(load: Callable[[], Coroutine[Any, Any, Any]], on_done: Callable[[_Task], None] = lambda task: None) -> _Task:
    token = loop_token()
    if isinstance(token, asyncio.AbstractEventLoop):
        return _AsyncioTask(load, on_done)
    return _TrioTask(load, on_done)


@dataclass(frozen=True, eq=False)
class _Listing:
    """A project page with what the client derived from it for the target."""

    page: ProjectPage
    source: IndexSource
    usable: Tuple[ReleaseFile, ...]  # files that fit the target (tags), yanked or not
    fits: FrozenSet[int]  # the ids of those files: asked for each release, the page may list thousands
    by_version: Dict[str, Tuple[ReleaseFile, ...]]  # every file, by version key


class PackageIndexClient:
    """Answers questions about packages from the configured indexes.

    The settings manager provides ``index_locations`` (directories or URLs; the embedded
    index when absent), ``http_timeout``, ``python_version`` and ``platform`` (the target),
    ``use_installed``, ``use_http_cache`` and ``http_cache_dir``.  Close the client with
    ``await client.aclose()`` (or ``async with``) once its event loop is done with it: that
    ends background reads and HTTP sessions.
    """

    def __init__(self, settings_manager: Any) -> None:
        from ...settings import default_http_cache_dir, embedded_index_path
        from .tags import running_platform

        self.settings_manager = settings_manager
        timeout = float(_setting(settings_manager, "http_timeout", 30.0))
        locations = _setting(settings_manager, "index_locations", None) or [embedded_index_path()]
        if isinstance(locations, str):
            locations = [locations]
        use_cache = bool(_setting(settings_manager, "use_http_cache", True))
        cache_dir = _setting(settings_manager, "http_cache_dir", None) if use_cache else None
        if use_cache and cache_dir is None:
            import os

            cache_dir = default_http_cache_dir(os.environ)
        self.sources: List[IndexSource] = [open_source(str(loc), timeout=timeout, cache_dir=cache_dir) for loc in locations]
        self.python_version: str = str(_setting(settings_manager, "python_version", "%d.%d.%d" % sys.version_info[:3]))
        self.platform: str = str(_setting(settings_manager, "platform", None) or running_platform())
        self.use_installed: bool = bool(_setting(settings_manager, "use_installed", True))
        self._listings: Dict[str, _Listing] = {}
        self._missing: Set[str] = set()
        self._releases: Dict[Tuple[str, str], Release] = {}
        self._inflight: Dict[Tuple[str, ...], _Task] = {}
        self._failed: Dict[Tuple[str, ...], PackageIndexError] = {}
        self._background: Set[_Task] = set()
        self._marker_env: Optional[Dict[str, str]] = None
        # Derived once per listing and per release: the resolver asks again and again.
        self._version_lists: Dict[Tuple[_Listing, bool], Tuple[str, ...]] = {}
        self._kept_records: Dict[int, Tuple[Release, List[DependencyRecord]]] = {}

    # --- Public interface ---------------------------------------------------

    async def get_versions(self, name: str, *, any_release: bool = False) -> List[str]:
        """Released versions of a project: the newest final release first, then the rest newest first.

        The first entry is what an unpinned request or a dependency without a specifier
        gets, so it is the newest final release (neither a pre-release nor a development
        release) wherever the project has one; pre-releases come first only in a project
        that has nothing else.  After it the list runs newest first.  A version is listed
        when one of its files counts for the target: a wheel whose tags fit or an sdist,
        not yanked, whose Requires-Python allows the target.  With ``any_release`` every
        version that has a file is listed.  Raises ProjectNotFound when no index knows the
        project.
        """
        listing = await self._listing(name)
        cached = self._version_lists.get((listing, any_release))
        if cached is not None:
            # A fresh list of the same entries: the resolver remembers its choices by them.
            return list(cached)
        if any_release:
            installable = set(listing.by_version)
        else:
            python = self.python_version
            installable = {
                self._version_key(f.version)
                for f in listing.usable
                if not f.is_yanked and _versions.python_allowed(f.requires_python, python, use_packaging=True)
            }
        listed = [v for v in dict.fromkeys(listing.page.versions) if self._version_key(v) in installable]
        newest_first = _versions.sort_newest_first(listed, use_packaging=True)
        ordered = tuple(_versions.newest_final_first(newest_first, use_packaging=True))
        self._version_lists[(listing, any_release)] = ordered
        return list(ordered)

    async def get_dependencies(self, name: str, version: str) -> List[Dict[str, Any]]:
        """Dependency records of one release: name, version_spec, markers, extras.

        Records whose marker cannot hold in the target environment (whatever extra it names
        is requested) are left out.  Raises ProjectNotFound, VersionNotFound,
        MetadataUnavailable (MetadataNeedsBuild among them), CorruptMetadata or
        IndexUnreachable.
        """
        release = await self._release(name, version)
        entry = self._kept_records.get(id(release))
        if entry is None or entry[0] is not release:
            env = self.marker_environment_view()
            entry = (release, [r for r in release.records if marker_may_hold(r["markers"], env)])
            self._kept_records[id(release)] = entry
        kept = entry[1]
        self._prefetch(kept)
        # Fresh dicts and lists: callers may keep or change what they receive.
        return [dict(record, extras=list(record["extras"])) for record in kept]

    async def requires_python(self, name: str, version: str) -> Optional[str]:
        """The Requires-Python of a release's files as the project page states it (None when unstated).

        Raises ProjectNotFound or VersionNotFound.
        """
        listing = await self._listing(name)
        files = self._files_of(listing, name, version, fitting=False)
        stated = [f.requires_python for f in files if f.requires_python]
        return stated[0] if stated else None

    async def get_files(self, name: str, version: str) -> List[ReleaseFile]:
        """The files of a release that fit the target (wheels whose tags fit, plus sdists), in page order."""
        listing = await self._listing(name)
        return list(self._files_of(listing, name, version, fitting=True))

    async def provides_extra(self, name: str, version: str) -> Tuple[str, ...]:
        """The extras the release's metadata declares (Provides-Extra), as written."""
        return (await self._release(name, version)).provides_extra

    def marker_environment(self) -> Dict[str, str]:
        """The target's marker environment: the running one moved to the target's Python and platform."""
        return dict(self.marker_environment_view())

    def index_for(self, name: str) -> Optional[str]:
        """The (credential-free) location of the index that answered for a project, once its page was read."""
        listing = self._listings.get(normalize_name(name))
        return listing.source.public_location if listing is not None else None

    def check_specifier_in_dist(self, name: str, specifier: str, extras: Optional[List[str]]) -> Optional[str]:
        """Installed version of ``name`` when it satisfies ``specifier`` and provides ``extras``, else None.

        Always None when the settings exclude installed packages.
        """
        if not self.use_installed:
            return None
        dist = _installed_distribution(name)
        if dist is None:
            return None
        installed = dist.version
        if not _versions.satisfies(installed, specifier or "", use_packaging=True):
            return None
        if extras:
            provided = {normalize_name(e) for e in dist.metadata.get_all("Provides-Extra") or []}
            if not all(normalize_name(extra) in provided for extra in extras):
                return None
        return installed

    async def aclose(self) -> None:
        """Cancel background reads and close HTTP sessions.  The caches stay usable."""
        tasks = [t for t in (*self._background, *self._inflight.values()) if not t.done()]
        for task in tasks:
            task.cancel()
        for task in tasks:
            await task.finished()
        self._background.clear()
        self._inflight.clear()
        for source in self.sources:
            await source.aclose()

    async def __aenter__(self) -> "PackageIndexClient":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    # --- Pages and releases ---------------------------------------------------

    def _locations(self) -> List[str]:
        return [s.location for s in self.sources]

    async def _listing(self, name: str) -> _Listing:
        project = normalize_name(name)
        listing = self._listings.get(project)
        if listing is not None:
            return listing
        if project in self._missing:
            raise ProjectNotFound(name, self._locations())
        return cast(_Listing, await self._shared(("page", project), lambda: self._load_listing(name, project)))

    async def _load_listing(self, name: str, project: str) -> _Listing:
        from .tags import wheel_fits

        for source in self.sources:
            page = await source.read_page(project)
            if page is None:
                continue
            logger.debug("read the project page of %s from %s", project, source.location)
            python, platform = self.python_version, self.platform
            usable = tuple(
                f
                for f in page.files
                if f.is_sdist or (f.is_wheel and (not source.judges_tags or wheel_fits(f.filename, python, platform)))
            )
            by_version: Dict[str, List[ReleaseFile]] = {}
            for file in page.files:
                by_version.setdefault(self._version_key(file.version), []).append(file)
            listing = _Listing(
                page=page,
                source=source,
                usable=usable,
                fits=frozenset(map(id, usable)),
                by_version={k: tuple(v) for k, v in by_version.items()},
            )
            self._listings[project] = listing
            return listing
        self._missing.add(project)
        raise ProjectNotFound(name, self._locations())

    def _files_of(self, listing: _Listing, name: str, version: str, *, fitting: bool) -> Tuple[ReleaseFile, ...]:
        every = listing.by_version.get(self._version_key(version))
        if not every:
            raise VersionNotFound(name, version, listing.source.location)
        if not fitting:
            return every
        return tuple(f for f in every if id(f) in listing.fits)

    async def _release(self, name: str, version: str) -> Release:
        listing = await self._listing(name)
        key = (normalize_name(listing.page.name), self._version_key(version))
        release = self._releases.get(key)
        if release is not None:
            return release
        return cast(Release, await self._shared(("release",) + key, lambda: self._load_release(listing, name, version, key)))

    async def _load_release(self, listing: _Listing, name: str, version: str, key: Tuple[str, str]) -> Release:
        source = listing.source
        location = source.location
        every = self._files_of(listing, name, version, fitting=False)
        fitting = [f for f in every if id(f) in listing.fits]
        # Files not yanked first; then the ones that fit before the others (a metadata file
        # of any of the release's files describes the release).
        ordered = sorted(every, key=lambda f: (f.is_yanked, id(f) not in listing.fits))
        release: Optional[Release] = None
        for file in ordered:
            if file.metadata is False:
                continue
            raw = await source.read_metadata_file(file, _metadata.METADATA_LIMIT)
            if raw is None:
                raise CorruptMetadata(location, f"the metadata file of {file.filename} is missing")
            if isinstance(file.metadata, dict):
                _metadata.check_hash(raw, file.metadata, location=location, what=f"the metadata file of {file.filename}")
            release, _ = _metadata.parse_metadata(raw, name=name, version=version, location=location, what=file.filename)
            break
        if release is None:
            release = await self._metadata_from_files(source, name, version, sorted(fitting, key=lambda f: f.is_yanked))
        self._releases[key] = release
        logger.debug("read the metadata of %s %s from %s", listing.page.name, version, location)
        return release

    async def _metadata_from_files(
        self, source: IndexSource, name: str, version: str, files: List[ReleaseFile]
    ) -> Release:
        """Metadata from inside a fitting wheel, else from a static sdist; MetadataNeedsBuild otherwise."""
        location = source.location
        wheels = [f for f in files if f.is_wheel]
        sdists = [f for f in files if f.is_sdist]
        if not source.is_remote and not wheels and not sdists:
            raise MetadataUnavailable(name, version, location)
        for file in wheels:

            async def read(file: ReleaseFile = file, **options: Any) -> Tuple[int, Any, bytes]:
                got = await source.read_file(file, _metadata.WHEEL_LIMIT, **options)
                if got is None:
                    raise CorruptMetadata(location, f"{file.filename} is listed but missing")
                return got

            if not source.is_remote and await source.read_file(file, _metadata.WHEEL_LIMIT) is None:
                continue
            raw = await _metadata.metadata_from_wheel(read, project=name, version=version, location=location, what=file.filename)
            return _metadata.parse_metadata(raw, name=name, version=version, location=location, what=file.filename)[0]
        for file in sdists:
            got = await source.read_file(file, _metadata.SDIST_LIMIT)
            if got is None:
                if source.is_remote:
                    raise CorruptMetadata(location, f"{file.filename} is listed but missing")
                continue
            if file.hashes:
                _metadata.check_hash(got[2], file.hashes, location=location, what=file.filename)
            raw = _metadata.pkg_info_from_sdist(got[2], file.filename, location=location, what=file.filename)
            release, headers = _metadata.parse_metadata(raw, name=name, version=version, location=location, what=file.filename)
            if _metadata.sdist_metadata_is_static(headers):
                return release
            raise MetadataNeedsBuild(name, version, location, f"{file.filename} states no static Requires-Dist")
        if not source.is_remote:
            raise MetadataUnavailable(name, version, location)
        raise MetadataNeedsBuild(name, version, location, "no metadata file, no fitting wheel and no sdist")

    # --- Helpers ------------------------------------------------------------------

    @staticmethod
    def _version_key(version: str) -> str:
        """A text that is equal for two spellings of one version (1.0 and 1.0.0)."""
        key = _versions.fallback_key(version)
        return repr(key) if key is not None else "raw:" + version

    def marker_environment_view(self) -> Dict[str, str]:
        """The target's marker environment, shared (do not change it)."""
        if self._marker_env is None:
            from packaging.markers import default_environment

            from .tags import running_platform

            env: Dict[str, str] = {key: str(value) for key, value in default_environment().items()}
            if self.python_version != env["python_full_version"]:
                parts = self.python_version.split(".")
                env["python_version"] = ".".join(parts[:2])
                env["python_full_version"] = self.python_version if len(parts) > 2 else self.python_version + ".0"
            if self.platform != running_platform():
                env.update(_platform_markers(self.platform))
            self._marker_env = env
        return self._marker_env

    async def _shared(self, key: Tuple[str, ...], load: Callable[[], Coroutine[Any, Any, T]]) -> T:
        """Run ``load`` once for concurrent callers asking for the same ``key``.

        The load runs in its own task so that one caller's cancellation does not cancel it
        for the others.  The task settles its own entry before it finishes (see
        ``_settled``), so a caller never finds a read that has ended.
        """
        failure = self._failed.get(key)
        if failure is not None:
            raise failure.with_traceback(None)
        token = loop_token()
        task = self._inflight.get(key)
        # A done task here was cancelled before it could start; one of another loop is stale.
        if task is None or task.done() or task.loop is not token:
            holder: List[_Task] = []
            task = _spawn(lambda: self._settled(key, load, holder))
            holder.append(task)
            self._inflight[key] = task
        return cast(T, await task.wait())

    async def _settled(self, key: Tuple[str, ...], load: Callable[[], Coroutine[Any, Any, T]], holder: List[_Task]) -> T:
        """``load()``, leaving the in-flight table and remembering a failure as it ends."""
        try:
            return await load()
        except PackageIndexError as failure:
            if not isinstance(failure, ProjectNotFound):
                self._failed[key] = failure  # reported to later callers too
            raise
        finally:
            if holder and self._inflight.get(key) is holder[0]:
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
        for record in records:
            project = normalize_name(record["name"])
            if project in self._listings or project in self._missing or ("page", project) in self._inflight:
                continue
            if ("page", project) in self._failed or "extra" in (record["markers"] or ""):
                continue  # what only an extra brings in is read when it is asked for
            task = _spawn(functools.partial(self._prefetch_one, record), self._background.discard)
            self._background.add(task)

    async def _prefetch_one(self, record: DependencyRecord) -> None:
        try:
            candidates = await self.get_versions(record["name"])
            best = next((v for v in candidates if _versions.satisfies(v, record["version_spec"], use_packaging=True)), None)
            if best is not None:
                release = await self._release(record["name"], best)
                env = self.marker_environment_view()
                self._prefetch([r for r in release.records if marker_may_hold(r["markers"], env)])
        except PackageIndexError as exc:
            # The caller meets the same failure when it asks, and reports it then.
            logger.debug("background read of %s failed: %s", record["name"], exc)


def _platform_markers(platform: str) -> Dict[str, str]:
    """The marker values a platform tag implies (sys_platform, platform_system, os_name, platform_machine)."""
    for prefix, (sys_platform, system, os_name) in _PLATFORM_MARKERS.items():
        if platform == prefix or platform.startswith(prefix + "_") or (prefix == "win" and platform == "win32"):
            if prefix == "win":
                machine = _WINDOWS_MACHINES.get(platform, platform.rpartition("_")[2].upper())
            else:
                machine = re.sub(r"^.*?_(?=(x86_64|aarch64|arm64|i686|ppc64le|s390x|armv7l|universal2)$)", "", platform)
            return {
                "sys_platform": sys_platform,
                "platform_system": system,
                "os_name": os_name,
                "platform_machine": machine,
                "platform_release": "",
                "platform_version": "",
            }
    return {}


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
