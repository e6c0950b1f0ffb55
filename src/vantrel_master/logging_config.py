"""Logging configuration of the vantrel_master application."""

from __future__ import annotations

import logging


def get_logger(name: str) -> logging.Logger:
    """Return the application logger called ``name``."""
    return logging.getLogger(name)


def setup_logging_subprocess() -> None:
    """Configure logging in a worker process (nothing to do yet)."""
