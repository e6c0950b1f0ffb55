"""Settings from arguments, environment and defaults; the logging configuration."""

from __future__ import annotations

import io
import logging
import platform
import re
from pathlib import Path

import pytest

from vantrel_master import logging_config
from vantrel_master.business_layer.packages.errors import InvalidIndexLocation
from vantrel_master.business_layer.packages.tags import running_platform
from vantrel_master.settings import SettingsManager, embedded_index_path


def test_defaults() -> None:
    settings = SettingsManager(environ={"XDG_CACHE_HOME": "/x/cache"})
    assert settings.index_locations == [embedded_index_path()]
    assert (Path(embedded_index_path()) / "requests" / "index.json").is_file()
    assert settings.cache_dir == "/x/cache/vantrel_master/packages"
    assert settings.http_timeout == 30.0
    assert settings.python_version == platform.python_version()
    assert settings.use_installed is True
    assert settings.http_cache_dir == "/x/cache/vantrel_master/http" and settings.use_http_cache is True
    assert settings.platform == running_platform()


def test_environment_and_arguments() -> None:
    environ = {
        "VANTREL_INDEX_URLS": " http://127.0.0.1:1/simple  /srv/index ",
        "VANTREL_CACHE_DIR": "/tmp/c",
        "VANTREL_HTTP_TIMEOUT": "2.5",
        "VANTREL_PYTHON_VERSION": "3.12",
        "VANTREL_USE_INSTALLED": "no",
    }
    from_env = SettingsManager(environ=environ)
    assert from_env.index_locations == ["http://127.0.0.1:1/simple", "/srv/index"]
    assert (from_env.cache_dir, from_env.http_timeout, from_env.python_version, from_env.use_installed) == (
        "/tmp/c", 2.5, "3.12", False,
    )
    explicit = SettingsManager("/a", "/b", http_timeout=1, python_version="3.9.1", use_installed=True, environ=environ)
    assert (explicit.index_locations, explicit.cache_dir, explicit.http_timeout) == (["/a"], "/b", 1.0)
    assert (explicit.python_version, explicit.use_installed) == ("3.9.1", True)
    assert explicit.get("cache_dir") == "/b" and explicit.get("nothing", 5) == 5


@pytest.mark.parametrize(
    "kwargs, environ, message",
    [
        ({}, {"VANTREL_HTTP_TIMEOUT": "soon"}, "VANTREL_HTTP_TIMEOUT"),
        ({"http_timeout": 0}, {}, "positive"),
        ({}, {"VANTREL_PYTHON_VERSION": "three"}, "3.12"),
        ({}, {"VANTREL_USE_INSTALLED": "maybe"}, "VANTREL_USE_INSTALLED"),
        ({"index_locations": [""]}, {}, "non-empty"),
        ({"index_locations": []}, {}, "non-empty"),
    ],
)
def test_invalid_settings(kwargs: dict, environ: dict, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        SettingsManager(environ=environ, **kwargs)


@pytest.fixture
def app_logger() -> logging.Logger:
    return logging.getLogger(logging_config.APP_LOGGER)


@pytest.mark.parametrize("setup", [logging_config.setup_logging, logging_config.setup_logging_subprocess])
def test_setup_is_idempotent_and_formats(setup: object, app_logger: logging.Logger) -> None:
    stream = io.StringIO()
    setup(logging.INFO, stream)  # type: ignore[operator]
    setup("info", stream)  # type: ignore[operator]
    installed = [h for h in app_logger.handlers if getattr(h, "_vantrel_master_handler", False)]
    assert len(installed) == 1
    logger = logging_config.get_logger("vantrel_master.business_layer.dependency_resolver")
    assert type(logger) is logging.Logger
    logger.info("Resolved 3 packages (1 direct, 2 dependencies)")
    logger.debug("not shown at INFO")
    lines = stream.getvalue().splitlines()
    assert len(lines) == 1
    pid = r"\[pid \d+\] " if setup is logging_config.setup_logging_subprocess else ""
    assert re.fullmatch(
        r"\d\d:\d\d:\d\d INFO     " + pid
        + r"vantrel_master\.business_layer\.dependency_resolver: Resolved 3 packages \(1 direct, 2 dependencies\)",
        lines[0],
    )


def test_level_from_environment(app_logger: logging.Logger, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("VANTREL_LOG_LEVEL", "debug")
    assert logging_config.setup_logging(stream=io.StringIO()).level == logging.DEBUG
    with pytest.raises(ValueError, match="unknown log level"):
        logging_config.setup_logging("chatty")


def test_platform_and_http_cache_from_the_environment() -> None:
    environ = {"VANTREL_PLATFORM": "win_amd64", "VANTREL_HTTP_CACHE_DIR": "/c/http", "VANTREL_USE_HTTP_CACHE": "off"}
    settings = SettingsManager(environ=environ)
    assert (settings.platform, settings.http_cache_dir, settings.use_http_cache) == ("win_amd64", "/c/http", False)
    explicit = SettingsManager(platform="macosx_14_0_arm64", http_cache_dir="/d", use_http_cache=True, environ=environ)
    assert (explicit.platform, explicit.http_cache_dir, explicit.use_http_cache) == ("macosx_14_0_arm64", "/d", True)
    with pytest.raises(ValueError, match="platform tag"):
        SettingsManager(platform="Linux x86", environ={})


@pytest.mark.parametrize(
    "location, message",
    [
        ("http://127.0.0.1:99999/simple/", "malformed"),
        ("https://user:secret@127.0.0.1:port/simple/", "malformed"),
        ("https:///simple/", "has no host"),
        ("ftp://mirror.test/simple/", "unsupported scheme 'ftp'"),
    ],
)
def test_index_locations_that_cannot_be_used(location: str, message: str) -> None:
    with pytest.raises(InvalidIndexLocation, match=message) as info:
        SettingsManager([location], environ={})
    assert isinstance(info.value, ValueError) and "secret" not in str(info.value) and "\n" not in str(info.value)


def test_settings_never_show_a_password() -> None:
    settings = SettingsManager(["https://user:secret@index.test/simple/"], environ={})
    assert "secret" not in repr(settings) and "user:****@index.test" in repr(settings)
    # A list refused for another entry is shown in the message, masked too.
    with pytest.raises(ValueError, match="non-empty") as info:
        SettingsManager(["https://user:secret@index.test/simple/", " "], environ={})
    assert "secret" not in str(info.value) and "user:****@index.test" in str(info.value)
