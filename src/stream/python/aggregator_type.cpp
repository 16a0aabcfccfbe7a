// velmaris.dashboard._stream.Aggregator: the session summary as a Python
// type, for tests and benchmarks (the server's core keeps its own, on its
// thread). Its rows cross as bytes of JSON or as dicts of plain values.
#include "stream/python/aggregator_type.hpp"

#include <limits>
#include <memory>
#include <new>
#include <string>

#include "core/ref.hpp"
#include "stream/engine/engine.hpp"
#include "stream/python/row_dicts.hpp"
#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

namespace {

// Wraps an Aggregator as a Python heap type: a call converts its Python arguments, runs one
// operation on the C++ object and hands back None, an int, a bool-free error or a fresh Python
// object built from the result. Text results are appended to a local std::string and copied into
// bytes, while row sets cross through a ChangeSet and the row dict converters. Arguments are
// checked before the aggregator is touched, so a rejected call leaves its state alone. The
// aggregator work of the methods runs inside guarded(), which keeps an allocation failure from
// unwinding into the interpreter. Payloads go in through add(), and delta_json() needs
// track('delta', True) first.
struct AggregatorObject {
    // Both pointers are owned by the object and freed in dealloc_aggregator. They are plain
    // pointers because tp_alloc hands out zeroed memory and runs no C++ constructors, so they
    // start as null.
    PyObject_HEAD Aggregator* aggregator;
    std::string* bot_id;  // UTF-8
};

constexpr const char* kTypeDoc =
    "Aggregator(bot_id, *, started_at=None)\n--\n\n"
    "Summary of a dashboard session: per-symbol prices and candles, positions, trades, the\n"
    "trader's figures, equity, log lines, runs and liveness. Feed it every published payload in\n"
    "order with add(); state_json() is /api/state's summary, summary_json() the page document's,\n"
    "delta_json() the summary stream's next delta, metrics_text() the Prometheus exposition.";

AggregatorObject* as_aggregator(PyObject* self) {
    return reinterpret_cast<AggregatorObject*>(self);
}

// A float argument that may be None (then `fallback`).
bool optional_seconds(PyObject* value, double fallback, double& out) {
    // A null pointer means the keyword was left out and Py_None that it was given as None; both
    // take the fallback.
    if (value == nullptr || value == Py_None) {
        out = fallback;
        return true;
    }
    // PyFloat_AsDouble reports failure as -1.0, which is also a valid argument, so only the
    // pending exception tells the two apart. On false that exception is set and the caller just
    // returns null.
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}

// Builds the object in steps that can each fail. From tp_alloc on, `self` owns the half-built
// object, so an early return drops it and dealloc_aggregator frees what exists so far. The first
// run is opened here, so a new object is ready for add() without a call to start_run().
PyObject* new_aggregator(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bot_id", "started_at", nullptr};
    PyObject* bot_id = nullptr;
    PyObject* started = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|$O:Aggregator", const_cast<char**>(keywords),
                                     &bot_id, &started)) {
        return nullptr;
    }
    double started_at;
    if (!optional_seconds(started, wall_clock(), started_at)) return nullptr;
    // Lone surrogates cannot be UTF-8; they are shown as U+FFFD.
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(bot_id, "utf-8", "replace"));
    if (!encoded) return nullptr;
    // tp_alloc also takes a reference to the heap type for the new instance; dealloc_aggregator
    // gives it back.
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    AggregatorObject* object = as_aggregator(self.get());
    object->aggregator = new (std::nothrow) Aggregator();
    object->bot_id =
        new (std::nothrow) std::string(PyBytes_AS_STRING(encoded.get()),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    // One of the two may exist without the other. Dropping `self` deletes both members, and
    // deleting a null pointer does nothing.
    if (object->aggregator == nullptr || object->bot_id == nullptr) return PyErr_NoMemory();
    try {
        object->aggregator->start_run(started_at);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // Hands the reference to the caller; without release() the Ref would destroy the finished
    // object on return.
    return self.release();
}

// The type is read first because `self` is gone after tp_free. Its reference is dropped last,
// since tp_free is looked up through it; leaving out the decref would keep the type alive for
// good.
void dealloc_aggregator(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete as_aggregator(self)->aggregator;
    delete as_aggregator(self)->bot_id;
    type->tp_free(self);
    Py_DECREF(type);
}

// Runs `body` and turns an allocation failure into MemoryError.
template <typename Body>
PyObject* guarded(Body&& body) {
    // Only std::bad_alloc is translated, so a body must not let any other exception out. A body
    // that fails in a Python call returns null with the exception already set, and that passes
    // through unchanged.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// The size is passed explicitly, so the text is copied whole even if it holds a zero byte. Returns
// null with an exception set if Python cannot allocate the bytes.
PyObject* bytes_of(const std::string& text) {
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Takes its arguments as a bare array (METH_FASTCALL), so the count has to be checked before any
// element is read. The order of seq is not checked here; keeping it is up to the caller.
PyObject* aggregator_add(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    if (count != 3) {
        PyErr_Format(PyExc_TypeError, "add() takes 3 arguments (json, seq, received_at), %zd given",
                     count);
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    // Releases the buffer on every return below, including the failed conversions of seq and
    // received_at. Until then the exporter must keep the memory in place, so add() can read the
    // payload without a copy.
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    if (!PyLong_Check(args[1])) {
        PyErr_Format(PyExc_TypeError, "seq must be an int, not %.100s", Py_TYPE(args[1])->tp_name);
        return nullptr;
    }
    const unsigned long long seq = PyLong_AsUnsignedLongLong(args[1]);
    // The error marker equals the largest valid value: 18446744073709551615 is accepted, while -1
    // raises OverflowError and is caught by the pending exception.
    if (seq == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    const double received_at = PyFloat_AsDouble(args[2]);
    if (received_at == -1.0 && PyErr_Occurred()) return nullptr;
    return guarded([&]() -> PyObject* {
        as_aggregator(self)->aggregator->add(std::string_view(static_cast<const char*>(view.buf),
                                                              static_cast<std::size_t>(view.len)),
                                             seq, received_at);
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_state_json(PyObject* self, PyObject*) {
    return guarded([&] {
        std::string out;
        as_aggregator(self)->aggregator->append_state(out);
        return bytes_of(out);
    });
}

// The caller supplies the publish count, the client count and the last publish time, which a
// server would know. Only the bot id and the aggregator's own figures come from the object, and
// `now` is read from the wall clock, so two calls can differ without new payloads.
PyObject* aggregator_metrics_text(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"published", "clients", "last_publish_time", nullptr};
    unsigned long long published;
    Py_ssize_t clients;
    double last_publish_time;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Knd:metrics_text", const_cast<char**>(keywords),
                                     &published, &clients, &last_publish_time)) {
        return nullptr;
    }
    // The count is cast to std::size_t below, where -1 would turn into an enormous number of
    // clients.
    if (clients < 0) {
        PyErr_SetString(PyExc_ValueError, "clients must not be negative");
        return nullptr;
    }
    AggregatorObject* object = as_aggregator(self);
    return guarded([&] {
        std::string out;
        // As a server with no version, started at the last publish, writes them.
        const MetricsContext context{
            .bot_id = *object->bot_id,
            .version = {},
            .published = published,
            .clients = static_cast<std::size_t>(clients),
            .last_publish_time = last_publish_time,
            .now = wall_clock(),
            .run_started_at = last_publish_time,
            .log_records_queue_full = 0,
            .log_records_unwritten = 0,
            .process = nullptr,
        };
        object->aggregator->append_metrics(out, context);
        return bytes_of(out);
    });
}

PyObject* aggregator_summary_json(PyObject* self, PyObject*) {
    return guarded([&] {
        std::string out;
        as_aggregator(self)->aggregator->append_summary(out);
        return bytes_of(out);
    });
}

PyObject* aggregator_delta_json(PyObject* self, PyObject*) {
    Aggregator& aggregator = *as_aggregator(self)->aggregator;
    // Checked before anything is appended, so a caller who forgot to switch tracking on gets an
    // error instead of a delta that has no tracked changes behind it.
    if (!aggregator.tracking(ChangeConsumer::delta)) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the delta consumer is not tracked: track('delta', True)");
        return nullptr;
    }
    return guarded([&] {
        std::string out;
        aggregator.append_delta(out);
        return bytes_of(out);
    });
}

// Both times are required and come from the caller; no clock is read here, so a test can ask for
// the liveness at a moment of its choice.
PyObject* aggregator_liveness_json(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"now", "heartbeat", nullptr};
    double now, heartbeat;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd:liveness_json", const_cast<char**>(keywords),
                                     &now, &heartbeat))
        return nullptr;
    return guarded([&] {
        std::string out;
        as_aggregator(self)->aggregator->append_liveness(out, now, heartbeat);
        return bytes_of(out);
    });
}

// On false a ValueError is set, so callers return null at once. The precision in the format cuts
// the quoted name to 20 bytes, however long the argument was.
bool timeframe_argument(const char* name, Timeframe& timeframe) {
    if (timeframe_named(name, timeframe)) return true;
    PyErr_Format(PyExc_ValueError, "tf must be one of '1s', '1m', '5m', '1h', not '%.20s'", name);
    return false;
}

// The symbol is passed on with its length and points into the caller's argument, which stays alive
// for the whole call.
PyObject* aggregator_candles_json(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"symbol", "tf", "since", "limit", nullptr};
    const char* symbol;
    Py_ssize_t symbol_size;
    const char* tf;
    PyObject* since = Py_None;
    PyObject* limit = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s#s|OO:candles_json",
                                     const_cast<char**>(keywords), &symbol, &symbol_size, &tf,
                                     &since, &limit))
        return nullptr;
    Timeframe timeframe;
    if (!timeframe_argument(tf, timeframe)) return nullptr;
    double since_value = 0;
    if (!optional_seconds(since, 0, since_value)) return nullptr;
    // Without a limit the largest std::size_t stands in, which no number of candles can reach.
    std::size_t limit_value = std::numeric_limits<std::size_t>::max();
    if (limit != Py_None) {
        limit_value = PyLong_AsSize_t(limit);
        // PyLong_AsSize_t signals failure with a value equal to the default above, so the
        // exception alone is tested. A limit of -1 raises OverflowError rather than wrapping to a
        // huge count.
        if (PyErr_Occurred()) return nullptr;
    }
    return guarded([&] {
        std::string out;
        // Whether `since` was given travels as its own flag, so since=0 remains distinct from no
        // `since` at all, although since_value is 0 in both cases.
        as_aggregator(self)->aggregator->append_candles(
            out, {symbol, static_cast<std::size_t>(symbol_size)}, timeframe, since != Py_None,
            since_value, limit_value);
        return bytes_of(out);
    });
}

