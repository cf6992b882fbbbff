/*
 * The one wait-and-wake core under every family that waits (semaphore,
 * event, the queues through their semaphores, and a thread's end): a 32-bit
 * word in the object's record that changes before anyone is woken, a short
 * spin on it when the process may use more than one processor, and the
 * kernel's futex under that. The word's meaning is its owner's (a semaphore's count, a thread's
 * run state); this unit only waits while the word holds a given value.
 *
 * Ordering: a waker changes the word with a sequentially consistent
 * read-modify-write and then reads its owner's waiter count, also
 * sequentially consistent; a waiter counts itself first and then reads the
 * word. One of the two therefore sees the other: either the waker finds the
 * waiter counted and wakes it, or the waiter finds the word changed and
 * does not sleep. (Givers that raise the word and read the waiter count
 * under a lock of theirs may instead have waiters count themselves under
 * that lock, which then orders the pair: see Takers.) The kernel compares
 * the word with the expected value under its own lock before sleeping, so
 * a wake between the waiter's last look and its sleep is not lost either; a
 * spurious wake-up only makes the caller look at its predicate again. Where
 * the last waking giver ran is a relaxed hint beside this: it decides only
 * whether a taker spins.
 *
 * Takers (a semaphore's, a message queue's receivers) wait on a count: they
 * count themselves in a waiter count while they may sleep, and one that
 * gives up (deadline or cancellation) or is held by a suspension while the
 * count is positive passes a wake-up on, since a wake-up meant for it would
 * otherwise be lost with it.
 *
 * Waiters served in place (event flags) sleep on a word of their own, which
 * their waker sets once it has written what they get; their ordering is
 * argued where that section begins.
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

#include <dlfcn.h>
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

/*
 * Whether a spin can pay is a property of the processors the process may
 * use, not of one thread's pinning: a real-time deployment pins each thread
 * to a processor of its own, and its partner runs on another. On a single
 * processor a spin only delays the partner it waits for, and a real-time
 * spinner would starve it. The set is the one the process had when the
 * library was loaded (its cpuset, or the mask taskset or its parent gave
 * it), read then by the loading thread, which before main is the process's
 * only one; settled once, it costs the waits nothing.
 *
 * How long: a spin that fails has cost processor time on top of the sleep
 * it ends in, so no spin lasts longer than about what a sleep and a
 * wake-up through the kernel cost a waiter, the time from a post to the
 * moment a sleeping thread runs again (kSpinLimitNs, as rounds of the spin
 * loop timed once at load). That keeps a spin that never succeeds within
 * twice the cost of sleeping at once; a much shorter one could never end a
 * run of sleeps, since each side's answer would come a wake-up late and
 * the other would sleep in turn. Within that bound each thread learns what
 * its spins need: a moving average of the rounds they took until the
 * partner answered, a failure counting as the whole bound, and it spins up
 * to twice that, and a few rounds more, before it sleeps. A failure
 * therefore raises the estimate as surely as a quick answer lowers it:
 * after an idle or slow phase the estimate stands near the bound, and a
 * quick partner is caught again at once.
 */
constexpr int64_t kSpinLimitNs = 10000;
constexpr uint32_t kFewestSpinRounds = 16;
/* Bounds on the timed rounds, for a timing at load gone wrong (a
   preemption in it, a clock that did not move). */
constexpr uint32_t kMostSpinRounds = 65536;
constexpr uint32_t kUntimedSpinRounds = 1024;
constexpr uint32_t kTimedRounds = 1024;

struct SpinPolicy {
    bool pays;      /* the process may use more than one processor */
    uint32_t limit; /* rounds of the longest spin */
    bool cpu_known; /* sched_getcpu reads the kernel's per-thread area */
};

inline bool process_may_use_several_cpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) /* more CPUs than the set holds */
        return sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return CPU_COUNT(&allowed) > 1;
}

/* The rounds of the spin loop that take about kSpinLimitNs here. */
inline uint32_t spin_rounds_within_limit()
{
    std::atomic<uint32_t> probe{0};
    const timespec start = monotonic_now();
    for (uint32_t round = 0; round < kTimedRounds; ++round) {
        (void)probe.load(std::memory_order_relaxed);
        cpu_relax();
    }
    const timespec end = monotonic_now();
    const int64_t elapsed_ns = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000000 +
                               (end.tv_nsec - start.tv_nsec);
    const int64_t rounds = elapsed_ns > 0 ? kSpinLimitNs * kTimedRounds / elapsed_ns : kUntimedSpinRounds;
    if (rounds < kFewestSpinRounds)
        return kFewestSpinRounds;
    return rounds > kMostSpinRounds ? kMostSpinRounds : static_cast<uint32_t>(rounds);
}

