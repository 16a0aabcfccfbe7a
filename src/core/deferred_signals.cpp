// The deferral of Python-level signal handlers (see deferred_signals.hpp).
// It never swallows a signal: every one recorded while deferred is handled
// once the handlers are back, and a handler that could not be put back is
// still called, through the recorder.
#include "core/deferred_signals.hpp"

#include <signal.h>

#include <bitset>
#include <new>
#include <vector>

namespace velmaris::signals {
namespace {

// Tries at putting one handler back while signals keep arriving (each failed
// try ran, and so used up, a pending signal's handler).
constexpr int kRestoreAttempts = 64;

struct Saved {
    int signum;
    PyObject* handler;  // owned
};

struct Deferral {
    int depth = 0;
    std::vector<Saved> saved;  // handlers swapped out for the recorder
    std::bitset<NSIG> caught;  // signals recorded while deferred
    // Made on first use and kept for the life of the process: the main
    // interpreter's objects, never released at exit.
    PyObject* recorder = nullptr;
    PyObject* signal_name = nullptr;
    PyObject* getsignal_name = nullptr;
    // The signal numbers handlers can be set for (signal.valid_signals(),
    // slow to ask for each time), as ints.
    std::vector<PyObject*> numbers;
};

Deferral& deferral() {
    static Deferral* state = new Deferral();
    return *state;
}

PyObject* record_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "a signal handler takes the signal number");
        return nullptr;
    }
    long signum = PyLong_AsLong(args[0]);
    if (signum == -1 && PyErr_Occurred()) return nullptr;
    Deferral& state = deferral();
    if (state.depth > 0 && signum > 0 && signum < NSIG) {
        state.caught.set(static_cast<std::size_t>(signum));
        Py_RETURN_NONE;
    }
    // Not deferring: this handler is being put back, or could not be.
    for (const Saved& saved : state.saved) {
        if (saved.signum != signum) continue;
        Ref handler = Ref::borrow(saved.handler);
        return PyObject_Vectorcall(handler.get(), args, static_cast<std::size_t>(nargs), nullptr);
    }
    Py_RETURN_NONE;
}

PyMethodDef recorder_definition = {
    "deferred_signal",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_signal)),
    METH_FASTCALL,
    "Records a signal for its handler, which runs when the critical section ends.",
};

// The signal module's C half: the same handlers, without the Python half's
// conversions to enums on every call.
Ref signal_module() {
    return Ref::steal(PyImport_ImportModule("_signal"));
}

bool ready(Deferral& state) {
    if (state.recorder != nullptr) return true;
    if (!state.signal_name) state.signal_name = PyUnicode_InternFromString("signal");
    if (!state.getsignal_name) state.getsignal_name = PyUnicode_InternFromString("getsignal");
    if (!state.signal_name || !state.getsignal_name) return false;
    if (state.numbers.empty()) {
        Ref module = signal_module();
        if (!module) return false;
        Ref valid = Ref::steal(PyObject_CallMethod(module.get(), "valid_signals", nullptr));
        if (!valid) return false;
        Ref sorted = Ref::steal(PySequence_List(valid.get()));
        if (!sorted || PyList_Sort(sorted.get()) < 0) return false;
        std::vector<PyObject*> numbers;
        try {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i)
                numbers.push_back(Py_NewRef(PyList_GET_ITEM(sorted.get(), i)));
        } catch (const std::bad_alloc&) {
            for (PyObject* number : numbers) Py_DECREF(number);
            PyErr_NoMemory();
            return false;
        }
        state.numbers = std::move(numbers);
    }
    state.recorder = PyCFunction_NewEx(&recorder_definition, nullptr, nullptr);
    return state.recorder != nullptr;
}

Ref get_handler(const Deferral& state, PyObject* module, PyObject* number) {
    return Ref::steal(PyObject_CallMethodOneArg(module, state.getsignal_name, number));
}

