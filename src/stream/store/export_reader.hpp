// The CSV exports as the session database holds them: a read-only connection
// of its own (WAL readers never block the writer, nor it them) that writes
// an export's rows a piece at a time, each piece one short query from where
// the last one stopped (by seq, or a candle's start), so no read transaction
// stays open between pieces and a download costs one piece's buffer however
// long it is. The rows are read into the session's structs and written by
// row_csv.hpp, so a row gives the bytes the in-memory export gives it.
//
// Never writes the file and never touches a Python object; used by one
// thread at a time (the export thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/sqlite.hpp"
#include "stream/session/aggregate.hpp"

namespace velmaris::stream {

// What an export asks for: the kind, the filters it was given, and where it
// has got to.
struct ExportQuery {
    enum class Kind : std::uint8_t { trades, equity, logs, candles };
    Kind kind = Kind::trades;
    ExportFilter filter;
    std::string candle_symbol;  // candles: the symbol and timeframe
    Timeframe timeframe = Timeframe::m1;
    // Rows of payloads up to this sequence number (the last one the core
    // had taken when the export was asked for): later ones are not included.
    std::uint64_t last_seq = 0;

    // Where the next piece starts (after this seq or candle start), and
    // whether the header is written and the last row read.
    std::int64_t after = INT64_MIN;
    bool header_written = false;
    bool done = false;
};

class ExportReader {
  public:
    // SQLite's code; the connection stays closed on failure (error() says why).
    int open(const std::string& path);
    void close();
    bool is_open() const { return static_cast<bool>(db_); }
    std::string error() const { return db_.error(); }

    // The last sequence number the file's newest committed batch holds
    // (0 before the first); SQLite's code.
    int committed_seq(std::uint64_t& out);

    // Appends the header (the first time) and rows of `query` to `out` until
    // it holds about `budget` bytes or the rows end (then `query.done`);
    // SQLite's code.
    int read_piece(ExportQuery& query, std::string& out, std::size_t budget);

  private:
    sqlite::Connection db_;
    sqlite::Statement last_seq_;
    sqlite::Statement rows_[4];  // by kind, prepared on first use
};

}  // namespace velmaris::stream
