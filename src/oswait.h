/*
 * The one wait-and-wake core under every family that waits (semaphore,
 * event, the queues through their semaphores, and a thread's end): a 32-bit
 * word in the object's record that changes before anyone is woken, a short
 * spin on it when the thread may run on more than one CPU, and the kernel's
 * futex under that. The word's meaning is its owner's (a semaphore's count, a thread's
 * run state); this unit only waits while the word holds a given value.
 *
 * Ordering: a waker changes the word with a sequentially consistent
 * read-modify-write and then reads its owner's waiter count, also
 * sequentially consistent; a waiter counts itself first and then reads the
 * word. One of the two therefore sees the other: either the waker finds the
 * waiter counted and wakes it, or the waiter finds the word changed and
 * does not sleep. The kernel compares the word with the expected value
 * under its own lock before sleeping, so a wake between the waiter's last
 * look and its sleep is not lost either; a spurious wake-up only makes the
 * caller look at its predicate again.
 *
 * Takers (a semaphore's, a message queue's receivers) wait on a count: they
 * count themselves in a waiter count while they may sleep, and one that
 * gives up (deadline or cancellation) or is held by a suspension while the
 * count is positive passes a wake-up on, since a wake-up meant for it would
 * otherwise be lost with it.
 *
 * Cancellation: the sleep is the cancellation point of a library wait. A
 * deferred cancel does not interrupt a raw futex call, so the sleep runs
 * with asynchronous cancellation around the one system call, as the C
 * library does for its own blocking calls; only that call runs in the
 * asynchronous window. Callers that keep bookkeeping (a waiter count) undo
 * it in a cleanup handler, exactly as they do when the deadline passes.
 *
 * Deadlines are absolute CLOCK_MONOTONIC times (osdeadline.h). A 32-bit
 * target built with a 64-bit time_t passes them to the 64-bit futex call,
 * and to the old one only on kernels without it.
 */
#ifndef VANTRIX_OSWAIT_H
#define VANTRIX_OSWAIT_H

#include "osdeadline.h"
#include "osdepth.h"
#include "ostls.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vantrix {

/* ---- the futex call --------------------------------------------------- */

/* The kernel's own timespec on 32-bit targets, for kernels that predate the
   64-bit futex call. */
struct KernelTimespec32 {
    int32_t tv_sec;
    int32_t tv_nsec;
};

constexpr bool kTimeWiderThanLong = sizeof(time_t) > sizeof(long);

/* 0, or -1 with errno (ETIMEDOUT at the deadline, EAGAIN when the word
   differs, EINTR for a signal). */
