"""Core metadata of a release: from a metadata file, from inside a wheel, or from an sdist's PKG-INFO.

The three sources, in the order the client tries them:

1. the metadata file an index offers beside a file, checked against the hash the page
   gives for it;
2. the ``*.dist-info/METADATA`` member of a wheel that fits the target, read with HTTP
   range requests (the zip's central directory from the last ``WHEEL_TAIL`` bytes, then
   the member) where the server honours them, else from the whole wheel;
3. the ``PKG-INFO`` of a source distribution whose Metadata-Version is 2.2 or later and
   which does not mark Requires-Dist as dynamic (a build could change it otherwise).

Anything else would need a build, and the release is reported with MetadataNeedsBuild.

Sizes are bounded (see the limits below); what a server sends is not trusted.
"""

from __future__ import annotations

import hashlib
import io
import re
import struct
import tarfile
import zipfile
import zlib
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Dict, List, Mapping, Optional, Tuple

from .errors import CorruptMetadata, MetadataNeedsBuild

DependencyRecord = Dict[str, Any]

# Size limits (bytes).  A metadata file is a few kilobytes; the largest real ones are
# below 1 MB (long descriptions).  A wheel or sdist is read whole only when the server
# does not honour ranges, or for an sdist.
METADATA_LIMIT = 4 << 20
WHEEL_LIMIT = 64 << 20
SDIST_LIMIT = 64 << 20
# How far into an sdist's tar stream PKG-INFO is looked for: the download is bounded, but a
# compressed archive can unpack to far more, and every entry passed costs time and memory.
SDIST_SCAN_BYTES = 256 << 20
SDIST_SCAN_ENTRIES = 20_000
WHEEL_TAIL = 64 << 10

_PKG_INFO = re.compile(r"^[^/]+/PKG-INFO$")


@dataclass(frozen=True)
class Release:
    """What the core metadata says about one release."""

    requires_python: Optional[str]
    provides_extra: Tuple[str, ...]
    records: Tuple[DependencyRecord, ...]


# What reading a range of a file returns: (status, headers, content).
RangeReader = Callable[..., Awaitable[Tuple[int, Mapping[str, str], bytes]]]


def check_hash(raw: bytes, hashes: Mapping[str, str], *, location: str, what: str) -> None:
    """Raises CorruptMetadata unless ``raw`` matches every hash it can be checked against."""
    for name, digest in hashes.items():
        try:
            actual = hashlib.new(name, raw).hexdigest()
        except (ValueError, TypeError):
            continue  # an algorithm this interpreter does not have
        if actual != digest.lower():
            raise CorruptMetadata(location, f"{what}: content does not match its {name} hash on the project page")


def read_headers(text: str) -> Dict[str, List[str]]:
    """The header fields of a metadata file, by lower-case name, each with its values in order.

    The fields end at the first empty line (the description may follow); a line that
    begins with white space continues the field before it, and a line that is not a
    field ends the fields, as the email parser's header reading does.
    """
    fields: Dict[str, List[str]] = {}
    values: Optional[List[str]] = None
    for line in text.splitlines():
        if not line:
            break
        if line[0] in " \t":
            if values is not None:
                values[-1] += "\n" + line
            continue
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            break
        values = fields.setdefault(name.lower(), [])
        values.append(value.lstrip())
    return fields


def parse_requirement(line: str) -> DependencyRecord:
    """The dependency record of one Requires-Dist value; ValueError when malformed."""
    from packaging.requirements import InvalidRequirement, Requirement

    try:
        req = Requirement(line)
    except InvalidRequirement as exc:
        raise ValueError(str(exc).splitlines()[0]) from exc
    return {
        "name": req.name,
        "version_spec": str(req.specifier),
        "markers": str(req.marker) if req.marker is not None else "",
        "extras": sorted(req.extras),
    }


