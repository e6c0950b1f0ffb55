"""Operands are read and rendered left to right, as the equivalent Python code
does: with side effects or failures in more than one operand, the first one
in reading order is the one that shows."""

import pytest

from hardening_kit import Client, Index, ListLogger, dr, drive, make_resolver


class Tracked:
    """A value that records every str() and lower() taken of it."""

    def __init__(self, tag, log):
        self.tag = tag
        self.log = log

    def __str__(self):
        self.log.append(("str", self.tag))
        return self.tag

    def lower(self):
        self.log.append(("lower", self.tag))
        return self.tag

    def __hash__(self):
        return 1

    def __eq__(self, other):
        return self is other

    def __ne__(self, other):
        return self is not other


class Failing:
    def __init__(self, tag):
        self.tag = tag

    def lower(self):
        raise LookupError(self.tag)

    def __eq__(self, other):
        raise LookupError(self.tag)

    __hash__ = object.__hash__


def test_conflict_message_renders_its_values_in_order(monkeypatch):
    log = []
    monkeypatch.setattr(dr, "logger", ListLogger())
    resolver = make_resolver(Client(Index()))
    resolver.get_package_dependencies = lambda *args, **kwargs: _no_dependencies()
    accepted, requested = Tracked("accepted", log), Tracked("requested", log)
    drive(resolver.resolve([dr.PackageSpec("foo", accepted), dr.PackageSpec("foo", requested)]))
    assert [r for r in dr.logger.records if r[0] == "error"] == []
    assert log == [("str", "requested"), ("str", "accepted"), ("str", "accepted")]


async def _no_dependencies():
    return []


@pytest.mark.parametrize("field", ["name", "version"])
def test_spec_equality_reads_self_before_other(field):
    def spec(tag):
        s = dr.PackageSpec("same", "same")
        setattr(s, field, Failing(tag))
        return s

    with pytest.raises(LookupError, match="self"):
        spec("self") == spec("other")


def test_fetch_arguments_are_read_in_call_order():
    reads = []

    class Spec:
        def __getattr__(self, attribute):
            reads.append(attribute)
            return {"name": "x", "version": "1", "extras": [], "from_dist": False}[attribute]

    class Recorder(Client):
        async def get_dependencies(self, name, version):
            return []

    drive(make_resolver(Recorder(Index())).resolve([Spec()]))
    fetch_reads = reads[reads.index("extras") - 2:][:4]
    assert fetch_reads == ["name", "version", "extras", "from_dist"]
