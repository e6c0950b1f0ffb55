"""Resolve package requirements against a package index: ``python -m vantrel_master.demo --help``.

The same command is installed as the console script ``vantrel-resolve``; it lives in
``vantrel_master.command``.
"""

from __future__ import annotations


from .command.cli import DEFAULT_REQUESTS, EXIT_ERRORS, EXIT_INCOMPLETE, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE, entry_point, main

__all__ = ["DEFAULT_REQUESTS", "EXIT_ERRORS", "EXIT_INCOMPLETE", "EXIT_INTERRUPTED", "EXIT_OK", "EXIT_USAGE", "main"]

if __name__ == "__main__":
    entry_point()
