"""PackageIndexClient against the shipped index, read from its directory and over HTTP."""

from __future__ import annotations

import asyncio
import importlib.metadata
import os
import subprocess
import sys
import warnings
from pathlib import Path
from typing import Any, Callable, List

import pytest
from hypothesis import given, settings, strategies as st

from vantrel_master.business_layer.packages import errors, metadata, package_index_client
from vantrel_master.business_layer.packages.package_index_client import PackageIndexClient
from vantrel_master.business_layer.packages.versions import fallback_key
from vantrel_master.settings import embedded_index_path

EMBEDDED = Path(embedded_index_path())
# Fixture types (defined in conftest.py)
IndexBuilder = StaticServer = Any


def run(coroutine_function: Callable[[PackageIndexClient], Any], client: PackageIndexClient) -> Any:
    """Runs one coroutine on a fresh event loop, then closes the client on it."""

    async def main() -> Any:
        try:
            return await coroutine_function(client)
        finally:
            await client.aclose()

    return asyncio.run(main())


@pytest.fixture(params=["directory", "http"])
def shipped(request: pytest.FixtureRequest, settings_for: Callable[..., Any]) -> Callable[..., PackageIndexClient]:
    """Builds clients of the shipped index, read from its directory or from a local HTTP server."""
    location = str(EMBEDDED) if request.param == "directory" else request.getfixturevalue("embedded_server").url

    def make(**settings: Any) -> PackageIndexClient:
        return PackageIndexClient(settings_for(location, **settings))

    return make


REQUESTS_2_32_3 = [
    {"name": "charset-normalizer", "version_spec": "<4,>=2", "markers": "", "extras": []},
    {"name": "idna", "version_spec": "<4,>=2.5", "markers": "", "extras": []},
    {"name": "urllib3", "version_spec": "<3,>=1.21.1", "markers": "", "extras": []},
    {"name": "certifi", "version_spec": ">=2017.4.17", "markers": "", "extras": []},
    {"name": "PySocks", "version_spec": "!=1.5.7,>=1.5.6", "markers": 'extra == "socks"', "extras": []},
    {"name": "chardet", "version_spec": "<6,>=3.0.2", "markers": 'extra == "use-chardet-on-py3"', "extras": []},
]


def test_dependencies_of_a_release(shipped: Callable[..., PackageIndexClient]) -> None:
    assert run(lambda c: c.get_dependencies("Requests", "2.32.3.0"), shipped()) == REQUESTS_2_32_3


@pytest.mark.parametrize(
    "python, dropped",
    [
        ("3.9", {"colorama"}),
        ("3.13", {"colorama", "exceptiongroup", "tomli"}),
    ],
)
def test_markers_that_cannot_hold_are_dropped(
    shipped: Callable[..., PackageIndexClient], python: str, dropped: set
) -> None:
    records = run(lambda c: c.get_dependencies("pytest", "8.3.3"), shipped(python_version=python))
    names = [r["name"] for r in records]
    everything = {"iniconfig", "packaging", "pluggy", "exceptiongroup", "tomli", "colorama"}
    assert {n for n in names if n in everything} == everything - dropped
    # Records of extras always stay: whether an extra is wanted is the caller's decision.
    assert {"argcomplete", "hypothesis", "xmlschema"} <= set(names)
    assert all(r["markers"] == 'extra == "dev"' for r in records if r["name"] == "xmlschema")


def test_versions_newest_first_and_installable(shipped: Callable[..., PackageIndexClient]) -> None:
    client = shipped(python_version="3.9")
    listed = run(lambda c: c.get_versions("requests"), client)
    keys = [fallback_key(v) for v in listed]
    assert keys == sorted(keys, reverse=True)
    # 2.32.5 is the last release for Python 3.9; 2.34 needs 3.10.
    assert listed[0] == "2.32.5"
    assert "2.32.3" in listed and "0.2.0" in listed
    newer = run(lambda c: c.get_versions("requests"), shipped(python_version="3.12"))
    assert newer[:5] == ["2.34.2", "2.34.1", "2.34.0", "2.34.0.dev1", "2.33.1"]  # pre-releases are listed too


def test_yanked_versions_are_not_listed(shipped: Callable[..., PackageIndexClient]) -> None:
    # The shipped files of these releases are CPython 3.10 wheels for Linux: over HTTP their tags count.
    listed = run(lambda c: c.get_versions("aiohttp"), shipped(python_version="3.10", platform="manylinux_2_17_x86_64"))
    assert "3.11.13" not in listed  # yanked upstream
    assert "3.11.12" in listed


