// The session summary's plain rows (session/rows.hpp) as Python dicts and
// back, for _stream.Aggregator's take_changes(), dump() and restore(): each
// row is a dict of its table's dict fields (session/row_tables.hpp,
// record_tables.hpp), under their names, in table order. Tests read the
// change tracking and the restore path through these.
#include "stream/python/row_dicts.hpp"

#include <iterator>

#include "core/ref.hpp"
#include "stream/session/record_tables.hpp"

namespace velmaris::stream {

namespace {

// Converts a change set to nested Python dicts and lists and back, driven by the field tables, so
// that a plain row needs no code of its own. Outwards, the list builders call dict_of for each
// row, which writes each dict field through value_of; inwards, take_list appends an empty row and
// take_fields fills it through take_field. Parts that the tables do not cover, such as series, a
// candle's symbol and timeframe, and a trade's id kind, are added by small lambdas in the two
// public functions. Failure travels as nullptr or false with a Python exception set, and stops the
// work at once.
template <typename Row, typename Context, std::size_t N>
fields::Table<Row, Context> table_of(const fields::Field<Row, Context> (&table)[N]) {
    return table;
}

// A derived dict field is written from its value, which for these rows needs
// a context the dicts do not carry: their tables must not derive a dict key.
template <typename Row, typename Context, std::size_t N>
constexpr bool derives_no_key(const fields::Field<Row, Context> (&table)[N]) {
    for (const auto& field : table)
        if ((field.places & fields::kDict) != 0 && field.is_derived) return false;
    return true;
}
// Without these checks such a field would still compile: value_of calls derive only for tables
// without a context, and would otherwise write the plain member, or None where the field has no
// member.
static_assert(derives_no_key(tables::kPosition));
static_assert(derives_no_key(tables::kPnl));
static_assert(derives_no_key(tables::kDaily));

// Table names are string literals, so their views end in a NUL.
template <typename Field>
const char* name_of(const Field& field) {
    return field.name.data();
}

// Indexed by the numeric value of TradeRow::Id in both directions, so the order here must follow
// that enum, and the loop bound in change_set_from_python must follow the count.
constexpr const char* kIdKinds[] = {"none", "text", "number"};

// Bytes that are not valid UTF-8 become replacement characters instead of raising, so such text
// does not come back byte for byte.
PyObject* text_of(const std::string& text) {
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Takes over the reference to value whether or not it succeeds, and accepts nullptr as a sign that
// building the value failed. Callers can therefore pass a builder's result straight in and test
// only this return value. The dict takes a reference of its own, and owned drops the one passed
// in.
bool put(PyObject* dict, const char* name, PyObject* value) {
    Ref owned = Ref::steal(value);
    return owned && PyDict_SetItemString(dict, name, owned.get()) == 0;
}

// Picks the Python type from the member's C++ type at compile time and returns a new reference. A
// field with no member (monostate) gives None; whatever is not a bool, double, string or signed
// 64-bit integer is written as an unsigned integer.
template <typename Row>
PyObject* member_of(const fields::Member<Row>& member, const Row& row) {
    return std::visit(
        [&](auto pointer) -> PyObject* {
            if constexpr (std::is_same_v<decltype(pointer), std::monostate>) {
                return Py_NewRef(Py_None);
            } else {
                const auto& value = row.*pointer;
                using Value = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<Value, bool>) {
                    return PyBool_FromLong(value);
                } else if constexpr (std::is_same_v<Value, double>) {
                    return PyFloat_FromDouble(value);
                } else if constexpr (std::is_same_v<Value, std::string>) {
                    return text_of(value);
                } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                    return PyLong_FromLongLong(value);
                } else {
                    return PyLong_FromUnsignedLongLong(value);
                }
            }
        },
        member);
}

// A derived value takes precedence over the member, but only for tables without a context, since
// only there can derive be called with an empty one. A derived value that is not present becomes
// None.
template <typename Row, typename Context>
PyObject* value_of(const fields::Field<Row, Context>& field, const Row& row) {
    if constexpr (std::is_same_v<Context, fields::NoContext>) {
        if (field.derive != nullptr) {
            const fields::Derived value = field.derive(row, {});
            if (!value.present) return Py_NewRef(Py_None);
            if (field.type == fields::Type::label)
                return PyUnicode_FromStringAndSize(value.label.data(),
                                                   static_cast<Py_ssize_t>(value.label.size()));
            // Derived numbers arrive as doubles, and this cuts off any fraction: 3.0 gives 3, and
            // 3.9 would too. NaN and infinity raise an exception.
            if (field.type == fields::Type::integer) return PyLong_FromDouble(value.number);
            return PyFloat_FromDouble(value.number);
        }
    }
    return member_of(field.member, row);
}

// Fields not marked for dicts are passed over before their value is built. A failure leaves the
// earlier fields in the dict, so the caller has to discard it, as dict_of does by letting its Ref
// go.
template <typename Row, typename Context>
bool put_fields(PyObject* dict, const Row& row, fields::Table<Row, Context> table) {
    for (const auto& field : table)
        if (field.in(fields::kDict) && !put(dict, name_of(field), value_of(field, row)))
            return false;
    return true;
}

template <typename Row, typename Context>
PyObject* dict_of(const Row& row, fields::Table<Row, Context> table) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !put_fields(dict.get(), row, table)) return nullptr;
    return dict.release();
}

