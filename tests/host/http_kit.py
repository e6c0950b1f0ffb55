"""Servers for the HTTP tests, all on 127.0.0.1: a raw-socket origin server that writes
whatever bytes a test scripts (over TLS when given a certificate), and a forward proxy
that tunnels CONNECT and relays absolute-form requests, recording what went through it."""

from __future__ import annotations

import socket
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

MAX_HEAD = 65536


@dataclass
class Seen:
    """One request as the server read it."""

    method: str
    target: str
    headers: Dict[str, str]
    connection: int  # the number of the connection it came on, from 1

    @property
    def path(self) -> str:
        return self.target


class Conn:
    """The server's side of one connection, as handed to a handler."""

    def __init__(self, sock: socket.socket, number: int) -> None:
        self.sock = sock
        self.number = number
        self.buffered = b""

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def read_head(self) -> Optional[Tuple[str, str, Dict[str, str]]]:
        while b"\r\n\r\n" not in self.buffered:
            if len(self.buffered) > MAX_HEAD:
                return None
            try:
                data = self.sock.recv(65536)
            except OSError:
                return None
            if not data:
                return None
            self.buffered += data
        head, self.buffered = self.buffered.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return method, target, headers


# A handler writes the answer to one request; it returns False to close the connection.
Handler = Callable[[Conn, Seen], bool]


def answer(status: int, body: bytes = b"", *headers: str, reason: str = "X") -> bytes:
    """A complete HTTP/1.1 answer with a Content-Length."""
    head = f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n"
    return head.encode() + "".join(h + "\r\n" for h in headers).encode() + b"\r\n" + body


class _Listener:
    def __init__(self) -> None:
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self._socks: List[socket.socket] = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        number = 0
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            number += 1
            with self._lock:
                self._socks.append(sock)
            threading.Thread(target=self._serve_safely, args=(sock, number), daemon=True).start()

    def _serve_safely(self, sock: socket.socket, number: int) -> None:
        try:
            self.serve(sock, number)
        except (OSError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def serve(self, sock: socket.socket, number: int) -> None:  # pragma: no cover - overridden
        raise NotImplementedError

    def close(self) -> None:
        self.listener.close()
        with self._lock:
            socks, self._socks = self._socks, []
        for sock in socks:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


class RawServer(_Listener):
    """Answers each request through ``handlers[path]`` (or ``handlers["*"]``); records them in ``seen``."""

    def __init__(self, handlers: Dict[str, Handler], tls: Optional[ssl.SSLContext] = None, host: str = "127.0.0.1") -> None:
        self.handlers = handlers
        self.tls = tls
        self.seen: List[Seen] = []
        super().__init__()
        self.url = f"{'https' if tls else 'http'}://{host}:{self.port}"

    def serve(self, sock: socket.socket, number: int) -> None:
        if self.tls is not None:
            try:
                sock = self.tls.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                return
        conn = Conn(sock, number)
        while True:
            head = conn.read_head()
            if head is None:
                return
            seen = Seen(head[0], head[1], head[2], number)
            self.seen.append(seen)
            path = urllib.parse.urlsplit(seen.target).path
            handler = self.handlers.get(seen.target) or self.handlers.get(path) or self.handlers.get("*")
            if handler is None:
                conn.send(answer(404, b"", reason="Not Found"))
                continue
            if not handler(conn, seen):
                return

    def paths(self) -> List[str]:
        return [seen.target for seen in self.seen]


def fixed(data: bytes, keep: bool = True) -> Handler:
    """A handler that always sends ``data``."""

    def handle(conn: Conn, seen: Seen) -> bool:
        conn.send(data)
        return keep

    return handle


def stream(head: bytes, body: bytes, piece: int = 65536, pause: float = 0.0) -> Handler:
    """Sends ``head`` then ``body`` in pieces (memoryview slices: no copies), then closes."""

    def handle(conn: Conn, seen: Seen) -> bool:
        conn.send(head)
        view = memoryview(body)
        for start in range(0, len(view), piece):
            conn.sock.sendall(view[start : start + piece])
            if pause:
                time.sleep(pause)
        return False

    return handle


def sequence(*handlers: Handler) -> Handler:
    """Uses the handlers in turn, the last one for every request after."""
    calls = [0]

    def handle(conn: Conn, seen: Seen) -> bool:
        index = min(calls[0], len(handlers) - 1)
        calls[0] += 1
        return handlers[index](conn, seen)

    return handle


@dataclass
class ForwardProxy(_Listener):
    """A forward proxy: tunnels CONNECT, relays absolute-form requests (one per connection)."""

    seen: List[str] = field(default_factory=list)
    credentials: List[Optional[str]] = field(default_factory=list)

    def __post_init__(self) -> None:
        super().__init__()
        self.url = f"http://127.0.0.1:{self.port}"

    def serve(self, sock: socket.socket, number: int) -> None:
        conn = Conn(sock, number)
        head = conn.read_head()
        if head is None:
            return
        method, target, headers = head
        self.seen.append(f"{method} {target}")
        self.credentials.append(headers.get("proxy-authorization"))
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host, int(port)))
            conn.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._pipe(sock, upstream, conn.buffered)
            return
        parts = urllib.parse.urlsplit(target)
        upstream = socket.create_connection((parts.hostname, parts.port or 80))
        path = parts.path + (f"?{parts.query}" if parts.query else "")
        lines = [f"{method} {path} HTTP/1.1"]
        lines += [f"{k}: {v}" for k, v in headers.items() if not k.startswith("proxy-") and k != "connection"]
        lines.append("Connection: close")
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + conn.buffered)
        self._pipe(sock, upstream, b"")

    @staticmethod
    def _pipe(client: socket.socket, upstream: socket.socket, pending: bytes) -> None:
        if pending:
            upstream.sendall(pending)

        def copy(source: socket.socket, target: socket.socket) -> None:
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    target.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    target.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        other = threading.Thread(target=copy, args=(upstream, client), daemon=True)
        other.start()
        copy(client, upstream)
        other.join(10)
        upstream.close()


def free_port() -> int:
    """A port on 127.0.0.1 that nothing listens on (just released)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])
