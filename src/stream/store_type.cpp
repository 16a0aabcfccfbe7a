// velmaris.dashboard._stream.store_rows: one batch of summary rows written
// into a session database and everything read back, as Python dicts. For
// tests: the rows' way into the file and back, apart from the summary.
//
//   store_rows(path, rows=None) -> {"last_seq", "runs", "events", "candles", ...}
//
// Runs entirely with the interpreter lock held (it is not a hot path); the
// store is opened, used and closed within the call.
#include "stream/store_type.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/ref.hpp"
#include "stream/core_store.hpp"
#include "stream/store.hpp"

namespace velmaris::stream {

namespace {

// One column of a row struct, named as in Python.
template <typename Row>
struct Field {
    const char* name;
    // The alternative held here is the column's type tag: read_field and row_object visit it and
    // choose their conversion at compile time. Both end in a plain else that handles
    // std::uint64_t, so a further column type needs its own branch in each of them, placed before
    // that else.
    std::variant<double Row::*, std::string Row::*, std::int64_t Row::*, std::uint64_t Row::*,
                 bool Row::*>
        member;
};

// The order of the vector is the order in which read_field checks a row's keys, so it decides
// which missing key is reported first. It is also the insertion order of the keys in the dicts
// that row_object builds.
template <typename Row>
using Fields = std::vector<Field<Row>>;

// Like the other tables below, this is a function-local static: built on the first call, then
// shared by reference. The one table serves both directions, so a column added here is required on
// input and appears on output. The input keeps volume_sum and has_volume apart, while Store::write
// merges them with ticks into one volume column.
const Fields<db::CandleRow>& candle_fields() {
    static const Fields<db::CandleRow> fields = {{"symbol", &db::CandleRow::symbol},
                                                 {"tf", &db::CandleRow::tf},
                                                 {"start", &db::CandleRow::start},
                                                 {"open", &db::CandleRow::open},
                                                 {"high", &db::CandleRow::high},
                                                 {"low", &db::CandleRow::low},
                                                 {"close", &db::CandleRow::close},
                                                 {"open_time", &db::CandleRow::open_time},
                                                 {"close_time", &db::CandleRow::close_time},
                                                 {"volume_sum", &db::CandleRow::volume_sum},
                                                 {"has_volume", &db::CandleRow::has_volume},
                                                 {"ticks", &db::CandleRow::ticks},
                                                 {"buys", &db::CandleRow::buys},
                                                 {"sells", &db::CandleRow::sells}};
    return fields;
}

// An optional value is a pair of keys, and both must be present even when the flag is false: a
// trade without a fee is given as has_fee False and, say, fee 0.0. Leaving fee out raises
// KeyError, and None is no substitute because it does not convert to a double.
const Fields<db::TradeRow>& trade_fields() {
    static const Fields<db::TradeRow> fields = {
        {"seq", &db::TradeRow::seq},         {"time", &db::TradeRow::time},
        {"symbol", &db::TradeRow::symbol},   {"side", &db::TradeRow::side},
        {"qty", &db::TradeRow::qty},         {"price", &db::TradeRow::price},
        {"has_fee", &db::TradeRow::has_fee}, {"fee", &db::TradeRow::fee},
        {"id_json", &db::TradeRow::id_json}};
    return fields;
}

const Fields<db::PositionRow>& position_fields() {
    static const Fields<db::PositionRow> fields = {
        {"symbol", &db::PositionRow::symbol},
        {"qty", &db::PositionRow::qty},
        {"avg_price", &db::PositionRow::avg_price},
        {"has_unrealised_pnl", &db::PositionRow::has_unrealised_pnl},
        {"unrealised_pnl", &db::PositionRow::unrealised_pnl},
        {"time", &db::PositionRow::time},
        {"seq", &db::PositionRow::seq}};
    return fields;
}

// Two independent flags: balance and realised_pnl can each be absent while the other is present,
// whereas equity has no flag and is stored as given.
const Fields<db::AccountRow>& account_fields() {
    static const Fields<db::AccountRow> fields = {
        {"seq", &db::AccountRow::seq},
        {"time", &db::AccountRow::time},
        {"equity", &db::AccountRow::equity},
        {"has_balance", &db::AccountRow::has_balance},
        {"balance", &db::AccountRow::balance},
        {"has_realised_pnl", &db::AccountRow::has_realised_pnl},
        {"realised_pnl", &db::AccountRow::realised_pnl}};
    return fields;
}

const Fields<db::LogRow>& log_fields() {
    static const Fields<db::LogRow> fields = {{"seq", &db::LogRow::seq},
                                              {"time", &db::LogRow::time},
                                              {"level", &db::LogRow::level},
                                              {"message", &db::LogRow::message}};
    return fields;
}

// The single has_price flag covers six columns, first, last, min, max, first_time and last_time.
// Store::write binds all six under it, so a symbol has the whole group or none of it.
const Fields<db::SymbolRow>& symbol_fields() {
    static const Fields<db::SymbolRow> fields = {{"symbol", &db::SymbolRow::symbol},
                                                 {"ordinal", &db::SymbolRow::ordinal},
                                                 {"updates", &db::SymbolRow::updates},
                                                 {"updated_at", &db::SymbolRow::updated_at},
                                                 {"has_price", &db::SymbolRow::has_price},
                                                 {"first", &db::SymbolRow::first},
                                                 {"last", &db::SymbolRow::last},
                                                 {"min", &db::SymbolRow::min},
                                                 {"max", &db::SymbolRow::max},
                                                 {"first_time", &db::SymbolRow::first_time},
                                                 {"last_time", &db::SymbolRow::last_time},
                                                 {"latest_json", &db::SymbolRow::latest_json}};
    return fields;
}

const Fields<db::PnlRow>& pnl_fields() {
    static const Fields<db::PnlRow> fields = {{"symbol", &db::PnlRow::symbol},
                                              {"qty", &db::PnlRow::qty},
                                              {"avg_cost", &db::PnlRow::avg_cost},
                                              {"realised", &db::PnlRow::realised},
                                              {"fees", &db::PnlRow::fees},
                                              {"volume", &db::PnlRow::volume},
                                              {"notional", &db::PnlRow::notional},
                                              {"trades", &db::PnlRow::trades},
                                              {"round_trips", &db::PnlRow::round_trips},
                                              {"wins", &db::PnlRow::wins},
                                              {"trip_realised", &db::PnlRow::trip_realised},
                                              {"has_last_fill", &db::PnlRow::has_last_fill},
                                              {"last_fill_price", &db::PnlRow::last_fill_price}};
    return fields;
}

const Fields<db::DailyRow>& daily_fields() {
    static const Fields<db::DailyRow> fields = {
        {"day", &db::DailyRow::day},
        {"realised", &db::DailyRow::realised},
        {"has_equity_close", &db::DailyRow::has_equity_close},
        {"equity_close", &db::DailyRow::equity_close},
        {"pnl", &db::DailyRow::pnl}};
    return fields;
}

// Store::write adds its own "last_seq" entry after these rows, so that key is not one a caller can
// set through this table.
const Fields<db::MetaRow>& meta_fields() {
    static const Fields<db::MetaRow> fields = {{"key", &db::MetaRow::key},
                                               {"value", &db::MetaRow::value}};
    return fields;
}

// Used for output only: batch_from takes no "runs" table, because the row for a run comes from
// claiming it and from the update at the end of Store::write.
const Fields<StoredRun>& run_fields() {
    static const Fields<StoredRun> fields = {{"run", &StoredRun::run},
                                             {"started_at", &StoredRun::started_at},
                                             {"has_ended_at", &StoredRun::has_ended_at},
                                             {"ended_at", &StoredRun::ended_at},
                                             {"last_seen_at", &StoredRun::last_seen_at},
                                             {"first_seq", &StoredRun::first_seq},
                                             {"last_seq", &StoredRun::last_seq},
                                             {"published", &StoredRun::published},
                                             {"clean", &StoredRun::clean}};
    return fields;
}

// -- Python dict -> row ---------------------------------------------------------------

template <typename Row>
bool read_field(PyObject* dict, const Field<Row>& field, Row& row) {
    // Columns are looked up by name, so keys in the dict that the table does not list are ignored.
    // This lookup reports a missing key as null without raising, hence the KeyError set by hand
    // below.
    PyObject* value = PyDict_GetItemString(dict, field.name);  // borrowed
    if (value == nullptr) {
        PyErr_Format(PyExc_KeyError, "a row has no '%s'", field.name);
        return false;
    }
    // The lambda is compiled once for each member type in the variant, and every instance writes
    // straight into the row through its member pointer.
    return std::visit(
        [&](auto member) {
            using Value = std::remove_cvref_t<decltype(row.*member)>;
            if constexpr (std::is_same_v<Value, double>) {
                // Python ints pass too, so 3 becomes 3.0. A failed conversion returns -1.0, which
                // is also a legitimate value, so the result alone cannot show an error; the check
                // at the end of the lambda does that.
                row.*member = PyFloat_AsDouble(value);
            } else if constexpr (std::is_same_v<Value, bool>) {
                // Truthiness is what counts, not the type: 0, None and an empty string all read as
                // false. A negative result means that evaluating the object raised.
                int truth = PyObject_IsTrue(value);
                if (truth < 0) return false;
                row.*member = truth != 0;
            } else if constexpr (std::is_same_v<Value, std::string>) {
                // The length is taken along with the pointer so that text containing a NUL
                // character is kept whole. The buffer belongs to the Python string, so it is
                // copied into the row. Anything but a str fails here, as does a str with lone
                // surrogates, which has no UTF-8 form.
                Py_ssize_t size = 0;
                const char* text = PyUnicode_AsUTF8AndSize(value, &size);
                if (text == nullptr) return false;
                row.*member = std::string(text, static_cast<std::size_t>(size));
            } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                // -1 is both a valid value and the error result, as with the doubles. An int
                // outside the signed 64-bit range, such as 2**63, raises OverflowError.
                row.*member = PyLong_AsLongLong(value);
            } else {
                // Negative ints raise OverflowError instead of wrapping round to a huge sequence
                // number or count.
                row.*member = PyLong_AsUnsignedLongLong(value);
            }
            // One check covers the numeric branches. It reads the interpreter's global error
            // state, so it works only if no error was pending when the field was reached; that is
            // why each caller stops at the first false.
            return !PyErr_Occurred();
        },
        field.member);
}

// Appends one Row for each dict in rows[table]. A table that is not there counts as success and
// leaves out untouched, so a caller passes only the tables it needs. On failure out keeps the rows
// converted so far, the last one perhaps half filled; store_rows then returns without using the
// batch.
template <typename Row>
bool read_rows(PyObject* rows, const char* table, const Fields<Row>& fields,
               std::vector<Row>& out) {
    PyObject* list = PyDict_GetItemString(rows, table);  // borrowed
    if (list == nullptr) return true;
    // Lists and tuples are used as they are and other iterables are copied into a list. The
    // message replaces the TypeError for something that cannot be iterated. A lone dict gets past
    // this point, since iterating it yields its keys, and is then caught by the dict check on the
    // items.
    Ref items = Ref::steal(PySequence_Fast(list, "rows must be a list of dicts"));
    if (!items) return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyDict_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "rows must be a list of dicts");
            return false;
        }
        // The row is added first and filled in place. The reference stays valid because nothing
        // else is appended to out until this row is finished.
        Row& row = out.emplace_back();
        for (const Field<Row>& field : fields)
            if (!read_field(item, field, row)) return false;
    }
    return true;
}

