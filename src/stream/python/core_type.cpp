// velmaris.dashboard._stream.Core: one dashboard's native server core.
//
//   Core(*, bot_id, version, state_fields, page, page_policy, host_alias,
//        history_limit, history_bytes, max_payload_bytes, encoder,
//        database=None, retention_seconds=..., retention_bytes=...)
//                                          with a database path: reads the
//                                          earlier runs back, keeps this one
//   core.publish(payload) -> None          encodes and records one payload
//                                          (plain values natively, the rest
//                                          through encoder(payload) -> bytes)
//   core.start(fd, *, loopback_only, token, log_level, header_timeout,
//              idle_timeout, stall_timeout, heartbeat, max_connections,
//              queue_events, queue_bytes)  serves on a listening socket
//   core.stop()                            closes everything, joins the thread
//   core.take_logs(wait) -> [(level, message, database), ...]
//   core.interrupt_logs()                  ends a waiting take_logs
//   core.count_unwritten_log_records(n)    n records the log file could not take
//   core.store_status() -> {...}           where the session is kept
//   core.take_store_over() -> bool         the file again, once this process's
//                                          other dashboard of it let it go
//   core.descriptors() -> [fd, ...]        what a forked child must close
//   core.published, core.runs, core.clients, core.running, core.heartbeat,
//   core.log_records_dropped              records that never reached the log
//
// Only the calls above touch Python objects; the core's thread never does.
// A child made by fork() finds every core stopped (engine/engines.cpp).
#include "stream/python/core_type.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/json_encoder.hpp"
#include "core/ref.hpp"
#include "stream/engine/engine.hpp"
#include "stream/http/server.hpp"
#include "stream/python/core_arguments.hpp"
#include "stream/python/core_store.hpp"

namespace velmaris::stream {
namespace {

struct CoreObject {
    PyObject_HEAD Engine* engine;  // owned; null only if construction failed
    PyObject* encoder;             // owned: encodes what the native encoder leaves
};

Engine* engine_of(PyObject* self) {
    return reinterpret_cast<CoreObject*>(self)->engine;
}

PyObject* core_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    CoreArguments arguments;
    if (!read_core_arguments(args, kwargs, arguments)) return nullptr;
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // Opening and reading the database back is file I/O: other Python
    // threads run meanwhile.
    std::unique_ptr<Engine> engine;
    bool out_of_memory = false;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        engine = std::make_unique<Engine>(std::move(arguments.identity), arguments.store);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    PyEval_RestoreThread(saved);
    if (out_of_memory) return PyErr_NoMemory();
    if (engine->error() != 0) {
        errno = engine->error();
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    auto* core = reinterpret_cast<CoreObject*>(self.get());
    core->engine = engine.release();
    core->encoder = Py_NewRef(arguments.encoder);
    return self.release();
}

int core_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<CoreObject*>(self)->encoder);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int core_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CoreObject*>(self)->encoder);
    return 0;
}

void core_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Joins the core's thread (it never waits for the interpreter lock) and
    // writes the session database's last batch: other Python threads run
    // meanwhile, whatever the disk takes.
    if (Engine* engine = engine_of(self)) {
        PyThreadState* saved = PyEval_SaveThread();
        delete engine;
        PyEval_RestoreThread(saved);
    }
    Py_CLEAR(reinterpret_cast<CoreObject*>(self)->encoder);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* payload_too_large(std::size_t size, std::size_t limit) {
    PyErr_Format(PyExc_ValueError,
                 "payload is %zu bytes encoded, over the limit of %zu bytes (MAX_PAYLOAD_BYTES)",
                 size, limit);
    return nullptr;
}

