/*
 * The library's one lock: a recursive, priority-inheriting mutex on a futex
 * word that holds the owner's kernel thread id (0 when free) and the
 * kernel's waiters bit. Uncontended it is one compare-and-swap to enter and
 * one to leave. Only the owner touches the depth.
 *
 * Contended, a waiter first spins a little. It then sleeps in the kernel's
 * priority-inheriting futex call on the word when a priority lent to it
 * must pass on to the owner: when its own class is real-time (first in
 * first out, round robin or deadline, with or without the reset-on-fork
 * flag), when it holds a lock of its own (whatever waits for that lock, now
 * or later, lends to it, and the kernel passes the loan along the chain of
 * owners that wait in the kernel, as for priority-inheriting pthread
 * mutexes), or when it runs at a priority lent to it by a lock that is not
 * the library's. The kernel queues such waiters by priority, lends the
 * highest one's priority to the owner, and on leave hands the lock straight
 * to it. Every other waiter, a normal thread that holds no lock, sleeps on a
 * second word, `wakeups`, counted in `sleepers`, and competes for the lock
 * when it is freed: handing over to every sleeper would build convoys under
 * heavy contention among normal threads. Every lock of the library is this
 * one (a section, the queues' locks, the zone lock), so each counts as held
 * and passes loans on. A thread keeps the locks it holds in a list of its
 * own, linked through the locks (nothing allocated).
 *
 * The invariant: whenever the lock becomes free while a normal waiter
 * sleeps, the leave that freed it wakes one. A leave takes one of two
 * paths. With no waiters bit in the word it frees the word with its
 * compare-and-swap. With the bit (the kernel sets it when it queues a
 * waiter, and keeps it after every hand-over) the kernel's unlock either
 * hands the word to its highest waiter, whose own leave comes later, or
 * clears it; after either, a word found free with a sleeper counted gets
 * one of them woken to compete again.
 *
 * Ordering: entering is an acquire compare-and-swap (or the kernel's
 * hand-over, which orders like one), leaving a release one, so whatever the
 * owner wrote is seen by the next owner. The recursion check reads the word
 * relaxed: only the owner itself can have stored its own id there. A kernel
 * id is given again once its thread has ended (pid_max is often 32768), so
 * the check also compares the owner's incarnation, a number no other thread
 * of the process gets: a thread given the id of an owner that ended inside
 * the section is a waiter like any other, not its owner. Only a thread with
 * the owner's id reads the incarnation, and it differs from its own unless
 * that thread stored it, so relaxed suffices. The list of held locks is
 * the owner's alone: a lock's link is written after the word became the
 * owner's and read before the word is let go. A normal
 * sleeper counts itself, reads `wakeups`, then looks at the word, all
 * sequentially consistent. A leave frees the word (its own sequentially
 * consistent compare-and-swap, or the kernel's unlock: a full barrier,
 * followed by an empty sequentially consistent read-modify-write of the
 * word that reads the kernel's store and orders it in the language's
 * terms), then reads the count, and if it is above 0 advances `wakeups` before
 * waking. So either the sleeper sees the word free (or held by a new owner
 * whose leave is still to come and will see the count), or the leave sees
 * the sleeper and changes `wakeups` before the sleeper's futex call
 * compares it. tests/model/lock.pml checks the protocol, with a holder that
 * waits for a second lock.
 *
 * A waiter never spins on an answer that will not change. The kernel's
 * call is retried only on its transient answers (EAGAIN while an owner is
 * exiting, EINTR); on any other (ESRCH or EPERM: the owner's thread is gone,
 * or lives in the parent of a fork; EDEADLK: the caller was given the id of
 * an owner that ended, or the chain of owners leads back to it; ENOMEM: no
 * room for the kernel's state) the waiter sleeps as a normal one does.
 *
 * A section whose owner ended inside it stays held for good. When the
 * kernel hands such a word to a waiter (owner-died bit: the owner ended
 * while the waiter slept in the kernel), the waiter does not become its
 * owner: it marks the section abandoned in the owner incarnation (kAbandoned,
 * never a thread's) and buries the word (bury()): swapped for an id that no
 * thread has, so that no thread stays named its owner, boosted by later
 * waiters while it runs its own code. Where the kernel's unlock has to free
 * the word on the way, whoever claims it next finds the mark and buries it
 * in turn. The mark is stored before the word is let go (a release, or the
 * kernel's unlock, a full barrier) and read after the word was claimed (an
 * acquire), so a claimer sees it. Every later waiter then sleeps without
 * limit, or to its deadline, as a non-robust priority-inheriting pthread
 * mutex would block it.
 *
 * In the child of a fork the forking thread has a new id: a handler run in
 * the child renames the locks it holds (its list) to that id, so it holds
 * in the child exactly what it held, and the child, which runs that thread
 * alone, has nobody asleep on them. The locks other threads of the parent
 * held keep the parent's ids: held for good, as above.
 *
 * Where the kernel lacks priority-inheriting futexes (some emulators, old
 * kernels), settled once, every waiter takes the second way.
 *
 * A timed entry waits the same two ways up to a monotonic deadline. A
 * waiter in the kernel uses its timed inheriting call, which takes the
 * monotonic clock (FUTEX_LOCK_PI2, Linux 5.14); where it is missing, the
 * older call, whose deadline is on the system clock, waits in steps of at
 * most kClockStepMs, each checked against the monotonic deadline: a step of
 * the system clock forwards only ends a step early, and one backwards
 * stretches the step it lands in by as much as the clock went back. Either
 * way the kernel takes a waiter that times out out of its
 * queue, and the leave of a word whose waiters bit outlived its waiters
 * goes through the kernel's unlock as after any hand-over. A normal waiter
 * that gives up first tries the word once more after its last wake-up: a
 * wake-up it consumed therefore either gets it the lock or finds the lock
 * held by a thread whose leave will wake the next sleeper, so none is left
 * stranded (tests/model/lock.pml checks this too).
 */
