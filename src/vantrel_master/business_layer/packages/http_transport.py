"""The library side of ``http``: transport stacks, the cache, bounded decoding, error reasons.

Imported only when an ``HttpSession`` is made, since importing the HTTP stack is the
largest part of what a run over HTTP pays for before it sends anything.

Each transport (the direct one and one per proxy from the environment) is a stack:

    cache (hishel over httpx, when a cache directory is given; skipped for Range requests)
      -> credentials (adds Authorization for the origins the session was given them for)
        -> httpcore's connection pool

The network side speaks to httpcore directly.  httpx would add nothing the session does
not do itself (redirects, credentials, decoding, limits), yet importing it costs about
30 ms of CPU, an eighth of a whole resolution over a local index, and its request and
response models add to every request.  hishel's transport is written for httpx, so httpx
is imported with the cache, on the runs that keep one.

The credentials sit below the cache so that the cache never sees, and so never writes
to disk, an Authorization header.  What the cache does keep is the answers themselves,
including those of indexes reached with credentials: it is a private cache in the
user's own cache directory (created readable by the user alone), like a browser's.
"""

from __future__ import annotations

import contextlib
import contextvars
import os
import select
import ssl
import sys
import urllib.parse
import zlib
from typing import Any, AsyncIterator, Dict, List, Mapping, Optional, Tuple

import anyio
import httpcore

from .http import Origin, _Fail, _origin, _Retry, logger, mask_url

try:  # a C extension: about a millisecond to import, only for answers that use it later
    import brotli as _brotli

    # Only releases that can bound their output are safe against a small bomb.
    _HAVE_BROTLI = hasattr(_brotli.Decompressor, "can_accept_more_data")
except ImportError:  # pragma: no cover - depends on what is installed
    _HAVE_BROTLI = False

ACCEPT_ENCODING = "gzip, deflate, br" if _HAVE_BROTLI else "gzip, deflate"
USER_AGENT = "vantrel-master"
CACHE_FILE = "http-cache.sqlite"

# The network answers opened while one call runs, so that the call can close every one of
# them even when the cache layer hands back a stream that it wrapped.
_opened: "contextvars.ContextVar[Optional[List[Answer]]]" = contextvars.ContextVar("vantrel_http_opened", default=None)

# What httpcore raises for a failed exchange (its exceptions share no base class).
HTTP_ERRORS = (
    httpcore.NetworkError,
    httpcore.TimeoutException,
    httpcore.ProtocolError,
    httpcore.ProxyError,
    httpcore.UnsupportedProtocol,
)


class Answer:
    """A streamed answer: status, lower-case headers (repeated ones joined), the raw body."""

    __slots__ = ("status_code", "reason_phrase", "headers", "from_cache", "_stream", "_closer")

    def __init__(self, status: int, reason: str, raw_headers: Any, stream: Any, closer: Any, from_cache: bool = False) -> None:
        self.status_code = status
        self.reason_phrase = reason
        headers: Dict[str, str] = {}
        for name, value in raw_headers:
            key = (name.decode("latin-1") if isinstance(name, bytes) else name).lower()
            text = value.decode("latin-1") if isinstance(value, bytes) else value
            headers[key] = f"{headers[key]}, {text}" if key in headers else text
        self.headers = headers
        self.from_cache = from_cache
        self._stream = stream
        self._closer = closer

    def aiter_raw(self) -> AsyncIterator[bytes]:
        return self._stream

    async def aclose(self) -> None:
        await self._closer()


def _from_core(response: httpcore.Response) -> Answer:
    reason = response.extensions.get("reason_phrase", b"")
    return Answer(
        response.status,
        reason.decode("latin-1") if isinstance(reason, bytes) else str(reason),
        response.headers,
        response.aiter_stream(),
        response.aclose,
    )


