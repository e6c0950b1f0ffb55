"""Settings from arguments, environment and defaults; the logging configuration."""

from __future__ import annotations

import io
import logging
import platform
import re
from pathlib import Path

import pytest

from vantrel_master import logging_config
from vantrel_master.settings import SettingsManager, embedded_index_path


def test_defaults() -> None:
    settings = SettingsManager(environ={"XDG_CACHE_HOME": "/x/cache"})
    assert settings.index_locations == [embedded_index_path()]
    assert (Path(embedded_index_path()) / "requests" / "index.json").is_file()
    assert settings.cache_dir == "/x/cache/vantrel_master/packages"
    assert settings.http_timeout == 30.0
    assert settings.python_version == platform.python_version()
    assert settings.use_installed is True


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
