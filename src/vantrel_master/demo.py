"""Demonstration: resolve a few package requests against a package index.

    python -m vantrel_master.demo                       # a default set of requests
    python -m vantrel_master.demo 'requests[socks]==2.32.3' flask==3.0.3
    python -m vantrel_master.demo --json httpx[http2]==0.27.2
    python -m vantrel_master.demo --index http://127.0.0.1:8000/ -v pytest==8.3.3

A request is NAME[EXTRAS]==VERSION, or NAME[EXTRAS] for the index's newest
final release (a pre-release only when the project has nothing else).  The
index is the one shipped with the application unless --index names directories
or URLs.

Before resolving, each direct request is checked against the index: a pinned
version that the index does not list, or one whose Requires-Python excludes the
targeted Python, is reported and left out of the resolution.  After it, every
dependency that the resolution left out is listed with the reason: the index has
no release of it at all, none for the targeted Python, or none that matches the
specifier.

Exit status:
    0  every request and every dependency resolved (first-wins conflicts, if
       any, are listed: they are part of the resolution, not a failure)
    1  the resolution recorded errors (an index read or a metadata file failed)
    2  unusable arguments or index (malformed request, missing index directory,
       index that cannot be read before resolution starts)
    3  resolved, but incomplete: a direct request was left out or a dependency
       was not resolved
"""

from __future__ import annotations

# Only what reading the arguments needs is imported here: `--help` and argument
# errors cost the interpreter's start and argparse.  The resolver, the index
# client, asyncio and `packaging` come after.
import argparse
import os
import re
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Set, TextIO, Tuple

if TYPE_CHECKING:  # pragma: no cover
    from .business_layer.packages.package_index_client import PackageIndexClient

EXIT_OK = 0
EXIT_ERRORS = 1
EXIT_USAGE = 2
EXIT_INCOMPLETE = 3

DEFAULT_REQUESTS = [
    "requests[socks]==2.32.3",
    "flask==3.0.3",
    "pytest==8.3.3",
    # Pinned below what requests asks for: shows a first-wins conflict.
    "urllib3==1.26.20",
]

# Why a dependency was left out, as the JSON output spells it, and as the text says it.
REASONS = {
    "no-release": "the index has no release of it",
    "none-for-python": "no release for Python {python}",
    "none-matching": "no release matches",
    "index-error": "the index could not be read (see the errors)",
}

_REQUEST = re.compile(r"^\s*([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*(?:\[([^\]]*)\])?\s*(?:==\s*(\S+))?\s*$")
# The resolver's own rule: a dependency whose marker names an extra belongs to that extra.
_EXTRA_MARKER = re.compile(r"extra\s*==\s*['\"]([^'\"]+)['\"]")
_SEPARATORS = re.compile(r"[-_.]+")
_FETCH_FAILED = "Failed to fetch dependencies for "


def _normalize(name: str) -> str:
    return _SEPARATORS.sub("-", name).lower()


def parse_request(text: str) -> Tuple[str, Optional[str], List[str]]:
    """(name, version or None, normalised extras) of NAME[EXTRAS]==VERSION."""
    match = _REQUEST.match(text)
    if match is None:
        raise ValueError(f"cannot read request {text!r}: write NAME[EXTRAS]==VERSION or NAME[EXTRAS]")
    extras = [_normalize(e.strip()) for e in (match[2] or "").split(",") if e.strip()]
    return match[1], match[3], extras


class Progress:
    """One status line on stderr, rewritten in place while the index is read."""

    def __init__(self, stream: TextIO, enabled: bool) -> None:
        self.stream = stream
        self.enabled = enabled
        self.pages = 0
        self.releases = 0
        self._width = 0

    def show(self, what: str) -> None:
        if not self.enabled:
            return
        line = f"resolving: {self.pages} version lists, {self.releases} dependency lists read; now {what}"
        line = line[:100]
        self.stream.write("\r" + line.ljust(self._width))
        self.stream.flush()
        self._width = len(line)

    def clear(self) -> None:
        if self.enabled and self._width:
            self.stream.write("\r" + " " * self._width + "\r")
            self.stream.flush()
            self._width = 0


