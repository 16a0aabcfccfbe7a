// The session summary's plain rows (session/rows.hpp) as Python dicts and
// back, for _stream.Aggregator's take_changes(), dump() and restore(): each
// row is a dict of its struct's fields, under the same names. Tests read the
// change tracking and the restore path through these.
#include "stream/python/row_dicts.hpp"

#include <iterator>

#include "core/ref.hpp"
#include "stream/python/row_fields.hpp"

namespace velmaris::stream {

namespace {

using namespace row_fields;

constexpr const char* kIdKinds[] = {"none", "text", "number"};

PyObject* text_of(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

bool put(PyObject* dict, const char* name, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(dict, name, owned.get()) == 0;
}

template <typename Row>
bool put_fields(PyObject* dict, const Row& row, std::span<const Field<Row>> fields) {
    for (const Field<Row>& field : fields) {
        PyObject* value = std::visit(
            [&](auto member) -> PyObject* {
                using Value = std::remove_cvref_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<Value, bool>) {
                    return PyBool_FromLong(row.*member);
                } else if constexpr (std::is_same_v<Value, double>) {
                    return PyFloat_FromDouble(row.*member);
                } else if constexpr (std::is_same_v<Value, std::string>) {
                    return text_of(row.*member);
                } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                    return PyLong_FromLongLong(row.*member);
                } else {
                    return PyLong_FromUnsignedLongLong(row.*member);
                }
            },
            field.member);
        if (!put(dict, field.name, value)) return false;
    }
    return true;
}

template <typename Row>
PyObject* dict_of(const Row& row, std::span<const Field<Row>> fields) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !put_fields(dict.get(), row, fields)) return nullptr;
    return dict.release();
}