class _Stream(httpcore.AsyncNetworkStream):
    """httpcore's stream for the running library, remembering its socket.

    Each time the pool looks for a connection it asks every idle one whether the server
    has closed it ("is_readable"); anyio's stream answers that by building a table of all
    its attributes to look up the socket, which cost more CPU than the request itself over
    a local index.  The socket of a stream never changes, so it is looked up once.
    """

    __slots__ = ("_inner", "_socket")

    def __init__(self, inner: httpcore.AsyncNetworkStream) -> None:
        self._inner = inner
        self._socket: Any = False  # not looked up yet

    async def read(self, max_bytes: int, timeout: Optional[float] = None) -> bytes:
        return await self._inner.read(max_bytes, timeout)

    async def write(self, buffer: bytes, timeout: Optional[float] = None) -> None:
        await self._inner.write(buffer, timeout)

    async def aclose(self) -> None:
        await self._inner.aclose()

    async def start_tls(self, ssl_context: ssl.SSLContext, server_hostname: Optional[str] = None, timeout: Optional[float] = None) -> "_Stream":
        return _Stream(await self._inner.start_tls(ssl_context, server_hostname, timeout))

    def get_extra_info(self, info: str) -> Any:
        if info not in ("socket", "is_readable"):
            return self._inner.get_extra_info(info)
        if self._socket is False:
            self._socket = self._inner.get_extra_info("socket")
        if info == "socket":
            return self._socket
        return _readable(self._socket)


def _readable(sock: Any) -> bool:
    """Whether a read would return at once (data, or the end of a closed connection)."""
    fd = -1 if sock is None else sock.fileno()
    if fd < 0:
        return True
    if not hasattr(select, "poll"):  # pragma: no cover - Windows
        return bool(select.select([fd], [], [], 0)[0])
    poll = select.poll()
    poll.register(fd, select.POLLIN)
    return bool(poll.poll(0))


class _Backend(httpcore.AsyncNetworkBackend):
    """httpcore's choice of backend (anyio, or trio under trio), its streams wrapped in ``_Stream``."""

    def __init__(self) -> None:
        # httpcore's own anyio-or-trio choice is not exported; the exported TrioBackend is a
        # stub when httpcore was imported with trio kept out (see index_sources), so the one
        # name is taken from where httpcore 1.x keeps it (pinned below 2 in pyproject.toml).
        from httpcore._backends.auto import AutoBackend

        self._inner = AutoBackend()

    async def connect_tcp(self, host: str, port: int, timeout: Optional[float] = None, local_address: Optional[str] = None, socket_options: Any = None) -> _Stream:
        return _Stream(await self._inner.connect_tcp(host, port, timeout=timeout, local_address=local_address, socket_options=socket_options))

    async def connect_unix_socket(self, path: str, timeout: Optional[float] = None, socket_options: Any = None) -> _Stream:  # pragma: no cover - not used
        return _Stream(await self._inner.connect_unix_socket(path, timeout=timeout, socket_options=socket_options))

    async def sleep(self, seconds: float) -> None:
        await self._inner.sleep(seconds)


def _origin_of(url: httpcore.URL) -> Origin:
    scheme = url.scheme.decode("ascii")
    return scheme, url.host.decode("ascii").lower(), url.port or (443 if scheme == "https" else 80)


