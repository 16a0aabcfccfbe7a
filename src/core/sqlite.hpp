// Small owners for the SQLite C library: a connection, a prepared statement
// and a transaction, with SQLite's result codes and error text passed on as
// they are. Generic: nothing here knows what is stored.
//
// Never throws (SQLite's own errors travel as result codes; only the
// standard library's std::bad_alloc may escape from building strings), and
// never shares a connection between threads at once: each owner is used by
// one thread at a time, handed over with a happens-before edge.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmaris::sqlite {

// A prepared statement; finalised when it goes out of scope.
class Statement {
  public:
    Statement() noexcept = default;
    explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept : statement_(other.statement_) {
        other.statement_ = nullptr;
    }
    Statement& operator=(Statement&& other) noexcept;
    ~Statement() { sqlite3_finalize(statement_); }

    explicit operator bool() const noexcept { return statement_ != nullptr; }
    sqlite3_stmt* get() const noexcept { return statement_; }

    // Parameters count from 1, as in SQLite. Each returns SQLite's code.
    int bind(int index, std::int64_t value) noexcept;
    int bind(int index, double value) noexcept;
    int bind(int index, std::string_view text) noexcept;  // copied by SQLite
    int bind_null(int index) noexcept;
    int bind_blob(int index, const void* data, std::size_t size) noexcept;  // copied by SQLite
    // A finite double, or NULL for the absent value `present == false`.
    int bind_optional(int index, bool present, double value) noexcept;

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() noexcept;
    // Steps once (expecting SQLITE_DONE), then resets and clears the bindings,
    // ready for the next row; returns the code of the step.
    int run() noexcept;
    void reset() noexcept;

    std::int64_t integer(int column) const noexcept;
    double real(int column) const noexcept;
    std::string_view text(int column) const noexcept;
    std::string_view blob(int column) const noexcept;
    bool is_null(int column) const noexcept;

  private:
    sqlite3_stmt* statement_ = nullptr;
};

// An open database connection; closed when it goes out of scope.
class Connection {
  public:
    Connection() noexcept = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection() { close(); }

    // sqlite3_open_v2 with `flags` (SQLITE_OPEN_*). On failure the
    // connection stays closed and error() says why.
    int open(const std::string& path, int flags) noexcept;
    void close() noexcept;
    // In a child made by fork(), for a connection inherited from the parent,
    // between two calls, every statement finalised, under an InertFiles:
    // closes it so that this process's SQLite forgets the file (its record
    // of the file's locks and shared memory, which a later open of the same
    // file would otherwise take up as its own) and closes the child's copies
    // of its descriptors, while nothing reaches the file, its write-ahead log
    // or their locks, which are still the parent's: no checkpoint, no
    // unlock, no write, no deletion. False, with the connection left as it
    // was, if SQLite refuses (its caller then leaks the connection).
    bool close_inherited() noexcept;
    explicit operator bool() const noexcept { return db_ != nullptr; }
    sqlite3* get() const noexcept { return db_; }

    // Runs one or more statements that return no rows worth reading.
    int exec(const char* sql) noexcept;
    // Prepares one statement (persistent: it is kept and reused). On failure
    // `out` stays empty and the code is returned.
    int prepare(std::string_view sql, Statement& out) noexcept;
    // The single integer a query like "PRAGMA user_version" returns
    // (`fallback` if it returns no row); the code in `code`.
    std::int64_t query_integer(const char* sql, int& code, std::int64_t fallback = 0) noexcept;

    // The most recent error's text, with its code's name: "disk I/O error
    // (SQLITE_IOERR)".
    std::string error() const;
    // The extended result code of the most recent failure.
    int extended_code() const noexcept;

  private:
    sqlite3* db_ = nullptr;
};

// While one lives, this thread's calls from SQLite into the system that
// could change a file or its locks (fcntl locks, write, pwrite, ftruncate,
// unlink) do nothing: for closing a connection a forked child inherited.
// Other threads' calls are untouched. Not active (active() false) if SQLite
// would not let its calls be wrapped when this process first opened a file.
class InertFiles {
  public:
    InertFiles() noexcept;
    InertFiles(const InertFiles&) = delete;
    InertFiles& operator=(const InertFiles&) = delete;
    ~InertFiles();

    bool active() const noexcept { return active_; }

  private:
    bool active_;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back if it goes out of scope uncommitted.
class Transaction {
  public:
    explicit Transaction(Connection& connection) noexcept : connection_(connection) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    int begin() noexcept;
    int commit() noexcept;

  private:
    Connection& connection_;
    bool open_ = false;
};

// The name of a result code's primary code: "SQLITE_FULL" for SQLITE_FULL
// and every extended code of it.
std::string code_name(int code);

}  // namespace velmaris::sqlite
