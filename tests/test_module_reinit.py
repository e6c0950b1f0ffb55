"""The module in a process that embeds the interpreter, finalizes it and starts it again.

The module keeps process-wide state (its interned names, its types, its one module
object), which belongs to the interpreter that first loaded it. An interpreter started by
Py_Initialize() after Py_FinalizeEx() must get an ImportError that says so, not the old
module object with its namespace wiped by the finalization.

The embedding program is compiled here against the running interpreter's headers and
library; the test is skipped where either or a C compiler is missing.
"""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

pytestmark = pytest.mark.usefixtures("dr")

MODULE = "vantrel_master.business_layer.dependency_resolver"

# Starts an interpreter, imports the module and finalizes the interpreter, ROUNDS times in
# one process; prints one line per round.
EMBEDDING_PROGRAM = r"""
#include <Python.h>
#include <stdio.h>

#define ROUNDS 3

static void report_pending(int round) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* text = value ? PyObject_Str(value) : NULL;
    printf("%d failed %s: %s\n", round, type ? ((PyTypeObject*)type)->tp_name : "?",
           text ? PyUnicode_AsUTF8(text) : "?");
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

static void import_module(int round) {
    PyObject* module = PyImport_ImportModule(MODULE);
    if (!module) {
        report_pending(round);
        return;
    }
    PyObject* cls = PyObject_GetAttrString(module, "DependencyResolver");
    if (!cls) {
        report_pending(round);
    } else {
        printf("%d imported, DependencyResolver is a %s\n", round, Py_TYPE(cls)->tp_name);
        Py_DECREF(cls);
    }
    Py_DECREF(module);
}

int main(void) {
    for (int round = 1; round <= ROUNDS; ++round) {
        Py_Initialize();
        import_module(round);
        fflush(stdout);
        if (Py_FinalizeEx() < 0) return 10 + round;
    }
    return 0;
}
"""


def compiler():
    """The compiler the interpreter was built with, else `cc`; None when there is none."""
    configured = shlex.split(sysconfig.get_config_var("CC") or "")
    if configured and shutil.which(configured[0]):
        return configured
    found = shutil.which("cc") or shutil.which("gcc")
    return [found] if found else None


def link_arguments():
    """What links against the running interpreter's library; None when it cannot."""
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_config_var("VERSION")
    if not libdir or not version:
        return None
    if sysconfig.get_config_var("Py_ENABLE_SHARED"):
        library = Path(libdir) / (sysconfig.get_config_var("LDLIBRARY") or "")
        if not library.is_file():
            return None
        return [f"-L{libdir}", f"-lpython{version}", f"-Wl,-rpath,{libdir}"]
    # A static library: the extension module finds the interpreter's symbols in the program.
    libpl = sysconfig.get_config_var("LIBPL") or ""
    library = Path(libpl) / (sysconfig.get_config_var("LIBRARY") or "")
    if not library.is_file():
        return None
    extra = shlex.split(sysconfig.get_config_var("LIBS") or "")
    extra += shlex.split(sysconfig.get_config_var("SYSLIBS") or "")
    return [str(library), "-Wl,--export-dynamic", *extra]


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    cc = compiler()
    include = sysconfig.get_paths().get("include")
    links = link_arguments()
    if cc is None:
        pytest.skip("no C compiler")
    if not include or not (Path(include) / "Python.h").is_file() or links is None:
        pytest.skip("the interpreter's headers or library are not installed")
    directory = tmp_path_factory.mktemp("embedding")
    source = directory / "embed.c"
    source.write_text(EMBEDDING_PROGRAM)
    program = directory / "embed"
    # The compiler runs without the sanitizer runtimes that a checked build preloads.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    build = subprocess.run(
        [*cc, f"-DMODULE=\"{MODULE}\"", f"-I{include}", str(source), "-o", str(program), *links],
        capture_output=True, text=True, env=env,
    )
    if build.returncode != 0:
        pytest.skip(f"the embedding program does not build here:\n{build.stderr[-2000:]}")
    return program


def run_embedded(program):
    env = dict(os.environ)
    # The embedded interpreter finds its standard library under the running one's home, and
    # the package where the tests find it.
    env["PYTHONHOME"] = sys.base_exec_prefix
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p and os.path.isdir(p))
    env.pop("PYTHONSTARTUP", None)
    return subprocess.run([str(program)], capture_output=True, text=True, env=env, timeout=300)


def test_an_interpreter_started_again_is_refused_with_the_reason(embedding_program):
    completed = run_embedded(embedding_program)
    assert completed.returncode == 0, f"exit status {completed.returncode}\n{completed.stderr[-3000:]}"
    refusal = (
        "failed ImportError: Interpreter re-initialisation detected - this module keeps "
        "process-wide state and cannot be loaded again once the interpreter that loaded it "
        "has been finalized."
    )
    assert completed.stdout.splitlines() == [
        "1 imported, DependencyResolver is a type",
        f"2 {refusal}",
        f"3 {refusal}",
    ]
