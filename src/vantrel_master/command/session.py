"""One run of the command: versions for the direct requests, the resolution, the verdict, the outputs."""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, TextIO, Tuple

from packaging.specifiers import SpecifierSet

from . import inputs as inputs_module
from .cli import EXIT_ERRORS, EXIT_INCOMPLETE, EXIT_OK
from .inputs import DirectRequest, Inputs, Request, key_of
from .rendering import Progress, ProgressClient
from .verdict import Verdict, judge


@dataclass
class Outcome:
    result: Any
    verdict: Verdict
    direct: List[DirectRequest]
    python: str
    environment: Dict[str, str]
    client: Any
    ignored: List[Request] = field(default_factory=list)
    warnings: List[str] = field(default_factory=list)
    constrained: List[str] = field(default_factory=list)  # projects pinned because a constraint asked
    errors: List[str] = field(default_factory=list)

    @property
    def rejected(self) -> List[Dict[str, str]]:
        return [
            {"request": d.text, "name": d.name, "reason": d.problem or "", "origin": ", ".join(d.origins)}
            for d in self.direct
            if d.version is None
        ]

    @property
    def status(self) -> int:
        if self.errors:
            return EXIT_ERRORS
        if self.verdict.unmet or self.rejected:
            return EXIT_INCOMPLETE
        return EXIT_OK

    @property
    def complete(self) -> bool:
        return self.status == EXIT_OK


# Constraints can only be imposed by requesting a constrained project first: a resolution is
# repeated at most this many times, once per constraint that a dependency's choice broke.
MAX_CONSTRAINT_ROUNDS = 16


async def resolve(args: argparse.Namespace, given: Inputs, stderr: Optional[TextIO] = None) -> Outcome:
    from ..business_layer.dependency_resolver import DependencyResolver, PackageSpec
    from ..business_layer.packages.package_cache import PackageCache

    settings = args.settings
    resolver = DependencyResolver(settings, PackageCache(settings))
    client = resolver.client
    stderr = stderr if stderr is not None else sys.stderr
    progress = Progress(stderr, args.progress if args.progress is not None else stderr.isatty())
    resolver.client = ProgressClient(client, progress)  # type: ignore[assignment]  # same interface
    try:
        environment = client.marker_environment()
        direct, ignored = inputs_module.merge_requests(given.requests, environment)
        constraints = inputs_module.constraint_specifiers(given.constraints, environment)
        warnings = await inputs_module.choose_versions(client, direct, constraints)
        specs = [PackageSpec(d.name, d.version, list(d.extras)) for d in direct if d.version is not None]
        # A direct request's version already meets its constraint; one that was left out pins nothing,
        # so its project, reached as a dependency, is constrained like any other.
        requested = {key_of(d.name) for d in direct if d.version is not None}
        constrained: Dict[str, str] = {}
        result = await resolver.resolve(list(specs))
        for _ in range(MAX_CONSTRAINT_ROUNDS):
            broken = _broken_constraints(result, constraints, requested, constrained)
            if not broken:
                break
            for key in broken:
                version, _problem = await inputs_module.choose_version(
                    client, key, SpecifierSet(), constraints[key]
                )
                if version is not None:
                    constrained[key] = version
            if not any(key in constrained for key in broken):
                break  # no version meets them: the verdict says so
            extra_specs = []
            for key, version in constrained.items():
                name, extras = _requested_as(result, key)
                extra_specs.append(PackageSpec(name, version, extras))
            result = await resolver.resolve(list(specs) + extra_specs)
        verdict = await judge(result, client, direct, constraints)
        return Outcome(
            result=result,
            verdict=verdict,
            direct=direct,
            python=inputs_module.target_python(client, environment),
            environment=environment,
            client=client,
            ignored=ignored,
            warnings=warnings,
            constrained=sorted(constrained),
            errors=verdict.errors(result),
        )
    finally:
        progress.clear()


def _requested_as(result: Any, key: str) -> Tuple[str, List[str]]:
    """Name and extras of ``key`` as the resolution reached it: a pin without those extras would,
    accepted first, make the resolver pass over the extras its requester asked for."""
    for package in result.packages:
        if key_of(package.spec.name) == key:
            return str(package.spec.name), list(package.spec.extras or [])
    return key, []


def _broken_constraints(
    result: Any, constraints: Dict[str, SpecifierSet], requested: set, constrained: Dict[str, str]
) -> List[str]:
    from .verdict import satisfies

    broken = []
    for package in result.packages:
        key = key_of(package.spec.name)
        specifier = constraints.get(key)
        if specifier is None or key in requested or key in constrained:
            continue
        if not satisfies(str(package.spec.version), str(specifier)):
            broken.append(key)
    return broken


def document(outcome: Outcome) -> Dict[str, Any]:
    """The JSON form: the module's own result, then what the command adds."""
    doc: Dict[str, Any] = outcome.result.to_dict()
    doc["conflicts"] = outcome.verdict.conflicts
    doc["complete"] = outcome.complete
    doc["target"] = {"python": outcome.python, "environment": outcome.environment}
    doc["rejected_requests"] = outcome.rejected
    doc["ignored_requests"] = [
        {"request": str(r.requirement), "origin": r.origin, "reason": "the marker does not hold for the target"}
        for r in outcome.ignored
    ]
    doc["constrained"] = outcome.constrained
    doc["unresolved"] = outcome.verdict.unresolved
    doc["unmet"] = outcome.verdict.unmet
    doc["warnings"] = outcome.warnings
    return doc


def status_line(outcome: Outcome) -> str:
    status = outcome.status
    if status == EXIT_ERRORS:
        return "with errors"
    if status == EXIT_INCOMPLETE:
        parts = []
        rejected, unmet = outcome.rejected, outcome.verdict.unmet
        if rejected:
            parts.append(f"{len(rejected)} request{'s' if len(rejected) != 1 else ''} left out")
        if unmet:
            parts.append(f"{len(unmet)} requirement{'s' if len(unmet) != 1 else ''} not met")
        return "incomplete: " + ", ".join(parts)
    return "complete"
