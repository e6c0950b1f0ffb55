"""Exceptions raised by the package index client."""

from __future__ import annotations


class PackageIndexError(Exception):
    """Base class of every failure to answer from the package indexes."""


class ProjectNotFound(PackageIndexError, LookupError):
    """No configured index knows the project."""

    def __init__(self, name: str, locations: "list[str]") -> None:
        self.name = name
        self.locations = list(locations)
        where = ", ".join(self.locations) or "no index configured"
        super().__init__(f"project {name!r} not found in {where}")


class VersionNotFound(PackageIndexError, LookupError):
    """The project exists but does not list the requested version."""

    def __init__(self, name: str, version: str, location: str) -> None:
        self.name = name
        self.version = version
        self.location = location
        super().__init__(f"{name} has no release {version!r} in {location}")


class MetadataUnavailable(PackageIndexError):
    """The release exists but the index publishes no metadata for it."""

    def __init__(self, name: str, version: str, location: str) -> None:
        self.name = name
        self.version = version
        self.location = location
        super().__init__(f"{location} publishes no metadata for {name} {version}")


class IndexUnreachable(PackageIndexError):
    """An index could not be read: connection refused, timeout, server error, unreadable file."""

    def __init__(self, location: str, reason: str) -> None:
        self.location = location
        self.reason = reason
        super().__init__(f"index {location} unreachable: {reason}")


class CorruptIndex(PackageIndexError):
    """An index answered with data that cannot be used."""

    def __init__(self, location: str, reason: str) -> None:
        self.location = location
        self.reason = reason
        super().__init__(f"{location}: {reason}")


class CorruptProjectPage(CorruptIndex):
    """A project page that is not JSON or not of the expected shape."""


class CorruptMetadata(CorruptIndex):
    """A metadata file that is missing, not UTF-8, or holds an unreadable requirement."""


class MetadataNeedsBuild(MetadataUnavailable):
    """The release's metadata could only come from building it (a source distribution only)."""


class InvalidIndexLocation(ValueError):
    """A configured index location that cannot be used: malformed URL, bad port, unsupported scheme."""