// The format's z# lets the symbol be None, which arrives as a null pointer just like an omitted
// one.
PyObject* aggregator_csv(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"kind", "symbol", "tf", nullptr};
    const char* kind;
    const char* symbol = nullptr;
    Py_ssize_t symbol_size = 0;
    const char* tf = "1m";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|z#s:csv", const_cast<char**>(keywords), &kind,
                                     &symbol, &symbol_size, &tf))
        return nullptr;
    const std::string_view name = kind;
    Timeframe timeframe;
    // The order of the tests matters: tf is parsed only for candles that have a symbol, so
    // csv('trades', tf='2m') works and ignores tf. For the other kinds `timeframe` stays unset and
    // must not be read.
    if (name == "candles" && (symbol == nullptr || !timeframe_argument(tf, timeframe))) {
        // When the symbol is present it was tf that failed, and timeframe_argument has already set
        // its own error, which must not be replaced.
        if (symbol == nullptr) PyErr_SetString(PyExc_ValueError, "candles need a symbol");
        return nullptr;
    }
    if (name != "candles" && name != "trades" && name != "equity" && name != "log") {
        PyErr_Format(PyExc_ValueError,
                     "kind must be 'trades', 'equity', 'log' or 'candles', not '%.20s'", kind);
        return nullptr;
    }
    const Aggregator& aggregator = *as_aggregator(self)->aggregator;
    return guarded([&] {
        std::string out;
        if (name == "candles") {
            aggregator.append_candles_csv(out, {symbol, static_cast<std::size_t>(symbol_size)},
                                          timeframe);
        } else {
            // The last branch can stand for 'log' without a test because unknown kinds were turned
            // away above. A new kind has to be added both there and here.
            aggregator.append_csv(out, name == "trades"   ? Export::trades
                                       : name == "equity" ? Export::equity
                                                          : Export::logs);
        }
        return bytes_of(out);
    });
}

