// The critical section against the kernel's answers, each forced in a
// child process by a seccomp filter on the priority-inheriting futex calls.
//
// Without such futexes (some emulators and old kernels), the filter
// refusing them with ENOSYS as those kernels do: every waiter, real-time
// ones included, then sleeps the normal way (in a plain futex wait, not
// spinning and not retrying a refused call), and the lock stays correct:
// each entry is exclusive, and a bounded entry times out.
//
// With them, a real-time waiter's call answered EINTR, then EAGAIN (an
// owner on its way out), by a supervisor that the filter hands the call to:
// the waiter retries the call each time and ends up queued in the kernel,
// which hands it the lock, instead of taking the normal waiters' way.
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
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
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

// A seccomp filter that gives `action` to the futex calls (either system
// call) whose operation is one of `ops`, and lets every other call through.
// The operation is the low word of the second argument (little-endian
// targets). The result is seccomp's: 0, a listener's descriptor, or -1.
long install_futex_filter(std::initializer_list<uint32_t> ops, uint32_t action, unsigned flags)
{
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_futex), 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kFutexTime64), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, static_cast<uint32_t>(FUTEX_CMD_MASK)),
    };
    uint8_t left = static_cast<uint8_t>(ops.size());
    for (uint32_t op : ops)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, op, left--, 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
}

// ENOSYS for the priority-inheriting futex operations, on every thread of
// the process, as a kernel without them answers.
bool refuse_inheriting_futexes()
{
    return install_futex_filter({FUTEX_LOCK_PI, FUTEX_UNLOCK_PI, FUTEX_TRYLOCK_PI, kLockPi2},
                                SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA), SECCOMP_FILTER_FLAG_TSYNC) == 0;
}

std::string task_file(long tid, const char *name)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The futex operation that thread `tid` sleeps in (state S), if it does.
bool sleeps_in_futex(long tid, unsigned *command)
{
    const std::string stat = task_file(tid, "stat");
    const size_t after_name = stat.rfind(')');
    if (after_name == std::string::npos || after_name + 2 >= stat.size() || stat[after_name + 2] != 'S')
        return false;
    long number = -1;
    unsigned long first = 0, op = 0;
    if (std::sscanf(task_file(tid, "syscall").c_str(), "%ld %lx %lx", &number, &first, &op) != 3)
        return false;
    *command = static_cast<unsigned>(op) & FUTEX_CMD_MASK;
    return number == SYS_futex || number == kFutexTime64;
}

// Asleep in a plain futex wait, not in a priority-inheriting lock call.
bool sleeps_in_a_plain_futex_wait(long tid)
{
    unsigned command = 0;
    return sleeps_in_futex(tid, &command) && (command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET);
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

// Why a seccomp filter cannot serve here, or nullptr.
const char *no_seccomp_filter_here()
{
    if (kAuditArch == 0)
        return "no seccomp architecture for this target here";
    if (vxtest::under_emulation())
        return "qemu-user cannot install a seccomp filter for its guest";
    if (vxtest::under_valgrind())
        return "valgrind does not pass a seccomp filter on";
    return nullptr;
}

TEST(LockWithoutInheritingFutexes, EveryWaiterSleepsTheNormalWayAndTheLockHolds)
{
    if (const char *reason = no_seccomp_filter_here())
        GTEST_SKIP() << reason;
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, waiters_sleep_the_normal_way_and_the_lock_holds());
}

// ---- a real-time waiter's transient answers --------------------------------

// Hands each priority-inheriting lock call to a supervisor; returns the
// listener's descriptor, or -1. Installed before any other thread exists,
// so every thread made later has it.
int hand_lock_calls_to_a_supervisor()
{
    return static_cast<int>(
        install_futex_filter({FUTEX_LOCK_PI, kLockPi2}, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER));
}

// Answers the first calls with the transient errors in turn, lets every
// later one through to the kernel.
void supervise(int listener, std::atomic<int> *answered)
{
    const int transient[] = {EINTR, EAGAIN};
    for (;;) {
        seccomp_notif call{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
            return;
        seccomp_notif_resp answer{};
        answer.id = call.id;
        const int n = answered->load();
        if (n < 2)
            answer.error = -transient[n];
        else
            answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer) == 0)
            answered->fetch_add(1);
    }
}

bool queued_in_the_inheriting_call(long tid)
{
    unsigned command = 0;
    return sleeps_in_futex(tid, &command) && command == FUTEX_LOCK_PI;
}

void real_time_waiter_retries_transient_answers()
{
    const int listener = hand_lock_calls_to_a_supervisor();
    ASSERT_GE(listener, 0) << "seccomp listener: " << errno;
    std::atomic<int> answered{0};
    std::thread supervisor(supervise, listener, &answered);
    supervisor.detach();  // ends with the child

    TOSHandle lock = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&lock), 0);
    ASSERT_EQ(OSCriticalSection_Enter(lock), 0);
    std::atomic<long> tid{0};
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        sched_param param{};
        param.sched_priority = 10;
        EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param), 0);
        tid = syscall(SYS_gettid);
        EXPECT_EQ(OSCriticalSection_Enter(lock), 0);
        entered = true;
        EXPECT_EQ(OSCriticalSection_Leave(lock), 0);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered.load() < 3 || !queued_in_the_inheriting_call(tid.load())) {
        ASSERT_LT(std::chrono::steady_clock::now(), until)
            << answered.load() << " calls answered; the waiter is in: " << task_file(tid.load(), "syscall");
        usleep(1000);
    }
    EXPECT_FALSE(entered.load());
    ASSERT_EQ(OSCriticalSection_Leave(lock), 0);
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(answered.load(), 3);
    EXPECT_EQ(OSCriticalSection_Release(&lock), 0);
}

bool real_time_allowed()
{
    bool allowed = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 10;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return allowed;
}

TEST(LockWithInheritingFutexes, RealTimeWaiterRetriesTheCallOnEintrAndEagain)
{
    if (const char *reason = no_seccomp_filter_here())
        GTEST_SKIP() << reason;
    if (!real_time_allowed())
        GTEST_SKIP() << "no privilege for SCHED_FIFO here";
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, real_time_waiter_retries_transient_answers());
}

} // namespace
