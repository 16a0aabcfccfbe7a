// Opening the session database: the lock, the checks that keep this program
// from writing into a file it must leave alone, the journal settings, the
// schema, and the descriptors a forked child must close; and, while it is
// written, whether the file is still the one at its path.
//
// The checks run in an order that writes nothing until the file is known to
// be ours (or new): lock, open, header, integrity (after an unclean end
// only), then WAL and migrations.
#include "stream/store/store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "stream/store/files.hpp"
#include "stream/store/snapshot.hpp"
#include "stream/store/statements.hpp"

namespace velmaris::stream {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// A new file's pages: each batch rewrites the partly filled tail pages of
// the trader's record, so small pages write less (4096: 35 MB/h at 10
// payloads/s, 1024: 18 MB/h; bench/store_writes.py).
constexpr const char* kNewFileSettings =
    "PRAGMA page_size = 1024; PRAGMA auto_vacuum = INCREMENTAL";
// The log is checkpointed after 10 MB rather than SQLite's 1000 pages: the
// event table's pages are freed and reused snapshot after snapshot, and a
// checkpoint copies a page once however often the log holds it (at 1,000
// payloads/s the writer writes a fifth less so).
constexpr const char* kSettings =
    "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 67108864;"
    "PRAGMA wal_autocheckpoint = 10000; PRAGMA foreign_keys = OFF";
constexpr const char* kChangesAnother = "writing through it would change another file too";
// How a dashboard of this process lets the file go to a later one, which
// takes it over when it starts (if it has published nothing by then).
constexpr const char* kHeldHere =
    " (in this process: close that one first), with close() on its handle or stop() on its "
    "server, or drop every reference to it, before this dashboard starts: it then takes the "
    "file over";

std::string warning_text(const std::string& path, const std::string& reason) {
    std::string shown;
    for (char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return "the session database " + shown + " " + reason +
           "; this dashboard keeps its session in memory only and leaves the file as it is";
}

// SQLite's reports may span lines; a warning is one line, and short.
std::string one_line(std::string text) {
    constexpr std::size_t kLongest = 200;
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
    return text;
}

// What a link planted at one of the database's files makes its warning
// say; `which` is "" for the database itself, else "lock", "-wal", "-shm".
std::string planted_text(const std::string& which, bool symbolic) {
    const std::string what = symbolic ? "is a symbolic link" : "has more than one hard link";
    const std::string why = symbolic ? std::string() : kChangesAnother;
    if (which.empty()) return symbolic ? what : what + " (" + why + ")";
    return "cannot be used (its " + which + " file " + what + (symbolic ? "" : ": " + why) + ")";
}

// An open or create refused for want of the right to write.
bool read_only_errno(int error) {
    return error == EACCES || error == EROFS || error == EPERM;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file's last run was closed by its dashboard: its last
// transaction committed and its log checkpointed, so that a check of the
// whole file (SQLite's quick_check reads every page: a second or more for a
// file near the size limit) finds nothing a crash could have left. Anything
// else (no run, a run still open, a file that cannot say) is checked.
bool ended_cleanly(sqlite::Connection& db) {
    int code = SQLITE_OK;
    const std::int64_t clean =
        db.query_integer("SELECT clean FROM runs ORDER BY run DESC LIMIT 1", code, 0);
    return code == SQLITE_OK && clean == 1;
}

}  // namespace

std::string Store::failure(int code) const {
    // A link put at the file after it was looked at (SQLite refuses it).
    if ((code & 0xff) == SQLITE_CANTOPEN &&
        (code == SQLITE_CANTOPEN_SYMLINK || db_.extended_code() == SQLITE_CANTOPEN_SYMLINK))
        return "is a symbolic link";
    switch (code & 0xff) {
        case SQLITE_FULL:
            return "cannot be written: the disk is full (" + sqlite::code_name(code) + ")";
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return "cannot be written (read-only: " + db_.error() + ")";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "is damaged (" + db_.error() + ")";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return "is locked by another program (" + db_.error() + ")";
        default:
            return "cannot be used (" + db_.error() + ")";
    }
}

Store::Store(const StoreSettings& settings)
    : settings_(settings), pending_(std::make_unique<PendingSnapshot>()) {}

Store::~Store() {
    // Statements first: a connection with live statements could not close.
    statements_.reset();
    db_.close();
}

std::unique_ptr<Store> Store::open(const StoreSettings& settings, bool check_integrity,
                                   std::string& warning, bool* held_here) {
    warning.clear();
    if (held_here != nullptr) *held_here = false;
    std::unique_ptr<Store> store(new Store(settings));
    const std::string& path = settings.path;

    if (path.find('\0') != std::string::npos) {
        warning = warning_text(path, "cannot be opened (its path holds a NUL character)");
        return nullptr;
    }
    // Opened where its directory really is: only a link at the file itself
    // is refused (SQLITE_OPEN_NOFOLLOW would refuse one anywhere in the path).
    const std::string file = resolved_path(path);
    std::string holder;
    int failure = store->lock_.acquire(file + ".lock", holder);
    if (failure == EWOULDBLOCK) {
        const bool here = holder == std::to_string(getpid());
        if (held_here != nullptr) *held_here = here;
        warning = warning_text(path, "is in use by another live dashboard of this bot" +
                                         (here             ? std::string(kHeldHere)
                                          : holder.empty() ? std::string()
                                                           : " (process " + holder + ")"));
        return nullptr;
    }
    if (failure == ELOOP || failure == EMLINK) {
        warning = warning_text(path, planted_text("lock", failure == ELOOP));
        return nullptr;
    }
    if (failure != 0) {
        warning = warning_text(
            path, std::string(read_only_errno(failure) ? "cannot be written (read-only: "
                                                       : "cannot be locked (") +
                      "its lock file: " + std::strerror(failure) + ")");
        return nullptr;
    }
    if (const PlantedLink link = planted_link(file); link.suffix != nullptr) {
        warning = warning_text(path, planted_text(link.suffix, link.symbolic));
        return nullptr;
    }
    struct stat existing {};
    const bool exists = lstat(file.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        warning = warning_text(path, "is not a file");
        return nullptr;
    }
    // A forked child's SQLite would take up the parent's record of the file
    // as this open's; the lock being ours, the parent has let it go.
    forget_inherited(path, exists ? &existing : nullptr);
    // A new file is private: SQLite gives its -wal and -shm files its mode.
    if (!exists) {
        if (int made = create_private(file); made != 0) {
            warning = warning_text(
                path, std::string(read_only_errno(made) ? "cannot be written (read-only: "
                                                        : "cannot be created (") +
                          std::strerror(made) + ")");
            return nullptr;
        }
    }

    // Looked for before SQLite opens the file, which makes one: a log left
    // beside it means the last writer did not close it.
    struct stat log {};
    const bool log_left = exists && lstat((file + "-wal").c_str(), &log) == 0;

    sqlite::Connection& db = store->db_;
    int code = db.open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX |
                                 SQLITE_OPEN_NOFOLLOW);
    if (code != SQLITE_OK) {
        warning = warning_text(path, store->failure(code));
        return nullptr;
    }
    // A file the operating system lets us only read is opened read-only.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
        warning = warning_text(path, "cannot be written (read-only)");
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

    // The header: another program's file, a newer schema, or not a database.
    std::int64_t application = db.query_integer("PRAGMA application_id", code);
    std::int64_t version = code == SQLITE_OK ? db.query_integer("PRAGMA user_version", code) : 0;
    std::int64_t tables =
        code == SQLITE_OK ? db.query_integer("SELECT count(*) FROM sqlite_schema", code) : 0;
    if (code != SQLITE_OK) {
        int kind = code & 0xff;
        warning =
            warning_text(path, kind == SQLITE_NOTADB || kind == SQLITE_CORRUPT
                                   ? "is not a SQLite database or is damaged (" + db.error() + ")"
                                   : store->failure(code));
        return nullptr;
    }
    const bool fresh = tables == 0 && version == 0 && application == 0;
    if (!fresh && application != kApplicationId) {
        warning = warning_text(path,
                               "is not a velmaris dashboard's database (another "
                               "program's SQLite file)");
        return nullptr;
    }
    if (version > kSchemaVersion) {
        warning =
            warning_text(path, "was written by a newer velmaris-dashboard (schema version " +
                                   std::to_string(version) + "; this one knows versions up to " +
                                   std::to_string(kSchemaVersion) + ")");
        return nullptr;
    }
    if (!fresh && check_integrity && (log_left || !ended_cleanly(db))) {
        sqlite::Statement check;
        code = db.prepare("PRAGMA quick_check", check);
        std::string verdict;
        if (code == SQLITE_OK) {
            code = check.step();
            if (code == SQLITE_ROW) verdict = std::string(check.text(0));
        }
        if (verdict != "ok") {
            warning =
                warning_text(path, "failed its integrity check (" +
                                       one_line(verdict.empty() ? db.error() : verdict) + ")");
            return nullptr;
        }
    }

    // From here on the file is ours (or new): its settings and its schema.
    if (fresh) {
        // Must precede the first table; freed pages can then be given back.
        code = db.exec(kNewFileSettings);
        if (code != SQLITE_OK) {
            warning = warning_text(path, store->failure(code));
            return nullptr;
        }
    }
    std::string mode;
    {
        sqlite::Statement journal;
        code = db.prepare("PRAGMA journal_mode = WAL", journal);
        if (code == SQLITE_OK && (code = journal.step()) == SQLITE_ROW) {
            mode = std::string(journal.text(0));
            code = SQLITE_OK;
        }
    }
    if (code != SQLITE_OK) {
        warning = warning_text(path, store->failure(code));
        return nullptr;
    }
    if (mode != "wal") {
        warning =
            warning_text(path, "cannot keep a write-ahead log (journal mode \"" + mode + "\")");
        return nullptr;
    }
    code = db.exec(kSettings);
    std::string refusal;
    if (code == SQLITE_OK) code = store->migrate(refusal);
    if (code == SQLITE_OK && refusal.empty()) code = store->prepare_statements();
    if (code != SQLITE_OK || !refusal.empty()) {
        warning = warning_text(path, refusal.empty() ? store->failure(code) : refusal);
        return nullptr;
    }
    store->find_descriptors();
    return store;
}

std::string Store::moved_away() const {
    struct stat now {};
    if (opened_.st_ino == 0) return {};
    if (stat(settings_.path.c_str(), &now) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return "was deleted while the dashboard ran";
        return {};  // cannot be looked at (a permission, an I/O error): no verdict
    }
    if (!same_file(now, opened_)) return "was replaced by another file while the dashboard ran";
    return {};
}

void Store::let_go() {
    (void)db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The database's own descriptors are SQLite's: found by what they point at.
void Store::find_descriptors() {
    descriptors_.clear();
    descriptors_.push_back(lock_.fd());
    struct stat files[3]{};
    bool present[3]{};
    const std::string paths[3] = {settings_.path, settings_.path + "-wal", settings_.path + "-shm"};
    for (int i = 0; i < 3; ++i) present[i] = stat(paths[i].c_str(), &files[i]) == 0;
    opened_ = files[0];
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return;
    const int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own || fd == lock_.fd()) continue;
        struct stat file {};
        if (fstat(static_cast<int>(fd), &file) != 0) continue;
        for (int i = 0; i < 3; ++i)
            if (present[i] && same_file(file, files[i]))
                descriptors_.push_back(static_cast<int>(fd));
    }
    closedir(directory);
}

}  // namespace velmaris::stream
