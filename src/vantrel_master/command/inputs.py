"""What the user asks for: requirement strings, requirement files, constraints and pyproject.toml.

Reading happens in two steps.  ``read_inputs`` parses everything the user gave (no index is
needed for it) into requests that remember where they came from; a malformed line stops it
with ``InputError`` naming the file and the line.  ``choose_versions`` then evaluates the
markers for the target, merges the requests of one project and picks, from the index, the
version each direct request resolves: the newest final release that matches, a pre-release
only when the specifier names one or when nothing else matches.
"""

from __future__ import annotations

import os
import re
import shlex
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Set, Tuple

from packaging.requirements import InvalidRequirement, Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name
from packaging.version import InvalidVersion, Version

if TYPE_CHECKING:  # pragma: no cover
    from ..business_layer.packages.package_index_client import PackageIndexClient

# Requirement files nest; a chain this deep is a mistake rather than a layout.
MAX_NESTING = 32
# A requirement file is text a person writes: anything larger is not one.
MAX_FILE_BYTES = 8 * 1024 * 1024

_COMMENT = re.compile(r"(^|\s+)#.*$")
_ENV_VAR = re.compile(r"\$\{([A-Z0-9_]+)\}")
# Where the options that follow a requirement on its line begin (`pkg==1.0 --hash=sha256:...`).
_LINE_OPTIONS = re.compile(r"\s+--?[A-Za-z]")


def key_of(name: str) -> str:
    """The normalised form of a project or extra name, as a plain str (a dictionary key).

    The same rule as the index client's normalize_name; not imported from there because that
    would load the resolver's package while the input is still being read, and a malformed
    requirement is reported without it.
    """
    return str(canonicalize_name(name))


# Options of requirement files that only tell an installer how to install: read past with a note.
_INSTALL_ONLY = frozenset(
    {"--prefer-binary", "--only-binary", "--no-binary", "--trusted-host", "--require-hashes", "--use-feature"}
)


class InputError(ValueError):
    """A requirement, a requirement file or a pyproject.toml that cannot be used; the message is one line."""


@dataclass
class Request:
    """One requirement as the user wrote it, with where it was written."""

    requirement: Requirement
    origin: str  # "command line", "requirements.txt:3", "pyproject.toml [project] dependencies"

    @property
    def key(self) -> str:
        return key_of(self.requirement.name)


@dataclass
class Inputs:
    requests: List[Request] = field(default_factory=list)
    constraints: List[Request] = field(default_factory=list)
    index_url: Optional[str] = None  # the last --index-url of the files
    extra_index_urls: List[str] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)  # what was read past, for the user to know


@dataclass
class DirectRequest:
    """The requests of one project merged, with the version chosen for them."""

    name: str
    extras: List[str]
    specifier: str
    origins: List[str]
    version: Optional[str] = None
    problem: Optional[str] = None  # why it is left out, when it is

    @property
    def text(self) -> str:
        extras = f"[{','.join(self.extras)}]" if self.extras else ""
        return f"{self.name}{extras}{self.specifier}"


def parse_requirement(text: str, origin: str) -> Request:
    try:
        requirement = Requirement(text)
    except InvalidRequirement as exc:
        reason = str(exc).splitlines()[0]
        raise InputError(f"{origin}: cannot read requirement {text.strip()!r}: {reason}") from None
    if requirement.url:
        raise InputError(
            f"{origin}: {requirement.name} @ {requirement.url}: direct URL references are not supported; "
            "name a version from the index instead"
        )
    return Request(requirement, origin)


def read_inputs(
    requirements: Sequence[str],
    requirement_files: Sequence[str],
    constraint_files: Sequence[str],
    extras: Sequence[str] = (),
    groups: Sequence[str] = (),
) -> Inputs:
    inputs = Inputs()
    for text in requirements:
        inputs.requests.append(parse_requirement(text, "command line"))
    pyprojects = [f for f in requirement_files if _is_pyproject(f)]
    if (extras or groups) and not pyprojects:
        raise InputError("--extra and --group name parts of a pyproject.toml: give it with -r pyproject.toml")
    for path in requirement_files:
        if _is_pyproject(path):
            inputs.requests.extend(read_pyproject(path, extras, groups))
        else:
            _read_file(Path(path), inputs, constraint=False, chain=(), origin=None)
    for path in constraint_files:
        _read_file(Path(path), inputs, constraint=True, chain=(), origin=None)
    for constraint in inputs.constraints:
        if constraint.requirement.extras:
            raise InputError(f"{constraint.origin}: a constraint cannot name extras ({constraint.requirement})")
    return inputs