PyObject* points_of(const std::vector<Point>& points) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(points.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < points.size(); ++i) {
        PyObject* pair = Py_BuildValue("(dd)", points[i].time, points[i].value);
        if (pair == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

PyObject* series_of(const SeriesState& series) {
    return Py_BuildValue("{sKsKsN}", "stride", static_cast<unsigned long long>(series.stride),
                         "skipped", static_cast<unsigned long long>(series.skipped), "points",
                         points_of(series.points));
}

template <typename Row, typename Convert>
PyObject* list_of(const std::vector<Row>& rows, Convert&& convert) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        PyObject* item = convert(rows[i]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

template <typename Row>
auto plain(std::span<const Field<Row>> fields) {
    return [fields](const Row& row) { return dict_of(row, fields); };
}

// -- back from Python -------------------------------------------------------------

PyObject* item_of(PyObject* dict, const char* name) {
    if (!PyDict_Check(dict)) {
        PyErr_Format(PyExc_TypeError, "a row must be a dict, not %.100s", Py_TYPE(dict)->tp_name);
        return nullptr;
    }
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    if (value == nullptr) PyErr_Format(PyExc_KeyError, "a row lacks %s", name);
    return value;
}

template <typename Row>
bool take_fields(PyObject* dict, Row& row, std::span<const Field<Row>> fields) {
    for (const Field<Row>& field : fields) {
        PyObject* value = item_of(dict, field.name);
        if (value == nullptr) return false;
        const bool ok = std::visit(
            [&](auto member) -> bool {
                using Value = std::remove_cvref_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<Value, bool>) {
                    if (!PyBool_Check(value)) {
                        PyErr_Format(PyExc_TypeError, "%s must be a bool", field.name);
                        return false;
                    }
                    row.*member = value == Py_True;
                } else if constexpr (std::is_same_v<Value, double>) {
                    row.*member = PyFloat_AsDouble(value);
                } else if constexpr (std::is_same_v<Value, std::string>) {
                    Py_ssize_t size;
                    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
                    if (text == nullptr) return false;
                    (row.*member).assign(text, static_cast<std::size_t>(size));
                } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                    row.*member = PyLong_AsLongLong(value);
                } else {
                    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
                    row.*member = static_cast<Value>(number);
                    if (!PyErr_Occurred() && number != static_cast<Value>(number))
                        PyErr_Format(PyExc_OverflowError, "%s is too large", field.name);
                }
                return !PyErr_Occurred();
            },
            field.member);
        if (!ok) return false;
    }
    return true;
}

bool take_points(PyObject* list, std::vector<Point>& points) {
    Ref items = Ref::steal(PySequence_Fast(list, "points must be a sequence of (time, value)"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    points.clear();
    for (Py_ssize_t i = 0; i < count; ++i) {
        Point point;
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "dd", &point.time,
                              &point.value))
            return false;
        points.push_back(point);
    }
    return true;
}

bool take_series(PyObject* dict, SeriesState& series) {
    PyObject* stride = item_of(dict, "stride");
    PyObject* skipped = stride ? item_of(dict, "skipped") : nullptr;
    PyObject* points = skipped ? item_of(dict, "points") : nullptr;
    if (points == nullptr) return false;
    series.stride = PyLong_AsUnsignedLongLong(stride);
    series.skipped = PyLong_AsUnsignedLongLong(skipped);
    return !PyErr_Occurred() && take_points(points, series.points);
}

template <typename Row, typename Convert>
bool take_list(PyObject* dict, const char* name, std::vector<Row>& rows, Convert&& convert) {
    PyObject* list = item_of(dict, name);
    if (list == nullptr) return false;
    Ref items = Ref::steal(PySequence_Fast(list, "rows must be a list"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    rows.clear();
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!convert(PySequence_Fast_GET_ITEM(items.get(), i), rows.emplace_back())) return false;
    return true;
}

template <typename Row>
auto plain_back(std::span<const Field<Row>> fields) {
    return [fields](PyObject* dict, Row& row) { return take_fields(dict, row, fields); };
}

}  // namespace

PyObject* change_set_to_python(const ChangeSet& rows) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    Ref session = Ref::borrow(Py_None);
    if (rows.has_session) {
        session = Ref::steal(dict_of(rows.session, fields_of(kSessionFields)));
        if (!session) return nullptr;
        if (rows.session.has_equity_series &&
            !put(session.get(), "equity_series", series_of(rows.session.equity_series)))
            return nullptr;
    }
    const auto symbol = [](const SymbolRow& row) -> PyObject* {
        Ref item = Ref::steal(dict_of(row, fields_of(kSymbolFields)));
        if (!item || !put(item.get(), "series", series_of(row.series)) ||
            !put(item.get(), "recent", points_of(row.recent)))
            return nullptr;
        return item.release();
    };
    const auto candle = [](const CandleRow& row) -> PyObject* {
        Ref item = Ref::steal(dict_of(row.candle, fields_of(kCandleFields)));
        const std::string_view tf = kTimeframeInfo[static_cast<std::size_t>(row.timeframe)].name;
        if (!item || !put(item.get(), "symbol", text_of(row.symbol)) ||
            !put(item.get(), "tf",
                 PyUnicode_FromStringAndSize(tf.data(), static_cast<Py_ssize_t>(tf.size()))))
            return nullptr;
        return item.release();
    };
    const auto trade = [](const TradeRow& row) -> PyObject* {
        Ref item = Ref::steal(dict_of(row, fields_of(kTradeFields)));
        if (!item || !put(item.get(), "id_kind",
                          PyUnicode_FromString(kIdKinds[static_cast<int>(row.id_kind)])))
            return nullptr;
        return item.release();
    };
    Ref account = Ref::steal(rows.account ? dict_of(*rows.account, fields_of(kEquityFields))
                                          : Py_NewRef(Py_None));
    Ref message = Ref::steal(rows.message ? dict_of(*rows.message, fields_of(kMessageFields))
                                          : Py_NewRef(Py_None));
    Ref runs = Ref::steal(rows.runs ? list_of(*rows.runs, plain(fields_of(kRunFields)))
                                    : Py_NewRef(Py_None));
    if (!put(dict.get(), "session", session.release()) ||
        !put(dict.get(), "account", account.release()) ||
        !put(dict.get(), "message", message.release()) ||
        !put(dict.get(), "runs", runs.release()) ||
        !put(dict.get(), "symbols", list_of(rows.symbols, symbol)) ||
        !put(dict.get(), "positions", list_of(rows.positions, plain(fields_of(kPositionFields)))) ||
        !put(dict.get(), "pnl", list_of(rows.pnl, plain(fields_of(kPnlFields)))) ||
        !put(dict.get(), "daily", list_of(rows.daily, plain(fields_of(kDailyFields)))) ||
        !put(dict.get(), "candles", list_of(rows.candles, candle)) ||
        !put(dict.get(), "trades", list_of(rows.trades, trade)) ||
        !put(dict.get(), "logs", list_of(rows.logs, plain(fields_of(kLogFields)))) ||
        !put(dict.get(), "equity", list_of(rows.equity, plain(fields_of(kEquityFields)))))
        return nullptr;
    for (const auto& [name, count] : {std::pair{"lost_trades", rows.lost_trades},
                                      {"lost_logs", rows.lost_logs},
                                      {"lost_equity", rows.lost_equity}})
        if (!put(dict.get(), name, PyLong_FromUnsignedLongLong(count))) return nullptr;
    return dict.release();
}