// -- row -> Python dict ---------------------------------------------------------------

template <typename Row>
Ref row_object(const Row& row, const Fields<Row>& fields) {
    // Goes through the same field table as read_field, in the other direction. An empty Ref means
    // failure, with the Python error already set.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return dict;
    for (const Field<Row>& field : fields) {
        Ref value = std::visit(
            [&](auto member) {
                using Value = std::remove_cvref_t<decltype(row.*member)>;
                const Value& v = row.*member;
                if constexpr (std::is_same_v<Value, double>) {
                    return Ref::steal(PyFloat_FromDouble(v));
                } else if constexpr (std::is_same_v<Value, bool>) {
                    // True and False are shared objects that already exist, so they are borrowed,
                    // while the other branches take over the new reference their constructor
                    // returns.
                    return Ref::borrow(v ? Py_True : Py_False);
                } else if constexpr (std::is_same_v<Value, std::string>) {
                    // With "replace", bytes that are not valid UTF-8 turn into U+FFFD instead of
                    // raising, so one damaged text does not prevent the rest from being returned.
                    return Ref::steal(PyUnicode_DecodeUTF8(
                        v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
                } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                    return Ref::steal(PyLong_FromLongLong(v));
                } else {
                    return Ref::steal(PyLong_FromUnsignedLongLong(v));
                }
            },
            field.member);
        // The dict takes its own reference to the value, so the local Ref still has to drop its
        // own at the end of each pass. The same holds for the list appends below.
        if (!value || PyDict_SetItemString(dict.get(), field.name, value.get()) < 0) return Ref();
    }
    return dict;
}

// A table without rows still gets its key, with an empty list, so callers can index the result
// without testing for the key first.
template <typename Row>
bool add_rows(PyObject* out, const char* table, const std::vector<Row>& rows,
              const Fields<Row>& fields) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return false;
    for (const Row& row : rows) {
        Ref item = row_object(row, fields);
        if (!item || PyList_Append(list.get(), item.get()) < 0) return false;
    }
    return PyDict_SetItemString(out, table, list.get()) == 0;
}

