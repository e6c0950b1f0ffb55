"""The small HTTP/1.1 client against a scripted server on 127.0.0.1."""

from __future__ import annotations

import asyncio
import socket
import threading
from typing import Callable, Dict, Iterator, List, Tuple

import pytest

from vantrel_master.business_layer.packages.http_client import HttpClient, HttpFailure

# path -> (raw answer, close the connection after it)
Script = Dict[str, Tuple[bytes, bool]]


class ScriptedServer:
    """Answers each request with the raw bytes scripted for its path; records (connection, path)."""

    def __init__(self, script: Script) -> None:
        self.script = script
        self.seen: List[Tuple[int, str]] = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.threads: List[threading.Thread] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        number = 0
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            number += 1
            thread = threading.Thread(target=self._serve, args=(conn, number), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _serve(self, conn: socket.socket, number: int) -> None:
        with conn:
            buffered = b""
            while True:
                while b"\r\n\r\n" not in buffered:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffered += data
                head, buffered = buffered.split(b"\r\n\r\n", 1)
                path = head.split(b" ")[1].decode()
                self.seen.append((number, path))
                answer, close = self.script[path]
                conn.sendall(answer)
                if close:
                    return

    def close(self) -> None:
        self.listener.close()


@pytest.fixture
def scripted() -> Iterator[Callable[[Script], ScriptedServer]]:
    servers: List[ScriptedServer] = []

    def start(script: Script) -> ScriptedServer:
        servers.append(ScriptedServer(script))
        return servers[-1]

    yield start
    for server in servers:
        server.close()


def fetch(client: HttpClient, urls: List[str]) -> List[Tuple[int, bytes]]:
    async def main() -> List[Tuple[int, bytes]]:
        try:
            answers = []
            for url in urls:
                response = await client.get(url)
                answers.append((response.status, response.body))
            return answers
        finally:
            await client.aclose()

    return asyncio.run(main())


def ok(body: bytes, *headers: str) -> bytes:
    return b"HTTP/1.1 200 OK\r\n" + "".join(h + "\r\n" for h in headers).encode() + b"\r\n" + body


@pytest.mark.parametrize(
    "answer, close",
    [
        (ok(b"hello", "Content-Length: 5"), False),
        (ok(b"2\r\nhe\r\n3;ext=1\r\nllo\r\n0\r\nX-Trailer: 1\r\n\r\n", "Transfer-Encoding: chunked"), False),
        (ok(b"hello", "Connection: close"), True),  # no length: the body ends with the connection
        (b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", True),
    ],
    ids=["content-length", "chunked", "until-close", "http-1.0"],
)
def test_bodies(answer: bytes, close: bool, scripted: Callable[[Script], ScriptedServer]) -> None:
    server = scripted({"/a": (answer, close)})
    assert fetch(HttpClient(), [server.url + "/a"] * 2) == [(200, b"hello")] * 2
    connections = [number for number, _ in server.seen]
    # A kept-alive connection serves the second request; otherwise each gets its own.
    assert connections == ([1, 2] if close else [1, 1])


def test_redirects_and_statuses(scripted: Callable[[Script], ScriptedServer]) -> None:
    server = scripted(
        {
            "/old": (b"HTTP/1.1 301 Moved\r\nLocation: /new?x=1\r\nContent-Length: 0\r\n\r\n", False),
            "/new?x=1": (ok(b"moved", "Content-Length: 5"), False),
            "/gone": (b"HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n", False),
            "/loop": (b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n", False),
        }
    )
    assert fetch(HttpClient(), [server.url + "/old", server.url + "/gone"]) == [(200, b"moved"), (404, b"no\n")]
    with pytest.raises(HttpFailure, match="redirects"):
        fetch(HttpClient(), [server.url + "/loop"])


def test_a_kept_alive_connection_closed_by_the_server_is_replaced(scripted: Callable[[Script], ScriptedServer]) -> None:
    # The server says nothing about closing, then closes: the client's next request on
    # that connection fails, and goes again on a new one.
    server = scripted({"/a": (ok(b"x", "Content-Length: 1"), True)})
    assert fetch(HttpClient(), [server.url + "/a"] * 3) == [(200, b"x")] * 3
    assert [number for number, _ in server.seen] == [1, 2, 3]


def test_connections_are_limited_and_reused(scripted: Callable[[Script], ScriptedServer]) -> None:
    server = scripted({f"/{i}": (ok(str(i).encode(), f"Content-Length: {len(str(i))}"), False) for i in range(40)})

    async def main() -> List[bytes]:
        client = HttpClient(limit=3)
        try:
            responses = await asyncio.gather(*(client.get(f"{server.url}/{i}") for i in range(40)))
            return [r.body for r in responses]
        finally:
            await client.aclose()

    assert asyncio.run(main()) == [str(i).encode() for i in range(40)]
    assert len({number for number, _ in server.seen}) <= 3


@pytest.mark.parametrize(
    "answer, message",
    [
        (b"garbage\r\n\r\n", "not an HTTP answer"),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "connection to 127.0.0.1:"),
    ],
)
def test_broken_answers(answer: bytes, message: str, scripted: Callable[[Script], ScriptedServer]) -> None:
    server = scripted({"/a": (answer, True)})
    with pytest.raises(HttpFailure, match=message):
        fetch(HttpClient(), [server.url + "/a"])


def test_refused_connection_and_timeout(closed_port: int, silent_server: str) -> None:
    with pytest.raises(HttpFailure, match=f"^cannot connect to 127.0.0.1:{closed_port}: Connection refused$"):
        fetch(HttpClient(), [f"http://127.0.0.1:{closed_port}/"])
    with pytest.raises(asyncio.TimeoutError):
        fetch(HttpClient(timeout=0.3), [silent_server + "x"])