_EXTRA_CLAUSE = re.compile(r"""\bextra\s*==\s*["']([^"']+)["']|["']([^"']+)["']\s*==\s*extra\b""")


def named_extras(markers: str) -> List[str]:
    """The extras that a marker text compares ``extra`` with, in order of appearance."""
    names: List[str] = []
    for match in _EXTRA_CLAUSE.finditer(markers):
        name = match.group(1) or match.group(2)
        if name not in names:
            names.append(name)
    return names


def marker_may_hold(markers: str, environment: Mapping[str, str]) -> bool:
    """Whether a marker can hold in the environment for some extra it names.

    The marker is evaluated once for each extra that it names, as if that extra
    were requested (and once with no extra when it names none), so only clauses
    about the environment itself can rule a record out.  A marker that cannot be
    evaluated may hold.
    """
    if not markers:
        return True
    from packaging.markers import Marker

    try:
        marker = Marker(markers)
    except Exception:  # an unreadable marker cannot rule anything out
        return True
    for extra in named_extras(markers) or [""]:
        try:
            if marker.evaluate({**environment, "extra": extra}):
                return True
        except Exception:
            return True
    return False


def parse_metadata(raw: bytes, *, name: str, version: str, location: str, what: str) -> Tuple[Release, Dict[str, List[str]]]:
    """The release a metadata text describes, with its header fields; CorruptMetadata when unusable."""
    from packaging.utils import canonicalize_name
    from packaging.version import InvalidVersion, Version

    def bad(reason: str) -> CorruptMetadata:
        return CorruptMetadata(location, f"metadata of {what}: {reason}")

    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise bad(f"not UTF-8 ({exc.reason} at byte {exc.start})") from None
    headers = read_headers(text)
    meta_name, meta_version = headers.get("name", [None])[0], headers.get("version", [None])[0]
    if meta_name is None or meta_version is None:
        raise bad("Name or Version header missing")
    if canonicalize_name(meta_name.strip()) != canonicalize_name(name):
        raise bad(f"it describes {meta_name.strip()!r}, not {name!r}")
    try:
        same = Version(meta_version.strip()) == Version(version)
    except InvalidVersion:
        same = meta_version.strip() == version
    if not same:
        raise bad(f"it describes version {meta_version.strip()!r}, not {version!r}")
    records = []
    for line in headers.get("requires-dist", []):
        text_line = " ".join(line.split())
        try:
            records.append(parse_requirement(text_line))
        except ValueError as exc:
            raise bad(f"malformed Requires-Dist {text_line!r}: {exc}") from None
    requires_python = headers.get("requires-python", [None])[0]
    release = Release(
        requires_python=requires_python.strip() if requires_python is not None else None,
        provides_extra=tuple(e.strip() for e in headers.get("provides-extra", [])),
        records=tuple(records),
    )
    return release, headers


def sdist_metadata_is_static(headers: Mapping[str, List[str]]) -> bool:
    """Whether an sdist's PKG-INFO can be trusted for Requires-Dist (Metadata-Version >= 2.2, not dynamic)."""
    version = (headers.get("metadata-version") or ["0"])[0].strip()
    try:
        major_minor = tuple(int(p) for p in version.split(".")[:2])
    except ValueError:
        return False
    if major_minor < (2, 2):
        return False
    dynamic = {d.strip().lower() for d in headers.get("dynamic", [])}
    return "requires-dist" not in dynamic


# --- Wheels --------------------------------------------------------------------------------


def _metadata_member(names: List[str], project: str, version: str) -> Optional[str]:
    """The name of the wheel's ``<name>-<version>.dist-info/METADATA`` member."""
    candidates = [n for n in names if n.count("/") == 1 and n.endswith(".dist-info/METADATA")]
    if len(candidates) == 1:
        return candidates[0]
    from packaging.utils import canonicalize_name

    for candidate in candidates:
        stem = candidate.split("/", 1)[0][: -len(".dist-info")]
        if canonicalize_name(stem.rsplit("-", 1)[0]) == canonicalize_name(project):
            return candidate
    return None