class ProgressClient:
    """Wraps the resolver's index client to report each read on the progress line."""

    def __init__(self, inner: Any, progress: Progress) -> None:
        self._inner = inner
        self._progress = progress

    async def get_versions(self, name: str) -> List[str]:
        self._progress.show(f"versions of {name}")
        try:
            return await self._inner.get_versions(name)  # type: ignore[no-any-return]
        finally:
            self._progress.pages += 1

    async def get_dependencies(self, name: str, version: str) -> List[Dict[str, Any]]:
        self._progress.show(f"dependencies of {name} {version}")
        try:
            return await self._inner.get_dependencies(name, version)  # type: ignore[no-any-return]
        finally:
            self._progress.releases += 1

    def __getattr__(self, attribute: str) -> Any:
        return getattr(self._inner, attribute)


def _wanted_records(records: List[Dict[str, Any]], extras: Optional[List[str]]) -> List[Dict[str, Any]]:
    """The records the resolver follows for a package requested with ``extras``."""
    wanted = set(extras or [])
    kept = []
    for record in records or []:
        markers = record.get("markers") or ""
        match = _EXTRA_MARKER.search(markers) if "extra ==" in markers else None
        if match and match.group(1) not in wanted:
            continue
        kept.append(record)
    return kept


def _matches(version: str, specifier: str) -> bool:
    """Whether the resolver would accept ``version`` for ``specifier`` (pre-releases only when named)."""
    from .business_layer.packages import package_index_client as client_module
    from .business_layer.packages.versions import satisfies

    if not specifier.strip():
        return True
    if client_module.PACKAGING_AVAILABLE:
        from packaging.specifiers import InvalidSpecifier, SpecifierSet
        from packaging.version import InvalidVersion, Version

        try:
            return Version(version) in SpecifierSet(specifier)
        except InvalidSpecifier:
            return True  # the resolver takes the latest version for a specifier it cannot read
        except InvalidVersion:
            return False
    return satisfies(version, specifier, use_packaging=False)


async def why_unresolved(client: "PackageIndexClient", name: str, specifier: str) -> str:
    """The reason (a key of REASONS) why no version of ``name`` could be chosen for ``specifier``."""
    from .business_layer.packages.errors import PackageIndexError, ProjectNotFound

    try:
        every = await client.get_versions(name, any_release=True)
        usable = await client.get_versions(name)
    except ProjectNotFound:
        return "no-release"
    except PackageIndexError:
        return "index-error"
    if not every:
        return "no-release"
    if not any(_matches(v, specifier) for v in every):
        return "none-matching"
    if not any(_matches(v, specifier) for v in usable):
        return "none-for-python"
    return "none-matching"


async def find_unresolved(result: Any, client: "PackageIndexClient") -> List[Dict[str, str]]:
    """Dependencies of the resolved packages that the resolution left out, with the reason."""
    from .business_layer.packages.errors import PackageIndexError

    resolved = {_normalize(p.spec.name) for p in result.packages}
    # The resolver's record of a package whose dependencies it could not take in (a
    # metadata file, or the version list of one of them, could not be read): the error
    # stands for all of them.
    failed = {error.split(": ", 1)[0][len(_FETCH_FAILED) :] for error in result.errors if error.startswith(_FETCH_FAILED)}
    unresolved: List[Dict[str, str]] = []
    seen: Set[Tuple[str, str, str]] = set()
    for package in result.packages:
        if package.spec.from_dist or f"{package.spec.name}=={package.spec.version}" in failed:
            continue  # dependencies not followed, or an error that says why
        try:
            records = await client.get_dependencies(package.spec.name, package.spec.version)
        except PackageIndexError:
            continue  # among the resolution's errors
        for record in _wanted_records(records, package.spec.extras):
            key = (_normalize(record["name"]), record["version_spec"], package.spec.name)
            if key[0] in resolved or key in seen:
                continue
            seen.add(key)
            unresolved.append(
                {
                    "name": record["name"],
                    "specifier": record["version_spec"],
                    "requested_by": package.spec.name,
                    "reason": await why_unresolved(client, record["name"], record["version_spec"]),
                }
            )
    return unresolved