class _Layers:
    """One transport stack (see the module's documentation)."""

    def __init__(
        self,
        network: Any,
        credentials: Mapping[Origin, str],
        cache: Optional["_Cache"],
        trust: "TrustStore",
        proxy: Optional[str],
    ) -> None:
        self._network = network
        self._trust = trust
        self._credentials = credentials
        self.proxy = proxy
        self._cached: Any = None
        self._cache = cache
        if cache is not None:
            from hishel.httpx import AsyncCacheTransport

            self._cached = AsyncCacheTransport(next_transport=_below(self), storage=cache.storage, policy=cache.policy)

    async def handle(self, url: str, headers: List[Tuple[bytes, bytes]], timeouts: Mapping[str, float]) -> Answer:
        if self._cache is not None and self._cached is not None and not any(k.lower() == b"range" for k, _ in headers):
            if await self._cache.open():
                import httpx

                request = httpx.Request("GET", url, headers=headers, extensions={"timeout": timeouts})
                response = await self._cached.handle_async_request(request)
                return Answer(
                    response.status_code,
                    response.reason_phrase,
                    response.headers.raw,
                    response.aiter_raw(),
                    response.aclose,
                    bool(response.extensions.get("hishel_from_cache")),
                )
        return _from_core(await self.send_network(_core_request(url, headers, timeouts)))

    async def send_network(self, request: httpcore.Request) -> httpcore.Response:
        url = request.url
        if url.scheme == b"https" or (self.proxy or "").startswith("https:"):
            self._trust.load()
        header = self._credentials.get(_origin_of(url))
        if header is not None:
            request.headers = [(k, v) for k, v in request.headers if k.lower() != b"authorization"]
            request.headers.append((b"Authorization", header.encode("latin-1")))
        try:
            response = await self._network.handle_async_request(request)
        except httpcore.ConnectError as exc:
            if self.proxy is not None:
                exc.vantrel_proxy = mask_url(self.proxy)  # type: ignore[attr-defined]
            raise
        opened = _opened.get()
        if opened is not None:
            opened.append(response)
        return response

    async def aclose(self) -> None:
        # The cache layer's own aclose would close the shared storage; Network closes it once.
        await self._network.aclose()


def _core_request(url: str, headers: List[Tuple[bytes, bytes]], timeouts: Mapping[str, float]) -> httpcore.Request:
    try:
        if not url.isascii() or " " in url:
            url = _ascii_url(url)
        target = httpcore.URL(url.encode("ascii"))
        if target.scheme not in (b"http", b"https") or not target.host:
            raise ValueError("not an absolute http(s) URL")
        # The authority as the URL writes it (brackets of an IPv6 address kept), no default port.
        authority = urllib.parse.urlsplit(url).netloc.rpartition("@")[2].lower()
        default = ":443" if target.scheme == b"https" else ":80"
        if authority.endswith(default):
            authority = authority[: -len(default)]
    except (ValueError, UnicodeError, IndexError) as exc:
        raise _Fail(f"malformed URL {mask_url(url)}: {exc}") from None
    headers = [(b"Host", authority.encode("ascii")), *headers]
    return httpcore.Request(b"GET", target, headers=headers, extensions={"timeout": dict(timeouts)})


def _ascii_url(url: str) -> str:
    """``url`` as it goes on the wire: an international host name in IDNA, other characters
    outside URL syntax (spaces, non-ASCII letters of a file name) percent-encoded as UTF-8."""
    parts = urllib.parse.urlsplit(url)
    netloc = parts.netloc
    if not netloc.isascii():
        userinfo, at, hostport = netloc.rpartition("@")
        host, colon, port = hostport.rpartition(":") if hostport.count(":") == 1 else (hostport, "", "")
        netloc = userinfo + at + host.encode("idna").decode("ascii") + colon + port
    safe = "/%:@!$&'()*+,;=-._~"
    return urllib.parse.urlunsplit(
        (parts.scheme, netloc, urllib.parse.quote(parts.path, safe=safe), urllib.parse.quote(parts.query, safe=safe + "?"), "")
    )


def _below(layers: _Layers) -> Any:
    """The transport under hishel's: httpx's request and answer models over the stack's network."""
    import httpx

    class Below(httpx.AsyncBaseTransport):
        async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
            core = httpcore.Request(
                request.method.encode("ascii"),
                httpcore.URL(
                    scheme=request.url.raw_scheme,
                    host=request.url.raw_host,
                    port=request.url.port,
                    target=request.url.raw_path,
                ),
                headers=request.headers.raw,
                extensions=request.extensions,
            )
            response = await layers.send_network(core)
            return httpx.Response(
                response.status,
                headers=response.headers,
                stream=_CoreStream(response),
                extensions=response.extensions,
            )

    class _CoreStream(httpx.AsyncByteStream):
        def __init__(self, response: httpcore.Response) -> None:
            self._response = response

        async def __aiter__(self) -> AsyncIterator[bytes]:
            async for part in self._response.aiter_stream():
                yield part

        async def aclose(self) -> None:
            await self._response.aclose()

    return Below()