/* glibc 2.35 and later read the processor number from the area each
   thread registers with the kernel (rseq), where registered, and make a
   system call otherwise, as musl always does: looked up, not linked, so
   that older C libraries load the library too. */
inline bool cpu_number_without_system_call()
{
    const auto *registered = static_cast<const unsigned int *>(dlsym(RTLD_DEFAULT, "__rseq_size"));
    return registered != nullptr && *registered > 0;
}

inline SpinPolicy settle_spin_policy()
{
    if (!process_may_use_several_cpus())
        return {false, 0, false};
    return {true, spin_rounds_within_limit(), cpu_number_without_system_call()};
}

/* Initialised as the library is loaded. */
inline const SpinPolicy spin_policy = settle_spin_policy();

inline bool spinning_pays()
{
    return spin_policy.pays;
}

/* The processor the calling thread runs on, or kUnknownCpu where finding
   out would take a system call. */
constexpr int32_t kUnknownCpu = -1;

inline int32_t current_cpu()
{
    return spin_policy.cpu_known ? sched_getcpu() : kUnknownCpu;
}

/* The rounds this thread's recent spins needed; unknown at first, which
   reads as the whole bound. */
constexpr uint32_t kSpinNeedUnknown = UINT32_MAX;
inline thread_local uint32_t tls_spin_need VX_TLS_MODEL = kSpinNeedUnknown;

inline uint32_t spin_need()
{
    return tls_spin_need < spin_policy.limit ? tls_spin_need : spin_policy.limit;
}

inline uint32_t spin_budget()
{
    const uint64_t budget = uint64_t{2} * spin_need() + kFewestSpinRounds;
    return budget < spin_policy.limit ? static_cast<uint32_t>(budget) : spin_policy.limit;
}

/* An eighth of the way from the estimate to what this spin needed. */
inline void learn_spin_need(uint32_t needed)
{
    const int64_t need = spin_need();
    tls_spin_need = static_cast<uint32_t>(need + (static_cast<int64_t>(needed) - need) / 8);
}

/* Spins until `done()` holds, for a bounded while; true once it does. */
template <class Done>
inline bool spin_until(Done done)
{
    if (!spinning_pays())
        return false;
    const uint32_t budget = spin_budget();
    for (uint32_t round = 0; round < budget; ++round) {
        if (done()) {
            learn_spin_need(round);
            return true;
        }
        cpu_relax();
    }
    learn_spin_need(spin_policy.limit);
    return false;
}

/* ---- waiters served in place ------------------------------------------ */

/*
 * For a waiter whose waker decides, in one step under the object's lock,
 * which waiters a change satisfies and what each gets (event flags): each
 * waiter sleeps on a word of its own, in its own frame, and the waker
 * writes the waiter's result, then sets the word to kServed. The waiter
 * reads the word acquire, so it sees the result; the waker's exchange
 * releases it (within seq_cst) after the result. A waiter whose spin fails
 * turns the word from kAwaitingService to kAsleepForService before it
 * sleeps, and the waker calls the kernel only when its exchange finds
 * that: either the waiter's compare-and-swap finds kServed and it does not
 * sleep, or the waker finds it asleep (or about to be: the kernel compares
 * the word before it sleeps) and wakes it. A waiter that finds kServed may
 * return at once, before its waker's wake-up call: that call only names
 * the address, and a sleeper on a word reused there wakes spuriously and
 * looks at its word again, as every wait here does. A waiter that gives up
 * (deadline or cancellation) takes the object's lock, under which the
 * waker serves, and finds there whether it was served.
 */
constexpr uint32_t kAwaitingService = 0;
constexpr uint32_t kServed = 1;
constexpr uint32_t kAsleepForService = 2;

/* The waker, under the object's lock, once the result is written. */
inline void serve_waiter(std::atomic<uint32_t> *word)
{
    if (word->exchange(kServed, std::memory_order_seq_cst) == kAsleepForService)
        wake_one(word);
}

inline bool is_served(const std::atomic<uint32_t> *word)
{
    return word->load(std::memory_order_acquire) == kServed;
}

/*
 * Spins a little, then sleeps until served or the deadline (none when
 * null); false at the deadline, even if the service is under way: the
 * caller settles that under its lock. A cancellation point: `withdraw`
 * (given `waiter`) runs when a cancel ends the sleep, as the caller's own
 * withdrawal runs at the deadline.
 */