// Events come back as (seq, published_at, json) tuples, not as dicts, and the JSON stays unparsed
// text. Unlike row_object, the "s#" format decodes strictly, so invalid UTF-8 in a payload raises
// and the whole call fails.
bool add_events(PyObject* out, const std::vector<StoredEvent>& events) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return false;
    for (const StoredEvent& event : events) {
        // Py_BuildValue is variadic and converts nothing by itself: "K" reads an unsigned long
        // long and "s#" a pointer followed by a Py_ssize_t. The casts make the arguments match
        // those widths.
        Ref item = Ref::steal(Py_BuildValue("(Kds#)", static_cast<unsigned long long>(event.seq),
                                            event.published_at, event.json.data(),
                                            static_cast<Py_ssize_t>(event.json.size())));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return false;
    }
    return PyDict_SetItemString(out, "events", list.get()) == 0;
}

PyObject* session_object(const StoredSession& session) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    Ref last = Ref::steal(PyLong_FromUnsignedLongLong(session.last_seq));
    if (!last || PyDict_SetItemString(out.get(), "last_seq", last.get()) < 0) return nullptr;
    PyObject* dict = out.get();
    // The chain stops at the first failure, so no further Python objects are built while an error
    // is pending. The half-built dict is then released by its Ref.
    if (!add_rows(dict, "runs", session.runs, run_fields()) || !add_events(dict, session.events) ||
        !add_rows(dict, "candles", session.candles, candle_fields()) ||
        !add_rows(dict, "trades", session.trades, trade_fields()) ||
        !add_rows(dict, "positions", session.positions, position_fields()) ||
        !add_rows(dict, "account", session.account, account_fields()) ||
        !add_rows(dict, "logs", session.logs, log_fields()) ||
        !add_rows(dict, "symbols", session.symbols, symbol_fields()) ||
        !add_rows(dict, "pnl", session.pnl, pnl_fields()) ||
        !add_rows(dict, "daily", session.daily, daily_fields()) ||
        !add_rows(dict, "meta", session.meta, meta_fields()))
        return nullptr;
    // Gives the only owned reference to the caller; without the release, the Ref would free the
    // dict on the way out.
    return out.release();
}

