"""Whether a resolution can be installed as it stands: every requirement of every chosen release, checked.

The resolver keeps the first version it accepts for a name and follows each (name, version)
pair once, with the extras of the first request that reached it.  Both save work and both can
leave a requirement unmet: a later request for another version is only recorded, and a later
request for the same release with a new extra brings in nothing.  The verdict looks at the
outcome the way an installer's consistency check would, plus the extras: the extras in force
for a release are the union of what every requester whose requirement holds asked for, and
every requirement whose marker holds for the target with those extras must be met by the
version chosen for its project.

Each requirement not met is reported with its reason:

- ``extra-not-followed``: only an extra that the resolver did not follow for the release brings
  the requirement in (the release had already been visited without it);
- ``first-wins``: the version kept for the project, accepted first, does not satisfy it;
- ``installed-not-followed``: the release was taken from the running environment, whose
  dependencies the resolver does not follow, and its dependency is neither in the resolution nor
  installed there in a version that meets it;
- ``constraint``: the version chosen breaks a constraint;
- ``no-release``, ``none-for-python``, ``none-matching``, ``index-error``, ``metadata-needs-build``:
  nothing was chosen for the project, for the reason given.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Set, Tuple

from packaging.markers import InvalidMarker, Marker
from packaging.specifiers import InvalidSpecifier, SpecifierSet
from packaging.version import InvalidVersion, Version

from .inputs import key_of

if TYPE_CHECKING:  # pragma: no cover
    from ..business_layer.packages.package_index_client import PackageIndexClient
    from .inputs import DirectRequest

# How each reason reads in the text report and the tree.
REASONS = {
    "extra-not-followed": "the extra {extra} of {requester} was not followed: {requester} had been visited without it",
    "first-wins": "the version kept, {kept}, was accepted first",
    "installed-not-followed": "{requester} was taken from the running environment; its dependencies were not followed",
    "constraint": "the version kept, {kept}, breaks the constraint",
    "no-release": "the index has no release of it",
    "none-for-python": "no release for Python {python}",
    "none-matching": "no release matches",
    "index-error": "the index could not be read (see the errors)",
    "metadata-needs-build": "its metadata can only come from a build",
}
UNRESOLVED_REASONS = ("no-release", "none-for-python", "none-matching", "index-error", "metadata-needs-build")
_FETCH_FAILED = "Failed to fetch dependencies for "


def _failed_release(error: str) -> Optional[str]:
    """"name==version" of the release a resolution error says it could not read, else None."""
    if not error.startswith(_FETCH_FAILED):
        return None
    return error.split(": ", 1)[0][len(_FETCH_FAILED) :]


def reason_text(entry: Dict[str, Any], python: str) -> str:
    extra = ", ".join(repr(e) for e in entry.get("extras_needed", [])) or "?"
    return REASONS[entry["reason"]].format(
        extra=extra, requester=entry["requested_by"], kept=entry.get("kept"), python=python
    )


@dataclass
class Edge:
    """One requirement of a chosen release that holds for the target with the release's extras."""

    record: Dict[str, Any]  # the index client's dependency record
    child: Optional[str]  # normalised name of the chosen project, None when nothing was chosen
    unmet: Optional[Dict[str, Any]] = None

    @property
    def text(self) -> str:
        extras = f"[{','.join(self.record.get('extras') or [])}]" if self.record.get("extras") else ""
        return f"{self.record['name']}{extras}{self.record['version_spec']}"