async def check_request(
    client: "PackageIndexClient", name: str, version: Optional[str]
) -> Tuple[Optional[str], Optional[str]]:
    """(version to resolve, None) for a usable direct request, else (None, why it is left out).

    Exactly one of the two is None.

    An unpinned request gets the client's first listed version: the newest final release.
    """
    from .business_layer.packages.errors import ProjectNotFound
    from .business_layer.packages.versions import python_allowed, same_version

    use_packaging = _packaging_in_use()
    try:
        every = await client.get_versions(name, any_release=True)
    except ProjectNotFound:
        return None, "the index has no project of that name"
    usable = await client.get_versions(name)
    python = client.python_version
    if version is None:
        if usable:
            return usable[0], None
        return None, f"no release for Python {python}" if every else "the index lists no release"
    if not any(same_version(v, version, use_packaging=use_packaging) for v in every):
        return None, f"the index has no release {version}"
    if not any(same_version(v, version, use_packaging=use_packaging) for v in usable):
        requires = await client.requires_python(name, version)
        if requires and not python_allowed(requires, python, use_packaging=use_packaging):
            return None, f"{name} {version} requires Python {requires}, the target is {python}"
    return version, None  # a yanked release may still be pinned


def _packaging_in_use() -> bool:
    from .business_layer.packages import package_index_client as client_module

    return bool(client_module.PACKAGING_AVAILABLE)


def _table(rows: List[List[str]], header: List[str]) -> str:
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(header, widths)).rstrip()]
    lines.append("  ".join("-" * width for width in widths))
    lines += ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]
    return "\n".join(lines)


def _label(package: Any) -> str:
    spec = package.spec
    extras = f"[{','.join(spec.extras)}]" if spec.extras else ""
    return f"{spec.name}{extras} {spec.version}"


def reason_text(reason: str, python: str) -> str:
    return REASONS[reason].format(python=python)


async def dependency_tree(
    result: Any, client: Any, unresolved: Sequence[Dict[str, str]] = (), python: str = ""
) -> List[str]:
    """Text lines of the dependency tree of a resolution, rebuilt from the index client.

    The client keeps what it read, failures included, so nothing is read twice.
    """
    from .business_layer.packages.errors import PackageIndexError

    resolved = {_normalize(p.spec.name): p for p in result.packages}
    why = {(_normalize(u["name"]), u["requested_by"]): u["reason"] for u in unresolved}
    use_packaging = _packaging_in_use()
    lines: List[str] = []
    shown: Set[str] = set()

    async def children(package: Any) -> Tuple[List[Tuple[Optional[Any], Dict[str, Any]]], Optional[str]]:
        try:
            records = await client.get_dependencies(package.spec.name, package.spec.version)
        except PackageIndexError as exc:
            return [], str(exc)
        kids = _wanted_records(records, package.spec.extras)
        return [(resolved.get(_normalize(record["name"])), record) for record in kids], None

    async def walk(package: Any, prefix: str, last: bool, top: bool) -> None:
        key = _normalize(package.spec.name)
        branch = "" if top else ("└── " if last else "├── ")
        notes = []
        if package.spec.from_dist:
            notes.append("installed; dependencies not followed")
        elif key in shown:
            notes.append("see above")
        lines.append(f"{prefix}{branch}{_label(package)}" + (f"  ({'; '.join(notes)})" if notes else ""))
        if notes:
            return
        shown.add(key)
        kids, error = await children(package)
        inner = prefix if top else prefix + ("    " if last else "│   ")
        if error is not None:
            lines.append(f"{inner}└── (dependencies unavailable: {error})")
        for position, (kid, record) in enumerate(kids):
            kid_last = position == len(kids) - 1
            branch = "└── " if kid_last else "├── "
            requirement = record["name"] + record["version_spec"]
            if kid is None:
                reason = why.get((_normalize(record["name"]), package.spec.name))
                detail = f": {reason_text(reason, python)}" if reason else ""
                lines.append(f"{inner}{branch}{requirement}  (not resolved{detail})")
            elif use_packaging and not _matches(kid.spec.version, record["version_spec"]):
                lines.append(f"{inner}{branch}{_label(kid)}  (wanted {requirement}; the first version was kept)")
            else:
                await walk(kid, inner, kid_last, top=False)

    for package in result.packages:
        if package.is_direct:
            await walk(package, "", True, top=True)
    return lines