def test_results_are_fresh_copies(settings_for: Callable[..., Any]) -> None:
    async def scenario(client: PackageIndexClient) -> List[Any]:
        first = await client.get_dependencies("requests", "2.32.3")
        first[0]["extras"].append("mutated")
        first.clear()
        versions = await client.get_versions("requests")
        versions.clear()
        return [await client.get_dependencies("requests", "2.32.3"), await client.get_versions("requests")]

    records, versions = run(scenario, PackageIndexClient(settings_for(EMBEDDED)))
    assert records == REQUESTS_2_32_3 and versions


def test_each_page_and_metadata_file_is_read_once(embedded_server: StaticServer, settings_for: Callable[..., Any]) -> None:
    async def scenario(client: PackageIndexClient) -> None:
        await asyncio.gather(*(client.get_versions("flask") for _ in range(5)))
        await asyncio.gather(*(client.get_dependencies("flask", "3.0.3") for _ in range(5)))
        await client.get_versions("FLASK")

    embedded_server.requests.clear()
    run(scenario, PackageIndexClient(settings_for(embedded_server.url)))
    flask_reads = [path for path in embedded_server.requests if path.startswith("/flask/")]
    assert sorted(flask_reads) == ["/flask/", "/flask/flask-3.0.3-py3-none-any.whl.metadata"]


def test_background_reads_are_finished_by_aclose(embedded_server: StaticServer, settings_for: Callable[..., Any]) -> None:
    async def scenario() -> List[str]:
        client = PackageIndexClient(settings_for(embedded_server.url))
        await client.get_dependencies("flask", "3.0.3")
        await client.aclose()
        return [t.get_coro().__qualname__ for t in asyncio.all_tasks() if t is not asyncio.current_task()]

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert asyncio.run(scenario()) == []


def test_a_client_serves_one_event_loop_after_another(embedded_server: StaticServer, settings_for: Callable[..., Any]) -> None:
    client = PackageIndexClient(settings_for(embedded_server.url))
    assert run(lambda c: c.get_versions("click"), client)
    assert run(lambda c: c.get_dependencies("click", "8.1.8"), client) is not None


def test_first_index_that_knows_a_project_answers(index_builder: IndexBuilder, settings_for: Callable[..., Any]) -> None:
    index_builder.release("requests", "99.0", ["only-here"])
    client = PackageIndexClient(settings_for(index_builder.root, EMBEDDED))

    async def scenario(c: PackageIndexClient) -> List[Any]:
        return [await c.get_versions("requests"), await c.get_versions("idna"), await c.get_dependencies("requests", "99.0")]

    requests_versions, idna_versions, records = run(scenario, client)
    assert requests_versions == ["99.0"]
    assert "3.10" in idna_versions
    assert [r["name"] for r in records] == ["only-here"]


# --- Errors -------------------------------------------------------------------------


def test_unknown_project_version_and_missing_metadata(shipped: Callable[..., PackageIndexClient], request: pytest.FixtureRequest) -> None:
    async def scenario(client: PackageIndexClient) -> List[Exception]:
        raised = []
        for call in (
            lambda: client.get_versions("no-such-project"),
            lambda: client.get_dependencies("no-such-project", "1.0"),
            lambda: client.get_dependencies("requests", "0.0.0"),
            lambda: client.get_dependencies("requests", "0.2.0"),  # listed, metadata not shipped
        ):
            with pytest.raises(errors.PackageIndexError) as info:
                await call()
            raised.append(info.value)
        return raised

    not_found, not_found_again, no_version, no_metadata = run(scenario, shipped())
    assert isinstance(not_found, errors.ProjectNotFound) and "no-such-project" in str(not_found)
    assert isinstance(not_found_again, errors.ProjectNotFound)
    assert isinstance(no_version, errors.VersionNotFound) and "0.0.0" in str(no_version)
    if request.node.callspec.params["shipped"] == "directory":
        assert isinstance(no_metadata, errors.MetadataUnavailable)
    else:  # the server lists the sdist, whose metadata is not offered, and does not have it
        assert isinstance(no_metadata, errors.CorruptMetadata) and "requests-0.2.0.tar.gz is listed but missing" in str(no_metadata)


