"""The parity tests again, against a `packaging` release about a year older than the newest.

The engine reproduces several releases whose specifier rules differ; the suite normally
runs against the installed (newest) one. Here an older release, from a directory of its
own, is put first on the import path of a second pytest run. `make` installs it beside
the venv (<venv>/packaging-25.0); without that directory it is installed for the run.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

OLDER = "25.0"
HERE = Path(__file__).resolve().parent


@pytest.mark.skipif(os.environ.get("VANTREL_PACKAGING_UNDER_TEST") is not None,
                    reason="already the run against the older release")
def test_parity_with_an_older_packaging_release(tmp_path: Path) -> None:
    pytest.importorskip("vantrel_master._pep440")
    site = Path(sys.prefix) / f"packaging-{OLDER}"
    if not (site / "packaging" / "__init__.py").is_file():
        site = tmp_path / "site"
        install = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--target", str(site),
             f"packaging=={OLDER}"],
            capture_output=True, text=True, timeout=600,
        )
        if install.returncode != 0:
            pytest.skip(f"packaging {OLDER} is neither beside the venv (make venv puts it there) "
                        f"nor installable: {install.stderr.strip()[-300:]}")
    env = dict(os.environ, VANTREL_PACKAGING_UNDER_TEST=OLDER)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(site), env.get("PYTHONPATH")]))
    probe = subprocess.run([sys.executable, "-c", "import packaging; print(packaging.__version__)"],
                           capture_output=True, text=True, env=env, timeout=60)
    assert probe.stdout.strip() == OLDER, probe.stderr
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(HERE),
         str(HERE.parent / "test_version_engine_in_resolver.py"),
         str(HERE.parent / "test_remembered_choices.py"),
         str(HERE.parent / "test_engine_stands_in_unchanged.py")],
        capture_output=True, text=True, env=env, timeout=1200, cwd=HERE.parent.parent,
    )
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
    assert " passed" in run.stdout
