// How the extension's own threads (the core's, the store writer's, the
// export thread's) step out of the bot's way: called first thing on such a
// thread. Never called on a thread the interpreter or the bot owns.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmaris {

// A batch thread never preempts the bot's thread when it wakes up (its work
// waits for the bot's time slice at worst), and at `nice` it yields the bot
// most of a CPU they share. (The system call, not gettid(), which only glibc
// 2.30 and newer have: older than the oldest glibc the wheel runs on.)
inline void become_background_thread(int nice) {
    sched_param parameters{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice);
}

}  // namespace velmaris
