"""What a person reads: the progress line, the text report with its tree, and the graph as a picture."""

from __future__ import annotations

import shutil
import subprocess
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Set, TextIO

if TYPE_CHECKING:  # pragma: no cover
    from .session import Outcome
    from .verdict import Edge

# Rendering a graph of a few hundred nodes takes Graphviz well under a second; one that hangs
# is stopped.
DOT_TIMEOUT = 120.0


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


def label(package: Any, extras: Optional[Set[str]] = None) -> str:
    spec = package.spec
    shown = sorted(extras) if extras is not None else list(spec.extras or [])
    text = f"[{','.join(shown)}]" if shown else ""
    return f"{spec.name}{text} {spec.version}"


def unmet_line(entry: Dict[str, Any], python: str) -> str:
    from .verdict import reason_text

    extras = f"[{','.join(entry['extras'])}]" if entry.get("extras") else ""
    kept = f", kept {entry['kept']}" if entry.get("kept") and entry["reason"] != "metadata-needs-build" else ""
    needed = entry.get("extras_needed")
    requester = f"{entry['requested_by']}[{','.join(needed)}]" if needed else entry["requested_by"]
    return (
        f"{entry['name']}{extras}{entry['specifier']} (requested by {requester}{kept}): "
        f"{reason_text(entry, python)}"
    )


def tree_lines(outcome: "Outcome") -> List[str]:
    """The dependency tree, from the direct requests down, with every requirement not met marked."""
    from .verdict import reason_text

    verdict = outcome.verdict
    lines: List[str] = []
    shown: Set[str] = set()
    constrained = set(outcome.constrained)

    def walk(key: str, prefix: str, last: bool, top: bool) -> None:
        package = verdict.packages[key]
        branch = "" if top else ("└── " if last else "├── ")
        notes = []
        if top and key in constrained:
            notes.append("pinned by a constraint")
        if package.spec.from_dist:
            notes.append("installed; dependencies not followed")
        if key in shown:
            notes.append("see above")
        missing = sorted(verdict.extras[key] - verdict.followed[key])
        if missing and key not in shown:
            notes.append(f"extra {', '.join(repr(e) for e in missing)} not followed")
        lines.append(f"{prefix}{branch}{label(package, verdict.extras[key])}" + (f"  ({'; '.join(notes)})" if notes else ""))
        if key in shown:
            return
        shown.add(key)
        inner = prefix if top else prefix + ("    " if last else "│   ")
        edges = verdict.edges.get(key, [])
        if key in verdict.unavailable:
            lines.append(f"{inner}└── (dependencies unavailable: {verdict.unavailable[key]})")
        for position, edge in enumerate(edges):
            edge_last = position == len(edges) - 1
            branch = "└── " if edge_last else "├── "
            if edge.unmet is not None and edge.child is None:
                lines.append(f"{inner}{branch}{edge.text}  (not met: {reason_text(edge.unmet, outcome.python)})")
            elif edge.unmet is not None:
                child = verdict.packages[edge.child]  # type: ignore[index]
                lines.append(
                    f"{inner}{branch}{label(child, verdict.extras[edge.child])}  "  # type: ignore[index]
                    f"(wanted {edge.text}; not met: {reason_text(edge.unmet, outcome.python)})"
                )
            elif edge.child is not None:
                walk(edge.child, inner, edge_last, top=False)

    for key, package in verdict.packages.items():
        if package.is_direct:
            walk(key, "", True, top=True)
    return lines


def report(outcome: "Outcome", out: TextIO) -> None:
    from .session import status_line

    verdict = outcome.verdict
    rows = []
    for key, package in verdict.packages.items():
        kind = "direct" if package.is_direct else "dependency"
        if key in outcome.constrained:
            kind = "constraint"
        rows.append(
            [
                package.spec.name,
                str(package.spec.version),
                kind,
                "yes" if package.spec.from_dist else "",
                package.path or "",
                ", ".join(verdict.requesters(key)) or "",
            ]
        )
    result = outcome.result
    print(f"Resolved {len(result.packages)} packages ({status_line(outcome)})", file=out)
    print(_table(rows, ["package", "version", "kind", "installed", "cached file", "required by"]), file=out)
    _section(out, "Requests left out", [f"{item['request']}: {item['reason']}" for item in outcome.rejected])
    _section(
        out,
        "Requests whose marker does not hold for the target",
        [f"{request.requirement} ({request.origin})" for request in outcome.ignored],
    )
    _section(out, "Not met", [unmet_line(entry, outcome.python) for entry in verdict.unmet])
    _section(
        out,
        "Conflicts (the first version accepted is kept)",
        [
            f"{conflict['package']}: {conflict['requested_version']} requested by "
            f"{conflict['requested_by']}, kept {conflict['existing_version']} "
            f"({'harmless: it still satisfies the request' if conflict['harmless'] else 'not met, see above'})"
            for conflict in verdict.conflicts
        ],
    )
    _section(out, "Warnings", outcome.warnings)
    _section(out, "Errors", outcome.errors)
    print("\nDependency tree:", file=out)
    for line in tree_lines(outcome):
        print(f"  {line}", file=out)


def _section(out: TextIO, title: str, lines: List[str]) -> None:
    """A titled, indented list after a blank line; nothing at all when there is nothing to list."""
    if lines:
        print(f"\n{title}:", file=out)
        for line in lines:
            print(f"  {line}", file=out)


class RenderUnavailable(Exception):
    """The picture cannot be made here (Graphviz missing); the message is one line."""


def render_graph(source: str, image_format: str, path: str) -> None:
    """Renders Graphviz ``source`` into ``path`` (written whole or not at all)."""
    from .outputs import atomic_write

    dot = shutil.which("dot")
    if dot is None:
        raise RenderUnavailable(
            f"cannot render {path}: Graphviz's `dot` is not installed (install graphviz, or write a .dot file)"
        )
    try:
        done = subprocess.run(
            [dot, f"-T{image_format}"], input=source.encode("utf-8"), capture_output=True, timeout=DOT_TIMEOUT, check=False
        )
    except (OSError, subprocess.TimeoutExpired) as exc:
        raise RenderUnavailable(f"cannot render {path}: {exc}") from None
    if done.returncode != 0:
        reason = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise RenderUnavailable(f"cannot render {path}: dot failed: {reason[0] if reason else done.returncode}")
    atomic_write(path, done.stdout)
