"""The index client against index servers that follow the standard repository API.

Two servers, both on 127.0.0.1 and started here: pypiserver (installed from the registry: HTML
pages, files served with range requests, no metadata files) and the test kit's own server
(JSON or HTML pages by the Accept header, metadata files beside the files).  They serve
wheels and sdists made from the embedded index's metadata, so that the default request set
resolves from each of them as from the embedded index, through every way the client has of
reading metadata: metadata files, the METADATA inside a wheel read by ranges, and the PKG-INFO
of an sdist.
"""

from __future__ import annotations

import asyncio
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

from dist_kit import StandardIndex, make_sdist, make_wheel, metadata_text, sdist_metadata

resolver_module = pytest.importorskip("vantrel_master.business_layer.dependency_resolver")

from vantrel_master import demo  # noqa: E402
from packaging.requirements import Requirement  # noqa: E402
from vantrel_master.business_layer.packages import errors  # noqa: E402
from vantrel_master.business_layer.packages.package_index_client import PackageIndexClient  # noqa: E402
from vantrel_master.settings import SettingsManager, embedded_index_path  # noqa: E402

EMBEDDED = Path(embedded_index_path())
TARGET = "3.12"
# Served as sdists (PKG-INFO of Metadata-Version 2.2), the others as wheels.
AS_SDIST = {"idna", "blinker", "iniconfig"}


def _settings(*locations: str, **options: Any) -> SettingsManager:
    options.setdefault("python_version", TARGET)
    options.setdefault("use_installed", False)
    options.setdefault("use_http_cache", False)
    return SettingsManager(list(locations), environ={}, **options)


def _resolve(settings: SettingsManager, requests: List[Tuple[str, str, List[str]]]) -> Any:
    async def main() -> Any:
        resolver = resolver_module.DependencyResolver(settings)
        try:
            return await resolver.resolve([resolver_module.PackageSpec(n, v, e) for n, v, e in requests])
        finally:
            await resolver.client.aclose()

    return asyncio.run(main())


def _summary(result: Any) -> Tuple[Any, ...]:
    packages = sorted((p.spec.name, p.spec.version, tuple(sorted(p.source))) for p in result.packages)
    return packages, result.conflicts, result.errors


def _pinned(text: str) -> Tuple[str, str, List[str]]:
    """(name, version, extras) of a NAME[EXTRAS]==VERSION request."""
    requirement = Requirement(text)
    (specifier,) = requirement.specifier
    return requirement.name, specifier.version, sorted(requirement.extras)


DEFAULT = [_pinned(text) for text in demo.DEFAULT_REQUESTS]


@pytest.fixture(scope="module")
def embedded_result() -> Any:
    return _resolve(_settings(str(EMBEDDED)), [(n, v, e) for n, v, e in DEFAULT])


@pytest.fixture(scope="module")
def served_files(embedded_result: Any, tmp_path_factory: pytest.TempPathFactory) -> Dict[str, List[Tuple[str, str, bytes, bytes]]]:
    """(version, filename, file, metadata) per project: every release with stored metadata of the
    projects the default set touches, made into a wheel (tags that fit any CPython 3) or an sdist."""
    projects = {p.spec.name for p in embedded_result.packages} | {c["package"] for c in embedded_result.conflicts}
    made: Dict[str, List[Tuple[str, str, bytes, bytes]]] = {}
    for name in sorted(projects):
        project = name.lower().replace("_", "-").replace(".", "-")
        page = json.loads((EMBEDDED / project / "index.json").read_text())
        for item in page["files"]:
            if not item["core-metadata"]:
                continue
            meta = (EMBEDDED / project / (item["filename"] + ".metadata")).read_bytes()
            version = item["version"]
            if project in AS_SDIST:
                filename = f"{project}-{version}.tar.gz"
                content = make_sdist(sdist_metadata(meta), filename)
            else:
                filename = f"{project.replace('-', '_')}-{version}-py3-none-any.whl"
                content = make_wheel(meta, filename, padding=80 << 10)
            made.setdefault(project, []).append((version, filename, content, meta))
    return made


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


