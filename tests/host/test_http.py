"""HttpSession against real servers on 127.0.0.1: TLS made by trustme, a forward proxy,
credentials from the URL and from netrc, a table of hostile answers, and the cache."""

from __future__ import annotations

import asyncio
import base64
import gzip
import logging
import os
import socket
import ssl
import subprocess
import sys
import time
import tracemalloc
import urllib.parse
import zlib
from pathlib import Path
from typing import Any, Awaitable, Callable, Dict, Iterator, List, Optional

import pytest
from hypothesis import given
from hypothesis import strategies as st

from http_kit import (
    Conn,
    ForwardProxy,
    RawServer,
    Seen,
    answer,
    fixed,
    free_port,
    sequence,
    stream,
)
from vantrel_master.business_layer.packages import http
from vantrel_master.business_layer.packages.errors import IndexUnreachable
from vantrel_master.business_layer.packages.http import HttpAnswer, HttpSession, mask_url

trio = pytest.importorskip("trio")
trustme = pytest.importorskip("trustme")

SECRET = "s3cr3t-Pa55"
TOKEN = base64.b64encode(f"alice:{SECRET}".encode()).decode()


@pytest.fixture(params=["asyncio", "uvloop", "trio"])
def backend(request: pytest.FixtureRequest) -> str:
    if request.param == "uvloop":
        pytest.importorskip("uvloop")
    return str(request.param)


