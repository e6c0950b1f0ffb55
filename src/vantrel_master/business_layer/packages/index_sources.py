"""Where project pages and metadata files are read from: a directory or an HTTP server.

Both hold the same static tree::

    <root>/<normalised-name>/index.json          the project page
    <root>/<normalised-name>/<file>.metadata     core metadata of <file>

A source answers with raw bytes; parsing and checking belong to the client.
"""

from __future__ import annotations

import asyncio
import os
import posixpath
import re
import urllib.parse
from pathlib import Path
from typing import TYPE_CHECKING, Optional

from ...logging_config import get_logger
from .errors import CorruptMetadata, IndexUnreachable

if TYPE_CHECKING:  # pragma: no cover
    from .http_client import HttpClient

logger = get_logger(__name__)

PAGE_NAME = "index.json"
_SEPARATORS = re.compile(r"[-_.]+")


def normalize_name(name: str) -> str:
    """Normalised project name: lower case, runs of "-", "_" and "." as one "-"."""
    return _SEPARATORS.sub("-", name).lower()


class IndexSource:
    """One configured index."""

    location: str
    is_remote = False

    async def read_page(self, project: str) -> Optional[bytes]:
        """The project page of a normalised name, or None when the index does not have it."""
        raise NotImplementedError

    async def read_metadata(self, project: str, file_url: str) -> bytes:
        """The metadata file published beside a file (given by its URL relative to the page)."""
        raise NotImplementedError

    async def aclose(self) -> None:
        """Release what the source holds; it can still be used afterwards."""


class DirectoryIndex(IndexSource):
    """An index tree in a local directory.

    Files are read synchronously on the event loop: a page is a few kilobytes,
    a metadata file a few hundred bytes, and the client reads each of them at
    most once, so a read costs far less than handing it to a worker thread
    (and there is no thread pool to leave behind).
    """

    def __init__(self, root: "os.PathLike[str] | str") -> None:
        self.root = Path(root)
        self.location = str(self.root)

    def _read(self, path: Path) -> Optional[bytes]:
        try:
            return path.read_bytes()
        except (FileNotFoundError, NotADirectoryError):
            return None
        except OSError as exc:
            raise IndexUnreachable(self.location, f"cannot read {path}: {exc.strerror or exc}") from exc

    async def read_page(self, project: str) -> Optional[bytes]:
        if not self.root.is_dir():
            raise IndexUnreachable(self.location, "no such directory")
        return self._read(self.root / project / PAGE_NAME)

    async def read_metadata(self, project: str, file_url: str) -> bytes:
        relative = posixpath.normpath(urllib.parse.unquote(file_url))
        if urllib.parse.urlsplit(file_url).scheme or relative.startswith(("/", "..")):
            raise CorruptMetadata(self.location, f"{project}: file URL {file_url!r} leaves the index directory")
        path = self.root / project / (relative + ".metadata")
        data = self._read(path)
        if data is None:
            raise CorruptMetadata(self.location, f"metadata file {project}/{relative}.metadata is missing")
        return data


class HttpIndex(IndexSource):
    """An index tree served over HTTP(S), read with the small client of ``http_client``.

    One client serves every request of an event loop, with up to
    ``max_connections`` kept-alive connections; ``aclose`` closes them.  Each
    request is bounded by ``timeout`` seconds in total, so an index that stops
    answering fails instead of hanging.
    """

    is_remote = True

    def __init__(self, url: str, *, timeout: float = 30.0, max_connections: int = 8) -> None:
        self.base = url if url.endswith("/") else url + "/"
        self.location = url
        self.timeout = timeout
        self.max_connections = max_connections
        self._client: "Optional[HttpClient]" = None
        self._client_loop: Optional[asyncio.AbstractEventLoop] = None

    def page_url(self, project: str) -> str:
        return urllib.parse.urljoin(self.base, f"{urllib.parse.quote(project)}/{PAGE_NAME}")

    def _client_for_loop(self) -> "HttpClient":
        from .http_client import HttpClient

        loop = asyncio.get_running_loop()
        if self._client is None or self._client_loop is not loop:
            # Connections belong to the loop that opened them; a new loop needs a new client.
            self._client = HttpClient(
                limit=self.max_connections, timeout=self.timeout, headers={"Accept": "application/json, */*"}
            )
            self._client_loop = loop
        return self._client

    async def _get(self, url: str) -> Optional[bytes]:
        """Body of a 200 answer; None for 404 and 410."""
        from .http_client import HttpFailure

        client = self._client_for_loop()
        logger.debug("GET %s", url)
        try:
            response = await client.get(url)
        except asyncio.TimeoutError as exc:
            raise IndexUnreachable(self.location, f"no answer within {self.timeout:g} s for {url}") from exc
        except HttpFailure as exc:
            raise IndexUnreachable(self.location, str(exc)) from exc
        if response.status in (404, 410):
            return None
        if response.status != 200:
            raise IndexUnreachable(self.location, f"HTTP {response.status} for {url}")
        return response.body

    async def read_page(self, project: str) -> Optional[bytes]:
        return await self._get(self.page_url(project))

    async def read_metadata(self, project: str, file_url: str) -> bytes:
        url = urllib.parse.urljoin(self.page_url(project), file_url) + ".metadata"
        data = await self._get(url)
        if data is None:
            raise CorruptMetadata(self.location, f"metadata file {url} is missing")
        return data

    async def aclose(self) -> None:
        client, self._client, self._client_loop = self._client, None, None
        if client is not None:
            await client.aclose()


def open_source(location: str, *, timeout: float) -> IndexSource:
    """The source for a configured location: an http(s) URL, a file URL or a directory path."""
    scheme = urllib.parse.urlsplit(location).scheme.lower()
    if scheme in ("http", "https"):
        return HttpIndex(location, timeout=timeout)
    if scheme == "file":
        return DirectoryIndex(urllib.parse.unquote(urllib.parse.urlsplit(location).path))
    return DirectoryIndex(os.path.expanduser(location))

