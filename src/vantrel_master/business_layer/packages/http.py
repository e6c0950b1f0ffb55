"""Reading package indexes over HTTP(S), bounded in size and time.

``HttpSession.get`` is the one way the host reads a URL.  It runs on httpcore (with httpx
under the cache), which runs on anyio and so under asyncio and trio alike, and keeps every answer within bounds chosen
by the caller: at most ``limit`` decoded bytes are ever held (a compressed answer is
decoded piece by piece, so a small gzip bomb costs no more than a plain body), and one
deadline covers connecting, retrying, following redirects and reading the last byte.

What the environment says is honoured the way other packaging tools honour it:
``HTTP_PROXY``/``HTTPS_PROXY``/``ALL_PROXY``/``NO_PROXY``; ``SSL_CERT_FILE``/``SSL_CERT_DIR``,
else the system's certificate store (certifi's bundle where the system has none);
credentials in the URL (``https://user:secret@host/simple/``) or, for a host the URL
gives none for, in the netrc file (``NETRC``, else ``~/.netrc``).  Credentials go to the
host they were given for and to no other, also not through a redirect, and every URL
that reaches a message or a log line goes through ``mask_url`` first.

With a ``cache_dir``, answers are kept in a private HTTP cache there (hishel, honouring
Cache-Control and ETag/Last-Modified): a fresh answer is served without a request, a stale
one is revalidated (a 304 costs no body), and ``HttpAnswer.from_cache`` tells which.  The
cache holds the answers of indexes reached with credentials too, as a browser's does, but
never the credentials: they are added below the cache, and the directory is the user's own
(mode 0700).  Range reads bypass it.

httpcore, httpx and hishel are imported when the first session is made, not with this module:
``mask_url`` is wanted by modules that never read over HTTP.
"""

from __future__ import annotations

import base64
import logging
import os
import random
import urllib.parse
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, Mapping, Optional, Set, Tuple

from .errors import IndexUnreachable

if TYPE_CHECKING:  # pragma: no cover
    from . import http_transport

logger = logging.getLogger("vantrel_master.http")

MAX_REDIRECTS = 10
# Back-off before retry n (n = 1, 2, ...) is about BACKOFF * 2**(n-1), each time drawn at
# random between half and all of it so that clients failed together do not retry together.
BACKOFF = 0.25
# A Retry-After longer than this is cut to it (and the deadline still applies).
MAX_RETRY_AFTER = 10.0

_REDIRECT_STATUSES = frozenset((301, 302, 303, 307, 308))
_ANSWER_STATUSES = frozenset((200, 203, 206, 404, 410))
_RETRY_STATUSES = frozenset((429, 500, 502, 503, 504))


def mask_url(url: str) -> str:
    """``url`` with any password replaced by ``****`` (``https://user:****@host/``)."""
    try:
        parts = urllib.parse.urlsplit(url)
    except ValueError:
        # Not a URL that urllib accepts; still never let "user:secret@" through.
        head, at, tail = url.rpartition("@")
        if not at:
            return url
        scheme, sep, userinfo = head.rpartition("//")
        user, colon, _ = userinfo.partition(":")
        return f"{scheme}{sep}{user + ':****' if colon else '****'}@{tail}"
    if "@" not in parts.netloc:
        return url
    userinfo, _, hostport = parts.netloc.rpartition("@")
    user, colon, _ = userinfo.partition(":")
    # A user name alone is often a token, so it is hidden as a password would be.
    masked = f"{user}:****" if colon else "****"
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{masked}@{hostport}"))


def strip_credentials(url: str) -> Tuple[str, Optional[Tuple[str, str]]]:
    """``url`` without its user information, and the (user, password) it carried."""
    parts = urllib.parse.urlsplit(url)
    if "@" not in parts.netloc:
        return url, None
    userinfo, _, hostport = parts.netloc.rpartition("@")
    user, _, password = userinfo.partition(":")
    clean = urllib.parse.urlunsplit(parts._replace(netloc=hostport))
    return clean, (urllib.parse.unquote(user), urllib.parse.unquote(password))