def _is_pyproject(path: str) -> bool:
    return Path(path).name == "pyproject.toml"


def _read_text(path: Path, origin: Optional[str]) -> str:
    where = f"{origin}: " if origin else ""
    try:
        with open(path, "rb") as stream:
            data = stream.read(MAX_FILE_BYTES + 1)
    except OSError as exc:
        raise InputError(f"{where}cannot read {path}: {exc.strerror or exc}") from None
    if len(data) > MAX_FILE_BYTES:
        raise InputError(f"{where}{path} is larger than {MAX_FILE_BYTES} bytes")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise InputError(f"{path}: not UTF-8 ({exc.reason} at byte {exc.start})") from None


def logical_lines(text: str) -> List[Tuple[int, str]]:
    """(number of the first physical line, text) of each line, continuations joined, comments removed."""
    lines: List[Tuple[int, str]] = []
    pending: Optional[Tuple[int, str]] = None
    for number, line in enumerate(text.splitlines(), start=1):
        line = _COMMENT.sub("", line) if pending is None or not line.lstrip().startswith("#") else ""
        if pending is not None:
            start, before = pending
            line = before + line
        else:
            start = number
        if line.endswith("\\"):
            pending = (start, line[:-1])
            continue
        pending = None
        lines.append((start, line.strip()))
    if pending is not None:
        lines.append((pending[0], pending[1].strip()))
    return [(n, line) for n, line in lines if line]


def _expand(line: str) -> str:
    """${NAME} from the environment, as installers do (only this spelling, so that $ elsewhere stays)."""
    return _ENV_VAR.sub(lambda m: os.environ.get(m.group(1), m.group(0)), line)


def _read_file(
    path: Path, inputs: Inputs, *, constraint: bool, chain: Tuple[Path, ...], origin: Optional[str]
) -> None:
    resolved = path.resolve()
    if resolved in chain:
        raise InputError(f"{origin}: {path} is already being read (a cycle of -r/-c)")
    if len(chain) >= MAX_NESTING:
        raise InputError(f"{origin}: requirement files nested more than {MAX_NESTING} deep")
    text = _read_text(path, origin)
    here = chain + (resolved,)
    for number, line in logical_lines(text):
        where = f"{path}:{number}"
        line = _expand(line)
        if line.startswith("-"):
            _file_option(line, where, path, inputs, constraint=constraint, chain=here)
            continue
        options = _LINE_OPTIONS.search(line)
        requirement_text = line[: options.start()] if options else line
        if options:
            _check_line_options(line[options.start() :], where)
        request = parse_requirement(requirement_text, where)
        (inputs.constraints if constraint else inputs.requests).append(request)


def _file_option(line: str, where: str, path: Path, inputs: Inputs, *, constraint: bool, chain: Tuple[Path, ...]) -> None:
    try:
        words = shlex.split(line)
    except ValueError as exc:
        raise InputError(f"{where}: cannot read {line!r}: {exc}") from None
    option, _, value = words[0].partition("=")
    if not value:
        if len(words) == 2:
            value = words[1]
        elif option.startswith("-") and not option.startswith("--") and len(option) > 2:  # -rfile
            option, value = option[:2], option[2:]
    elif len(words) != 1:
        value = ""
    if option in _INSTALL_ONLY:
        inputs.notes.append(f"{where}: {option} concerns installing, not choosing versions; it is ignored")
        return
    if option not in ("-r", "--requirement", "-c", "--constraint", "-i", "--index-url", "--extra-index-url"):
        raise InputError(f"{where}: option {option} is not supported in a requirement file")
    if not value or (len(words) > 2):
        raise InputError(f"{where}: {option} takes one value")
    if option in ("-i", "--index-url"):
        inputs.index_url = value
    elif option == "--extra-index-url":
        inputs.extra_index_urls.append(value)
    else:
        nested = Path(value) if os.path.isabs(value) else path.parent / value
        nested_constraint = constraint or option in ("-c", "--constraint")
        _read_file(nested, inputs, constraint=nested_constraint, chain=chain, origin=where)