@dataclass
class Verdict:
    packages: Dict[str, Any]  # normalised name -> ResolvedPackage, in the result's order
    extras: Dict[str, Set[str]]  # extras in force per package
    followed: Dict[str, Set[str]]  # extras the resolver followed per package
    edges: Dict[str, List[Edge]] = field(default_factory=dict)
    unavailable: Dict[str, str] = field(default_factory=dict)  # dependencies that could not be read
    unmet: List[Dict[str, Any]] = field(default_factory=list)
    conflicts: List[Dict[str, Any]] = field(default_factory=list)  # the module's records, with "harmless"
    needs_build: Set[str] = field(default_factory=set)  # "name==version" of releases only a build describes
    _requesters: Optional[Dict[str, List[str]]] = field(default=None, init=False, repr=False, compare=False)

    def errors(self, result: Any) -> List[str]:
        """The resolution's errors, less those that the unmet list already gives as metadata-needs-build."""
        return [e for e in result.errors if _failed_release(e) not in self.needs_build]

    @property
    def unresolved(self) -> List[Dict[str, Any]]:
        return [
            {k: u[k] for k in ("name", "specifier", "requested_by", "reason")}
            for u in self.unmet
            if u["reason"] in UNRESOLVED_REASONS
        ]

    def requesters(self, key: str) -> List[str]:
        """Names of the chosen releases with a requirement on ``key``."""
        if self._requesters is None:  # the edges are complete once judge() returns
            index: Dict[str, List[str]] = {}
            for parent, edges in self.edges.items():
                for child in dict.fromkeys(edge.child for edge in edges if edge.child is not None):
                    index.setdefault(child, []).append(self.packages[parent].spec.name)
            self._requesters = index
        return list(self._requesters.get(key, ()))


_markers: Dict[str, Optional[Marker]] = {}


def _marker(text: str) -> Optional[Marker]:
    if text not in _markers:
        try:
            _markers[text] = Marker(text)
        except InvalidMarker:
            _markers[text] = None
    return _markers[text]


def holds(record: Dict[str, Any], extras: Set[str], environment: Dict[str, str]) -> bool:
    """Whether the record's marker holds for the target when the release has ``extras``."""
    text = record.get("markers") or ""
    if not text:
        return True
    marker = _marker(text)
    if marker is None:
        return True  # the client kept it: it could not rule it out either
    return any(marker.evaluate(dict(environment, extra=extra)) for extra in sorted(extras) + [""])


def satisfies(version: str, specifier: str) -> bool:
    """Whether an installed ``version`` meets ``specifier``, as an installer's check judges it."""
    if not specifier.strip():
        return True
    try:
        return SpecifierSet(specifier).contains(Version(version), prereleases=True)
    except InvalidSpecifier:
        return True  # the resolver, too, takes any version for a specifier it cannot read
    except InvalidVersion:
        return False


def matches(version: str, specifier: str) -> bool:
    """Whether the resolver's selection would take ``version`` for ``specifier`` (pre-releases only when named)."""
    if not specifier.strip():
        return True
    try:
        return Version(version) in SpecifierSet(specifier)
    except InvalidSpecifier:
        return True
    except InvalidVersion:
        return False


async def why_unresolved(client: "PackageIndexClient", name: str, specifier: str) -> str:
    """The reason why no version of ``name`` could be chosen for ``specifier``."""
    from ..business_layer.packages.errors import PackageIndexError, ProjectNotFound

    try:
        every = await client.get_versions(name, any_release=True)
        usable = await client.get_versions(name)
    except ProjectNotFound:
        return "no-release"
    except PackageIndexError:
        return "index-error"
    if not every:
        return "no-release"
    if not any(matches(v, specifier) for v in every):
        return "none-matching"
    if not any(matches(v, specifier) for v in usable):
        return "none-for-python"
    return "none-matching"


