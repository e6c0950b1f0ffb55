"""Logging configuration of the vantrel_master application.

Every module logs through ``get_logger(__name__)``: plain `logging.Logger`
objects below the application's logger ``vantrel_master``.  Nothing is printed
until the process configures logging: the main process calls
``setup_logging()``, worker processes call ``setup_logging_subprocess()``.
Both attach one stderr handler to the application's logger and are idempotent:
calling them again adjusts the level but never adds a second handler.  The
level comes from the argument, else from VANTREL_LOG_LEVEL, else WARNING.
"""

from __future__ import annotations

import logging
import os
import sys
from typing import IO, Optional, Union

APP_LOGGER = "vantrel_master"
ENV_LOG_LEVEL = "VANTREL_LOG_LEVEL"
LOG_FORMAT = "%(asctime)s %(levelname)-8s %(name)s: %(message)s"
SUBPROCESS_LOG_FORMAT = "%(asctime)s %(levelname)-8s [pid %(process)d] %(name)s: %(message)s"
DATE_FORMAT = "%H:%M:%S"

# Marks the handler that this module installed, so a second setup finds it.
_HANDLER_ATTRIBUTE = "_vantrel_master_handler"


def get_logger(name: str) -> logging.Logger:
    """Return the application logger called ``name``."""
    return logging.getLogger(name)


def _level(level: Optional[Union[int, str]]) -> int:
    if level is None:
        level = os.environ.get(ENV_LOG_LEVEL) or logging.WARNING
    if isinstance(level, str):
        value = logging.getLevelName(level.strip().upper())
        if not isinstance(value, int):
            raise ValueError(f"unknown log level {level!r}")
        return value
    return int(level)


def _configure(level: Optional[Union[int, str]], fmt: str, stream: Optional[IO[str]]) -> logging.Logger:
    logger = logging.getLogger(APP_LOGGER)
    logger.setLevel(_level(level))
    handler = next((h for h in logger.handlers if getattr(h, _HANDLER_ATTRIBUTE, False)), None)
    if handler is not None and stream is not None and getattr(handler, "stream", None) is not stream:
        # A new stream replaces the handler (the old stream may be closed already).
        logger.removeHandler(handler)
        handler = None
    if handler is None:
        handler = logging.StreamHandler(stream if stream is not None else sys.stderr)
        setattr(handler, _HANDLER_ATTRIBUTE, True)
        logger.addHandler(handler)
    handler.setFormatter(logging.Formatter(fmt, DATE_FORMAT))
    return logger


def setup_logging(level: Optional[Union[int, str]] = None, stream: Optional[IO[str]] = None) -> logging.Logger:
    """Configure the application's logging in the main process; returns the application logger."""
    return _configure(level, LOG_FORMAT, stream)


def setup_logging_subprocess(level: Optional[Union[int, str]] = None, stream: Optional[IO[str]] = None) -> logging.Logger:
    """Configure logging in a worker process: as ``setup_logging``, with the process id in each line."""
    return _configure(level, SUBPROCESS_LOG_FORMAT, stream)