// Fills the batch from the tables it knows and ignores other keys, "events" and "runs" among them.
// False means a Python error is set and the batch may be partly filled.
bool batch_from(PyObject* rows, StoreBatch& batch) {
    if (!PyDict_Check(rows)) {
        PyErr_SetString(PyExc_TypeError, "rows must be a dict of lists");
        return false;
    }
    // This entry is a list of plain symbol strings, not of dicts, so it cannot go through
    // read_rows.
    PyObject* removed = PyDict_GetItemString(rows, "positions_removed");  // borrowed
    if (removed != nullptr) {
        Ref items = Ref::steal(PySequence_Fast(removed, "positions_removed must be a list"));
        if (!items) return false;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            const char* symbol = PyUnicode_AsUTF8(PySequence_Fast_GET_ITEM(items.get(), i));
            if (symbol == nullptr) return false;
            batch.positions_removed.emplace_back(symbol);
        }
    }
    return read_rows(rows, "candles", candle_fields(), batch.candles) &&
           read_rows(rows, "trades", trade_fields(), batch.trades) &&
           read_rows(rows, "positions", position_fields(), batch.positions) &&
           read_rows(rows, "account", account_fields(), batch.account) &&
           read_rows(rows, "logs", log_fields(), batch.logs) &&
           read_rows(rows, "symbols", symbol_fields(), batch.symbols) &&
           read_rows(rows, "pnl", pnl_fields(), batch.pnl) &&
           read_rows(rows, "daily", daily_fields(), batch.daily) &&
           read_rows(rows, "meta", meta_fields(), batch.meta);
}

}  // namespace

