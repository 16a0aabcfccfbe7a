/*
 * Folds each published payload into the running session state that the output methods later write.
 * Aggregator::add reads an object's known members into a Fields record, then matches them against
 * the trade, position, account and log conventions. An accepted trade or position ends there;
 * anything else goes on to the symbol statistics, or becomes the latest plain message if it names
 * no usable symbol. Lists stay bounded by the limits, while the counters keep counting what the
 * lists no longer hold. Payloads must arrive in seq order, because "last" and "latest" mean last
 * added, not greatest time.
 */
#include "stream/aggregate.hpp"

#include <cmath>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace velmaris::stream {

namespace {

// Nesting accepted in a payload; deeper payloads are counted as unreadable.
constexpr int kMaxPayloadDepth = 256;
// Exclusive upper bound. A timestamp in milliseconds, such as 1.7e12, lies above it and so falls
// back to the receive time.
constexpr double kMaxEpochSeconds = 1e11;

using json::Type;
using json::Value;

// Writes `out` only on success, so a caller may pass a field that already holds its default and
// use the result as its "has" flag.
bool finite_number(const Value* value, double& out) {
    if (value == nullptr || value->type != Type::number || !std::isfinite(value->number))
        return false;
    out = value->number;
    return true;
}

// The pointer leads into the Value itself, so it lasts only as long as that Value and its text
// stay unchanged.
const std::string* string_of(const Value* value) {
    return value != nullptr && value->type == Type::string ? &value->text : nullptr;
}

// The ellipsis counts towards the limit: at 16, a text of 20 code points keeps 15 and gains "…".
// `limit` must be at least 1, since `limit - 1` is unsigned and would wrap at 0.
std::string clipped(std::string_view text, std::size_t limit) {
    if (json::code_point_count(text) <= limit) return std::string(text);
    std::string out(json::code_point_prefix(text, limit - 1));
    out += "\xE2\x80\xA6";  // …
    return out;
}

// Changes only the bytes A to Z, whatever the locale. The bytes of multi-byte UTF-8 characters are
// all above that range and pass through unchanged.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Takes JSON text, not a plain string: append_state copies the result into its document without
// quoting, so callers pass only payloads that parsed.
std::string ascii_json(std::string_view json) {
    std::string out;
    json::append_ascii(out, json);
    return out;
}

// The members of a payload this aggregation looks at; a repeated key counts
// by its last occurrence, as JSON.parse in the page has it.
struct Fields {
    // The names double as indexes into both arrays, and `count` sizes them, so it must stay last.
    // A new member also needs its entry in kNames, or take() ignores it.
    enum Name {
        kind,
        symbol,
        price,
        side,
        qty,
        id,
        fee,
        avg_price,
        unrealised_pnl,
        equity,
        balance,
        realised_pnl,
        level,
        message,
        time,
        count
    };
    Value values[count];
    // Tells a missing member from one whose Value merely looks like the default.
    bool present[count] = {};

    const Value* get(Name name) const { return present[name] ? &values[name] : nullptr; }

    void take(std::string_view key, const Value& value) {
        static constexpr std::pair<std::string_view, Name> kNames[] = {
            {"kind", kind},
            {"symbol", symbol},
            {"price", price},
            {"side", side},
            {"qty", qty},
            {"id", id},
            {"fee", fee},
            {"avg_price", avg_price},
            {"unrealised_pnl", unrealised_pnl},
            {"equity", equity},
            {"balance", balance},
            {"realised_pnl", realised_pnl},
            {"level", level},
            {"message", message},
            {"time", time},
        };
        for (const auto& [name, slot] : kNames) {
            if (key == name) {
                values[slot] = value;
                present[slot] = true;
                return;
            }
        }
    }
};

}  // namespace

namespace {

// Falls back to the receive time for a missing, mistyped, unreadable or out-of-range time, so a
// bad time never rejects a payload. For example, -5 gives `received_at`.
double event_time(const Value* time, double received_at) {
    if (time == nullptr) return received_at;
    double seconds;
    if (time->type == Type::number) {
        if (std::isfinite(time->number) && time->number >= 0 && time->number < kMaxEpochSeconds)
            return time->number;
    } else if (time->type == Type::string && parse_time_text(time->text, seconds)) {
        return seconds;
    }
    return received_at;
}

}  // namespace