class _Cache:
    """hishel's storage and policy, shared by every transport stack of a session.

    A cache that cannot be used (a directory that cannot be made, a file that is not a
    database, a full disk) is set aside with one warning, and reads go on without it.
    """

    def __init__(self, cache_dir: str) -> None:
        import anyio
        import hishel

        os.makedirs(cache_dir, mode=0o700, exist_ok=True)
        self._path = os.path.join(cache_dir, CACHE_FILE)
        self.storage = hishel.AsyncSqliteStorage(database_path=self._path)
        # A private cache: it belongs to one user, who may keep what their credentials read.
        self.policy = hishel.SpecificationPolicy(cache_options=hishel.CacheOptions(shared=False))
        self._opening = anyio.Lock()
        self.usable = True

    def set_aside(self, error: BaseException) -> None:
        if self.usable:
            logger.warning("HTTP cache %s not used: %s", self._path, error)
        self.usable = False

    async def open(self) -> bool:
        """Connects the storage, with a journal that does not wait for the disk on every commit.

        The storage commits once per entry and once per piece of body; with SQLite's default
        journal each commit waits for the disk, which made a first run several times slower
        than one without a cache.  A write-ahead log with synchronous=NORMAL stays consistent
        after a crash and may only lose the last entries, which for a cache is no loss.
        """
        if self.storage.connection is not None or not self.usable:
            return self.usable
        async with self._opening:
            if self.storage.connection is None and self.usable:
                import sqlite3

                import anysqlite

                connection = None
                try:
                    connection = await anysqlite.connect(self._path)
                    await connection.execute("PRAGMA journal_mode=WAL")
                    await connection.execute("PRAGMA synchronous=NORMAL")
                    await connection.execute("SELECT count(*) FROM sqlite_master")
                except (sqlite3.Error, OSError) as exc:
                    self.set_aside(exc)
                    if connection is not None:
                        await connection.close()
                else:
                    self.storage.connection = connection
        return self.usable


def cache_error(exc: BaseException) -> bool:
    """Whether ``exc`` came from the cache's database (sqlite3 is loaded only with the cache)."""
    sqlite3 = sys.modules.get("sqlite3")
    return sqlite3 is not None and isinstance(exc, sqlite3.Error)


class TrustStore:
    """The certificates to verify servers with, loaded on the first https connection.

    SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's store, else certifi's bundle.
    Loading the system store costs about 30 ms, which a run that reads only http:// URLs
    (an index on the local network, the tests' servers) need not pay.
    """

    def __init__(self) -> None:
        # What ssl.create_default_context() makes, short of loading the certificates.
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        if sys.version_info >= (3, 13):
            self.context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN | ssl.VERIFY_X509_STRICT
        self._loaded = False

    def load(self) -> None:
        if self._loaded:
            return
        cafile = os.environ.get("SSL_CERT_FILE") or None
        capath = os.environ.get("SSL_CERT_DIR") or None
        try:
            if cafile or capath:
                self.context.load_verify_locations(cafile=cafile, capath=capath)
            else:
                self.context.load_default_certs()
                paths = ssl.get_default_verify_paths()
                if not (paths.cafile and os.path.isfile(paths.cafile)) and not (
                    paths.capath and os.path.isdir(paths.capath)
                ):
                    import certifi

                    self.context.load_verify_locations(cafile=certifi.where())
        except (OSError, ssl.SSLError) as exc:
            where = f"SSL_CERT_FILE={cafile}" if cafile else f"SSL_CERT_DIR={capath}"
            raise _Fail(f"cannot load certificates from {where}: {_os_reason(exc)}") from None
        self._loaded = True


