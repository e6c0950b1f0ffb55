#include "runtime/coroutine.hpp"

#include "runtime/errors.hpp"

namespace rt {

namespace {
// A body's frames all have one size, and the bodies are few: a handful of sizes.
struct FreeFrames {
    size_t size = 0;
    int count = 0;
    void* blocks[8];
};
FreeFrames g_free_frames[8];
}  // namespace

void* allocate_frame(size_t size) {
    for (FreeFrames& f : g_free_frames) {
        if (f.size != size) continue;
        if (f.count > 0) return f.blocks[--f.count];
        break;
    }
    void* p = PyMem_Malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

void release_frame_memory(void* p, size_t size) noexcept {
    for (FreeFrames& f : g_free_frames) {
        if (f.size == 0) f.size = size;
        if (f.size != size) continue;
        if (f.count < static_cast<int>(std::size(f.blocks))) {
            f.blocks[f.count++] = p;
            return;
        }
        break;
    }
    PyMem_Free(p);
}

void registered_twice() {
    PyErr_SetString(PyExc_SystemError,
                    "keep_visible() called twice in one coroutine frame: a body registers all "
                    "of its roots in one call");
    throw Error{};
}

void Async::promise_type::unhandled_exception() noexcept {
    // Error already means "a Python error is set"; anything else becomes one.
    try {
        throw;
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        report_unexpected_exception();
    }
    failed = true;
}

namespace {

enum class State : unsigned char { Created, Running, Suspended, Closed };

// A running body: that of a coroutine object, or of our own method awaited by another body
// and run as its nested frame (which gets a coroutine object only if it suspends).
struct Frame {
    Async::Handle body;
    const FunctionDef* def;
    PyObject* awaiting;  // the inner awaiter while suspended on it (cr_await)
    State state;
    // The arguments the frame owns, released with it: a coroutine object's; none for a
    // nested frame, whose arguments the awaiting frame holds.
    PyObject** owned_args;
    int nargs;
};

struct Coroutine {
    PyObject_HEAD Frame f;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
    PyObject* args[kMaxParams];
};

struct Wrapper {  // what __await__ returns
    PyObject_HEAD Coroutine* coro;
};

const Name g_close{"close"};
const Name g_throw{"throw"};
const Name g_gi_code{"gi_code"};
const Name g_co_flags{"co_flags"};
const Name g_cr_await{"cr_await"};

extern PyTypeObject CoroutineType;
extern PyTypeObject WrapperType;

Coroutine* as_coro(PyObject* o) {
    return reinterpret_cast<Coroutine*>(o);
}
bool is_own(PyObject* o) {
    return Py_TYPE(o) == &CoroutineType;
}

enum class Step { Return, Next, Error };

// What is delivered into a suspended body: a value, or an exception to raise at the await.
struct Delivery {
    Object value;
    Object error;
};

// The arguments of throw(), passed on to an inner awaiter exactly as received.
struct ThrowArgs {
    PyObject* type;
    PyObject* value;
    PyObject* tb;
    int nargs;
};

Step send_step(Coroutine* c, PyObject* value, Object& out);
Step throw_step(Coroutine* c, const ThrowArgs& t, Object& out, bool closing);
int close_coroutine(Coroutine* c, Object* returned);

// Drops the C++ frame and everything the frame keeps for running.
void release_frame(Frame& f) {
    Async::Handle body = std::exchange(f.body, {});
    if (body) body.destroy();
    Py_CLEAR(f.awaiting);
    for (int i = 0; i < f.nargs; ++i) Py_CLEAR(f.owned_args[i]);
    f.nargs = 0;
}

void release_body(Coroutine* c) {
    release_frame(c->f);
}

Object take_error() {
    return Object::steal(compat::fetch_exception());
}

Delivery error_delivery() {
    return Delivery{Object(), take_error()};
}

// The body ended with an error: a StopIteration may not escape a coroutine.
void finish_with_error(Frame& f) {
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Object cause = take_error();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        Object replacement = take_error();
        PyException_SetCause(replacement, cause.new_ref());
        PyException_SetContext(replacement, cause.new_ref());
        compat::restore_exception(replacement.release());
    }
    add_traceback_entry(f.def->qualname, f.def->file, f.def->line);
    f.state = State::Closed;
    ErrorScope keep;
    release_frame(f);
}

// A generator made a coroutine by types.coroutine (its code has CO_ITERABLE_COROUTINE).
bool iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    Object code = getattr(o, g_gi_code);
    Object flags = getattr(code, g_co_flags);
    long f = PyLong_AsLong(flags);
    if (f == -1 && PyErr_Occurred()) throw Error{};
    return (f & CO_ITERABLE_COROUTINE) != 0;
}

// The awaiter of an awaitable, as the interpreter's `await` finds it.
Object get_awaiter(PyObject* awaitable) {
    if (is_own(awaitable) && as_coro(awaitable)->f.awaiting) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        throw Error{};
    }
    if (PyCoro_CheckExact(awaitable)) {
        if (!compat::may_be_awaiting(awaitable)) return Object::borrow(awaitable);
        Object inner = getattr(awaitable, g_cr_await);
        if (inner.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            throw Error{};
        }
        return Object::borrow(awaitable);
    }
    if (is_own(awaitable) || iterable_coroutine(awaitable)) {
        return Object::borrow(awaitable);
    }
    PyAsyncMethods* am = Py_TYPE(awaitable)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(awaitable)->tp_name);
        throw Error{};
    }
    Object awaiter = ref(am->am_await(awaitable));
    if (PyCoro_CheckExact(awaiter) || is_own(awaiter) || iterable_coroutine(awaiter)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw Error{};
    }
    if (!PyIter_Check(awaiter)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(awaiter)->tp_name);
        throw Error{};
    }
    return awaiter;
}

