"""Serve an index tree (the embedded one by default) on 127.0.0.1 as a simple repository.

Every reader (the application's client, pip, uv) reads it as a PEP 691 JSON or PEP 503
HTML simple index with PEP 658/714 metadata files, so that none of them needs a wheel.
Under ``/simple/``:

    /simple/                          project list (JSON or HTML by the Accept header)
    /simple/<name>/                   project page (JSON or HTML by the Accept header)
    /simple/<name>/<file>.metadata    core metadata of <file>

Pages carry an ETag and ``Cache-Control: max-age=0, must-revalidate`` and answer a
matching ``If-None-Match`` with 304, as index servers do; metadata files are immutable.
The server counts the requests it answered and the body bytes it sent (``Counters``), so
that a run's traffic can be read off.

Only files whose metadata the tree holds are listed, so every reader sees the same
releases.  The server speaks HTTP/1.1 with keep-alive and listens with a backlog of
``BACKLOG`` (the standard library's default of 5 drops connections when a client
opens several at once).

    python benchmarks/simple_index_server.py [--port 8000] [--root DIR]
"""

from __future__ import annotations

import argparse
import hashlib
import html
import http.server
import json
import re
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent / "src" / "vantrel_master" / "data" / "index"
BACKLOG = 512
JSON_TYPE = "application/vnd.pypi.simple.v1+json"
HTML_TYPE = "application/vnd.pypi.simple.v1+html"
_SEPARATORS = re.compile(r"[-_.]+")
Page = Dict[str, Any]


def normalize(name: str) -> str:
    return _SEPARATORS.sub("-", name).lower()


