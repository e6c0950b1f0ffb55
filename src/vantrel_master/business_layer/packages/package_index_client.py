"""Client of the package indexes configured for the application."""

from __future__ import annotations

from typing import Any, Dict, List, Optional


class PackageIndexClient:
    """Answers questions about packages from the configured indexes."""

    def __init__(self, settings_manager: Any) -> None:
        self.settings_manager = settings_manager

    async def get_dependencies(self, name: str, version: str) -> List[Dict[str, Any]]:
        """Dependency records of one release: name, version_spec, markers, extras."""
        return []

    async def get_versions(self, name: str) -> List[str]:
        """Released versions of a project, newest first."""
        return []

    def check_specifier_in_dist(
        self, name: str, specifier: str, extras: Optional[List[str]]
    ) -> Optional[str]:
        """Installed version of ``name`` when it satisfies ``specifier``, else None."""
        return None
