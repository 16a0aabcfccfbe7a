// Holding back the interpreter's signal handlers while the main thread runs
// a critical section, so that an exception a handler raises (Ctrl-C's
// KeyboardInterrupt, a SIGTERM handler's SystemExit) arrives before the
// section or after it, never in the middle.
//
// Python runs signal handlers only in the main thread of the main
// interpreter, between bytecodes. defer_signals() swaps every handler set
// from Python for a recorder; resume_signals() puts them back and runs, once
// each, the handlers of the signals that came meanwhile. Each is a single C
// call, so nothing can interrupt it halfway but the check for pending
// signals that signal.signal() itself makes, which both account for. Calls
// nest; outside the main thread they do nothing (no handler runs there).
//
// Never called from a native thread: they are Python functions of the
// module that exposes them.
#pragma once

#include "core/ref.hpp"

namespace velmaris::signals {

// METH_NOARGS bodies: None, or nullptr with the exception of a handler that
// ran at the start of the call (defer) or when the handlers went back (resume).
PyObject* defer_signals(PyObject* module, PyObject* unused);
PyObject* resume_signals(PyObject* module, PyObject* unused);
// In a child made by fork() while the parent's main thread held its handlers
// back: puts them back without running any (the signals were the parent's).
PyObject* reset_deferred_signals_after_fork(PyObject* module, PyObject* unused);

}  // namespace velmaris::signals
