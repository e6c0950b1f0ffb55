"""Project pages of a package index: the JSON form and the HTML form, read into one model.

A page lists a project's files.  The JSON form (``application/vnd.pypi.simple.v1+json``)
is preferred; the HTML form (an ``<a>`` per file, attributes for Requires-Python, yanking
and the metadata file, the hash in the URL's fragment) is what many servers offer.  Both
carry an API version: major version 1 is read, a newer minor version is read with one
warning per index, and a newer major version is refused (its meaning may have changed).

Page data comes from a server and is not trusted: the size is bounded by the reader, every
field is checked for its type, and a page that cannot be used raises CorruptProjectPage.
"""

from __future__ import annotations

import json
import re
import urllib.parse
from dataclasses import dataclass
from html.parser import HTMLParser
from typing import Any, Callable, Dict, List, Mapping, Optional, Set, Tuple, Union

from ...logging_config import get_logger
from .errors import CorruptProjectPage
from .http import mask_url

logger = get_logger(__name__)

JSON_TYPE = "application/vnd.pypi.simple.v1+json"
HTML_TYPE = "application/vnd.pypi.simple.v1+html"
# What the client asks for: JSON first, then either HTML spelling.
ACCEPT = f"{JSON_TYPE}, {HTML_TYPE};q=0.2, text/html;q=0.01"
SUPPORTED_MAJOR = 1
SUPPORTED_MINOR = 1

_SEPARATORS = re.compile(r"[-_.]+")
_SDIST_SUFFIXES = (".tar.gz", ".zip", ".tar.bz2", ".tgz", ".tar.xz", ".tar")
_warned_minor: Set[str] = set()


def normalize_name(name: str) -> str:
    """Normalised project name: lower case, runs of "-", "_" and "." as one "-"."""
    return _SEPARATORS.sub("-", name).lower()


@dataclass(frozen=True)
class ReleaseFile:
    """One file listed on a project page."""

    filename: str
    version: str
    url: str
    hashes: Mapping[str, str]
    requires_python: Optional[str]
    yanked: Union[bool, str]
    size: Optional[int]
    upload_time: Optional[str]
    metadata: Union[bool, Mapping[str, str]]

    @property
    def is_wheel(self) -> bool:
        return self.filename.endswith(".whl")

    @property
    def is_sdist(self) -> bool:
        return self.filename.endswith(_SDIST_SUFFIXES)

    @property
    def is_yanked(self) -> bool:
        return self.yanked is not False


@dataclass(frozen=True)
class ProjectPage:
    """A project page as read from one index."""

    name: str
    versions: Tuple[str, ...]
    files: Tuple[ReleaseFile, ...]
    location: str  # the index that answered (credential-free)
    url: str  # the page's own URL (credential-free)


def version_from_filename(filename: str, project: str) -> Optional[str]:
    """Version part of a wheel or source distribution file name, or None when it cannot be told."""
    if filename.endswith(".whl"):
        parts = filename[:-4].split("-")
        return parts[1] if len(parts) in (5, 6) else None
    for suffix in _SDIST_SUFFIXES:
        if filename.endswith(suffix):
            stem = filename[: -len(suffix)]
            # The name part may itself hold "-": take what follows the project's own name.
            prefix_length = len(project)
            if normalize_name(stem[:prefix_length]) == normalize_name(project) and stem[prefix_length : prefix_length + 1] == "-":
                return stem[prefix_length + 1 :] or None
            return stem.rsplit("-", 1)[1] if "-" in stem else None
    return None


def check_api_version(text: Optional[str], location: str, page: str) -> None:
    """Accepts API version 1.x; warns once per index for a newer minor; refuses another major."""
    if text is None:
        return  # an HTML page without the meta element is version 1.0
    match = re.fullmatch(r"\s*([0-9]+)\.([0-9]+)\s*", text)
    if match is None:
        raise CorruptProjectPage(location, f"{page}: API version {text!r} is not MAJOR.MINOR")
    major, minor = int(match.group(1)), int(match.group(2))
    if major != SUPPORTED_MAJOR:
        raise CorruptProjectPage(
            location, f"{page}: API version {major}.{minor} is not supported (this client reads {SUPPORTED_MAJOR}.x)"
        )
    if minor > SUPPORTED_MINOR and location not in _warned_minor:
        _warned_minor.add(location)
        logger.warning("%s serves API version %d.%d; reading it as %d.%d", location, major, minor, major, SUPPORTED_MINOR)