// Resumes an inner awaiter with a value, as `yield from` does.
Step inner_send(PyObject* inner, PyObject* value, Object& out) {
    if (is_own(inner)) return send_step(as_coro(inner), value, out);
    PyObject* r = nullptr;
    compat::SendResult s = compat::send(inner, value, &r);
    out = Object::steal(r);
    if (s == compat::kNext) return Step::Next;
    return s == compat::kReturn ? Step::Return : Step::Error;
}

// Closes an inner awaiter that we stop delegating to; -1 with an error set on failure.
int close_inner(PyObject* inner) {
    if (is_own(inner)) return close_coroutine(as_coro(inner), nullptr);
    PyObject* meth = nullptr;
    if (compat::lookup_attr(inner, g_close, &meth) < 0) {
        return -1;
    }
    if (!meth) return 0;
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// A step of a coroutine counts as one level of recursion, as evaluating a native coroutine's
// frame does: steps nest when coroutines await each other, and an endless chain raises
// RecursionError instead of running out of C stack.
class StepDepth : public RecursionLevel {
  public:
    StepDepth() noexcept : RecursionLevel("") {}
};

Step run(Frame& f, Delivery d, Object& out);

// A coroutine object taking over a nested frame that has to suspend, as calling the method
// would have made it; it owns the arguments from here on. Null with an error set on failure.
Coroutine* adopt(Frame& child, const OwnCall& call) noexcept {
    Coroutine* c = PyObject_GC_New(Coroutine, &CoroutineType);
    if (!c) return nullptr;
    auto [name, qualname] = function_names(call.function);
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->weakreflist = nullptr;
    c->f = std::exchange(child, Frame{});
    c->f.nargs = static_cast<int>(c->f.def->params.size());
    // The references the nested frame held pass to the object, which reports them to the
    // collector.
    Async::promise_type& p = c->f.body.promise();
    for (int i = 0; i < c->f.nargs; ++i) c->args[i] = (*p.args)[i];
    p.owned_args = 0;
    c->f.owned_args = c->args;
    PyObject_GC_Track(c);
    return c;
}

// Runs the body from where it stands, delivering `d` at its current await. The body goes
// on until it ends or suspends at an await whose awaiter yielded (see first_step); the
// frame then waits on that awaiter.
Step run(Frame& f, Delivery d, Object& out) {
    Async::promise_type& p = f.body.promise();
    f.state = State::Running;
    p.resume_value = std::move(d.value);
    p.resume_error = std::move(d.error);
    f.body.resume();
    if (f.body.done()) {
        if (p.failed) {
            finish_with_error(f);
            return Step::Error;
        }
        Object result = std::move(p.result);
        f.state = State::Closed;
        release_frame(f);
        try {
            check_result(f.def->returns, result);
        } catch (const Error&) {
            add_traceback_entry(f.def->qualname, f.def->file, f.def->line);
            return Step::Error;
        }
        out = std::move(result);
        return Step::Return;
    }
    f.awaiting = p.pending.release();
    f.state = State::Suspended;
    out = std::move(p.yielded);
    return Step::Next;
}

// Continues after the inner awaiter produced `s`: yields again, or resumes the body.
Step after_inner(Coroutine* c, Step s, Object& out) {
    if (s == Step::Next) {
        c->f.state = State::Suspended;
        return Step::Next;
    }
    Py_CLEAR(c->f.awaiting);
    Delivery d = s == Step::Return ? Delivery{std::move(out), Object()} : error_delivery();
    out.reset();
    return run(c->f, std::move(d), out);
}

bool check_not_running(Coroutine* c) {
    if (c->f.state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    }
    return true;
}

// A step refused at the recursion limit ends the coroutine, as the interpreter ends a
// native one whose frame it cannot enter (no never-awaited warning follows).
Step refuse_step(Coroutine* c) {
    if (c->f.state == State::Created || c->f.state == State::Suspended) {
        c->f.state = State::Closed;
        ErrorScope keep;
        release_body(c);
    }
    return Step::Error;
}

Step send_step(Coroutine* c, PyObject* value, Object& out) {
    StepDepth depth;
    if (!depth) return refuse_step(c);
    if (!check_not_running(c)) return Step::Error;
    if (c->f.state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Step::Error;
    }
    if (c->f.state == State::Created) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return Step::Error;
        }
        return run(c->f, Delivery{none(), Object()}, out);
    }
    if (c->f.awaiting) {
        c->f.state = State::Running;
        Step s = inner_send(c->f.awaiting, value, out);
        return after_inner(c, s, out);
    }
    return run(c->f, Delivery{Object::borrow(value), Object()}, out);
}

