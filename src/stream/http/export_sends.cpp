// The Server's side of the CSV downloads: while the session database is
// written, a download is handed to the export thread (export_pump.hpp) and
// sent a piece at a time, the next piece asked for only once the connection
// has handed the last to the kernel; without the database (persistence off,
// or the file failed) it is written whole from memory, within the memory's
// bounds, and its X-Velmaris-Export header says so. The core thread never
// reads the file.
#include <sys/socket.h>

#include <cstring>

#include "stream/http/server.hpp"
#include "stream/http/server_internal.hpp"

namespace velmaris::stream {

using namespace server_internal;

namespace {

constexpr std::string_view kCsvType = "text/csv; charset=utf-8; header=present";
constexpr std::string_view kFromDatabase = "X-Velmaris-Export: database\r\n";
constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
// The kernel's send buffer of a download (doubled by the kernel for its
// bookkeeping): a few pieces, so that the next is read while the kernel
// sends the last, yet a client that stops reading holds little there (left
// to itself the kernel grows it to megabytes on loopback).
constexpr int kExportSendBuffer = 128 * 1024;

// The memory's bound of the rows a download from memory may hold.
std::size_t kept_in_memory(const AggregateLimits& limits, const ExportQuery& query) {
    switch (query.kind) {
        case ExportQuery::Kind::trades:
            return limits.trades_kept;
        case ExportQuery::Kind::equity:
            return limits.account_points_kept;
        case ExportQuery::Kind::logs:
            return limits.log_lines_kept;
        case ExportQuery::Kind::candles:
            break;
    }
    return limits.candles[static_cast<int>(query.timeframe)];
}

}  // namespace

void Server::send_export(Connection& connection, const http::Request& request, ExportQuery query,
                         std::string headers, bool send_body) {
    // What was published up to this request is in the download.
    take_events();
    const bool close = !request.keeps_alive();
    if (!engine_.writing()) return send_from_memory(connection, query, headers, send_body, close);
    // HTTP/1.0 has no chunks: its body ends where the connection does. A
    // HEAD reads the download all the same, for its Content-Length.
    const bool chunked = request.version_minor >= 1 && send_body;
    connection.phase = Phase::response;
    connection.close_after_output = close || (!chunked && send_body);
    query.last_seq = engine_.fed_seq;
    if (!exports_) exports_ = std::make_unique<ExportPump>(engine_.store_path(), engine_.wake_fd());
    int failure = 0;
    std::shared_ptr<ExportJob> job = exports_->begin(query, chunked, !send_body, failure);
    if (!job) {
        log(kWarning,
            std::string("a download is sent from memory: the export thread cannot start: ") +
                std::strerror(failure));
        return send_from_memory(connection, query, headers, send_body, close);
    }
    setsockopt(connection.fd, SOL_SOCKET, SO_SNDBUF, &kExportSendBuffer, sizeof kExportSendBuffer);
    job->connection = &connection;
    job->headers = std::move(headers);
    job->close = connection.close_after_output;
    connection.export_job = std::move(job);
    // The rows published last are in the file promptly, not at the writer's next interval.
    engine_.persist_soon(now_);
}

void Server::send_from_memory(Connection& connection, const ExportQuery& query,
                              std::string_view headers, bool send_body, bool close) {
    std::string out;
    if (query.kind == ExportQuery::Kind::candles) {
        engine_.aggregator.append_candles_csv(out, query.candle_symbol, query.timeframe,
                                              query.filter);
    } else {
        engine_.aggregator.append_csv(out,
                                      query.kind == ExportQuery::Kind::trades   ? Export::trades
                                      : query.kind == ExportQuery::Kind::equity ? Export::equity
                                                                                : Export::logs,
                                      query.filter);
    }
    std::string all(headers);
    all.append("X-Velmaris-Export: memory; kept=");
    append_number(all, kept_in_memory(engine_.aggregator.limits(), query));
    all.append("\r\n");
    respond(connection, 200, kCsvType, make_bytes(std::move(out)), send_body, all, close);
}

void Server::deliver_exports() {
    exports_->take_ready(export_pieces_);
    for (ExportPump::Ready& ready : export_pieces_) {
        ExportJob& job = *ready.job;
        Connection& connection = *job.connection;
        if (connection.closed || connection.export_job != ready.job) continue;
        if (ready.failed) {
            log(kWarning, "a download for " + connection.peer +
                              " could not be read from the session database (" + ready.error +
                              (job.began ? "): it was cut short" : "): it is sent from memory"));
            connection.export_job.reset();
            if (!job.began) {
                // The thread is done with the query: its last piece is taken.
                send_from_memory(connection, job.query, job.headers, !job.count_only, job.close);
                flush(connection);
                continue;
            }
            // Reset, so that the client sees a download cut short, never a whole one.
            linger abort{1, 0};
            setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close_connection(connection);
            continue;
        }
        if (!job.began) {
            job.began = true;
            std::string framing(job.chunked ? kChunked : "");
            if (job.count_only) {
                framing = "Content-Length: ";
                append_number(framing, job.counted);
                framing.append("\r\n");
            }
            Bytes head = make_bytes(response_head(
                200, kCsvType, framing, job.headers + std::string(kFromDatabase), job.close));
            push(connection, {head, head->data(), head->size(), 0});
        }
        if (ready.piece.size != 0) {
            const char* data = ready.piece.data.get();
            push(connection, {std::move(ready.piece.data), data, ready.piece.size, 0});
        }
        if (ready.last) connection.export_job.reset();
        flush(connection);
        // A request that came on the connection meanwhile is answered now.
        if (!connection.closed && connection.phase == Phase::request) process_input(connection);
    }
    export_pieces_.clear();
}

bool Server::export_continues(Connection& connection) {
    if (!connection.export_job) return false;
    // Before the first piece the download has asked already.
    if (connection.export_job->began) exports_->want_more(*connection.export_job);
    return true;
}

void Server::end_export(Connection& connection) {
    exports_->cancel(*connection.export_job);
    connection.export_job.reset();
}

void Server::hold_for_fork() {
    if (exports_) exports_->hold_for_fork();
}

void Server::release_after_fork() {
    if (exports_) exports_->release_after_fork();
}

}  // namespace velmaris::stream