inline long futex_wait_until(std::atomic<uint32_t> *word, uint32_t expected, const timespec *deadline)
{
    void *address = static_cast<void *>(word);
    constexpr int op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG;
    if constexpr (kTimeWiderThanLong) {
#ifdef SYS_futex_time64
        const long rc = syscall(SYS_futex_time64, address, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (rc == 0 || errno != ENOSYS)
            return rc;
#endif
        /* Monotonic seconds (time since boot) fit the old call's 32 bits. */
        KernelTimespec32 narrow{};
        if (deadline != nullptr)
            narrow = {static_cast<int32_t>(deadline->tv_sec), static_cast<int32_t>(deadline->tv_nsec)};
        return syscall(SYS_futex, address, op, expected, deadline != nullptr ? &narrow : nullptr, nullptr,
                       FUTEX_BITSET_MATCH_ANY);
    } else {
        return syscall(SYS_futex, address, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
}

inline void wake_waiters(std::atomic<uint32_t> *word, int how_many)
{
    (void)syscall(SYS_futex, static_cast<void *>(word), FUTEX_WAKE_PRIVATE, how_many, nullptr, nullptr, 0);
}

inline void wake_one(std::atomic<uint32_t> *word)
{
    wake_waiters(word, 1);
}

inline void wake_all(std::atomic<uint32_t> *word)
{
    wake_waiters(word, INT32_MAX);
}

/* ---- sleeping and spinning -------------------------------------------- */

/*
 * Sleeps while *word holds `expected`, until a wake-up, a signal or the
 * deadline (none when null); false only when the deadline has passed. A
 * cancellation point. The sleep of every library wait, and of no lock: the
 * thread holds nothing here, so a suspension takes effect in it
 * (ossuspend.h); `takers` are those it sleeps among, or null.
 */
inline bool sleep_while_equal(std::atomic<uint32_t> *word, uint32_t expected, const timespec *deadline,
                              const Takers *takers = nullptr)
{
    const uint32_t depth = lift_call_depth(takers);
    long rc = 0;
    int error = 0;
    pthread_cleanup_push(forget_sleeping_takers, nullptr);
    int cancel_type = PTHREAD_CANCEL_DEFERRED;
    (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &cancel_type);
    rc = futex_wait_until(word, expected, deadline);
    error = errno;
    (void)pthread_setcanceltype(cancel_type, nullptr);
    pthread_cleanup_pop(0);
    restore_call_depth(depth);
    return rc == 0 || error != ETIMEDOUT;
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

/* On one CPU a spinning waiter only delays the thread it waits for, and a
   real-time waiter would starve it. What counts is the CPUs this thread may
   run on (taskset or a cpuset may leave one of many), which can change while
   it runs: settled per thread and looked at again once the coarse clock,
   read without a system call, has moved on a second. */
struct SpinChoice {
    time_t next_look_s;
    bool pays;
};

inline thread_local SpinChoice tls_spin_choice VX_TLS_MODEL = {0, false};

inline bool more_than_one_cpu_allowed()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) /* more CPUs than the set holds */
        return sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return CPU_COUNT(&allowed) > 1;
}

inline bool spinning_pays()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    SpinChoice &choice = tls_spin_choice;
    if (now.tv_sec >= choice.next_look_s) {
        choice.pays = more_than_one_cpu_allowed();
        choice.next_look_s = now.tv_sec + 1;
    }
    return choice.pays;
}

/* Some tens of microseconds at most on current cores (a pause takes tens to
   a hundred-odd cycles): about the time a busy partner needs to hand over its
   next item, and below what a sleep and a wake-up through the kernel cost on
   a loaded machine. The halving below soon shortens it where it fails. */
constexpr int kSpinRounds = 2048;
constexpr int kFewestSpinRounds = 4;

/* Each thread learns how long spinning pays for it: a spin that ends in a
   sleep anyway halves its next spin, one that succeeds doubles it. A thread
   whose partner shares its CPU thus soon stops taking time from it. */
inline thread_local int tls_spin_rounds VX_TLS_MODEL = kSpinRounds;

/* Spins until `done()` holds, for a bounded while; true once it does. */
template <class Done>
inline bool spin_until(Done done)
{
    if (!spinning_pays())
        return false;
    const int budget = tls_spin_rounds;
    for (int round = 0; round < budget; ++round) {
        if (done()) {
            tls_spin_rounds = budget * 2 < kSpinRounds ? budget * 2 : kSpinRounds;
            return true;
        }
        cpu_relax();
    }
    tls_spin_rounds = budget / 2 > kFewestSpinRounds ? budget / 2 : kFewestSpinRounds;
    return false;
}

inline bool spin_while_equal(const std::atomic<uint32_t> *word, uint32_t expected)
{
    return spin_until([&] { return word->load(std::memory_order_relaxed) != expected; });
}

/* ---- takers waiting on a count ---------------------------------------- */

constexpr uint32_t kNoWait = 0;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

struct Takers {
    std::atomic<uint32_t> *count;   /* futex word: what the takers wait for */
    std::atomic<uint32_t> *waiting; /* takers that may sleep on it */
};

/* A giver calls this after it raised the count. */
inline void wake_a_taker(const Takers &takers)
{
    if (takers.waiting->load(std::memory_order_seq_cst) > 0)
        wake_one(takers.count);
}

/* A taker that leaves the sleepers (it gives up, or is held) while units
   are left: a wake-up meant for it would be lost with it. */
inline void pass_wake_up_on(const Takers &takers)
{
    if (takers.count->load(std::memory_order_seq_cst) > 0)
        wake_a_taker(takers);
}

/* On time-out and on cancellation alike. */
inline void withdraw_taker(void *pTakers)
{
    const Takers *takers = static_cast<const Takers *>(pTakers);
    takers->waiting->fetch_sub(1, std::memory_order_seq_cst);
    pass_wake_up_on(*takers);
}

/* False when the deadline passed first, even if something came with it. */
template <class Take>
bool sleep_until_taken(const Takers &takers, const timespec *deadline, Take take)
{
    while (!take()) {
        if (!sleep_while_equal(takers.count, 0, deadline, &takers))
            return false;
    }
    return true;
}

template <class Take>
bool wait_to_take(Takers takers, const timespec *deadline, Take take)
{
    takers.waiting->fetch_add(1, std::memory_order_seq_cst);
    bool taken = false;
    pthread_cleanup_push(withdraw_taker, &takers);
    taken = sleep_until_taken(takers, deadline, take);
    pthread_cleanup_pop(0);
    if (taken)
        takers.waiting->fetch_sub(1, std::memory_order_seq_cst);
    else
        withdraw_taker(&takers);
    return taken;
}

/* The deadline a sleep takes for a time-out other than 0: none for
   0xFFFFFFFF, else one on the monotonic clock, kept in *storage. */
inline const timespec *deadline_for(uint32_t dwTimeout, timespec *storage)
{
    if (dwTimeout == kWaitForever)
        return nullptr;
    *storage = monotonic_deadline_after(dwTimeout);
    return storage;
}

/* Out of line, so that the path that finds something at once stays small. */
template <class Take>
__attribute__((noinline)) bool take_after_waiting(Takers takers, uint32_t dwTimeout, Take take)
{
    if (spin_while_equal(takers.count, 0) && take())
        return true;
    timespec storage{};
    return wait_to_take(takers, deadline_for(dwTimeout, &storage), take);
}

/*
 * The time-out rule of every take: `take()` takes one thing if the count
 * has one. 0 never waits and reads no clock; 0xFFFFFFFF waits without
 * limit; anything else until a monotonic deadline.
 */
template <class Take>
bool take_within(Takers takers, uint32_t dwTimeout, Take take)
{
    if (take())
        return true;
    if (dwTimeout == kNoWait)
        return false;
    return take_after_waiting(takers, dwTimeout, take);
}

} // namespace vantrix

#endif /* VANTRIX_OSWAIT_H */
