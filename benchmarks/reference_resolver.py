"""The dependency resolver written in plain Python.

Same records, same breadth-first walk, same first-wins settlement, same calls on the
client in the same order as the extension module; the benchmark runs both on one
workload, checks that they agree, and uses this one as the "same logic in plain
Python" line.

Module-level names (`logger`, `PACKAGING_AVAILABLE`, `Version`, `SpecifierSet`, ...)
are read at each use, so the benchmark can rebind them here exactly as it does on
the extension module.
"""

import logging
import re
from collections import deque
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Set, Tuple

class PackageIndexClient:
    """Stands in for the host's client; the benchmark binds its own in its place."""

    def __init__(self, settings_manager):
        self.settings_manager = settings_manager

    async def get_dependencies(self, name, version):
        return []

    async def get_versions(self, name):
        return []

    def check_specifier_in_dist(self, name, specifier, extras):
        return None


try:
    from packaging.specifiers import InvalidSpecifier, SpecifierSet
    from packaging.version import InvalidVersion, Version

    PACKAGING_AVAILABLE = True
except ImportError:
    SpecifierSet = None
    InvalidSpecifier = None
    Version = None
    InvalidVersion = None
    PACKAGING_AVAILABLE = False

logger = logging.getLogger(__name__)

# A quoted `extra == "name"` clause; group 1 is the extra's name.
_EXTRA_MARKER = r"extra\s*==\s*['\"]([^'\"]+)['\"]"
# An exact pin at the start of a specifier; group 1 is the pinned version.
_EXACT_PIN = r"^\s*==\s*([0-9][0-9a-zA-Z._-]*)"


def _prefer_final_releases(specifier, matching):
    """Unless the specifier set's `prereleases` is True, matching pre-releases give way to
    any matching version that is not one. A set whose flag is missing or raises leaves the
    matches as they are; a version whose flag is missing or raises counts as neither."""
    try:
        if specifier.prereleases is True:
            return matching
    except Exception:
        return matching
    flags = []
    for v, _ in matching:
        try:
            flags.append(bool(v.is_prerelease))
        except Exception:
            flags.append(None)
    if False not in flags:
        return matching
    return [pair for pair, pre in zip(matching, flags) if pre is not True]


@dataclass
class PackageSpec:
    """Specification for a package with version and extras."""

    name: str
    version: str
    extras: List[str] = field(default_factory=list)
    from_dist: bool = False

    def __hash__(self):
        return hash((self.name.lower(), self.version, tuple(sorted(self.extras))))

    def __eq__(self, other):
        if not isinstance(other, PackageSpec):
            return False
        return (
            self.name.lower() == other.name.lower()
            and self.version == other.version
            and sorted(self.extras) == sorted(other.extras)
        )

    def to_dict(self) -> dict:
        return {
            "name": self.name,
            "version": self.version,
            "extras": self.extras,
            "from_dist": self.from_dist,
        }


class ResolvedPackage:
    """A resolved package with its spec and metadata."""

    path = None
    is_direct = False
    source: set = set()
    is_error = False

    def __init__(self, spec, path=None, is_direct=False, source=None):
        self.spec = spec
        self.path = path
        self.is_direct = bool(is_direct)
        self.source = source if source is not None else set()

    def to_dict(self) -> dict:
        return {
            "spec": self.spec.to_dict(),
            "path": self.path,
            "is_direct": self.is_direct,
            "from_dist": self.spec.from_dist,
        }


@dataclass
class ResolutionResult:
    """Result of dependency resolution."""

    success: bool
    packages: List[ResolvedPackage] = field(default_factory=list)
    conflicts: List[Dict[str, str]] = field(default_factory=list)
    errors: List[str] = field(default_factory=list)

    def to_dict(self) -> dict:
        return {
            "success": self.success,
            "packages": [p.to_dict() for p in self.packages],
            "conflicts": self.conflicts,
            "errors": self.errors,
        }


