"""Files written from a resolution: requirements.txt, pylock.toml, JSON and a Graphviz graph.

Every file is written whole or not at all: into a temporary file beside it, then renamed over
it, so that a full disk or an interrupted run leaves the previous file as it was.
"""

from __future__ import annotations

import json
import os
import re
import sys
import tempfile
from datetime import datetime
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple, Union

from .inputs import key_of

if TYPE_CHECKING:  # pragma: no cover
    from .session import Outcome

FORMATS = ("requirements", "pylock", "json", "dot", "svg", "png")
TOOL = "vantrel-resolve"


class OutputError(Exception):
    """A file that cannot be produced; the message is one line."""


def format_for(path: str, given: Optional[str]) -> str:
    """The format named by ``--format``, else the one the file name says."""
    if given:
        return given
    name = Path(path).name.lower()
    if name == "pylock.toml" or re.fullmatch(r"pylock\.[^.]+\.toml", name):
        return "pylock"
    suffix = Path(name).suffix
    by_suffix = {".txt": "requirements", ".in": "requirements", ".json": "json", ".dot": "dot", ".gv": "dot",
                 ".svg": "svg", ".png": "png"}
    if suffix in by_suffix:
        return by_suffix[suffix]
    if suffix == ".toml":
        raise OutputError(f"{path}: a lock file is named pylock.toml or pylock.NAME.toml")
    raise OutputError(f"cannot tell the format of {path} from its name: give --format ({', '.join(FORMATS)})")


def atomic_write(path: str, data: Union[str, bytes]) -> None:
    """Writes ``data`` to ``path`` through a temporary file in the same directory and a rename."""
    raw = data.encode("utf-8") if isinstance(data, str) else data
    directory = os.path.dirname(os.path.abspath(path))
    try:
        handle, temporary = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    except OSError as exc:
        raise OutputError(f"cannot write {path}: {exc.strerror or exc}") from None
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(raw)
            stream.flush()
            os.fsync(stream.fileno())
        try:  # the file a user names gets the usual permissions, not mkstemp's private ones
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(temporary, 0o666 & ~umask)
        except OSError:
            pass
        os.replace(temporary, path)
    except BaseException as exc:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(exc, OSError):
            raise OutputError(f"cannot write {path}: {exc.strerror or exc}") from None
        raise


def _without_credentials(url: str) -> str:
    """A URL without user name or password: a lock file is shared, a secret in it would be too.

    The index client hands out credential-free URLs already; this is the lock's own guarantee.
    """
    from ..business_layer.packages.http import strip_credentials

    return strip_credentials(url)[0]


def _origin_label(origin: str) -> str:
    return re.sub(r":\d+$", "", origin).split(" [", 1)[0] if origin != "command line" else "the command line"


# --- requirements.txt -----------------------------------------------------------


async def requirements_txt(outcome: "Outcome", *, hashes: bool) -> Tuple[str, List[str]]:
    """The text of a pinned requirements file and warnings about files without a hash."""
    verdict = outcome.verdict
    direct_origins = {key_of(d.name): d.origins for d in outcome.direct if d.version is not None}
    lines = [
        f"# Written by {TOOL} for Python {outcome.python} "
        f"({outcome.environment.get('sys_platform', '?')}, {outcome.environment.get('platform_machine', '?')}).",
    ]
    if not outcome.complete:
        lines.append("# INCOMPLETE: some requirements are not met (see the command's report).")
    warnings: List[str] = []
    for key in sorted(verdict.packages):
        package = verdict.packages[key]
        name, version = package.spec.name, str(package.spec.version)
        line = f"{name}=={version}"
        if hashes:
            digests = await _sha256_of(outcome, name, version)
            if not digests:
                warnings.append(f"no file of {name} {version} for the target has a sha256 on the index")
            line += "".join(f" \\\n    --hash=sha256:{digest}" for digest in digests)
        lines.append(line)
        via = sorted(set(verdict.requesters(key)))
        via += sorted({_origin_label(o) for o in direct_origins.get(key, [])})
        if key in outcome.constrained:
            via.append("a constraint")
        if via:
            lines.append(f"    # via {', '.join(via)}")
    return "\n".join(lines) + "\n", warnings


async def _sha256_of(outcome: "Outcome", name: str, version: str) -> List[str]:
    files = await outcome.client.get_files(name, version)
    return list(dict.fromkeys(f.hashes["sha256"].lower() for f in files if f.hashes.get("sha256")))


# --- pylock.toml ------------------------------------------------------------------


def _upload_time(text: Optional[str]) -> Optional[datetime]:
    if not text:
        return None
    try:
        return datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        return None