// Unlike the constructor's started_at, the time cannot be None here: PyFloat_AsDouble raises
// TypeError for it.
PyObject* aggregator_start_run(PyObject* self, PyObject* value) {
    const double started_at = PyFloat_AsDouble(value);
    if (started_at == -1.0 && PyErr_Occurred()) return nullptr;
    return guarded([&]() -> PyObject* {
        as_aggregator(self)->aggregator->start_run(started_at);
        Py_RETURN_NONE;
    });
}

bool consumer_argument(PyObject* value, ChangeConsumer& consumer) {
    // A value that is not a str gives null with no exception, whereas a str that cannot be encoded
    // as UTF-8 gives null with one set.
    const char* name = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    if (name != nullptr && std::string_view(name) == "delta") {
        consumer = ChangeConsumer::delta;
    } else if (name != nullptr && std::string_view(name) == "store") {
        consumer = ChangeConsumer::store;
    } else {
        // Keeps the encoding error if there is one; otherwise an unknown name or a wrong type
        // becomes the ValueError.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "consumer must be 'delta' or 'store'");
        return false;
    }
    return true;
}

PyObject* aggregator_track(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    ChangeConsumer consumer;
    if (count != 2) {
        PyErr_Format(PyExc_TypeError, "track() takes 2 arguments (consumer, on), %zd given", count);
        return nullptr;
    }
    if (!consumer_argument(args[0], consumer)) return nullptr;
    // Takes any object by its truth value. The result is -1 when the object's own __bool__ raises,
    // and that must not be read as "on".
    const int on = PyObject_IsTrue(args[1]);
    if (on < 0) return nullptr;
    return guarded([&]() -> PyObject* {
        as_aggregator(self)->aggregator->track(consumer, on != 0);
        Py_RETURN_NONE;
    });
}