PyObject* core_publish(PyObject* self, PyObject* payload) {
    Engine* engine = engine_of(self);
    const std::size_t limit = engine->identity().max_payload_bytes;
    json::PlainEncoder& plain = json::PlainEncoder::for_this_thread();
    try {
        const std::optional<std::string_view> written = plain.encode(payload, limit);
        if (written) engine->publish(*written);
        // A rare large payload does not keep its buffer alive in every thread.
        plain.shrink_if_large();
        if (written) Py_RETURN_NONE;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* encoder = reinterpret_cast<CoreObject*>(self)->encoder;
    if (encoder == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the core's encoder has been cleared");
        return nullptr;
    }
    Ref data = Ref::steal(PyObject_CallOneArg(encoder, payload));
    if (!data) return nullptr;
    if (!PyBytes_Check(data.get())) {
        PyErr_Format(PyExc_TypeError, "encoder must return bytes, not %.100s",
                     Py_TYPE(data.get())->tp_name);
        return nullptr;
    }
    auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
    if (size > limit) return payload_too_large(size, limit);
    try {
        engine->publish({PyBytes_AS_STRING(data.get()), size});
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

PyObject* core_start(PyObject* self, PyObject* args, PyObject* kwargs) {
    StartArguments arguments;
    if (!read_start_arguments(args, kwargs, arguments)) return nullptr;
    Engine* engine = engine_of(self);
    int failure;
    try {
        engine->set_heartbeat(arguments.heartbeat);
        failure = engine->start(arguments.fd, std::move(arguments.settings), make_server);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (failure != 0) {
        errno = failure;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

PyObject* core_stop(PyObject* self, PyObject*) {
    Engine* engine = engine_of(self);
    // Joining the core's thread can take a moment: other Python threads run meanwhile.
    PyThreadState* saved = PyEval_SaveThread();
    engine->stop();
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
}

PyObject* core_take_logs(PyObject* self, PyObject* wait_flag) {
    int wait = PyObject_IsTrue(wait_flag);
    if (wait < 0) return nullptr;
    Engine* engine = engine_of(self);
    std::vector<LogRecord> records;
    bool out_of_memory = false;
    // Waits without the interpreter lock, so the log thread never holds it while idle.
    PyThreadState* saved = PyEval_SaveThread();
    try {
        records = engine->logs().take(wait != 0);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    PyEval_RestoreThread(saved);
    if (out_of_memory) return PyErr_NoMemory();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& text = records[i].message;
        Ref item = Ref::steal(Py_BuildValue("(is#O)", records[i].level, text.data(),
                                            static_cast<Py_ssize_t>(text.size()),
                                            records[i].database ? Py_True : Py_False));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
}

PyObject* core_interrupt_logs(PyObject* self, PyObject*) {
    engine_of(self)->logs().interrupt();
    Py_RETURN_NONE;
}

PyObject* core_take_store_over(PyObject* self, PyObject*) {
    Engine* engine = engine_of(self);
    // Reading the file back is file I/O: other Python threads run meanwhile.
    bool taken = false;
    bool out_of_memory = false;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        taken = engine->take_store_over();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    PyEval_RestoreThread(saved);
    if (out_of_memory) return PyErr_NoMemory();
    return PyBool_FromLong(taken);
}

PyObject* core_store_status(PyObject* self, PyObject*) {
    return store_status_object(*engine_of(self));
}

PyObject* core_runs(PyObject* self, void*) {
    return runs_object(*engine_of(self));
}

PyObject* core_descriptors(PyObject* self, PyObject*) {
    return descriptors_object(*engine_of(self));
}

PyObject* core_count_unwritten_log_records(PyObject* self, PyObject* count) {
    const unsigned long long number = PyLong_AsUnsignedLongLong(count);
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    engine_of(self)->count_unwritten_log_records(number);
    Py_RETURN_NONE;
}

PyObject* core_log_records_dropped(PyObject* self, void*) {
    Engine* engine = engine_of(self);
    return PyLong_FromUnsignedLongLong(engine->logs().dropped_total() +
                                       engine->unwritten_log_records());
}

PyObject* core_published(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(engine_of(self)->published());
}

PyObject* core_clients(PyObject* self, void*) {
    return PyLong_FromSize_t(engine_of(self)->stream_clients());
}

PyObject* core_running(PyObject* self, void*) {
    return PyBool_FromLong(engine_of(self)->running());
}

PyObject* core_heartbeat(PyObject* self, void*) {
    return PyFloat_FromDouble(engine_of(self)->heartbeat());
}

int core_set_heartbeat(PyObject* self, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "heartbeat cannot be deleted");
        return -1;
    }
    double seconds;
    if (!read_seconds(value, "heartbeat", seconds)) return -1;
    engine_of(self)->set_heartbeat(seconds);
    return 0;
}

PyMethodDef core_methods[] = {
    {"publish", core_publish, METH_O,
     "publish(payload) -> None\n\nEncodes one payload (natively when it is plain JSON data, "
     "else with the encoder) and records it."},
    {"start", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_start)),
     METH_VARARGS | METH_KEYWORDS,
     "start(fd, *, loopback_only, token, log_level, ...) -> None\n\nServes on the listening socket "
     "fd (taken over)."},
    {"stop", core_stop, METH_NOARGS,
     "stop() -> None\n\nCloses every connection and the listener; joins the thread."},
    {"take_logs", core_take_logs, METH_O,
     "take_logs(wait: bool) -> list[tuple[int, str, bool]]\n\nThe core's queued log records "
     "(database: a warning about the session database)."},
    {"interrupt_logs", core_interrupt_logs, METH_NOARGS,
     "interrupt_logs() -> None\n\nEnds a waiting take_logs."},
    {"descriptors", core_descriptors, METH_NOARGS,
     "descriptors() -> list[int]\n\nThe descriptors the core owns (its wake-up eventfd, the "
     "session database's lock file, the database and its WAL and shared-memory files), all "
     "close-on-exec: a child forked without exec closes them."},
    {"store_status", core_store_status, METH_NOARGS,
     "store_status() -> dict\n\nWhere the session is kept: the database's path, its state "
     "(off, persisting, failed, closed), the warning if it failed, and the writer's counters."},
    {"take_store_over", core_take_store_over, METH_NOARGS,
     "take_store_over() -> bool\n\nFor a stopped core refused the database at construction "
     "because another dashboard of this process held it, that has published nothing since: "
     "reads it back again; whether it is now this core's."},
    {"count_unwritten_log_records", core_count_unwritten_log_records, METH_O,
     "count_unwritten_log_records(count) -> None\n\nAdds count records the dashboard's log "
     "could not write to what /metrics reports."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef core_getset[] = {
    {"published", core_published, nullptr, "Payloads published so far in this run.", nullptr},
    {"runs", core_runs, nullptr, "Earlier runs (from the database) and this one, oldest first.",
     nullptr},
    {"clients", core_clients, nullptr, "Open event streams.", nullptr},
    {"running", core_running, nullptr, "Whether the core serves.", nullptr},
    {"log_records_dropped", core_log_records_dropped, nullptr,
     "Log records that never reached the log: too many at once, or a log that could not be "
     "written.",
     nullptr},
    {"heartbeat", core_heartbeat, core_set_heartbeat,
     "Seconds between heartbeats on an idle stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot core_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(core_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(core_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(core_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(core_clear)},
    {Py_tp_methods, core_methods},
    {Py_tp_getset, core_getset},
    {Py_tp_doc, const_cast<char*>("Native server core of one dashboard.")},
    {0, nullptr},
};

PyType_Spec core_spec = {
    "velmaris.dashboard._stream.Core",
    sizeof(CoreObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    core_slots,
};

void stop_all_at_exit() {
    Engine::stop_all();
}

}  // namespace

int add_core_type(PyObject* module) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &core_spec, nullptr));
    if (!type) return -1;
    if (PyModule_AddObjectRef(module, "Core", type.get()) < 0) return -1;
    // No core's thread outlives the interpreter.
    static bool registered = false;
    if (!registered) {
        if (Py_AtExit(stop_all_at_exit) < 0) {
            PyErr_SetString(PyExc_RuntimeError, "cannot register the server core's exit hook");
            return -1;
        }
        registered = true;
    }
    // A forked child closes its copies of every core's descriptors.
    if (int failure = Engine::register_fork_handlers(); failure != 0) {
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    return 0;
}

}  // namespace velmaris::stream