async def pylock(outcome: "Outcome") -> Any:
    """The lock as ``packaging.pylock.Pylock``, validated."""
    from packaging.markers import Marker
    from packaging.pylock import Package, PackageSdist, PackageWheel, Pylock, PylockValidationError
    from packaging.utils import canonicalize_name
    from packaging.specifiers import SpecifierSet
    from packaging.version import Version

    verdict = outcome.verdict
    env = outcome.environment
    packages = []
    for key in sorted(verdict.packages):
        package = verdict.packages[key]
        name, version = package.spec.name, str(package.spec.version)
        files = await outcome.client.get_files(name, version)
        wheels, sdist = [], None
        for file in files:
            if not file.hashes:
                continue  # a lock names only files it can check
            details: Dict[str, Any] = dict(
                url=_without_credentials(file.url), size=file.size, upload_time=_upload_time(file.upload_time), hashes=dict(file.hashes)
            )
            if file.is_wheel:
                wheels.append(PackageWheel(**details))
            elif sdist is None:
                sdist = PackageSdist(**details)
        if not wheels and sdist is None:
            raise OutputError(f"cannot lock {name} {version}: the index lists no file with a hash for the target")
        index = outcome.client.index_for(name)
        dependencies = [
            {"name": key_of(edge.record["name"]), "version": str(verdict.packages[edge.child].spec.version)}
            for edge in verdict.edges.get(key, [])
            if edge.child is not None and edge.unmet is None
        ]
        packages.append(
            Package(
                name=canonicalize_name(name),
                version=Version(version),
                index=_without_credentials(index) if index and "://" in index and not index.startswith("file:") else None,
                wheels=wheels or None,
                sdist=sdist,
                dependencies=dependencies or None,
            )
        )
    environment = (
        f'python_version == "{env["python_version"]}" and sys_platform == "{env["sys_platform"]}" '
        f'and platform_machine == "{env["platform_machine"]}"'
    )
    lock = Pylock(
        lock_version=Version("1.0"),
        environments=[Marker(environment)],
        requires_python=SpecifierSet(f"=={env['python_version']}.*"),
        created_by=TOOL,
        packages=packages,
    )
    try:
        lock.validate()
    except PylockValidationError as exc:
        raise OutputError(f"the lock does not validate: {exc}") from None
    return lock


def pylock_text(lock: Any) -> str:
    """TOML of the lock, checked by reading it back through packaging's own classes."""
    import tomli_w
    from packaging.pylock import Pylock, PylockValidationError

    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib

    text = tomli_w.dumps(lock.to_dict())
    try:
        again = Pylock.from_dict(tomllib.loads(text))
    except (PylockValidationError, tomllib.TOMLDecodeError) as exc:
        raise OutputError(f"the lock written does not read back: {exc}") from None
    if again != lock:
        raise OutputError("the lock written does not read back as the one built")
    return text


# --- JSON and Graphviz --------------------------------------------------------------


def json_text(document: Dict[str, Any]) -> str:
    return json.dumps(document, indent=2) + "\n"


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def dot_source(outcome: "Outcome") -> str:
    """The graph in Graphviz's language: direct requests boxed in bold, unmet edges red and dashed."""
    verdict = outcome.verdict
    out = [
        "digraph resolution {",
        "  rankdir=LR;",
        '  node [shape=box, style="rounded", fontname="Helvetica"];',
        '  edge [fontname="Helvetica", fontsize=10];',
    ]
    conflicted = {key_of(c["package"]) for c in verdict.conflicts}
    for key, package in verdict.packages.items():
        attributes = [f"label={_quote(f'{package.spec.name} {package.spec.version}')}"]
        if package.is_direct:
            attributes.append('style="rounded,bold,filled", fillcolor="#dde8ff"')
        if key in conflicted:
            attributes.append('color="#c07000"')
        out.append(f"  {_quote(key)} [{', '.join(attributes)}];")
    missing = set()
    for key, edges in verdict.edges.items():
        for edge in edges:
            target = edge.child or key_of(edge.record["name"])
            attributes = []
            if edge.record["version_spec"] or edge.record.get("extras"):
                attributes.append(f"label={_quote(edge.text[len(edge.record['name']):])}")
            if edge.unmet is not None:
                colour = "#c00000" if edge.unmet["reason"] != "extra-not-followed" else "#c07000"
                attributes.append(f'color="{colour}", fontcolor="{colour}", style=dashed')
                attributes.append(f"tooltip={_quote(edge.unmet['reason'])}")
                if edge.child is None and target not in missing:
                    missing.add(target)
                    out.append(
                        f"  {_quote(target)} [label={_quote(edge.record['name'] + ' (not resolved)')}, "
                        'color="#c00000", style="rounded,dashed"];'
                    )
            out.append(f"  {_quote(key)} -> {_quote(target)}" + (f" [{', '.join(attributes)}]" if attributes else "") + ";")
    for conflict in verdict.conflicts:
        out.append(
            f"  // conflict: {conflict['package']} {conflict['requested_version']} requested by "
            f"{conflict['requested_by']}, kept {conflict['existing_version']}"
            + (" (harmless)" if conflict["harmless"] else "")
        )
    out.append("}")
    return "\n".join(out) + "\n"