class Network:
    """The transport stacks of one session: one direct, one per proxy that a URL goes through.

    Requests go straight to httpcore's pools: the session does itself what a client would
    add (redirects, credentials, decoding).  Which proxy a URL goes through is read from the environment once per session, as curl
    and pip read it: ``<scheme>_proxy``, else ``all_proxy``, unless ``no_proxy`` names the
    host (lower-case names first, then upper-case).
    """

    def __init__(
        self, *, timeout: float, max_connections: int, cache_dir: Optional[str], credentials: Mapping[Origin, str]
    ) -> None:
        self._credentials = credentials
        self._max_connections = max_connections
        self._backend = _Backend()
        self._timeouts = {"connect": timeout, "read": timeout, "write": timeout, "pool": timeout}
        self._trust = TrustStore()
        self._cache: Optional[_Cache] = None
        if cache_dir:
            try:
                self._cache = _Cache(cache_dir)
            except OSError as exc:
                logger.warning("HTTP cache %s not used: %s", cache_dir, exc)
        self._proxies = {name: _environ(f"{name}_proxy") for name in ("http", "https", "all")}
        self._no_proxy = [entry.strip().lower() for entry in _environ("no_proxy").split(",") if entry.strip()]
        self._stacks: Dict[Optional[str], _Layers] = {}

    def proxy_for(self, url: str) -> Optional[str]:
        scheme, host, port = _origin(url)
        proxy = self._proxies.get(scheme) or self._proxies["all"]
        if not proxy or _bypassed(self._no_proxy, host, port):
            return None
        return proxy

    def _pool(self, proxy: Optional[str]) -> Any:
        limits: Dict[str, Any] = {
            "max_connections": self._max_connections,
            "max_keepalive_connections": self._max_connections,
            "network_backend": self._backend,
        }
        if not proxy:
            return httpcore.AsyncConnectionPool(ssl_context=self._trust.context, **limits)
        parts = urllib.parse.urlsplit(proxy)
        scheme = parts.scheme.lower()
        try:
            port = parts.port
        except ValueError as exc:
            raise _Fail(f"proxy {mask_url(proxy)} not usable: {exc}") from None
        if not parts.hostname or scheme not in ("http", "https", "socks5", "socks5h"):
            raise _Fail(f"proxy {mask_url(proxy)} not usable: expected http, https, socks5 or socks5h and a host")
        auth = None
        if parts.username is not None or parts.password is not None:
            user = urllib.parse.unquote(parts.username or "")
            auth = (user.encode("utf-8"), urllib.parse.unquote(parts.password or "").encode("utf-8"))
        address = httpcore.URL(
            scheme=scheme.encode("ascii"),
            host=parts.hostname.encode("idna"),
            port=port,
            target=(parts.path or "/").encode("ascii", "replace"),
        )
        if scheme.startswith("socks"):
            try:
                import socksio  # noqa: F401
            except ImportError:
                raise _Fail(f"proxy {mask_url(proxy)} not usable: SOCKS needs the socksio package") from None
            return httpcore.AsyncSOCKSProxy(proxy_url=address, proxy_auth=auth, ssl_context=self._trust.context, **limits)
        return httpcore.AsyncHTTPProxy(
            proxy_url=address,
            proxy_auth=auth,
            ssl_context=self._trust.context,
            proxy_ssl_context=self._trust.context if scheme == "https" else None,
            **limits,
        )

    def _stack(self, url: str) -> "_Layers":
        proxy = self.proxy_for(url)
        stack = self._stacks.get(proxy)
        if stack is None:
            stack = self._stacks[proxy] = _Layers(self._pool(proxy), self._credentials, self._cache, self._trust, proxy)
        return stack

    async def send(self, url: str, headers: Mapping[str, str]) -> Answer:
        raw = [(b"User-Agent", USER_AGENT.encode()), (b"Accept-Encoding", ACCEPT_ENCODING.encode())]
        if "Accept" not in headers:
            raw.append((b"Accept", b"*/*"))
        raw += [(name.encode("latin-1"), value.encode("latin-1")) for name, value in headers.items()]
        return await self._stack(url).handle(url, raw, self._timeouts)

    def set_cache_aside(self, error: BaseException) -> None:
        if self._cache is not None:
            self._cache.set_aside(error)

    async def aclose(self) -> None:
        stacks, self._stacks = list(self._stacks.values()), {}
        try:
            for stack in stacks:
                await stack.aclose()
        finally:
            if self._cache is not None:
                await self._cache.storage.close()