// The rows are moved through a local ChangeSet, so the Python dicts are built from it and not from
// the aggregator's own state.
PyObject* aggregator_take_changes(PyObject* self, PyObject* value) {
    ChangeConsumer consumer;
    if (!consumer_argument(value, consumer)) return nullptr;
    return guarded([&] {
        ChangeSet rows;
        as_aggregator(self)->aggregator->take_changes(consumer, rows);
        return change_set_to_python(rows);
    });
}

// Names no consumer, unlike take_changes(), and returns the rows in the form that restore()
// accepts.
PyObject* aggregator_dump(PyObject* self, PyObject*) {
    return guarded([&] {
        ChangeSet rows;
        as_aggregator(self)->aggregator->dump(rows);
        return change_set_to_python(rows);
    });
}

PyObject* aggregator_restore(PyObject* self, PyObject* value) {
    return guarded([&]() -> PyObject* {
        ChangeSet rows;
        // The whole argument is converted before restore() runs, so malformed rows raise an error
        // and leave the current state untouched. The lambda spells out its return type because it
        // returns both nullptr and an object pointer.
        if (!change_set_from_python(value, rows)) return nullptr;
        as_aggregator(self)->aggregator->restore(rows);
        Py_RETURN_NONE;
    });
}

PyObject* aggregator_published(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_aggregator(self)->aggregator->published_this_run());
}