@pytest.fixture(scope="module")
def pypiserver(served_files: Dict[str, List[Tuple[str, str, bytes, bytes]]], tmp_path_factory: pytest.TempPathFactory) -> Iterator[Tuple[str, Path]]:
    """pypiserver serving the files from one flat directory; yields its URL and its log."""
    pytest.importorskip("pypiserver")
    packages = tmp_path_factory.mktemp("pypiserver-packages")
    for files in served_files.values():
        for _, filename, content, _ in files:
            (packages / filename).write_bytes(content)
    port = _free_port()
    log = packages.parent / "pypiserver.log"
    with open(log, "wb") as stream:
        process = subprocess.Popen(
            [sys.executable, "-m", "pypiserver", "run", "-i", "127.0.0.1", "-p", str(port), "-a", ".", "-P", ".",
             "--disable-fallback", "--hash-algo", "sha256", "-v", str(packages)],
            stdout=stream, stderr=subprocess.STDOUT,
        )
    url = f"http://127.0.0.1:{port}/simple/"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                with urllib.request.urlopen(url, timeout=5):
                    break
            except OSError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("pypiserver did not start: " + log.read_text(errors="replace")[-2000:])
                time.sleep(0.2)
        yield url, log
    finally:
        process.terminate()
        process.wait(timeout=30)