// Stores one call in `stride_`: at stride 1 every point, at stride 2 every second one. With
// capacity 4, the fourth point triggers thinning, which leaves the first and third and sets the
// stride to 2.
void ThinningSeries::add(Point point) {
    if (++skipped_ < stride_) return;
    skipped_ = 0;
    points_.push_back(point);
    if (points_.size() >= capacity_) {
        // Compacts in place, which works because `kept` never runs ahead of `i`. The constructor
        // makes the capacity even and at least 2, so exactly half remain and the session's first
        // point always survives.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = points_[i];
        points_.resize(kept);
        stride_ *= 2;
    }
}

Aggregator::Aggregator(AggregateLimits limits) : limits_(limits), equity_(limits.equity_points) {}

// Finds or creates the symbol's entry; null once max_symbols are known and this one is new. The
// pointer is good only until the next symbol is added, as the vector may then reallocate; the
// index therefore stores positions, which hold because entries are never removed.
Aggregator::SymbolStats* Aggregator::symbol_stats(const std::string& symbol) {
    const auto found = symbol_index_.find(symbol);
    if (found != symbol_index_.end()) return &symbols_[found->second];
    if (symbols_.size() >= limits_.max_symbols) {
        // Counts refused payloads, not distinct symbols: one unknown symbol sent ten times adds
        // ten.
        ++symbols_dropped_;
        return nullptr;
    }
    symbol_index_.emplace(symbol, symbols_.size());
    symbols_.emplace_back(symbol, limits_.points_per_symbol);
    return &symbols_.back();
}

