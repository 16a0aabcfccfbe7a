// read_process_stats: /proc/self/stat, /proc/stat's btime (read once: it is
// the machine's boot time), the listing of /proc/self/fd and getrlimit.
#include "core/process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmaris {

namespace {

// Reads the whole of a small file into `buffer`; the bytes read, or -1. A
// file larger than the buffer gives its first `size` bytes.
long read_small_file(const char* path, char* buffer, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = read(fd, buffer + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            close(fd);
            return -1;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    close(fd);
    return static_cast<long>(filled);
}

bool parse_unsigned(std::string_view text, std::uint64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The machine's boot time in seconds since the epoch ("btime" of /proc/stat),
// or -1. /proc/stat grows with the number of CPUs and interrupts, so it is
// read line by line, in chunks.
double read_boot_time() {
    const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    constexpr std::string_view kKey = "btime ";
    std::string line;
    char chunk[4096];
    double boot_time = -1;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bool found = false;
        for (ssize_t i = 0; i < got && !found; ++i) {
            if (chunk[i] != '\n') {
                // Only a line's start is looked at: the rest is not kept.
                if (line.size() < 32) line.push_back(chunk[i]);
                continue;
            }
            std::uint64_t seconds = 0;
            if (std::string_view(line).starts_with(kKey) &&
                parse_unsigned(std::string_view(line).substr(kKey.size()), seconds)) {
                boot_time = static_cast<double>(seconds);
                found = true;
            }
            line.clear();
        }
        if (found) break;
    }
    close(fd);
    return boot_time;
}

// /proc/self/stat: "pid (comm) state ppid ...", where comm may hold spaces
// and parentheses, so the fields are counted from the last ')'.
void read_stat(ProcessStats& stats) {
    char text[4096];
    const long size = read_small_file("/proc/self/stat", text, sizeof text);
    if (size <= 0) return;
    const std::string_view stat(text, static_cast<std::size_t>(size));
    const std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos) return;
    // Fields from the 3rd (state) on, as proc(5) numbers them.
    constexpr int kFirst = 3, kUtime = 14, kStime = 15, kStartTime = 22, kVsize = 23, kRss = 24;
    std::uint64_t values[kRss + 1] = {};
    std::string_view rest = stat.substr(close_paren + 1);
    int field = kFirst;
    while (field <= kRss) {
        const std::size_t begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) return;
        rest.remove_prefix(begin);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        if (field >= kUtime && !parse_unsigned(token, values[field])) return;
        ++field;
    }
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    static const long page_size = sysconf(_SC_PAGESIZE);
    if (ticks_per_second <= 0 || page_size <= 0) return;
    const double ticks = static_cast<double>(ticks_per_second);
    stats.has_stat = true;
    stats.cpu_seconds = static_cast<double>(values[kUtime] + values[kStime]) / ticks;
    stats.virtual_bytes = values[kVsize];
    stats.resident_bytes = values[kRss] * static_cast<std::uint64_t>(page_size);
    static const double boot_time = read_boot_time();
    if (boot_time >= 0) {
        stats.has_start_time = true;
        stats.start_time = boot_time + static_cast<double>(values[kStartTime]) / ticks;
    }
}

void count_open_fds(ProcessStats& stats) {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return;
    const int own = dirfd(listing);
    std::uint64_t count = 0;
    bool readable = true;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            readable = errno == 0;
            break;
        }
        std::uint64_t fd = 0;
        if (!parse_unsigned(entry->d_name, fd)) continue;  // "." and ".."
        if (own >= 0 && fd == static_cast<std::uint64_t>(own)) continue;
        ++count;
    }
    closedir(listing);
    if (!readable) return;
    stats.has_open_fds = true;
    stats.open_fds = count;
}

void read_descriptor_limit(ProcessStats& stats) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    stats.has_max_fds = true;
    stats.max_fds_unlimited = limit.rlim_cur == RLIM_INFINITY;
    stats.max_fds = stats.max_fds_unlimited ? 0 : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace

ProcessStats read_process_stats() {
    ProcessStats stats;
    read_stat(stats);
    count_open_fds(stats);
    read_descriptor_limit(stats);
    return stats;
}

}  // namespace velmaris