@pytest.fixture(scope="module")
def kit_index(served_files: Dict[str, List[Tuple[str, str, bytes, bytes]]], tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The same files in the standard layout, each wheel with its metadata file."""
    index = StandardIndex(tmp_path_factory.mktemp("kit-index"))
    for project, files in served_files.items():
        for version, filename, content, meta in files:
            index.add(project, version, filename, content, metadata=meta if filename.endswith(".whl") else None)
    return index.root


def test_default_requests_resolve_from_pypiserver_as_from_the_embedded_index(
    embedded_result: Any, pypiserver: Tuple[str, Path]
) -> None:
    url, log = pypiserver
    result = _resolve(_settings(url), [(n, v, e) for n, v, e in DEFAULT])
    assert _summary(result) == _summary(embedded_result)
    assert result.conflicts  # the pin below what requests asks for stays a first-wins conflict
    # The wheels' METADATA was read by ranges: the tail, then the member alone.
    assert " 206 " in log.read_text(errors="replace")


def test_default_requests_resolve_from_the_kit_server_through_metadata_files(
    embedded_result: Any, kit_index: Path, serve: Callable[..., Any]
) -> None:
    server = serve(kit_index)
    result = _resolve(_settings(server.url), [(n, v, e) for n, v, e in DEFAULT])
    assert _summary(result) == _summary(embedded_result)
    wheels_read = [p for p in server.requests if p.endswith(".whl")]
    sdists_read = [p for p in server.requests if p.endswith(".tar.gz")]
    assert wheels_read == [] and any(p.endswith(".whl.metadata") for p in server.requests)
    assert sorted({p.split("/")[1] for p in sdists_read}) == sorted(AS_SDIST)


@pytest.mark.parametrize("ranges", [True, False], ids=["ranges", "whole-file"])
def test_wheel_metadata_by_ranges_or_from_the_whole_file(ranges: bool, tmp_path: Path, serve: Callable[..., Any]) -> None:
    index = StandardIndex(tmp_path / "index")
    index.wheel("app", "1.0", ["dep>=2; python_version >= '3'", "extra-only; extra == 'x'"])
    index.wheel("dep", "2.0")
    server = serve(index.root, ranges=ranges)

    async def scenario(client: PackageIndexClient) -> Any:
        return await client.get_dependencies("app", "1.0"), await client.provides_extra("app", "1.0")

    records, _ = _run(scenario, PackageIndexClient(_settings(server.url)))
    assert [r["name"] for r in records] == ["dep", "extra-only"]
    wheel_reads = [p for p in server.requests if p.endswith(".whl")]
    # With ranges: the tail, then the member (it lies outside the tail); without: the whole file once.
    assert len(wheel_reads) == (2 if ranges else 1)


def _run(scenario: Callable[[PackageIndexClient], Any], client: PackageIndexClient) -> Any:
    async def main() -> Any:
        try:
            return await scenario(client)
        finally:
            await client.aclose()

    return asyncio.run(main())


# --- What counts for the target: one table --------------------------------------------------


def _yanked(index: StandardIndex) -> None:
    index.wheel("proj", "1.0")
    index.wheel("proj", "2.0", ["only-in-two"], yanked="broken build")


def _requires_python(index: StandardIndex) -> None:
    index.wheel("proj", "1.0")
    index.wheel("proj", "2.0", requires_python=">=3.99")


def _other_platform(index: StandardIndex) -> None:
    index.wheel("proj", "1.0")
    index.wheel("proj", "2.0", ["only-in-two"], tag="cp312-cp312-win_amd64")


def _sdist(metadata_version: str, dynamic: List[str]) -> Callable[[StandardIndex], None]:
    def build(index: StandardIndex) -> None:
        index.wheel("proj", "1.0")
        index.sdist("proj", "2.0", ["only-in-two"], metadata_version=metadata_version, dynamic=dynamic)

    return build


def _metadata_hash_mismatch(index: StandardIndex) -> None:
    index.wheel("proj", "1.0")
    meta = metadata_text("proj", "2.0", ["only-in-two"])
    filename = "proj-2.0-py3-none-any.whl"
    index.add("proj", "2.0", filename, make_wheel(meta, filename), metadata=meta, metadata_hash="0" * 64)


def _api_version(version: str) -> Callable[[StandardIndex], None]:
    def build(index: StandardIndex) -> None:
        index.wheel("proj", "1.0", api_version=version)
        index.wheel("proj", "2.0", ["only-in-two"], api_version=version)

    return build


@pytest.mark.parametrize(
    "build, options, versions, dependencies_of_two",
    [
        # Yanked: not a candidate, but an exact pin (the command lists every release for it) still reads it.
        pytest.param(_yanked, {}, ["1.0"], ["only-in-two"], id="yanked"),
        pytest.param(_requires_python, {}, ["1.0"], [], id="requires-python"),
        # Not a candidate; pinned anyway, no file of it can be read for the target.
        pytest.param(_other_platform, {}, ["1.0"], errors.MetadataNeedsBuild, id="wheel-for-another-platform"),
        pytest.param(_other_platform, {"platform": "win_amd64"}, ["2.0", "1.0"], ["only-in-two"], id="platform-picks-it"),
        pytest.param(_sdist("2.2", []), {}, ["2.0", "1.0"], ["only-in-two"], id="static-sdist"),
        pytest.param(_sdist("2.1", []), {}, ["2.0", "1.0"], errors.MetadataNeedsBuild, id="sdist-before-2.2"),
        pytest.param(_sdist("2.2", ["Requires-Dist"]), {}, ["2.0", "1.0"], errors.MetadataNeedsBuild, id="sdist-dynamic"),
        pytest.param(_metadata_hash_mismatch, {}, ["2.0", "1.0"], errors.CorruptMetadata, id="metadata-hash-mismatch"),
        pytest.param(_api_version("1.4"), {}, ["2.0", "1.0"], ["only-in-two"], id="api-1.4-read"),
        pytest.param(_api_version("2.0"), {}, errors.CorruptProjectPage, None, id="api-2.0-refused"),
    ],
)
@pytest.mark.parametrize("form", ["json", "html"])
def test_what_counts_for_the_target(
    build: Callable[[StandardIndex], None], options: Dict[str, Any], versions: Any, dependencies_of_two: Any,
    form: str, tmp_path: Path, serve: Callable[..., Any],
) -> None:
    index = StandardIndex(tmp_path / "index")
    build(index)
    server = serve(index.root, html_only=form == "html")
    client = PackageIndexClient(_settings(server.url, **options))

    async def scenario(client: PackageIndexClient) -> Tuple[Any, Any]:
        try:
            listed: Any = await client.get_versions("proj")
        except errors.PackageIndexError as exc:
            return exc, None
        try:
            records: Any = [r["name"] for r in await client.get_dependencies("proj", "2.0")]
        except errors.PackageIndexError as exc:
            records = exc
        return listed, records

    listed, records = _run(scenario, client)
    if isinstance(versions, type):
        assert isinstance(listed, versions), listed
        assert "API version 2.0 is not supported" in str(listed)
        return
    assert listed == versions
    if isinstance(dependencies_of_two, type):
        assert isinstance(records, dependencies_of_two), records
        if dependencies_of_two is errors.MetadataNeedsBuild:
            assert records.reason == "metadata-needs-build" and "proj 2.0" in str(records)
    else:
        assert records == dependencies_of_two


def test_metadata_needs_build_is_reported_unresolved_by_the_command(
    tmp_path: Path, serve: Callable[..., Any], capsys: pytest.CaptureFixture[str]
) -> None:
    index = StandardIndex(tmp_path / "index")
    index.wheel("app", "1.0", ["proj"])
    _sdist("2.1", [])(index)
    server = serve(index.root)
    status = demo.main(["--index", server.url, "--python-version", TARGET, "--ignore-installed", "--no-progress", "--json", "app==1.0"])
    document = json.loads(capsys.readouterr().out)
    # Unresolved, not an error of the walk: the verdict says incomplete and names the reason.
    assert status == demo.EXIT_INCOMPLETE and not document["complete"]
    assert [(u["name"], u["reason"]) for u in document["unresolved"]] == [("proj", "metadata-needs-build")]
    assert any("only known after a build" in error and "proj 2.0" in error for error in document["errors"])


# --- Several indexes, and trio --------------------------------------------------------------


def test_the_first_index_that_has_the_project_answers(tmp_path: Path, serve: Callable[..., Any]) -> None:
    first, second = StandardIndex(tmp_path / "first"), StandardIndex(tmp_path / "second")
    first.wheel("shared", "1.0")
    second.wheel("shared", "2.0")  # newer, but the first index answers for the project
    second.wheel("only-second", "1.0")
    one, two = serve(first.root), serve(second.root)

    async def scenario(client: PackageIndexClient) -> Any:
        return (await client.get_versions("shared"), await client.get_versions("only-second"),
                client.index_for("shared"), client.index_for("only-second"), client.index_for("unread"))

    assert _run(scenario, PackageIndexClient(_settings(one.url, two.url))) == (["1.0"], ["1.0"], one.url, two.url, None)


def test_trio_and_asyncio_read_the_same(kit_index: Path, serve: Callable[..., Any]) -> None:
    trio = pytest.importorskip("trio")
    server = serve(kit_index)

    async def scenario(client: PackageIndexClient) -> Any:
        client.read_ahead([("flask", "==3.0.3"), ("requests", "==2.32.3")])
        together = [client.get_dependencies("flask", "3.0.3") for _ in range(3)]
        first = await client.get_versions("requests")
        records = [await c for c in together]
        files = await client.get_files("requests", "2.32.3")
        return first, records, [f.filename for f in files]

    async def on_trio() -> Any:
        client = PackageIndexClient(_settings(server.url))
        try:
            return await scenario(client)
        finally:
            await client.aclose()

    on_asyncio = _run(scenario, PackageIndexClient(_settings(server.url)))
    server.requests.clear()
    got = trio.run(on_trio)
    assert got == on_asyncio
    assert server.requests.count("/flask/flask-3.0.3-py3-none-any.whl.metadata") == 1  # one shared read


# --- Over TLS, through a proxy, with credentials in the URL ----------------------------------

SECRET = "s3cret-Pa55"


def test_default_requests_over_tls_through_a_proxy_with_credentials(
    embedded_result: Any, kit_index: Path, serve: Callable[..., Any], monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path, capsys: pytest.CaptureFixture[str],
) -> None:
    import ssl

    trustme = pytest.importorskip("trustme")
    from http_kit import ForwardProxy

    authority = trustme.CA()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    authority.issue_cert("127.0.0.1").configure_cert(context)
    server = serve(kit_index, tls=context, auth=f"builder:{SECRET}")
    ca_file = tmp_path / "ca.pem"
    authority.cert_pem.write_to_path(str(ca_file))
    proxy = ForwardProxy()
    try:
        for name in ("HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_DIR", "http_proxy", "https_proxy", "no_proxy"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("SSL_CERT_FILE", str(ca_file))
        monkeypatch.setenv("HTTPS_PROXY", proxy.url)
        monkeypatch.setenv("NETRC", str(tmp_path / "no-netrc"))
        url = server.url.replace("https://", f"https://builder:{SECRET}@")
        result = _resolve(_settings(url), [(n, v, e) for n, v, e in DEFAULT])
        assert _summary(result) == _summary(embedded_result)
        assert proxy.seen and all(line.startswith("CONNECT 127.0.0.1:") for line in proxy.seen)
        assert any(path.endswith(".whl.metadata") for path in server.requests)

        async def answering_index(client: PackageIndexClient) -> Any:
            await client.get_versions("flask")
            return client.index_for("flask")

        assert _run(answering_index, PackageIndexClient(_settings(url))) == server.url  # without the credentials

        # The command, with every log line on: the password appears nowhere.
        status = demo.main(["--index", url, "--python-version", TARGET, "--ignore-installed", "--no-progress", "-vv", "--json"])
        out, err = capsys.readouterr()
        assert status == demo.EXIT_OK and SECRET not in out + err
        # A wrong password: refused with the user named and the password masked.
        wrong = server.url.replace("https://", "https://builder:wrong-password@")
        status = demo.main(["--index", wrong, "--ignore-installed", "--no-progress", "flask"])
        out, err = capsys.readouterr()
        assert status == demo.EXIT_USAGE and "wrong-password" not in out + err and "builder:****@" in err
    finally:
        proxy.close()


def test_trio_after_asyncio_in_one_process_without_trio_imported_first(kit_index: Path, serve: Callable[..., Any]) -> None:
    """A program on asyncio that has not imported trio gets httpcore without it; if it then runs on
    trio, the client still reads (a fresh interpreter, so that trio is not imported beforehand)."""
    pytest.importorskip("trio")
    server = serve(kit_index)
    script = f"""
import asyncio, sys
from vantrel_master.business_layer.packages.package_index_client import PackageIndexClient
from vantrel_master.settings import SettingsManager
settings = SettingsManager([{server.url!r}], environ={{}}, use_http_cache=False)
async def read():
    client = PackageIndexClient(settings)
    try:
        return (await client.get_dependencies("flask", "3.0.3"))[0]["name"]
    finally:
        await client.aclose()
print(asyncio.run(read()), "trio" in sys.modules)
import trio
print(trio.run(read))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Werkzeug", "False", "Werkzeug"]


@pytest.mark.parametrize(
    "module, limit, call",
    [
        ("index_sources", "PAGE_LIMIT", lambda c: c.get_versions("app")),
        ("metadata", "METADATA_LIMIT", lambda c: c.get_dependencies("app", "1.0")),
        ("metadata", "WHEEL_LIMIT", lambda c: c.get_dependencies("app", "2.0")),  # read whole: no ranges
    ],
)
def test_size_limits_end_a_read_with_a_clear_error(
    module: str, limit: str, call: Callable[[PackageIndexClient], Any], tmp_path: Path, serve: Callable[..., Any],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    import importlib

    index = StandardIndex(tmp_path / "index")
    index.wheel("app", "1.0", ["dep"] * 40, with_metadata_file=True)
    index.wheel("app", "2.0")
    server = serve(index.root, ranges=False)
    monkeypatch.setattr(importlib.import_module(f"vantrel_master.business_layer.packages.{module}"), limit, 200)
    with pytest.raises(errors.PackageIndexError) as info:
        _run(call, PackageIndexClient(_settings(server.url)))
    assert "larger than the limit of 200 bytes" in str(info.value)