class DependencyResolver:
    """Resolves package dependencies, first version seen for a name wins."""

    def __init__(self, settings_manager, package_cache=None):
        self.settings_manager = settings_manager
        self.package_cache = package_cache
        self.client = PackageIndexClient(settings_manager)

    async def resolve(self, package_specs: List[PackageSpec]) -> ResolutionResult:
        result = ResolutionResult(success=True)
        resolved: Dict[str, ResolvedPackage] = {}
        # (spec, is_direct, root requester); dependencies carry the name of the
        # direct package whose tree reached them, not their immediate parent.
        queue = deque((spec, True, None) for spec in package_specs)
        visited: Set[Tuple[str, str]] = set()

        while queue:
            spec, is_direct, parent = queue.popleft()
            normalized_name = self._normalize_name(spec.name)
            visit_key = (normalized_name, spec.version)
            if visit_key in visited:
                continue
            visited.add(visit_key)
            requester = parent if parent else spec.name

            if normalized_name in resolved:
                existing = resolved[normalized_name]
                # Recorded before the version test: a rejected request still
                # names its root on the accepted package.
                existing.source.add(requester)
                if existing.spec.version != spec.version:
                    requested_by = parent if parent else "direct"
                    result.conflicts.append(
                        {
                            "package": spec.name,
                            "existing_version": existing.spec.version,
                            "requested_version": spec.version,
                            "requested_by": requested_by,
                        }
                    )
                    logger.warning(
                        f"Conflict: {spec.name} version {spec.version} requested by "
                        f"{requested_by}, but version {existing.spec.version} already "
                        f"resolved. Using {existing.spec.version}."
                    )
                continue

            path = None
            if self.package_cache:
                extras_key = ",".join(sorted(spec.extras)) if spec.extras else ""
                cached_path = self.package_cache.get_cached_package(
                    spec.name, spec.version, extras_key
                )
                if cached_path:
                    path = cached_path
            resolved[normalized_name] = ResolvedPackage(
                spec=spec, path=path, is_direct=is_direct, source={requester}
            )

            try:
                deps = await self.get_package_dependencies(
                    spec.name, spec.version, spec.extras, from_dist=spec.from_dist
                )
                for dep_spec in deps:
                    queue.append((dep_spec, False, requester))
            except Exception as e:
                error = f"Failed to fetch dependencies for {spec.name}=={spec.version}: {e}"
                result.errors.append(error)
                logger.error(error)
                result.success = False

        direct_packages = [p for p in resolved.values() if p.is_direct]
        indirect_packages = [p for p in resolved.values() if not p.is_direct]
        result.packages = direct_packages + indirect_packages
        logger.info(
            f"Resolved {len(result.packages)} packages ({len(direct_packages)} direct, "
            f"{len(indirect_packages)} dependencies)"
        )
        if result.conflicts:
            logger.warning(f"Found {len(result.conflicts)} version conflicts")
        return result

    async def get_package_dependencies(
        self,
        package_name: str,
        version: str,
        extras: Optional[List[str]] = None,
        from_dist: bool = False,
    ) -> List[PackageSpec]:
        if from_dist:
            logger.debug(f"Skipping dependency resolution for {package_name} (from current dist)")
            return []

        deps_data = await self.client.get_dependencies(package_name, version)
        if not deps_data:
            return []

        dependencies: List[PackageSpec] = []
        extras_set = set(extras) if extras else set()
        for dep in deps_data:
            markers = dep.get("markers", "")
            if markers and "extra ==" in markers:
                match = re.search(_EXTRA_MARKER, markers)
                # Only the first extra clause decides; other clauses are not evaluated.
                if match and match.group(1) not in extras_set:
                    continue

            name = dep["name"]
            version_spec = dep["version_spec"]
            pkg_extras = dep.get("extras", [])
            resolved_version, dep_from_dist = await self._resolve_best_version(
                name, version_spec, pkg_extras
            )
            if resolved_version:
                dependencies.append(
                    PackageSpec(
                        name=name,
                        version=resolved_version,
                        extras=pkg_extras,
                        from_dist=bool(dep_from_dist),
                    )
                )
            else:
                logger.debug(f"Could not resolve version for {name} with spec {version_spec}")

        logger.debug(f"Found {len(dependencies)} dependencies for {package_name}=={version}")
        return dependencies

    async def _resolve_best_version(
        self, package_name: str, version_spec: str, extras: Optional[List[str]] = None
    ) -> Tuple[Optional[str], bool]:
        dist_version = self.client.check_specifier_in_dist(package_name, version_spec, extras)
        if dist_version:
            logger.info(f"Package {package_name} satisfied by current distribution: {dist_version}")
            return dist_version, True

        if not version_spec or not version_spec.strip():
            return await self._get_latest_version(package_name), False

        if not PACKAGING_AVAILABLE:
            logger.warning("packaging library not available, falling back to exact version matching")
            match = re.match(_EXACT_PIN, version_spec)
            if match:
                return match.group(1), False
            logger.debug(f"Non-exact version spec '{version_spec}' for {package_name}, using latest")
            return await self._get_latest_version(package_name), False

        try:
            specifier = SpecifierSet(version_spec)
        except (InvalidSpecifier, Exception) as e:
            logger.warning(f"Invalid version specifier '{version_spec}' for {package_name}: {e}")
            return await self._get_latest_version(package_name), False

        versions = await self._get_all_versions(package_name)
        if not versions:
            return None, False

        matching_versions = []
        for v_str in versions:
            try:
                v = Version(v_str)
                if v in specifier:
                    matching_versions.append((v, v_str))
            except (InvalidVersion, Exception):
                continue

        if not matching_versions:
            logger.warning(f"No versions of {package_name} match specifier {version_spec}")
            return None, False

        # Pre-releases only when the specifier names one or nothing else matches.
        matching_versions = _prefer_final_releases(specifier, matching_versions)
        # Stable: equal versions written differently keep the index's order.
        matching_versions.sort(key=lambda x: x[0], reverse=True)
        return matching_versions[0][1], False

    async def _get_latest_version(self, package_name: str) -> Optional[str]:
        versions = await self._get_all_versions(package_name)
        if not versions:
            return None
        latest = versions[0]
        if latest is not None and type(latest) is not str:
            raise TypeError(f"Expected str, got {type(latest).__name__:.200}")
        return latest

    async def _get_all_versions(self, package_name: str) -> List[str]:
        versions = await self.client.get_versions(package_name)
        if versions is not None and type(versions) is not list:
            raise TypeError(f"Expected list, got {type(versions).__name__:.200}")
        return versions

    def _normalize_name(self, name: str) -> str:
        return re.sub(r"[-_.]+", "-", name.lower())