// Validates throw()'s arguments as the interpreter does and returns the exception.
Object make_thrown(const ThrowArgs& t) {
    PyObject* tb = t.tb == Py_None ? nullptr : t.tb;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        throw Error{};
    }
    if (PyExceptionClass_Check(t.type)) {
        PyObject* type = Py_NewRef(t.type);
        PyObject* value = t.value ? Py_NewRef(t.value) : nullptr;
        Py_XINCREF(tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Py_DECREF(type);
        Object exc = Object::steal(value);
        if (!exc) throw Error{};
        if (tb) {
            int set = PyException_SetTraceback(exc, tb);
            Py_DECREF(tb);
            require(set);
        }
        return exc;
    }
    if (PyExceptionInstance_Check(t.type)) {
        if (t.value && t.value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw Error{};
        }
        if (tb) require(PyException_SetTraceback(t.type, tb));
        return Object::borrow(t.type);
    }
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(t.type)->tp_name);
    throw Error{};
}

// An exception thrown in at an await, as the body sees it there.
Delivery thrown_at_await(Object exc) {
    if (compat::kThrownStopIterationIsAwaitValue &&
        PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
        PyObject* value = PyObject_GetAttrString(exc, "value");
        if (!value) return error_delivery();
        return Delivery{Object::steal(value), Object()};
    }
    return Delivery{Object(), std::move(exc)};
}

