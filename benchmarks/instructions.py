#!/usr/bin/env python3
"""Instructions per accepted package of one resolve, counted with callgrind.

    python benchmarks/instructions.py [--packaging] [--packages N] [--requests K] [--seed S]

Runs itself under `valgrind --tool=callgrind`, on the synthetic index of run.py, with the
module's `PACKAGING_AVAILABLE` set False unless --packaging is given. Only what runs inside
the event loop's callbacks is counted (collection toggled on entry to and exit from the
interpreter's Context.run), i.e. the resolve itself: not start-up, not building the index.
Unlike times, the count does not change with the machine's load.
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
    from synthetic_index import build_index  # noqa: E402

    mod = importlib.import_module(MODULE_NAME)
    index = build_index(args.packages, args.seed, args.requests)
    subject = Subject("module", mod, index)
    loop = asyncio.new_event_loop()
    try:
        with subject.configured(args.packaging):
            _, result = subject.resolve(loop)
    finally:
        loop.close()
    print(f"accepted={len(result.packages)}", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packaging", action="store_true", help="with the packaging library")
    parser.add_argument("--packages", type=int, default=2000)
    parser.add_argument("--requests", type=int, default=50)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               "--toggle-collect=context_run", f"--callgrind-out-file={out}",
               sys.executable, os.path.abspath(__file__), "--child"]
        cmd += ["--packages", str(args.packages), "--requests", str(args.requests),
                "--seed", str(args.seed)] + (["--packaging"] if args.packaging else [])
        # A fixed hash seed, so that two runs of the same code count the same.
        env = dict(os.environ, PYTHONHASHSEED="0")
        run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=env)
        if run.returncode != 0:
            sys.stderr.write(run.stderr)
            return run.returncode
        accepted = int(re.search(r"accepted=(\d+)", run.stdout).group(1))
        with open(out) as f:
            totals = re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M)
        instructions = int(totals.group(1))
    path = "with packaging" if args.packaging else "without packaging"
    print(f"{path}: {instructions} instructions, {accepted} accepted packages, "
          f"{instructions / accepted:,.0f} per accepted package")
    return 0


if __name__ == "__main__":
    sys.exit(main())
