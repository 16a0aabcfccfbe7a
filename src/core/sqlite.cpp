// The SQLite owners of sqlite.hpp. They add no policy: what to open, when to
// commit and how to react to an error is the caller's. Also the wrapped
// system calls that let a forked child close what it inherited inertly.
#include "core/sqlite.hpp"

#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>

namespace velmaris::sqlite {

// -- a private copy's locks -------------------------------------------------------

#if VELMARIS_SQLITE_PRIVATE
namespace {

// SQLite's unix VFS locks with POSIX record locks, which belong to the
// process: another copy of SQLite in the same process (Python's sqlite3
// module, say) neither sees them nor is seen, and its close() of the file
// drops them. A connection of that copy could then write while this one
// does, or, closing, take itself for the file's last user and delete the
// write-ahead log under the writer. Locks of the open file description
// (F_OFD_*) conflict with every other description's, in this process too,
// and outlive other descriptors' closes. They are sound for this copy
// because it has at most one connection to a file at a time (its own lock
// file sees to that): SQLite otherwise releases one connection's lock
// through another's descriptor, which description locks would not allow.
int fcntl_by_description(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    int result;
    if (command == F_GETLK || command == F_SETLK || command == F_SETLKW) {
        auto* lock = va_arg(arguments, struct flock*);
        struct flock own = *lock;
        own.l_pid = 0;  // required of description locks (SQLite leaves it unset)
        const int by_description = command == F_GETLK   ? F_OFD_GETLK
                                   : command == F_SETLK ? F_OFD_SETLK
                                                        : F_OFD_SETLKW;
        result = fcntl(fd, by_description, &own);
        if (result == 0 && command == F_GETLK) *lock = own;
        // A kernel older than 3.15 has process locks only.
        if (result < 0 && errno == EINVAL) result = fcntl(fd, command, lock);
    } else {
        // Every other command SQLite gives takes an int (F_GETFD, F_SETFD).
        result = fcntl(fd, command, va_arg(arguments, int));
    }
    va_end(arguments);
    return result;
}

bool lock_by_description() {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr)
        return false;
    return unix_vfs->xSetSystemCall(unix_vfs, "fcntl",
                                    reinterpret_cast<sqlite3_syscall_ptr>(&fcntl_by_description)) ==
           SQLITE_OK;
}

}  // namespace
#endif

// -- a forked child's inherited connections ---------------------------------------

namespace {

// Set while this thread closes a connection a forked child inherited
// (InertFiles): SQLite's calls that could reach a file or its locks then do
// nothing. Per thread, so that other connections, on other threads, go on
// as ever meanwhile.
thread_local bool t_inert = false;
std::atomic<bool> g_inert_installed{false};

// The unix VFS's calls that could change a file or its locks, wrapped once
// and for good: each passes through to the call it replaced unless this
// thread is inert. An inert lock call succeeds without reaching the kernel
// (an unlock through the child's copy of an open file description would drop
// the parent's description locks); the others are refused.
enum InertCall { kFcntl, kUnlink, kWrite, kPwrite, kPwrite64, kFtruncate, kInertCalls };
constexpr const char* kInertNames[kInertCalls] = {"fcntl",  "unlink",   "write",
                                                  "pwrite", "pwrite64", "ftruncate"};
sqlite3_syscall_ptr g_passed[kInertCalls]{};

template <typename Call>
Call passed(InertCall call) {
    return reinterpret_cast<Call>(g_passed[call]);
}

int inert_fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    // Every command SQLite gives takes a struct flock* or an int.
    const bool lock = command == F_GETLK || command == F_SETLK || command == F_SETLKW ||
                      command == F_OFD_GETLK || command == F_OFD_SETLK || command == F_OFD_SETLKW;
    void* pointer = lock ? va_arg(arguments, void*) : nullptr;
    const int value = lock ? 0 : va_arg(arguments, int);
    va_end(arguments);
    auto fcntl_call = passed<int (*)(int, int, ...)>(kFcntl);
    if (!lock) return fcntl_call(fd, command, value);
    if (!t_inert) return fcntl_call(fd, command, pointer);
    if (command == F_GETLK || command == F_OFD_GETLK)
        static_cast<struct flock*>(pointer)->l_type = F_UNLCK;
    return 0;
}

int inert_unlink(const char* path) {
    if (!t_inert) return passed<int (*)(const char*)>(kUnlink)(path);
    errno = EPERM;
    return -1;
}