def _environ(name: str) -> str:
    return os.environ.get(name) or os.environ.get(name.upper()) or ""


def _bypassed(no_proxy: List[str], host: str, port: int) -> bool:
    """Whether a ``no_proxy`` entry names the host: ``*``, the host (with or without its
    port), or a domain it belongs to (``example.org`` and ``.example.org`` both cover
    ``pypi.example.org``)."""
    for entry in no_proxy:
        if entry == "*":
            return True
        name, _, entry_port = entry.rpartition(":") if entry.count(":") == 1 else (entry, "", "")
        if entry_port and entry_port != str(port):
            continue
        name = name.strip("[]").lstrip(".")
        if name and (host == name or host.endswith("." + name)):
            return True
    return False


@contextlib.asynccontextmanager
async def opened(network: Network, url: str, headers: Dict[str, str]) -> AsyncIterator[Answer]:
    """The streamed answer to GET ``url``, with transport errors turned into ``_Retry``/``_Fail``."""
    responses: List[Any] = []
    token = _opened.set(responses)
    try:
        response = await network.send(url, headers)
        responses.append(response)
        yield response
    except HTTP_ERRORS as exc:
        raise _failure(exc, url) from None
    except Exception as exc:
        if not cache_error(exc):
            raise
        # The next attempt goes without the cache.
        network.set_cache_aside(exc)
        raise _Retry(f"HTTP cache failed: {exc}") from None
    finally:
        _opened.reset(token)
        # Closing gives the connection back to the pool (or drops it when the body was left
        # unread); it must happen even when the deadline has just cancelled the call.
        with anyio.move_on_after(1.0, shield=True):
            for response in reversed(responses):
                with contextlib.suppress(Exception):
                    await response.aclose()


def too_large(limit: int) -> _Fail:
    return _Fail(f"answer larger than the limit of {limit} bytes")


async def read_bounded(response: Answer, limit: int) -> bytes:
    """The decoded body, or ``_Fail`` as soon as it passes ``limit`` bytes."""
    encoding = response.headers.get("content-encoding", "").strip().lower()
    decoder = _decoder(encoding)
    declared = response.headers.get("content-length", "").strip()
    if decoder is None and declared.isdigit() and int(declared) > limit:
        raise too_large(limit)
    body = bytearray()
    async for raw in response.aiter_raw():
        body += decoder.feed(raw, limit - len(body)) if decoder is not None else raw
        if len(body) > limit:
            raise too_large(limit)
    if decoder is not None:
        body += decoder.flush()
        if len(body) > limit:
            raise too_large(limit)
    return bytes(body)


class _ZlibDecoder:
    """gzip or deflate, never producing more than asked for per piece of input."""

    def __init__(self, encoding: str) -> None:
        self._encoding = encoding
        self._gzip = encoding in ("gzip", "x-gzip")
        self._z = zlib.decompressobj(16 + zlib.MAX_WBITS if self._gzip else zlib.MAX_WBITS)
        self._started = False

    def feed(self, data: bytes, room: int) -> bytes:
        out = bytearray()
        try:
            while data:
                try:
                    out += self._z.decompress(data, room + 1 - len(out))
                except zlib.error:
                    if self._gzip or self._started:
                        raise
                    # Some servers send raw deflate data under "deflate".
                    self._z = zlib.decompressobj(-zlib.MAX_WBITS)
                    out += self._z.decompress(data, room + 1 - len(out))
                self._started = True
                data = self._z.unconsumed_tail
                if len(out) > room:
                    break
        except zlib.error as exc:
            raise _Fail(f"corrupt {self._encoding} body: {exc}") from None
        return bytes(out)

    def flush(self) -> bytes:
        try:
            return self._z.flush()
        except zlib.error as exc:  # pragma: no cover - flush rarely finds new faults
            raise _Fail(f"corrupt {self._encoding} body: {exc}") from None


