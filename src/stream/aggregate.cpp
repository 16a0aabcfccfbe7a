#include "stream/aggregate.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace velmaris::stream {

namespace {

// Nesting accepted in a payload; deeper payloads are counted as unreadable.
constexpr int kMaxPayloadDepth = 256;
constexpr double kMaxEpochSeconds = 1e11;

using json::Type;
using json::Value;

bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool finite_number(const Value* value, double& out) {
    if (value == nullptr || value->type != Type::number || !std::isfinite(value->number))
        return false;
    out = value->number;
    return true;
}

const std::string* string_of(const Value* value) {
    return value != nullptr && value->type == Type::string ? &value->text : nullptr;
}

std::string clipped(std::string_view text, std::size_t limit) {
    if (json::code_point_count(text) <= limit) return std::string(text);
    std::string out(json::code_point_prefix(text, limit - 1));
    out += "\xE2\x80\xA6";  // …
    return out;
}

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

void append_points(std::string& out, const auto& points) {
    out += '[';
    bool first = true;
    for (const Point& point : points) {
        if (!first) out += ',';
        first = false;
        out += '[';
        json::append_number(out, point.time);
        out += ',';
        json::append_number(out, point.value);
        out += ']';
    }
    out += ']';
}

// Prometheus text format: label values escape backslash, quote and newline.
void append_label_value(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
}

void append_sample_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }
}

}  // namespace

bool parse_time_text(std::string_view text, double& seconds) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second = 0;
    if (!read_digits(text, pos, 4, year) || text.substr(pos, 1) != "-") return false;
    ++pos;
    if (!read_digits(text, pos, 2, month) || text.substr(pos, 1) != "-") return false;
    ++pos;
    if (!read_digits(text, pos, 2, day) || pos >= text.size()) return false;
    if (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') return false;
    ++pos;
    if (!read_digits(text, pos, 2, hour) || text.substr(pos, 1) != ":") return false;
    ++pos;
    if (!read_digits(text, pos, 2, minute)) return false;
    double fraction = 0.0;
    if (text.substr(pos, 1) == ":") {
        ++pos;
        if (!read_digits(text, pos, 2, second)) return false;
        if (text.substr(pos, 1) == ".") {
            const std::size_t start = pos;
            ++pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
            if (pos == start + 1) return false;
            std::string digits = "0";
            digits.append(text.substr(start, pos - start));
            std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
        }
    }
    std::int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offset_hours, offset_minutes;
        if (!read_digits(text, pos, 2, offset_hours)) return false;
        if (text.substr(pos, 1) == ":") ++pos;
        if (!read_digits(text, pos, 2, offset_minutes)) return false;
        if (offset_hours > 23 || offset_minutes > 59) return false;
        offset = sign * (offset_hours * 3600 + offset_minutes * 60);
    }
    if (pos != text.size()) return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    if (hour > 23 || minute > 59 || second > 60) return false;
    const std::int64_t whole =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    seconds = static_cast<double>(whole) + fraction;
    return true;
}

namespace {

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

void ThinningSeries::add(Point point) {
    if (++skipped_ < stride_) return;
    skipped_ = 0;
    points_.push_back(point);
    if (points_.size() >= capacity_) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = points_[i];
        points_.resize(kept);
        stride_ *= 2;
    }
}

void ThinningSeries::append_json(std::string& out) const {
    out += "{\"stride\":";
    json::append_integer(out, stride_);
    out += ",\"skipped\":";
    json::append_integer(out, skipped_);
    out += ",\"points\":";
    append_points(out, points_);
    out += '}';
}

Aggregator::Aggregator(AggregateLimits limits) : limits_(limits), equity_(limits.equity_points) {}

Aggregator::SymbolStats* Aggregator::symbol_stats(const std::string& symbol) {
    const auto found = symbol_index_.find(symbol);
    if (found != symbol_index_.end()) return &symbols_[found->second];
    if (symbols_.size() >= limits_.max_symbols) {
        ++symbols_dropped_;
        return nullptr;
    }
    symbol_index_.emplace(symbol, symbols_.size());
    symbols_.emplace_back(symbol, limits_.points_per_symbol);
    return &symbols_.back();
}

