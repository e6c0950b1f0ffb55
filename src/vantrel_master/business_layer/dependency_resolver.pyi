"""Dependency Resolver - Resolves package dependencies from configured indexes.

This module provides:
- Dependency tree building from package metadata
- Version compatibility resolution
- Conflict detection with first-wins strategy
- Ordered installation list generation
"""

import asyncio as asyncio
import logging as logging
import re as re
from dataclasses import dataclass as dataclass, field as field
from typing import Any, ClassVar, Dict as Dict, List as List, Optional as Optional, Protocol, Set as Set, Tuple as Tuple

from packaging.specifiers import InvalidSpecifier as _InvalidSpecifier, SpecifierSet as _SpecifierSet
from packaging.version import InvalidVersion as _InvalidVersion, Version as _Version

from ..logging_config import get_logger as get_logger, setup_logging_subprocess as setup_logging_subprocess
from .packages.package_index_client import PackageIndexClient as PackageIndexClient

# Bound to the classes of `packaging` when it can be imported, else to None.
SpecifierSet: type[_SpecifierSet] | None
InvalidSpecifier: type[_InvalidSpecifier] | None
Version: type[_Version] | None
InvalidVersion: type[_InvalidVersion] | None
PACKAGING_AVAILABLE: bool
logger: logging.Logger

class _PackageCache(Protocol):
    def get_cached_package(self, name: str, version: str, extras_key: str, /) -> str | None: ...

@dataclass
class PackageSpec:
    """Specification for a package with version and extras."""

    name: str
    version: str
    extras: List[str] = ...
    from_dist: bool = False
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def to_dict(self) -> dict[str, Any]: ...

class ResolvedPackage:
    """A resolved package with its spec and metadata."""

    spec: PackageSpec
    path: Optional[str]
    is_direct: bool
    source: set[str]
    is_error: ClassVar[bool]
    def __init__(
        self,
        spec: PackageSpec,
        path: Optional[str] = None,
        is_direct: bool = False,
        source: Optional[Set[str]] = None,
    ) -> None: ...
    def to_dict(self) -> dict[str, Any]: ...

@dataclass
class ResolutionResult:
    """Result of dependency resolution."""

    success: bool
    packages: List[ResolvedPackage] = ...
    conflicts: List[Dict[str, str]] = ...
    errors: List[str] = ...
    def to_dict(self) -> dict[str, Any]: ...

class DependencyResolver:
    """Resolves package dependencies using configured package indexes."""

    settings_manager: Any
    package_cache: _PackageCache | None
    client: PackageIndexClient
    def __init__(self, settings_manager: Any, package_cache: _PackageCache | None = None) -> None: ...
    async def resolve(self, package_specs: List[PackageSpec]) -> ResolutionResult: ...
    async def get_package_dependencies(
        self,
        package_name: str,
        version: str,
        extras: Optional[List[str]] = None,
        from_dist: bool = False,
    ) -> List[PackageSpec]: ...
    async def _resolve_best_version(
        self,
        package_name: str,
        version_spec: str,
        extras: Optional[List[str]] = None,
    ) -> Tuple[Optional[str], bool]: ...
    async def _get_latest_version(self, package_name: str) -> Optional[str]: ...
    async def _get_all_versions(self, package_name: str) -> Optional[List[str]]: ...
    def _normalize_name(self, name: str) -> str: ...