def _clean_url(url: str) -> str:
    """``url`` without credentials and without its fragment."""
    parts = urllib.parse.urlsplit(url)
    netloc = parts.netloc.rpartition("@")[2]
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, parts.query, ""))


_NOT_A_BARE_NAME = re.compile(r"[:/?#%\\]|^\.\.?$")


def _absolute(page_url: str, url: str) -> str:
    """``url`` resolved against the page's (credential-free) URL, without credentials or fragment."""
    if url and _NOT_A_BARE_NAME.search(url) is None:
        return page_url + url  # a file beside the page: most pages, thousands of files each
    return _clean_url(urllib.parse.urljoin(page_url, url))


def parse_page(
    raw: bytes,
    content_type: str,
    *,
    project: str,
    page_url: str,
    location: str,
    check: Callable[[], None] = lambda: None,
) -> ProjectPage:
    """A project page from its bytes; the content type picks the form (JSON unless it says HTML).

    ``check`` is called between files, so that a deadline can end the parsing of a large page.
    """
    kind = content_type.split(";", 1)[0].strip().lower()
    if kind in (HTML_TYPE, "text/html") or (not kind and raw.lstrip()[:1] == b"<"):
        return _parse_html(raw, project=project, page_url=page_url, location=location, check=check)
    return _parse_json(raw, project=project, page_url=page_url, location=location, check=check)


def _parse_json(
    raw: bytes, *, project: str, page_url: str, location: str, check: Callable[[], None]
) -> ProjectPage:
    def bad(reason: str) -> CorruptProjectPage:
        return CorruptProjectPage(location, f"project page of {project}: {reason}")

    try:
        page = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as exc:
        raise bad(f"not JSON ({exc})") from None
    if not isinstance(page, dict):
        raise bad(f"expected an object, got {type(page).__name__}")
    meta = page.get("meta", {})
    api_version = meta.get("api-version") if isinstance(meta, dict) else None
    if api_version is not None and not isinstance(api_version, str):
        raise bad('"meta.api-version" must be a string')
    check_api_version(api_version, location, f"project page of {project}")
    name = page.get("name", project)
    files_raw = page.get("files")
    versions_raw = page.get("versions")
    if not isinstance(name, str):
        raise bad('"name" must be a string')
    if not isinstance(files_raw, list):
        raise bad('"files" must be a list')
    if versions_raw is not None and (
        not isinstance(versions_raw, list) or not all(isinstance(v, str) for v in versions_raw)
    ):
        raise bad('"versions" must be a list of strings')
    files: List[ReleaseFile] = []
    for position, item in enumerate(files_raw):
        if position % 256 == 255:
            check()
        if not isinstance(item, dict) or not isinstance(item.get("filename"), str):
            raise bad(f'file #{position} must be an object with a string "filename"')
        filename = item["filename"]
        version = item.get("version") or None
        if version is None:
            version = version_from_filename(filename, project)
            if version is None and filename.endswith((".whl", *_SDIST_SUFFIXES)):
                raise bad(f"cannot tell the version of {filename!r}")
            if version is None:
                continue  # not a wheel or sdist: an egg or an installer, which nothing here reads
        elif not isinstance(version, str):
            raise bad(f'"version" of {filename!r} must be a string')
        url = item.get("url", filename)
        requires_python = item.get("requires-python")
        if not isinstance(url, str) or not (requires_python is None or isinstance(requires_python, str)):
            raise bad(f'"url" and "requires-python" of {filename!r} must be strings')
        hashes = item.get("hashes", {})
        if not isinstance(hashes, dict) or not all(isinstance(v, str) for v in hashes.values()):
            raise bad(f'"hashes" of {filename!r} must map names to strings')
        yanked = item.get("yanked", False)
        if not isinstance(yanked, (bool, str)):
            raise bad(f'"yanked" of {filename!r} must be a boolean or a string')
        metadata = _metadata_field(item, ("core-metadata", "data-dist-info-metadata"))
        if metadata is None:
            raise bad(f'"core-metadata" of {filename!r} must be a boolean or an object of hashes')
        try:
            absolute = _absolute(page_url, url)
        except ValueError as exc:  # urllib's word for a URL it cannot split ("http://[bad/")
            raise bad(f'"url" of {filename!r} is not a URL ({exc})') from None
        size = item.get("size")
        upload_time = item.get("upload-time")
        files.append(
            ReleaseFile(
                filename=filename,
                version=version,
                url=absolute,
                hashes={str(k).lower(): v.lower() for k, v in hashes.items()},
                requires_python=requires_python or None,
                yanked=yanked,
                size=size if isinstance(size, int) and not isinstance(size, bool) and size >= 0 else None,
                upload_time=upload_time if isinstance(upload_time, str) else None,
                metadata=metadata,
            )
        )
    versions = tuple(versions_raw) if versions_raw is not None else tuple(dict.fromkeys(f.version for f in files))
    return ProjectPage(name=name, versions=versions, files=tuple(files), location=location, url=page_url)


