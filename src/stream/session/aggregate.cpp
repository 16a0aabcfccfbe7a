// The session summary taking payloads in: reading the members a convention
// looks at, and updating the rows they feed (and their change marks). Candles
// and the trader's figures have their own files; this one never writes JSON
// for output.
#include "stream/session/aggregate.hpp"

#include <cmath>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace velmaris::stream {

namespace {

// Nesting accepted in a payload; deeper payloads are counted as unreadable.
constexpr int kMaxPayloadDepth = 256;
// The bound is exclusive and applies to numeric times in event_time(). A present-day time in
// milliseconds, such as 1700000000000, lies above it, so that payload gets its receive time
// instead of a date far in the future.
constexpr double kMaxEpochSeconds = 1e11;

using json::Type;
using json::Value;

// On false, `out` is left as it was, so callers must look at the result before reading it. A null
// pointer (an absent member) counts as no number.
bool finite_number(const Value* value, double& out) {
    if (value == nullptr || value->type != Type::number || !std::isfinite(value->number))
        return false;
    out = value->number;
    return true;
}

// The pointer leads into the Value itself, so it holds only as long as the Fields it came from is
// neither changed nor destroyed.
const std::string* string_of(const Value* value) {
    return value != nullptr && value->type == Type::string ? &value->text : nullptr;
}

// The result has at most `limit` code points, the ellipsis included: with a limit of 16, a text of
// 20 becomes its first 15 and the ellipsis. `limit` must be at least 1, as `limit - 1` would wrap
// around at 0.
std::string clipped(std::string_view text, std::size_t limit) {
    if (json::code_point_count(text) <= limit) return std::string(text);
    std::string out(json::code_point_prefix(text, limit - 1));
    out += "\xE2\x80\xA6";  // …
    return out;
}

// Only A to Z change. The bytes of multi-byte UTF-8 characters are outside that range, so such
// text stays intact.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string ascii_json(std::string_view json) {
    std::string out;
    json::append_ascii(out, json);
    return out;
}

// The members of a payload this aggregation looks at; a repeated key counts
// by its last occurrence, as JSON.parse in the page has it.
struct Fields {
    // The enumerators index both `values` and `present`, and `count` must stay last because it
    // sizes them. A new member needs an entry here and one in kNames, or take() ignores it.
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
        volume,
        count
    };
    Value values[count];
    bool present[count] = {};

    // Null stands for an absent member, which finite_number(), string_of() and event_time()
    // accept, so callers need no check of their own.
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
            {"volume", volume},
        };
        for (const auto& [name, slot] : kNames) {
            if (key == name) {
                // Overwriting is what makes the last occurrence win: {"price":1,"price":2} leaves
                // 2.
                values[slot] = value;
                present[slot] = true;
                return;
            }
        }
    }
};

// Falls back to the receive time for an absent member, a number outside [0, kMaxEpochSeconds), a
// text that does not parse, or a value of another type.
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

// Counts values up to the stride and keeps the one that reaches it: with a stride of 4, three are
// skipped and the fourth is stored.
void ThinningSeries::add(Point point) {
    if (++state_.skipped < state_.stride) return;
    state_.skipped = 0;
    std::vector<Point>& points = state_.points;
    points.push_back(point);
    // With a capacity of 4, the points at indices 0 and 2 stay and the stride doubles. The
    // capacity is even, so the point just added sits at an odd index and is among those that go.
    if (points.size() >= capacity_) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points.size(); i += 2) points[kept++] = points[i];
        points.resize(kept);
        state_.stride *= 2;
        ++thinnings_;
    }
}

// The kept limits are raised to at least the shown ones, so the summary can find all the rows it
// may show: trades = 200 with trades_kept = 50 gives 200 kept.
Aggregator::Aggregator(AggregateLimits limits) : limits_(limits), equity_(limits.equity_points) {
    limits_.trades_kept = std::max(limits_.trades_kept, limits_.trades);
    limits_.log_lines_kept = std::max(limits_.log_lines_kept, limits_.log_lines);
}

// Finds or creates the row. The pointer leads into a vector, so it is good only until another
// symbol is added. Null means the table is full, and the drop has already been counted.
Aggregator::SymbolState* Aggregator::symbol_stats(const std::string& symbol) {
    const auto found = symbol_index_.find(symbol);
    if (found != symbol_index_.end()) return &symbols_[found->second];
    // Only new names are refused when the table is full; symbols already in it were returned above
    // and go on updating.
    if (symbols_.size() >= limits_.max_symbols) {
        drop_symbol_payload(symbol);
        return nullptr;
    }
    // The size before the append is the index the new row will get. link() comes after the append
    // because it writes to the row through that index.
    symbol_index_.emplace(symbol, symbols_.size());
    symbols_.emplace_back(symbol, limits_.points_per_symbol);
    link(symbol);
    return &symbols_.back();
}