// The list is created at full length with empty slots, each of which takes over the reference to
// its pair. If a pair cannot be built, the Ref frees the list, which copes with slots still empty.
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

// The N format hands the new points list over to the dict without adding a reference. If points_of
// returned nullptr, Py_BuildValue fails too and keeps the exception already set.
PyObject* series_of(const SeriesState& series) {
    return Py_BuildValue("{sKsKsN}", "stride", static_cast<unsigned long long>(series.stride),
                         "skipped", static_cast<unsigned long long>(series.skipped), "points",
                         points_of(series.points));
}

// convert must return a new reference, which the list takes over, or nullptr with an exception
// set.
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

// Wraps dict_of as a converter of one argument for list_of, for rows whose table covers everything
// they need.
template <typename Row, typename Context>
auto plain(fields::Table<Row, Context> table) {
    return [table](const Row& row) { return dict_of(row, table); };
}

// -- back from Python -------------------------------------------------------------

PyObject* item_of(PyObject* dict, const char* name) {
    // Checked here because callers pass in values straight from Python, and PyDict_GetItemString
    // hides its errors: without the check, a row of another type would be reported as lacking a
    // key.
    if (!PyDict_Check(dict)) {
        PyErr_Format(PyExc_TypeError, "a row must be a dict, not %.100s", Py_TYPE(dict)->tp_name);
        return nullptr;
    }
    // The result stays valid only as long as the dict holds it, so callers must neither release it
    // nor keep it beyond the dict.
    PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
    if (value == nullptr) PyErr_Format(PyExc_KeyError, "a row lacks %s", name);
    return value;
}

// Fills the member of one dict field (a derived one's too) from its value.
template <typename Row, typename Context>
bool take_field(PyObject* value, const fields::Field<Row, Context>& field, Row& row) {
    // The member's type decides which conversion applies. A field without a member accepts any
    // value and stores nothing.
    return std::visit(
        [&](auto member) -> bool {
            if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
                using Value = std::remove_cvref_t<decltype(row.*member)>;
                if constexpr (std::is_same_v<Value, bool>) {
                    // Only True and False pass; the integers 0 and 1 are refused, although the
                    // numeric fields below do accept a bool.
                    if (!PyBool_Check(value)) {
                        PyErr_Format(PyExc_TypeError, "%s must be a bool", name_of(field));
                        return false;
                    }
                    row.*member = value == Py_True;
                } else if constexpr (std::is_same_v<Value, double>) {
                    // Integers are accepted as well. A failed conversion returns -1.0, which is
                    // also a valid value, so the error is detected by the PyErr_Occurred test at
                    // the end.
                    row.*member = PyFloat_AsDouble(value);
                } else if constexpr (std::is_same_v<Value, std::string>) {
                    // The explicit size keeps NUL characters inside the text, and assign copies it
                    // because the buffer belongs to the Python string.
                    Py_ssize_t size;
                    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
                    if (text == nullptr) return false;
                    (row.*member).assign(text, static_cast<std::size_t>(size));
                } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                    row.*member = PyLong_AsLongLong(value);
                } else {
                    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
                    // Catches values too large for a narrower member: with 32 bits, 4294967296 is
                    // cut to 0, which differs from number, so OverflowError is raised. The
                    // PyErr_Occurred test comes first so that the error of a failed conversion,
                    // for a negative number say, is not replaced.
                    row.*member = static_cast<Value>(number);
                    if (!PyErr_Occurred() && number != static_cast<Value>(number))
                        PyErr_Format(PyExc_OverflowError, "%s is too large", name_of(field));
                }
            }
            // Relies on no exception being pending on entry, as an earlier one would be taken for
            // a failure of this field.
            return !PyErr_Occurred();
        },
        field.member);
}