// Casts by way of void (*)(), the generic function type, since the real signatures differ from
// PyCFunction. The compiler therefore no longer checks them: the METH_ flags beside each use must
// match the function's true parameters, or the interpreter calls it with the wrong arguments.
template <auto Function>
PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// The null after the getter is the missing setter, which makes the attribute read-only.
PyGetSetDef aggregator_getset[] = {
    {"published", aggregator_published, nullptr,
     "Payloads of this run (seq since the run's first_seq).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags decide how each function is called: METH_NOARGS passes null as the second argument,
// METH_O the single object, METH_FASTCALL an array with its count. Python splits each docstring at
// the "--" line and shows the part before it as the signature. The null entry ends the table.
PyMethodDef aggregator_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(aggregator_add)),
     METH_FASTCALL,
     "add($self, json, seq, received_at, /)\n--\n\nTake one published payload (its JSON bytes), in "
     "seq "
     "order."},
    {"state_json", aggregator_state_json, METH_NOARGS,
     "state_json($self, /)\n--\n\nThe summary as JSON (ASCII bytes)."},
    {"metrics_text",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(aggregator_metrics_text)),
     METH_VARARGS | METH_KEYWORDS,
     "metrics_text($self, /, published, clients, last_publish_time)\n--\n\n"
     "The Prometheus text exposition (format 0.0.4) as UTF-8 bytes."},
    {"summary_json", aggregator_summary_json, METH_NOARGS,
     "summary_json($self, /)\n--\n\nThe page document's summary (no series) as JSON."},
    {"delta_json", aggregator_delta_json, METH_NOARGS,
     "delta_json($self, /)\n--\n\nThe delta consumer's take, as the summary stream sends it."},
    {"liveness_json", fast<aggregator_liveness_json>(), METH_VARARGS | METH_KEYWORDS,
     "liveness_json($self, /, now, heartbeat)\n--\n\nThe liveness object as of now."},
    {"candles_json", fast<aggregator_candles_json>(), METH_VARARGS | METH_KEYWORDS,
     "candles_json($self, /, symbol, tf, since=None, limit=None)\n--\n\n"
     "The /api/candles document."},
    {"csv", fast<aggregator_csv>(), METH_VARARGS | METH_KEYWORDS,
     "csv($self, /, kind, symbol=None, tf='1m')\n--\n\n"
     "An export: kind 'trades', 'equity', 'log' or 'candles' (with symbol and tf)."},
    {"start_run", aggregator_start_run, METH_O,
     "start_run($self, started_at, /)\n--\n\nOpens the next run."},
    {"track", fast<aggregator_track>(), METH_FASTCALL,
     "track($self, consumer, on, /)\n--\n\nSwitches change tracking for 'delta' or 'store'."},
    {"take_changes", aggregator_take_changes, METH_O,
     "take_changes($self, consumer, /)\n--\n\nThe rows changed since the consumer's last take."},
    {"dump", aggregator_dump, METH_NOARGS, "dump($self, /)\n--\n\nEvery row."},
    {"restore", aggregator_restore, METH_O,
     "restore($self, rows, /)\n--\n\nReplaces the whole state with a dump's rows."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot aggregator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_aggregator)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_aggregator)},
    {Py_tp_methods, aggregator_methods},
    {Py_tp_getset, aggregator_getset},
    {Py_tp_doc, const_cast<char*>(kTypeDoc)},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is left out, so Python code cannot subclass the type, and the immutable flag
// stops it from setting attributes on the type.
PyType_Spec aggregator_spec = {
    "velmaris.dashboard._stream.Aggregator",       sizeof(AggregatorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, aggregator_slots,
};

}  // namespace

// Run from the module's exec step, so each module object gets its own type. PyModule_AddType takes
// its own reference, and the Ref drops the local one on return. A result of -1 means an exception
// is set and the import fails.
int add_aggregator_type(PyObject* module) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &aggregator_spec, nullptr));
    if (!type) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

}  // namespace velmaris::stream