Step throw_step(Coroutine* c, const ThrowArgs& t, Object& out, bool closing) {
    StepDepth depth;
    if (!depth) return refuse_step(c);
    if (c->f.state == State::Suspended && c->f.awaiting) {
        Object inner = Object::borrow(c->f.awaiting);
        if (PyErr_GivenExceptionMatches(t.type, PyExc_GeneratorExit)) {
            // Close the inner awaiter first; its failure replaces GeneratorExit.
            c->f.state = State::Running;
            int err = close_inner(inner);
            Py_CLEAR(c->f.awaiting);
            c->f.state = State::Suspended;
            if (err < 0) return run(c->f, error_delivery(), out);
        } else if (is_own(inner)) {
            c->f.state = State::Running;
            Step s = throw_step(as_coro(inner), t, out, false);
            return after_inner(c, s, out);
        } else {
            PyObject* meth = nullptr;
            if (compat::lookup_attr(inner, g_throw, &meth) < 0) {
                return Step::Error;
            }
            if (meth) {
                Object method = Object::steal(meth);
                c->f.state = State::Running;
                PyObject* argv[3] = {t.type, t.value, t.tb};
                size_t nargs = static_cast<size_t>(t.nargs);
                Object single;
                if (compat::kThrowWarnsOnThreeArguments && nargs > 1 &&
                    (PyGen_CheckExact(inner.get()) || PyCoro_CheckExact(inner.get()))) {
                    // The interpreter hands the three values to its own generators without
                    // their deprecated signature: one normalised exception says the same.
                    try {
                        single = make_thrown(t);
                    } catch (const Error&) {
                        c->f.state = State::Suspended;
                        return Step::Error;
                    }
                    argv[0] = single.get();
                    nargs = 1;
                }
                PyObject* r = PyObject_Vectorcall(method, argv, nargs, nullptr);
                if (r) {
                    out = Object::steal(r);
                    c->f.state = State::Suspended;
                    return Step::Next;
                }
                PyObject* value = nullptr;
                Py_CLEAR(c->f.awaiting);
                if (compat::fetch_stop_iteration_value(&value) == 0) {
                    return run(c->f, Delivery{Object::steal(value), Object()}, out);
                }
                return run(c->f, error_delivery(), out);
            }
            // No throw() of its own: the exception is raised at the await, and the inner
            // awaiter is dropped, unless the arguments themselves are wrong.
            Object exc;
            try {
                exc = make_thrown(t);
            } catch (const Error&) {
                return Step::Error;
            }
            Py_CLEAR(c->f.awaiting);
            return run(c->f, thrown_at_await(std::move(exc)), out);
        }
    }
    Object exc;
    try {
        exc = make_thrown(t);
    } catch (const Error&) {
        return Step::Error;
    }
    if (!check_not_running(c)) return Step::Error;
    switch (c->f.state) {
        case State::Closed:
            if (!closing) {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            }
            return Step::Error;
        case State::Created:
            // Raised before the body's first line: nothing in the body can catch it.
            compat::restore_exception(exc.release());
            if (compat::kThrownStopIterationIsAwaitValue) {
                c->f.state = State::Closed;
                ErrorScope keep;
                release_body(c);
                return Step::Error;
            }
            finish_with_error(c->f);
            return Step::Error;
        default:
            return run(c->f, thrown_at_await(std::move(exc)), out);
    }
}

