// How a row of the session is declared: one table of fields per row type
// (row_tables.hpp), each field with its name, its member (or the value it
// derives), its type, unit, whether it may be absent and one line of
// documentation, and the places it appears in. Every writer and reader of a
// row walks its table: the summary JSON and its deltas (row_json.hpp), the
// Python dicts, the database's columns and statements, the CSV exports, the
// JSON Schema of the documents and the generated documentation tables. A
// field added to a row is one line in its table.
//
// Plain declarations only: no JSON, no SQLite, no Python here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmaris::stream::fields {

// What a value is; each place writes each type its own way.
enum class Type : std::uint8_t {
    integer,   // a count or sequence number: JSON integer, INTEGER, CSV digits
    real,      // a float: JSON number, REAL, CSV plain decimal
    time,      // seconds since the epoch: as `real` (an integer member as
               // `integer`); CSV ISO 8601 UTC
    text,      // UTF-8 text: JSON string, TEXT, CSV text
    flag,      // a bool: JSON boolean, INTEGER 0/1
    json,      // ASCII JSON kept as written (empty when absent): JSON as is, TEXT
    day,       // days since 1970-01-01: "YYYY-MM-DD" in JSON, TEXT and CSV
    trade_id,  // a trade's id: a string, a number as written, or absent
    label,     // one of a few words, derived (JSON only)
};

// The places a field appears in.
enum Place : std::uint8_t {
    kJson = 1,    // the documents and the summary deltas
    kDict = 2,    // the Python dicts of take_changes(), dump() and restore()
    kColumn = 4,  // the session database
    kCsv = 8,     // the CSV exports
};
inline constexpr std::uint8_t kEverywhere = kJson | kDict | kColumn | kCsv;
inline constexpr std::uint8_t kStored = kDict | kColumn;  // state kept, not shown

// A value a field derives from its row (and the row's context) instead of
// reading a member. `present` false writes the field as absent.
struct Derived {
    bool present = true;
    double number = 0;
    std::string_view label = {};
};

struct NoContext {};

template <typename Row>
using Member = std::variant<std::monostate, std::uint64_t Row::*, std::int64_t Row::*,
                            std::uint32_t Row::*, double Row::*, bool Row::*, std::string Row::*>;

template <typename Row, typename Context = NoContext>
struct Field {
    using Derive = Derived (*)(const Row&, const Context&);

    std::string_view name;
    Type type;
    std::uint8_t places;
    Member<Row> member = {};
    // The field is absent when this flag of the row is false.
    bool Row::*present = nullptr;
    // Written instead of the member where given; a reader still fills the member.
    Derive derive = nullptr;
    bool optional = false;  // may be absent (null, NULL, an empty cell)
    std::string_view unit = {};
    std::string_view doc = {};
    std::string_view column = {};   // the database column, when not `name`
    std::string_view choices = {};  // a label's words, "a|b"
    // Whether `derive` and `present` are set, as plain constants: compile-time
    // walkers test these (a function pointer's comparison with null is not a
    // constant expression under every compiler's sanitizers).
    bool is_derived = false;
    bool has_flag = false;

    constexpr std::string_view column_name() const { return column.empty() ? name : column; }
    constexpr bool in(Place place) const { return (places & place) != 0; }

    // A field read from a member.
    static constexpr Field of(std::string_view name, Type type, std::uint8_t places,
                              Member<Row> member, std::string_view unit, std::string_view doc) {
        return Field{name, type, places, member, nullptr, nullptr, false, unit, doc};
    }
    // A field whose value is derived.
    static constexpr Field derived(std::string_view name, Type type, std::uint8_t places,
                                   Derive derive, std::string_view unit, std::string_view doc) {
        Field field{name, type, places, {}, nullptr, derive, false, unit, doc};
        field.is_derived = true;
        return field;
    }
    // Absent when `flag` is false.
    constexpr Field absent_unless(bool Row::*flag) const {
        Field field = *this;
        field.present = flag;
        field.has_flag = true;
        field.optional = true;
        return field;
    }
    // May be absent by its own value (an empty JSON text, a trade without an
    // id, a derived value that says so).
    constexpr Field or_absent() const {
        Field field = *this;
        field.optional = true;
        return field;
    }
    // A derived value whose readers fill `target`.
    constexpr Field reading_into(Member<Row> target) const {
        Field field = *this;
        field.member = target;
        return field;
    }
    constexpr Field in_column(std::string_view name_in_file) const {
        Field field = *this;
        field.column = name_in_file;
        return field;
    }
    constexpr Field one_of(std::string_view words) const {
        Field field = *this;
        field.choices = words;
        return field;
    }
};

template <typename Row, typename Context = NoContext>
using Table = std::span<const Field<Row, Context>>;

// A member's value as a double (integers converted), for derived and
// generic writers.
template <typename Row>
double number_of(const Member<Row>& member, const Row& row) {
    return std::visit(
        [&](auto pointer) -> double {
            if constexpr (std::is_same_v<decltype(pointer), std::monostate>) {
                return 0;
            } else {
                using Value = std::remove_cvref_t<decltype(row.*pointer)>;
                if constexpr (std::is_same_v<Value, std::string>) {
                    return 0;
                } else {
                    return static_cast<double>(row.*pointer);
                }
            }
        },
        member);
}

template <typename Row, typename Context>
bool is_present(const Field<Row, Context>& field, const Row& row) {
    return field.present == nullptr || row.*field.present;
}

}  // namespace velmaris::stream::fields
