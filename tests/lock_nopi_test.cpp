// The critical section on a kernel without priority-inheriting futexes, as
// some emulators and old kernels are: a seccomp filter in a child process
// refuses every such futex call with ENOSYS, as those kernels do. Every
// waiter, real-time ones included, then sleeps the normal way (in a plain
// futex wait, not spinning and not retrying a refused call), and the lock
// stays correct: each entry is exclusive, and a bounded entry times out.
#include <vantrix.h>

#include "emulation.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifndef FUTEX_LOCK_PI2
constexpr unsigned kLockPi2 = 13;
#else
constexpr unsigned kLockPi2 = FUTEX_LOCK_PI2;
#endif

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
constexpr uint32_t kAuditArch = 0;
#endif

#ifdef SYS_futex_time64
constexpr long kFutexTime64 = SYS_futex_time64;
#else
constexpr long kFutexTime64 = SYS_futex;
#endif

constexpr unsigned kChildSeconds = 60;
constexpr int kWaiters = 4;
constexpr int kEntriesEach = 2000;

// ENOSYS for the priority-inheriting futex operations, on every thread of
// the process; every other call as before. The operation is the low word
// of the second argument (little-endian targets).
bool refuse_inheriting_futexes()
{
    const uint32_t refused = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_futex), 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kFutexTime64), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, static_cast<uint32_t>(FUTEX_CMD_MASK)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_LOCK_PI, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_UNLOCK_PI, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FUTEX_TRYLOCK_PI, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLockPi2, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, refused),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

std::string task_file(long tid, const char *name)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Asleep in a plain futex wait: state S, in a futex call whose operation
// is a wait, not a priority-inheriting lock.
bool sleeps_in_a_plain_futex_wait(long tid)
{
    const std::string stat = task_file(tid, "stat");
    const size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos || after_name + 2 >= stat.size() || stat[after_name + 2] != 'S')
        return false;
    long number = -1;
    unsigned long first = 0, op = 0;
    if (std::sscanf(task_file(tid, "syscall").c_str(), "%ld %lx %lx", &number, &first, &op) != 3)
        return false;
    const unsigned command = static_cast<unsigned>(op) & FUTEX_CMD_MASK;
    return (number == SYS_futex || number == kFutexTime64) &&
           (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET);
}

struct Waiter {
    std::atomic<long> tid{0};
    std::atomic<bool> real_time{false};
};

void waiters_sleep_the_normal_way_and_the_lock_holds()
{
    ASSERT_TRUE(refuse_inheriting_futexes()) << "seccomp filter: " << errno;
    std::atomic<uint32_t> probe{0};
    ASSERT_EQ(syscall(SYS_futex, &probe, FUTEX_LOCK_PI_PRIVATE, 0, nullptr, nullptr, 0), -1);
    ASSERT_EQ(errno, ENOSYS);

    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    ASSERT_EQ(OSCriticalSection_Enter(lock), 0);
    Waiter waiters[kWaiters];
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            Waiter &me = waiters[i];
            // Half of them real-time where the privilege allows: those wait
            // in the kernel's inheriting call where it exists.
            if (i % 2 == 0) {
                sched_param param{};
                param.sched_priority = 10;
                me.real_time = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
            }
            me.tid = syscall(SYS_gettid);
            for (int n = 0; n < kEntriesEach; ++n) {
                EXPECT_EQ(OSCriticalSection_Enter(lock), 0);
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                ++counter;
                inside.fetch_sub(1);
                EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
            }
        });
    }
    // While the lock is held, every waiter is found asleep in a plain wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (Waiter &w : waiters) {
        while (w.tid.load() == 0 || !sleeps_in_a_plain_futex_wait(w.tid.load())) {
            ASSERT_LT(std::chrono::steady_clock::now(), until)
                << "waiter " << w.tid.load() << (w.real_time.load() ? " (real-time)" : "")
                << " is not asleep in a plain futex wait: " << task_file(w.tid.load(), "syscall");
            usleep(1000);
        }
    }
    // A bounded entry from another thread times out as on any held lock.
    std::thread bounded([&] {
        const auto since = std::chrono::steady_clock::now();
        EXPECT_EQ(OSCriticalSection_EnterWithin(lock, 50), -1);
        EXPECT_GE(vxtest::elapsed_ms(since), 50.0);
    });
    bounded.join();
    ASSERT_EQ(OSCriticalSection_Leave(lock), 0);
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, long{kWaiters} * kEntriesEach);
    EXPECT_EQ(OSCriticalSection_TryEnter(lock), 1);
    EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
    EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
}

TEST(LockWithoutInheritingFutexes, EveryWaiterSleepsTheNormalWayAndTheLockHolds)
{
    if (kAuditArch == 0)
        GTEST_SKIP() << "no seccomp architecture for this target here";
    if (vxtest::under_emulation())
        GTEST_SKIP() << "qemu-user cannot install a seccomp filter for its guest";
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "valgrind does not pass a seccomp filter on";
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, waiters_sleep_the_normal_way_and_the_lock_holds());
}

} // namespace