def metadata_from_zip(data: bytes, *, project: str, version: str, location: str, what: str) -> bytes:
    """The METADATA member of a whole wheel held in memory (bounded by METADATA_LIMIT)."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            member = _metadata_member(archive.namelist(), project, version)
            if member is None:
                raise CorruptMetadata(location, f"{what}: no .dist-info/METADATA in the wheel")
            info = archive.getinfo(member)
            if info.file_size > METADATA_LIMIT:
                raise CorruptMetadata(location, f"{what}: METADATA larger than the limit of {METADATA_LIMIT} bytes")
            with archive.open(info) as stream:
                return stream.read(METADATA_LIMIT + 1)[:METADATA_LIMIT]
    except (zipfile.BadZipFile, zlib.error, OSError, EOFError, NotImplementedError) as exc:
        raise CorruptMetadata(location, f"{what}: not a readable wheel ({exc})") from None


_EOCD = b"PK\x05\x06"
_CDH = b"PK\x01\x02"
_LFH = b"PK\x03\x04"


def _content_range_total(headers: Mapping[str, str]) -> Optional[int]:
    match = re.fullmatch(r"\s*bytes\s+(\d+)-(\d+)/(\d+)\s*", headers.get("content-range", ""))
    return int(match.group(3)) if match else None


async def metadata_from_wheel(
    read: RangeReader, *, project: str, version: str, location: str, what: str
) -> bytes:
    """The METADATA of a remote wheel: its tail, the central directory, then the member alone.

    ``read(suffix=N)`` / ``read(byte_range=(a, b))`` / ``read()`` return (status, headers,
    content).  A server that answers a range request with 200 sent the whole file; it is
    then read from memory.
    """
    status, headers, tail = await read(suffix=WHEEL_TAIL)
    total = _content_range_total(headers) if status == 206 else None
    if status != 206 or total is None:
        return metadata_from_zip(tail, project=project, version=version, location=location, what=what)
    tail_start = total - len(tail)
    eocd = tail.rfind(_EOCD)
    if eocd < 0 or len(tail) - eocd < 22:
        raise CorruptMetadata(location, f"{what}: no end of central directory in the wheel's last {len(tail)} bytes")
    entries, cd_size, cd_offset = struct.unpack("<10xHII", tail[eocd + 0 : eocd + 20])[0:3]
    if cd_offset == 0xFFFFFFFF or entries == 0xFFFF:
        # A zip64 archive: rare for wheels; read it whole, bounded.
        return await _whole_wheel(read, project=project, version=version, location=location, what=what)
    if cd_offset + cd_size > total:
        raise CorruptMetadata(location, f"{what}: central directory beyond the end of the wheel")
    if cd_offset >= tail_start:
        directory = tail[cd_offset - tail_start : cd_offset - tail_start + cd_size]
    else:
        _, _, directory = await read(byte_range=(cd_offset, cd_offset + cd_size - 1))
    members: Dict[str, Tuple[int, int, int]] = {}
    position = 0
    while position + 46 <= len(directory) and directory[position : position + 4] == _CDH:
        method, _, _, _, csize, usize, nlen, xlen, clen = struct.unpack("<HHHIIIHHH", directory[position + 10 : position + 34])
        offset = struct.unpack("<I", directory[position + 42 : position + 46])[0]
        name = directory[position + 46 : position + 46 + nlen].decode("utf-8", "replace")
        members[name] = (offset, csize, usize if method in (0, 8) else -1)
        position += 46 + nlen + xlen + clen
    member = _metadata_member(list(members), project, version)
    if member is None:
        raise CorruptMetadata(location, f"{what}: no .dist-info/METADATA in the wheel")
    offset, csize, usize = members[member]
    if usize < 0:
        raise CorruptMetadata(location, f"{what}: METADATA is stored with an unsupported compression")
    if usize > METADATA_LIMIT or csize > METADATA_LIMIT:
        raise CorruptMetadata(location, f"{what}: METADATA larger than the limit of {METADATA_LIMIT} bytes")
    # The local header's extra field may differ from the central one; a little slack covers it.
    slack = 30 + 4 * len(member) + 512
    if offset >= tail_start:
        local = tail[offset - tail_start :]
    else:
        _, _, local = await read(byte_range=(offset, min(total - 1, offset + slack + csize)))
    if local[:4] != _LFH:
        raise CorruptMetadata(location, f"{what}: no local header at offset {offset}")
    method, _, _, _, _, _, nlen, xlen = struct.unpack("<HHHIIIHH", local[8:30])
    start = 30 + nlen + xlen
    if len(local) < start + csize:
        _, _, local = await read(byte_range=(offset, min(total - 1, offset + start + csize)))
    body = local[start : start + csize]
    if method == 0:
        return body
    try:
        inflater = zlib.decompressobj(-15)
        data = inflater.decompress(body, METADATA_LIMIT + 1)
    except zlib.error as exc:
        raise CorruptMetadata(location, f"{what}: METADATA cannot be inflated ({exc})") from None
    return data[:METADATA_LIMIT]


async def _whole_wheel(read: RangeReader, *, project: str, version: str, location: str, what: str) -> bytes:
    _, _, data = await read()
    return metadata_from_zip(data, project=project, version=version, location=location, what=what)


# --- Source distributions -------------------------------------------------------------------


def pkg_info_from_sdist(data: bytes, filename: str, *, location: str, what: str) -> bytes:
    """The top-level PKG-INFO of an sdist held in memory; MetadataNeedsBuild-worthy absence raises CorruptMetadata."""
    try:
        if filename.endswith(".zip"):
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                names = [n for n in archive.namelist() if _PKG_INFO.match(n)]
                if not names:
                    raise CorruptMetadata(location, f"{what}: no PKG-INFO in the archive")
                info = archive.getinfo(names[0])
                if info.file_size > METADATA_LIMIT:
                    raise CorruptMetadata(location, f"{what}: PKG-INFO larger than the limit of {METADATA_LIMIT} bytes")
                with archive.open(info) as stream:
                    return stream.read(METADATA_LIMIT)
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as archive:
            for count, entry in enumerate(archive, 1):
                if count > SDIST_SCAN_ENTRIES or entry.offset > SDIST_SCAN_BYTES:
                    raise CorruptMetadata(
                        location,
                        f"{what}: no PKG-INFO among the first {SDIST_SCAN_ENTRIES} entries"
                        f" or {SDIST_SCAN_BYTES} unpacked bytes",
                    )
                if entry.isfile() and _PKG_INFO.match(entry.name):
                    if entry.size > METADATA_LIMIT:
                        raise CorruptMetadata(location, f"{what}: PKG-INFO larger than the limit of {METADATA_LIMIT} bytes")
                    member = archive.extractfile(entry)
                    return member.read(METADATA_LIMIT) if member is not None else b""
        raise CorruptMetadata(location, f"{what}: no PKG-INFO in the archive")
    except (tarfile.TarError, zipfile.BadZipFile, zlib.error, OSError, EOFError, NotImplementedError) as exc:
        raise CorruptMetadata(location, f"{what}: not a readable source archive ({exc})") from None


__all__ = [
    "METADATA_LIMIT",
    "SDIST_LIMIT",
    "SDIST_SCAN_BYTES",
    "SDIST_SCAN_ENTRIES",
    "WHEEL_LIMIT",
    "MetadataNeedsBuild",
    "Release",
    "check_hash",
    "marker_may_hold",
    "metadata_from_wheel",
    "parse_metadata",
    "parse_requirement",
    "pkg_info_from_sdist",
    "sdist_metadata_is_static",
]
