// What the publisher hands to the core, and the shared buffers responses are
// made of. Both are immutable once built, so any thread may hold a reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmaris::stream {

// An immutable byte buffer shared by every connection that sends it.
using Bytes = std::shared_ptr<const std::string>;

inline Bytes make_bytes(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

// One published payload, framed once for the event stream:
// "id: <seq>\ndata: <json>\n\n". The JSON is a slice of the frame. An event
// and its frame are one allocation (the frame follows the struct).
struct Event {
    std::uint64_t seq = 0;
    double published_at = 0;  // epoch seconds
    std::string_view frame;
    std::size_t json_begin = 0;
    std::size_t json_size = 0;

    std::string_view json() const { return frame.substr(json_begin, json_size); }
};
using EventRef = std::shared_ptr<const Event>;

EventRef make_event(std::uint64_t seq, double published_at, std::string_view json);

// The wall clock events are stamped with, epoch seconds.
double wall_clock();

}  // namespace velmaris::stream
