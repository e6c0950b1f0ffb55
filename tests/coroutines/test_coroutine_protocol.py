"""send/throw/close/next sequences on the coroutine, its awaiter and a native
wrapper awaiting it, with scripted inner awaitables of every kind.

Each row's trace (returned and yielded values, exceptions with their message,
cause and context, ``cr_await``, warnings, what the inner awaitable saw, what
finalisation did) is asserted against the row's expectation for the twin and
for our type alike, with and without a tracer installed.

Trace entries:
  (kind, value, await)   kind: yield / return (StopIteration.value) / raise /
                         close (its return value); await: "-" when cr_await is
                         None, the name of the inner awaiter, or "*" for another.
  ("inner", ...)         what the inner awaitable was asked to do; a trailing
                         True is the outer coroutine's cr_running at that time.
  ("warn", category, message)
  ("drop",)              all references released and gc run; then what the
                         finaliser did, and ("alive", False) for a dead weakref.
"""

import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import coroutine_kit as kit
from coroutine_kit import (
    PY312,
    THROW3_DEPRECATED,
    TB,
    A,
    B,
    Case,
    FullIter,
    PlainIter,
    SendIter,
    ThrowOnlyIter,
    X,
    await_generator,
    await_returns,
    awaiting,
    close,
    do,
    generator,
    kept,
    native,
    nxt,
    raising,
    send,
    throw,
)

dr = kit.import_module_or_skip()

REUSE = "RuntimeError('cannot reuse already awaited coroutine')"
EXECUTING = "ValueError('coroutine already executing')"
JUST_STARTED = "TypeError(\"can't send non-None value to a just-started coroutine\")"
RAISED_STOP = "RuntimeError('coroutine raised StopIteration')"
DROPPED = [("drop",), ("alive", False)]
NEVER_AWAITED = [
    ("drop",),
    ("warn", "RuntimeWarning", "coroutine 'DependencyResolver._get_all_versions' was never awaited"),
    ("alive", False),
]
GEN_EXIT = ("inner", "raised", "GeneratorExit('')")
FINALLY = ("inner", "finally")


def deprecated3():
    """The three-argument throw() warning, where the interpreter gives it."""
    return [("warn", "DeprecationWarning", THROW3_DEPRECATED)] if PY312 else []


def stubborn(rec):
    """A native inner coroutine that answers GeneratorExit by awaiting again."""

    async def get_versions():
        try:
            await kit.suspend(rec, A)
        except GeneratorExit:
            rec.log("ignoring GeneratorExit")
            await kit.suspend(rec, B)
        return kit.VERSIONS

    return rec.name("INNER", get_versions())


def plain_generator(rec):
    def versions():
        yield A

    return versions()


def unawaited_native(rec):
    async def versions():
        return kit.VERSIONS

    return versions()


def unawaited_iterable_coroutine(rec):
    @types.coroutine
    def versions():
        yield A

    return versions()


def set_future_result(result):
    def action(rec):
        rec.names["FUT"].set_result(result)

    return action


def done_future(result):
    def build(rec):
        fut = kit.pending_future(rec)
        fut.set_result(result)
        return fut

    return build


