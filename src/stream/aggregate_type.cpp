/*
 * Wraps the C++ session summary as a Python heap type. Construction encodes the bot id once and
 * allocates the summary. add() then feeds payloads into that summary, and the two read methods
 * render its current contents into a string that is copied into a bytes object. Each method body
 * that works on the summary runs inside one wrapper, so that running out of memory reaches Python
 * as an exception instead of unwinding through the interpreter's C frames.
 */
#include "stream/aggregate_type.hpp"

#include <memory>
#include <new>
#include <string>

#include "core/ref.hpp"
#include "stream/aggregate.hpp"
#include "stream/engine.hpp"

namespace velmaris::stream {

namespace {

struct AggregatorObject {
    // Both pointers are owned by the object: set in new_aggregator, deleted in dealloc_aggregator.
    // No Python reference is held here, so the type needs no garbage collector support.
    PyObject_HEAD Aggregator* aggregator;
    std::string* bot_id;  // UTF-8
};

// The part up to "--" and the blank line is the signature CPython splits off as
// __text_signature__; the rest is what __doc__ shows.
constexpr const char* kTypeDoc =
    "Aggregator(bot_id)\n--\n\n"
    "Summary of a dashboard session: per-symbol prices, positions, trades, equity and log lines.\n"
    "Feed it every published payload in order with add(); state_json() is the page's summary,\n"
    "metrics_text() the Prometheus exposition.";

AggregatorObject* as_aggregator(PyObject* self) {
    return reinterpret_cast<AggregatorObject*>(self);
}

// Everything is set up in tp_new and there is no tp_init, so a method never meets an object with
// null pointers.
PyObject* new_aggregator(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bot_id", nullptr};
    PyObject* bot_id = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U:Aggregator", const_cast<char**>(keywords),
                                     &bot_id)) {
        return nullptr;
    }
    // Lone surrogates cannot be UTF-8; they are shown as U+FFFD.
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(bot_id, "utf-8", "replace"));
    if (!encoded) return nullptr;
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    AggregatorObject* object = as_aggregator(self.get());
    object->aggregator = new (std::nothrow) Aggregator();
    object->bot_id =
        new (std::nothrow) std::string(PyBytes_AS_STRING(encoded.get()),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    // tp_alloc zeroes the object, and deleting a null pointer does nothing, so dealloc_aggregator
    // copes with an object that got only one of its two allocations.
    if (object->aggregator == nullptr || object->bot_id == nullptr) return PyErr_NoMemory();
    return self.release();
}

// An instance of a heap type holds a reference to its type. The type is read before tp_free, as
// the object's memory is gone afterwards, and its reference is dropped last.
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
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// The length is passed explicitly, so the text may contain NUL bytes. A failed allocation returns
// null with MemoryError set, which callers pass straight on.
PyObject* bytes_of(const std::string& text) {
    return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* aggregator_add(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    if (count != 3) {
        PyErr_Format(PyExc_TypeError, "add() takes 3 arguments (json, seq, received_at), %zd given",
                     count);
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    // Declared right after the buffer is acquired, so its destructor releases the buffer on every
    // later return, including the argument errors below.
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    // Checked first so that a wrong type gets a message naming the argument. A negative int passes
    // this test and fails in the conversion below with OverflowError.
    if (!PyLong_Check(args[1])) {
        PyErr_Format(PyExc_TypeError, "seq must be an int, not %.100s", Py_TYPE(args[1])->tp_name);
        return nullptr;
    }
    const unsigned long long seq = PyLong_AsUnsignedLongLong(args[1]);
    // The largest 64-bit value is also the error marker, so only a pending exception tells a
    // failed conversion from a real seq of 18446744073709551615. The -1.0 test below works the
    // same way.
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

PyObject* aggregator_metrics_text(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"published", "clients", "last_publish_time", nullptr};
    unsigned long long published;
    Py_ssize_t clients;
    double last_publish_time;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Knd:metrics_text", const_cast<char**>(keywords),
                                     &published, &clients, &last_publish_time)) {
        return nullptr;
    }
    // Must come before the cast to std::size_t further down, where -1 would turn into a huge
    // count.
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
        };
        object->aggregator->append_metrics(out, context);
        return bytes_of(out);
    });
}

// The flags must match each function's real parameters, because the casts hide them from the
// compiler: METH_FASTCALL passes an argument array and a count, METH_KEYWORDS adds a dict. The
// null entry ends the table.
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
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot aggregator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_aggregator)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_aggregator)},
    {Py_tp_methods, aggregator_methods},
    {Py_tp_doc, const_cast<char*>(kTypeDoc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass this type, and the immutable flag stops
// it from replacing attributes on it.
PyType_Spec aggregator_spec = {
    "velmaris.dashboard._stream.Aggregator",       sizeof(AggregatorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, aggregator_slots,
};

}  // namespace

// Returns 0, or -1 with a Python exception set. The module takes its own reference and stores the
// type under the last part of its dotted name, Aggregator.
int add_aggregator_type(PyObject* module) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &aggregator_spec, nullptr));
    if (!type) return -1;
    return PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get()));
}

}  // namespace velmaris::stream
