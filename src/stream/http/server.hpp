// One run of the server core: a native thread that owns the listening
// socket and every connection, multiplexed with epoll, non-blocking. It
// never touches a Python object and never takes the interpreter lock.
// The class is defined across this folder's files, one per group below.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "stream/engine/engine.hpp"
#include "stream/http/connection.hpp"
#include "stream/http/export_pump.hpp"
#include "stream/http/parser.hpp"
#include "stream/http/refusals.hpp"

namespace velmaris::stream {

class Server final : public ServerRun {
  public:
    Server(Engine& engine, int listen_fd, RunSettings settings);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int start() override;  // 0 or errno
    void stop() override;  // closes everything and joins
    // In a child made by fork() (the thread is the parent's): closes this
    // process's copies of the listener, the epoll and every connection.
    void close_descriptors_in_forked_child() override;

  private:
    // server.cpp: the thread, the loop, deadlines, the log
    static void* thread_main(void* self);
    void run();
    void sweep();
    // Whether a connection's unsent bytes (its queue and the kernel's) have
    // made no progress for the stall timeout; looks at the kernel now and
    // then. The one rule for streams and responses alike.
    bool output_stalled(Connection& connection);
    void log(int level, std::string message);
    bool logs_at(int level) const { return level >= settings_.log_level; }
    // Text for the log with the token replaced (client text is made
    // loggable by http::loggable_* first: no query values, no cookies).
    std::string without_token(std::string line) const;
    void log_request(const Connection& connection, const http::Request& request, int status);

    // admission.cpp: each address's places, and making room in a full pool
    // Adds to (or takes from) what an address holds of each pool.
    void hold(const std::string& peer, int requests, int streams);
    // Closes a connection (reset if output is left) and logs why.
    void drop(Connection& connection, const std::string& why);
    // Of an address's (or, for "", anyone's) streams or other connections,
    // the one whose peer took bytes least recently.
    Connection* least_read(const std::string& peer, bool stream) const;
    // The address holding the most of a pool, when it holds more than its
    // share and the asking address less ("" otherwise).
    std::string over_share(const std::string& peer, bool streams) const;
    // A place under the connection cap for a client of this address: an
    // idle connection's, else an unread response's, else one of an address
    // over its share of the requests' places.
    bool make_room(const std::string& peer);
    // A place among the streams for this connection's address, taken from
    // an address over its share of them.
    bool make_stream_room(const Connection& connection);

    // connections.cpp: accepting, reading, writing, closing
    void on_listener();
    void accept_connection(int fd, const std::string& peer);
    bool evict_idle();
    void close_connection(Connection& connection);
    void update_interest(Connection& connection);
    void on_connection(Connection& connection, std::uint32_t events);
    void read_input(Connection& connection);
    void process_input(Connection& connection);
    void push(Connection& connection, Segment segment);
    void flush(Connection& connection);

    // requests.cpp: routes and responses
    void handle_request(Connection& connection, const http::Request& request);
    void respond(Connection& connection, int status, std::string_view content_type,
                 const Bytes& body, bool send_body, std::string_view extra_headers, bool close);
    // A response's head; `framing` is its Content-Length or Transfer-Encoding line.
    std::string response_head(int status, std::string_view content_type, std::string_view framing,
                              std::string_view extra_headers, bool close);
    // Closes the connection after the refusal; JSON for /api paths (refuses_in_json).
    void respond_error(Connection& connection, Refusal refusal, bool as_json = false,
                       bool send_body = true);

    // streams.cpp: event streams and fan-out
    static std::string stream_head(std::string_view extra_headers);
    // Whether another stream (of either kind) fits the streams' share of the cap.
    bool stream_room_left() const { return streams_.size() < stream_cap_; }
    // Prepares a connection whose request was for a stream of any kind.
    void begin_stream(Connection& connection, StreamKind kind);
    void open_stream(Connection& connection, const http::Request& request,
                     std::string_view extra_headers);
    // One fan-out: take published events, queue them to every stream, write.
    // Paced by the loop: the next one is due after a pause half as long as
    // this one took (a few milliseconds at least).
    void fan_out();
    void take_events();
    void flush_streams();
    void enqueue_event(Connection& connection, const EventRef& event);
    void note_gap(Connection& connection, std::uint64_t first, std::uint64_t last);
    void insert_gap_notice(Connection& connection);