ssize_t inert_write(int fd, const void* data, size_t size) {
    if (!t_inert) return passed<ssize_t (*)(int, const void*, size_t)>(kWrite)(fd, data, size);
    errno = EPERM;
    return -1;
}

template <InertCall call>
ssize_t inert_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (!t_inert)
        return passed<ssize_t (*)(int, const void*, size_t, off_t)>(call)(fd, data, size, offset);
    errno = EPERM;
    return -1;
}

int inert_ftruncate(int fd, off_t size) {
    if (!t_inert) return passed<int (*)(int, off_t)>(kFtruncate)(fd, size);
    errno = EPERM;
    return -1;
}

// Once, at the first open, before this module's SQLite has any file open.
// Replaces all the calls or none: a call SQLite was built without (pwrite64,
// say) stays absent. (On the system's SQLite, shared with the interpreter's
// sqlite3, another thread may be inside SQLite meanwhile: each replacement
// is one pointer SQLite reads per call, and acts as the call it replaced.)
bool install_inert_calls() {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr ||
        unix_vfs->xGetSystemCall == nullptr)
        return false;
    const sqlite3_syscall_ptr inert[kInertCalls] = {
        reinterpret_cast<sqlite3_syscall_ptr>(&inert_fcntl),
        reinterpret_cast<sqlite3_syscall_ptr>(&inert_unlink),
        reinterpret_cast<sqlite3_syscall_ptr>(&inert_write),
        reinterpret_cast<sqlite3_syscall_ptr>(&inert_pwrite<kPwrite>),
        reinterpret_cast<sqlite3_syscall_ptr>(&inert_pwrite<kPwrite64>),
        reinterpret_cast<sqlite3_syscall_ptr>(&inert_ftruncate),
    };
    for (int i = 0; i < kInertCalls; ++i)
        g_passed[i] = unix_vfs->xGetSystemCall(unix_vfs, kInertNames[i]);
    int replaced = 0;
    for (; replaced < kInertCalls; ++replaced) {
        if (g_passed[replaced] == nullptr) continue;
        if (unix_vfs->xSetSystemCall(unix_vfs, kInertNames[replaced], inert[replaced]) != SQLITE_OK)
            break;
    }
    if (replaced == kInertCalls) return true;
    for (int i = 0; i < replaced; ++i)
        if (g_passed[i] != nullptr) unix_vfs->xSetSystemCall(unix_vfs, kInertNames[i], g_passed[i]);
    return false;
}

}  // namespace

InertFiles::InertFiles() noexcept : active_(g_inert_installed.load(std::memory_order_acquire)) {
    t_inert = active_;
}

InertFiles::~InertFiles() {
    t_inert = false;
}

// -- statements ---------------------------------------------------------------

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = other.statement_;
        other.statement_ = nullptr;
    }
    return *this;
}

int Statement::bind(int index, std::int64_t value) noexcept {
    return sqlite3_bind_int64(statement_, index, value);
}

int Statement::bind(int index, double value) noexcept {
    return sqlite3_bind_double(statement_, index, value);
}

int Statement::bind(int index, std::string_view text) noexcept {
    return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
}

int Statement::bind_blob(int index, const void* data, std::size_t size) noexcept {
    return sqlite3_bind_blob64(statement_, index, data, size, SQLITE_TRANSIENT);
}

int Statement::bind_null(int index) noexcept {
    return sqlite3_bind_null(statement_, index);
}

int Statement::bind_optional(int index, bool present, double value) noexcept {
    return present && std::isfinite(value) ? bind(index, value) : bind_null(index);
}

int Statement::step() noexcept {
    return sqlite3_step(statement_);
}

int Statement::run() noexcept {
    int code = sqlite3_step(statement_);
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return code;
}