def _check_line_options(text: str, where: str) -> None:
    try:
        words = shlex.split(text)
    except ValueError as exc:
        raise InputError(f"{where}: cannot read {text.strip()!r}: {exc}") from None
    for word in words:
        option, _, value = word.partition("=")
        if option != "--hash":
            raise InputError(f"{where}: option {option} is not supported after a requirement")
        if not re.fullmatch(r"[a-z0-9]+:[0-9a-fA-F]+", value):
            raise InputError(f"{where}: --hash must be written --hash=ALGORITHM:HEX, got {word!r}")


# --- pyproject.toml -----------------------------------------------------------


def _load_toml(path: Path) -> Dict[str, Any]:
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        import tomli as tomllib
    text = _read_text(path, None)
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise InputError(f"{path}: not valid TOML: {exc}") from None


def read_pyproject(path: str, extras: Sequence[str], groups: Sequence[str]) -> List[Request]:
    """[project] dependencies, the optional dependencies of ``extras`` and the dependency ``groups``."""
    document = _load_toml(Path(path))
    project = document.get("project")
    requests: List[Request] = []
    if project is not None:
        if not isinstance(project, dict):
            raise InputError(f"{path}: [project] must be a table")
        if "dependencies" in project.get("dynamic", []):
            raise InputError(f"{path}: the dependencies are dynamic (only a build can tell them)")
        requests += _requirement_list(project.get("dependencies", []), f"{path} [project] dependencies")
        optional = project.get("optional-dependencies", {})
        known = {key_of(k): k for k in optional} if isinstance(optional, dict) else {}
        for extra in extras:
            key = known.get(key_of(extra))
            if key is None:
                listed = ", ".join(sorted(known.values())) or "none"
                raise InputError(f"{path}: no optional dependencies named {extra!r} (it has: {listed})")
            requests += _requirement_list(optional[key], f"{path} [project.optional-dependencies] {key}")
    elif extras:
        raise InputError(f"{path}: --extra needs a [project] table")
    for group in groups:
        requests += _group(document, path, group, ())
    return requests


def _requirement_list(value: Any, origin: str) -> List[Request]:
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise InputError(f"{origin}: must be a list of requirement strings")
    return [parse_requirement(item, f"{origin}[{position}]") for position, item in enumerate(value)]


def _group(document: Dict[str, Any], path: str, group: str, chain: Tuple[str, ...]) -> List[Request]:
    groups = document.get("dependency-groups", {})
    if not isinstance(groups, dict):
        raise InputError(f"{path}: [dependency-groups] must be a table")
    known = {key_of(k): k for k in groups}
    key = known.get(key_of(group))
    if key is None:
        listed = ", ".join(sorted(groups)) or "none"
        raise InputError(f"{path}: no dependency group named {group!r} (it has: {listed})")
    if key_of(key) in chain:
        raise InputError(f"{path}: dependency group {key!r} includes itself")
    entries = groups[key]
    if not isinstance(entries, list):
        raise InputError(f"{path}: dependency group {key!r} must be a list")
    origin = f"{path} [dependency-groups] {key}"
    requests: List[Request] = []
    for position, entry in enumerate(entries):
        if isinstance(entry, str):
            requests.append(parse_requirement(entry, f"{origin}[{position}]"))
        elif isinstance(entry, dict) and set(entry) == {"include-group"} and isinstance(entry["include-group"], str):
            requests += _group(document, path, entry["include-group"], chain + (key_of(key),))
        else:
            raise InputError(f"{origin}[{position}]: expected a requirement string or {{include-group = \"NAME\"}}")
    return requests


# --- Versions for the direct requests -------------------------------------------


def _holds(request: Request, environment: Dict[str, str]) -> bool:
    marker = request.requirement.marker
    return marker is None or bool(marker.evaluate(dict(environment, extra="")))


def merge_requests(
    requests: Sequence[Request], environment: Dict[str, str]
) -> Tuple[List[DirectRequest], List[Request]]:
    """The requests whose markers hold, merged per project (extras united, specifiers joined); and the others."""
    merged: Dict[str, DirectRequest] = {}
    specifiers: Dict[str, SpecifierSet] = {}
    ignored: List[Request] = []
    for request in requests:
        if not _holds(request, environment):
            ignored.append(request)
            continue
        key = request.key
        entry = merged.get(key)
        if entry is None:
            entry = merged[key] = DirectRequest(request.requirement.name, [], "", [])
            specifiers[key] = SpecifierSet()
        entry.extras = sorted(set(entry.extras) | {key_of(e) for e in request.requirement.extras})
        specifiers[key] &= request.requirement.specifier
        entry.origins.append(request.origin)
    for key, entry in merged.items():
        entry.specifier = str(specifiers[key])
    return list(merged.values()), ignored