async def judge(
    result: Any,
    client: "PackageIndexClient",
    direct: Sequence["DirectRequest"] = (),
    constraints: Optional[Dict[str, SpecifierSet]] = None,
) -> Verdict:
    """The verdict on a resolution of ``direct`` (the merged direct requests)."""
    from ..business_layer.packages.errors import MetadataNeedsBuild, PackageIndexError

    environment = client.marker_environment()
    packages = {key_of(p.spec.name): p for p in result.packages}
    failed = {_failed_release(e) for e in result.errors} - {None}
    followed = {key: {key_of(e) for e in p.spec.extras or []} for key, p in packages.items()}
    extras = {key: set(extra) for key, extra in followed.items()}
    for request in direct:
        key = key_of(request.name)
        if key in extras:
            extras[key].update(request.extras)
    verdict = Verdict(packages=packages, extras=extras, followed=followed)

    records: Dict[str, List[Dict[str, Any]]] = {}
    for key, package in packages.items():
        try:
            records[key] = await client.get_dependencies(package.spec.name, package.spec.version)
        except MetadataNeedsBuild as exc:
            verdict.unavailable[key] = str(exc)
            verdict.needs_build.add(f"{package.spec.name}=={package.spec.version}")
            verdict.unmet.append(
                {
                    "name": package.spec.name,
                    "specifier": f"=={package.spec.version}",
                    "extras": sorted(extras[key]),
                    "requested_by": ", ".join(sorted(package.source)) or package.spec.name,
                    "requester_version": None,
                    "kept": str(package.spec.version),
                    "reason": "metadata-needs-build",
                }
            )
        except PackageIndexError as exc:
            verdict.unavailable[key] = str(exc)
        else:
            if f"{package.spec.name}=={package.spec.version}" in failed:
                del records[key]  # the resolution's error (a version list it needed) stands for them

    # Extras spread along the requirements that hold, until nothing changes.
    changed = True
    while changed:
        changed = False
        for key, recs in records.items():
            for record in recs:
                child = key_of(record["name"])
                wanted = {key_of(e) for e in record.get("extras") or []}
                if child in extras and not wanted <= extras[child] and holds(record, extras[key], environment):
                    extras[child] |= wanted
                    changed = True

    reasons: Dict[Tuple[str, str], str] = {}
    for key, recs in records.items():
        package = packages[key]
        edges = verdict.edges.setdefault(key, [])
        for record in recs:
            if not holds(record, extras[key], environment):
                continue
            child = key_of(record["name"])
            chosen = packages.get(child)
            edge = Edge(record, child if chosen is not None else None)
            edges.append(edge)
            by_resolver = holds(record, followed[key], environment)
            if chosen is not None and satisfies(str(chosen.spec.version), record["version_spec"]):
                continue
            if chosen is None and package.spec.from_dist and client.check_specifier_in_dist(
                record["name"], record["version_spec"], list(record.get("extras") or [])
            ):
                continue  # installed beside it in the running environment, which is where it stays
            if not by_resolver:
                reason = "extra-not-followed"
            elif chosen is not None:
                reason = "first-wins"
            elif package.spec.from_dist:
                reason = "installed-not-followed"
            else:
                lookup = (child, record["version_spec"])
                if lookup not in reasons:
                    reasons[lookup] = await why_unresolved(client, record["name"], record["version_spec"])
                reason = reasons[lookup]
            edge.unmet = {
                "name": record["name"],
                "specifier": record["version_spec"],
                "extras": list(record.get("extras") or []),
                "requested_by": package.spec.name,
                "requester_version": str(package.spec.version),
                "kept": str(chosen.spec.version) if chosen is not None else None,
                "reason": reason,
            }
            if reason == "extra-not-followed":
                edge.unmet["extras_needed"] = sorted(
                    e for e in extras[key] - followed[key] if holds(record, {e}, environment)
                )
            verdict.unmet.append(edge.unmet)

    for key, specifier in (constraints or {}).items():
        chosen = packages.get(key)
        if chosen is not None and not satisfies(str(chosen.spec.version), str(specifier)):
            verdict.unmet.append(
                {
                    "name": chosen.spec.name,
                    "specifier": str(specifier),
                    "extras": [],
                    "requested_by": "constraints",
                    "requester_version": None,
                    "kept": str(chosen.spec.version),
                    "reason": "constraint",
                }
            )

    broken = {key_of(u["name"]) for u in verdict.unmet if u["kept"] is not None}
    for conflict in result.conflicts:
        verdict.conflicts.append(dict(conflict, harmless=key_of(conflict["package"]) not in broken))
    return verdict
