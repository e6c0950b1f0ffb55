#!/usr/bin/env python3
"""Instructions per accepted package of one resolve, counted with callgrind.

    python benchmarks/instructions.py [--packaging | --no-packaging] [--index standard|large|both]
                                      [--packages N] [--requests K] [--seed S]

Runs itself under `valgrind --tool=callgrind`, on the synthetic indexes of run.py (the
standard one, and the large one whose packages list about 65 versions each), with the
module's `PACKAGING_AVAILABLE` set True or False. Only what runs inside the event loop's
callbacks is counted (collection toggled on entry to and exit from the interpreter's
Context.run), i.e. the resolve itself: not start-up, not building the index. Each count is
of one resolve in a fresh process, so nothing the module remembers is warm: the figures of
a command-line run, which resolves once. Unless told otherwise, both paths are counted on
both indexes and the ratio of the two is printed. Unlike times, the counts do not change
with the machine's load.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


def child(args: argparse.Namespace) -> None:
    import importlib

    from run import MODULE_NAME, Subject  # noqa: E402
    from synthetic_index import LARGE_HISTORY, LARGE_REQUESTS, build_index  # noqa: E402

    mod = importlib.import_module(MODULE_NAME)
    if args.index == "large":
        index = build_index(args.packages, args.seed, LARGE_REQUESTS, LARGE_HISTORY)
    else:
        index = build_index(args.packages, args.seed, args.requests)
    subject = Subject("module", mod, index)
    loop = asyncio.new_event_loop()
    try:
        with subject.configured(args.packaging):
            _, result = subject.resolve(loop)
    finally:
        loop.close()
    print(f"accepted={len(result.packages)}", flush=True)


def count(args: argparse.Namespace, index: str, packaging: bool) -> tuple:
    """(instructions, accepted packages) of one resolve in a fresh process under callgrind."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               "--toggle-collect=context_run", f"--callgrind-out-file={out}",
               sys.executable, os.path.abspath(__file__), "--child", "--index", index]
        cmd += ["--packages", str(args.packages), "--requests", str(args.requests),
                "--seed", str(args.seed)] + (["--packaging"] if packaging else [])
        # A fixed hash seed, so that two runs of the same code count the same.
        env = dict(os.environ, PYTHONHASHSEED="0")
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            raise SystemExit(run.returncode)
        accepted = int(re.search(r"accepted=(\d+)", run.stdout).group(1))
        with open(out) as f:
            totals = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
        return int(totals.group(1)), accepted


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--packaging", action="store_true", help="only the path with packaging")
    which.add_argument("--no-packaging", action="store_true", help="only the path without it")
    parser.add_argument("--index", choices=("standard", "large", "both"), default="both")
    parser.add_argument("--packages", type=int, default=2000)
    parser.add_argument("--requests", type=int, default=50, help="direct requests (standard index)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return 0

    indexes = ("standard", "large") if args.index == "both" else (args.index,)
    paths = (True,) if args.packaging else (False,) if args.no_packaging else (True, False)
    for index in indexes:
        per_package = {}
        for packaging in paths:
            instructions, accepted = count(args, index, packaging)
            per_package[packaging] = instructions / accepted
            path = "with packaging" if packaging else "without packaging"
            print(f"{index} index, {path}: {instructions} instructions, {accepted} accepted "
                  f"packages, {instructions / accepted:,.0f} per accepted package", flush=True)
        if len(per_package) == 2:
            print(f"{index} index, cold: with / without packaging "
                  f"{per_package[True] / per_package[False]:.2f}x", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