inline bool wait_to_be_served(std::atomic<uint32_t> *word, const timespec *deadline, void (*withdraw)(void *),
                              void *waiter)
{
    uint32_t awaiting = kAwaitingService;
    if ((spin_until([word] { return word->load(std::memory_order_relaxed) != kAwaitingService; }) &&
         is_served(word)) ||
        !word->compare_exchange_strong(awaiting, kAsleepForService, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return true;
    bool served = false;
    pthread_cleanup_push(withdraw, waiter);
    while (!(served = is_served(word)) && sleep_while_equal(word, kAsleepForService, deadline)) {
    }
    pthread_cleanup_pop(0);
    return served;
}

/* ---- takers waiting on a count ---------------------------------------- */

constexpr uint32_t kNoWait = 0;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

/* The units are the count itself, or, where each end keeps a counter of
   its own (a message queue), the difference `count - *other + bias`: then
   the count is the counter the givers raise, the word the takers sleep on
   while it reads `*other - bias`. Givers that raise the count and read the
   waiter count under a lock of theirs have takers count themselves under
   the same lock (`enlist`, on `owner`); the lock then orders the pair, and
   neither the raise nor the look needs to be sequentially consistent. */
struct Takers {
    std::atomic<uint32_t> *count;   /* futex word: what the takers wait for */
    std::atomic<uint32_t> *waiting; /* takers that may sleep on it */
    const std::atomic<uint32_t> *other = nullptr;
    uint32_t bias = 0;
    void (*enlist)(void *owner) = nullptr;
    void *owner = nullptr;
};

inline void count_taker_in(const Takers &takers)
{
    if (takers.enlist != nullptr)
        takers.enlist(takers.owner);
    else
        takers.waiting->fetch_add(1, std::memory_order_seq_cst);
}

inline uint32_t units_of(const Takers &takers, std::memory_order order)
{
    const uint32_t count = takers.count->load(order);
    return takers.other == nullptr ? count : count - takers.other->load(order) + takers.bias;
}

/* The value of the word while no unit is left. */
inline uint32_t word_when_none(const Takers &takers)
{
    return takers.other == nullptr ? 0 : takers.other->load(std::memory_order_seq_cst) - takers.bias;
}

/*
 * A spin pays only while the giver it waits for can run meanwhile. When
 * the last giver that had to wake a taker of the word ran on the taker's
 * own processor (the scheduler often puts a woken partner there), a spin
 * would only keep that giver waiting behind it: the taker sleeps at once,
 * as a sem_t waiter does. The hint is kept per word in a small table, the
 * processor plus one (0 for none), stored and read relaxed: it decides
 * nothing but the spin, two words that share an entry only mislead each
 * other's spins, and a stale entry is mended by the next wake-up.
 */
constexpr unsigned kWakerCpuBits = 6;
inline std::atomic<int32_t> waker_cpus[1u << kWakerCpuBits];

inline std::atomic<int32_t> &waker_cpu_of(const std::atomic<uint32_t> *word)
{
    const uint32_t key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(word) >> 4) * 2654435761u;
    return waker_cpus[key >> (32 - kWakerCpuBits)];
}

inline bool giver_may_run_meanwhile(const Takers &takers)
{
    const int32_t giver = waker_cpu_of(takers.count).load(std::memory_order_relaxed) - 1;
    return giver == kUnknownCpu || giver != current_cpu();
}

/* Out of line, so that a giver that finds no sleeper stays small. */
__attribute__((noinline)) inline void wake_a_sleeping_taker(std::atomic<uint32_t> *count)
{
    waker_cpu_of(count).store(current_cpu() + 1, std::memory_order_relaxed);
    wake_one(count);
}

/* A giver calls this after it raised the count. */
inline void wake_a_taker(const Takers &takers)
{
    if (takers.waiting->load(std::memory_order_seq_cst) > 0)
        wake_a_sleeping_taker(takers.count);
}

/* A taker that leaves the sleepers (it gives up, or is held) while units
   are left: a wake-up meant for it would be lost with it. */
inline void pass_wake_up_on(const Takers &takers)
{
    if (units_of(takers, std::memory_order_seq_cst) > 0)
        wake_a_taker(takers);
}

/* On time-out and on cancellation alike. A cancel runs it at depth 0: as
   a call of its own it holds a suspension that lands here until the
   wake-up has gone on (ossuspend.h). */
inline void withdraw_taker(void *pTakers)
{
    const LibraryCall call;
    const Takers *takers = static_cast<const Takers *>(pTakers);
    takers->waiting->fetch_sub(1, std::memory_order_seq_cst);
    pass_wake_up_on(*takers);
}

/* False when the deadline passed first, even if something came with it. */
template <class Take>
bool sleep_until_taken(const Takers &takers, const timespec *deadline, Take take)
{
    while (!take()) {
        if (!sleep_while_equal(takers.count, word_when_none(takers), deadline, &takers))
            return false;
    }
    return true;
}

template <class Take>
bool wait_to_take(Takers takers, const timespec *deadline, Take take)
{
    count_taker_in(takers);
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
    if (spinning_pays() && giver_may_run_meanwhile(takers) &&
        spin_until([&takers] { return units_of(takers, std::memory_order_relaxed) > 0; }) && take())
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
