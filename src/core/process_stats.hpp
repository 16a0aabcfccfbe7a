// What the kernel tells of this process in /proc: CPU time, memory, open
// descriptors and their limit, the start time; the figures a Prometheus
// client library's process collector exports. Generic: it knows nothing of
// who reports them, nor how.
//
// Read on demand with plain system calls (a few small reads, one directory
// listing); it never touches a Python object, takes no lock of its own, keeps no
// descriptor open between calls, so any thread may call it at any time (a
// forked child included). A figure the kernel does not give is absent, never 0.
#pragma once

#include <cstdint>

namespace velmaris {

struct ProcessStats {
    // From /proc/self/stat.
    bool has_stat = false;
    double cpu_seconds = 0;           // user + system time of every thread, in seconds
    std::uint64_t virtual_bytes = 0;  // the address space's size
    std::uint64_t resident_bytes = 0;
    // The stat's start (clock ticks after boot) added to /proc/stat's btime.
    bool has_start_time = false;
    double start_time = 0;  // seconds since the Unix epoch
    // The entries of /proc/self/fd, less the one the listing itself opens.
    bool has_open_fds = false;
    std::uint64_t open_fds = 0;
    // The soft RLIMIT_NOFILE (infinite: max_fds_unlimited).
    bool has_max_fds = false;
    bool max_fds_unlimited = false;
    std::uint64_t max_fds = 0;
};

ProcessStats read_process_stats();

}  // namespace velmaris
