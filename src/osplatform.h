/*
 * The Linux/NPTL side of the thread family: kernel thread ids, the mapping
 * of the 0..255 priority scale onto the scheduler, the clock-tick reading,
 * sleeps that signals do not cut short, and the suspension of one thread.
 *
 * Under NPTL all threads share one process id and SIGSTOP halts the whole
 * process, so a thread is suspended by a real-time signal that the library
 * reserves (SIGRTMIN + 4). Its handler waits on a futex word owned by the
 * thread's record until the word is cleared; resuming clears the word and
 * wakes the futex, and sends no signal. The word, not the signal, carries
 * the request: a resume that overtakes its suspension leaves the word clear,
 * and the handler then returns at once. A library thread has the signal
 * blocked except between enter_suspendable() and leave_suspendable(), so
 * the handler only ever sees a live word.
 *
 * A thread is never held while it holds a lock internal to a library object
 * (a queue's record lock, the zone lock): those locks count themselves in a
 * per-thread depth, a handler that finds it above 0 only notes the request,
 * and the release that brings the depth back to 0 serves it. Depth and note
 * are touched only by the thread and its own handler, so signal fences are
 * the ordering they need.
 */
#ifndef VANTRIX_OSPLATFORM_H
#define VANTRIX_OSPLATFORM_H

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vantrix {

/* ---- kernel thread id and scheduler ---------------------------------- */

/* The scheduler's id of the calling thread alone; getpid() names the
   whole process under NPTL. The raw call serves C libraries before 2.30. */
inline uint32_t kernel_thread_id()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

struct SchedulingChoice {
    int policy;
    int priority;
};

/* 0..55 normal at 0; above that half the priority less 28, normal up to
   175, round robin up to 225, first in first out above. */
inline SchedulingChoice scheduling_for(uint32_t dwPriority)
{
    const uint32_t half = dwPriority / 2;
    SchedulingChoice choice{SCHED_OTHER, half < 28 ? 0 : static_cast<int>(half - 28)};
    if (dwPriority > 225)
        choice.policy = SCHED_FIFO;
    else if (dwPriority > 175)
        choice.policy = SCHED_RR;
    return choice;
}

/* Real-time threads are the ones that priority inheritance serves. The
   kernel call, as musl's wrapper refuses. */
inline bool calling_thread_is_real_time()
{
    const long policy = syscall(SYS_sched_getscheduler, 0);
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

/* The kernel call, not the C library's wrapper: musl's wrapper refuses
   every request with ENOSYS. The kernel may refuse too (no privilege, or a
   non-zero priority with the normal policy); the thread then keeps its
   scheduling, so the answer is not looked at. */
inline void apply_scheduling(uint32_t tid, uint32_t dwPriority)
{
    const SchedulingChoice choice = scheduling_for(dwPriority);
    sched_param param{};
    param.sched_priority = choice.priority;
    (void)syscall(SYS_sched_setscheduler, static_cast<pid_t>(tid), choice.policy, &param);
}

/* ---- clock ticks and sleeps ------------------------------------------ */

/*
 * Milliseconds for a tick count at `rate` ticks per second, in 32-bit
 * arithmetic only: each 16-bit half times 1000 fits in 32 bits, and the
 * result wraps modulo 2^32 as the tick count does, so that the difference
 * of two readings is right across a wrap.
 */
inline uint32_t tick_reading_ms(uint32_t ticks, uint32_t rate)
{
    return ((1000u * (ticks >> 16)) / rate) * 65536u + (1000u * (ticks & 0xFFFFu)) / rate;
}

inline uint32_t tick_clock_ms()
{
    tms unused{};
    const uint32_t ticks = static_cast<uint32_t>(times(&unused));
    return tick_reading_ms(ticks, static_cast<uint32_t>(sysconf(_SC_CLK_TCK)));
}

inline uint32_t elapsed_ms(uint32_t start, uint32_t now)
{
    return now - start;
}

/* The suspension signal interrupts sleeps in library threads: sleep out
   the remainder so that a suspended waiter still polls on its period. */
inline void sleep_whole_ms(uint32_t ms)
{
    timespec left{};
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* ---- suspension of one thread ---------------------------------------- */

constexpr uint32_t kRunFreely = 0;
constexpr uint32_t kHoldStill = 1;

/* Raw futex calls on a word in a record: no cancellation points, and safe
   in a signal handler. */
inline void futex_wait(std::atomic<uint32_t> *word, uint32_t expected)
{
    (void)syscall(SYS_futex, static_cast<void *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futex_wake_all(std::atomic<uint32_t> *word)
{
    (void)syscall(SYS_futex, static_cast<void *>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

/* SIGRTMIN itself and +1 are the ones other code tends to take. */
inline int suspension_signal()
{
    return SIGRTMIN + 4;
}

/* The suspension word of the library thread running here; null outside
   library threads. Initial-exec: reading it in the handler never allocates. */
inline thread_local std::atomic<uint32_t> *tls_suspension_word
    __attribute__((tls_model("initial-exec"))) = nullptr;

/* Library-internal locks the calling thread holds, and whether a hold
   arrived meanwhile. */
inline thread_local uint32_t tls_internal_locks __attribute__((tls_model("initial-exec"))) = 0;
inline thread_local volatile sig_atomic_t tls_hold_noted __attribute__((tls_model("initial-exec"))) = 0;

/* Only atomic loads and the futex call, both async-signal-safe. The wait is
   no cancellation point, so a cancel reaches a held thread only once it
   runs again. */
inline void hold_while_asked(std::atomic<uint32_t> *word)
{
    while (word->load(std::memory_order_acquire) == kHoldStill)
        futex_wait(word, kHoldStill);
}

inline void on_suspension_signal(int)
{
    const int saved_errno = errno;
    std::atomic<uint32_t> *word = tls_suspension_word;
    if (word != nullptr) {
        if (tls_internal_locks != 0)
            tls_hold_noted = 1;
        else
            hold_while_asked(word);
    }
    errno = saved_errno;
}

/* Around every lock internal to a library object, never around a lock the
   application takes itself: a thread held while it holds its own critical
   section keeps it, as the application asked. */
inline void internal_lock_taken()
{
    ++tls_internal_locks;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline void internal_lock_released()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (--tls_internal_locks != 0 || tls_hold_noted == 0)
        return;
    /* A handler that runs from here on sees depth 0 and holds by itself. */
    tls_hold_noted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    std::atomic<uint32_t> *word = tls_suspension_word;
    if (word != nullptr)
        hold_while_asked(word);
}

inline void install_suspension_handler()
{
    struct sigaction action{};
    action.sa_handler = on_suspension_signal;
    (void)sigemptyset(&action.sa_mask);
    /* Reads, writes and waits that the library can restart go on after a
       resume instead of failing with EINTR. */
    action.sa_flags = SA_RESTART;
    (void)sigaction(suspension_signal(), &action, nullptr);
}

inline pthread_once_t suspension_once = PTHREAD_ONCE_INIT;

inline void prepare_suspension()
{
    (void)pthread_once(&suspension_once, install_suspension_handler);
}

/* Blocks the signal in the calling thread; threads it creates inherit the
   block until they reach enter_suspendable(). */
inline void block_suspension(sigset_t *saved)
{
    sigset_t only{};
    (void)sigemptyset(&only);
    (void)sigaddset(&only, suspension_signal());
    (void)pthread_sigmask(SIG_BLOCK, &only, saved);
}

inline void restore_signal_mask(const sigset_t *saved)
{
    (void)pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

/* A suspension asked for before this point was left pending by the block
   and is served as soon as the signal is unblocked. */
inline void enter_suspendable(std::atomic<uint32_t> *word)
{
    tls_suspension_word = word;
    sigset_t only{};
    (void)sigemptyset(&only);
    (void)sigaddset(&only, suspension_signal());
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

/* A suspension signal still pending dies with the thread. */
inline void leave_suspendable()
{
    sigset_t unused{};
    block_suspension(&unused);
    tls_suspension_word = nullptr;
}

inline void lift_suspension(std::atomic<uint32_t> *word)
{
    if (word->exchange(kRunFreely, std::memory_order_acq_rel) == kHoldStill)
        futex_wake_all(word);
}

/*
 * 0, or the threads library's error number for the signal. A word already
 * held has its signal pending or served, so only the request that sets the
 * word sends one: real-time signals queue, and a pile of them would reach
 * the pending-signal limit. A request refused by the kernel lifts the word
 * again as a resume does, waking a handler that an earlier signal started.
 */
inline int request_suspension(pthread_t thread, std::atomic<uint32_t> *word)
{
    if (word->exchange(kHoldStill, std::memory_order_acq_rel) != kRunFreely)
        return 0;
    const int rc = pthread_kill(thread, suspension_signal());
    if (rc != 0)
        lift_suspension(word);
    return rc;
}

} // namespace vantrix

#endif /* VANTRIX_OSPLATFORM_H */