class IndexData:
    """The pages of an index tree, filtered to the files with metadata, rendered once."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self._pages: Dict[str, Optional[Page]] = {}
        self._lock = threading.Lock()

    def projects(self) -> List[str]:
        return sorted(p.parent.name for p in self.root.glob("*/index.json"))

    def page(self, project: str) -> Optional[Page]:
        with self._lock:
            if project not in self._pages:
                page = self._load(project)
                if page is not None:
                    page["json"] = json.dumps({k: v for k, v in page.items() if k != "stored"}).encode()
                self._pages[project] = page
            return self._pages[project]

    def stored_name(self, project: str, listed: str) -> Optional[str]:
        """The stored file a listed file name stands for."""
        page = self.page(project)
        return None if page is None else page["stored"].get(listed)

    def _load(self, project: str) -> Optional[Page]:
        path = self.root / project / "index.json"
        if not path.is_file():
            return None
        stored = json.loads(path.read_text(encoding="utf-8"))
        files = []
        names: Dict[str, str] = {}
        for item in stored.get("files", []):
            metadata = item.get("core-metadata")
            if not metadata:
                continue
            filename = listed_name(item["filename"], item.get("version"), project)
            names[filename] = item["filename"]
            entry = {
                "filename": filename,
                "url": filename,
                "hashes": item.get("hashes") or {},
                "requires-python": item.get("requires-python"),
                "yanked": item.get("yanked", False),
                "core-metadata": metadata,
                "data-dist-info-metadata": metadata,
            }
            files.append(entry)
        with_metadata = {item.get("version") for item in stored.get("files", []) if item.get("core-metadata")}
        versions = [v for v in stored.get("versions", []) if v in with_metadata]
        return {
            "meta": {"api-version": "1.1"},
            "name": stored.get("name", project),
            "versions": versions,
            "files": files,
            "stored": names,
        }


def listed_name(filename: str, version: Optional[str], project: str) -> str:
    """The name a stored file is listed under: itself, or a pure-Python wheel's name.

    The tree keeps one file per release.  For a project with compiled code that is a
    wheel for one interpreter and platform, or else a source distribution; installers
    refuse such a wheel for any other target, and build a source distribution to
    read its metadata.  Such a release is listed under a pure-Python wheel's name
    instead, with the same metadata file: every reader then judges the release by
    its metadata alone (the application's client reads the embedded tree the same way:
    its files stand for their releases).  Every reader reads the metadata from the index
    (PEP 658) and downloads nothing for a dry run or a compile.
    """
    if filename.endswith("-none-any.whl") or version is None:
        return filename
    return f"{project.replace('-', '_')}-{version}-py3-none-any.whl"


def project_html(page: Page) -> str:
    links = []
    for item in page["files"]:
        attributes = [f'href="{html.escape(item["url"])}"']
        if item["requires-python"]:
            attributes.append(f'data-requires-python="{html.escape(item["requires-python"])}"')
        if item["yanked"]:
            reason = item["yanked"] if isinstance(item["yanked"], str) else ""
            attributes.append(f'data-yanked="{html.escape(reason)}"')
        digest = item["core-metadata"].get("sha256") if isinstance(item["core-metadata"], dict) else None
        value = f"sha256={digest}" if digest else "true"
        attributes.append(f'data-core-metadata="{value}" data-dist-info-metadata="{value}"')
        links.append(f"<a {' '.join(attributes)}>{html.escape(item['filename'])}</a><br/>")
    return (
        '<!DOCTYPE html>\n<html><head><meta name="pypi:repository-version" content="1.1">'
        f"<title>Links for {html.escape(page['name'])}</title></head><body>\n" + "\n".join(links) + "\n</body></html>\n"
    )


class Counters:
    """Requests answered and body bytes sent, over every connection."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.requests = 0
        self.bytes = 0
        self.not_modified = 0

    def add(self, status: int, size: int) -> None:
        with self.lock:
            self.requests += 1
            self.bytes += size
            self.not_modified += status == 304

    def snapshot(self) -> Tuple[int, int, int]:
        with self.lock:
            return self.requests, self.bytes, self.not_modified


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive: every answer carries its Content-Length
    # The head and the body go out in two writes: without this, the body waits for the
    # client's delayed acknowledgement of the head (40 ms a request on Linux), as no index
    # server in production makes its clients wait.
    disable_nagle_algorithm = True
    data: IndexData
    counters: Counters

    def log_message(self, format: str, *args: object) -> None:
        pass

    def _send(self, status: int, body: bytes, content_type: str, cache: str = "max-age=0, must-revalidate") -> None:
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:32]
        if status == 200 and etag in [t.strip() for t in self.headers.get("If-None-Match", "").split(",")]:
            status, body = 304, b""
        self.send_response(status)
        if status != 304:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if status in (200, 304):
            self.send_header("ETag", etag)
            self.send_header("Cache-Control", cache)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.counters.add(status, len(body))

    def _not_found(self) -> None:
        self._send(404, b"not found\n", "text/plain")

    def _wants_json(self) -> bool:
        accept = self.headers.get("Accept", "")
        return JSON_TYPE in accept or "application/json" in accept

    def do_HEAD(self) -> None:  # noqa: N802 - name fixed by the base class
        self.do_GET()

    def do_GET(self) -> None:  # noqa: N802 - name fixed by the base class
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        if not parts or parts[0] != "simple":
            return self._not_found()
        if len(parts) == 1:
            return self._root()
        project = normalize(parts[1])
        page = self.data.page(project)
        if page is None:
            return self._not_found()
        if len(parts) == 2:
            if self._wants_json():
                return self._send(200, page["json"], JSON_TYPE)
            return self._send(200, project_html(page).encode(), HTML_TYPE)
        if len(parts) == 3 and parts[2].endswith(".metadata"):
            stored = self.data.stored_name(project, parts[2][: -len(".metadata")])
            metadata = self.data.root / project / f"{stored}.metadata"
            if stored is not None and metadata.is_file():
                return self._send(200, metadata.read_bytes(), "application/octet-stream", "max-age=31536000, immutable")
        return self._not_found()

    def _root(self) -> None:
        names = self.data.projects()
        if self._wants_json():
            body = json.dumps({"meta": {"api-version": "1.1"}, "projects": [{"name": n} for n in names]})
            return self._send(200, body.encode(), JSON_TYPE)
        links = "\n".join(f'<a href="{n}/">{n}</a><br/>' for n in names)
        return self._send(200, f"<!DOCTYPE html>\n<html><body>\n{links}\n</body></html>\n".encode(), HTML_TYPE)


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = BACKLOG
    daemon_threads = True

    def handle_error(self, request: object, client_address: object) -> None:
        # A client that closes a kept-alive connection is no error.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)  # type: ignore[arg-type]


def start(root: Path = ROOT, port: int = 0) -> Tuple[Server, threading.Thread, str]:
    """A running server in a background thread, and the URL of its simple index (``server.counters`` counts)."""
    counters = Counters()
    handler = type("BoundHandler", (Handler,), {"data": IndexData(root), "counters": counters})
    server = Server(("127.0.0.1", port), handler)
    server.counters = counters  # type: ignore[attr-defined]
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server, thread, f"http://127.0.0.1:{server.server_address[1]}/simple/"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--root", type=Path, default=ROOT)
    args = parser.parse_args(argv)
    server, thread, url = start(args.root, args.port)
    print(f"serving {args.root} at {url}", file=sys.stderr)
    try:
        thread.join()
    except KeyboardInterrupt:
        server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