def _broken_release(builder: IndexBuilder, case: str) -> None:
    if case == "malformed requirement":
        builder.release("broken", "1.0", ["fine>=1", "broken >= 1.0 ; python_version <"])
    elif case == "metadata file missing":
        builder.release("broken", "1.0", ["x"], write_metadata=False)
    elif case == "metadata not UTF-8":
        builder.release("broken", "1.0", metadata=b"Metadata-Version: 2.1\nName: broken\nVersion: 1.0\nSummary: caf\xe9\n")
    elif case == "metadata hash mismatch":
        path = builder.release("broken", "1.0", ["x"])
        path.write_bytes(path.read_bytes() + b"Requires-Dist: injected\n")
    elif case == "metadata of another project":
        builder.release("broken", "1.0", metadata=b"Metadata-Version: 2.1\nName: other\nVersion: 1.0\n")
    elif case == "metadata of another version":
        builder.release("broken", "1.0", metadata=b"Metadata-Version: 2.1\nName: broken\nVersion: 2.0\n")


@pytest.mark.parametrize(
    "case",
    [
        "malformed requirement",
        "metadata file missing",
        "metadata not UTF-8",
        "metadata hash mismatch",
        "metadata of another project",
        "metadata of another version",
    ],
)
@pytest.mark.parametrize("transport", ["directory", "http"])
def test_corrupt_metadata(
    case: str, transport: str, index_builder: IndexBuilder, serve: Callable[[Path], StaticServer],
    settings_for: Callable[..., Any],
) -> None:
    _broken_release(index_builder, case)
    location = index_builder.root if transport == "directory" else serve(index_builder.root).url
    client = PackageIndexClient(settings_for(location))
    with pytest.raises(errors.CorruptMetadata) as info:
        run(lambda c: c.get_dependencies("broken", "1.0"), client)
    assert "broken-1.0-py3-none-any.whl" in str(info.value)


@pytest.mark.parametrize(
    "page",
    [
        b"{not json",
        b"\xff\xfe",
        b"[]",
        {"name": "broken"},
        {"name": "broken", "files": {}},
        {"name": "broken", "files": [{"version": "1.0"}]},
        {"name": "broken", "files": [{"filename": "broken-1.0.tar.gz", "core-metadata": "yes"}]},
        {"name": "broken", "versions": "1.0", "files": []},
        {"name": 7, "files": []},
        {"name": "broken", "files": [{"filename": "broken.whl"}]},
    ],
    ids=lambda page: repr(page)[:40],
)
def test_project_page_of_the_wrong_shape(page: Any, index_builder: IndexBuilder, settings_for: Callable[..., Any]) -> None:
    index_builder.page("broken", page)
    with pytest.raises(errors.CorruptProjectPage):
        run(lambda c: c.get_versions("broken"), PackageIndexClient(settings_for(index_builder.root)))


def test_http_errors(embedded_server: StaticServer, settings_for: Callable[..., Any]) -> None:
    embedded_server.statuses["/idna/"] = 500
    embedded_server.statuses["/flask/flask-3.0.3-py3-none-any.whl.metadata"] = 404
    embedded_server.statuses["/click/"] = 403
    try:
        async def scenario(client: PackageIndexClient) -> List[Exception]:
            raised = []
            for call in (
                lambda: client.get_versions("idna"),
                lambda: client.get_dependencies("flask", "3.0.3"),
                lambda: client.get_versions("click"),
                lambda: client.get_versions("not-on-this-server"),
            ):
                with pytest.raises(errors.PackageIndexError) as info:
                    await call()
                raised.append(info.value)
            return raised

        server_error, metadata_404, forbidden, not_found = run(scenario, PackageIndexClient(settings_for(embedded_server.url)))
    finally:
        embedded_server.statuses.clear()
    assert isinstance(server_error, errors.IndexUnreachable) and "HTTP 500" in str(server_error)
    assert isinstance(metadata_404, errors.CorruptMetadata) and "missing" in str(metadata_404)
    assert isinstance(forbidden, errors.IndexUnreachable) and "HTTP 403" in str(forbidden)
    assert isinstance(not_found, errors.ProjectNotFound)