CASES = [
    # --- plain runs, values passing through unchanged -----------------------
    Case(
        "finishes-without-suspending",
        native(),
        [send(None), send(None), throw(ValueError("t")), close()],
        [
            ("return", "VERSIONS", "-"),
            ("raise", REUSE, "-"),
            ("raise", REUSE, "-"),
            ("close", None, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "yields-pass-through",
        generator(A, B),
        [send(None), send(X), send(None)],
        [
            ("yield", "A", "INNER"),
            ("inner", "got", "X"),
            ("yield", "B", "INNER"),
            ("inner", "got", None),
            FINALLY,
            ("return", "VERSIONS", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "awaiter-next-and-send",
        generator(A, B),
        [nxt(), send(X, on="a"), nxt(), nxt(), close(on="a")],
        [
            ("yield", "A", "INNER"),
            ("inner", "got", "X"),
            ("yield", "B", "INNER"),
            ("inner", "got", None),
            FINALLY,
            ("return", "VERSIONS", "-"),
            ("raise", REUSE, "-"),
            ("close", None, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "awaited-by-native-wrapper",
        native(A, B),
        [send(None, on="w"), send(X, on="w"), send(None, on="w"), send(None)],
        [
            ("yield", "A", "INNER"),
            ("inner", "got", "X"),
            ("yield", "B", "INNER"),
            ("inner", "got", None),
            ("return", "VERSIONS", "-"),
            ("raise", REUSE, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "nested-two-deep",
        generator(A),
        [send(None), send(X)],
        [
            ("yield", "A", "*"),
            ("inner", "got", "X"),
            FINALLY,
            ("return", "'2.0'", "-"),
        ]
        + DROPPED,
        method="latest",
    ),
    Case(
        "nested-three-deep-via-wrapper",
        generator(A),
        [send(None, on="w"), send(X, on="w")],
        [
            ("yield", "A", "*"),
            ("inner", "got", "X"),
            FINALLY,
            ("return", ("'2.0'", False), "-"),
        ]
        + DROPPED,
        method="best-latest",
    ),
    Case(
        "tuple-result-through-send",
        None,
        [send(None)],
        [("return", ("'1.0'", True), "-")] + DROPPED,
        method="best",
        dist="1.0",
    ),
    Case(
        "tuple-result-through-awaiter",
        None,
        [nxt()],
        [("return", ("'1.0'", True), "-")] + DROPPED,
        method="best",
        dist="1.0",
    ),
    Case(
        "tuple-result-through-wrapper",
        None,
        [send(None, on="w")],
        [("return", ("'1.0'", True), "-")] + DROPPED,
        method="best",
        dist="1.0",
    ),
    Case(
        "exception-in-tuple-result",
        None,
        [send(None)],
        [("return", ("E", True), "-")] + DROPPED,
        method="best",
        dist=kit.E,
    ),
    Case(
        "stopiteration-in-tuple-result",
        None,
        [nxt()],
        [("return", ("SI", True), "-")] + DROPPED,
        method="best",
        dist=kit.SI,
    ),
    Case(
        "none-result",
        generator(A, result=None),
        [send(None), send(None)],
        [("yield", "A", "INNER"), ("inner", "got", None), FINALLY, ("return", None, "-")] + DROPPED,
    ),
    # --- the inner result is read from StopIteration.value, not unpacked ----
    Case(
        "inner-returns-tuple",
        native(result=(1, 2)),
        [send(None)],
        [("raise", "TypeError('Expected list, got tuple')", "-")] + DROPPED,
    ),
    Case(
        "inner-returns-empty-tuple",
        generator(A, result=()),
        [send(None), send(None)],
        [
            ("yield", "A", "INNER"),
            ("inner", "got", None),
            FINALLY,
            ("raise", "TypeError('Expected list, got tuple')", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "inner-returns-exception-instance",
        native(result=kit.E),
        [send(None)],
        [("raise", "TypeError('Expected list, got ValueError')", "-")] + DROPPED,
    ),
    Case(
        "inner-returns-stopiteration-instance",
        await_generator(A, result=kit.SI),
        [send(None), send(None)],
        [
            ("yield", "A", "*"),
            ("inner", "got", None),
            FINALLY,
            ("raise", "TypeError('Expected list, got StopIteration')", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "plain-iterator-stopiteration-tuple",
        awaiting(PlainIter, result=(1, 2)),
        [send(None)],
        [("inner", "next", True), ("raise", "TypeError('Expected list, got tuple')", "-")] + DROPPED,
    ),
    Case(
        "type-error-raised-while-caller-handles",
        native(result=(1, 2)),
        [send(None, handling=True)],
        [("raise", "TypeError('Expected list, got tuple') during KeyError(\"'caller'\")", "-")]
        + DROPPED,
    ),
    # --- what can and cannot be awaited ----------------------------------------
    Case(
        "await-int",
        lambda rec: 5,
        [send(None), send(None)],
        [
            ("raise", "TypeError(\"object int can't be used in 'await' expression\")", "-"),
            ("raise", REUSE, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "await-plain-generator",
        plain_generator,
        [send(None)],
        [("raise", "TypeError(\"object generator can't be used in 'await' expression\")", "-")]
        + DROPPED,
    ),
    Case(
        "await-returns-int",
        await_returns(lambda rec: 5),
        [send(None)],
        [("raise", "TypeError(\"__await__() returned non-iterator of type 'int'\")", "-")]
        + DROPPED,
    ),
    Case(
        "await-returns-native-coroutine",
        await_returns(kept(unawaited_native)),
        [send(None)],
        [("raise", "TypeError('__await__() returned a coroutine')", "-")] + DROPPED,
    ),
    Case(
        "await-returns-iterable-coroutine",
        await_returns(kept(unawaited_iterable_coroutine)),
        [send(None)],
        [("raise", "TypeError('__await__() returned a coroutine')", "-")] + DROPPED,
    ),
    Case(
        "await-generator-method",
        await_generator(A),
        [send(None), send(X)],
        [("yield", "A", "*"), ("inner", "got", "X"), FINALLY, ("return", "VERSIONS", "-")]
        + DROPPED,
    ),
    Case(
        "await-native-coroutine-awaited-elsewhere",
        kit.already_suspended_native,
        [send(None)],
        [("raise", "RuntimeError('coroutine is being awaited already')", "-")] + DROPPED,
    ),
    Case(
        "await-finished-native-coroutine",
        kit.already_finished_native,
        [send(None)],
        [("raise", REUSE, "-")] + DROPPED,
    ),
    Case(
        "client-call-raises",
        raising(KeyError("k")),
        [send(None)],
        [("raise", "KeyError(\"'k'\")", "-")] + DROPPED,
    ),
    Case(
        "stopiteration-escaping-the-body",
        raising(StopIteration("boom")),
        [send(None)],
        [("raise", RAISED_STOP + " from StopIteration('boom')", "-")] + DROPPED,
    ),
    Case(
        "pending-future-resumed-early",
        kit.pending_future,
        [send(None), send(None)],
        [("yield", "FUT", "*"), ("raise", "RuntimeError(\"await wasn't used with future\")", "-")]
        + DROPPED,
    ),
    Case(
        "future-completed-while-suspended",
        kit.pending_future,
        [send(None), do(set_future_result(kit.VERSIONS)), send(None)],
        [("yield", "FUT", "*"), ("return", "VERSIONS", "-")] + DROPPED,
    ),
    Case(
        "done-future-tuple-result",
        done_future((1, 2)),
        [send(None)],
        [("raise", "TypeError('Expected list, got tuple')", "-")] + DROPPED,
    ),
    # --- states: just started, finished, closed, running ---------------------
    Case(
        "non-none-send-into-just-started",
        generator(A),
        [send(X), send(X, on="a"), send(None), close()],
        [
            ("raise", JUST_STARTED, "-"),
            ("raise", JUST_STARTED, "-"),
            ("yield", "A", "INNER"),
            GEN_EXIT,
            FINALLY,
            ("close", None, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "next-on-the-coroutine-itself",
        generator(A),
        [nxt(on="c"), close()],
        [("raise", "TypeError(\"'coroutine' object is not an iterator\")", "-"), ("close", None, "-")]
        + DROPPED,
    ),
    Case(
        "close-before-start",
        generator(A),
        [close(), send(None), throw(ValueError("t")), close()],
        [
            ("close", None, "-"),
            ("raise", REUSE, "-"),
            ("raise", REUSE, "-"),
            ("close", None, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "never-started",
        generator(A),
        [],
        NEVER_AWAITED,
    ),
    Case(
        "throw-into-just-created",
        generator(A),
        [throw(ValueError("t"), handling=True), send(None)],
        [("raise", "ValueError('t')", "-"), ("raise", REUSE, "-")] + DROPPED,
    ),
    # From 3.12 the exception is raised before the body's StopIteration guard.
    Case(
        "throw-stopiteration-into-just-created",
        generator(A),
        [throw(StopIteration("s"))],
        [("return", "'s'", "-") if PY312 else ("raise", RAISED_STOP + " from StopIteration('s')", "-")]
        + DROPPED,
    ),
    Case(
        "reentered-while-running",
        awaiting(PlainIter, A, reenter=True),
        [send(None), close()],
        [
            ("inner", "next", True),
            ("inner", "re-state", True, None),
            ("inner", "re-send", EXECUTING, True),
            ("inner", "re-throw", EXECUTING, True),
            ("inner", "re-close", EXECUTING, True),
            ("inner", "re-await-send", EXECUTING, True),
            ("yield", "A", "IT"),
            ("close", None, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "reentered-through-wrapper-while-nested",
        awaiting(PlainIter, A, reenter=True),
        [send(None, on="w"), send(None, on="w")],
        [
            ("inner", "next", True),
            ("inner", "re-state", True, None),
            ("inner", "re-send", EXECUTING, True),
            ("inner", "re-throw", EXECUTING, True),
            ("inner", "re-close", EXECUTING, True),
            ("inner", "re-await-send", EXECUTING, True),
            ("yield", "A", "*"),
            ("inner", "next", True),
            ("return", "'2.0'", "-"),
        ]
        + DROPPED,
        method="latest",
    ),
    Case(
        "awaited-by-two-wrappers",
        generator(A),
        [send(None, on="w"), send(None, on="w2"), send(X, on="w")],
        [
            ("yield", "A", "INNER"),
            ("raise", "RuntimeError('coroutine is being awaited already')", "INNER"),
            ("inner", "got", "X"),
            FINALLY,
            ("return", "VERSIONS", "-"),
        ]
        + DROPPED,
    ),
    # --- throw: forms, argument errors, delegation ---------------------------
    Case(
        "throw-class-instance-and-value-forms",
        generator(A, A, A),
        [send(None), throw(KeyError), throw(KeyError, "v", on="a"), throw(KeyError("i"), handling=True)],
        [
            ("yield", "A", "INNER"),
            ("inner", "raised", "KeyError('')"),
            FINALLY,
            ("raise", "KeyError('')", "-"),
            ("raise", REUSE, "-"),
        ]
        + deprecated3()
        + [("raise", REUSE + " during KeyError(\"'caller'\")", "-")]
        + DROPPED,
    ),
    Case(
        "throw-three-arguments-delegated-to-generator",
        generator(A),
        [send(None), throw(ValueError, ValueError("v"), TB)],
        [
            ("yield", "A", "INNER"),
            ("inner", "raised", "ValueError('v')"),
            FINALLY,
            ("raise", "ValueError('v')", "-"),
        ]
        + deprecated3()
        + DROPPED,
    ),
    Case(
        "throw-three-arguments-through-wrapper-to-generator-method",
        await_generator(A),
        [send(None), throw(ValueError, ValueError("v"), TB, on="a")],
        [
            ("yield", "A", "*"),
            ("inner", "raised", "ValueError('v')"),
            FINALLY,
            ("raise", "ValueError('v')", "-"),
        ]
        + deprecated3()
        + DROPPED,
    ),
    Case(
        "throw-three-arguments-delegated-to-throw-method",
        awaiting(FullIter, A, on_throw="return"),
        [send(None), throw(KeyError, KeyError("v"), TB)],
        [("inner", "next", True), ("yield", "A", "IT")]
        + [("inner", "throw", 3, "<type>", True), ("return", "VERSIONS", "-")]
        + deprecated3()
        + DROPPED,
    ),
    Case(
        "throw-argument-errors-before-start",
        generator(A),
        [
            throw(5),
            throw(ValueError("x"), "v"),
            throw(ValueError, "v", 5),
            send(None),
            send(None),
        ],
        [
            ("raise", "TypeError('exceptions must be classes or instances deriving from BaseException, not int')", "-"),
            ("raise", "TypeError('instance exception may not have a separate value')", "-"),
        ]
        + deprecated3()
        + [("raise", "TypeError('throw() third argument must be a traceback object')", "-")]
        + deprecated3()
        + [
            ("yield", "A", "INNER"),
            ("inner", "got", None),
            FINALLY,
            ("return", "VERSIONS", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "throw-argument-error-while-awaiting-generator",
        generator(A),
        [send(None), throw(5), send(None)],
        [
            ("yield", "A", "INNER"),
            ("raise", "TypeError('exceptions must be classes or instances deriving from BaseException, not int')", "-"),
            ("raise", REUSE, "-"),
            ("drop",),
            GEN_EXIT,
            FINALLY,
            ("alive", False),
        ],
    ),
    Case(
        "throw-argument-error-while-awaiting-iterator",
        awaiting(PlainIter, A),
        [send(None), throw(5), send(None)],
        [
            ("inner", "next", True),
            ("yield", "A", "IT"),
            ("raise", "TypeError('exceptions must be classes or instances deriving from BaseException, not int')", "IT"),
            ("inner", "next", True),
            ("return", "VERSIONS", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "throw-into-native-inner-while-caller-handles",
        native(A),
        [send(None), throw(ValueError("t"), handling=True)],
        [
            ("yield", "A", "INNER"),
            ("inner", "raised", "ValueError('t')"),
            ("raise", "ValueError('t')", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "inner-throw-yields-again",
        awaiting(FullIter, A, on_throw="yield"),
        [send(None), throw(KeyError("t")), send(None)],
        [
            ("inner", "next", True),
            ("yield", "A", "IT"),
            ("inner", "throw", 1, "<KeyError>", True),
            ("yield", "B", "IT"),
            ("inner", "next", True),
            ("return", "VERSIONS", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "inner-without-throw-or-close",
        awaiting(SendIter, A),
        [send(None), send(X), throw(KeyError("t"))],
        [
            ("inner", "next", True),
            ("yield", "A", "IT"),
            ("inner", "send", "X", True),
            ("return", "VERSIONS", "-"),
            ("raise", REUSE, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "throw-raised-at-await-without-inner-throw",
        awaiting(SendIter, A),
        [send(None), throw(KeyError("t"))],
        [("inner", "next", True), ("yield", "A", "IT"), ("raise", "KeyError(\"'t'\")", "-")]
        + DROPPED,
    ),
    Case(
        "inner-without-send",
        awaiting(PlainIter, A, B),
        [send(None), send(X)],
        [
            ("inner", "next", True),
            ("yield", "A", "IT"),
            ("raise", "AttributeError(\"'PlainIter' object has no attribute 'send'\")", "-"),
        ]
        + DROPPED,
    ),
    Case(
        "throw-stopiteration-at-await-without-inner-throw",
        awaiting(PlainIter, A),
        [send(None), throw(StopIteration("s"))],
        [("inner", "next", True), ("yield", "A", "IT")]
        # From 3.12 a StopIteration raised at the await is the await's result.
        + [("raise", "TypeError('Expected list, got str')" if PY312 else RAISED_STOP + " from StopIteration('s')", "-")]
        + DROPPED,
    ),
    Case(
        "throw-generatorexit-closes-inner",
        awaiting(FullIter, A, on_throw="yield"),
        [send(None), throw(GeneratorExit)],
        [
            ("inner", "next", True),
            ("yield", "A", "IT"),
            ("inner", "close", True),
            ("raise", "GeneratorExit('')", "-"),
        ]
        + DROPPED,
    ),
    # --- close ------------------------------------------------------------------
    Case(
        "close-closes-generator-inner-first",
        generator(A),
        [send(None), close(), send(None)],
        [("yield", "A", "INNER"), GEN_EXIT, FINALLY, ("close", None, "-"), ("raise", REUSE, "-")]
        + DROPPED,
    ),
    Case(
        "close-calls-inner-close-not-throw",
        awaiting(FullIter, A, on_throw="yield"),
        [send(None), close(on="a")],
        [("inner", "next", True), ("yield", "A", "IT"), ("inner", "close", True), ("close", None, "-")]
        + DROPPED,
    ),
    Case(
        "close-with-inner-lacking-close",
        awaiting(ThrowOnlyIter, A, on_throw="yield"),
        [send(None), close()],
        [("inner", "next", True), ("yield", "A", "IT"), ("close", None, "-")] + DROPPED,
    ),
    Case(
        "close-with-failing-inner-close",
        awaiting(FullIter, A, close_error=ValueError("close failed")),
        [send(None), close(), send(None)],
        [
            ("inner", "next", True),
            ("yield", "A", "IT"),
            ("inner", "close", True),
            ("raise", "ValueError('close failed')", "-"),
            ("raise", REUSE, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "close-with-inner-ignoring-generatorexit",
        stubborn,
        [send(None), close(), close()],
        [
            ("yield", "A", "INNER"),
            ("inner", "ignoring GeneratorExit"),
            ("raise", "RuntimeError('coroutine ignored GeneratorExit')", "-"),
            ("close", None, "-"),
        ]
        + DROPPED,
    ),
    Case(
        "close-nested-through-wrapper",
        awaiting(FullIter, A),
        [send(None, on="w"), close(on="w")],
        [
            ("inner", "next", True),
            ("yield", "A", "*"),
            ("inner", "close", True),
            ("close", None, "-"),
        ]
        + DROPPED,
        method="best-latest",
    ),
    # --- finalisation --------------------------------------------------------------
    Case(
        "dropped-while-suspended",
        generator(A),
        [send(None)],
        [("yield", "A", "INNER"), ("drop",), GEN_EXIT, FINALLY, ("alive", False)],
    ),
    Case(
        "dropped-while-suspended-nested",
        generator(A),
        [send(None)],
        [("yield", "A", "*"), ("drop",), GEN_EXIT, FINALLY, ("alive", False)],
        method="latest",
    ),
    Case(
        "dropped-with-failing-inner-close",
        awaiting(FullIter, A, close_error=ValueError("close failed")),
        [send(None)],
        [
            ("inner", "next", True),
            ("yield", "A", "IT"),
            ("drop",),
            ("inner", "close", None),
            ("unraisable", "ValueError('close failed')"),
            ("alive", False),
        ],
    ),
]


@pytest.fixture(params=["twin", "ours"])
def impl(request):
    return kit.resolver_factory(request.param, dr)


@pytest.mark.parametrize("traced", [False, True], ids=["untraced", "traced"])
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_scenario(impl, case, traced):
    assert kit.run_scenario(impl, case, traced) == case.expect


# Random interleavings of the operations on a coroutine awaiting an inner
# generator; ours must leave exactly the trace that the twin leaves.
OPERATIONS = st.lists(
    st.sampled_from(
        [
            send(None),
            send(X),
            nxt(),
            send(None, on="w"),
            throw(KeyError("t")),
            throw(GeneratorExit),
            throw(StopIteration("s")),
            close(),
            close(on="a"),
        ]
    ),
    max_size=6,
)


@settings(max_examples=60, deadline=None)
@given(steps=OPERATIONS, yields=st.integers(0, 3), nested=st.booleans())
def test_random_sequences_match_the_twin(steps, yields, nested):
    case = Case("random", generator(*[A] * yields), steps, None, method="latest" if nested else "all")
    expected = kit.run_scenario(kit.resolver_factory("twin", dr), case)
    assert kit.run_scenario(kit.resolver_factory("ours", dr), case) == expected