    // summary_stream.cpp: the summary stream (a snapshot, then deltas and beats)
    void open_summary_stream(Connection& connection, std::string_view extra_headers);
    void forget_summary_stream(Connection& connection);
    // Queues a delta to every summary stream if one is owed and due; says
    // whether it did.
    bool fan_out_summary();
    // A delta is owed: summary streams are open and events came since the last.
    bool summary_owed() const;
    void queue_summary(Connection& connection, const Bytes& frame, std::uint64_t seq);
    void replace_with_snapshot(Connection& connection);
    Bytes snapshot_frame();
    Bytes beat_frame();
    void announce_liveness();

    // documents.cpp
    Bytes state_document();
    Bytes summary_document(bool take_events_first);
    Bytes metrics_document();

    // exports.cpp: candle queries and CSV downloads; the status sent
    int respond_candles(Connection& connection, const http::Request& request, bool as_csv,
                        bool send_body, std::string_view extra_headers);
    int respond_csv(Connection& connection, const http::Request& request, Export what,
                    bool send_body, std::string_view extra_headers);
    // export_sends.cpp: the CSV downloads read from the session database by
    // the export thread, sent a piece at a time as the connection drains.
    // Sends the download `query` asks for (from the database while it is
    // written, else from memory, whole); `headers`: its attachment's and
    // the request's own.
    void send_export(Connection& connection, const http::Request& request, ExportQuery query,
                     std::string headers, bool send_body);
    void send_from_memory(Connection& connection, const ExportQuery& query,
                          std::string_view headers, bool send_body, bool close);
    // Every turn of the loop: the pieces the export thread has ready, each
    // queued on its connection (the head with the first).
    void deliver_exports();
    // When a download's connection has sent all it had: asks for the next
    // piece and says true, or false if the download is not one or is done.
    bool export_continues(Connection& connection);
    void end_export(Connection& connection);
    void hold_for_fork() override;
    void release_after_fork() override;

    std::unique_ptr<ExportPump> exports_;  // made at the first download from the database
    std::vector<ExportPump::Ready> export_pieces_;

    Engine& engine_;
    const Identity& identity_;
    RunSettings settings_;
    http::Limits limits_;
    std::size_t connection_cap_ = 0;
    std::size_t stream_cap_ = 0;  // the rest of the cap is kept for requests
    double stall_check_seconds_ = 1.0;
    double unread_after_ = 2.0;  // a response whose peer took nothing this long is unread
    struct Holding {
        std::size_t requests = 0;  // connections that are not streams
        std::size_t streams = 0;
    };
    std::unordered_map<std::string, Holding> holdings_;  // by client address
    std::string cookie_name_;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    pthread_t thread_{};
    bool thread_started_ = false;
    std::atomic<bool> stopping_{false};

    double now_ = 0;
    double next_sweep_ = 0;
    double accept_paused_until_ = 0;
    bool listener_registered_ = false;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Connection>> closed_;  // freed after each batch of events
    std::vector<Connection*> streams_;
    std::vector<EventRef> batch_;
    std::deque<EventRef> pending_;
    std::vector<EventRef> retired_;  // released here, off the publishers' threads
    bool streams_have_news_ = false;
    double last_fed_at_ = -1e9;  // when events were last handed to streams
    double next_fan_out_ = 0;

    // The summary stream's clients (also in streams_), the seq the last delta
    // went out at, and the liveness state clients were last told.
    std::vector<Connection*> summary_streams_;
    std::uint64_t delta_seq_ = 0;
    double next_summary_at_ = 0;  // monotonic; the next delta is due then
    LivenessState liveness_told_ = LivenessState::waiting;
    Bytes snapshot_frame_;
    Bytes snapshot_document_;  // the document it frames

    // Documents are shared until an event or a stream client changes them,
    // and rewritten at most once a second for the liveness they carry.
    Bytes state_cache_;
    std::uint64_t state_cache_seq_ = 0;
    std::size_t state_cache_clients_ = 0;
    double state_cache_at_ = 0;
    Bytes summary_cache_;
    std::uint64_t summary_cache_seq_ = 0;
    std::size_t summary_cache_clients_ = 0;
    double summary_cache_at_ = 0;
    LivenessState summary_cache_liveness_ = LivenessState::waiting;
    std::string date_;
    long date_second_ = -1;
};

// The engine's factory of runs (Engine::start), given by the Core type.
inline std::unique_ptr<ServerRun> make_server(Engine& engine, int listen_fd, RunSettings settings) {
    return std::make_unique<Server>(engine, listen_fd, std::move(settings));
}

}  // namespace velmaris::stream