def exit_status(result: Any, unresolved: Sequence[object], rejected: Sequence[object]) -> int:
    if result.errors:
        return EXIT_ERRORS
    if unresolved or rejected:
        return EXIT_INCOMPLETE
    return EXIT_OK


def _status_line(result: Any, unresolved: Sequence[object], rejected: Sequence[object]) -> str:
    status = exit_status(result, unresolved, rejected)
    if status == EXIT_ERRORS:
        return "with errors"
    if status == EXIT_INCOMPLETE:
        parts = []
        if rejected:
            parts.append(f"{len(rejected)} request{'s' if len(rejected) != 1 else ''} left out")
        if unresolved:
            parts.append(f"{len(unresolved)} dependenc{'ies' if len(unresolved) != 1 else 'y'} not resolved")
        return "incomplete: " + ", ".join(parts)
    return "complete"


def report(
    result: Any,
    tree: List[str],
    out: TextIO,
    unresolved: Sequence[Dict[str, str]] = (),
    rejected: Sequence[Dict[str, str]] = (),
    python: str = "",
) -> None:
    rows = []
    for package in result.packages:
        rows.append(
            [
                package.spec.name,
                str(package.spec.version),
                "direct" if package.is_direct else "dependency",
                "yes" if package.spec.from_dist else "",
                package.path or "",
                ", ".join(sorted(package.source)),
            ]
        )
    print(f"Resolved {len(result.packages)} packages ({_status_line(result, unresolved, rejected)})", file=out)
    print(_table(rows, ["package", "version", "kind", "installed", "cached file", "requested by"]), file=out)
    if rejected:
        print("\nRequests left out:", file=out)
        for item in rejected:
            print(f"  {item['request']}: {item['reason']}", file=out)
    if unresolved:
        print("\nNot resolved:", file=out)
        for item in unresolved:
            print(
                f"  {item['name']}{item['specifier']} (requested by {item['requested_by']}): "
                f"{reason_text(item['reason'], python)}",
                file=out,
            )
    if result.conflicts:
        print("\nConflicts (the first version accepted is kept):", file=out)
        for conflict in result.conflicts:
            print(
                f"  {conflict['package']}: {conflict['requested_version']} requested by "
                f"{conflict['requested_by']}, kept {conflict['existing_version']}",
                file=out,
            )
    if result.errors:
        print("\nErrors:", file=out)
        for error in result.errors:
            print(f"  {error}", file=out)
    print("\nDependency tree:", file=out)
    for line in tree:
        print(f"  {line}", file=out)


def _index_problem(locations: Sequence[str]) -> Optional[str]:
    """Why a configured index directory cannot be used, before anything is read from it."""
    import urllib.parse

    for location in locations:
        parts = urllib.parse.urlsplit(location)
        scheme = parts.scheme.lower()
        if scheme in ("http", "https"):
            continue
        path = urllib.parse.unquote(parts.path) if scheme == "file" else os.path.expanduser(location)
        if not os.path.isdir(path):
            what = "is not a directory" if os.path.exists(path) else "does not exist"
            return f"index directory {location} {what}"
    return None


