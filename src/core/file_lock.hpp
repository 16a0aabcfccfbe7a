// An exclusive lock on a file for as long as its owner lives: flock() on a
// descriptor opened with O_CLOEXEC, so a program this process executes never
// inherits it. The lock file records the holder's process id, so the one
// refused can say who holds it. Generic: it knows nothing of what it guards.
//
// Never blocks: a lock held elsewhere is reported at once, not waited for.
// Never writes through a link: a file linked elsewhere is refused.
#pragma once

#include <string>

namespace velmaris {

class FileLock {
  public:
    FileLock() noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock() { release(); }

    // Creates `path` if needed (0600, whatever the umask; a file there keeps
    // its mode) and locks it. Returns 0, EWOULDBLOCK when another open file
    // description holds the lock (`holder` is then the process id the file
    // records, or empty), ELOOP when `path` is a symbolic link, EMLINK when
    // the file has more than one hard link (nothing is written to it then),
    // or the errno of the failure.
    int acquire(const std::string& path, std::string& holder);
    // Unlocks and closes; the file itself stays (removing it would let two
    // processes each lock a different file of the same name).
    void release() noexcept;

    bool held() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace velmaris
