"""Where project pages, metadata files and distribution files are read from.

Two kinds of index:

- an index server that follows the standard repository API, given by its URL
  (``https://host/simple/``): the project page is ``<url><normalised-name>/``, asked for as
  JSON first and accepted as HTML; the files and their metadata files are wherever the page
  points (relative URLs are resolved against the page's URL);
- a directory, in this project's own layout (the embedded index is one)::

      <root>/index.json                        project list; its meta may say "_stand-in-files"
      <root>/<normalised-name>/index.json      the project page, in the JSON form
      <root>/<normalised-name>/<file>.metadata the metadata file of <file>
      <root>/<normalised-name>/<file>          the file itself, when the directory holds it

  A directory whose root page says ``"_stand-in-files": true`` in its meta keeps one file per
  release, standing for the release as a whole (the embedded snapshot does that): its wheel
  tags are not judged, since the release's other files are not listed.

Size limits: a project page may hold at most ``PAGE_LIMIT`` bytes; metadata files, wheels and
source distributions have theirs in ``metadata``.  Each read has one deadline, the HTTP
timeout, which covers the transfer and the parsing of what came.
"""

from __future__ import annotations

import asyncio
import json
import os
import posixpath
import sys
import time
import urllib.parse
from pathlib import Path
from typing import TYPE_CHECKING, Any, Optional, Tuple

from .errors import CorruptMetadata, IndexUnreachable, InvalidIndexLocation
from .http import mask_url, strip_credentials
from .pages import ACCEPT, ProjectPage, ReleaseFile, normalize_name, parse_page

if TYPE_CHECKING:  # pragma: no cover
    from .http import HttpAnswer, HttpSession

PAGE_NAME = "index.json"
PAGE_LIMIT = 32 << 20

__all__ = ["DirectoryIndex", "HttpIndex", "IndexSource", "PAGE_LIMIT", "normalize_name", "open_source"]


def loop_token() -> object:
    """What identifies the running event loop: the asyncio loop, or trio's token."""
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        trio = sys.modules.get("trio")
        if trio is None:
            raise
        return trio.lowlevel.current_trio_token()


class IndexSource:
    """One configured index."""

    location: str  # for messages: a password shows as ****
    public_location: str  # without any credentials
    is_remote = False
    judges_tags = True

    async def read_page(self, project: str) -> Optional[ProjectPage]:
        """The project page of a normalised name, or None when the index does not have it."""
        raise NotImplementedError

    async def read_metadata_file(self, file: ReleaseFile, limit: int) -> Optional[bytes]:
        """The metadata file offered beside ``file``; None when it is missing."""
        raise NotImplementedError

    async def read_file(
        self, file: ReleaseFile, limit: int, *, byte_range: Optional[Tuple[int, int]] = None, suffix: Optional[int] = None
    ) -> Optional[Tuple[int, Any, bytes]]:
        """(status, headers, content) of the file or a range of it; None when the index cannot give it."""
        raise NotImplementedError

    async def aclose(self) -> None:
        """Release what the source holds; it can still be used afterwards."""


class DirectoryIndex(IndexSource):
    """An index tree in a local directory.

    Files are read synchronously on the event loop: a page is a few kilobytes, a metadata
    file a few hundred bytes, and the client reads each of them at most once, so a read
    costs far less than handing it to a worker thread.
    """

    def __init__(self, root: "os.PathLike[str] | str") -> None:
        self.root = Path(root)
        self.location = self.public_location = str(self.root)
        self._root_meta: Optional[dict] = None

    def _read(self, path: Path, limit: int) -> Optional[bytes]:
        try:
            with open(path, "rb") as stream:
                data = stream.read(limit + 1)
        except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
            return None
        except OSError as exc:
            raise IndexUnreachable(self.location, f"cannot read {path}: {exc.strerror or exc}") from exc
        if len(data) > limit:
            raise IndexUnreachable(self.location, f"{path} is larger than the limit of {limit} bytes")
        return data

    def _check_root(self) -> None:
        if self._root_meta is not None:
            return
        if not self.root.is_dir():
            raise IndexUnreachable(self.location, "no such directory")
        meta: dict = {}
        raw = self._read(self.root / PAGE_NAME, PAGE_LIMIT)
        if raw is not None:
            try:
                found = json.loads(raw).get("meta", {})
                meta = found if isinstance(found, dict) else {}
            except (ValueError, AttributeError):
                meta = {}
        self._root_meta = meta
        self.judges_tags = meta.get("_stand-in-files") is not True

    async def read_page(self, project: str) -> Optional[ProjectPage]:
        self._check_root()
        directory = self.root / project
        for name, content_type in ((PAGE_NAME, "application/json"), ("index.html", "text/html")):
            raw = self._read(directory / name, PAGE_LIMIT)
            if raw is not None:
                url = directory.as_uri() + "/"
                return parse_page(raw, content_type, project=project, page_url=url, location=self.location)
        return None

    def _local_path(self, file: ReleaseFile) -> Path:
        parts = urllib.parse.urlsplit(file.url)
        path = Path(urllib.parse.unquote(parts.path))
        root = self.root.resolve()
        if parts.scheme != "file" or root not in path.resolve().parents:
            raise CorruptMetadata(self.location, f"{file.filename}: its URL leaves the index directory")
        return path

    async def read_metadata_file(self, file: ReleaseFile, limit: int) -> Optional[bytes]:
        path = self._local_path(file)
        return self._read(path.with_name(path.name + ".metadata"), limit)

    async def read_file(
        self, file: ReleaseFile, limit: int, *, byte_range: Optional[Tuple[int, int]] = None, suffix: Optional[int] = None
    ) -> Optional[Tuple[int, Any, bytes]]:
        data = self._read(self._local_path(file), limit)
        return None if data is None else (200, {}, data)


