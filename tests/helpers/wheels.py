"""A tiny wheel writer, and indexes of generated wheels that installers and the client both read.

A generated wheel holds nothing but its metadata (METADATA, WHEEL, RECORD): enough for an
installer to install it, check its requirements and resolve over it.
"""

from __future__ import annotations

import base64
import hashlib
import json
import re
import zipfile
from pathlib import Path
from typing import Dict, Iterable, List, Optional

_SEPARATORS = re.compile(r"[-_.]+")


def normalize(name: str) -> str:
    return _SEPARATORS.sub("-", name).lower()


def _record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _header(metadata: bytes, field: str) -> Optional[str]:
    match = re.search(rb"^" + field.encode() + rb":[ \t]*(.*?)\r?$", metadata, re.MULTILINE | re.IGNORECASE)
    return match.group(1).decode() if match else None


def write_wheel(directory: Path, metadata: bytes) -> Path:
    """A py3-none-any wheel carrying ``metadata`` (its Name and Version name the file)."""
    name, version = _header(metadata, "Name"), _header(metadata, "Version")
    assert name and version, "metadata without Name or Version"
    stem = f"{normalize(name).replace('-', '_')}-{version}"
    path = directory / f"{stem}-py3-none-any.whl"
    info = f"{stem}.dist-info"
    files = {
        f"{info}/METADATA": metadata,
        f"{info}/WHEEL": b"Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(f"{member},{_record_hash(data)},{len(data)}\n" for member, data in files.items())
    files[f"{info}/RECORD"] = (record + f"{info}/RECORD,,\n").encode()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in files.items():
            # A fixed date: the same metadata gives the same file, and the same hash.
            archive.writestr(zipfile.ZipInfo(member, date_time=(2020, 1, 1, 0, 0, 0)), data)
    return path


class WheelIndex:
    """A directory index in the shipped layout whose pages list generated wheels, with their sha256.

    ``wheels`` holds every wheel once more, flat, for an installer's --find-links.
    """

    def __init__(self, root: Path) -> None:
        self.root = root / "index"
        self.wheels = root / "wheels"
        self.root.mkdir(parents=True, exist_ok=True)
        self.wheels.mkdir(parents=True, exist_ok=True)

    def add(self, metadata: bytes) -> Path:
        name, version = _header(metadata, "Name"), _header(metadata, "Version")
        assert name and version
        project = normalize(name)
        directory = self.root / project
        directory.mkdir(exist_ok=True)
        wheel = write_wheel(directory, metadata)
        (self.wheels / wheel.name).write_bytes(wheel.read_bytes())
        (directory / (wheel.name + ".metadata")).write_bytes(metadata)
        page_path = directory / "index.json"
        page = json.loads(page_path.read_text()) if page_path.exists() else {"name": project, "versions": [], "files": []}
        if version not in page["versions"]:
            page["versions"].append(version)
        page["files"].append(
            {
                "filename": wheel.name,
                "version": version,
                "hashes": {"sha256": hashlib.sha256(wheel.read_bytes()).hexdigest()},
                "requires-python": _header(metadata, "Requires-Python"),
                "yanked": False,
                "core-metadata": {"sha256": hashlib.sha256(metadata).hexdigest()},
            }
        )
        page_path.write_text(json.dumps(page))
        return wheel

    def release(self, name: str, version: str, requires: Iterable[str] = (), extras: Iterable[str] = ()) -> Path:
        lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}"]
        lines += [f"Provides-Extra: {e}" for e in extras]
        lines += [f"Requires-Dist: {r}" for r in requires]
        return self.add(("\n".join(lines) + "\n").encode())

    def copy_projects(self, source: Path, projects: Iterable[str]) -> List[str]:
        """Every release of ``projects`` whose metadata ``source`` (a shipped-layout index) stores, as wheels."""
        copied: List[str] = []
        for project in sorted({normalize(p) for p in projects}):
            page_path = source / project / "index.json"
            if not page_path.exists():
                continue
            seen: Dict[str, bool] = {}
            for file in json.loads(page_path.read_text())["files"]:
                stored = source / project / (file["filename"] + ".metadata")
                if file["version"] in seen or not stored.exists():
                    continue
                seen[file["version"]] = True
                self.add(stored.read_bytes())
            if seen:
                copied.append(project)
        return copied