bool change_set_from_python(PyObject* dict, ChangeSet& rows) {
    rows.clear();
    PyObject* session = item_of(dict, "session");
    if (session == nullptr) return false;
    if (session != Py_None) {
        rows.has_session = true;
        if (!take_fields(session, rows.session, fields_of(kSessionFields))) return false;
        if (rows.session.has_equity_series) {
            PyObject* series = item_of(session, "equity_series");
            if (series == nullptr || !take_series(series, rows.session.equity_series)) return false;
        }
    }
    const auto symbol = [](PyObject* item, SymbolRow& row) {
        if (!take_fields(item, row, fields_of(kSymbolFields))) return false;
        if (!row.has_series) return true;
        PyObject* series = item_of(item, "series");
        PyObject* recent = series ? item_of(item, "recent") : nullptr;
        return recent != nullptr && take_series(series, row.series) &&
               take_points(recent, row.recent);
    };
    const auto candle = [](PyObject* item, CandleRow& row) {
        if (!take_fields(item, row.candle, fields_of(kCandleFields))) return false;
        PyObject* symbol = item_of(item, "symbol");
        PyObject* tf = symbol ? item_of(item, "tf") : nullptr;
        const char* name = tf ? PyUnicode_AsUTF8(tf) : nullptr;
        const char* text = name ? PyUnicode_AsUTF8(symbol) : nullptr;
        if (text == nullptr) return false;
        row.symbol = text;
        if (!timeframe_named(name, row.timeframe)) {
            PyErr_Format(PyExc_ValueError, "unknown timeframe %s", name);
            return false;
        }
        return true;
    };
    const auto trade = [](PyObject* item, TradeRow& row) {
        if (!take_fields(item, row, fields_of(kTradeFields))) return false;
        PyObject* kind = item_of(item, "id_kind");
        const char* name = kind ? PyUnicode_AsUTF8(kind) : nullptr;
        if (name == nullptr) return false;
        for (int i = 0; i < 3; ++i)
            if (std::string_view(name) == kIdKinds[i]) row.id_kind = static_cast<TradeRow::Id>(i);
        return true;
    };
    if (!take_list(dict, "symbols", rows.symbols, symbol) ||
        !take_list(dict, "positions", rows.positions, plain_back(fields_of(kPositionFields))) ||
        !take_list(dict, "pnl", rows.pnl, plain_back(fields_of(kPnlFields))) ||
        !take_list(dict, "daily", rows.daily, plain_back(fields_of(kDailyFields))) ||
        !take_list(dict, "candles", rows.candles, candle) ||
        !take_list(dict, "trades", rows.trades, trade) ||
        !take_list(dict, "logs", rows.logs, plain_back(fields_of(kLogFields))) ||
        !take_list(dict, "equity", rows.equity, plain_back(fields_of(kEquityFields))))
        return false;
    PyObject* account = item_of(dict, "account");
    PyObject* message = account ? item_of(dict, "message") : nullptr;
    PyObject* runs = message ? item_of(dict, "runs") : nullptr;
    if (runs == nullptr) return false;
    if (account != Py_None &&
        !take_fields(account, rows.account.emplace(), fields_of(kEquityFields)))
        return false;
    if (message != Py_None &&
        !take_fields(message, rows.message.emplace(), fields_of(kMessageFields)))
        return false;
    if (runs != Py_None) {
        Ref holder = Ref::steal(Py_BuildValue("{sO}", "runs", runs));
        if (!holder || !take_list(holder.get(), "runs", rows.runs.emplace(),
                                  plain_back(fields_of(kRunFields))))
            return false;
    }
    return true;
}

}  // namespace velmaris::stream