// Works like symbol_stats() on its own table with its own count, so a symbol can have a position
// without having price statistics.
Aggregator::PositionState* Aggregator::position_state(const std::string& symbol) {
    const auto found = position_index_.find(symbol);
    if (found != position_index_.end()) return &positions_[found->second];
    if (positions_.size() >= limits_.max_symbols) {
        drop_symbol_payload(symbol);
        return nullptr;
    }
    position_index_.emplace(symbol, positions_.size());
    positions_.emplace_back().row.symbol = symbol;
    link(symbol);
    return &positions_.back();
}

// Unlike the two lookups above, this one does not count a drop when the table is full; add_trade()
// does so when it gets null.
Aggregator::PnlState* Aggregator::pnl_state(const std::string& symbol) {
    const auto found = pnl_index_.find(symbol);
    if (found != pnl_index_.end()) return &pnl_[found->second];
    if (pnl_.size() >= limits_.max_symbols) return nullptr;
    pnl_index_.emplace(symbol, pnl_.size());
    pnl_.emplace_back().row.symbol = symbol;
    link(symbol);
    return &pnl_.back();
}

// One counter is per payload, the other per symbol: three payloads of one refused symbol add 3 to
// symbols_dropped and 1 to symbols_not_kept.
void Aggregator::drop_symbol_payload(const std::string& symbol) {
    ++session_.symbols_dropped;
    note_symbol_not_kept(symbol);
}

// A hash, not the name: a bot naming thousands of long symbols costs a few
// bytes each; two names of one hash (at 10,000 names, odds of about 1 in
// 10^11) would count once.
void Aggregator::note_symbol_not_kept(const std::string& symbol) {
    if (not_kept_.size() >= kMaxSymbolsNotKept) return;
    if (not_kept_.insert(std::hash<std::string>{}(symbol)).second) ++session_.symbols_not_kept;
}

// The three tables of one symbol point at each other, so a tick finds the
// position and P&L rows its price moves without a lookup.
void Aggregator::link(const std::string& symbol) {
    // Gives -1 where a table has no row for the symbol, the value users of the links test for
    // before indexing.
    const auto index_in = [&](const auto& map) {
        const auto found = map.find(symbol);
        return found == map.end() ? std::int32_t{-1} : static_cast<std::int32_t>(found->second);
    };
    const std::int32_t s = index_in(symbol_index_), p = index_in(position_index_),
                       n = index_in(pnl_index_);
    // All links are worked out afresh from the three maps, so the order in which a symbol enters
    // the tables does not matter. They are indices, not pointers, because the vectors move their
    // rows as they grow.
    if (s >= 0) symbols_[s].position = p, symbols_[s].pnl = n;
    if (p >= 0) positions_[p].symbol = s, positions_[p].pnl = n;
    if (n >= 0) pnl_[n].symbol = s, pnl_[n].position = p;
}

