"""Fixtures of the host-side tests: indexes on disk and over HTTP, and the packaging switch."""

from __future__ import annotations

import base64
import hashlib
import html
import http.server
import importlib.util
import json
import logging
import socket
import ssl
import threading
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Union

import pytest

from vantrel_master.business_layer.packages import package_cache
from vantrel_master.settings import SettingsManager, embedded_index_path

HAVE_PACKAGING = importlib.util.find_spec("packaging") is not None
EMBEDDED = Path(embedded_index_path())

@pytest.fixture(
    params=[
        pytest.param(True, id="packaging", marks=pytest.mark.skipif(not HAVE_PACKAGING, reason="needs packaging")),
        pytest.param(False, id="fallback"),
    ]
)
def use_packaging(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> bool:
    """Runs the test with and without `packaging`, through the package cache's availability flag
    (the index client requires `packaging`)."""
    value = bool(request.param)
    monkeypatch.setattr(package_cache, "PACKAGING_AVAILABLE", value)
    return value


@pytest.fixture(autouse=True)
def _http_cache_in_tmp(tmp_path_factory: pytest.TempPathFactory, monkeypatch: pytest.MonkeyPatch) -> None:
    """No test writes into the user's HTTP cache: commands started by tests find theirs here."""
    monkeypatch.setenv("VANTREL_HTTP_CACHE_DIR", str(tmp_path_factory.mktemp("http-cache")))


@pytest.fixture(autouse=True)
def _restore_app_logging() -> Iterator[None]:
    """Undoes what a test configured on the application's logger (handlers bound to captured streams)."""
    logger = logging.getLogger("vantrel_master")
    saved = (logger.level, list(logger.handlers), logging.getLogger("vantrel_master.business_layer.dependency_resolver").level)
    yield
    logger.setLevel(saved[0])
    logger.handlers[:] = saved[1]
    logging.getLogger("vantrel_master.business_layer.dependency_resolver").setLevel(saved[2])


def _settings_for(*locations: Union[str, Path], **kwargs: object) -> SettingsManager:
    kwargs.setdefault("use_http_cache", False)
    return SettingsManager([str(loc) for loc in locations], environ={}, **kwargs)  # type: ignore[arg-type]


@pytest.fixture
def settings_for() -> Callable[..., SettingsManager]:
    """Settings that read only the given indexes and ignore the test environment's variables."""
    return _settings_for


class IndexBuilder:
    """Writes a small index tree in the same format as the shipped one."""

    def __init__(self, root: Path) -> None:
        self.root = root
        root.mkdir(parents=True, exist_ok=True)

    def release(
        self,
        name: str,
        version: str,
        requires: List[str] = (),  # type: ignore[assignment]
        *,
        extras: List[str] = (),  # type: ignore[assignment]
        requires_python: Optional[str] = None,
        yanked: bool = False,
        metadata: Optional[bytes] = None,
        write_metadata: bool = True,
        listed_hash: bool = True,
    ) -> Path:
        """Adds one release (a pure-Python wheel) to a project page and writes its metadata."""
        directory = self.root / name
        directory.mkdir(exist_ok=True)
        page_path = directory / "index.json"
        page = json.loads(page_path.read_text()) if page_path.exists() else {"name": name, "versions": [], "files": []}
        filename = f"{name.replace('-', '_')}-{version}-py3-none-any.whl"
        if metadata is None:
            lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
            if requires_python:
                lines.append(f"Requires-Python: {requires_python}")
            lines += [f"Provides-Extra: {e}" for e in extras]
            lines += [f"Requires-Dist: {r}" for r in requires]
            metadata = ("\n".join(lines) + "\n").encode()
        page["versions"].append(version)
        page["files"].append(
            {
                "filename": filename,
                "version": version,
                "requires-python": requires_python,
                "yanked": yanked,
                "core-metadata": {"sha256": hashlib.sha256(metadata).hexdigest()} if listed_hash else True,
            }
        )
        page_path.write_text(json.dumps(page))
        if write_metadata:
            (directory / (filename + ".metadata")).write_bytes(metadata)
        return directory / (filename + ".metadata")

    def page(self, name: str, content: Union[bytes, object]) -> None:
        """Writes a project page verbatim (bytes) or as JSON."""
        directory = self.root / name
        directory.mkdir(exist_ok=True)
        data = content if isinstance(content, bytes) else json.dumps(content).encode()
        (directory / "index.json").write_bytes(data)


@pytest.fixture
def index_builder(tmp_path: Path) -> IndexBuilder:
    return IndexBuilder(tmp_path / "index")


JSON_TYPE = "application/vnd.pypi.simple.v1+json"


def render_html_page(page: dict) -> bytes:
    """The HTML form of a JSON project page (as an index server would render it)."""
    links = []
    for item in page.get("files", []):
        href = item.get("url", item["filename"])
        for name, digest in (item.get("hashes") or {}).items():
            href += f"#{name}={digest}"
            break
        attrs = [f'href="{html.escape(href)}"']
        if item.get("requires-python"):
            attrs.append(f'data-requires-python="{html.escape(item["requires-python"])}"')
        if item.get("yanked"):
            reason = item["yanked"] if isinstance(item["yanked"], str) else ""
            attrs.append(f'data-yanked="{html.escape(reason)}"')
        metadata = item.get("core-metadata")
        if metadata:
            value = "true" if metadata is True else "sha256=" + metadata["sha256"]
            attrs.append(f'data-core-metadata="{value}"')
        links.append(f"<a {' '.join(attrs)}>{html.escape(item['filename'])}</a><br>")
    version = (page.get("meta") or {}).get("api-version", "1.0")
    return (
        f'<!DOCTYPE html><html><head><meta name="pypi:repository-version" content="{version}"></head>'
        f"<body>{''.join(links)}</body></html>"
    ).encode()


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Serves an index directory in the standard layout: ``/<project>/`` is the project page
    (JSON or HTML by the Accept header), files and metadata files lie beside it, and files
    answer range requests.  A path listed in ``statuses`` answers with that status instead."""

    statuses: Dict[str, int] = {}
    requests: List[str] = []
    ranges = True
    html_only = False
    disable_nagle_algorithm = True  # the head and the body go out in two writes
    expected_auth: Optional[str] = None

    def do_GET(self) -> None:  # noqa: N802 - name fixed by the base class
        type(self).requests.append(self.path)
        if self.expected_auth is not None and self.headers.get("Authorization") != self.expected_auth:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="index"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = type(self).statuses.get(self.path)
        if status is not None:
            self.send_error(status)
            return
        local = Path(self.translate_path(self.path))
        if self.path.endswith("/") and (local / "index.json").is_file():
            page = json.loads((local / "index.json").read_text())
            if JSON_TYPE in self.headers.get("Accept", "") and not self.html_only:
                body, kind = json.dumps(page).encode(), JSON_TYPE
            else:
                body, kind = render_html_page(page), "text/html"
            self._answer(200, kind, body)
            return
        wanted = self.headers.get("Range", "")
        if wanted and self.ranges and local.is_file():
            data = local.read_bytes()
            first, _, last = wanted[len("bytes=") :].partition("-")
            if first:
                start, end = int(first), min(len(data) - 1, int(last) if last else len(data) - 1)
            else:
                start, end = max(0, len(data) - int(last)), len(data) - 1
            self._answer(206, "application/octet-stream", data[start : end + 1], {"Content-Range": f"bytes {start}-{end}/{len(data)}"})
            return
        super().do_GET()

    def _answer(self, status: int, kind: str, body: bytes, headers: Optional[Dict[str, str]] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:  # keep test output clean
        pass


class StaticServer:
    """The kit's index server; with ``tls`` it speaks HTTPS, with ``auth`` ("user:password") it
    answers 401 to any request without those credentials."""

    def __init__(
        self, directory: Path, *, ranges: bool = True, html_only: bool = False,
        tls: Optional[ssl.SSLContext] = None, auth: Optional[str] = None,
    ) -> None:
        expected = "Basic " + base64.b64encode(auth.encode()).decode() if auth else None
        handler = type(
            "Handler", (_Handler,),
            {"statuses": {}, "requests": [], "ranges": ranges, "html_only": html_only, "expected_auth": expected},
        )
        self.handler = handler
        self.httpd = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), lambda *a, **k: handler(*a, directory=str(directory), **k)
        )
        if tls is not None:
            self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.daemon_threads = True
        # A client that stops reading (a range it had enough of, a closed session) is not an error here.
        self.httpd.handle_error = lambda request, address: None  # type: ignore[assignment]
        scheme = "https" if tls is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def statuses(self) -> Dict[str, int]:
        return self.handler.statuses  # type: ignore[no-any-return]

    @property
    def requests(self) -> List[str]:
        return self.handler.requests  # type: ignore[no-any-return]

    def close(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def serve() -> Iterator[Callable[[Path], StaticServer]]:
    """Starts static file servers on 127.0.0.1 (ephemeral ports); stops them after the test."""
    servers: List[StaticServer] = []

    def start(directory: Path, **options: Any) -> StaticServer:
        server = StaticServer(directory, **options)
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.close()


@pytest.fixture(scope="module")
def embedded_server() -> Iterator[StaticServer]:
    server = StaticServer(EMBEDDED)
    yield server
    server.close()


@pytest.fixture
def closed_port() -> int:
    """A port on 127.0.0.1 on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


@pytest.fixture
def silent_server() -> Iterator[str]:
    """A server that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted: List[socket.socket] = []
    stop = threading.Event()

    def accept() -> None:
        listener.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
                accepted.append(conn)
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/"
    stop.set()
    thread.join()
    for conn in accepted:
        conn.close()
    listener.close()