def test_unreachable_indexes(closed_port: int, silent_server: str, settings_for: Callable[..., Any], tmp_path: Path) -> None:
    for location, settings in (
        (f"http://127.0.0.1:{closed_port}/", {}),
        (silent_server, {"http_timeout": 0.5}),
        (str(tmp_path / "no-such-directory"), {}),
    ):
        client = PackageIndexClient(settings_for(location, **settings))
        with pytest.raises(errors.IndexUnreachable) as info:
            run(lambda c: c.get_versions("requests"), client)
        assert location.rstrip("/") in str(info.value)


# --- The running environment ------------------------------------------------------------


def _installed(name: str) -> str:
    return importlib.metadata.version(name)


@pytest.mark.parametrize(
    "name, specifier, extras, satisfied",
    [
        ("pytest", "", None, True),
        ("PyTest", "", [], True),
        ("pytest", f"=={_installed('pytest')}", None, True),
        ("pytest", f"==  {_installed('pytest')}.0", None, True),
        ("pytest", ">=1", None, True),
        ("pytest", "<1", None, False),
        ("pytest", "==0.1", None, False),
        ("pytest", "", ["dev"], True),
        ("pytest", "", ["Dev", "dev"], True),
        ("pytest", "", ["dev", "no-such-extra"], False),
        ("hypothesis", ">=6", ["pytz"], True),
        ("iniconfig", "", None, True),
        ("no-such-distribution", "", None, False),
    ],
)
def test_check_specifier_in_dist(
    name: str, specifier: str, extras: Any, satisfied: bool, settings_for: Callable[..., Any]
) -> None:
    client = PackageIndexClient(settings_for(EMBEDDED))
    installed = _installed(name) if satisfied else None
    assert client.check_specifier_in_dist(name, specifier, extras) == installed


def test_installed_distributions_can_be_ignored(settings_for: Callable[..., Any]) -> None:
    client = PackageIndexClient(settings_for(EMBEDDED, use_installed=False))
    assert client.check_specifier_in_dist("pytest", "", None) is None


def test_the_module_without_packaging_resolves_through_the_host_client() -> None:
    """The host requires `packaging`; the module's own path without it stays usable: `packaging`
    is hidden from the module's import alone (the host's modules are loaded before), in a fresh
    interpreter, and a resolution through the host's client takes the latest versions."""
    script = """
import asyncio, sys
from vantrel_master.business_layer.packages import package_index_client  # the host, with packaging
saved = {k: v for k, v in sys.modules.items() if k == "packaging" or k.startswith("packaging.")}
for k in saved:
    del sys.modules[k]
sys.modules["packaging"] = None
from vantrel_master.business_layer import dependency_resolver as dr
del sys.modules["packaging"]
sys.modules.update(saved)
from vantrel_master.settings import SettingsManager
assert dr.PACKAGING_AVAILABLE is False and dr.SpecifierSet is None
async def main():
    resolver = dr.DependencyResolver(SettingsManager(environ={}, python_version="3.13", use_installed=False))
    result = await resolver.resolve([dr.PackageSpec("pytest", "8.3.3")])
    await resolver.client.aclose()
    print(" ".join(sorted(f"{p.spec.name}=={p.spec.version}" for p in result.packages)))
    client = package_index_client.PackageIndexClient(resolver.settings_manager)
    print(" ".join(sorted([f"{n}=={(await client.get_versions(n))[0]}" for n in ("iniconfig", "packaging", "pluggy")])))
asyncio.run(main())
"""
    src = Path(package_index_client.__file__).parents[3]
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
        # The caller's environment (a sanitizer run preloads its runtimes through it), without
        # the application's own settings.
        env={
            **{k: v for k, v in os.environ.items() if not k.startswith("VANTREL_")},
            "PYTHONPATH": str(src), "PATH": "", "VANTREL_USE_HTTP_CACHE": "0",
        },
    )
    assert done.returncode == 0, done.stderr
    resolved, latest = done.stdout.splitlines()
    # Without packaging the module takes each dependency's latest version, whatever the specifier.
    assert resolved.split() == sorted(latest.split() + ["pytest==8.3.3"])


@pytest.mark.parametrize(
    "releases, listed",
    [
        (["1.0", "2.0b1", "1.1", "2.0.dev3"], ["1.1", "2.0b1", "2.0.dev3", "1.0"]),
        (["1.0", "1.0.post1", "1.1rc1"], ["1.0.post1", "1.1rc1", "1.0"]),
        (["1.0", "2.0"], ["2.0", "1.0"]),
        # Only pre-releases: newest first, as they are.
        (["0.1a1", "0.1b2", "0.1.dev0"], ["0.1b2", "0.1a1", "0.1.dev0"]),
    ],
)
def test_newest_final_release_is_listed_first(
    releases: List[str], listed: List[str], index_builder: IndexBuilder, settings_for: Callable[..., Any]
) -> None:
    for version in releases:
        index_builder.release("proj", version)
    assert run(lambda c: c.get_versions("proj"), PackageIndexClient(settings_for(index_builder.root))) == listed