void Aggregator::add(std::string_view json, std::uint64_t seq, double received_at) {
    // Counted before parsing, so unreadable payloads advance both figures too.
    seq_ = seq;
    ++payloads_;
    Fields fields;
    const std::size_t start = json.find_first_not_of(" \t\r\n");
    // The npos test must come first, since empty or blank text has no character to look at. Valid
    // JSON that is not an object leaves `fields` empty and ends as a plain message.
    const bool is_object = start != std::string_view::npos && json[start] == '{';
    const bool readable =
        is_object
            ? json::read_object(
                  json, [&](std::string_view key, const Value& value) { fields.take(key, value); },
                  kMaxPayloadDepth)
            : json::is_valid(json, kMaxPayloadDepth);
    if (!readable) {
        ++unreadable_;
        // Members read before the error are already stored; without this reset, a truncated
        // payload could still count as a trade or tick.
        fields = Fields{};
    }

    const Value* kind_value = fields.get(Fields::kind);
    const std::string* kind = string_of(kind_value);
    const std::string* symbol = string_of(fields.get(Fields::symbol));
    // An overlong symbol counts as absent, so a trade with 201 code points in its symbol ends as a
    // plain message.
    if (symbol != nullptr && json::code_point_count(*symbol) > kMaxSymbolLength) symbol = nullptr;
    const double time = event_time(fields.get(Fields::time), received_at);

    if (kind != nullptr && symbol != nullptr && *kind == "trade") {
        const std::string* side = string_of(fields.get(Fields::side));
        std::string side_name = side != nullptr ? ascii_lower(*side) : std::string();
        double qty, price;
        // Everything is checked before any state changes, so a trade that fails here reaches the
        // tick code below with nothing half recorded.
        if ((side_name == "buy" || side_name == "sell") &&
            finite_number(fields.get(Fields::qty), qty) &&
            finite_number(fields.get(Fields::price), price)) {
            Trade trade{seq, time, *symbol, std::move(side_name), qty, price, 0.0, false, {}};
            trade.has_fee = finite_number(fields.get(Fields::fee), trade.fee);
            // Kept as JSON text. A number comes from its text rather than its double, which could
            // not hold 9007199254740993 exactly; any other type leaves the id empty.
            const Value* id = fields.get(Fields::id);
            if (id != nullptr && id->type == Type::string) {
                json::append_string(trade.id, clipped(id->text, kMaxSymbolLength));
            } else if (id != nullptr && id->type == Type::number) {
                trade.id = std::string(id->number_text);
            }
            ++trade_count_;
            // With a limit of 0 the size test below would hold for an empty deque, and pop_front
            // on that is undefined.
            if (limits_.trades == 0) return;
            if (trades_.size() >= limits_.trades) trades_.pop_front();
            trades_.push_back(std::move(trade));
            return;
        }
    } else if (kind != nullptr && symbol != nullptr && *kind == "position") {
        double qty, avg_price;
        if (finite_number(fields.get(Fields::qty), qty) &&
            finite_number(fields.get(Fields::avg_price), avg_price)) {
            // A known symbol's position is overwritten in place even when the table is full; only
            // a new symbol can be refused, and that payload then ends here instead of counting as
            // a tick.
            Position* position = nullptr;
            const auto found = position_index_.find(*symbol);
            if (found != position_index_.end()) {
                position = &positions_[found->second];
            } else if (positions_.size() < limits_.max_symbols) {
                position_index_.emplace(*symbol, positions_.size());
                position = &positions_.emplace_back();
                position->symbol = *symbol;
            } else {
                ++symbols_dropped_;
                return;
            }
            position->qty = qty;
            position->avg_price = avg_price;
            // If the member is absent, the previous figure stays in the field, so readers must
            // check the flag first.
            position->has_unrealised_pnl =
                finite_number(fields.get(Fields::unrealised_pnl), position->unrealised_pnl);
            position->time = time;
            position->seq = seq;
            return;
        }
    } else if (kind != nullptr && *kind == "account") {
        double equity;
        if (finite_number(fields.get(Fields::equity), equity)) {
            // Starting afresh keeps a balance or realised figure from an earlier payload from
            // outliving one that omits it. There is no return here: the payload also goes through
            // the symbol or message step below.
            account_ = Account{};
            account_.equity = equity;
            account_.has_balance = finite_number(fields.get(Fields::balance), account_.balance);
            account_.has_realised_pnl =
                finite_number(fields.get(Fields::realised_pnl), account_.realised_pnl);
            account_.time = time;
            account_.seq = seq;
            has_account_ = true;
            equity_.add({time, equity});
        }
    } else if (kind != nullptr && *kind == "log") {
        const std::string* level = string_of(fields.get(Fields::level));
        const std::string* message = string_of(fields.get(Fields::message));
        if (level != nullptr && message != nullptr) {
            std::string lowered = ascii_lower(clipped(*level, kMaxLogLevelLength));
            ++log_lines_by_level_[log_level_index(lowered)];
            // As with trades, the test keeps pop_front away from an empty deque when the limit is
            // 0.
            if (limits_.log_lines > 0) {
                if (logs_.size() >= limits_.log_lines) logs_.pop_front();
                logs_.push_back(
                    {seq, time, std::move(lowered), clipped(*message, kMaxLogMessageLength)});
            }
        }
    }

    // Reached by ticks, by trades and positions that did not fit, and by account or log payloads
    // that name a symbol. When the symbol table is full, the payload is dropped here and does not
    // become the plain message.
    if (symbol != nullptr) {
        SymbolStats* stats = symbol_stats(*symbol);
        if (stats == nullptr) return;
        ++stats->updates;
        stats->updated_at = time;
        // The limit applies to the published bytes, before escaping. A larger tick clears the
        // older text, so `latest` never shows a payload other than the newest.
        stats->latest = json.size() <= kMaxLatestTickBytes ? ascii_json(json) : std::string();
        double price;
        if (finite_number(fields.get(Fields::price), price)) {
            if (!stats->has_price) {
                stats->has_price = true;
                // The first price seeds the minimum and maximum, since comparing with their
                // default 0 would leave the minimum of positive prices at 0.
                stats->first = stats->min = stats->max = price;
                stats->first_time = time;
            }
            stats->last = price;
            stats->last_time = time;
            if (price < stats->min) stats->min = price;
            if (price > stats->max) stats->max = price;
            stats->series.add({time, price});
            if (limits_.recent_points > 0) {
                if (stats->recent.size() >= limits_.recent_points) stats->recent.pop_front();
                stats->recent.push_back({time, price});
            }
        }
        return;
    }

    // Not about a symbol (accounts and log lines included): the latest such
    // payload is shown as it is, unless it is too large or unreadable.
    has_message_ = true;
    message_.seq = seq;
    // The receive time, even if the payload carries a "time" of its own.
    message_.time = received_at;
    message_.bytes = json.size();
    message_.payload =
        readable && json.size() <= kMaxLatestMessageBytes ? ascii_json(json) : std::string();
}

}  // namespace velmaris::stream
