"""Importing the module under test and running its coroutines."""

import asyncio
import importlib

import pytest

from .fakes import MODULE


def load_module():
    """The extension module; skips the caller while it is not built."""
    try:
        return importlib.import_module(MODULE)
    except ModuleNotFoundError as exc:
        # Only the absence of the module itself means "not built yet";
        # a missing host module is a real failure.
        if exc.name == MODULE:
            pytest.skip(f"{MODULE} is not built", allow_module_level=True)
        raise


def run(awaitable):
    """Awaits one awaitable on a fresh event loop and returns its result."""

    async def main():
        return await awaitable

    return asyncio.run(main())


def drive(coro):
    """Runs a coroutine to completion without an event loop (resuming with None)."""
    while True:
        try:
            coro.send(None)
        except StopIteration as stop:
            return stop.value
