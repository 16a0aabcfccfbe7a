// The Core type's conversions for its session database: the settings a
// Core() call gives, and what store_status(), runs and descriptors() hand
// back. Only code called with the interpreter lock held lives here.
#include "stream/python/core_store.hpp"

#include <new>
#include <vector>

#include "core/ref.hpp"

namespace velmaris::stream {

// Carries the session database's data across the Python boundary in both directions. On the way
// in, a Core() call's path and retention limits are checked and copied into StoreSettings before
// the engine is built from them. On the way out, an engine's status, runs or descriptors are first
// collected into C++ values, with bad_alloc turned into MemoryError, and then built into Python
// objects. Ref holds the intermediate objects, so an early return with an exception set also
// releases what was built so far.
bool read_store_settings(PyObject* database, PyObject* seconds, PyObject* bytes,
                         StoreSettings& store) {
    if (database != Py_None) {
        // A str or a path, in the file system's encoding. A NUL in it is
        // kept: the store says it cannot open such a path, and the
        // dashboard goes on in memory.
        Ref path = Ref::steal(PyOS_FSPath(database));
        if (!path) return false;
        // PyOS_FSPath gives either str or bytes; bytes are taken as they are, so the code below
        // deals with bytes alone.
        if (PyUnicode_Check(path.get())) {
            path = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
            if (!path) return false;
        }
        try {
            // Copies the bytes, since the Python object goes away at the end of this block.
            store.path.assign(PyBytes_AS_STRING(path.get()),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(path.get())));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
    }
    // Null means not given and leaves the default in store; None is not null and fails the
    // conversion with a TypeError.
    if (seconds != nullptr) {
        store.retention_seconds = PyFloat_AsDouble(seconds);
        if (store.retention_seconds == -1.0 && PyErr_Occurred()) return false;
        // Negated so that NaN is refused too: NaN > 0 is false.
        if (!(store.retention_seconds > 0)) {
            PyErr_SetString(PyExc_ValueError, "retention_seconds must be positive");
            return false;
        }
    }
    if (bytes != nullptr) {
        unsigned long long value = PyLong_AsUnsignedLongLong(bytes);
        // The largest 64-bit value is also the error mark, so only a pending exception makes it a
        // failure. Negative numbers already raise in the conversion, which leaves zero as the one
        // value to refuse below.
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        if (value == 0) {
            PyErr_SetString(PyExc_ValueError, "retention_bytes must be positive");
            return false;
        }
        store.retention_bytes = value;
    }
    return true;
}

PyObject* store_status_object(const Engine& engine) {
    // Lives to the end of the function, because the path and warning are decoded from its strings.
    StoreStatus status;
    try {
        status = engine.store_status();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    const StoreStats& stats = status.stats;
    // An empty path is shown as None. Otherwise this decoding reverses the file system encoding of
    // read_store_settings, so a name that is not valid text still comes back as a str.
    Ref path = status.path.empty()
                   ? Ref::borrow(Py_None)
                   : Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
                         status.path.data(), static_cast<Py_ssize_t>(status.path.size())));
    if (!path) return nullptr;
    // With "replace", bytes that are not UTF-8 become replacement characters instead of an
    // exception, so a badly encoded warning cannot hide the whole status.
    Ref warning = status.warning.empty()
                      ? Ref::borrow(Py_None)
                      : Ref::steal(PyUnicode_DecodeUTF8(
                            status.warning.data(), static_cast<Py_ssize_t>(status.warning.size()),
                            "replace"));
    if (!warning) return nullptr;
    // The format pairs a key "s" with one value code, nine times. The compiler does not check
    // these variadic arguments, so a new field needs its code at the same position, and "K" needs
    // the cast to unsigned long long. "O" takes its own reference, so path and warning still
    // release theirs.
    return Py_BuildValue("{sOsssOsKsKsKsKsdsd}", "path", path.get(), "state", status.state,
                         "warning", warning.get(), "batches",
                         static_cast<unsigned long long>(stats.batches), "events",
                         static_cast<unsigned long long>(stats.events), "written_seq",
                         static_cast<unsigned long long>(stats.written_seq), "refused",
                         static_cast<unsigned long long>(stats.refused), "write_seconds",
                         stats.write_seconds, "slowest_batch", stats.slowest_batch);
}

PyObject* stored_runs_object(const std::vector<StoredRun>& runs) {
    // The list starts with empty slots that the loop must fill before Python code sees it. If an
    // item fails, releasing the half-filled list is fine, as its deallocation skips empty slots.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(runs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const StoredRun& run = runs[i];
        // A run without a recorded end gets None, so a reader can tell it from an end time of 0.
        Ref ended =
            run.has_ended_at ? Ref::steal(PyFloat_FromDouble(run.ended_at)) : Ref::borrow(Py_None);
        if (!ended) return nullptr;
        Ref item = Ref::steal(Py_BuildValue(
            "{sLsdsOsdsKsKsKsO}", "run", static_cast<long long>(run.run), "started_at",
            run.started_at, "ended_at", ended.get(), "last_seen_at", run.last_seen_at, "first_seq",
            static_cast<unsigned long long>(run.first_seq), "last_seq",
            static_cast<unsigned long long>(run.last_seq), "published",
            static_cast<unsigned long long>(run.published), "clean",
            run.clean ? Py_True : Py_False));
        if (!item) return nullptr;
        // PyList_SET_ITEM takes over the reference, hence release(): keeping it in item as well
        // would drop it twice.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list.release();
}

PyObject* runs_object(const Engine& engine) {
    std::vector<StoredRun> runs;
    try {
        // Only this call needs the try: the conversion after it reports failure through null and
        // the Python exception.
        runs = engine.runs();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return stored_runs_object(runs);
}

PyObject* descriptors_object(const Engine& engine) {
    std::vector<int> descriptors;
    try {
        engine.descriptors(descriptors);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(descriptors.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        PyObject* fd = PyLong_FromLong(descriptors[i]);
        // No Ref is needed for fd: the next step hands it to the list and nothing between can
        // fail.
        if (fd == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), fd);
    }
    return list.release();
}

}  // namespace velmaris::stream