void Statement::reset() noexcept {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::integer(int column) const noexcept {
    return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const noexcept {
    return sqlite3_column_double(statement_, column);
}

std::string_view Statement::text(int column) const noexcept {
    const auto* data = sqlite3_column_text(statement_, column);
    if (data == nullptr) return {};
    return {reinterpret_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::string_view Statement::blob(int column) const noexcept {
    const void* data = sqlite3_column_blob(statement_, column);
    if (data == nullptr) return {};
    return {static_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

bool Statement::is_null(int column) const noexcept {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// -- connections ----------------------------------------------------------------

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

int Connection::open(const std::string& path, int flags) noexcept {
    close();
#if VELMARIS_SQLITE_PRIVATE
    // Before the first file is opened, once (a static's initialisation is
    // thread-safe). Without it the locks stay the process's.
    static const bool by_description = lock_by_description();
    (void)by_description;
#endif
    // Wraps whatever the calls are now (the description locks above too).
    static const bool inert = [] {
        const bool installed = install_inert_calls();
        g_inert_installed.store(installed, std::memory_order_release);
        return installed;
    }();
    (void)inert;
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // SQLite hands back a handle even on failure, to carry the error text.
    db_ = db;
    if (db_ != nullptr) sqlite3_extended_result_codes(db_, 1);
    return code;
}

void Connection::close() noexcept {
    // Every statement is owned by a Statement and finalised before this
    // runs, so the close itself cannot be refused as "busy".
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

bool Connection::close_inherited() noexcept {
    if (db_ == nullptr) return true;
    // The last connection's close would otherwise checkpoint the log into
    // the database and delete the log: the parent's files.
    if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr)) !=
        SQLITE_OK)
        return false;
    // sqlite3_close (not _v2): refused, rather than deferred, if anything is
    // still open, so that a true result means SQLite has let the file go.
    if (sqlite3_close(db_) != SQLITE_OK) return false;
    db_ = nullptr;
    return true;
}

int Connection::exec(const char* sql) noexcept {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

int Connection::prepare(std::string_view sql, Statement& out) noexcept {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    out = Statement(code == SQLITE_OK ? statement : nullptr);
    if (code != SQLITE_OK) sqlite3_finalize(statement);
    return code;
}

std::int64_t Connection::query_integer(const char* sql, int& code, std::int64_t fallback) noexcept {
    Statement statement;
    code = prepare(sql, statement);
    if (code != SQLITE_OK) return fallback;
    code = statement.step();
    if (code == SQLITE_ROW) {
        std::int64_t value = statement.integer(0);
        code = SQLITE_OK;
        return value;
    }
    if (code == SQLITE_DONE) code = SQLITE_OK;
    return fallback;
}

std::string Connection::error() const {
    if (db_ == nullptr) return "out of memory";
    int code = sqlite3_extended_errcode(db_);
    return std::string(sqlite3_errmsg(db_)) + " (" + code_name(code) + ")";
}

int Connection::extended_code() const noexcept {
    return db_ == nullptr ? SQLITE_NOMEM : sqlite3_extended_errcode(db_);
}

// -- transactions -----------------------------------------------------------------

Transaction::~Transaction() {
    // Unless SQLite rolled it back already (as it may after an I/O error or
    // a full disk): a ROLLBACK then would fail and replace the error's
    // message with "no transaction is active".
    if (open_ && sqlite3_get_autocommit(connection_.get()) == 0) connection_.exec("ROLLBACK");
}

int Transaction::begin() noexcept {
    int code = connection_.exec("BEGIN IMMEDIATE");
    open_ = code == SQLITE_OK;
    return code;
}

int Transaction::commit() noexcept {
    int code = connection_.exec("COMMIT");
    // A failed COMMIT leaves the transaction open: the destructor rolls it back.
    if (code == SQLITE_OK) open_ = false;
    return code;
}

// -- codes ---------------------------------------------------------------------------

std::string code_name(int code) {
    struct Name {
        int code;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {SQLITE_ERROR, "SQLITE_ERROR"},       {SQLITE_PERM, "SQLITE_PERM"},
        {SQLITE_BUSY, "SQLITE_BUSY"},         {SQLITE_LOCKED, "SQLITE_LOCKED"},
        {SQLITE_NOMEM, "SQLITE_NOMEM"},       {SQLITE_READONLY, "SQLITE_READONLY"},
        {SQLITE_IOERR, "SQLITE_IOERR"},       {SQLITE_CORRUPT, "SQLITE_CORRUPT"},
        {SQLITE_FULL, "SQLITE_FULL"},         {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"},
        {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"}, {SQLITE_SCHEMA, "SQLITE_SCHEMA"},
        {SQLITE_TOOBIG, "SQLITE_TOOBIG"},     {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"},
        {SQLITE_MISMATCH, "SQLITE_MISMATCH"}, {SQLITE_AUTH, "SQLITE_AUTH"},
        {SQLITE_NOTADB, "SQLITE_NOTADB"},
    };
    for (const Name& name : kNames)
        if (name.code == (code & 0xff)) return name.name;
    return "SQLite code " + std::to_string(code);
}

}  // namespace velmaris::sqlite
