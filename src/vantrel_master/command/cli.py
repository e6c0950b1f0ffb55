"""The command line: arguments, exit statuses, and one line instead of a traceback.

Only what reading the arguments needs is imported here: `--help` and argument errors cost
the interpreter's start and argparse.  The resolver, the index client, asyncio and
`packaging` come after.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, Any, Coroutine, List, Optional, Sequence, TextIO

if TYPE_CHECKING:  # pragma: no cover
    from .inputs import Inputs

PROG = "vantrel-resolve"

EXIT_OK = 0
EXIT_ERRORS = 1
EXIT_USAGE = 2
EXIT_INCOMPLETE = 3
EXIT_INTERRUPTED = 130

DEFAULT_REQUESTS = [
    "requests[socks]==2.32.3",
    "flask==3.0.3",
    "pytest==8.3.3",
    # Pinned below what requests asks for: shows a first-wins conflict (a harmless one).
    "urllib3==1.26.20",
]

DESCRIPTION = """\
Resolve package requirements against a package index, say whether the result meets every
requirement of every release in it, and write it as requirements.txt, pylock.toml, JSON or
a Graphviz graph.

Requirements are written as installers take them (PEP 508): 'requests>=2.30,<3',
'httpx[http2]', 'pywin32; sys_platform == "win32"' (markers are judged for the target:
--python-version, --platform).  A direct request gets the newest final release that matches;
a pre-release only when its specifier names one or nothing else matches."""

EPILOG = f"""\
requirement files:
  -r FILE reads one requirement a line; '#' comments, '\\' continuations, nested -r and -c,
  --index-url and --extra-index-url lines are honoured (--index on the command line replaces
  the files' --index-url).  -r pyproject.toml reads [project] dependencies, with --extra NAME
  for optional dependencies and --group NAME for dependency groups.

outputs:
  -o FILE takes its format from the name: *.txt requirements, pylock.toml or pylock.NAME.toml
  (PEP 751), *.json, *.dot (Graphviz), *.svg and *.png (rendered by Graphviz's dot when it is
  installed).  Nothing is written for an incomplete resolution unless --allow-incomplete.

exit status:
  0    complete: every requirement of every release resolved is met
  1    errors: the resolution recorded errors, or an output could not be written
  2    unusable input: a malformed requirement, file, URL or index
  3    incomplete: a request was left out or a requirement is not met
  130  interrupted (Ctrl-C)

default requests: {' '.join(DEFAULT_REQUESTS)}"""


class _Stdout:
    """Standard output whose write failures name themselves (a full disk is not a traceback)."""

    def __init__(self, stream: TextIO) -> None:
        self.stream = stream

    def write(self, text: str) -> int:
        try:
            return self.stream.write(text)
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise StdoutFailed(exc) from None

    def flush(self) -> None:
        try:
            self.stream.flush()
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise StdoutFailed(exc) from None


class StdoutFailed(Exception):
    def __init__(self, error: OSError) -> None:
        super().__init__(f"cannot write to standard output: {error.strerror or error}")


def _help_formatter(prog: str) -> argparse.HelpFormatter:
    """argparse's formatter, told the terminal's width (argparse would import shutil to learn it)."""
    try:
        columns = int(os.environ.get("COLUMNS", "")) or os.get_terminal_size(sys.stdout.fileno()).columns
    except (ValueError, OSError, AttributeError):
        columns = 80
    return argparse.RawDescriptionHelpFormatter(prog, width=max(columns - 2, 20))


def build_parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog=prog, formatter_class=_help_formatter, description=DESCRIPTION, epilog=EPILOG)
    parser.add_argument("requests", nargs="*", metavar="REQ", help="a requirement, e.g. 'requests[socks]>=2.31'")
    add = parser.add_argument
    add("-r", "--requirement", action="append", default=[], metavar="FILE", help="read requirements from FILE (repeatable)")
    add("-c", "--constraint", action="append", default=[], metavar="FILE", help="constrain versions with FILE (repeatable)")
    add("--extra", action="append", default=[], metavar="NAME", help="optional dependencies of the pyproject.toml given")
    add("--group", action="append", default=[], metavar="NAME", help="dependency group of the pyproject.toml given")
    add("--index", action="append", metavar="DIR_OR_URL", help="index to read (repeatable; default: the shipped one)")
    add("--python-version", metavar="X.Y", help="target this Python version instead of the running one")
    add("--platform", metavar="TAG", help="target this platform (linux_x86_64, macosx_11_0_arm64, win_amd64, ...)")
    add("--ignore-installed", action="store_true", help="do not take versions from the running environment")
    add("--cache-dir", metavar="DIR", help="directory of cached distribution files")
    add("--no-http-cache", action="store_true", help="do not keep or reuse HTTP answers between runs")
    add("--json", action="store_true", help="print the result as JSON instead of text")
    add("-o", "--output", action="append", default=[], metavar="FILE", help="write the result to FILE (repeatable)")
    add("--format", choices=("requirements", "pylock", "json", "dot", "svg", "png"), help="format of the one --output")
    add("--hashes", action="store_true", help="requirements.txt: add the sha256 of every file that fits the target")
    add("--allow-incomplete", action="store_true", help="write the outputs even when requirements are not met")
    add("-v", "--verbose", action="count", default=0, help="show log messages (-vv: also the index reads)")
    add(
        "--progress",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="show the progress line (default: when stderr is a terminal)",
    )
    return parser


def _prog() -> str:
    name = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return PROG if name.startswith(PROG) else "python -m vantrel_master.demo"


def _say(text: str) -> None:
    try:
        print(f"{PROG}: {text}", file=sys.stderr)
    except OSError:
        pass


def _index_problem(locations: Sequence[str]) -> Optional[str]:
    """Why a configured index directory cannot be used, before anything is read from it."""
    import urllib.parse

    for location in locations:
        parts = urllib.parse.urlsplit(location)
        scheme = parts.scheme.lower()
        if scheme in ("http", "https"):
            continue
        path = urllib.parse.unquote(parts.path) if scheme == "file" else os.path.expanduser(location)
        if not os.path.isdir(path):
            what = "is not a directory" if os.path.exists(path) else "does not exist"
            return f"index directory {location} {what}"
    return None


def _quiet_stdout() -> None:
    """Points standard output at the null device: what it still holds is dropped, also at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser(_prog())
    args = parser.parse_args(argv)
    if args.format and len(args.output) != 1:
        parser.error("--format applies to exactly one --output")
    if not args.requests and not args.requirement:
        if args.extra or args.group:
            parser.error("--extra and --group need -r pyproject.toml")
        args.requests = list(DEFAULT_REQUESTS)
    try:
        return _main(args)
    except KeyboardInterrupt:
        _say("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (`--json | head -1`): what it did not read is dropped quietly.
        _quiet_stdout()
        return int(getattr(args, "status", EXIT_OK))
    except StdoutFailed as exc:
        _quiet_stdout()
        _say(str(exc))
        return EXIT_ERRORS


def _main(args: argparse.Namespace) -> int:
    try:
        from . import inputs
    except ImportError as exc:  # `packaging` missing
        _say(f"needs the packaging library ({exc})")
        return EXIT_USAGE
    from .outputs import OutputError, format_for

    try:
        for path in args.output:
            format_for(path, args.format)
        given = inputs.read_inputs(args.requests, args.requirement, args.constraint, args.extra, args.group)
    except (inputs.InputError, OutputError) as exc:
        _say(str(exc))
        return EXIT_USAGE
    for note in given.notes:
        _say(f"note: {note}")

    import logging

    from ..logging_config import setup_logging
    from ..settings import SettingsManager

    locations: List[str] = list(args.index or ([given.index_url] if given.index_url else []))
    if given.extra_index_urls:
        if not locations:
            from ..settings import embedded_index_path

            locations = [embedded_index_path()]
        locations += given.extra_index_urls
    try:
        args.settings = SettingsManager(
            index_locations=locations or None,
            cache_dir=args.cache_dir,
            python_version=args.python_version,
            use_installed=False if args.ignore_installed else None,
            platform=args.platform,
            use_http_cache=False if args.no_http_cache else None,
        )
    except ValueError as exc:  # settings that make no sense, an index URL that names nothing
        _say(str(exc))
        return EXIT_USAGE
    problem = _index_problem(args.settings.index_locations)
    if problem is not None:
        _say(problem)
        return EXIT_USAGE
    if args.verbose:
        setup_logging(logging.DEBUG if args.verbose > 1 else logging.INFO)
        if args.verbose == 1:
            # The resolver's own messages in full; the index client's reads only with -vv.
            logging.getLogger("vantrel_master.business_layer.dependency_resolver").setLevel(logging.DEBUG)
    else:
        setup_logging(logging.CRITICAL)
    args.status = EXIT_OK
    out = _Stdout(sys.stdout)
    status = _run_interruptibly(run(args, given, out))
    out.flush()
    return status


def _run_interruptibly(work: Coroutine[Any, Any, int]) -> int:
    """asyncio.run(work), where Ctrl-C cancels the work instead of raising inside the event loop.

    A KeyboardInterrupt raised wherever the main thread happens to be (asyncio before 3.11
    does nothing else) may land in another task, a transport callback or asyncio.run's own
    clean-up, each of which then prints a traceback.  Here the first Ctrl-C cancels the work,
    the clean-up runs undisturbed, and the KeyboardInterrupt is raised once, afterwards, for
    main() to report.  A second Ctrl-C raises at once: a way out of a clean-up that hangs.
    """
    import asyncio
    import signal
    import threading

    if threading.current_thread() is not threading.main_thread():
        return asyncio.run(work)
    interrupted = False
    running: List["asyncio.Task[int]"] = []

    def on_sigint(signum: int, frame: Any) -> None:
        nonlocal interrupted
        if interrupted:
            raise KeyboardInterrupt
        interrupted = True
        if running:
            loop = running[0].get_loop()
            # Reads still under way are abandoned; asyncio.run() cancels them at its end and
            # would report how each ended (before 3.11 a cancelled timed read ends as a timeout).
            loop.set_exception_handler(lambda loop, context: None)
            if not running[0].done():
                running[0].cancel()
                loop.call_soon_threadsafe(lambda: None)  # wakes the loop's select()

    async def guarded() -> int:
        task = asyncio.current_task()
        assert task is not None
        running.append(task)
        try:
            if interrupted:
                work.close()  # never started: no "never awaited" warning
                return EXIT_INTERRUPTED
            return await work
        except asyncio.CancelledError:
            if interrupted:
                return EXIT_INTERRUPTED
            raise

    # 3.11's asyncio.Runner installs its own SIGINT handler only over the default one: this one stays.
    previous = signal.signal(signal.SIGINT, on_sigint)
    try:
        status = asyncio.run(guarded())
    finally:
        signal.signal(signal.SIGINT, previous)
    if interrupted:
        raise KeyboardInterrupt
    return status


async def run(args: argparse.Namespace, given: "Inputs", out: Any) -> int:
    from ..business_layer.packages.errors import InvalidIndexLocation, PackageIndexError
    from . import outputs, rendering, session

    try:
        outcome = await session.resolve(args, given)
    except (PackageIndexError, InvalidIndexLocation) as exc:  # the client may judge a location only when it opens it
        _say(str(exc))
        return EXIT_USAGE
    client = outcome.client
    try:
        args.status = status = outcome.status
        for warning in outcome.warnings:
            _say(f"warning: {warning}")
        if args.json:
            out.write(outputs.json_text(session.document(outcome)))
        else:
            rendering.report(outcome, out)
        for path in args.output:
            if not outcome.complete and not args.allow_incomplete:
                _say(f"{path} not written: the resolution is incomplete (--allow-incomplete writes it anyway)")
                continue
            try:
                await _write(path, args, outcome)
            except (outputs.OutputError, rendering.RenderUnavailable) as exc:
                _say(str(exc))
                status = EXIT_ERRORS if status == EXIT_OK else status
            except PackageIndexError as exc:
                _say(f"{path} not written: {exc}")
                status = EXIT_ERRORS if status == EXIT_OK else status
        args.status = status
        return status
    finally:
        await client.aclose()


async def _write(path: str, args: argparse.Namespace, outcome: Any) -> None:
    from . import outputs, rendering, session

    kind = outputs.format_for(path, args.format)
    if kind == "requirements":
        text, warnings = await outputs.requirements_txt(outcome, hashes=args.hashes)
        for warning in warnings:
            _say(f"warning: {warning}")
        outputs.atomic_write(path, text)
    elif kind == "pylock":
        outputs.atomic_write(path, outputs.pylock_text(await outputs.pylock(outcome)))
    elif kind == "json":
        outputs.atomic_write(path, outputs.json_text(session.document(outcome)))
    elif kind == "dot":
        outputs.atomic_write(path, outputs.dot_source(outcome))
    else:
        rendering.render_graph(outputs.dot_source(outcome), kind, path)


def entry_point() -> None:
    """The console script, and `python -m vantrel_master.demo`."""
    try:
        status = main()
    except KeyboardInterrupt:  # arrived before main() reached its own handler
        _say("interrupted")
        status = EXIT_INTERRUPTED
    if status == EXIT_INTERRUPTED:
        # Once the interrupt is reported the run is over.  Leaving through the interpreter's
        # normal exit is not safe: when it believes a KeyboardInterrupt went unhandled it ends
        # the process by re-sending itself SIGINT after finalization, so the status becomes
        # "killed by SIGINT" instead of 130 (seen now and then under strace: kill(self, SIGINT)
        # after "interrupted" was printed).  A further Ctrl-C during this exit is ignored.
        import signal

        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(EXIT_INTERRUPTED)
    sys.exit(status)
