// What the log may show of what a client sent: printable ASCII only, and
// of a request the method, the path and the names of its query's keys. It
// must never let a query value, a cookie or any part of a credential
// through, however the client shaped it.
#include <algorithm>
#include <string>

#include "stream/http/parser.hpp"

namespace velmaris::stream::http {

std::string escaped(std::string_view text, std::size_t limit) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool cut = text.size() > limit;
    if (cut) text = text.substr(0, limit);
    out.reserve(text.size());
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f || u == '\\') {
            out += "\\x";
            out.push_back(digits[u >> 4]);
            out.push_back(digits[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    if (cut) out += "...";
    return out;
}

std::string loggable_target(std::string_view path, std::string_view query) {
    // The names the dashboard reads are shown; any other name could be a
    // mistyped or mangled credential ("?tokne=...", "?token%3D..."), so it
    // shows as "*". No value is ever shown.
    static constexpr std::string_view known[] = {"token", "since", "symbol", "tf", "limit"};
    std::string out = escaped(path);
    if (query.empty()) return out;
    char separator = '?';
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view name = query.substr(0, std::min(amp, query.find('=')));
        out.push_back(separator);
        separator = '&';
        bool shown = false;
        for (std::string_view candidate : known) shown = shown || name == candidate;
        out.append(shown ? name : std::string_view("*"));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string loggable_request_line(const Request& request) {
    std::string out = escaped(request.method, 24);
    out.push_back(' ');
    out.append(loggable_target(request.path, request.query));
    out.append(request.version_minor == 0 ? " HTTP/1.0" : " HTTP/1.1");
    return out;
}

std::string loggable_line_start(std::string_view line, std::size_t limit) {
    // Where a query value or a cookie's value would begin, the line is cut.
    std::size_t stop = line.find_first_of("?=;");
    bool at_value = stop != std::string_view::npos && stop < limit;
    std::string out = escaped(at_value ? line.substr(0, stop) : line, limit);
    if (at_value) out.append("...");
    return out;
}

}  // namespace velmaris::stream::http