// Every dict field of the table must be present, while keys the table does not know are ignored.
// On failure the row keeps the fields read so far.
template <typename Row, typename Context>
bool take_fields(PyObject* dict, Row& row, fields::Table<Row, Context> table) {
    for (const auto& field : table) {
        if (!field.in(fields::kDict)) continue;
        PyObject* value = item_of(dict, name_of(field));
        if (value == nullptr || !take_field(value, field, row)) return false;
    }
    return true;
}

bool take_points(PyObject* list, std::vector<Point>& points) {
    // Gives back a list or tuple as it is and copies any other iterable into a list; the Ref keeps
    // the items alive while they are read.
    Ref items = Ref::steal(PySequence_Fast(list, "points must be a sequence of (time, value)"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    points.clear();
    for (Py_ssize_t i = 0; i < count; ++i) {
        Point point;
        // Each point has to be a tuple of exactly two numbers, as points_of writes it; a two-item
        // list is refused.
        if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "dd", &point.time,
                              &point.value))
            return false;
        points.push_back(point);
    }
    return true;
}

bool take_series(PyObject* dict, SeriesState& series) {
    // Each lookup runs only if the one before it succeeded, so the first missing key is the one
    // reported, and one test of points covers all three.
    PyObject* stride = item_of(dict, "stride");
    PyObject* skipped = stride ? item_of(dict, "skipped") : nullptr;
    PyObject* points = skipped ? item_of(dict, "points") : nullptr;
    if (points == nullptr) return false;
    series.stride = PyLong_AsUnsignedLongLong(stride);
    series.skipped = PyLong_AsUnsignedLongLong(skipped);
    // Both conversions signal failure through the exception, which must be checked before
    // take_points makes further Python calls.
    return !PyErr_Occurred() && take_points(points, series.points);
}

// Replaces the contents of rows with the list found under name. Each row is appended first and
// then filled in place, so after a failure the last row may be incomplete and the caller must not
// use the vector.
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

// The counterpart of plain: wraps take_fields as a converter for take_list.
template <typename Row, typename Context>
auto plain_back(fields::Table<Row, Context> table) {
    return [table](PyObject* dict, Row& row) { return take_fields(dict, row, table); };
}

}  // namespace