def constraint_specifiers(constraints: Sequence[Request], environment: Dict[str, str]) -> Dict[str, SpecifierSet]:
    joined: Dict[str, SpecifierSet] = {}
    for constraint in constraints:
        if _holds(constraint, environment):
            joined[constraint.key] = joined.get(constraint.key, SpecifierSet()) & constraint.requirement.specifier
    return joined


def target_python(client: Any, environment: Optional[Dict[str, str]] = None) -> str:
    """The target's Python version as the settings name it (3.9 or 3.9.18), else as its markers do."""
    named = getattr(client, "python_version", None)
    if named:
        return str(named)
    return (environment if environment is not None else client.marker_environment())["python_full_version"]


def _version(text: str) -> Optional[Version]:
    try:
        return Version(text)
    except InvalidVersion:
        return None


def _exact_pin(specifier: SpecifierSet) -> Optional[str]:
    pins = [s.version for s in specifier if s.operator in ("==", "===") and not s.version.endswith(".*")]
    return pins[0] if len(pins) == 1 and len(specifier) == 1 else None


def pick(versions: Sequence[str], specifier: SpecifierSet) -> Optional[str]:
    """The newest version that matches, by the resolver's rule on pre-releases."""
    parsed = [(v, _version(v)) for v in versions]
    valid = {str(p): v for v, p in parsed if p is not None}
    matching = list(specifier.filter([Version(v) for v in valid]))  # pre-releases only when named or alone
    if not matching:
        return None
    return valid[str(max(matching))]


async def choose_version(
    client: "PackageIndexClient", name: str, specifier: SpecifierSet, constraint: Optional[SpecifierSet] = None
) -> Tuple[Optional[str], Optional[str]]:
    """(version, None), or (None, why no version can be chosen)."""
    from ..business_layer.packages.errors import ProjectNotFound
    from ..business_layer.packages.versions import python_allowed

    wanted = specifier & constraint if constraint is not None else specifier
    try:
        every = await client.get_versions(name, any_release=True)
    except ProjectNotFound:
        return None, "the index has no project of that name"
    usable = await client.get_versions(name)
    chosen = pick(usable, wanted)
    if chosen is not None:
        return chosen, None
    python = target_python(client)
    pin = _exact_pin(wanted)
    if pin is not None:
        same = [v for v in every if _version(v) is not None and _version(v) == _version(pin)] or (
            [pin] if pin in every else []
        )
        if not same:
            return None, f"the index has no release {pin}"
        requires = await client.requires_python(name, same[0])
        if requires and not python_allowed(requires, python, use_packaging=True):
            return None, f"{name} {same[0]} requires Python {requires}, the target is {python}"
        return same[0], None  # yanked: a pin may still name it, as installers allow
    if not every:
        return None, "the index lists no release"
    if not str(wanted):
        return None, f"no release for Python {python}"
    if pick(every, wanted) is not None:
        return None, f"no release matching {wanted} for Python {python}"
    if constraint is not None and pick(every, specifier) is not None:
        return None, f"no release matches {specifier} within the constraint {constraint}"
    return None, f"no release matches {wanted}"


async def choose_versions(
    client: "PackageIndexClient", direct: Sequence[DirectRequest], constraints: Dict[str, SpecifierSet]
) -> List[str]:
    """Chooses a version for each direct request (or says why not); returns warnings about unknown extras."""
    import asyncio

    from ..business_layer.packages.errors import PackageIndexError

    client.read_ahead([(d.name, d.specifier) for d in direct])
    chosen = await asyncio.gather(
        *(choose_version(client, d.name, SpecifierSet(d.specifier), constraints.get(key_of(d.name))) for d in direct)
    )
    warnings: List[str] = []
    for request, (version, problem) in zip(direct, chosen):
        request.version, request.problem = version, problem
        if version is None or not request.extras:
            continue
        try:
            provided: Set[str] = {key_of(e) for e in await client.provides_extra(request.name, version)}
        except PackageIndexError:
            continue  # the resolution meets the same failure and reports it
        for extra in request.extras:
            if extra not in provided:
                warnings.append(f"{request.name} {version} does not provide the extra {extra!r}")
    return warnings