void Aggregator::add(std::string_view json, std::uint64_t seq, double received_at) {
    seq_ = seq;
    ++payloads_;
    Fields fields;
    const std::size_t start = json.find_first_not_of(" \t\r\n");
    const bool is_object = start != std::string_view::npos && json[start] == '{';
    const bool readable =
        is_object
            ? json::read_object(
                  json, [&](std::string_view key, const Value& value) { fields.take(key, value); },
                  kMaxPayloadDepth)
            : json::is_valid(json, kMaxPayloadDepth);
    if (!readable) {
        ++unreadable_;
        fields = Fields{};
    }

    const Value* kind_value = fields.get(Fields::kind);
    const std::string* kind = string_of(kind_value);
    const std::string* symbol = string_of(fields.get(Fields::symbol));
    if (symbol != nullptr && json::code_point_count(*symbol) > kMaxSymbolLength) symbol = nullptr;
    const double time = event_time(fields.get(Fields::time), received_at);

    if (kind != nullptr && symbol != nullptr && *kind == "trade") {
        const std::string* side = string_of(fields.get(Fields::side));
        std::string side_name = side != nullptr ? ascii_lower(*side) : std::string();
        double qty, price;
        if ((side_name == "buy" || side_name == "sell") &&
            finite_number(fields.get(Fields::qty), qty) &&
            finite_number(fields.get(Fields::price), price)) {
            Trade trade{seq, time, *symbol, std::move(side_name), qty, price, 0.0, false, {}};
            trade.has_fee = finite_number(fields.get(Fields::fee), trade.fee);
            const Value* id = fields.get(Fields::id);
            if (id != nullptr && id->type == Type::string) {
                json::append_string(trade.id, clipped(id->text, kMaxSymbolLength));
            } else if (id != nullptr && id->type == Type::number) {
                trade.id = std::string(id->number_text);
            }
            ++trade_count_;
            if (limits_.trades == 0) return;
            if (trades_.size() >= limits_.trades) trades_.pop_front();
            trades_.push_back(std::move(trade));
            return;
        }
    } else if (kind != nullptr && symbol != nullptr && *kind == "position") {
        double qty, avg_price;
        if (finite_number(fields.get(Fields::qty), qty) &&
            finite_number(fields.get(Fields::avg_price), avg_price)) {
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
            position->has_unrealised_pnl =
                finite_number(fields.get(Fields::unrealised_pnl), position->unrealised_pnl);
            position->time = time;
            position->seq = seq;
            return;
        }
    } else if (kind != nullptr && *kind == "account") {
        double equity;
        if (finite_number(fields.get(Fields::equity), equity)) {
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
        if (level != nullptr && message != nullptr && limits_.log_lines > 0) {
            if (logs_.size() >= limits_.log_lines) logs_.pop_front();
            logs_.push_back({seq, time, ascii_lower(clipped(*level, kMaxLogLevelLength)),
                             clipped(*message, kMaxLogMessageLength)});
        }
    }

    if (symbol != nullptr) {
        SymbolStats* stats = symbol_stats(*symbol);
        if (stats == nullptr) return;
        ++stats->updates;
        stats->updated_at = time;
        stats->latest = json.size() <= kMaxLatestTickBytes ? ascii_json(json) : std::string();
        double price;
        if (finite_number(fields.get(Fields::price), price)) {
            if (!stats->has_price) {
                stats->has_price = true;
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
    message_.time = received_at;
    message_.bytes = json.size();
    message_.payload =
        readable && json.size() <= kMaxLatestMessageBytes ? ascii_json(json) : std::string();
}

void Aggregator::append_state(std::string& out) const {
    const auto number_or_null = [&](bool present, double value) {
        if (present) {
            json::append_number(out, value);
        } else {
            out += "null";
        }
    };
    out += "{\"seq\":";
    json::append_integer(out, seq_);
    out += ",\"payloads\":";
    json::append_integer(out, payloads_);
    out += ",\"unreadable\":";
    json::append_integer(out, unreadable_);
    out += ",\"symbols_dropped\":";
    json::append_integer(out, symbols_dropped_);
    out += ",\"trade_count\":";
    json::append_integer(out, trade_count_);
    out += ",\"limits\":{\"max_symbols\":";
    json::append_integer(out, limits_.max_symbols);
    out += ",\"points_per_symbol\":";
    json::append_integer(out, limits_.points_per_symbol);
    out += ",\"recent_points\":";
    json::append_integer(out, limits_.recent_points);
    out += ",\"trades\":";
    json::append_integer(out, limits_.trades);
    out += ",\"equity_points\":";
    json::append_integer(out, limits_.equity_points);
    out += ",\"log_lines\":";
    json::append_integer(out, limits_.log_lines);
    out += "},\"symbols\":[";
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        const SymbolStats& stats = symbols_[i];
        if (i) out += ',';
        out += "{\"symbol\":";
        json::append_string(out, stats.name);
        out += ",\"updates\":";
        json::append_integer(out, stats.updates);
        out += ",\"updated_at\":";
        json::append_number(out, stats.updated_at);
        out += ",\"first\":";
        number_or_null(stats.has_price, stats.first);
        out += ",\"last\":";
        number_or_null(stats.has_price, stats.last);
        out += ",\"min\":";
        number_or_null(stats.has_price, stats.min);
        out += ",\"max\":";
        number_or_null(stats.has_price, stats.max);
        out += ",\"first_time\":";
        number_or_null(stats.has_price, stats.first_time);
        out += ",\"last_time\":";
        number_or_null(stats.has_price, stats.last_time);
        out += ",\"change\":";
        number_or_null(stats.has_price, stats.last - stats.first);
        out += ",\"change_pct\":";
        number_or_null(stats.has_price && stats.first != 0,
                       (stats.last / stats.first - 1.0) * 100.0);
        out += ",\"latest\":";
        out += stats.latest.empty() ? "null" : stats.latest;
        out += ",\"series\":";
        stats.series.append_json(out);
        out += ",\"recent\":";
        append_points(out, stats.recent);
        out += '}';
    }
    out += "],\"positions\":[";
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        const Position& position = positions_[i];
        if (i) out += ',';
        out += "{\"symbol\":";
        json::append_string(out, position.symbol);
        out += ",\"qty\":";
        json::append_number(out, position.qty);
        out += ",\"avg_price\":";
        json::append_number(out, position.avg_price);
        out += ",\"unrealised_pnl\":";
        number_or_null(position.has_unrealised_pnl, position.unrealised_pnl);
        out += ",\"time\":";
        json::append_number(out, position.time);
        out += ",\"seq\":";
        json::append_integer(out, position.seq);
        out += '}';
    }
    out += "],\"trades\":[";
    bool first = true;
    for (const Trade& trade : trades_) {
        if (!first) out += ',';
        first = false;
        out += "{\"seq\":";
        json::append_integer(out, trade.seq);
        out += ",\"time\":";
        json::append_number(out, trade.time);
        out += ",\"symbol\":";
        json::append_string(out, trade.symbol);
        out += ",\"side\":";
        json::append_string(out, trade.side);
        out += ",\"qty\":";
        json::append_number(out, trade.qty);
        out += ",\"price\":";
        json::append_number(out, trade.price);
        out += ",\"fee\":";
        number_or_null(trade.has_fee, trade.fee);
        out += ",\"id\":";
        out += trade.id.empty() ? "null" : trade.id;
        out += '}';
    }
    out += "],\"account\":";
    if (has_account_) {
        out += "{\"equity\":";
        json::append_number(out, account_.equity);
        out += ",\"balance\":";
        number_or_null(account_.has_balance, account_.balance);
        out += ",\"realised_pnl\":";
        number_or_null(account_.has_realised_pnl, account_.realised_pnl);
        out += ",\"time\":";
        json::append_number(out, account_.time);
        out += ",\"seq\":";
        json::append_integer(out, account_.seq);
        out += '}';
    } else {
        out += "null";
    }
    out += ",\"equity\":";
    equity_.append_json(out);
    out += ",\"logs\":[";
    first = true;
    for (const LogLine& line : logs_) {
        if (!first) out += ',';
        first = false;
        out += "{\"seq\":";
        json::append_integer(out, line.seq);
        out += ",\"time\":";
        json::append_number(out, line.time);
        out += ",\"level\":";
        json::append_string(out, line.level);
        out += ",\"message\":";
        json::append_string(out, line.message);
        out += '}';
    }
    out += "],\"message\":";
    if (has_message_) {
        out += "{\"seq\":";
        json::append_integer(out, message_.seq);
        out += ",\"time\":";
        json::append_number(out, message_.time);
        out += ",\"bytes\":";
        json::append_integer(out, message_.bytes);
        out += ",\"payload\":";
        out += message_.payload.empty() ? "null" : message_.payload;
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
}

void Aggregator::append_metrics(std::string& out, const MetricsContext& context) const {
    const auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    };
    const auto sample = [&](std::string_view name, const std::string* symbol, double value) {
        out += name;
        out += "{bot_id=";
        append_label_value(out, context.bot_id);
        if (symbol != nullptr) {
            out += ",symbol=";
            append_label_value(out, *symbol);
        }
        out += "} ";
        append_sample_value(out, value);
        out += '\n';
    };

    family("velmaris_dashboard_published_total", "counter",
           "Payloads published since the dashboard server was created.");
    sample("velmaris_dashboard_published_total", nullptr, static_cast<double>(context.published));
    family("velmaris_dashboard_clients", "gauge",
           "Open event streams (dashboard pages connected).");
    sample("velmaris_dashboard_clients", nullptr, static_cast<double>(context.clients));
    family("velmaris_dashboard_last_publish_timestamp_seconds", "gauge",
           "When the last payload was published, in seconds since the epoch (0 if none).");
    sample("velmaris_dashboard_last_publish_timestamp_seconds", nullptr, context.last_publish_time);
    family("velmaris_dashboard_trades_total", "counter", "Trade payloads received.");
    sample("velmaris_dashboard_trades_total", nullptr, static_cast<double>(trade_count_));

    family("velmaris_dashboard_symbol_price", "gauge", "Last price published for the symbol.");
    for (const SymbolStats& stats : symbols_) {
        if (stats.has_price) sample("velmaris_dashboard_symbol_price", &stats.name, stats.last);
    }
    family("velmaris_dashboard_symbol_updates", "gauge",
           "Payloads naming the symbol (other than trades and positions) this session.");
    for (const SymbolStats& stats : symbols_) {
        sample("velmaris_dashboard_symbol_updates", &stats.name,
               static_cast<double>(stats.updates));
    }
    family("velmaris_dashboard_position", "gauge",
           "Signed quantity of the open position in the symbol.");
    for (const Position& position : positions_) {
        sample("velmaris_dashboard_position", &position.symbol, position.qty);
    }
    if (has_account_) {
        family("velmaris_dashboard_equity", "gauge",
               "Account equity from the last account payload.");
        sample("velmaris_dashboard_equity", nullptr, account_.equity);
    }
}

}  // namespace velmaris::stream
