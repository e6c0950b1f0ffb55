"""The runtime layer's fixed capacities are checked when code that uses them compiles:
a coroutine body that makes more frame locals visible to the collector than a frame
holds, or a function defined with more parameters than binding holds, does not compile.
Each case compiles a small translation unit against the layer's headers; one at the
capacity compiles, one past it fails with the layer's own message."""

import os
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

NATIVE = Path(__file__).resolve().parents[1] / "native"
GXX = shutil.which("g++")

# A body registering rt::kMaxRoots + EXTRA locals in its one keep_visible call.
ROOTS = """
#include "runtime/coroutine.hpp"

#include <utility>

template <size_t N>
struct Body {
    static rt::Async run(rt::Args) {
        std::array<rt::Object, N> locals;
        co_await [&]<size_t... I>(std::index_sequence<I...>) {
            return rt::keep_visible(locals[I]...);
        }(std::make_index_sequence<N>());
        co_return rt::Object();
    }
};

rt::AsyncBody body = Body<rt::kMaxRoots + EXTRA>::run;
"""

# A function definition with rt::kMaxParams + EXTRA parameters.
PARAMS = """
#include "runtime/function.hpp"

#include <utility>

template <size_t... I>
rt::FunctionDef define(std::index_sequence<I...>) {
    return {.name = "f", .qualname = "f", .params = {rt::Param{((void)I, "p")}...}, .doc = ""};
}

const rt::FunctionDef def = define(std::make_index_sequence<rt::kMaxParams + EXTRA>());
"""

ROOTS_MESSAGE = (
    r"static assertion failed: "
    r"keep_visible: more roots than a coroutine frame holds \(kMaxRoots\)"
)
PARAMS_MESSAGE = (
    r"call to non-'constexpr' function "
    r"'[^']*function_has_more_parameters_than_kMaxParams\(\)'"
)


def compile_unit(source, extra, tmp_path):
    unit = tmp_path / "unit.cpp"
    unit.write_text(source.replace("EXTRA", str(extra)))
    command = [GXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
               f"-I{NATIVE}", f"-I{sysconfig.get_paths()['include']}", str(unit)]
    # The C locale keeps the compiler's quotes plain.
    env = dict(os.environ, LC_ALL="C", LANG="C")
    return subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)


@pytest.mark.skipif(GXX is None, reason="g++ is not installed")
@pytest.mark.parametrize(
    "source, message",
    [(ROOTS, ROOTS_MESSAGE), (PARAMS, PARAMS_MESSAGE)],
    ids=["gc roots", "parameters"],
)
@pytest.mark.parametrize("extra", [0, 1], ids=["at capacity", "past capacity"])
def test_a_capacity_is_checked_at_compile_time(source, message, extra, tmp_path):
    done = compile_unit(source, extra, tmp_path)
    if extra == 0:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0
        assert re.search(message, done.stderr), done.stderr
