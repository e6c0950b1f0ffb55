"""Resolve typical request sets with the demonstration, uv and pip over one local index.

The embedded index is served on 127.0.0.1 as a simple repository (see
simple_index_server.py).  Each request set is resolved, each run in its own
process, by

    demo       python -m vantrel_master.demo --index URL --json ...
    uv         uv pip compile --index-url URL ...
    pip        pip install --dry-run --report - --index-url URL ...

for one target Python: the full version of the peers' interpreter (pip resolves for the
interpreter it runs on; the demo and uv are told the same X.Y.Z).
Neither peer keeps a cache between runs (``--no-cache``, ``--no-cache-dir``), and
both ignore their configuration files, so each run starts as cold as the demo.

The demo's timed runs use no HTTP cache either (VANTREL_USE_HTTP_CACHE=0).  Then each
set is resolved twice more by the demo with one fresh HTTP cache: the server's request
and byte counts of the first run and of the second, identical one (which revalidates
pages and reads nothing else) are listed.

The table gives the median wall time and the median CPU time (user + system of the
process and its children) of each, and how the demo's installation set
compares with each peer's: "identical"; "first-wins" when it differs only in
packages for which the demo recorded a first-wins conflict (or in what they bring
in); "differs" otherwise; "peer failed" when the peer refused the set (pip and uv
backtrack and give up on a conflict that the demo records and goes past).

    python benchmarks/bench_real.py --peers .venv/peers [--runs 3] [--sets 'a==1 b' ...]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))
import simple_index_server  # noqa: E402

from packaging.utils import canonicalize_name  # noqa: E402
from packaging.version import InvalidVersion, Version  # noqa: E402

# Web frameworks, HTTP clients with extras, cloud SDKs, a data stack, test and
# command-line tools: pinned and unpinned, alone and together.
REQUEST_SETS: List[List[str]] = [
    ["requests[socks]==2.32.3"],
    ["requests[socks]==2.32.3", "flask==3.0.3", "pytest==8.3.3", "urllib3==1.26.20"],
    ["flask"],
    ["django==4.2.16"],
    ["django"],
    ["fastapi[standard]"],
    ["uvicorn[standard]", "starlette"],
    ["httpx[http2]==0.27.2"],
    ["httpx[http2,socks]"],
    ["aiohttp"],
    ["boto3==1.35.36"],
    # requests first takes the newest urllib3; botocore 1.35 wants urllib3<1.27 on 3.9.
    ["requests", "boto3==1.35.36"],
    ["boto3"],
    ["azure-storage-blob"],
    ["pandas==2.2.3"],
    ["scipy", "matplotlib"],
    ["scikit-learn"],
    ["pydantic", "sqlalchemy"],
    ["pytest==8.3.3", "pytest-cov", "hypothesis"],
    ["tox"],
    ["black", "click", "rich"],
    ["celery"],
    ["jinja2", "pyyaml", "attrs", "packaging"],
]

Installed = Dict[str, str]


def version_key(text: str) -> str:
    try:
        return str(Version(text))
    except InvalidVersion:
        return text


CPU: List[float] = []  # CPU seconds of the last timed command


def _children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command: Sequence[str], stdin: Optional[str] = None, env: Optional[Dict[str, str]] = None) -> Tuple[float, subprocess.CompletedProcess[str]]:
    cpu = _children_cpu()
    start = time.perf_counter()
    done = subprocess.run(list(command), input=stdin, capture_output=True, text=True, env=env, timeout=600)
    seconds = time.perf_counter() - start
    CPU[:] = [_children_cpu() - cpu]
    return seconds, done


class Tools:
    def __init__(self, demo_python: str, peers: Path, url: str, python: str, workdir: Path) -> None:
        self.demo_python = demo_python
        self.peers = peers
        self.url = url
        self.python = python
        self.workdir = workdir
        # The peers' own configuration and environment variables stay out of it.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("PIP_", "UV_", "VANTREL_"))}
        self.env["PIP_CONFIG_FILE"] = os.devnull

    def demo(
        self, requests: List[str], index: Optional[str] = None, cache_dir: Optional[str] = None
    ) -> Tuple[float, Optional[Installed], Dict[str, Any]]:
        command = [self.demo_python, "-m", "vantrel_master.demo", "--index", index or self.url, "--python-version", self.python]
        command += ["--ignore-installed", "--no-progress", "--json", *requests]
        env = dict(self.env)
        if cache_dir is None:
            env["VANTREL_USE_HTTP_CACHE"] = "0"
        else:
            env["VANTREL_HTTP_CACHE_DIR"] = cache_dir
        seconds, done = timed(command, env=env)
        if not done.stdout.strip():
            return seconds, None, {"stderr": done.stderr.strip()}
        document = json.loads(done.stdout)
        installed = {str(canonicalize_name(p["spec"]["name"])): version_key(p["spec"]["version"]) for p in document["packages"]}
        return seconds, installed, document

    def uv(self, requests: List[str]) -> Tuple[float, Optional[Installed], str]:
        command = [str(self.peers / "bin" / "uv"), "pip", "compile", "-", "--no-config", "--no-cache", "--quiet"]
        command += ["--no-header", "--no-annotate", "--index-url", self.url, "--python", str(self.peers / "bin" / "python")]
        command += ["--python-version", self.python]
        seconds, done = timed(command, stdin="\n".join(requests) + "\n", env=self.env)
        if done.returncode != 0:
            return seconds, None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
        installed: Installed = {}
        for line in done.stdout.splitlines():
            line = line.split("#", 1)[0].strip()
            if "==" in line:
                name, version = line.split("==", 1)
                installed[str(canonicalize_name(name.split("[", 1)[0].strip()))] = version_key(version.split(";", 1)[0].strip())
        return seconds, installed, ""

    def pip(self, requests: List[str]) -> Tuple[float, Optional[Installed], str]:
        command = [str(self.peers / "bin" / "python"), "-m", "pip", "install", "--isolated", "--dry-run", "--ignore-installed"]
        command += ["--no-cache-dir", "--quiet", "--report", "-", "--index-url", self.url, *requests]
        seconds, done = timed(command, env=self.env)
        if done.returncode != 0:
            lines = [line for line in done.stderr.strip().splitlines() if line.startswith("ERROR")]
            return seconds, None, lines[-1] if lines else "failed"
        report = json.loads(done.stdout)
        installed = {
            str(canonicalize_name(item["metadata"]["name"])): version_key(item["metadata"]["version"]) for item in report["install"]
        }
        return seconds, installed, ""


def agreement(demo: Optional[Installed], document: Dict[str, Any], peer: Optional[Installed]) -> str:
    if demo is None:
        return "demo failed"
    if peer is None:
        return "peer failed"
    if demo == peer:
        return "identical"
    differing = {name for name in demo.keys() | peer.keys() if demo.get(name) != peer.get(name)}
    conflicted = {canonicalize_name(c["package"]) for c in document.get("conflicts", [])}
    if conflicted & differing:
        return "first-wins"
    return "differs: " + ", ".join(
        f"{name} {demo.get(name, '-')}/{peer.get(name, '-')}" for name in sorted(differing)
    )


def table(rows: List[List[str]], header: List[str]) -> str:
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    out = ["| " + " | ".join(cell.ljust(w) for cell, w in zip(header, widths)) + " |"]
    out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    out += ["| " + " | ".join(cell.ljust(w) for cell, w in zip(row, widths)) + " |" for row in rows]
    return "\n".join(out)


def startup(demo_python: str, runs: int) -> Tuple[float, float]:
    """Median wall times of the bare interpreter importing asyncio, json and logging, and of demo --help."""
    base, helped = [], []
    for _ in range(runs):
        base.append(timed([demo_python, "-c", "import asyncio, json, logging"])[0])
        helped.append(timed([demo_python, "-m", "vantrel_master.demo", "--help"])[0])
    return statistics.median(base), statistics.median(helped)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peers", type=Path, required=True, help="virtual environment holding pip and uv")
    parser.add_argument("--demo-python", default=sys.executable, help="interpreter with the application installed")
    parser.add_argument(
        "--python-version",
        help="target Python (default: the peers' interpreter's X.Y.Z, which pip resolves for; "
        "3.9 would mean 3.9.0 to the demo and uv, which some Requires-Python exclude)",
    )
    parser.add_argument("--runs", type=int, default=3, help="runs of each tool on each set (the median is shown)")
    parser.add_argument("--sets", nargs="*", help="request sets, each one string of blank-separated requests")
    args = parser.parse_args(argv)
    peers_python = args.peers / "bin" / "python"
    target = args.python_version or subprocess.run(
        [str(peers_python), "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"], capture_output=True, text=True, check=True
    ).stdout.strip()
    sets = [s.split() for s in args.sets] if args.sets else REQUEST_SETS
    server, _, url = simple_index_server.start()
    embedded = str(simple_index_server.ROOT)
    print(f"index: {simple_index_server.ROOT} served at {url}; target Python {target}; {args.runs} runs each", file=sys.stderr)
    rows: List[List[str]] = []
    medians: Dict[str, List[float]] = {"dir": [], "demo": [], "uv": [], "pip": [], "demo cpu": [], "uv cpu": [], "pip cpu": []}
    traffic: List[Tuple[int, int, int, int, int]] = []  # requests and bytes of a first and a second run, 304s
    summary = {"identical": 0, "first-wins": 0, "other": 0}
    try:
        with tempfile.TemporaryDirectory() as work:
            tools = Tools(args.demo_python, args.peers, url, target, Path(work))
            for requests in sets:
                times: Dict[str, List[float]] = {key: [] for key in medians}
                for _ in range(args.runs):
                    times["dir"].append(tools.demo(requests, index=embedded)[0])
                    seconds, demo_set, document = tools.demo(requests)
                    times["demo"].append(seconds)
                    times["demo cpu"].append(CPU[0])
                    seconds, uv_set, uv_error = tools.uv(requests)
                    times["uv"].append(seconds)
                    times["uv cpu"].append(CPU[0])
                    seconds, pip_set, pip_error = tools.pip(requests)
                    times["pip"].append(seconds)
                    times["pip cpu"].append(CPU[0])
                with tempfile.TemporaryDirectory() as cache:
                    counts = []
                    for _ in range(2):
                        before = server.counters.snapshot()  # type: ignore[attr-defined]
                        tools.demo(requests, cache_dir=cache)
                        after = server.counters.snapshot()  # type: ignore[attr-defined]
                        counts.append([a - b for a, b in zip(after, before)])
                    traffic.append((counts[0][0], counts[0][1], counts[1][0], counts[1][1], counts[1][2]))
                row_medians = {key: statistics.median(values) for key, values in times.items()}
                for key, value in row_medians.items():
                    medians[key].append(value)
                versus_uv = agreement(demo_set, document, uv_set)
                versus_pip = agreement(demo_set, document, pip_set)
                for verdict in (versus_uv, versus_pip):
                    key = verdict if verdict in ("identical", "first-wins") else "other"
                    summary[key] += 1
                notes = []
                if document.get("unresolved"):
                    notes.append("unresolved: " + ", ".join(u["name"] for u in document["unresolved"]))
                if uv_error:
                    notes.append("uv: " + uv_error[:80])
                if pip_error:
                    notes.append("pip: " + pip_error[:80])
                rows.append(
                    [
                        " ".join(requests),
                        str(len(demo_set or {})),
                        f"{row_medians['dir']:.2f}",
                        f"{row_medians['demo']:.2f}",
                        f"{row_medians['uv']:.2f}",
                        f"{row_medians['pip']:.2f}",
                        f"{row_medians['demo cpu']:.2f}",
                        f"{row_medians['uv cpu']:.2f}",
                        f"{row_medians['pip cpu']:.2f}",
                        f"{traffic[-1][0]} / {traffic[-1][1] / 1024:.0f} KB",
                        f"{traffic[-1][2]} ({traffic[-1][4]} x 304) / {traffic[-1][3] / 1024:.0f} KB",
                        versus_uv,
                        versus_pip,
                        "; ".join(notes),
                    ]
                )
                print(f"  {' '.join(requests)}: done", file=sys.stderr)
    finally:
        server.shutdown()
        server.server_close()
    base, helped = startup(args.demo_python, max(5, args.runs * 3))
    rows.append(
        [
            "median",
            "",
            f"{statistics.median(medians['dir']):.2f}",
            f"{statistics.median(medians['demo']):.2f}",
            f"{statistics.median(medians['uv']):.2f}",
            f"{statistics.median(medians['pip']):.2f}",
            f"{statistics.median(medians['demo cpu']):.2f}",
            f"{statistics.median(medians['uv cpu']):.2f}",
            f"{statistics.median(medians['pip cpu']):.2f}",
            f"{sum(t[0] for t in traffic)} / {sum(t[1] for t in traffic) / 1024:.0f} KB (total)",
            f"{sum(t[2] for t in traffic)} / {sum(t[3] for t in traffic) / 1024:.0f} KB (total)",
            "",
            "",
            "",
        ]
    )
    header = [
        "requests", "pkgs", "demo dir s", "demo http s", "uv s", "pip s", "demo cpu s", "uv cpu s", "pip cpu s",
        "1st run: req / bytes", "2nd run: req / bytes", "demo vs uv", "demo vs pip", "notes",
    ]
    print(table(rows, header))
    print(
        f"\nagreement over {len(sets)} sets x 2 peers: {summary['identical']} identical, "
        f"{summary['first-wins']} first-wins, {summary['other']} otherwise"
    )
    print(
        f"start-up: `python -c 'import asyncio, json, logging'` {base * 1000:.0f} ms, "
        f"`python -m vantrel_master.demo --help` {helped * 1000:.0f} ms ({helped / base:.2f}x)"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
