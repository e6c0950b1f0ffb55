"""The exact texts of the argument errors that every method of the module raises."""

import re

import pytest


def count_error(func, word, count, given):
    plural = "" if count == 1 else "s"
    return f"{func}() takes {word} {count} positional argument{plural} ({given} given)"


def unexpected_keyword(func, name):
    return f"{func}() got an unexpected keyword argument '{name}'"


def multiple_values(func, name):
    return f"{func}() got multiple values for keyword argument '{name}'"


def type_error(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def raises_exactly(exc_type, message):
    """pytest.raises for an exception whose text is exactly `message`."""
    return pytest.raises(exc_type, match="^" + re.escape(message) + "$")


def check_text(excinfo, exc_type, message, subclass=False):
    """Exactly `exc_type` with exactly `message`; after the argument-type message for an
    instance of a subclass one more sentence follows."""
    assert excinfo.type is exc_type
    text = str(excinfo.value)
    if not subclass:
        assert text == message
        return
    assert text.startswith(message + ". "), text
    sentence = text[len(message) + 2:]
    assert sentence.strip() and "\n" not in sentence, text
    assert "subclass" in sentence.lower(), text


def check_type_error(excinfo, param, expected, got, subclass=False):
    """The argument-type TypeError; for a subclass instance one more sentence follows."""
    check_text(excinfo, TypeError, type_error(param, expected, got), subclass)