def _metadata_field(item: Mapping[str, Any], keys: Tuple[str, ...]) -> Union[bool, Dict[str, str], None]:
    """The offered metadata file: False, True or its hashes; None when the field is malformed.

    The newer key wins over the older spelling when both are there.
    """
    for key in keys:
        if key in item:
            value = item[key]
            if isinstance(value, bool):
                return value
            if isinstance(value, dict) and all(isinstance(v, str) for v in value.values()):
                return {str(k).lower(): v.lower() for k, v in value.items()} or True
            return None
    return False


def _hash_attribute(text: Optional[str]) -> Union[bool, Dict[str, str]]:
    """An HTML metadata attribute: "true" or "name=hexdigest"."""
    if text is None:
        return False
    name, equals, digest = text.strip().partition("=")
    if equals and name and digest:
        return {name.lower(): digest.lower()}
    return True


class _LinkCollector(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.links: List[Dict[str, Optional[str]]] = []
        self.api_version: Optional[str] = None
        self._open: Optional[Dict[str, Optional[str]]] = None
        self._text: List[str] = []

    def handle_starttag(self, tag: str, attrs: List[Tuple[str, Optional[str]]]) -> None:
        if tag == "a":
            self._open = dict(attrs)
            self._text = []
        elif tag == "meta":
            values = dict(attrs)
            if values.get("name") == "pypi:repository-version":
                self.api_version = values.get("content")

    def handle_data(self, data: str) -> None:
        if self._open is not None and sum(map(len, self._text)) < 4096:
            self._text.append(data)

    def handle_endtag(self, tag: str) -> None:
        if tag == "a" and self._open is not None:
            self._open["#text"] = "".join(self._text).strip()
            self.links.append(self._open)
            self._open = None


def _parse_html(
    raw: bytes, *, project: str, page_url: str, location: str, check: Callable[[], None]
) -> ProjectPage:
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CorruptProjectPage(location, f"project page of {project}: not UTF-8 ({exc.reason})") from None
    collector = _LinkCollector()
    # Fed in pieces so that the deadline is looked at while a large page is parsed.
    step = 1 << 16
    for start in range(0, len(text), step):
        collector.feed(text[start : start + step])
        check()
    collector.close()
    base = page_url
    check_api_version(collector.api_version, location, f"project page of {project}")
    files = []
    for link in collector.links:
        href = link.get("href")
        if not href:
            continue
        try:
            absolute = urllib.parse.urljoin(base, href)
            parts = urllib.parse.urlsplit(absolute)
        except ValueError as exc:
            raise CorruptProjectPage(location, f"project page of {project}: link {mask_url(href)!r} is not a URL ({exc})") from None
        filename = urllib.parse.unquote(parts.path.rsplit("/", 1)[-1]) or str(link.get("#text") or "")
        version = version_from_filename(filename, project)
        if version is None:
            continue  # not a distribution file (a link to a page, say)
        hashes: Dict[str, str] = {}
        name, equals, digest = parts.fragment.partition("=")
        if equals and name and digest:
            hashes[name.lower()] = digest.lower()
        yanked_attr = link.get("data-yanked")
        metadata_attr = None
        for key in ("data-core-metadata", "data-dist-info-metadata"):
            if key in link:
                metadata_attr = link[key] if link[key] is not None else "true"
                break
        files.append(
            ReleaseFile(
                filename=filename,
                version=version,
                url=_clean_url(absolute),
                hashes=hashes,
                requires_python=(link.get("data-requires-python") or "").strip() or None,
                yanked=False if "data-yanked" not in link else (yanked_attr or True),
                size=None,
                upload_time=None,
                metadata=_hash_attribute(metadata_attr),
            )
        )
    versions = tuple(dict.fromkeys(f.version for f in files))
    return ProjectPage(name=project, versions=versions, files=tuple(files), location=location, url=page_url)