@pytest.mark.parametrize(
    "name, python, first",
    [("azure-storage-blob", "3.9", "12.30.3"), ("httpx", "3.12", "0.29.0")],
)
def test_shipped_projects_with_a_newer_pre_release_list_the_final_first(
    name: str, python: str, first: str, shipped: Callable[..., PackageIndexClient]
) -> None:
    listed = run(lambda c: c.get_versions(name), shipped(python_version=python))
    assert listed[0] == first
    assert any(fallback_key(v) > fallback_key(first) for v in listed[1:])  # type: ignore[operator]


def test_any_release_lists_what_the_target_python_or_yanking_excludes(
    index_builder: IndexBuilder, settings_for: Callable[..., Any]
) -> None:
    index_builder.release("proj", "1.0")
    index_builder.release("proj", "2.0", requires_python=">=3.10")
    index_builder.release("proj", "1.5", yanked=True)

    async def scenario(c: PackageIndexClient) -> List[Any]:
        return [
            await c.get_versions("proj"),
            await c.get_versions("proj", any_release=True),
            await c.requires_python("proj", "2.0"),
            await c.requires_python("proj", "1.0"),
        ]

    usable, every, requires_2, requires_1 = run(scenario, PackageIndexClient(settings_for(index_builder.root, python_version="3.9")))
    assert usable == ["1.0"]
    assert every == ["2.0", "1.5", "1.0"]
    assert (requires_2, requires_1) == (">=3.10", None)
    with pytest.raises(errors.VersionNotFound):
        run(lambda c: c.requires_python("proj", "3.0"), PackageIndexClient(settings_for(index_builder.root)))


def test_a_failed_read_is_not_repeated(embedded_server: StaticServer, settings_for: Callable[..., Any]) -> None:
    # Statuses that are not retried: a read that failed is not read again by the client.
    embedded_server.statuses["/idna/"] = 403
    embedded_server.statuses["/flask/flask-3.0.3-py3-none-any.whl.metadata"] = 403
    try:
        async def scenario(client: PackageIndexClient) -> List[str]:
            messages = []
            for call in [lambda: client.get_versions("idna"), lambda: client.get_dependencies("flask", "3.0.3")] * 2:
                with pytest.raises(errors.IndexUnreachable) as info:
                    await call()
                messages.append(str(info.value))
            return messages

        embedded_server.requests.clear()
        messages = run(scenario, PackageIndexClient(settings_for(embedded_server.url)))
    finally:
        embedded_server.statuses.clear()
    assert messages[:2] == messages[2:]
    assert sorted(embedded_server.requests) == ["/flask/", "/flask/flask-3.0.3-py3-none-any.whl.metadata", "/idna/"]


def test_a_read_that_has_just_failed_is_not_started_again(settings_for: Callable[..., Any]) -> None:
    """A caller that comes while the failed read's own callbacks are still pending (the
    next turn of the loop) gets the same failure, not a second read."""
    loads = []

    async def load() -> None:
        loads.append(1)
        raise errors.IndexUnreachable("http://index.test", "HTTP 500")

    async def scenario(client: PackageIndexClient) -> List[str]:
        first = asyncio.ensure_future(client._shared(("file", "x"), load))
        await asyncio.sleep(0)  # the read is under way; the second caller runs right after it
        second = asyncio.ensure_future(client._shared(("file", "x"), load))
        outcomes = await asyncio.gather(first, second, return_exceptions=True)
        return [repr(outcome) for outcome in outcomes]

    outcomes = run(scenario, PackageIndexClient(settings_for(str(EMBEDDED))))
    assert loads == [1]
    assert outcomes == [repr(errors.IndexUnreachable("http://index.test", "HTTP 500"))] * 2


def test_connection_errors_name_the_host_and_the_system_error(closed_port: int, settings_for: Callable[..., Any]) -> None:
    client = PackageIndexClient(settings_for(f"http://127.0.0.1:{closed_port}/"))
    with pytest.raises(errors.IndexUnreachable) as info:
        run(lambda c: c.get_versions("requests"), client)
    assert f"cannot connect to 127.0.0.1:{closed_port}" in str(info.value)


