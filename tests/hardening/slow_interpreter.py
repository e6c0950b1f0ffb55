"""A pytest plugin for runs under memory checkers (`make valgrind`): registers the
hypothesis profile "slow-interpreter", without deadlines or speed health checks and
with fewer examples, for `--hypothesis-profile=slow-interpreter`."""

from hypothesis import HealthCheck, settings

settings.register_profile(
    "slow-interpreter",
    max_examples=20,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