// close(): 0 on success (with the body's return value in *returned when asked), -1 with
// an error set.
int close_coroutine(Coroutine* c, Object* returned) {
    if (c->f.state == State::Closed) return 0;
    if (c->f.state == State::Created) {
        c->f.state = State::Closed;
        release_body(c);
        return 0;
    }
    if (!check_not_running(c)) return -1;
    ThrowArgs t{PyExc_GeneratorExit, nullptr, nullptr, 1};
    Object out;
    Step s = throw_step(c, t, out, true);
    if (s == Step::Next) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (s == Step::Return) {
        if (returned) *returned = std::move(out);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// --- Python-facing entry points -------------------------------------------------------

// The outcome of a step as the send()/throw() methods report it.
PyObject* as_method_result(Step s, Object& out) {
    switch (s) {
        case Step::Next:
            return out.release();
        case Step::Error:
            return nullptr;
        case Step::Return:
            if (out.get() == Py_None) {
                PyErr_SetNone(PyExc_StopIteration);
            } else {
                // An explicit instance: a tuple result must not be unpacked into arguments.
                PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, out);
                if (!stop) return nullptr;
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
            return nullptr;
    }
    return nullptr;
}

PyObject* coro_send(Coroutine* c, PyObject* value) {
    return guard<PyObject*>(nullptr, [&] {
        Object out;
        Step s = send_step(c, value, out);
        return as_method_result(s, out);
    });
}

PyObject* coro_throw(Coroutine* c, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        if (nargs > 3) {
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        return nullptr;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0) {
        return nullptr;
    }
#endif
    ThrowArgs t{args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr,
                static_cast<int>(nargs)};
    return guard<PyObject*>(nullptr, [&] {
        Object out;
        Step s = throw_step(c, t, out, false);
        return as_method_result(s, out);
    });
}

PyObject* coro_close(Coroutine* c) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Object returned;
        if (close_coroutine(c, &returned) < 0) return nullptr;
        if (compat::kCloseReturnsValue && returned) return returned.release();
        return Py_NewRef(Py_None);
    });
}

#if RT_HAVE_AM_SEND
PySendResult coro_am_send_impl(Coroutine* c, PyObject* arg, PyObject** result) {
    Object out;
    Step s = guard<Step>(Step::Error, [&] { return send_step(c, arg, out); });
    *result = s == Step::Error ? nullptr : out.release();
    if (s == Step::Next) return PYGEN_NEXT;
    if (s == Step::Return) return PYGEN_RETURN;
    return PYGEN_ERROR;
}
#endif

// coroutine methods

PyObject* m_send(PyObject* self, PyObject* value) {
    return coro_send(as_coro(self), value);
}
PyObject* m_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(as_coro(self), args, nargs);
}
PyObject* m_close(PyObject* self, PyObject*) {
    return coro_close(as_coro(self));
}

PyObject* new_wrapper(PyObject* self) {
    Wrapper* w = PyObject_GC_New(Wrapper, &WrapperType);
    if (!w) return nullptr;
    w->coro = as_coro(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// The awaitable slot serves the interpreter's `await`, which refuses a coroutine that
// another await is suspended in; calling __await__() directly does not (see below).
PyObject* coro_await(PyObject* self) {
    if (as_coro(self)->f.state == State::Suspended && as_coro(self)->f.awaiting) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    return new_wrapper(self);
}
PyObject* m_await(PyObject* self, PyObject*) {
    return new_wrapper(self);
}

#if RT_HAVE_AM_SEND
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return coro_am_send_impl(as_coro(self), arg, result);
}
#endif

void coro_finalize(PyObject* self) {
    Coroutine* c = as_coro(self);
    if (c->f.state == State::Closed) return;
    ErrorScope keep;
    if (c->f.state == State::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             c->qualname) < 0) {
            PyErr_WriteUnraisable(self);
        }
        c->f.state = State::Closed;
        return;
    }
    int r = guard<int>(-1, [&] { return close_coroutine(c, nullptr); });
    if (r < 0) PyErr_WriteUnraisable(self);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Coroutine* c = as_coro(self);
    Py_VISIT(c->name);
    Py_VISIT(c->qualname);
    Py_VISIT(c->f.awaiting);
    for (int i = 0; i < c->f.nargs; ++i) Py_VISIT(c->args[i]);
    if (c->f.body) {
        Async::promise_type& p = c->f.body.promise();
        Py_VISIT(p.pending.get());
        Py_VISIT(p.yielded.get());
        Py_VISIT(p.resume_value.get());
        Py_VISIT(p.resume_error.get());
        Py_VISIT(p.result.get());
        for (size_t i = 0; i < p.nroots; ++i) Py_VISIT(*p.roots[i]);
    }
    return 0;
}

