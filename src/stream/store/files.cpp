// The database's files before SQLite opens them: the directory resolved, links
// planted beside them found, a new file made 0600.
#include "stream/store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmaris::stream {

std::string resolved_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    const std::string directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    char* resolved = realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string joined(resolved);
    std::free(resolved);
    if (joined.back() != '/') joined += '/';
    return joined + path.substr(slash + 1);
}

PlantedLink planted_link(const std::string& path) {
    static const char* const kSuffixes[] = {"", "-wal", "-shm"};
    for (const char* suffix : kSuffixes) {
        struct stat file {};
        if (lstat((path + suffix).c_str(), &file) != 0) continue;  // absent: SQLite creates it
        if (S_ISLNK(file.st_mode)) return {suffix, true};
        if (file.st_nlink > 1) return {suffix, false};
    }
    return {};
}

int create_private(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST ? 0 : errno;
    // The umask may have taken bits away; the owner needs both.
    int failure = fchmod(fd, 0600) == 0 ? 0 : errno;
    close(fd);
    return failure;
}

}  // namespace velmaris::stream
