// FileLock: flock() on an O_CLOEXEC descriptor, the holder's pid written in;
// a new lock file is 0600, a linked one refused.
#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmaris {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int FileLock::acquire(const std::string& path, std::string& holder) {
    release();
    holder.clear();
    // Made by this call: 0600, whatever the umask. A file there already keeps
    // its mode; a symbolic link there is refused (ELOOP).
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        if (fchmod(fd, 0600) != 0) {
            int failure = errno;
            close(fd);
            return failure;
        }
    } else if (errno == EEXIST) {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return errno;
    // A hard link planted at the path would get the pid written into the
    // file it links: refused before anything is written.
    struct stat file {};
    if (fstat(fd, &file) != 0 || file.st_nlink > 1) {
        int failure = file.st_nlink > 1 ? EMLINK : errno;
        close(fd);
        return failure;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int failure = errno;
        if (failure == EWOULDBLOCK) {
            char text[32];
            ssize_t size = pread(fd, text, sizeof text - 1, 0);
            for (ssize_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i)
                holder.push_back(text[i]);
        }
        close(fd);
        return failure;
    }
    // Only informative: a failure to record the pid does not undo the lock.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0) {
        ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;
    }
    fd_ = fd;
    return 0;
}

void FileLock::release() noexcept {
    if (fd_ >= 0) close(fd_);  // closing the last descriptor releases the flock
    fd_ = -1;
}

}  // namespace velmaris
