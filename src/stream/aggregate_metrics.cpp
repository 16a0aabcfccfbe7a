// The /metrics body of the session summary: the Prometheus text exposition.
#include <charconv>
#include <cmath>

#include "stream/aggregate.hpp"

namespace velmaris::stream {

namespace {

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
    sample("velmaris_dashboard_trades_total", nullptr, static_cast<double>(session_.trade_count));

    family("velmaris_dashboard_symbol_price", "gauge", "Last price published for the symbol.");
    for (const SymbolState& stats : symbols_) {
        if (stats.row.has_price)
            sample("velmaris_dashboard_symbol_price", &stats.row.symbol, stats.row.last);
    }
    family("velmaris_dashboard_symbol_updates", "gauge",
           "Payloads naming the symbol (other than trades and positions) this session.");
    for (const SymbolState& stats : symbols_) {
        sample("velmaris_dashboard_symbol_updates", &stats.row.symbol,
               static_cast<double>(stats.row.updates));
    }
    family("velmaris_dashboard_position", "gauge",
           "Signed quantity of the open position in the symbol.");
    for (const PositionState& position : positions_) {
        sample("velmaris_dashboard_position", &position.row.symbol, position.row.qty);
    }
    if (has_account_) {
        family("velmaris_dashboard_equity", "gauge",
               "Account equity from the last account payload.");
        sample("velmaris_dashboard_equity", nullptr, account_.equity);
    }
}

}  // namespace velmaris::stream