class _BrotliDecoder:
    def __init__(self) -> None:
        self._d = _brotli.Decompressor()

    def feed(self, data: bytes, room: int) -> bytes:
        try:
            out = bytearray(self._d.process(data, output_buffer_limit=room + 1))
            while len(out) <= room and not self._d.can_accept_more_data():
                out += self._d.process(b"", output_buffer_limit=room + 1 - len(out))
        except _brotli.error as exc:
            raise _Fail(f"corrupt br body: {exc}") from None
        return bytes(out)

    def flush(self) -> bytes:
        return b""


def _decoder(encoding: str) -> Any:
    if encoding in ("", "identity"):
        return None
    if encoding in ("gzip", "x-gzip", "deflate"):
        return _ZlibDecoder(encoding)
    if encoding == "br" and _HAVE_BROTLI:
        return _BrotliDecoder()
    raise _Fail(f"unsupported content encoding {encoding!r}")


def _chain(exc: BaseException) -> List[BaseException]:
    """``exc`` and what caused it, depth first, into exception groups too (every address tried)."""
    seen: List[BaseException] = []
    pending: List[BaseException] = [exc]
    while pending and len(seen) < 50:
        current = pending.pop(0)
        if any(current is known for known in seen):
            continue
        seen.append(current)
        pending[:0] = [
            *getattr(current, "exceptions", ()),
            *[c for c in (current.__cause__ or current.__context__,) if c is not None],
        ]
    return seen


def _os_reason(exc: BaseException) -> str:
    if isinstance(exc, OSError) and exc.errno and not isinstance(exc, ssl.SSLError):
        return os.strerror(exc.errno)
    return str(exc) or type(exc).__name__


def _failure(exc: Exception, url: str) -> Exception:
    """The reason to report for a transport error, as ``_Retry`` (worth another try) or ``_Fail``."""
    chain = _chain(exc)
    for cause in chain:
        if isinstance(cause, ssl.SSLCertVerificationError):
            detail = cause.verify_message or str(cause)
            if "hostname mismatch" in detail.lower() or "ip address mismatch" in detail.lower():
                return _Fail(f"TLS host name mismatch: {detail}")
            return _Fail(f"TLS certificate verify failed: {detail}")
    for cause in chain:
        if isinstance(cause, ssl.SSLError):
            return _Fail(f"TLS handshake failed: {cause.reason or cause}")
    proxy = getattr(exc, "vantrel_proxy", None)
    if isinstance(exc, httpcore.ProxyError):
        return _Fail(f"proxy refused the request: {exc}")
    if isinstance(exc, httpcore.TimeoutException):
        return _Retry("timed out")
    if isinstance(exc, httpcore.ConnectError):
        # The errno of one attempt ("Connection refused") says more than "all attempts failed".
        os_errors = sorted((c for c in chain if isinstance(c, OSError)), key=lambda c: not c.errno)
        detail = _os_reason(os_errors[0]) if os_errors else (str(exc) or "connection failed")
        if proxy is not None:
            return _Retry(f"cannot connect to proxy {mask_url(proxy)}: {detail}")
        _, host, port = _origin(url)
        return _Retry(f"cannot connect to {host}:{port}: {detail}")
    if isinstance(exc, httpcore.RemoteProtocolError):
        text = str(exc)
        if "disconnected" in text.lower() or text.startswith("peer closed connection"):
            return _Retry(f"connection lost: {text}")
        if text == "Receive buffer too long":  # h11's words for a head without an end
            text = "status line or header section too long"
        return _Fail(f"malformed HTTP answer: {text}")
    if isinstance(exc, (httpcore.ReadError, httpcore.WriteError)):
        return _Retry(f"connection lost: {_os_reason(exc)}")
    return _Fail(str(exc) or type(exc).__name__)
