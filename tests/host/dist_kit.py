"""Small wheels and sdists made from metadata, and an index directory in the standard layout.

``StandardIndex`` writes what an index server would serve from a directory: the files
themselves under ``<root>/<project>/``, a JSON project page per project
(``<root>/<project>/index.json``, rendered as JSON or HTML by the kit's server) and,
where asked, the metadata file beside a file.  The same files, put in one flat
directory, are what pypiserver serves.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional, Union


def metadata_text(
    name: str,
    version: str,
    requires: List[str] = (),  # type: ignore[assignment]
    *,
    extras: List[str] = (),  # type: ignore[assignment]
    requires_python: Optional[str] = None,
    metadata_version: str = "2.1",
    dynamic: List[str] = (),  # type: ignore[assignment]
) -> bytes:
    lines = [f"Metadata-Version: {metadata_version}", f"Name: {name}", f"Version: {version}"]
    if requires_python:
        lines.append(f"Requires-Python: {requires_python}")
    lines += [f"Dynamic: {d}" for d in dynamic]
    lines += [f"Provides-Extra: {e}" for e in extras]
    lines += [f"Requires-Dist: {r}" for r in requires]
    return ("\n".join(lines) + "\n").encode()


def make_wheel(metadata: bytes, filename: str, *, padding: int = 96 << 10) -> bytes:
    """A wheel holding ``metadata``, followed by ``padding`` incompressible bytes, so that the
    METADATA member lies outside the last 64 KiB that a reader fetches first."""
    stem = filename[:-4].split("-")
    dist_info = f"{stem[0]}-{stem[1]}.dist-info"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(f"{dist_info}/METADATA", metadata)
        archive.writestr(f"{stem[0]}/payload.bin", os.urandom(padding), compress_type=zipfile.ZIP_STORED)
        archive.writestr(f"{dist_info}/WHEEL", "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\n")
        archive.writestr(f"{dist_info}/RECORD", "")
    return buffer.getvalue()


def make_sdist(metadata: bytes, filename: str) -> bytes:
    """A .tar.gz or .zip source distribution whose top directory holds PKG-INFO."""
    top = filename[: -len(".tar.gz")] if filename.endswith(".tar.gz") else filename[: -len(".zip")]
    if filename.endswith(".zip"):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            archive.writestr(f"{top}/PKG-INFO", metadata)
            archive.writestr(f"{top}/setup.py", "raise SystemExit('never built')\n")
        return buffer.getvalue()
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for member, data in ((f"{top}/setup.py", b"raise SystemExit('never built')\n"), (f"{top}/PKG-INFO", metadata)):
            info = tarfile.TarInfo(member)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def sdist_metadata(metadata: bytes, version: str = "2.2") -> bytes:
    """``metadata`` restated as an sdist's PKG-INFO of Metadata-Version ``version``."""
    lines = metadata.decode().splitlines()
    lines = [f"Metadata-Version: {version}" if line.startswith("Metadata-Version:") else line for line in lines]
    return ("\n".join(lines) + "\n").encode()


class StandardIndex:
    """An index directory in the standard layout, with real files."""

    def __init__(self, root: Path) -> None:
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        self.pages: Dict[str, dict] = {}

    def add(
        self,
        project: str,
        version: str,
        filename: str,
        content: bytes,
        *,
        metadata: Optional[bytes] = None,
        metadata_hash: Union[bool, str] = True,
        requires_python: Optional[str] = None,
        yanked: Union[bool, str] = False,
        api_version: str = "1.1",
    ) -> Path:
        """Adds a file; ``metadata`` also writes its metadata file (listed with its hash unless told)."""
        directory = self.root / project
        directory.mkdir(exist_ok=True)
        (directory / filename).write_bytes(content)
        page = self.pages.setdefault(project, {"meta": {"api-version": api_version}, "name": project, "versions": [], "files": []})
        page["meta"]["api-version"] = api_version
        if version not in page["versions"]:
            page["versions"].append(version)
        entry: dict = {
            "filename": filename,
            "url": filename,
            "hashes": {"sha256": hashlib.sha256(content).hexdigest()},
            "requires-python": requires_python,
            "yanked": yanked,
            "size": len(content),
        }
        if metadata is not None:
            (directory / (filename + ".metadata")).write_bytes(metadata)
            if metadata_hash is True:
                entry["core-metadata"] = {"sha256": hashlib.sha256(metadata).hexdigest()}
            elif metadata_hash is False:
                entry["core-metadata"] = True
            else:
                entry["core-metadata"] = {"sha256": metadata_hash}
        page["files"].append(entry)
        (directory / "index.json").write_text(json.dumps(page))
        return directory / filename

    def wheel(self, project: str, version: str, requires: List[str] = (), *, tag: str = "py3-none-any",  # type: ignore[assignment]
              with_metadata_file: bool = False, **options: object) -> Path:
        meta = metadata_text(project, version, list(requires), requires_python=options.get("requires_python"))  # type: ignore[arg-type]
        filename = f"{project.replace('-', '_')}-{version}-{tag}.whl"
        return self.add(project, version, filename, make_wheel(meta, filename),
                        metadata=meta if with_metadata_file else None, **options)  # type: ignore[arg-type]

    def sdist(self, project: str, version: str, requires: List[str] = (), *, metadata_version: str = "2.2",  # type: ignore[assignment]
              dynamic: List[str] = (), **options: object) -> Path:  # type: ignore[assignment]
        meta = metadata_text(project, version, list(requires), metadata_version=metadata_version, dynamic=list(dynamic))
        filename = f"{project}-{version}.tar.gz"
        return self.add(project, version, filename, make_sdist(meta, filename), **options)  # type: ignore[arg-type]