// Counters and liveness come first, so even an unreadable payload counts as a publish. A trade or
// position that fits its convention then returns early. Everything else goes on to become a tick
// if it names a symbol, or the latest plain message if not; accounts and log lines do so after
// feeding their own views.
void Aggregator::add(std::string_view json, std::uint64_t seq, double received_at) {
    session_.seq = seq;
    ++session_.payloads;
    // `tracked_` has one bit per consumer switched on, so this marks the row for those and does
    // nothing when there are none.
    session_changed_ |= tracked_;
    if (run_published_) {
        // The first publish of a run has no gap before it. Receive times can step back: after 100,
        // a payload at 95 records a gap of 0 and the last publish stays 100, so one at 103 records
        // 3.
        gaps_[gap_next_] = std::max(0.0, received_at - run_last_publish_);
        gap_next_ = (gap_next_ + 1) % kLivenessGaps;
        gap_count_ = std::min(gap_count_ + 1, kLivenessGaps);
        // The cached `silent_after_` was worked out from the gaps before this one.
        silent_after_stale_ = true;
    }
    run_published_ = true;
    run_last_publish_ = std::max(run_last_publish_, received_at);

    Fields fields;
    const std::size_t start = json.find_first_not_of(" \t\r\n");
    const bool is_object = start != std::string_view::npos && json[start] == '{';
    // Any other valid JSON, such as [1,2], is readable too but yields no fields, so it ends as a
    // plain message.
    const bool readable =
        is_object
            ? json::read_object(
                  json, [&](std::string_view key, const Value& value) { fields.take(key, value); },
                  kMaxPayloadDepth)
            : json::is_valid(json, kMaxPayloadDepth);
    if (!readable) {
        ++session_.unreadable;
        // Members may have been taken before the reader met the error. Clearing them keeps a
        // half-read payload from feeding any row; having no symbol, it ends as a plain message.
        fields = Fields{};
    }

    const std::string* kind = string_of(fields.get(Fields::kind));
    const std::string* symbol = string_of(fields.get(Fields::symbol));
    // An overlong symbol is treated as absent, so the payload can match neither trade nor position
    // and becomes a plain message.
    if (symbol != nullptr && json::code_point_count(*symbol) > kMaxSymbolLength) symbol = nullptr;
    const double time = event_time(fields.get(Fields::time), received_at);

    if (kind != nullptr && symbol != nullptr && *kind == "trade") {
        const std::string* side = string_of(fields.get(Fields::side));
        std::string side_name = side != nullptr ? ascii_lower(*side) : std::string();
        TradeRow trade;
        // The tests fill `trade` as they go. If one fails, the partly filled row is discarded and
        // the payload goes on as a tick.
        if ((side_name == "buy" || side_name == "sell") &&
            finite_number(fields.get(Fields::qty), trade.qty) &&
            finite_number(fields.get(Fields::price), trade.price)) {
            trade.seq = seq;
            trade.time = time;
            trade.symbol = *symbol;
            trade.side = std::move(side_name);
            trade.has_fee = finite_number(fields.get(Fields::fee), trade.fee);
            const Value* id = fields.get(Fields::id);
            if (id != nullptr && id->type == Type::string) {
                trade.id_kind = TradeRow::Id::text;
                trade.id = clipped(id->text, kMaxSymbolLength);
            } else if (id != nullptr && id->type == Type::number) {
                // A numeric id keeps its source text rather than the parsed double, which could
                // not hold every digit of a long id.
                trade.id_kind = TradeRow::Id::number;
                trade.id = std::string(id->number_text);
            }
            add_trade(std::move(trade));
            // Returning here keeps the fill's price out of the symbol's price statistics, which
            // only ticks feed.
            return;
        }
    } else if (kind != nullptr && symbol != nullptr && *kind == "position") {
        double qty, avg_price;
        if (finite_number(fields.get(Fields::qty), qty) &&
            finite_number(fields.get(Fields::avg_price), avg_price)) {
            PositionState* position = position_state(*symbol);
            if (position == nullptr) return;
            // The row is overwritten in order of arrival; payload times are not compared. Without
            // an unrealised_pnl the old number may remain in the row, so has_unrealised_pnl must
            // be read first.
            PositionRow& row = position->row;
            row.qty = qty;
            row.avg_price = avg_price;
            row.has_unrealised_pnl =
                finite_number(fields.get(Fields::unrealised_pnl), row.unrealised_pnl);
            row.time = time;
            row.seq = seq;
            position_changes_.mark(tracked_, position->changed,
                                   static_cast<std::uint32_t>(position - positions_.data()));
            // A P&L row of the symbol now values the bot's position.
            if (position->pnl >= 0)
                pnl_changes_.mark(tracked_, pnl_[position->pnl].changed,
                                  static_cast<std::uint32_t>(position->pnl));
            figures_changed_ |= tracked_;
            return;
        }
    } else if (kind != nullptr && *kind == "account") {
        EquityPoint point;
        if (finite_number(fields.get(Fields::equity), point.equity)) {
            point.seq = seq;
            point.time = time;
            point.has_balance = finite_number(fields.get(Fields::balance), point.balance);
            point.has_realised_pnl =
                finite_number(fields.get(Fields::realised_pnl), point.realised_pnl);
            add_account(point);
        }
    } else if (kind != nullptr && *kind == "log") {
        const std::string* level = string_of(fields.get(Fields::level));
        const std::string* message = string_of(fields.get(Fields::message));
        if (level != nullptr && message != nullptr) {
            std::string lowered = ascii_lower(clipped(*level, kMaxLogLevelLength));
            // Counted before add_log(), which may return without keeping the line, so the totals
            // cover lines that are not stored.
            ++log_lines_by_level_[log_level_index(lowered)];
            add_log({seq, time, std::move(lowered), clipped(*message, kMaxLogMessageLength)});
        }
    }

    // Besides ordinary ticks, this takes trades and positions that did not fit, and accounts and
    // log lines that name a symbol.
    if (symbol != nullptr) {
        SymbolState* stats = symbol_stats(*symbol);
        if (stats == nullptr) return;
        // Neither is initialised, so each is read only when its flag below is true. Both volume
        // tests write the same variable: a "volume" of -1 with a "qty" of 3 gives 3.
        double price, volume;
        const bool has_price = finite_number(fields.get(Fields::price), price);
        // A tick's size: its "volume", else its "qty" (finite and not negative).
        const bool has_volume =
            (finite_number(fields.get(Fields::volume), volume) && volume >= 0) ||
            (finite_number(fields.get(Fields::qty), volume) && volume >= 0);
        // A null pointer tells add_tick() that the payload had no usable price or volume.
        add_tick(*stats, json, time, has_price ? &price : nullptr, has_volume ? &volume : nullptr);
        return;
    }

    // Not about a symbol (accounts and log lines included): the latest such
    // payload is shown as it is, unless it is too large or unreadable.
    has_message_ = true;
    message_.seq = seq;
    // The receive time is used here, even if the payload carries its own "time".
    message_.time = received_at;
    // This is the published size, which stays known when the payload text is left empty below.
    message_.bytes = json.size();
    message_.payload =
        readable && json.size() <= kMaxLatestMessageBytes ? ascii_json(json) : std::string();
    message_changed_ |= tracked_;
}

