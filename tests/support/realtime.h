// Helpers of the tests of real-time waiters: whether real-time threads can
// wait on inheriting locks here, the kernel's view of a thread of this
// process, and a bounded wait for a condition.
#pragma once

#include "threads.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vxtest {

// Where the kernel lacks priority-inheriting futexes the library's locks
// are plain: unlocking a word nobody owns is refused with EPERM where the
// call exists.
inline bool kernel_lacks_inheritance()
{
    uint32_t word = 0;
    return syscall(SYS_futex, &word, FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) != 0 && errno == ENOSYS;
}

// Empty when real-time threads can wait on inheriting locks here, otherwise
// why not.
inline std::string why_no_realtime_waiters()
{
    if (kernel_lacks_inheritance())
        return "the kernel has no priority-inheriting futexes here; the library's locks are plain";
    const int rc = realtime_refusal(SCHED_FIFO);
    if (rc != 0)
        return std::string("the scheduler refuses real-time policies (") + strerror(rc) +
               "): needs root or CAP_SYS_NICE and real-time time in this control group";
    return "";
}

// The kernel's stat line of a thread of this process, after its name.
inline std::istringstream stat_fields_after_name(uint32_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    return std::istringstream(name_end == std::string::npos ? std::string() : line.substr(name_end + 1));
}

// The kernel's view of a thread of this process: 'S' while it sleeps.
inline char thread_state(uint32_t tid)
{
    std::istringstream fields = stat_fields_after_name(tid);
    char state = '?';
    fields >> state;
    return state;
}

constexpr int kNoPriority = 1000;

// Field 18: the priority the kernel runs the thread at now, below 0 exactly
// for a real-time one (-1 - p for real-time priority p).
inline int kernel_priority(uint32_t tid)
{
    std::istringstream fields = stat_fields_after_name(tid);
    std::string field;
    for (int number = 3; number <= 18; ++number) {
        if (!(fields >> field))
            return kNoPriority;
    }
    return std::stoi(field);
}

// Confines the calling thread to the processor it runs on.
inline void pin_to_one_processor()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0) << strerror(errno);
}

// Waits up to 5 s for `done()`, sleeping meanwhile.
template <typename Done>
::testing::AssertionResult soon(Done done, const char *what)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return ::testing::AssertionFailure() << what << " did not happen within 5 s";
        usleep(1000);
    }
    return ::testing::AssertionSuccess();
}

} // namespace vxtest