int coro_clear(PyObject* self) {
    Coroutine* c = as_coro(self);
    c->f.state = State::Closed;
    release_body(c);
    return 0;
}

void coro_dealloc(PyObject* self) {
    Coroutine* c = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    // A closed coroutine has nothing left to warn about or close: skip the finaliser.
    if (c->f.state != State::Closed) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
        PyObject_GC_UnTrack(self);
    }
    release_body(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyObject_GC_Del(self);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    return Py_NewRef(as_coro(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
    return Py_NewRef(as_coro(self)->qualname);
}
int set_name(PyObject* self, PyObject* v, void*) {
    return set_string_slot(&as_coro(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_string_slot(&as_coro(self)->qualname, v, "__qualname__");
}
PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->f.state == State::Running);
}
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->f.state == State::Suspended);
}
PyObject* get_await(PyObject* self, void*) {
    Coroutine* c = as_coro(self);
    PyObject* a = c->f.state == State::Suspended && c->f.awaiting ? c->f.awaiting : Py_None;
    return Py_NewRef(a);
}
PyObject* get_none(PyObject*, void*) {
    Py_RETURN_NONE;
}

PyMethodDef coro_methods[] = {
    {"send", m_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next "
     "iterated value or raise\nStopIteration."},
    {"close", m_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    // Takes the place of the slot wrapper, so only `await` makes the check above.
    {"__await__", m_await, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_as_async = {
    .am_await = coro_await,
    .am_aiter = nullptr,
    .am_anext = nullptr,
#if RT_HAVE_AM_SEND
    .am_send = coro_am_send,
#endif
};

// g++ before 13 reports the slots that designated initializers leave out of a type
// object as missing; they are meant to be zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject CoroutineType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "coroutine",
    .tp_basicsize = sizeof(Coroutine),
    .tp_dealloc = coro_dealloc,
    .tp_as_async = &coro_as_async,
    .tp_repr = coro_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = coro_traverse,
    .tp_clear = coro_clear,
    .tp_weaklistoffset = offsetof(Coroutine, weakreflist),
    .tp_methods = coro_methods,
    .tp_getset = coro_getset,
    .tp_finalize = coro_finalize,
};
#pragma GCC diagnostic pop

// --- the awaiter ----------------------------------------------------------------------

Wrapper* as_wrapper(PyObject* o) {
    return reinterpret_cast<Wrapper*>(o);
}

PyObject* w_iternext(PyObject* self) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Object out;
        Step s = send_step(as_wrapper(self)->coro, Py_None, out);
        if (s == Step::Return && out.get() == Py_None) return nullptr;  // exhausted
        return as_method_result(s, out);
    });
}
PyObject* w_send(PyObject* self, PyObject* v) {
    return coro_send(as_wrapper(self)->coro, v);
}
PyObject* w_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(as_wrapper(self)->coro, args, nargs);
}
PyObject* w_close(PyObject* self, PyObject*) {
    return coro_close(as_wrapper(self)->coro);
}
#if RT_HAVE_AM_SEND
PySendResult w_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return coro_am_send_impl(as_wrapper(self)->coro, arg, result);
}
#endif