@pytest.mark.parametrize("start", ["read_ahead", "get_dependencies"])
def test_reads_ahead_over_the_dependency_graph(
    start: str, index_builder: IndexBuilder, serve: Callable[[Path], StaticServer], settings_for: Callable[..., Any]
) -> None:
    index_builder.release("top", "1.0", ["middle>=1", "only-with-extra; extra == 'y'"], extras=["y"])
    index_builder.release("middle", "1.0")
    index_builder.release("middle", "2.0", ["leaf", "only-with-extra; extra == 'x'"], extras=["x"])
    index_builder.release("middle", "3.0a1")
    index_builder.release("leaf", "1.0")
    index_builder.release("only-with-extra", "1.0")
    server = serve(index_builder.root)

    async def scenario(client: PackageIndexClient) -> None:
        if start == "read_ahead":
            client.read_ahead([("top", "==1.0")])
        else:
            await client.get_dependencies("top", "1.0")
        while client._background:  # what was read ahead, and what that read ahead in turn
            await asyncio.gather(*(task.finished() for task in list(client._background)))

    run(scenario, PackageIndexClient(settings_for(server.url)))
    assert sorted(server.requests) == [
        "/leaf/",
        "/leaf/leaf-1.0-py3-none-any.whl.metadata",
        "/middle/",
        "/middle/middle-2.0-py3-none-any.whl.metadata",
        "/top/",
        "/top/top-1.0-py3-none-any.whl.metadata",
    ]


_field_names = st.sampled_from(["Name", "Version", "Requires-Dist", "requires-dist", "Provides-Extra", "Requires-Python", "X-Other"])
_field_values = st.text(alphabet="abc <>=,;.'\"0123456789", max_size=20)


@settings(max_examples=200, deadline=None)
@given(
    fields=st.lists(st.tuples(_field_names, _field_values, st.lists(_field_values.map(lambda v: " " + v), max_size=2)), max_size=8),
    body=st.sampled_from(["", "\n\nName: in-the-body\n", "\nnot a field\nName: after\n"]),
)
def test_metadata_fields_are_read_as_the_email_parser_reads_them(fields: List[Any], body: str) -> None:
    import email.parser
    import email.policy

    text = "".join(f"{name}: {value}" + "".join("\n" + more for more in folded) + "\n" for name, value, folded in fields) + body
    expected = email.parser.Parser(policy=email.policy.compat32).parsestr(text, headersonly=True)
    got = metadata.read_headers(text)
    for name in {name.lower() for name, _, _ in fields} | {"name"}:
        assert [str(v) for v in expected.get_all(name) or []] == got.get(name, []), name


def _sdist(members: List[Any]) -> bytes:
    """A .tar.gz holding (name, bytes) members in order."""
    import io
    import tarfile

    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


PKG_INFO = b"Metadata-Version: 2.2\nName: proj\nVersion: 1.0\n"


@pytest.mark.parametrize(
    "before",
    [
        pytest.param([("proj-1.0/big.bin", bytes(2 << 20))], id="unpacks-past-the-byte-bound"),
        pytest.param([(f"proj-1.0/f{i}.py", b"") for i in range(60)], id="past-the-entry-bound"),
    ],
)
def test_an_sdist_is_searched_for_pkg_info_within_bounds(before: List[Any], monkeypatch: pytest.MonkeyPatch) -> None:
    """A PKG-INFO behind more than the bounds allow is not looked for; one before them is read."""
    monkeypatch.setattr(metadata, "SDIST_SCAN_BYTES", 1 << 20)
    monkeypatch.setattr(metadata, "SDIST_SCAN_ENTRIES", 50)
    late = _sdist([*before, ("proj-1.0/PKG-INFO", PKG_INFO)])
    with pytest.raises(errors.CorruptMetadata, match="no PKG-INFO among the first 50 entries"):
        metadata.pkg_info_from_sdist(late, "proj-1.0.tar.gz", location="idx", what="proj-1.0.tar.gz")
    early = _sdist([("proj-1.0/PKG-INFO", PKG_INFO), *before])
    assert metadata.pkg_info_from_sdist(early, "proj-1.0.tar.gz", location="idx", what="proj-1.0.tar.gz") == PKG_INFO
