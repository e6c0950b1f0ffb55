"""A small HTTP/1.1 client on asyncio streams, for reading static index files.

It does what reading an index needs and no more: GET requests, kept-alive
connections (at most ``limit`` open at once per client, reused in turn), bodies
sized by Content-Length, sent chunked or ended by the server closing the
connection, and redirects.  It sends no Accept-Encoding, so bodies come
unencoded.  Importing it costs next to nothing, which matters for a command that
starts, reads a few dozen small files and ends: a full HTTP library costs more
to import than such a run spends reading.

Failures are raised as ``HttpFailure`` with a message for people ("cannot
connect to 127.0.0.1:8000: Connection refused"); a request that takes longer
than ``timeout`` seconds in all raises ``asyncio.TimeoutError``.
"""

from __future__ import annotations

import asyncio
import os
import urllib.parse
from typing import Dict, List, Optional, Tuple

MAX_REDIRECTS = 10
_REDIRECTS = (301, 302, 303, 307, 308)

Origin = Tuple[str, str, int]  # scheme, host, port
Connection = Tuple[asyncio.StreamReader, asyncio.StreamWriter]


class HttpFailure(Exception):
    """The server could not be reached or did not answer in HTTP."""


class Response:
    def __init__(self, status: int, headers: Dict[str, str], body: bytes, url: str) -> None:
        self.status = status
        self.headers = headers
        self.body = body
        self.url = url


class HttpClient:
    """GET requests over a pool of kept-alive connections; belongs to one event loop."""

    def __init__(self, *, limit: int = 8, timeout: float = 30.0, headers: Optional[Dict[str, str]] = None) -> None:
        self.timeout = timeout
        self.headers = dict(headers or {})
        self._limit = limit
        self._slots: Optional[asyncio.Semaphore] = None
        self._idle: Dict[Origin, List[Connection]] = {}
        self._open: List[asyncio.StreamWriter] = []

    async def get(self, url: str) -> Response:
        """The answer to GET ``url``, after redirects."""
        return await asyncio.wait_for(self._get(url), self.timeout)

    async def _get(self, url: str) -> Response:
        for _ in range(MAX_REDIRECTS + 1):
            response = await self._request(url)
            location = response.headers.get("location")
            if response.status not in _REDIRECTS or not location:
                return response
            url = urllib.parse.urljoin(url, location)
        raise HttpFailure(f"more than {MAX_REDIRECTS} redirects from {url}")

    async def _request(self, url: str) -> Response:
        parts = urllib.parse.urlsplit(url)
        scheme = parts.scheme.lower()
        if scheme not in ("http", "https") or not parts.hostname:
            raise HttpFailure(f"cannot read {url}: not an http(s) URL")
        origin = (scheme, parts.hostname, parts.port or (443 if scheme == "https" else 80))
        target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
        host = parts.netloc.rsplit("@", 1)[-1]
        head = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in self.headers.items())
        request = (head + "\r\n").encode("latin-1")
        if self._slots is None:
            self._slots = asyncio.Semaphore(self._limit)
        async with self._slots:
            # A kept-alive connection may have been closed by the server meanwhile: then
            # the request goes again on a new connection, once.
            while True:
                reused = bool(self._idle.get(origin))
                connection = self._idle[origin].pop() if reused else await self._connect(origin)
                try:
                    connection[1].write(request)
                    status, headers, body, keep = await self._read_response(connection[0])
                except (ConnectionError, asyncio.IncompleteReadError) as exc:
                    self._discard(connection)
                    if reused:
                        continue
                    raise HttpFailure(f"connection to {origin[1]}:{origin[2]} lost: {_reason(exc)}") from exc
                except BaseException:
                    self._discard(connection)
                    raise
                if keep:
                    self._idle.setdefault(origin, []).append(connection)
                else:
                    self._discard(connection)
                return Response(status, headers, body, url)

    async def _connect(self, origin: Origin) -> Connection:
        scheme, host, port = origin
        ssl_context = None
        if scheme == "https":
            import ssl

            ssl_context = ssl.create_default_context()
        try:
            reader, writer = await asyncio.open_connection(host, port, ssl=ssl_context, limit=2**20)
        except OSError as exc:
            raise HttpFailure(f"cannot connect to {host}:{port}: {_reason(exc)}") from exc
        self._open.append(writer)
        return reader, writer

    @staticmethod
    async def _read_response(reader: asyncio.StreamReader) -> Tuple[int, Dict[str, str], bytes, bool]:
        status_line = await reader.readuntil(b"\r\n")
        try:
            version, code = status_line.decode("latin-1").split(None, 2)[:2]
            status = int(code)
        except ValueError:
            raise HttpFailure(f"not an HTTP answer: {status_line[:60]!r}") from None
        headers: Dict[str, str] = {}
        while True:
            line = await reader.readuntil(b"\r\n")
            if line == b"\r\n":
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        connection = headers.get("connection", "").lower()
        keep = version == "HTTP/1.1" and connection != "close" or connection == "keep-alive"
        if "chunked" in headers.get("transfer-encoding", "").lower():
            chunks = []
            while True:
                size_line = await reader.readuntil(b"\r\n")
                size = int(size_line.split(b";", 1)[0], 16)
                if size == 0:
                    while await reader.readuntil(b"\r\n") != b"\r\n":  # trailer fields
                        pass
                    break
                chunks.append(await reader.readexactly(size))
                await reader.readexactly(2)
            body = b"".join(chunks)
        elif "content-length" in headers:
            body = await reader.readexactly(int(headers["content-length"]))
        elif status in (204, 304) or 100 <= status < 200:
            body = b""
        else:
            body = await reader.read()
            keep = False
        return status, headers, body, keep

    def _discard(self, connection: Connection) -> None:
        writer = connection[1]
        if writer in self._open:
            self._open.remove(writer)
        writer.close()

    async def aclose(self) -> None:
        """Close every connection; the client can still be used afterwards."""
        writers, self._open, self._idle = self._open, [], {}
        for writer in writers:
            writer.close()
        for writer in writers:
            try:
                await writer.wait_closed()
            except (OSError, asyncio.CancelledError):
                pass


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.errno:
        return os.strerror(error.errno)
    if isinstance(error, asyncio.IncompleteReadError):
        return "the server closed the connection"
    return str(error) or type(error).__name__