Ref set_handler(const Deferral& state, PyObject* module, PyObject* number, PyObject* handler) {
    PyObject* stack[] = {module, number, handler};
    return Ref::steal(PyObject_VectorcallMethod(state.signal_name, stack,
                                                3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Takes the raised exception, keeping it only if none is kept yet.
void keep_first(Ref& first) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (!first) first = std::move(error);
}

// Puts the swapped handlers back, newest first. 0, or -1 with the exception
// of a handler that ran meanwhile (the restoring goes on past it).
int restore(Deferral& state) {
    Ref first_error;
    Ref module = signal_module();
    if (!module) return -1;
    for (std::size_t i = state.saved.size(); i-- > 0;) {
        const Saved entry = state.saved[i];
        Ref number = Ref::steal(PyLong_FromLong(entry.signum));
        bool back = false;
        for (int attempt = 0; number && !back && attempt < kRestoreAttempts; ++attempt) {
            back = static_cast<bool>(set_handler(state, module.get(), number.get(), entry.handler));
            if (!back) keep_first(first_error);
        }
        if (!number) keep_first(first_error);
        if (!back) continue;  // stays saved: the recorder calls it
        state.saved.erase(state.saved.begin() + static_cast<std::ptrdiff_t>(i));
        Py_DECREF(entry.handler);
    }
    if (!first_error) return 0;
    PyErr_SetRaisedException(first_error.release());
    return -1;
}

// Handles the signals recorded while deferred, in signal order, as the
// interpreter would have: each handler runs once; after one raises, the
// rest are left pending for the interpreter to run next. With `run` false
// they are all left pending. 0, or -1 with the exception raised.
int dispatch(Deferral& state, bool run) {
    Ref error;
    Ref module;
    for (int signum = 1; signum < NSIG; ++signum) {
        if (!state.caught.test(static_cast<std::size_t>(signum))) continue;
        state.caught.reset(static_cast<std::size_t>(signum));
        if (!run || error) {
            PyErr_SetInterruptEx(signum);
            continue;
        }
        if (!module) module = signal_module();
        Ref number = Ref::steal(PyLong_FromLong(signum));
        Ref handler = module && number ? get_handler(state, module.get(), number.get()) : Ref();
        if (!handler) {
            keep_first(error);
            PyErr_SetInterruptEx(signum);
            continue;
        }
        if (!PyCallable_Check(handler.get())) continue;
        PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
        PyObject* arguments[] = {number.get(), frame != nullptr ? frame : Py_None};
        Ref result = Ref::steal(PyObject_Vectorcall(handler.get(), arguments, 2, nullptr));
        if (!result) keep_first(error);
    }
    if (!error) return 0;
    PyErr_SetRaisedException(error.release());
    return -1;
}

// A deferral that could not be set up: the handlers go back as they were,
// and the exception that stopped it is raised.
PyObject* abandon(Deferral& state) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    state.depth = 0;
    if (restore(state) < 0) PyErr_Clear();  // the first exception is the one raised
    dispatch(state, false);
    PyErr_SetRaisedException(error.release());
    return nullptr;
}

}  // namespace

PyObject* defer_signals(PyObject*, PyObject*) {
    if (!_PyOS_IsMainThread()) Py_RETURN_NONE;
    Deferral& state = deferral();
    if (state.depth > 0) {
        ++state.depth;
        Py_RETURN_NONE;
    }
    if (!ready(state)) return nullptr;
    Ref module = signal_module();
    if (!module) return nullptr;
    state.depth = 1;
    try {
        for (PyObject* number : state.numbers) {
            Ref handler = get_handler(state, module.get(), number);
            if (!handler) return abandon(state);
            if (handler.get() == state.recorder || !PyCallable_Check(handler.get())) continue;
            long signum = PyLong_AsLong(number);
            if (signum == -1 && PyErr_Occurred()) return abandon(state);
            state.saved.push_back({static_cast<int>(signum), handler.get()});
            (void)handler.release();
            // Runs any pending signal's handler first: an exception there
            // stops the deferral before anything was held back.
            if (!set_handler(state, module.get(), number, state.recorder)) return abandon(state);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return abandon(state);
    }
    Py_RETURN_NONE;
}

PyObject* resume_signals(PyObject*, PyObject*) {
    if (!_PyOS_IsMainThread()) Py_RETURN_NONE;
    Deferral& state = deferral();
    if (state.depth == 0) Py_RETURN_NONE;
    if (--state.depth > 0) Py_RETURN_NONE;
    Ref error;
    if (restore(state) < 0) keep_first(error);
    if (dispatch(state, !error) < 0) keep_first(error);
    if (!error) Py_RETURN_NONE;
    PyErr_SetRaisedException(error.release());
    return nullptr;
}

PyObject* reset_deferred_signals_after_fork(PyObject*, PyObject*) {
    Deferral& state = deferral();
    state.depth = 0;
    state.caught.reset();
    if (state.saved.empty() || !_PyOS_IsMainThread()) Py_RETURN_NONE;
    if (restore(state) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace velmaris::signals