PyObject* change_set_to_python(const ChangeSet& rows) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // None stands for a change set without a session row, which change_set_from_python tells apart
    // from a dict.
    Ref session = Ref::borrow(Py_None);
    if (rows.has_session) {
        session = Ref::steal(dict_of(rows.session, table_of(tables::kSession)));
        if (!session) return nullptr;
        // The key is written only when the series is there, so a reader must look at
        // has_equity_series before asking for it.
        if (rows.session.has_equity_series &&
            !put(session.get(), "equity_series", series_of(rows.session.equity_series)))
            return nullptr;
    }
    // Both series and recent are written even when has_series is false; the way back then ignores
    // them.
    const auto symbol = [](const SymbolRow& row) -> PyObject* {
        Ref item = Ref::steal(dict_of(row, table_of(tables::kSymbol)));
        if (!item || !put(item.get(), "series", series_of(row.series)) ||
            !put(item.get(), "recent", points_of(row.recent)))
            return nullptr;
        return item.release();
    };
    // A candle row wraps a Candle together with its symbol and timeframe. The dict is flat, with
    // those two beside the candle's own fields, and the timeframe appears by name, looked up by
    // its enum value.
    const auto candle = [](const CandleRow& row) -> PyObject* {
        Ref item = Ref::steal(dict_of(row.candle, table_of(tables::kCandle)));
        const std::string_view tf = kTimeframeInfo[static_cast<std::size_t>(row.timeframe)].name;
        if (!item || !put(item.get(), "symbol", text_of(row.symbol)) ||
            !put(item.get(), "tf",
                 PyUnicode_FromStringAndSize(tf.data(), static_cast<Py_ssize_t>(tf.size()))))
            return nullptr;
        return item.release();
    };
    const auto trade = [](const TradeRow& row) -> PyObject* {
        Ref item = Ref::steal(dict_of(row, table_of(tables::kTrade)));
        if (!item || !put(item.get(), "id_kind",
                          PyUnicode_FromString(kIdKinds[static_cast<int>(row.id_kind)])))
            return nullptr;
        return item.release();
    };
    // An absent optional becomes None. If building one of these dicts fails, its Ref stays empty,
    // and the put below receives nullptr and stops there.
    Ref account = Ref::steal(rows.account ? dict_of(*rows.account, table_of(tables::kAccount))
                                          : Py_NewRef(Py_None));
    Ref message = Ref::steal(rows.message ? dict_of(*rows.message, table_of(tables::kMessage))
                                          : Py_NewRef(Py_None));
    Ref runs = Ref::steal(rows.runs ? list_of(*rows.runs, plain(table_of(tables::kRun)))
                                    : Py_NewRef(Py_None));
    // The || chain stops at the first failure, so no later list is built with an exception
    // pending. release() passes ownership to put one value at a time; values not yet reached are
    // still freed by their own Ref.
    if (!put(dict.get(), "session", session.release()) ||
        !put(dict.get(), "account", account.release()) ||
        !put(dict.get(), "message", message.release()) ||
        !put(dict.get(), "runs", runs.release()) ||
        !put(dict.get(), "symbols", list_of(rows.symbols, symbol)) ||
        !put(dict.get(), "positions",
             list_of(rows.positions, plain(table_of(tables::kPosition)))) ||
        !put(dict.get(), "pnl", list_of(rows.pnl, plain(table_of(tables::kPnl)))) ||
        !put(dict.get(), "daily", list_of(rows.daily, plain(table_of(tables::kDaily)))) ||
        !put(dict.get(), "candles", list_of(rows.candles, candle)) ||
        !put(dict.get(), "trades", list_of(rows.trades, trade)) ||
        !put(dict.get(), "logs", list_of(rows.logs, plain(table_of(tables::kLog)))) ||
        !put(dict.get(), "equity", list_of(rows.equity, plain(table_of(tables::kAccount)))))
        return nullptr;
    // These counts go out only: change_set_from_python does not read them back.
    for (const auto& [name, count] : {std::pair{"lost_trades", rows.lost_trades},
                                      {"lost_logs", rows.lost_logs},
                                      {"lost_equity", rows.lost_equity}})
        if (!put(dict.get(), name, PyLong_FromUnsignedLongLong(count))) return nullptr;
    return dict.release();
}

