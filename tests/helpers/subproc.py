"""Runs Python snippets in a fresh interpreter, for behaviour that belongs to import time."""

import json
import os
import subprocess
import sys
import textwrap
from dataclasses import dataclass

RESULT_MARK = "RESULT "

# Imported into every snippet: `report(obj)` prints the object as the result line,
# `Blocker(*names)` makes the import system refuse the listed modules (and their
# submodules when a name ends in ".*").
PRELUDE = '''
import json, sys

def report(obj):
    print("RESULT " + json.dumps(obj), flush=True)

class Blocker:
    def __init__(self, *names):
        self.names = names

    def _blocked(self, fullname):
        for name in self.names:
            if name.endswith(".*"):
                if fullname == name[:-2] or fullname.startswith(name[:-1]):
                    return True
            elif fullname == name:
                return True
        return False

    def find_spec(self, fullname, path=None, target=None):
        if self._blocked(fullname):
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None

    def install(self):
        sys.meta_path.insert(0, self)
        return self

    def remove(self):
        sys.meta_path.remove(self)

MODULE = "vantrel_master.business_layer.dependency_resolver"
'''


@dataclass
class Completed:
    stdout: str
    stderr: str
    returncode: int

    @property
    def result(self):
        """The object passed to `report` in the snippet (the last one reported)."""
        lines = [line for line in self.stdout.splitlines() if line.startswith(RESULT_MARK)]
        assert lines, f"no result reported\nstdout:\n{self.stdout}\nstderr:\n{self.stderr}"
        return json.loads(lines[-1][len(RESULT_MARK):])


def run_python(code, executable=None, timeout=300):
    """Runs the snippet with the same interpreter and import path as the tests."""
    env = dict(os.environ)
    paths = [p for p in sys.path if p and os.path.isdir(p)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env.pop("PYTHONSTARTUP", None)
    source = PRELUDE + "\n" + textwrap.dedent(code)
    proc = subprocess.run(
        [executable or sys.executable, "-c", source],
        capture_output=True,
        text=True,
        env=env,
        timeout=timeout,
    )
    return Completed(proc.stdout, proc.stderr, proc.returncode)