int w_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(as_wrapper(self)->coro));
    return 0;
}
int w_clear(PyObject* self) {
    Wrapper* w = as_wrapper(self);
    Coroutine* c = std::exchange(w->coro, nullptr);
    Py_XDECREF(reinterpret_cast<PyObject*>(c));
    return 0;
}
void w_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    w_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef w_methods[] = {
    {"send", w_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(w_throw)), METH_FASTCALL,
     nullptr},
    {"close", w_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods w_as_async = {
    .am_await = nullptr,
    .am_aiter = nullptr,
    .am_anext = nullptr,
#if RT_HAVE_AM_SEND
    .am_send = w_am_send,
#endif
};

// The slots left out are meant to be zero (see CoroutineType).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject WrapperType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "coroutine_wrapper",
    .tp_basicsize = sizeof(Wrapper),
    .tp_dealloc = w_dealloc,
    .tp_as_async = &w_as_async,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = w_traverse,
    .tp_clear = w_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = w_iternext,
    .tp_methods = w_methods,
};
#pragma GCC diagnostic pop

}  // namespace

void init_coroutine_types() {
    require(PyType_Ready(&CoroutineType));
    require(PyType_Ready(&WrapperType));
}

Object make_coroutine(const FunctionDef& def, PyObject* name, PyObject* qualname, Args args) {
    Coroutine* c = PyObject_GC_New(Coroutine, &CoroutineType);
    if (!c) throw Error{};
    // Closed until the body exists: nothing to warn about or close.
    c->f = Frame{{}, &def, nullptr, State::Closed, c->args, 0};
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->weakreflist = nullptr;
    c->f.nargs = static_cast<int>(def.params.size());
    for (int i = 0; i < c->f.nargs; ++i) c->args[i] = Py_NewRef(args[i]);
    Object owner = Object::steal(reinterpret_cast<PyObject*>(c));
    c->f.body = def.async(args).release();
    c->f.state = State::Created;
    PyObject_GC_Track(c);
    return owner;
}

OwnCall nested_call(Object function, const FunctionDef& def, Args args) {
    OwnCall call;
    call.function = std::move(function);
    call.def = &def;
    call.body = def.async(args).release();
    Async::promise_type& p = call.body.promise();
    const size_t n = def.params.size();
    for (size_t i = 0; i < n; ++i) Py_INCREF((*p.args)[i]);
    p.owned_args = n;
    return call;
}

namespace {
// Ends the await with what a step that returned or failed gave; false for a step that yielded.
bool settled(Async::promise_type& p, Step s, Object& out) noexcept {
    if (s == Step::Next) return false;
    if (s == Step::Return) {
        p.resume_value = std::move(out);
    } else {
        p.resume_error = take_error();
    }
    return true;
}
}  // namespace

bool first_step(Async::promise_type& p, Object awaitable) noexcept {
    Object awaiter;
    try {
        awaiter = get_awaiter(awaitable);
    } catch (const Error&) {
        p.resume_error = take_error();
        return true;
    }
    Object yielded;
    if (settled(p, inner_send(awaiter, Py_None, yielded), yielded)) return true;
    p.pending = std::move(awaiter);
    p.yielded = std::move(yielded);
    return false;
}

bool first_step(Async::promise_type& p, OwnCall& call) noexcept {
    if (!call.body) return first_step(p, std::move(call.awaitable));
    Frame child{std::exchange(call.body, {}), call.def, nullptr, State::Created, nullptr, 0};
    Object out;
    Step s;
    {
        StepDepth depth;
        if (!depth) {
            child.body.destroy();
            p.resume_error = take_error();
            return true;
        }
        s = run(child, Delivery{none(), Object()}, out);
    }
    if (settled(p, s, out)) return true;
    // The body has to suspend: from here it is a coroutine object, which the awaiting
    // body waits on.
    Coroutine* adopted = adopt(child, call);
    if (!adopted) {
        out.reset();
        {
            ErrorScope keep;
            child.state = State::Closed;
            release_frame(child);
        }
        p.resume_error = take_error();
        return true;
    }
    call.function.reset();
    p.pending = Object::steal(reinterpret_cast<PyObject*>(adopted));
    p.yielded = std::move(out);
    return false;
}

}  // namespace rt
