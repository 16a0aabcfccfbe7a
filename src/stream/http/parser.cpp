/*
 * Turns the bytes of an HTTP/1.x request head into a Request made of views, and answers small
 * questions about what was read: whether a Host names this machine, what a query key or cookie
 * holds, whether two strings match. parse_request walks the line ends until it meets the blank
 * line, and only then gives the request line and the header lines to their own parsers. It keeps
 * no state between calls, so after an incomplete result the caller passes the same bytes again
 * with more behind them. The last functions supply the status words and the Date value for
 * response heads.
 */
#include "stream/http/parser.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace velmaris::stream::http {
namespace {

// At most this many bytes of CRLF pairs are skipped before a request line.
constexpr std::size_t kLeadingLineBytes = 16;

// Setting bit 0x20 folds upper case onto lower, so 'G' (0x47) is tested as 'g' (0x67). strchr also
// finds a string's terminating zero, so without the `c != 0` test a NUL byte would pass as a token
// character.
bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Folds only A to Z, by hand, so the result does not depend on the locale and bytes from 0x80 up
// must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x | 0x20);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y | 0x20);
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Empty text is refused, so a Content-Length without a value and a Host such as "localhost:" both
// fail in the callers.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Whether a comma-separated header value lists `token` (any case).
bool lists_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // For "keep-alive, Close" and the token "close", the first piece does not match, the
        // second is trimmed to "Close" and does. Without a comma, substr takes all that is left.
        if (equals_ignoring_case(trim(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// Where the line of `buffer` that starts at `at` ends: the position of its
// CRLF, npos when it has not arrived, kBrokenLine at a CR or LF that is not
// part of a CRLF. Only CRLF ends a line and a bare CR or LF is refused at
// once, so this parser never splits a head where a strict one would not.
constexpr std::size_t kBrokenLine = std::string_view::npos - 1;

std::size_t line_end(std::string_view buffer, std::size_t at) {
    std::size_t found = buffer.find_first_of("\r\n", at);
    if (found == std::string_view::npos) return found;
    // A LF found first has no CR before it on this line, or the search would have stopped at that
    // CR.
    if (buffer[found] == '\n') return kBrokenLine;
    if (found + 1 == buffer.size()) return std::string_view::npos;  // its LF may follow
    return buffer[found + 1] == '\n' ? found : kBrokenLine;
}

// `end` must be a real position from line_end, neither npos nor kBrokenLine.
std::string_view line_at(std::string_view buffer, std::size_t at, std::size_t end) {
    return buffer.substr(at, end - at);
}

// Takes exactly two spaces as separators. In "GET /a?b=1 HTTP/1.1" they are at 3 and 10, so the
// target is the 10 - 3 - 1 = 6 characters "/a?b=1", which then splits into path "/a" and query
// "b=1".
Parse parse_request_line(std::string_view line, Request& request) {
    // Stored before the checks, so a refused line is still in the request for the caller to look
    // at.
    request.request_line = line;
    std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return Parse::bad_request;
    std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return Parse::bad_request;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (request.method.empty() || request.target.empty()) return Parse::bad_request;
    for (char c : request.method)
        if (!is_token_char(static_cast<unsigned char>(c))) return Parse::bad_request;
    for (char c : request.target) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return Parse::bad_request;
    }
    // Only targets that start with a slash are taken: an absolute URL or the "*" of OPTIONS is
    // refused.
    if (request.target.front() != '/') return Parse::bad_request;
    // "HTTP/" major "." minor, one digit each.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return Parse::bad_request;
    // "HTTP/2.0" gives bad_version and "HTTP/0.9" gives bad_request, while any minor digit after
    // "1." is accepted and kept.
    if (version[5] != '1') return version[5] == '0' ? Parse::bad_request : Parse::bad_version;
    request.version_minor = version[7] - '0';
    std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string_view::npos ? std::string_view{}
                                                       : request.target.substr(question + 1);
    // A fragment is cut off so that it does not become part of the last query value: "since=5#top"
    // leaves "since=5".
    std::size_t hash = request.query.find('#');
    if (hash != std::string_view::npos) request.query = request.query.substr(0, hash);
    return Parse::complete;
}

// `line` must not be empty, since its first character is read unchecked; parse_request stops at
// the empty line before calling this. A header with a name not handled below is still checked for
// form, then ignored.
Parse parse_header(std::string_view line, Request& request) {
    // Folded continuation lines and space before the colon are how requests
    // get read differently by two parsers: refuse them.
    if (line.front() == ' ' || line.front() == '\t') return Parse::bad_request;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Parse::bad_request;
    std::string_view name = line.substr(0, colon);
    // A space is not a token character, so "Host : x" is refused here.
    for (char c : name)
        if (!is_token_char(static_cast<unsigned char>(c))) return Parse::bad_request;
    std::string_view value = trim(line.substr(colon + 1));
    // Tabs inside a value and bytes from 0x80 up pass. A NUL does not, so a Host value taken from
    // here cannot be cut short when is_loopback_address turns it into a C string.
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return Parse::bad_request;
    }
    if (equals_ignoring_case(name, "host")) {
        // A later Host replaces the earlier one; the count is what lets handle_request refuse the
        // request.
        request.host = value;
        ++request.host_count;
    } else if (equals_ignoring_case(name, "content-length")) {
        ++request.content_length_count;
        // Eighteen digits reach at most 999999999999999999, well below the 64-bit limit of about
        // 1.8e19, so the loop below cannot overflow. Leading zeros count towards the eighteen.
        if (!all_digits(value) || value.size() > 18) {
            request.bad_content_length = true;
        } else {
            std::uint64_t length = 0;
            for (char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
            request.content_length = length;
        }
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
        request.has_transfer_encoding = true;
    } else if (equals_ignoring_case(name, "connection")) {
        // The flags only ever go from false to true, so several Connection headers act as one list
        // and a later one cannot undo an earlier "close".
        request.connection_close = request.connection_close || lists_token(value, "close");
        request.connection_keep_alive =
            request.connection_keep_alive || lists_token(value, "keep-alive");
    } else if (equals_ignoring_case(name, "last-event-id")) {
        request.last_event_id = value;
        request.has_last_event_id = true;
    } else if (equals_ignoring_case(name, "cookie")) {
        // Cookie headers beyond the size of the array are dropped without refusing the request,
        // and cookie_value will not find what they held.
        if (request.cookie_count < static_cast<int>(std::size(request.cookies)))
            request.cookies[request.cookie_count++] = value;
    }
    return Parse::complete;
}

}  // namespace

// Passes over the buffer twice: once to find the blank line and refuse stray line breaks, once to
// parse the lines. `consumed` is written only on complete and counts the skipped empty lines too.
Parse parse_request(std::string_view buffer, const Limits& limits, Request& request,
                    std::size_t& consumed) {
    // Counts and flags only grow during parsing, so anything left from an earlier request would be
    // taken for part of this one.
    request = Request{};
    std::size_t at = 0;
    // Empty lines before a request are tolerated (a client's stray CRLF after
    // a body), as whole CRLF pairs only and a few of them.
    while (at + 1 < buffer.size() && buffer[at] == '\r' && buffer[at + 1] == '\n' &&
           at < kLeadingLineBytes)
        at += 2;
    std::size_t end = line_end(buffer, at);
    if (end == kBrokenLine) return Parse::bad_request;
    if (end == std::string_view::npos) {
        // A CR at the very end may be the first half of the line's CRLF.
        std::size_t partial =
            buffer.size() - at - (!buffer.empty() && buffer.back() == '\r' ? 1 : 0);
        // The trailing CR is left out of the count, so a line of exactly the limit, say 8192 bytes
        // with its CR as byte 8193, still waits for its LF.
        if (partial > limits.request_line) return Parse::uri_too_long;
        return Parse::incomplete;
    }
    if (end - at > limits.request_line) return Parse::uri_too_long;
    // Line breaks are judged as they arrive; everything else beyond the first
    // line waits for the whole head.
    std::size_t head_end = std::string_view::npos;
    // `scan` may equal the buffer's size when the last line has just ended; line_end then finds
    // nothing and the head is incomplete.
    for (std::size_t scan = end + 2; scan <= buffer.size();) {
        std::size_t next = line_end(buffer, scan);
        if (next == kBrokenLine) return Parse::bad_request;
        if (next == std::string_view::npos) break;
        if (next == scan) {
            head_end = next + 2;
            break;
        }
        scan = next + 2;
    }
    if (head_end == std::string_view::npos) {
        // Without this check a client that never sends the blank line could make the buffer grow
        // without end.
        if (buffer.size() > limits.head) return Parse::headers_too_large;
        return Parse::incomplete;
    }
    // The whole head can arrive in one read, so the limit is checked again here. Skipped empty
    // lines count towards it.
    if (head_end > limits.head) return Parse::headers_too_large;
    Parse status = parse_request_line(line_at(buffer, at, end), request);
    if (status != Parse::complete) return status;
    std::size_t count = 0;
    // The first pass has already found an end for each of these lines and the blank line behind
    // them, so line_end cannot fail here and the loop is sure to stop.
    for (std::size_t scan = end + 2;;) {
        std::size_t next = line_end(buffer, scan);
        std::string_view line = line_at(buffer, scan, next);
        if (line.empty()) break;
        // With the default limit of 64, the 65th header line is refused before it is parsed.
        if (++count > limits.headers) return Parse::headers_too_large;
        status = parse_header(line, request);
        if (status != Parse::complete) return status;
        scan = next + 2;
    }
    consumed = head_end;
    return Parse::complete;
}

bool is_loopback_address(std::string_view text) {
    std::size_t percent = text.find('%');
    std::string address(text.substr(0, percent));
    // A "%" with no zone after it, as in "::1%", is refused.
    if (percent != std::string_view::npos && percent + 1 >= text.size()) return false;
    unsigned char raw[16];
    if (inet_pton(AF_INET, address.c_str(), raw) == 1)
        return percent == std::string_view::npos && raw[0] == 127;
    if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
        static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(raw, loopback, 16) == 0;
    }
    return false;
}

// Lower-cases a copy of the header, takes off the port and any trailing dots, then tries the fixed
// names, the ".localhost" suffix, the alias and last an address literal. An empty or missing Host
// gives false.
bool host_is_loopback(std::string_view header, std::string_view alias) {
    std::string host(trim(header));
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    std::string_view view = host;
    std::string_view name;
    if (!view.empty() && view.front() == '[') {
        // "[v6]" or "[v6]:port", nothing else after the bracket.
        std::size_t close = view.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = view.substr(close + 1);
        if (!rest.empty() &&
            (rest.front() != ':' || !all_digits(rest.substr(1)) || rest.size() > 6))
            return false;
        // In "[::1]:8080" the bracket closes at 4, so the name is the three characters "::1". The
        // rest, ":8080", may be up to six characters: a colon and five digits.
        name = view.substr(1, close - 1);
        return is_loopback_address(name);
    }
    std::size_t colon = view.find(':');
    // Exactly one colon means a port follows. With two or more, as in "::1", the whole text is
    // tried as an address.
    if (colon != std::string_view::npos && view.find(':', colon + 1) == std::string_view::npos) {
        std::string_view port = view.substr(colon + 1);
        if (!all_digits(port) || port.size() > 5) return false;
        name = view.substr(0, colon);
    } else {
        name = view;  // no port, or an unbracketed IPv6 literal
    }
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return false;
    static constexpr std::string_view names[] = {"localhost", "localhost.localdomain",
                                                 "ip6-localhost", "ip6-loopback"};
    for (std::string_view known : names)
        if (name == known) return true;
    constexpr std::string_view suffix = ".localhost";
    // The name must be longer than the suffix, so "a.localhost" passes and a bare ".localhost"
    // does not.
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
        return true;
    if (!alias.empty() && name == alias) return true;
    return is_loopback_address(name);
}

// Decodes in one pass, so the result of an escape is not decoded again: "a%2Bb+c" gives "a+b c"
// and "%2541" gives "%41". A broken escape such as "%zz" or a final "%4" is kept as it is.
std::string percent_decoded(std::string_view text) {
    const auto hex_value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// A pair with an empty value is passed over and the search goes on, so "token=&token=x" yields
// "x". `value` is left untouched when nothing is found.
bool query_value(std::string_view query, std::string_view name, std::string_view& value) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name &&
            equals + 1 < pair.size()) {
            value = pair.substr(equals + 1);
            return true;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// Searches the Cookie headers in the order they came and takes the first match. Unlike query_value
// it accepts an empty value, so "a=" returns true with an empty view.
bool cookie_value(const Request& request, std::string_view name, std::string_view& value) {
    for (int i = 0; i < request.cookie_count; ++i) {
        std::string_view list = request.cookies[i];
        while (!list.empty()) {
            std::size_t semicolon = list.find(';');
            std::string_view pair = trim(list.substr(0, semicolon));
            std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
                value = pair.substr(equals + 1);
                return true;
            }
            if (semicolon == std::string_view::npos) break;
            list.remove_prefix(semicolon + 1);
        }
    }
    return false;
}

// Differences are gathered with OR and the loop has no early exit, so the position of the first
// mismatch does not show in the time taken. The shorter text is padded with zeros; unequal lengths
// are marked at the start, or "a" would equal "a" followed by a NUL.
bool constant_time_equal(std::string_view a, std::string_view b) {
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

// A status without a case here is sent as "Error", so a new refusal status needs its words added.
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 414:
            return "Request-URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Error";
    }
}

// Day and month names come from the tables and not from strftime, whose names follow the locale.
// tm_wday counts from Sunday and tm_mon from 0, which is the order of the tables.
std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday],
                  parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    return text;
}

}  // namespace velmaris::stream::http
