// The session databases a forked child inherits: the parent's stores, open
// at the fork, kept aside untouched until the child's own open of the same
// file, which first lets this process's SQLite forget them.
//
// Never calls SQLite in a fork handler (another thread of the parent may
// have held one of SQLite's mutexes at the fork: the child would hang there,
// even a child that never uses SQLite), and never lets an inherited store's
// close reach the parent's file or its locks: no checkpoint, no unlock, no
// write, no deletion (sqlite::InertFiles). A store that cannot be forgotten
// so is leaked, its (placeholder) descriptors left open: closing them by
// hand would leave SQLite recording numbers the child may reuse.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "stream/store/statements.hpp"
#include "stream/store/store.hpp"

namespace velmaris::stream {
namespace {

std::mutex& inherited_mutex() {
    static std::mutex mutex;
    return mutex;
}

Store* g_inherited = nullptr;  // guarded by inherited_mutex(); a list through next_inherited_

}  // namespace

void Store::inherit_in_forked_child(std::unique_ptr<Store> store) {
    if (!store) return;
    // The child's copies of the descriptors let go of the parent's files at
    // once: the lock's is closed (that drops no lock: the parent's
    // descriptor shares its open file description; kept, it would hold the
    // lock after the parent lets it go), SQLite's are made copies of
    // /dev/null, which SQLite closes when it forgets the file; a number it
    // records is never one the child reuses meanwhile.
    const int lock_fd = store->lock_.fd();
    const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : store->descriptors_) {
        if (fd == lock_fd) continue;
        if (placeholder < 0 || dup3(placeholder, fd, O_CLOEXEC) < 0) close(fd);
    }
    if (placeholder >= 0) close(placeholder);
    store->lock_.release();
    if (placeholder < 0) {
        (void)store.release();  // closed by hand: SQLite must never see them again
        return;
    }
    // The mutex is free: this thread took it before the fork.
    Store* kept = store.release();
    kept->next_inherited_ = g_inherited;
    g_inherited = kept;
}

void Store::hold_inherited_for_fork() {
    inherited_mutex().lock();
}

void Store::release_inherited_after_fork() {
    inherited_mutex().unlock();
}

void Store::reset_inherited_in_forked_child() {
    new (&inherited_mutex()) std::mutex();
}

void Store::forget_inherited(const std::string& path, const struct stat* file) {
    Store* forgotten = nullptr;
    {
        std::lock_guard lock(inherited_mutex());
        for (Store** link = &g_inherited; *link != nullptr;) {
            Store* store = *link;
            const bool same = store->settings_.path == path ||
                              (file != nullptr && store->opened_.st_ino == file->st_ino &&
                               store->opened_.st_dev == file->st_dev);
            if (!same) {
                link = &store->next_inherited_;
                continue;
            }
            *link = store->next_inherited_;
            store->next_inherited_ = forgotten;
            forgotten = store;
        }
    }
    // Outside the lock: a fork meanwhile need not wait for SQLite.
    while (forgotten != nullptr) {
        Store* store = forgotten;
        forgotten = store->next_inherited_;
        if (store->forget()) delete store;  // nothing of it left open
    }
}

bool Store::forget() {
    sqlite::InertFiles inert;
    if (!inert.active()) return false;
    // Reset statements hold no transaction, and finalising them, inert,
    // reaches no file either way.
    statements_.reset();
    if (!db_.close_inherited()) return false;
    descriptors_.clear();
    return true;
}

}  // namespace velmaris::stream
