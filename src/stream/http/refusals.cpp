// The refusals' texts, in one table, and their bodies, built once from it:
// the text body a path outside /api gets (its status's words, as it always
// was) and the JSON body of /api paths, the reason escaped by the JSON writer.
#include "stream/http/refusals.hpp"

#include <iterator>
#include <string>

#include "core/json_writer.hpp"
#include "stream/http/server_internal.hpp"
#include "stream/session/rows.hpp"

namespace velmaris::stream {

namespace {

// One row of the table below: all that a response needs to say for one refusal. `headers` holds
// complete lines, each with its CRLF, because response_head appends them as they are.
struct RefusalText {
    Refusal refusal;
    int status;
    std::string_view headers;
    std::string_view text;       // the text body
    std::string_view error;      // the JSON body's reason
    std::string_view parameter;  // the query parameter at fault, if one is
    bool lists_timeframes;       // the reason goes on with the timeframes' names
};

// Shared by the rows with status 400, so the text body does not tell them apart; only the JSON
// reason does.
constexpr std::string_view kBadRequest = "Bad Request\n";

// Rows must stand in the order of the Refusal enumerators, because text_of uses the enumerator's
// value as the index. A new refusal needs its row at the same place, and the two assertions below
// stop the build otherwise.
constexpr RefusalText kTexts[] = {
    {Refusal::malformed, 400, {}, kBadRequest, "the request could not be read", {}, false},
    {Refusal::uri_too_long,
     414,
     {},
     "Request-URI Too Long\n",
     "the request line is too long",
     {},
     false},
    {Refusal::headers_too_large,
     431,
     {},
     "Request Header Fields Too Large\n",
     "the request's header fields are too large",
     {},
     false},
    {Refusal::bad_version,
     505,
     {},
     "HTTP Version Not Supported\n",
     "only HTTP/1.0 and 1.1 are served",
     {},
     false},
    {Refusal::several_hosts, 400, {}, kBadRequest, "more than one Host header", {}, false},
    {Refusal::several_lengths,
     400,
     {},
     kBadRequest,
     "more than one Content-Length header",
     {},
     false},
    {Refusal::bad_length,
     400,
     {},
     kBadRequest,
     "Content-Length is not a plain decimal length",
     {},
     false},
    {Refusal::length_and_chunked,
     400,
     {},
     kBadRequest,
     "Content-Length and Transfer-Encoding in one request",
     {},
     false},
    {Refusal::body_not_taken,
     400,
     {},
     kBadRequest,
     "GET and HEAD requests take no body",
     {},
     false},
    {Refusal::unexpected_host,
     403,
     {},
     "Forbidden: unexpected Host header\n",
     "unexpected Host header",
     {},
     false},
    {Refusal::unauthorised,
     401,
     {},
     "Unauthorized\n",
     "the dashboard's token is missing or wrong",
     {},
     false},
    {Refusal::not_found, 404, {}, "Not Found\n", "no such endpoint", {}, false},
    {Refusal::method_not_allowed,
     405,
     "Allow: GET, HEAD\r\n",
     "Method Not Allowed\n",
     "only GET and HEAD are served",
     {},
     false},
    {Refusal::stream_method_not_allowed,
     405,
     "Allow: GET\r\n",
     "Method Not Allowed\n",
     "an event stream is opened by GET only",
     {},
     false},
    {Refusal::too_many_streams,
     503,
     server_internal::kStreamRetryAfter,
     "Service Unavailable: too many event streams, try again later\n",
     "too many event streams, try again later",
     {},
     false},
    {Refusal::symbol_missing, 400, {}, kBadRequest, "symbol is required", "symbol", false},
    {Refusal::timeframe_unknown, 400, {}, kBadRequest, "tf must be one of ", "tf", true},
    {Refusal::since_unreadable,
     400,
     {},
     kBadRequest,
     "since must be a finite number of epoch seconds",
     "since",
     false},
    {Refusal::limit_unreadable,
     400,
     {},
     kBadRequest,
     "limit must be a positive integer",
     "limit",
     false},
    {Refusal::until_unreadable,
     400,
     {},
     kBadRequest,
     "until must be a finite number of epoch seconds",
     "until",
     false},
};

// kRefusals is derived from the last enumerator, so a refusal added after until_unreadable must
// also take its place in that definition.
static_assert(std::size(kTexts) == kRefusals, "one text per refusal");

// Runs at compile time. A count check alone would let two swapped rows through, and each refusal
// would then answer with the other's status and text.
constexpr bool in_order() {
    for (std::size_t i = 0; i < kRefusals; ++i)
        if (static_cast<std::size_t>(kTexts[i].refusal) != i) return false;
    return true;
}
static_assert(in_order(), "the texts are in the order of Refusal");

const RefusalText& text_of(Refusal refusal) {
    return kTexts[static_cast<std::size_t>(refusal)];
}

// For symbol_missing this gives {"error":"symbol is required","parameter":"symbol"}; a row without
// a parameter leaves that key out altogether. Reason and parameter go through json::append_string,
// which adds the quotes, so none are written here.
std::string json_body(const RefusalText& text) {
    std::string reason(text.error);
    // The names are read from kTimeframeInfo, so the message follows that table when a timeframe
    // is added or renamed. The row's text ends in a space for them to follow.
    if (text.lists_timeframes) {
        for (std::size_t i = 0; i < kTimeframes; ++i) {
            if (i > 0) reason += ", ";
            reason += kTimeframeInfo[i].name;
        }
    }
    std::string out = "{\"error\":";
    json::append_string(out, reason);
    if (!text.parameter.empty()) {
        out += ",\"parameter\":";
        json::append_string(out, text.parameter);
    }
    out += "}";
    return out;
}

// Both forms of every refusal, under the same index as kTexts. The constructor fills them all, so
// a lookup later builds nothing.
struct Bodies {
    Bytes text[kRefusals];
    Bytes json[kRefusals];
    Bodies() {
        for (std::size_t i = 0; i < kRefusals; ++i) {
            text[i] = make_bytes(std::string(kTexts[i].text));
            json[i] = make_bytes(json_body(kTexts[i]));
        }
    }
};

}  // namespace

int refusal_status(Refusal refusal) {
    return text_of(refusal).status;
}

std::string_view refusal_headers(Refusal refusal) {
    return text_of(refusal).headers;
}

const Bytes& refusal_body(Refusal refusal, bool as_json) {
    // Built on the first call, and C++ makes that initialisation happen once even with several
    // threads. The returned reference stays valid until the program's static objects are
    // destroyed.
    static const Bodies bodies;
    const std::size_t i = static_cast<std::size_t>(refusal);
    return as_json ? bodies.json[i] : bodies.text[i];
}

// The character after the prefix decides: "/api" and "/api/state" give true, "/apix" gives false.
// A shorter path, even an empty one, just fails the comparison, as substr stops at its end.
bool refuses_in_json(std::string_view path) {
    constexpr std::string_view kApi = "/api";
    return path.substr(0, kApi.size()) == kApi &&
           (path.size() == kApi.size() || path[kApi.size()] == '/');
}

}  // namespace velmaris::stream