#ifndef VANTRIX_OSMUTEX_H
#define VANTRIX_OSMUTEX_H

#include "osplatform.h"
#include "ostls.h"
#include "oswait.h"

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace vantrix {

/* ---- the lock's record ------------------------------------------------ */

struct InheritingLock {
    std::atomic<uint32_t> word;     /* futex word: owner id | FUTEX_WAITERS, 0 free */
    uint32_t depth;                 /* entries of the owner; the owner's alone */
    std::atomic<uint32_t> sleepers; /* normal waiters that may sleep on wakeups */
    std::atomic<uint32_t> wakeups;  /* futex word of the normal waiters */
    std::atomic<uint32_t> owner;    /* the owner's incarnation; the owner's alone */
    InheritingLock *next_held;      /* the owner's lock held before this one; the owner's alone */
};

/* ---- the calling thread: kernel id, incarnation, locks held ---------- */

/* One thread-local record, so that a call reaches all of it through one
   offset. */
struct LockingThread {
    uint32_t tid;                /* kernel id, 0 until first asked */
    uint32_t incarnation;        /* a number no other thread of the process gets */
    InheritingLock *held_locks;  /* newest first, linked through the locks */
};

inline thread_local LockingThread tls_locking VX_TLS_MODEL = {0, 0, nullptr};
inline std::atomic<uint32_t> last_incarnation{0};

/* The owner incarnation of a section whose owner ended inside it: none that
   a thread gets. */
constexpr uint32_t kAbandoned = UINT32_MAX;

/* The child of a fork runs the forking thread alone, under a new id: the
   locks it holds are renamed to it, and nobody in the child sleeps on them
   (their waiters stayed in the parent). A thread that never cached its id
   holds none. */
inline void adopt_held_locks()
{
    if (tls_locking.tid == 0)
        return;
    const uint32_t tid = kernel_thread_id();
    tls_locking.tid = tid;
    for (InheritingLock *lock = tls_locking.held_locks; lock != nullptr; lock = lock->next_held) {
        lock->word.store(tid, std::memory_order_relaxed);
        lock->sleepers.store(0, std::memory_order_relaxed);
    }
}

inline pthread_once_t fork_watch_once = PTHREAD_ONCE_INIT;

inline void watch_forks()
{
    (void)pthread_atfork(nullptr, nullptr, adopt_held_locks);
}

/* Child handlers run in the order of their registration: the library's
   runs before the application's, which may leave the locks its prepare
   handler took, once it is registered before the application registers
   its own (at load; see csection.cpp). */
inline void watch_forks_once()
{
    (void)pthread_once(&fork_watch_once, watch_forks);
}

inline uint32_t current_thread_id()
{
    uint32_t tid = tls_locking.tid;
    if (__builtin_expect(tid == 0, 0)) {
        watch_forks_once();
        tid = kernel_thread_id();
        tls_locking.tid = tid;
        while (tls_locking.incarnation == 0 || tls_locking.incarnation == kAbandoned)
            tls_locking.incarnation = last_incarnation.fetch_add(1, std::memory_order_relaxed) + 1;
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

/* ---- owning the lock ------------------------------------------------- */

inline void init_lock(InheritingLock *lock)
{
    lock->word.store(0, std::memory_order_relaxed);
    lock->depth = 0;
    lock->sleepers.store(0, std::memory_order_relaxed);
    lock->wakeups.store(0, std::memory_order_relaxed);
    lock->owner.store(0, std::memory_order_relaxed);
    lock->next_held = nullptr;
}

/* `tid` is the caller's, from current_thread_id(). */
inline bool held_by(const InheritingLock *lock, uint32_t tid)
{
    return (lock->word.load(std::memory_order_relaxed) & FUTEX_TID_MASK) == tid &&
           lock->owner.load(std::memory_order_relaxed) == tls_locking.incarnation;
}

inline bool try_claim(InheritingLock *lock, uint32_t tid)
{
    uint32_t expected = 0;
    return lock->word.compare_exchange_strong(expected, tid, std::memory_order_seq_cst, std::memory_order_relaxed);
}

/* Real-time waiters in the kernel: it hands the word to the highest of
   them, or frees it; true when it freed it. The empty release tells race
   detectors what the kernel's hand-over does. The empty read-modify-write
   after the call reads the kernel's store (or a later one) and, being
   sequentially consistent, orders it before the look at the sleepers. */
inline bool unlock_in_kernel(InheritingLock *lock)
{
    (void)lock->word.fetch_or(0, std::memory_order_release);
    (void)futex_pi_call(&lock->word, FUTEX_UNLOCK_PI_PRIVATE);
    return lock->word.fetch_or(0, std::memory_order_seq_cst) == 0;
}

/* The word of a section whose owner ended inside it, once buried: an id
   above the largest the kernel gives, with the owner-died bit. The kernel
   queues nobody behind an owner it cannot find (ESRCH): every waiter then
   sleeps on the second word, which no leave will advance, and no thread is
   named the owner or lent a priority through it. */
constexpr uint32_t kBuriedWord = FUTEX_TID_MASK | FUTEX_OWNER_DIED;

/* With the word of an abandoned section in hand (the kernel handed it over
   with the owner-died bit, or a claim found the mark): marks the section,
   then lets go of the word without freeing the section. With no waiter in
   the kernel (no waiters bit) the word is swapped at once. Otherwise the
   kernel's unlock hands it to the highest waiter, which finds the mark and
   buries it in turn, or frees it, and then whoever claims the free word
   first buries it: this thread, or a thread that finds the mark. */
inline void bury(InheritingLock *lock, uint32_t tid)
{
    lock->owner.store(kAbandoned, std::memory_order_relaxed);
    uint32_t mine = lock->word.load(std::memory_order_relaxed);
    if ((mine & FUTEX_WAITERS) == 0 && (mine & FUTEX_TID_MASK) == tid &&
        lock->word.compare_exchange_strong(mine, kBuriedWord, std::memory_order_seq_cst, std::memory_order_relaxed))
        return;
    if (unlock_in_kernel(lock)) {
        uint32_t expected = 0;
        (void)lock->word.compare_exchange_strong(expected, kBuriedWord, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed);
    }
}

/* The word is ours: true once this thread owns the lock, false when the
   section turned out abandoned (and is buried now). */
inline bool become_owner(InheritingLock *lock, uint32_t tid)
{
    if (__builtin_expect(lock->owner.load(std::memory_order_relaxed) == kAbandoned, 0)) {
        bury(lock, tid);
        return false;
    }
    lock->owner.store(tls_locking.incarnation, std::memory_order_relaxed);
    lock->depth = 1;
    lock->next_held = tls_locking.held_locks;
    tls_locking.held_locks = lock;
    return true;
}

inline bool claim_free(InheritingLock *lock, uint32_t tid)
{
    return try_claim(lock, tid) && become_owner(lock, tid);
}

/* Before the word is let go, while the lock's links are still this
   thread's. Leaves mostly come in the reverse order of the entries. */
inline void forget_held(InheritingLock *lock)
{
    if (__builtin_expect(tls_locking.held_locks == lock, 1)) {
        tls_locking.held_locks = lock->next_held;
        return;
    }
    InheritingLock **link = &tls_locking.held_locks;
    while (*link != nullptr && *link != lock)
        link = &(*link)->next_held;
    if (*link == lock)
        *link = lock->next_held;
}

/* ---- waiting for the lock -------------------------------------------- */
/* Every wait takes an absolute monotonic deadline, or none (null): the
   untimed entry is the timed one without a deadline. */

/* The older inheriting call's deadline is on the system clock. */
constexpr uint32_t kClockStepMs = 50;

inline std::atomic<int> pi2_support{0}; /* 0 unknown, 1 present, -1 absent */

/* The kernel's timed inheriting call: 0 once the word is ours, else -1
   with errno (ETIMEDOUT at its deadline). The time64 form where time_t is
   wider than the old call's. */
inline long futex_pi_call_until(std::atomic<uint32_t> *word, int op, const timespec *deadline)
{
    void *address = static_cast<void *>(word);
    if constexpr (kTimeWiderThanLong) {
#ifdef SYS_futex_time64
        const long rc = syscall(SYS_futex_time64, address, op, 0, deadline, nullptr, 0);
        if (rc == 0 || errno != ENOSYS)
            return rc;
#endif
        KernelTimespec32 narrow{static_cast<int32_t>(deadline->tv_sec), static_cast<int32_t>(deadline->tv_nsec)};
        return syscall(SYS_futex, address, op, 0, &narrow, nullptr, 0);
    } else {
        return syscall(SYS_futex, address, op, 0, deadline, nullptr, 0);
    }
}

/* One wait of the inheriting call: without limit, up to the monotonic
   deadline with the timed call, or one step of the older one; 0, or -1
   with errno. */
inline long lock_pi_step(InheritingLock *lock, const timespec *deadline)
{
    if (deadline == nullptr)
        return futex_pi_call(&lock->word, FUTEX_LOCK_PI_PRIVATE);
    if (pi2_support.load(std::memory_order_relaxed) >= 0) {
        const long rc = futex_pi_call_until(&lock->word, FUTEX_LOCK_PI2_PRIVATE, deadline);
        if (rc == 0 || errno != ENOSYS) {
            pi2_support.store(1, std::memory_order_relaxed);
            return rc;
        }
        pi2_support.store(-1, std::memory_order_relaxed);
    }
    timespec wall{};
    (void)clock_gettime(CLOCK_REALTIME, &wall);
    const timespec step = deadline_after(wall, millis_left(*deadline, kClockStepMs));
    return futex_pi_call_until(&lock->word, FUTEX_LOCK_PI_PRIVATE, &step);
}

/* A normal waiter: sleeps until a leave frees the word, then competes;
   false once the deadline has passed. */
inline bool claim_sleeping(InheritingLock *lock, uint32_t tid, const timespec *deadline)
{
    for (;;) {
        lock->sleepers.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t seen = lock->wakeups.load(std::memory_order_seq_cst);
        bool timed_out = false;
        if (lock->word.load(std::memory_order_seq_cst) != 0)
            timed_out = futex_wait_until(&lock->wakeups, seen, deadline) != 0 && errno == ETIMEDOUT;
        lock->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (claim_free(lock, tid))
            return true;
        if (timed_out || deadline_passed(deadline))
            return false;
    }
}

/* The kernel queues us by priority and boosts the owner meanwhile, and the
   owner's owner when the owner waits in the kernel too. A word handed over
   by an ended owner (owner-died bit) is buried, and the next call is
   refused: the waiter then sleeps as on any held section. */
inline bool claim_inheriting(InheritingLock *lock, uint32_t tid, const timespec *deadline)
{
    for (;;) {
        if (lock_pi_step(lock, deadline) == 0) {
            if ((lock->word.load(std::memory_order_acquire) & FUTEX_OWNER_DIED) != 0)
                lock->owner.store(kAbandoned, std::memory_order_relaxed);
            if (become_owner(lock, tid))
                return true;
        } else if (errno == ETIMEDOUT) {
            if (deadline_passed(deadline))
                return false;
        } else if (errno != EAGAIN && errno != EINTR) {
            return claim_sleeping(lock, tid, deadline);
        }
    }
}

/* Where a priority lent to this waiter passes on to the owner: the
   kernel's queue. A waiter that holds a lock (whatever waits for that one
   lends to it, now or later), one whose class is real-time, and one that
   runs at a priority lent by a lock not of the library sleep there; the
   others on the second word, the cheapest way, in the order of the looks:
   a thread-local read, one system call, then a read of /proc. */
inline bool waits_where_loans_pass()
{
    return tls_locking.held_locks != nullptr || calling_thread_is_real_time() ||
           calling_thread_runs_at_real_time_priority();
}

/* True once the lock is ours; false only when the deadline has passed. */
inline bool claim_contended(InheritingLock *lock, uint32_t tid, const timespec *deadline)
{
    /* A short critical section often ends within the spin. */
    if (spin_until([&] { return lock->word.load(std::memory_order_relaxed) == 0 && claim_free(lock, tid); }))
        return true;
    if (kernel_inherits_priority() && waits_where_loans_pass())
        return claim_inheriting(lock, tid, deadline);
    return claim_sleeping(lock, tid, deadline);
}

/* ---- entering and leaving --------------------------------------------- */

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
    if (!claim_free(lock, tid))
        (void)claim_contended(lock, tid, nullptr);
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
    return claim_free(lock, tid) ? 1 : 0;
}

/* 0 when entered, -1 when not within dwTimeout (which is neither 0 nor
   kWaitForever) or when the depth is full. */
inline int enter_lock_within(InheritingLock *lock, uint32_t dwTimeout)
{
    if (try_enter_lock(lock) == 1)
        return 0;
    const uint32_t tid = current_thread_id();
    if (held_by(lock, tid))
        return -1;
    const timespec deadline = monotonic_deadline_after(dwTimeout);
    return claim_contended(lock, tid, &deadline) ? 0 : -1;
}

inline void wake_a_sleeper(InheritingLock *lock)
{
    if (lock->sleepers.load(std::memory_order_seq_cst) > 0) {
        lock->wakeups.fetch_add(1, std::memory_order_seq_cst);
        wake_one(&lock->wakeups);
    }
}

/* 0, or EPERM for a thread that does not hold it. */
inline int leave_lock(InheritingLock *lock)
{
    const uint32_t tid = current_thread_id();
    if (!held_by(lock, tid))
        return EPERM;
    if (--lock->depth != 0)
        return 0;
    forget_held(lock);
    uint32_t expected = tid;
    if (lock->word.compare_exchange_strong(expected, 0, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        wake_a_sleeper(lock);
        return 0;
    }
    /* After a hand-over the new owner's leave does the waking. */
    if (unlock_in_kernel(lock))
        wake_a_sleeper(lock);
    return 0;
}

/* A holder that releases its own lock: it is held no longer. */
inline void forget_if_held(InheritingLock *lock)
{
    if (held_by(lock, current_thread_id()))
        forget_held(lock);
}

} // namespace vantrix

#endif /* VANTRIX_OSMUTEX_H */
