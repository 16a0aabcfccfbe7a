// Making events and reading the clock they are stamped with: any thread.
// Nothing here keeps state.
#include "stream/session/event.hpp"

#include <time.h>

#include <charconv>
#include <cstring>
#include <new>
#include <type_traits>

namespace velmaris::stream {

EventRef make_event(std::uint64_t seq, double published_at, std::string_view json) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
    (void)ec;
    auto id_size = static_cast<std::size_t>(end - digits);
    const std::size_t frame_size = 4 + id_size + 7 + json.size() + 2;
    // One block (and its control block) for the event and its frame.
    auto block = std::make_shared_for_overwrite<char[]>(sizeof(Event) + frame_size);
    char* frame = block.get() + sizeof(Event);
    char* at = frame;
    std::memcpy(at, "id: ", 4);
    std::memcpy(at += 4, digits, id_size);
    std::memcpy(at += id_size, "\ndata: ", 7);
    std::memcpy(at += 7, json.data(), json.size());
    std::memcpy(at + json.size(), "\n\n", 2);
    auto* event = new (block.get())
        Event{seq, published_at, {frame, frame_size}, 4 + id_size + 7, json.size()};
    static_assert(std::is_trivially_destructible_v<Event>);
    return EventRef(std::move(block), event);
}

double wall_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace velmaris::stream