@pytest.fixture(autouse=True)
def quiet_environment(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    """No proxy, certificate or netrc setting of the machine running the tests leaks in; retries are quick."""
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("NETRC", str(tmp_path / "no-netrc"))
    monkeypatch.setattr(http, "BACKOFF", 0.01)


@pytest.fixture
def servers() -> Iterator[List[Any]]:
    """Servers started by a test, closed after it."""
    started: List[Any] = []
    yield started
    for server in started:
        server.close()


def start(servers: List[Any], server: Any) -> Any:
    servers.append(server)
    return server


def run(backend: str, main: Callable[[], Awaitable[Any]]) -> Any:
    if backend == "trio":
        return trio.run(main)
    if backend == "uvloop":
        import uvloop

        loop = uvloop.new_event_loop()
        try:
            return loop.run_until_complete(main())
        finally:
            loop.close()
    return asyncio.run(main())  # type: ignore[arg-type]


def fetch(backend: str, url: str, *, limit: int = 1 << 20, session: Optional[Dict[str, Any]] = None, **kwargs: Any) -> HttpAnswer:
    async def main() -> HttpAnswer:
        client = HttpSession(**(session or {}))
        try:
            return await client.get(url, limit=limit, **kwargs)
        finally:
            await client.aclose()

    return run(backend, main)


def failure(backend: str, url: str, **kwargs: Any) -> str:
    with pytest.raises(IndexUnreachable) as caught:
        fetch(backend, url, **kwargs)
    return str(caught.value)


def test_importing_the_module_leaves_httpx_and_hishel_alone() -> None:
    # Modules on the embedded-index path import mask_url from here.
    code = "import sys, vantrel_master.business_layer.packages.http; print(sorted(m for m in sys.modules if m.split('.')[0] in ('httpx', 'hishel', 'httpcore', 'anyio')))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


# --- plain reads ------------------------------------------------------------------------------


def test_get_sends_accept_and_ranges_and_returns_404_as_an_answer(backend: str, servers: List[Any]) -> None:
    server = start(servers, RawServer({
        "/page": fixed(answer(200, b'{"a": 1}', "Content-Type: application/json", "X-Thing: yes")),
        "/part": fixed(answer(206, b"tail", "Content-Range: bytes 6-9/10")),
        "/whole": fixed(answer(200, b"0123456789")),  # ignores Range
        "/gone": fixed(answer(410, b"a long explanation", reason="Gone")),
    }))
    page = fetch(backend, server.url + "/page", accept="application/vnd.pypi.simple.v1+json")
    assert (page.status, page.content, page.headers["x-thing"], page.from_cache) == (200, b'{"a": 1}', "yes", False)
    assert server.seen[0].headers["accept"] == "application/vnd.pypi.simple.v1+json"
    assert fetch(backend, server.url + "/part", suffix=4).content == b"tail"
    assert fetch(backend, server.url + "/whole", byte_range=(2, 5)).content == b"0123456789"
    assert fetch(backend, server.url + "/whole", byte_range=(7, None)).status == 200
    assert [s.headers.get("range") for s in server.seen[1:]] == ["bytes=-4", "bytes=2-5", "bytes=7-"]
    gone = fetch(backend, server.url + "/gone", limit=4)
    assert (gone.status, gone.content) == (410, b"")
    assert fetch(backend, server.url + "/nothing").status == 404


@pytest.mark.parametrize("encoding", ["gzip", "deflate", "br"])
def test_compressed_answers_are_decoded(backend: str, servers: List[Any], encoding: str) -> None:
    body = b"<html>" + b"project page " * 500 + b"</html>"
    if encoding == "br":
        brotli = pytest.importorskip("brotli")
        packed = brotli.compress(body)
    else:
        packed = gzip.compress(body) if encoding == "gzip" else zlib.compress(body)
    server = start(servers, RawServer({"/p": fixed(answer(200, packed, f"Content-Encoding: {encoding}"))}))
    got = fetch(backend, server.url + "/p", limit=len(body))
    assert got.content == body
    assert encoding in server.seen[0].headers["accept-encoding"]


def test_connections_are_reused_and_limited(servers: List[Any]) -> None:
    server = start(servers, RawServer({"*": lambda conn, seen: (conn.send(answer(200, seen.target.encode())), True)[1]}))

    async def main() -> List[bytes]:
        client = HttpSession(max_connections=3)
        try:
            answers = await asyncio.gather(*(client.get(f"{server.url}/{i}", limit=100) for i in range(30)))
            return [a.content for a in answers]
        finally:
            await client.aclose()

    assert asyncio.run(main()) == [f"/{i}".encode() for i in range(30)]
    assert len({seen.connection for seen in server.seen}) <= 3


def test_a_kept_connection_the_server_closed_is_not_reused(
    backend: str, servers: List[Any], caplog: pytest.LogCaptureFixture
) -> None:
    # The answer promises nothing about the connection, then the server drops it while idle:
    # the next read must see that and open a new one, not fail on the dead one and retry.
    server = start(servers, RawServer({"*": lambda conn, seen: (conn.send(answer(200, seen.target.encode())), False)[1]}))

    async def main() -> List[bytes]:
        import anyio

        client = HttpSession()
        try:
            first = await client.get(f"{server.url}/1", limit=100)
            await anyio.sleep(0.2)  # for the server's close to arrive
            second = await client.get(f"{server.url}/2", limit=100)
            return [first.content, second.content]
        finally:
            await client.aclose()

    with caplog.at_level(logging.DEBUG, logger="vantrel_master.http"):
        assert run(backend, main) == [b"/1", b"/2"]
    assert [seen.connection for seen in server.seen] == [1, 2]
    assert not [r for r in caplog.records if "retrying" in r.getMessage()]


def test_spaces_and_non_ascii_letters_go_percent_encoded(backend: str, servers: List[Any]) -> None:
    server = start(servers, RawServer({"*": lambda conn, seen: (conn.send(answer(200, b"ok")), True)[1]}))
    assert fetch(backend, f"{server.url}/files/caf\u00e9 1.0.tar.gz?x=\u00e9&y=%41").content == b"ok"
    assert server.paths() == ["/files/caf%C3%A9%201.0.tar.gz?x=%C3%A9&y=%41"]


def test_not_a_url_and_refused_connection(backend: str) -> None:
    port = free_port()
    assert failure(backend, "ftp://alice:pw@host/x") == "index ftp://alice:****@host/x unreachable: not an http(s) URL"
    message = failure(backend, f"http://127.0.0.1:{port}/simple/")
    assert message == f"index http://127.0.0.1:{port}/simple/ unreachable: cannot connect to 127.0.0.1:{port}: Connection refused (4 attempts)"


# --- TLS ----------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def authority() -> Any:
    return trustme.CA()


def tls_server(servers: List[Any], authority: Any, names: List[str], handlers: Dict[str, Any]) -> RawServer:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    authority.issue_cert(*names).configure_cert(context)
    return start(servers, RawServer(handlers, tls=context))


def trust(monkeypatch: pytest.MonkeyPatch, authority: Any, tmp_path: Path) -> None:
    path = tmp_path / "ca.pem"
    authority.cert_pem.write_to_path(str(path))
    monkeypatch.setenv("SSL_CERT_FILE", str(path))


def test_tls_with_a_trusted_certificate(backend: str, servers: List[Any], authority: Any, monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    server = tls_server(servers, authority, ["127.0.0.1"], {"/simple/": fixed(answer(200, b"ok"))})
    trust(monkeypatch, authority, tmp_path)
    assert fetch(backend, server.url + "/simple/").content == b"ok"


@pytest.mark.parametrize(
    "names, trusted, message",
    [
        (["127.0.0.1"], False, "TLS certificate verify failed: unable to get local issuer certificate"),
        (["files.example.org"], True, "TLS host name mismatch: IP address mismatch, certificate is not valid for '127.0.0.1'."),
    ],
    ids=["untrusted", "wrong-host"],
)
def test_tls_failures_name_the_problem(
    backend: str, servers: List[Any], authority: Any, monkeypatch: pytest.MonkeyPatch, tmp_path: Path,
    names: List[str], trusted: bool, message: str,
) -> None:
    server = tls_server(servers, authority, names, {"*": fixed(answer(200, b"ok"))})
    if trusted:
        trust(monkeypatch, authority, tmp_path)
    assert failure(backend, server.url + "/simple/") == f"index {server.url}/simple/ unreachable: {message}"
    assert len(server.seen) == 0  # no retry: another attempt would fail the same way


def test_self_signed_certificate_and_unreadable_certificate_file(
    backend: str, servers: List[Any], monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(*_write_self_signed(tmp_path))
    server = start(servers, RawServer({"*": fixed(answer(200, b"ok"))}, tls=context))
    message = failure(backend, server.url + "/")
    # OpenSSL 3 writes "self-signed", older releases "self signed".
    assert message.replace("self signed", "self-signed").endswith("TLS certificate verify failed: self-signed certificate")
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing.pem"))
    message = failure(backend, server.url + "/")
    assert message.endswith(f"cannot load certificates from SSL_CERT_FILE={tmp_path / 'missing.pem'}: No such file or directory")


def _write_self_signed(tmp_path: Path) -> "tuple[str, str]":
    """A certificate for 127.0.0.1 signed by its own key."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "self")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = tmp_path / "self.pem", tmp_path / "self.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return str(cert_path), str(key_path)


# --- proxies --------------------------------------------------------------------------------------


def test_requests_go_through_the_proxy_from_the_environment(
    backend: str, servers: List[Any], authority: Any, monkeypatch: pytest.MonkeyPatch, tmp_path: Path,
    caplog: pytest.LogCaptureFixture,
) -> None:
    plain = start(servers, RawServer({"*": fixed(answer(200, b"plain"))}))
    secure = tls_server(servers, authority, ["127.0.0.1"], {"*": fixed(answer(200, b"secure"))})
    proxy = start(servers, ForwardProxy())
    trust(monkeypatch, authority, tmp_path)
    monkeypatch.setenv("HTTP_PROXY", proxy.url.replace("//", f"//proxyuser:{SECRET}@"))
    monkeypatch.setenv("https_proxy", proxy.url)
    caplog.set_level(logging.DEBUG)
    assert fetch(backend, plain.url + "/simple/a/").content == b"plain"
    assert fetch(backend, secure.url + "/simple/b/").content == b"secure"
    assert proxy.seen == [f"GET {plain.url}/simple/a/", f"CONNECT 127.0.0.1:{secure.port}"]
    proxy_token = base64.b64encode(f"proxyuser:{SECRET}".encode()).decode()
    assert proxy.credentials == [f"Basic {proxy_token}", None]
    assert [s.target for s in plain.seen + secure.seen] == ["/simple/a/", "/simple/b/"]
    # The proxy's credentials go to the proxy only.
    assert "proxy-authorization" not in plain.seen[0].headers
    assert SECRET not in caplog.text and proxy_token not in caplog.text


def test_no_proxy_bypasses_the_proxy(backend: str, servers: List[Any], monkeypatch: pytest.MonkeyPatch) -> None:
    server = start(servers, RawServer({"*": fixed(answer(200, b"direct"))}))
    proxy = start(servers, ForwardProxy())
    monkeypatch.setenv("ALL_PROXY", proxy.url)
    monkeypatch.setenv("NO_PROXY", "localhost,127.0.0.1")
    assert fetch(backend, server.url + "/x").content == b"direct"
    assert proxy.seen == []


@pytest.mark.parametrize(
    "no_proxy, host, port, bypassed",
    [
        ("*", "pypi.example.org", 443, True),
        ("example.org", "pypi.example.org", 443, True),
        (".example.org", "pypi.example.org", 443, True),
        ("example.org", "example.org", 443, True),
        ("example.org", "badexample.org", 443, False),
        ("other.org, pypi.example.org:8443", "pypi.example.org", 8443, True),
        ("pypi.example.org:8443", "pypi.example.org", 443, False),
        ("[::1]", "::1", 80, True),
        ("", "pypi.example.org", 443, False),
    ],
)
def test_no_proxy_entries(no_proxy: str, host: str, port: int, bypassed: bool) -> None:
    from vantrel_master.business_layer.packages.http_transport import _bypassed

    entries = [e.strip().lower() for e in no_proxy.split(",") if e.strip()]
    assert _bypassed(entries, host, port) is bypassed


def test_a_dead_proxy_is_named_and_its_password_masked(backend: str, monkeypatch: pytest.MonkeyPatch) -> None:
    port = free_port()
    monkeypatch.setenv("HTTP_PROXY", f"http://proxyuser:{SECRET}@127.0.0.1:{port}")
    message = failure(backend, "http://127.0.0.1:9/simple/")
    assert message == f"index http://127.0.0.1:9/simple/ unreachable: cannot connect to proxy http://proxyuser:****@127.0.0.1:{port}: Connection refused (4 attempts)"
    assert SECRET not in message


# --- credentials -----------------------------------------------------------------------------------


def test_credentials_from_the_url_go_to_their_host_only(
    backend: str, servers: List[Any], caplog: pytest.LogCaptureFixture
) -> None:
    elsewhere = start(servers, RawServer({"*": fixed(answer(200, b"files"))}, host="localhost"))
    index = start(servers, RawServer({
        "/simple/": fixed(answer(200, b"index")),
        "/moved/": fixed(answer(302, b"", "Location: /simple/")),
        "/away": fixed(answer(302, b"", f"Location: {elsewhere.url}/files")),
        "/private": fixed(answer(401, b"", 'WWW-Authenticate: Basic realm="x"', reason="Unauthorized")),
    }))
    caplog.set_level(logging.DEBUG)
    url = index.url.replace("//", f"//alice:{SECRET}@")
    assert fetch(backend, url + "/moved/").content == b"index"
    assert fetch(backend, url + "/away").content == b"files"
    assert [s.headers.get("authorization") for s in index.seen] == [f"Basic {TOKEN}"] * 3
    assert [s.headers.get("authorization") for s in elsewhere.seen] == [None]
    message = failure(backend, url + "/private")
    assert message == f"index {index.url.replace('//', '//alice:****@')}/private unreachable: HTTP 401 Unauthorized (credentials missing or refused)"
    assert SECRET not in caplog.text and TOKEN not in caplog.text


def test_credentials_from_netrc(backend: str, servers: List[Any], monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    index = start(servers, RawServer({"*": fixed(answer(200, b"index"))}))
    netrc = tmp_path / "netrc"
    netrc.write_text(f"machine 127.0.0.1\n  login alice\n  password {SECRET}\n")
    monkeypatch.setenv("NETRC", str(netrc))
    fetch(backend, index.url + "/simple/")
    # A password in the URL wins over the netrc file.
    fetch(backend, index.url.replace("//", "//bob:pw@") + "/simple/")
    assert [s.headers.get("authorization") for s in index.seen] == [
        f"Basic {TOKEN}", "Basic " + base64.b64encode(b"bob:pw").decode()
    ]


@pytest.mark.parametrize(
    "url, masked",
    [
        ("https://alice:secret@host/simple/", "https://alice:****@host/simple/"),
        ("https://token@host/simple/", "https://****@host/simple/"),
        ("https://host:8443/simple/", "https://host:8443/simple/"),
        ("/srv/index", "/srv/index"),
        ("https://a:b@[::1/x", "https://a:****@[::1/x"),  # not a URL urllib accepts
    ],
)
def test_mask_url(url: str, masked: str) -> None:
    assert mask_url(url) == masked


@given(user=st.text(min_size=1), password=st.text(min_size=4), host=st.sampled_from(["h", "127.0.0.1:8080", "[::1]"]))
def test_mask_url_never_shows_the_password(user: str, password: str, host: str) -> None:
    quoted_user = urllib.parse.quote(user, safe="")
    url = f"https://{quoted_user}:{urllib.parse.quote(password, safe='')}@{host}/simple/"
    assert mask_url(url) == f"https://{quoted_user}:****@{host}/simple/"


# --- hostile answers ----------------------------------------------------------------------------------

BIG = 48 << 20  # bytes the server offers; the limit is far below
LIMIT = 1 << 20
ZEROS = bytes(BIG)
BOMB = gzip.compress(ZEROS, 9)


def _continue_then(conn: Conn, seen: Seen) -> bool:
    conn.send(b"HTTP/1.1 100 Continue\r\n\r\n" + answer(200, seen.target.encode()))
    return True


def _trickle(conn: Conn, seen: Seen) -> bool:
    conn.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
    for _ in range(400):
        conn.send(b"x")
        time.sleep(0.01)
    return False


def _silent(conn: Conn, seen: Seen) -> bool:
    time.sleep(3)
    return False


HOSTILE = [
    # id, handlers, path, expected message end (None: the answer succeeds)
    ("100-continue", {"*": lambda conn, seen: (conn.send(b"HTTP/1.1 100 Continue\r\n\r\n" + answer(200, b"fine")), True)[1]}, "/x", None),
    ("silent", {"*": _silent}, "/x", "timed out after 1 s"),
    ("content-length-abc", {"*": fixed(b"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello", False)}, "/x", "malformed HTTP answer: bad Content-Length"),
    ("chunk-size-zz", {"*": fixed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", False)}, "/x", "malformed HTTP answer: illegal chunk header"),
    ("endless-status-line", {"*": stream(b"HTTP/1.1 200 ", b"O" * (4 << 20))}, "/x", "malformed HTTP answer: status line or header section too long"),
    ("huge-declared-body", {"*": stream(f"HTTP/1.1 200 OK\r\nContent-Length: {BIG}\r\n\r\n".encode(), ZEROS)}, "/x", f"answer larger than the limit of {LIMIT} bytes"),
    ("huge-body-until-close", {"*": stream(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", ZEROS)}, "/x", f"answer larger than the limit of {LIMIT} bytes"),
    ("gzip-bomb", {"*": stream(f"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: {len(BOMB)}\r\n\r\n".encode(), BOMB)}, "/x", f"answer larger than the limit of {LIMIT} bytes"),
    ("corrupt-gzip", {"*": fixed(answer(200, b"not gzip at all", "Content-Encoding: gzip"))}, "/x", "corrupt gzip body: Error -3 while decompressing data: incorrect header check"),
    ("slow-body", {"*": _trickle}, "/x", "timed out after 1 s"),
    ("redirect-loop", {"*": fixed(answer(302, b"", "Location: /again"))}, "/x", "more than 10 redirects"),
    ("redirect-to-a-malformed-url", {"*": fixed(answer(302, b"", "Location: http://u:pw@[bad/"))}, "/x", "redirect to a malformed URL refused: http://u:****@[bad/"),
    ("401", {"*": fixed(answer(401, b"", reason="Unauthorized"))}, "/x", "HTTP 401 Unauthorized (credentials missing or refused)"),
    ("429-then-success", {"*": sequence(fixed(answer(429, b"", "Retry-After: 0", reason="Too Many Requests")), fixed(answer(200, b"fine")))}, "/x", None),
    ("500-always", {"*": fixed(answer(500, b"", reason="Internal Server Error"))}, "/x", "HTTP 500 Internal Server Error (3 attempts)"),
    ("truncated-body", {"*": fixed(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", False)}, "/x", "connection lost: peer closed connection without sending complete message body"),
    ("connection-dropped-then-success", {"*": sequence(fixed(b"", False), fixed(answer(200, b"fine")))}, "/x", None),
]


@pytest.mark.parametrize("handlers, path, expected", [row[1:] for row in HOSTILE], ids=[row[0] for row in HOSTILE])
def test_hostile_answers(backend: str, servers: List[Any], handlers: Dict[str, Any], path: str, expected: Optional[str]) -> None:
    server = start(servers, RawServer(handlers))
    deadline = 1.0
    tracemalloc.start()
    began = time.monotonic()
    try:
        if expected is None:
            got = fetch(backend, server.url + path, limit=LIMIT, session={"timeout": deadline, "retries": 2})
            assert got.content == b"fine"
        else:
            message = failure(backend, server.url + path, limit=LIMIT, session={"timeout": deadline, "retries": 2})
            assert message.startswith(f"index {server.url}{path} unreachable: {expected}")
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
        elapsed = time.monotonic() - began
    # Bounded memory: a few times the limit, far from what the server offered.  uvloop (libuv)
    # reads up to 32 buffers from a socket per wake-up before the reader can pause it, so a
    # server that floods the connection costs a few megabytes more there, whatever the limit.
    assert peak < 4 * LIMIT + (12 << 20 if backend == "uvloop" else 0) < BIG // 2
    # Bounded time: the deadline, plus a wide margin for starting and closing the session on
    # a busy machine (the fault this guards against took minutes).
    assert elapsed < deadline + 5.0


def test_an_interim_answer_does_not_leave_the_real_one_for_the_next_request(servers: List[Any]) -> None:
    server = start(servers, RawServer({"*": _continue_then}))

    async def main() -> List[HttpAnswer]:
        client = HttpSession(max_connections=1)
        try:
            return [await client.get(f"{server.url}/{n}", limit=100) for n in ("a", "b", "c")]
        finally:
            await client.aclose()

    answers = asyncio.run(main())
    assert [(a.status, a.content) for a in answers] == [(200, b"/a"), (200, b"/b"), (200, b"/c")]
    assert {s.connection for s in server.seen} == {1}


def test_redirect_from_https_to_http_is_refused(
    backend: str, servers: List[Any], authority: Any, monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    plain = start(servers, RawServer({"*": fixed(answer(200, b"downgraded"))}))
    secure = tls_server(servers, authority, ["127.0.0.1"], {"*": fixed(answer(301, b"", f"Location: {plain.url}/simple/"))})
    trust(monkeypatch, authority, tmp_path)
    message = failure(backend, secure.url + "/simple/")
    assert message == f"index {secure.url}/simple/ unreachable: redirect from https to http refused: {plain.url}/simple/"
    assert plain.seen == []


def test_retry_after_beyond_the_deadline_fails_at_once(backend: str, servers: List[Any]) -> None:
    server = start(servers, RawServer({"*": fixed(answer(503, b"", "Retry-After: 3600", reason="Service Unavailable"))}))
    message = failure(backend, server.url + "/x", session={"timeout": 5})
    assert message.endswith("HTTP 503 Service Unavailable (no time left to retry)")
    assert len(server.seen) == 1


# --- the cache -------------------------------------------------------------------------------------


def _etag(*headers: str) -> Any:
    def handle(conn: Conn, seen: Seen) -> bool:
        if seen.headers.get("if-none-match") == '"v1"':
            conn.send(b'HTTP/1.1 304 Not Modified\r\nETag: "v1"\r\n\r\n')
        else:
            conn.send(answer(200, b"page v1", 'ETag: "v1"', *headers))
        return True

    return handle


@pytest.mark.parametrize("headers", [["Cache-Control: max-age=0"], []], ids=["max-age-0", "no-cache-control"])
def test_second_run_revalidates_with_the_etag(backend: str, servers: List[Any], tmp_path: Path, headers: List[str]) -> None:
    server = start(servers, RawServer({"*": _etag(*headers)}))
    cached = {"cache_dir": str(tmp_path / "cache")}
    first = fetch(backend, server.url + "/simple/a/", session=cached)
    second = fetch(backend, server.url + "/simple/a/", session=cached)
    assert (first.content, first.from_cache) == (b"page v1", False)
    assert (second.content, second.from_cache) == (b"page v1", True)
    assert [s.headers.get("if-none-match") for s in server.seen] == [None, '"v1"']


def test_fresh_answers_come_from_the_cache_without_a_request(backend: str, servers: List[Any], tmp_path: Path) -> None:
    body = b"fresh " * 1000
    server = start(servers, RawServer({"*": fixed(answer(200, gzip.compress(body), "Cache-Control: max-age=600", "Content-Encoding: gzip"))}))
    cached = {"cache_dir": str(tmp_path / "cache")}
    answers = [fetch(backend, server.url + "/simple/a/", session=cached) for _ in range(2)]
    assert [(a.content, a.from_cache) for a in answers] == [(body, False), (body, True)]
    assert len(server.seen) == 1
    # Without a cache directory, every run downloads.
    assert not fetch(backend, server.url + "/simple/a/").from_cache
    assert len(server.seen) == 2
    # A range read is never answered from (or stored in) the cache.
    fetch(backend, server.url + "/simple/a/", session=cached, suffix=10)
    assert len(server.seen) == 3


def test_a_range_read_leaves_the_cache_alone(backend: str, servers: List[Any], tmp_path: Path) -> None:
    server = start(servers, RawServer({"*": fixed(answer(206, b"tail", "Content-Range: bytes 6-9/10", "Cache-Control: max-age=600"))}))
    cache = tmp_path / "cache"
    assert fetch(backend, server.url + "/f.whl", session={"cache_dir": str(cache)}, suffix=4).content == b"tail"
    # The request says "Range" as every client does; the cache is not even opened for it.
    assert not (cache / "http-cache.sqlite").exists()


def test_the_cache_holds_no_credentials(backend: str, servers: List[Any], tmp_path: Path) -> None:
    server = start(servers, RawServer({"*": fixed(answer(200, b"private page", "Cache-Control: max-age=600"))}))
    cache = tmp_path / "cache"
    url = server.url.replace("//", f"//alice:{SECRET}@") + "/simple/a/"
    assert fetch(backend, url, session={"cache_dir": str(cache)}).content == b"private page"
    assert fetch(backend, url, session={"cache_dir": str(cache)}).from_cache
    stored = b"".join(p.read_bytes() for p in cache.iterdir())
    assert b"private page" in stored
    assert SECRET.encode() not in stored and TOKEN.encode() not in stored
    assert cache.stat().st_mode & 0o077 == 0


@pytest.mark.parametrize("spoil", ["file-in-the-way", "not-a-database"])
def test_an_unusable_cache_is_set_aside_with_a_warning(
    backend: str, servers: List[Any], tmp_path: Path, caplog: pytest.LogCaptureFixture, spoil: str
) -> None:
    server = start(servers, RawServer({"*": fixed(answer(200, b"page", "Cache-Control: max-age=600"))}))
    cache = tmp_path / "cache"
    if spoil == "file-in-the-way":
        cache.write_text("a file where the directory should be")
    else:
        cache.mkdir()
        (cache / "http-cache.sqlite").write_bytes(b"this is not a database, just sixteen-odd bytes " * 100)
    answers = [fetch(backend, server.url + "/simple/a/", session={"cache_dir": str(cache)}) for _ in range(2)]
    assert [(a.content, a.from_cache) for a in answers] == [(b"page", False)] * 2
    assert len(server.seen) == 2
    assert "HTTP cache" in caplog.text and "not used" in caplog.text