async def run(args: argparse.Namespace, out: TextIO) -> int:
    import asyncio
    import json

    from .business_layer.dependency_resolver import DependencyResolver, PackageSpec
    from .business_layer.packages.errors import PackageIndexError
    from .business_layer.packages.package_cache import PackageCache

    settings = args.settings
    resolver = DependencyResolver(settings, PackageCache(settings))
    client = resolver.client
    python = client.python_version
    progress = Progress(sys.stderr, args.progress if args.progress is not None else sys.stderr.isatty())
    resolver.client = ProgressClient(client, progress)  # type: ignore[assignment]  # same interface
    try:
        # Every direct request is checked at once; with an HTTP index the reads overlap,
        # and what the resolution will need first is read ahead meanwhile.
        client.read_ahead([(name, f"=={version}" if version else "") for name, version, _ in args.parsed])
        checked = await asyncio.gather(*(check_request(client, name, version) for name, version, _ in args.parsed))
        specs = []
        rejected = []
        for text, (name, _, extras), (version, problem) in zip(args.requests, args.parsed, checked):
            if version is not None:
                specs.append(PackageSpec(name, version, extras))
            else:
                rejected.append({"request": text.strip(), "name": name, "reason": problem})
        result = await resolver.resolve(specs)
        unresolved = await find_unresolved(result, client)
        tree = [] if args.json else await dependency_tree(result, client, unresolved, python)
    except PackageIndexError as exc:
        progress.clear()
        print(f"demo: {exc}", file=sys.stderr)
        return EXIT_USAGE
    finally:
        progress.clear()
        await client.aclose()
    args.status = exit_status(result, unresolved, rejected)
    if args.json:
        document = result.to_dict()
        document["complete"] = args.status == EXIT_OK
        document["rejected_requests"] = rejected
        document["unresolved"] = unresolved
        json.dump(document, out, indent=2)
        out.write("\n")
    else:
        report(result, tree, out, unresolved, rejected, python)
    return int(args.status)


def _help_formatter(prog: str) -> argparse.HelpFormatter:
    """argparse's formatter, told the terminal's width (argparse would import shutil to learn it)."""
    try:
        columns = int(os.environ.get("COLUMNS", "")) or os.get_terminal_size(sys.stdout.fileno()).columns
    except (ValueError, OSError, AttributeError):
        columns = 80
    return argparse.HelpFormatter(prog, width=max(columns - 2, 20))


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m vantrel_master.demo",
        formatter_class=_help_formatter,
        description="Resolve package requests into an installation list.",
        epilog=f"Default requests: {' '.join(DEFAULT_REQUESTS)}.  Exit status: 0 complete, 1 errors "
        "recorded, 2 unusable arguments or index, 3 a request left out or a dependency not resolved.",
    )
    parser.add_argument("requests", nargs="*", metavar="REQ", help="NAME[EXTRAS]==VERSION, or NAME[EXTRAS] for the latest")
    parser.add_argument("--index", action="append", metavar="DIR_OR_URL", help="index to read (repeatable; default: shipped)")
    parser.add_argument("--json", action="store_true", help="print the result as JSON")
    parser.add_argument("-v", "--verbose", action="count", default=0, help="show log messages (-vv: also the index reads)")
    parser.add_argument("--cache-dir", metavar="DIR", help="directory of cached distribution files")
    parser.add_argument("--python-version", metavar="X.Y", help="target this Python version instead of the running one")
    parser.add_argument("--ignore-installed", action="store_true", help="do not take versions from the running environment")
    parser.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show the progress line (default: when stderr is a terminal)",
    )
    args = parser.parse_args(argv)
    args.requests = args.requests or DEFAULT_REQUESTS
    try:
        args.parsed = [parse_request(text) for text in args.requests]
    except ValueError as exc:
        parser.error(str(exc))

    import asyncio
    import logging

    from .logging_config import setup_logging
    from .settings import SettingsManager

    try:
        args.settings = SettingsManager(
            index_locations=args.index or None,
            cache_dir=args.cache_dir,
            python_version=args.python_version,
            use_installed=False if args.ignore_installed else None,
        )
    except ValueError as exc:  # settings that do not make sense
        print(f"demo: {exc}", file=sys.stderr)
        return EXIT_USAGE
    problem = _index_problem(args.settings.index_locations)
    if problem is not None:
        print(f"demo: {problem}", file=sys.stderr)
        return EXIT_USAGE
    if args.verbose:
        setup_logging(logging.DEBUG if args.verbose > 1 else logging.INFO)
        if args.verbose == 1:
            # The resolver's own messages in full; the index client's reads only with -vv.
            logging.getLogger("vantrel_master.business_layer.dependency_resolver").setLevel(logging.DEBUG)
    else:
        setup_logging(logging.CRITICAL)
    args.status = EXIT_OK
    try:
        status = asyncio.run(run(args, sys.stdout))
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`--json | head -1`): what it did not read is dropped quietly,
        # and the interpreter's last flush at exit must not fail on the closed pipe either.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return int(args.status)


if __name__ == "__main__":
    sys.exit(main())