@dataclass(frozen=True)
class HttpAnswer:
    """One answer, read whole: at most the caller's limit of decoded bytes."""

    url: str  # final URL after redirects, without credentials
    status: int  # 200, 206, 404 or 410; other statuses raise
    headers: Mapping[str, str] = field(repr=False)  # lower-case names
    content: bytes = field(repr=False)
    from_cache: bool = False


class _Retry(Exception):
    """A failure worth another attempt: connection lost or refused, 429, 5xx."""

    def __init__(self, reason: str, retry_after: Optional[float] = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.retry_after = retry_after


class _Fail(Exception):
    """A failure that another attempt would not mend."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


Origin = Tuple[str, str, int]


def _origin(url: str) -> Origin:
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    return scheme, (parts.hostname or "").lower(), parts.port or (443 if scheme == "https" else 80)


class HttpSession:
    """GET requests with a connection pool of ``max_connections``; belongs to one event loop at a time."""

    def __init__(
        self,
        *,
        timeout: float = 30.0,
        cache_dir: Optional[str] = None,
        max_connections: int = 8,
        retries: int = 3,
    ) -> None:
        from . import http_transport  # imports httpcore (httpx and hishel when caching)

        self.timeout = timeout
        self.retries = retries
        self._transport = http_transport
        # Authorization header by origin: learnt from the URLs callers pass (or netrc),
        # applied below the cache so that no credential is ever written to disk.
        self._credentials: Dict[Origin, str] = {}
        # Requests wait here rather than in httpcore's pool, whose queue costs more per waiting
        # request the longer it grows (the read-ahead may start hundreds at once).
        import anyio

        self._slots = anyio.Semaphore(max_connections)
        self._netrc_checked: Set[Origin] = set()
        self._network: "Optional[http_transport.Network]" = None
        # A setting that makes every read fail (unreadable SSL_CERT_FILE, ...) is reported by
        # each read, with the index it concerns, rather than here.
        self._unusable: Optional[str] = None
        try:
            self._network = http_transport.Network(
                timeout=timeout, max_connections=max_connections, cache_dir=cache_dir, credentials=self._credentials
            )
        except _Fail as failure:
            self._unusable = failure.reason

    async def aclose(self) -> None:
        if self._network is not None:
            await self._network.aclose()

    async def get(
        self,
        url: str,
        *,
        accept: Optional[str] = None,
        limit: int,
        byte_range: Optional[Tuple[int, Optional[int]]] = None,
        suffix: Optional[int] = None,
    ) -> HttpAnswer:
        """The answer to GET ``url`` (see the module's documentation for the bounds)."""
        import anyio

        clean, given = strip_credentials(url)
        location = mask_url(url)
        scheme = urllib.parse.urlsplit(clean).scheme.lower()
        if scheme not in ("http", "https"):
            raise IndexUnreachable(location, "not an http(s) URL")
        if self._network is None:
            raise IndexUnreachable(location, self._unusable or "session closed")
        self._learn_credentials(clean, given)
        headers: Dict[str, str] = {}
        if accept:
            headers["Accept"] = accept
        if suffix is not None:
            headers["Range"] = f"bytes=-{suffix}"
        elif byte_range is not None:
            start, end = byte_range
            headers["Range"] = f"bytes={start}-{'' if end is None else end}"
        try:
            with anyio.fail_after(self.timeout):
                return await self._with_retries(clean, headers, limit)
        except TimeoutError:
            raise IndexUnreachable(location, f"timed out after {self.timeout:g} s") from None
        except _Fail as failure:
            raise IndexUnreachable(location, failure.reason) from None

    def _learn_credentials(self, url: str, given: Optional[Tuple[str, str]]) -> None:
        origin = _origin(url)
        if given is not None:
            self._credentials[origin] = _basic(*given)
            return
        if origin in self._credentials or origin in self._netrc_checked:
            return
        self._netrc_checked.add(origin)
        found = _netrc_lookup(origin[1])
        if found is not None:
            self._credentials[origin] = _basic(*found)

    async def _with_retries(self, url: str, headers: Dict[str, str], limit: int) -> HttpAnswer:
        import anyio

        delay = BACKOFF
        attempt = 0
        while True:
            attempt += 1
            try:
                return await self._follow(url, headers, limit)
            except _Retry as failure:
                if attempt > self.retries:
                    tries = f" ({attempt} attempts)" if attempt > 1 else ""
                    raise _Fail(failure.reason + tries) from None
                wait = random.uniform(delay / 2, delay)
                if failure.retry_after is not None:
                    wait = max(wait, min(failure.retry_after, MAX_RETRY_AFTER))
                left = anyio.current_effective_deadline() - anyio.current_time()
                if wait >= left:
                    raise _Fail(f"{failure.reason} (no time left to retry)") from None
                logger.debug("GET %s: %s; retrying in %.2f s", mask_url(url), failure.reason, wait)
                await anyio.sleep(wait)
                delay *= 2

    async def _follow(self, url: str, headers: Dict[str, str], limit: int) -> HttpAnswer:
        current = url
        for _ in range(MAX_REDIRECTS + 1):
            logger.debug("GET %s", current)
            assert self._network is not None
            async with self._slots, self._transport.opened(self._network, current, headers) as response:
                status = response.status_code
                if status in _REDIRECT_STATUSES and "location" in response.headers:
                    current = self._redirect_target(current, response.headers["location"])
                    continue
                if status in _ANSWER_STATUSES:
                    # The page that says "not found" is of no use to anyone here; it is not read.
                    gone = status in (404, 410)
                    content = b"" if gone else await self._transport.read_bounded(response, limit)
                    return HttpAnswer(
                        url=current,
                        status=status,
                        headers=response.headers,
                        content=content,
                        from_cache=response.from_cache,
                    )
                reason = f"HTTP {status} {response.reason_phrase}".rstrip()
                if status in _RETRY_STATUSES:
                    raise _Retry(reason, _retry_after(response.headers.get("retry-after")))
                if status in (401, 403):
                    reason += " (credentials missing or refused)"
                raise _Fail(reason)
        raise _Fail(f"more than {MAX_REDIRECTS} redirects")

    @staticmethod
    def _redirect_target(current: str, location: str) -> str:
        try:
            target, _ = strip_credentials(urllib.parse.urljoin(current, location))
        except ValueError:  # the server's Location is not a URL that can be split
            raise _Fail(f"redirect to a malformed URL refused: {mask_url(location)}") from None
        old, new = urllib.parse.urlsplit(current).scheme.lower(), urllib.parse.urlsplit(target).scheme.lower()
        if new not in ("http", "https"):
            raise _Fail(f"redirect to a {new or 'relative'} URL refused: {mask_url(target)}")
        if old == "https" and new == "http":
            raise _Fail(f"redirect from https to http refused: {target}")
        return target


def _basic(user: str, password: str) -> str:
    token = base64.b64encode(f"{user}:{password}".encode("utf-8")).decode("ascii")
    return f"Basic {token}"


def _netrc_lookup(host: str) -> Optional[Tuple[str, str]]:
    import netrc

    path = os.environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")
    if not os.path.isfile(path):
        return None
    try:
        entry = netrc.netrc(path).authenticators(host)
    except (netrc.NetrcParseError, OSError) as exc:
        # The parser's message quotes the offending line, which may hold a password.
        logger.warning("netrc file %s not used: %s", path, type(exc).__name__)
        return None
    if entry is None:
        return None
    login, _, password = entry
    return login or "", password or ""


def _retry_after(value: Optional[str]) -> Optional[float]:
    if not value:
        return None
    try:
        return max(0.0, float(value))
    except ValueError:
        pass
    from email.utils import parsedate_to_datetime
    import time

    try:
        return max(0.0, parsedate_to_datetime(value).timestamp() - time.time())
    except (TypeError, ValueError, IndexError):
        return None