// A payload without a price still counts as an update and replaces `latest`, but leaves the price
// statistics, series and candles alone.
void Aggregator::add_tick(SymbolState& stats, std::string_view json, double time,
                          const double* price, const double* volume) {
    SymbolRow& row = stats.row;
    ++row.updates;
    row.updated_at = time;
    // Cleared first, so a payload too large to keep leaves `latest` empty instead of showing an
    // older tick.
    row.latest.clear();
    if (json.size() <= kMaxLatestTickBytes) json::append_ascii(row.latest, json);
    // Change keys are row indices, found here from the row's address; `stats` must therefore be an
    // element of `symbols_`, not a copy.
    symbol_changes_.mark(tracked_, stats.changed,
                         static_cast<std::uint32_t>(&stats - symbols_.data()));
    if (price == nullptr) return;
    if (!row.has_price) {
        row.has_price = true;
        // The first price seeds the minimum and maximum, so the comparisons below need no special
        // case.
        row.first = row.min = row.max = *price;
        row.first_time = time;
    }
    row.last = *price;
    row.last_time = time;
    if (*price < row.min) row.min = *price;
    if (*price > row.max) row.max = *price;
    stats.series.add({time, *price});
    // `recent` holds the newest prices without gaps, while `series` spans the session at a growing
    // stride. Dropping the oldest before adding keeps the limit exact.
    if (limits_.recent_points > 0) {
        if (stats.recent.size() >= limits_.recent_points) stats.recent.pop_front();
        stats.recent.push_back({time, *price});
    }
    add_candle_tick(stats, time, *price, volume);
    // This comes after `row.last` is set, so the rows are marked once the new price is in place.
    mark_moved(stats);
}

// The trade is counted and, unless keeping is switched off, stored even when the P&L table has no
// room for its symbol.
void Aggregator::add_trade(TradeRow trade) {
    ++session_.trade_count;
    // A lookup only: a trade does not create statistics, so one that arrives before its symbol's
    // first tick is not noted in a candle.
    const auto found = symbol_index_.find(trade.symbol);
    if (found != symbol_index_.end())
        add_candle_trade(symbols_[found->second], trade.time, trade.side == "buy");
    if (PnlState* pnl = pnl_state(trade.symbol); pnl != nullptr) {
        // `trade` is passed on before it is moved into `trades_` at the end; that order must stay.
        book_fill(*pnl, trade);
    } else {
        drop_symbol_payload(trade.symbol);
    }
    if (limits_.trades_kept == 0 || limits_.trades == 0) return;
    // pop_kept() needs the seq of the oldest trade, so it runs before the pop. The limit is not 0
    // here, so a full list has a front.
    if (trades_.size() >= limits_.trades_kept)
        pop_kept(trades_.front().seq, 0), trades_.pop_front();
    trades_.push_back(std::move(trade));
}

void Aggregator::add_account(const EquityPoint& point) {
    account_ = point;
    has_account_ = true;
    account_changed_ |= tracked_;
    figures_changed_ |= tracked_;
    // The thinned series gets each account point, whatever account_points_kept says; that limit
    // governs only the full points stored below.
    equity_.add({point.time, point.equity});
    book_equity(point);
    if (limits_.account_points_kept == 0) return;
    if (account_points_.size() >= limits_.account_points_kept)
        pop_kept(account_points_.front().seq, 2), account_points_.pop_front();
    account_points_.push_back(point);
}

void Aggregator::add_log(LogRow line) {
    if (limits_.log_lines == 0 || limits_.log_lines_kept == 0) return;
    // Critical lines are also copied to a list of their own, so a flood of ordinary lines cannot
    // push them out. `count` goes on growing when old ones leave that list. This must come before
    // `line` is moved into `logs_`.
    if (is_critical_level(line.level)) {
        ++critical_.count;
        if (limits_.critical_lines > 0) {
            if (critical_.lines.size() >= limits_.critical_lines)
                critical_.lines.erase(critical_.lines.begin());
            critical_.lines.push_back(line);
        }
        critical_changed_ |= tracked_;
    }
    if (logs_.size() >= limits_.log_lines_kept) pop_kept(logs_.front().seq, 1), logs_.pop_front();
    logs_.push_back(std::move(line));
}

}  // namespace velmaris::stream