bool change_set_from_python(PyObject* dict, ChangeSet& rows) {
    // Clearing first keeps rows of an earlier use from mixing with the new ones. After a failure
    // rows holds whatever was read up to then, so callers should drop it.
    rows.clear();
    PyObject* session = item_of(dict, "session");
    if (session == nullptr) return false;
    if (session != Py_None) {
        rows.has_session = true;
        if (!take_fields(session, rows.session, table_of(tables::kSession))) return false;
        // Tested after take_fields, which can set the flag from the dict. Without the flag the
        // equity_series key may be missing.
        if (rows.session.has_equity_series) {
            PyObject* series = item_of(session, "equity_series");
            if (series == nullptr || !take_series(series, rows.session.equity_series)) return false;
        }
    }
    const auto symbol = [](PyObject* item, SymbolRow& row) {
        if (!take_fields(item, row, table_of(tables::kSymbol))) return false;
        // A row without a series is complete here, so its dict needs neither series nor recent.
        if (!row.has_series) return true;
        PyObject* series = item_of(item, "series");
        PyObject* recent = series ? item_of(item, "recent") : nullptr;
        return recent != nullptr && take_series(series, row.series) &&
               take_points(recent, row.recent);
    };
    const auto candle = [](PyObject* item, CandleRow& row) {
        if (!take_fields(item, row.candle, table_of(tables::kCandle))) return false;
        PyObject* symbol = item_of(item, "symbol");
        PyObject* tf = symbol ? item_of(item, "tf") : nullptr;
        // name and text point into strings held by the dict, which is why the symbol is copied
        // into the row. The chained tests leave text null if any of the four steps failed.
        const char* name = tf ? PyUnicode_AsUTF8(tf) : nullptr;
        const char* text = name ? PyUnicode_AsUTF8(symbol) : nullptr;
        if (text == nullptr) return false;
        row.symbol = text;
        // Stores the timeframe in the row when the name is known. A false result brings no Python
        // exception, so one is set here.
        if (!timeframe_named(name, row.timeframe)) {
            PyErr_Format(PyExc_ValueError, "unknown timeframe %s", name);
            return false;
        }
        return true;
    };
    const auto trade = [](PyObject* item, TradeRow& row) {
        if (!take_fields(item, row, table_of(tables::kTrade))) return false;
        PyObject* kind = item_of(item, "id_kind");
        const char* name = kind ? PyUnicode_AsUTF8(kind) : nullptr;
        if (name == nullptr) return false;
        // The position in kIdKinds is the enum value: "number" is found at index 2 and becomes the
        // Id with value 2.
        for (int i = 0; i < 3; ++i)
            if (std::string_view(name) == kIdKinds[i]) row.id_kind = static_cast<TradeRow::Id>(i);
        return true;
    };
    if (!take_list(dict, "symbols", rows.symbols, symbol) ||
        !take_list(dict, "positions", rows.positions, plain_back(table_of(tables::kPosition))) ||
        !take_list(dict, "pnl", rows.pnl, plain_back(table_of(tables::kPnl))) ||
        !take_list(dict, "daily", rows.daily, plain_back(table_of(tables::kDaily))) ||
        !take_list(dict, "candles", rows.candles, candle) ||
        !take_list(dict, "trades", rows.trades, trade) ||
        !take_list(dict, "logs", rows.logs, plain_back(table_of(tables::kLog))) ||
        !take_list(dict, "equity", rows.equity, plain_back(table_of(tables::kAccount))))
        return false;
    // The three keys must be present even when their value is None; a missing one raises KeyError.
    PyObject* account = item_of(dict, "account");
    PyObject* message = account ? item_of(dict, "message") : nullptr;
    PyObject* runs = message ? item_of(dict, "runs") : nullptr;
    if (runs == nullptr) return false;
    // emplace runs only for a value other than None, so the optional stays empty for None,
    // mirroring change_set_to_python.
    if (account != Py_None &&
        !take_fields(account, rows.account.emplace(), table_of(tables::kAccount)))
        return false;
    if (message != Py_None &&
        !take_fields(message, rows.message.emplace(), table_of(tables::kMessage)))
        return false;
    if (runs != Py_None) {
        // take_list looks its list up by name in a dict, so the runs are wrapped in a small one,
        // which holds its own reference to them. An empty list still fills the optional, with an
        // empty vector, and so stays distinct from None.
        Ref holder = Ref::steal(Py_BuildValue("{sO}", "runs", runs));
        if (!holder || !take_list(holder.get(), "runs", rows.runs.emplace(),
                                  plain_back(table_of(tables::kRun))))
            return false;
    }
    return true;
}

}  // namespace velmaris::stream
