"""Settings of the application: package indexes, package cache, resolution environment.

Each setting comes from the constructor argument when one is given, else from
its environment variable, else from the default:

=====================  ========================  =====================================
setting                environment variable      default
=====================  ========================  =====================================
index_locations        VANTREL_INDEX_URLS        the index shipped with the application
cache_dir              VANTREL_CACHE_DIR         $XDG_CACHE_HOME/vantrel_master/packages
http_timeout           VANTREL_HTTP_TIMEOUT      30 (seconds, per request)
python_version         VANTREL_PYTHON_VERSION    the running interpreter's version
use_installed          VANTREL_USE_INSTALLED     true
platform               VANTREL_PLATFORM          the running platform (linux_x86_64, ...)
http_cache_dir         VANTREL_HTTP_CACHE_DIR    $XDG_CACHE_HOME/vantrel_master/http
use_http_cache         VANTREL_USE_HTTP_CACHE    true
=====================  ========================  =====================================

VANTREL_INDEX_URLS holds one or more locations separated by blanks: directory
paths, file: URLs or http(s) URLs.  The first index that knows a project
answers for it.  ``python_version`` names the interpreter that resolutions
target (Requires-Python and environment markers are judged for it);
``use_installed`` says whether distributions installed in the running
environment may satisfy requirements.  ``platform`` is the platform tag whose wheels
count (``manylinux_2_28_x86_64``, ``macosx_14_0_arm64``, ``win_amd64``; see
``business_layer.packages.tags``).  Pages and files read over HTTP are kept in
``http_cache_dir`` and revalidated on later runs unless ``use_http_cache`` is false.

A location that is neither a path nor a usable URL (a bad port, no host, another
scheme) raises InvalidIndexLocation, a ValueError, with one line that says why.
"""

from __future__ import annotations

import os
import re
import sys
from pathlib import Path
from typing import Any, List, Mapping, Optional, Sequence, Union

ENV_INDEX_URLS = "VANTREL_INDEX_URLS"
ENV_CACHE_DIR = "VANTREL_CACHE_DIR"
ENV_HTTP_TIMEOUT = "VANTREL_HTTP_TIMEOUT"
ENV_PYTHON_VERSION = "VANTREL_PYTHON_VERSION"
ENV_USE_INSTALLED = "VANTREL_USE_INSTALLED"
ENV_PLATFORM = "VANTREL_PLATFORM"
ENV_HTTP_CACHE_DIR = "VANTREL_HTTP_CACHE_DIR"
ENV_USE_HTTP_CACHE = "VANTREL_USE_HTTP_CACHE"

DEFAULT_HTTP_TIMEOUT = 30.0
_PYTHON_VERSION = re.compile(r"^[0-9]+\.[0-9]+(\.[0-9]+)?$")
_PLATFORM = re.compile(r"^[a-z0-9]+(_[a-z0-9]+)*$")
_TRUE = {"1", "true", "yes", "on"}
_FALSE = {"0", "false", "no", "off", ""}


def _running_python() -> str:
    """X.Y.Z of the running interpreter."""
    return "%d.%d.%d" % sys.version_info[:3]


def embedded_index_path() -> str:
    """Directory of the package index shipped with the application."""
    return str(Path(__file__).resolve().parent / "data" / "index")


def default_cache_dir(environ: Mapping[str, str]) -> str:
    base = environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantrel_master", "packages")


def default_http_cache_dir(environ: Mapping[str, str]) -> str:
    base = environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vantrel_master", "http")


