/*
 * The library's one lock: a recursive, priority-inheriting mutex on a futex
 * word that holds the owner's kernel thread id (0 when free) and the
 * kernel's waiters bit. Uncontended it is one compare-and-swap to enter and
 * one to leave; contended, the kernel's priority-inheriting futex calls
 * queue the waiters by priority and lend the highest waiter's priority to
 * the owner until it leaves. Only the owner touches the depth.
 *
 * Ordering: entering is an acquire compare-and-swap (or the kernel's
 * handover, which orders like one), leaving a release one, so whatever the
 * owner wrote is seen by the next owner. The recursion check reads the word
 * relaxed: only the owner itself can have stored its own id there.
 *
 * Where the kernel lacks priority-inheriting futexes (some emulators, old
 * kernels), settled once, the same word runs a plain futex protocol: the
 * waiters bit then means "someone may sleep", set by the waiter before it
 * sleeps, and a leave that finds it wakes one.
 */
#ifndef VANTRIX_OSMUTEX_H
#define VANTRIX_OSMUTEX_H

#include "osplatform.h"
#include "oswait.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace vantrix {

/* ---- the calling thread's kernel id, cached -------------------------- */

inline thread_local uint32_t tls_thread_id __attribute__((tls_model("initial-exec"))) = 0;

/* The child of a fork has a new id, but the forking thread's copy of the
   cache would still hold the parent's. */
inline void forget_thread_id()
{
    tls_thread_id = 0;
}

inline pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

inline void watch_forks()
{
    (void)pthread_atfork(nullptr, nullptr, forget_thread_id);
}

inline uint32_t current_thread_id()
{
    uint32_t tid = tls_thread_id;
    if (__builtin_expect(tid == 0, 0)) {
        (void)pthread_once(&fork_watch_once, watch_forks);
        tid = kernel_thread_id();
        tls_thread_id = tid;
    }
    return tid;
}

/* ---- kernel support, settled once ------------------------------------ */

inline long futex_pi_call(std::atomic<uint32_t> *word, int op)
{
    return syscall(SYS_futex, static_cast<void *>(word), op, 0, nullptr, nullptr, 0);
}

inline std::atomic<int> pi_support{0}; /* 0 unknown, 1 present, -1 absent */

/* Unlocking a word nobody owns is refused with EPERM where the call exists. */
inline bool kernel_inherits_priority()
{
    int known = pi_support.load(std::memory_order_relaxed);
    if (__builtin_expect(known == 0, 0)) {
        std::atomic<uint32_t> probe{0};
        const bool present = futex_pi_call(&probe, FUTEX_UNLOCK_PI_PRIVATE) == 0 || errno != ENOSYS;
        known = present ? 1 : -1;
        pi_support.store(known, std::memory_order_relaxed);
    }
    return known > 0;
}

/* ---- the lock --------------------------------------------------------- */

struct InheritingLock {
    std::atomic<uint32_t> word; /* futex word: owner id | FUTEX_WAITERS, 0 free */
    uint32_t depth;             /* entries of the owner; the owner's alone */
};

inline void init_lock(InheritingLock *lock)
{
    lock->word.store(0, std::memory_order_relaxed);
    lock->depth = 0;
}

inline bool held_by(const InheritingLock *lock, uint32_t tid)
{
    return (lock->word.load(std::memory_order_relaxed) & FUTEX_TID_MASK) == tid;
}

inline bool try_claim(InheritingLock *lock, uint32_t tid)
{
    uint32_t expected = 0;
    return lock->word.compare_exchange_strong(expected, tid, std::memory_order_acquire, std::memory_order_relaxed);
}

/* The plain protocol: whoever takes the word after a sleep keeps the
   waiters bit, since others may still sleep. */
inline void claim_sleeping(InheritingLock *lock, uint32_t tid)
{
    for (;;) {
        uint32_t seen = lock->word.load(std::memory_order_relaxed);
        if (seen == 0) {
            if (lock->word.compare_exchange_weak(seen, tid | FUTEX_WAITERS, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                return;
            continue;
        }
        if ((seen & FUTEX_WAITERS) == 0 &&
            !lock->word.compare_exchange_weak(seen, seen | FUTEX_WAITERS, std::memory_order_relaxed))
            continue;
        (void)futex_wait_until(&lock->word, seen | FUTEX_WAITERS, nullptr);
    }
}

/* The kernel queues us by priority and boosts the owner meanwhile. EAGAIN
   and ESRCH come while an owner is exiting: look again. */
inline void claim_inheriting(InheritingLock *lock, uint32_t tid)
{
    while (futex_pi_call(&lock->word, FUTEX_LOCK_PI_PRIVATE) != 0) {
        if (try_claim(lock, tid))
            return;
    }
    (void)lock->word.load(std::memory_order_acquire);
}

inline void claim_contended(InheritingLock *lock, uint32_t tid)
{
    /* A short critical section often ends within the spin. */
    if (spin_while_nonzero(&lock->word) && try_claim(lock, tid))
        return;
    if (kernel_inherits_priority())
        claim_inheriting(lock, tid);
    else
        claim_sleeping(lock, tid);
}

/* 0, or EAGAIN when the depth would overflow. */
inline int enter_lock(InheritingLock *lock)
{
    const uint32_t tid = current_thread_id();
    if (held_by(lock, tid)) {
        if (lock->depth == UINT32_MAX)
            return EAGAIN;
        ++lock->depth;
        return 0;
    }
    if (!try_claim(lock, tid))
        claim_contended(lock, tid);
    lock->depth = 1;
    return 0;
}

/* 1 when entered, 0 when another thread holds it or the depth is full. */
inline int try_enter_lock(InheritingLock *lock)
{
    const uint32_t tid = current_thread_id();
    if (held_by(lock, tid)) {
        if (lock->depth == UINT32_MAX)
            return 0;
        ++lock->depth;
        return 1;
    }
    if (!try_claim(lock, tid))
        return 0;
    lock->depth = 1;
    return 1;
}

/* 0, or EPERM for a thread that does not hold it. */
inline int leave_lock(InheritingLock *lock)
{
    const uint32_t tid = current_thread_id();
    if (!held_by(lock, tid))
        return EPERM;
    if (--lock->depth != 0)
        return 0;
    uint32_t expected = tid;
    if (lock->word.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
        return 0;
    /* Waiters: the kernel hands the word to the highest of them. The empty
       release tells race detectors what the kernel's handover does. */
    if (kernel_inherits_priority()) {
        (void)lock->word.fetch_or(0, std::memory_order_release);
        (void)futex_pi_call(&lock->word, FUTEX_UNLOCK_PI_PRIVATE);
    } else {
        (void)lock->word.exchange(0, std::memory_order_release);
        wake_one(&lock->word);
    }
    return 0;
}

} // namespace vantrix

#endif /* VANTRIX_OSMUTEX_H */
