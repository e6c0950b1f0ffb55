"""Demonstration: resolve a few package requests against a package index.

    python -m vantrel_master.demo                       # a default set of requests
    python -m vantrel_master.demo 'requests[socks]==2.32.3' flask==3.0.3
    python -m vantrel_master.demo --json httpx[http2]==0.27.2
    python -m vantrel_master.demo --index http://127.0.0.1:8000/ -v pytest==8.3.3

A request is NAME[EXTRAS]==VERSION, or NAME[EXTRAS] for the index's latest
version.  The index is the one shipped with the application unless --index
names directories or URLs.  The exit status is 0 when the resolution
succeeded, 1 when it recorded errors, 2 for unusable arguments.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import re
import sys
from typing import Any, Dict, List, Optional, Sequence, Set, TextIO, Tuple

from .business_layer.packages import package_index_client as _client_module
from .business_layer.packages.errors import PackageIndexError
from .business_layer.packages.index_sources import normalize_name
from .business_layer.packages.package_cache import PackageCache
from .business_layer.packages.versions import satisfies
from .logging_config import setup_logging
from .settings import SettingsManager

DEFAULT_REQUESTS = [
    "requests[socks]==2.32.3",
    "flask==3.0.3",
    "pytest==8.3.3",
    # Pinned below what requests asks for: shows a first-wins conflict.
    "urllib3==1.26.20",
]

_REQUEST = re.compile(r"^\s*([A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?)\s*(?:\[([^\]]*)\])?\s*(?:==\s*(\S+))?\s*$")
# The resolver's own rule: a dependency whose marker names an extra belongs to that extra.
_EXTRA_MARKER = re.compile(r"extra\s*==\s*['\"]([^'\"]+)['\"]")


def parse_request(text: str) -> Tuple[str, Optional[str], List[str]]:
    """(name, version or None, normalised extras) of NAME[EXTRAS]==VERSION."""
    match = _REQUEST.match(text)
    if match is None:
        raise ValueError(f"cannot read request {text!r}: write NAME[EXTRAS]==VERSION or NAME[EXTRAS]")
    extras = [normalize_name(e.strip()) for e in (match[2] or "").split(",") if e.strip()]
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


async def dependency_tree(result: Any, client: Any) -> List[str]:
    """Text lines of the dependency tree of a resolution, rebuilt from the index client."""
    resolved = {normalize_name(p.spec.name): p for p in result.packages}
    use_packaging = _client_module.PACKAGING_AVAILABLE
    lines: List[str] = []
    shown: Set[str] = set()

    async def children(package: Any) -> Tuple[List[Tuple[Optional[Any], Dict[str, Any]]], Optional[str]]:
        try:
            records = await client.get_dependencies(package.spec.name, package.spec.version)
        except PackageIndexError as exc:
            return [], str(exc)
        wanted = set(package.spec.extras or [])
        kids = []
        for record in records or []:
            markers = record.get("markers") or ""
            match = _EXTRA_MARKER.search(markers) if "extra ==" in markers else None
            if match and match.group(1) not in wanted:
                continue
            kids.append((resolved.get(normalize_name(record["name"])), record))
        return kids, None

    async def walk(package: Any, prefix: str, last: bool, top: bool) -> None:
        key = normalize_name(package.spec.name)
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
                lines.append(f"{inner}{branch}{requirement}  (not resolved)")
            elif use_packaging and not satisfies(kid.spec.version, record["version_spec"], use_packaging=True):
                lines.append(f"{inner}{branch}{_label(kid)}  (wanted {requirement}; the first version was kept)")
            else:
                await walk(kid, inner, kid_last, top=False)

    for package in result.packages:
        if package.is_direct:
            await walk(package, "", True, top=True)
    return lines


def report(result: Any, tree: List[str], out: TextIO) -> None:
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
    print(f"Resolved {len(result.packages)} packages " f"({'success' if result.success else 'with errors'})", file=out)
    print(_table(rows, ["package", "version", "kind", "installed", "cached file", "requested by"]), file=out)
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


async def run(args: argparse.Namespace) -> int:
    from .business_layer.dependency_resolver import DependencyResolver, PackageSpec

    settings = SettingsManager(
        index_locations=args.index or None,
        cache_dir=args.cache_dir,
        python_version=args.python_version,
        use_installed=False if args.ignore_installed else None,
    )
    resolver = DependencyResolver(settings, PackageCache(settings))
    client = resolver.client
    progress = Progress(sys.stderr, args.progress if args.progress is not None else sys.stderr.isatty())
    resolver.client = ProgressClient(client, progress)  # type: ignore[assignment]  # same interface
    try:
        specs = []
        for name, version, extras in args.parsed:
            if version is None:
                versions = await client.get_versions(name)
                if not versions:
                    raise PackageIndexError(f"the index lists no usable version of {name}")
                version = versions[0]
            specs.append(PackageSpec(name, version, extras))
        result = await resolver.resolve(specs)
        tree = [] if args.json else await dependency_tree(result, client)
    except PackageIndexError as exc:
        progress.clear()
        print(f"demo: {exc}", file=sys.stderr)
        return 2
    finally:
        progress.clear()
        await client.aclose()
    if args.json:
        json.dump(result.to_dict(), sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        report(result, tree, sys.stdout)
    return 0 if result.success else 1


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m vantrel_master.demo",
        description="Resolve package requests into an installation list.",
        epilog=f"Default requests: {' '.join(DEFAULT_REQUESTS)}",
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
    try:
        args.parsed = [parse_request(text) for text in args.requests or DEFAULT_REQUESTS]
    except ValueError as exc:
        parser.error(str(exc))
    if args.verbose:
        setup_logging(logging.DEBUG if args.verbose > 1 else logging.INFO)
        if args.verbose == 1:
            # The resolver's own messages in full; the index client's reads only with -vv.
            logging.getLogger("vantrel_master.business_layer.dependency_resolver").setLevel(logging.DEBUG)
    else:
        setup_logging(logging.CRITICAL)
    try:
        return asyncio.run(run(args))
    except ValueError as exc:  # settings that do not make sense
        print(f"demo: {exc}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