class HttpIndex(IndexSource):
    """An index server, read through one ``HttpSession`` per event loop."""

    is_remote = True

    def __init__(self, url: str, *, timeout: float = 30.0, cache_dir: Optional[str] = None) -> None:
        self.base = url if url.endswith("/") else url + "/"
        self.location = mask_url(url)
        self.public_location = strip_credentials(url)[0]
        self.timeout = timeout
        self.cache_dir = cache_dir
        self._session: "Optional[HttpSession]" = None
        self._session_loop: object = None

    def page_url(self, project: str) -> str:
        return urllib.parse.urljoin(self.base, f"{urllib.parse.quote(project)}/")

    def _session_for_loop(self) -> "HttpSession":
        token = loop_token()
        _import_http_stack(on_trio=not isinstance(token, asyncio.AbstractEventLoop))
        from .http import HttpSession

        if self._session is None or self._session_loop is not token:
            # Connections belong to the loop that opened them; a new loop needs a new session.
            self._session = HttpSession(timeout=self.timeout, cache_dir=self.cache_dir, max_connections=8)
            self._session_loop = token
        return self._session

    async def _get(self, url: str, limit: int, **options: Any) -> "HttpAnswer":
        try:
            return await self._session_for_loop().get(url, limit=limit, **options)
        except IndexUnreachable as exc:
            # Named by the index, as every other failure of this source; the URL says what was read.
            reason = exc.reason if exc.location == self.location else f"{exc.reason}; reading {mask_url(url)}"
            raise IndexUnreachable(self.location, reason) from None

    async def read_page(self, project: str) -> Optional[ProjectPage]:
        started = time.monotonic()
        url = self.page_url(project)
        answer = await self._get(url, PAGE_LIMIT, accept=ACCEPT)
        if answer.status in (404, 410):
            return None

        def check() -> None:
            if time.monotonic() - started > self.timeout:
                raise IndexUnreachable(self.location, f"timed out after {self.timeout:g} s reading {mask_url(url)}")

        page_url = answer.url if answer.url.endswith("/") else answer.url + "/"
        page = parse_page(
            answer.content,
            answer.headers.get("content-type", ""),
            project=project,
            page_url=page_url,
            location=self.location,
            check=check,
        )
        check()
        return page

    async def read_metadata_file(self, file: ReleaseFile, limit: int) -> Optional[bytes]:
        answer = await self._get(file.url + ".metadata", limit)
        return None if answer.status in (404, 410) else answer.content

    async def read_file(
        self, file: ReleaseFile, limit: int, *, byte_range: Optional[Tuple[int, int]] = None, suffix: Optional[int] = None
    ) -> Optional[Tuple[int, Any, bytes]]:
        answer = await self._get(file.url, limit, byte_range=byte_range, suffix=suffix)
        if answer.status in (404, 410):
            return None
        return answer.status, answer.headers, answer.content

    async def aclose(self) -> None:
        session, self._session, self._session_loop = self._session, None, None
        if session is not None:
            await session.aclose()


def _import_http_stack(*, on_trio: bool) -> None:
    """Imports httpcore without trio on a program that runs on asyncio and has not imported trio.

    httpcore imports trio wherever it is installed, to be ready for it: about 0.1 s of CPU,
    more than a whole resolution over a local index, for a library such a program never
    calls.  Should the program go on to run on trio after all, httpcore is told about trio
    then (its one reference to the module is filled in).
    """
    if "httpcore" not in sys.modules and not on_trio and "trio" not in sys.modules:
        sys.modules["trio"] = None  # type: ignore[assignment]  # "not installed" for this import
        try:
            import httpcore  # noqa: F401
        finally:
            del sys.modules["trio"]
    elif on_trio:
        synchronization = sys.modules.get("httpcore._synchronization")
        if synchronization is not None and getattr(synchronization, "trio", True) is None:
            synchronization.trio = sys.modules["trio"]  # type: ignore[attr-defined]


def check_location(location: str) -> str:
    """``location`` when it names a usable index; InvalidIndexLocation (one line) otherwise."""
    if not isinstance(location, str) or not location.strip():
        raise InvalidIndexLocation(f"index location must be a non-empty string, got {location!r}")
    try:
        parts = urllib.parse.urlsplit(location)
        port = parts.port if parts.scheme.lower() in ("http", "https") else None  # noqa: F841 - raises on a bad port
    except ValueError as exc:
        raise InvalidIndexLocation(f"index URL {mask_url(location)} is malformed: {exc}") from None
    scheme = parts.scheme.lower()
    if scheme in ("http", "https"):
        if not parts.hostname:
            raise InvalidIndexLocation(f"index URL {mask_url(location)} has no host")
        return location
    if scheme == "file" or (not scheme or (len(scheme) == 1 and os.name == "nt")):
        return location
    raise InvalidIndexLocation(f"index URL {mask_url(location)}: unsupported scheme {parts.scheme!r} (use http, https, file or a path)")


def open_source(location: str, *, timeout: float, cache_dir: Optional[str] = None) -> IndexSource:
    """The source for a configured location: an http(s) URL, a file URL or a directory path."""
    check_location(location)
    parts = urllib.parse.urlsplit(location)
    scheme = parts.scheme.lower()
    if scheme in ("http", "https"):
        return HttpIndex(location, timeout=timeout, cache_dir=cache_dir)
    if scheme == "file":
        return DirectoryIndex(urllib.parse.unquote(parts.path))
    return DirectoryIndex(os.path.expanduser(location))