// With rows left out or None, the call only reads what the database holds. Otherwise it reads,
// claims a run, writes the batch as that run's last one and reads again. The arguments are
// borrowed from the interpreter.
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
        // The rows are converted before the store is opened, so malformed input raises without
        // touching the database.
        if (rows != Py_None && !batch_from(rows, batch)) return nullptr;
        std::string warning;
        std::unique_ptr<Store> store = Store::open(settings, true, warning);
        if (!store) {
            PyErr_SetString(PyExc_RuntimeError, warning.c_str());
            return nullptr;
        }
        StoredSession session;
        // This first read is needed even when rows are to be written: the new run's number and the
        // last sequence number both come from it.
        int code = store->read_session({}, session);
        if (code == SQLITE_OK && rows != Py_None) {
            // The new run gets the highest stored number plus one: stored runs 1, 2 and 5 give 6,
            // and an empty database gives 1. Taking the maximum makes the order of the runs
            // irrelevant.
            std::int64_t run = 1;
            for (const StoredRun& earlier : session.runs) run = std::max(run, earlier.run + 1);
            std::string refusal;
            // The claim has to come before the write, whose final statement updates a row in runs
            // and does not insert one. If the last stored sequence number is 40, the run is
            // claimed from 41.
            code = store->claim_run(run, wall_clock(), session.last_seq + 1, false,
                                    session.last_seq, refusal);
            // The batch carries no events, so the stored last sequence number is passed on
            // unchanged. Store::write records batch.last_seq each time, so leaving it unset would
            // lose the number.
            batch.last_seq = session.last_seq;
            batch.at = wall_clock();
            // Makes the write also fill the run's ended_at from batch.at and set its clean flag,
            // since no later batch follows for this run.
            batch.run_ended = true;
            // Each step runs only if the one before succeeded, so code still holds the first
            // failure when it is turned into a message below. The second read makes the result
            // come from the file and not from the batch.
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
