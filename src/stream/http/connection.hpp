// One client connection of the server core, as the core thread keeps it:
// its phase, its unread input, and its queue of output segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace velmaris::stream {

struct ExportJob;

// A piece of output: a slice of a shared buffer or of an event's frame.
struct Segment {
    std::shared_ptr<const void> keep;
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t event_seq = 0;  // non-zero for an event of the stream
};

// What feeds a stream: every kind is fed by the one fan-out step
// (Server::fan_out) and counts against the streams' share of connections.
enum class StreamKind : std::uint8_t {
    events,   // /api/events: every published event
    summary,  // /api/summary/events: the session summary's snapshot, deltas and beats
};

enum class Phase {
    request,   // reading a request head (or waiting for the next one)
    response,  // writing a response
    stream,    // an event stream
    linger,    // response written, write side shut: discarding input until the peer closes
};

struct Connection {
    int fd = -1;
    std::string peer;
    Phase phase = Phase::request;
    std::string input;
    bool request_started = false;
    double deadline = 0;  // request: head complete by then; linger: closed by then
    // Last time the bytes the peer acknowledged grew, or output began after
    // everything before it was taken (the rule of Server::output_stalled).
    double last_progress = 0;
    bool close_after_output = false;
    StreamKind stream_kind = StreamKind::events;
    double last_write = 0;            // last bytes handed to the kernel
    std::uint64_t bytes_written = 0;  // every byte handed to the kernel
    std::uint64_t bytes_taken = 0;    // of those, acknowledged at the last check
    double next_stall_check = 0;      // when the kernel's queue is looked at next
    std::deque<Segment> output;
    std::size_t front_sent = 0;  // bytes of output.front() already sent
    std::size_t queued_events = 0;
    std::size_t queued_event_bytes = 0;
    std::uint64_t cursor = 0;  // stream: last event (or summary seq) queued
    std::uint64_t gap_first = 0, gap_last = 0;
    std::uint64_t lost = 0;
    std::uint32_t interest = 0;
    bool closed = false;
    // A CSV download read from the database, until its last piece is queued.
    std::shared_ptr<ExportJob> export_job;
};

}  // namespace velmaris::stream
