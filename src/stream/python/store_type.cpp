// velmaris.dashboard._stream.store_rows: one batch of the summary's rows
// written into a session database as a run of its own, and everything read
// back, as Python values. For tests: the rows' way into the file and back,
// apart from a running core.
//
//   store_rows(path, rows=None) -> {"last_seq", "runs", "events", "summary"}
//
// `rows` and "summary" are change sets as Aggregator.take_changes() and
// dump() give them (row_dicts.cpp). Runs entirely with the
// interpreter lock held (it is not a hot path); the store is opened, used
// and closed within the call.
#include "stream/python/store_type.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "core/ref.hpp"
#include "stream/python/core_store.hpp"
#include "stream/python/row_dicts.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {
namespace {

PyObject* events_object(const std::vector<StoredEvent>& events) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const StoredEvent& event : events) {
        Ref item = Ref::steal(Py_BuildValue("(Kds#)", static_cast<unsigned long long>(event.seq),
                                            event.published_at, event.json.data(),
                                            static_cast<Py_ssize_t>(event.json.size())));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* session_object(const StoredSession& session) {
    Ref runs = Ref::steal(stored_runs_object(session.runs));
    Ref events = runs ? Ref::steal(events_object(session.events)) : Ref();
    Ref summary = events ? Ref::steal(change_set_to_python(session.summary)) : Ref();
    if (!summary) return nullptr;
    return Py_BuildValue("{sKsOsOsO}", "last_seq",
                         static_cast<unsigned long long>(session.last_seq), "runs", runs.get(),
                         "events", events.get(), "summary", summary.get());
}

}  // namespace

PyObject* store_rows(PyObject*, PyObject* const* args, Py_ssize_t count) {
    if (count < 1 || count > 2) {
        PyErr_SetString(PyExc_TypeError, "store_rows(path, rows=None) takes 1 or 2 arguments");
        return nullptr;
    }
    PyObject* rows = count == 2 ? args[1] : Py_None;
    try {
        StoreSettings settings;
        if (!read_store_settings(args[0], nullptr, nullptr, settings)) return nullptr;
        StoreBatch batch;
        if (rows != Py_None) {
            if (!PyDict_Check(rows)) {
                PyErr_SetString(PyExc_TypeError, "rows must be a dict (a change set)");
                return nullptr;
            }
            if (!change_set_from_python(rows, batch.summary)) return nullptr;
            for (const SymbolRow& symbol : batch.summary.symbols)
                if (symbol.has_series) batch.series.push_back(symbol);
        }
        std::string warning;
        std::unique_ptr<Store> store = Store::open(settings, true, warning);
        if (!store) {
            PyErr_SetString(PyExc_RuntimeError, warning.c_str());
            return nullptr;
        }
        StoredSession session;
        int code = store->read_session({}, session);
        if (code == SQLITE_OK && rows != Py_None) {
            std::int64_t run = 1;
            for (const StoredRun& earlier : session.runs) run = std::max(run, earlier.run + 1);
            std::string refusal;
            code = store->claim_run(run, wall_clock(), session.last_seq + 1, false,
                                    session.last_seq, refusal);
            batch.last_seq = std::max(session.last_seq, batch.summary.session.seq);
            batch.at = wall_clock();
            batch.run_ended = true;
            if (code == SQLITE_OK) code = store->write(batch);
            if (code == SQLITE_OK) code = store->read_session({}, session);
        }
        if (code != SQLITE_OK) {
            PyErr_SetString(PyExc_RuntimeError, store->failure(code).c_str());
            return nullptr;
        }
        return session_object(session);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

}  // namespace velmaris::stream