class SettingsManager:
    """The application's settings, fixed at construction."""

    def __init__(
        self,
        index_locations: Optional[Union[str, Sequence[str]]] = None,
        cache_dir: Optional[str] = None,
        *,
        http_timeout: Optional[float] = None,
        python_version: Optional[str] = None,
        use_installed: Optional[bool] = None,
        platform: Optional[str] = None,
        http_cache_dir: Optional[str] = None,
        use_http_cache: Optional[bool] = None,
        environ: Optional[Mapping[str, str]] = None,
    ) -> None:
        env = os.environ if environ is None else environ
        self.index_locations: List[str] = self._locations(index_locations, env)
        self.cache_dir: str = os.fspath(cache_dir) if cache_dir is not None else (
            env.get(ENV_CACHE_DIR) or default_cache_dir(env)
        )
        self.http_timeout: float = self._timeout(http_timeout, env)
        self.python_version: str = self._python_version(python_version, env)
        self.use_installed: bool = self._flag(use_installed, env, ENV_USE_INSTALLED, default=True)
        self.platform: str = self._platform(platform, env)
        self.http_cache_dir: str = os.fspath(http_cache_dir) if http_cache_dir is not None else (
            env.get(ENV_HTTP_CACHE_DIR) or default_http_cache_dir(env)
        )
        self.use_http_cache: bool = self._flag(use_http_cache, env, ENV_USE_HTTP_CACHE, default=True)

    @staticmethod
    def _locations(value: Optional[Union[str, Sequence[str]]], env: Mapping[str, str]) -> List[str]:
        if value is None:
            value = env.get(ENV_INDEX_URLS, "").split() or [embedded_index_path()]
        elif isinstance(value, (str, os.PathLike)):
            value = [os.fspath(value)]
        locations = [os.fspath(item) for item in value]
        if not locations or not all(isinstance(item, str) and item.strip() for item in locations):
            from .business_layer.packages.http import mask_url

            shown = [mask_url(item) if isinstance(item, str) else item for item in locations]
            raise ValueError(f"index locations must be non-empty strings, got {shown!r}")
        from .business_layer.packages.index_sources import check_location

        for location in locations:
            check_location(location)
        return locations

    @staticmethod
    def _platform(value: Optional[str], env: Mapping[str, str]) -> str:
        text = value if value is not None else env.get(ENV_PLATFORM)
        if not text:
            from .business_layer.packages.tags import running_platform

            return running_platform()
        if not _PLATFORM.match(text):
            raise ValueError(f"the target platform must be a platform tag such as manylinux_2_28_x86_64, got {text!r}")
        return text

    @staticmethod
    def _timeout(value: Optional[float], env: Mapping[str, str]) -> float:
        if value is None:
            text = env.get(ENV_HTTP_TIMEOUT)
            if not text:
                return DEFAULT_HTTP_TIMEOUT
            try:
                value = float(text)
            except ValueError:
                raise ValueError(f"{ENV_HTTP_TIMEOUT} must be a number of seconds, got {text!r}") from None
        if not value > 0:
            raise ValueError(f"the HTTP timeout must be positive, got {value!r}")
        return float(value)

    @staticmethod
    def _python_version(value: Optional[str], env: Mapping[str, str]) -> str:
        text = value if value is not None else env.get(ENV_PYTHON_VERSION) or _running_python()
        if not _PYTHON_VERSION.match(text):
            raise ValueError(f"the target Python version must look like 3.12 or 3.12.1, got {text!r}")
        return text

    @staticmethod
    def _flag(value: Optional[bool], env: Mapping[str, str], variable: str, *, default: bool) -> bool:
        if value is not None:
            return bool(value)
        text = env.get(variable)
        if text is None:
            return default
        if text.strip().lower() in _TRUE:
            return True
        if text.strip().lower() in _FALSE:
            return False
        raise ValueError(f"{variable} must be true or false, got {text!r}")

    def get(self, key: str, default: Any = None) -> Any:
        """A setting by name, for callers that treat settings as a mapping."""
        return getattr(self, key, default) if not key.startswith("_") else default

    def __repr__(self) -> str:
        from .business_layer.packages.http import mask_url

        return (
            f"{type(self).__name__}(index_locations={[mask_url(loc) for loc in self.index_locations]!r}, "
            f"cache_dir={self.cache_dir!r}, "
            f"http_timeout={self.http_timeout!r}, python_version={self.python_version!r}, "
            f"use_installed={self.use_installed!r}, platform={self.platform!r}, "
            f"http_cache_dir={self.http_cache_dir!r}, use_http_cache={self.use_http_cache!r})"
        )
