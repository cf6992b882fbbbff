/*
 * The Linux/NPTL side of the thread family: kernel thread ids, the mapping
 * of the 0..255 priority scale onto the scheduler, the unwinder that
 * cancellation needs, and the suspension of one thread.
 *
 * Under NPTL all threads share one process id and SIGSTOP halts the whole
 * process, so a thread is suspended by a real-time signal that the library
 * reserves (SIGRTMIN + 4). One futex word per thread record carries the
 * suspension's state in bits: kHold, a suspension is asked for; kSent, a
 * signal has been sent that no handler has taken from the queue yet;
 * kAwaited, a Suspend waits for the thread to answer; kReady, the thread
 * takes the signal (from enter_suspendable() to leave_suspendable());
 * kLeft, its run is ending. Resuming clears kHold and wakes the word; it
 * sends no signal. The word, not the signal, carries the request: a resume
 * that overtakes its suspension leaves kHold clear, and the handler then
 * returns at once.
 *
 * Handshake: the thread answers (clears kAwaited) from the handler and from
 * every round of its hold, and the Suspend that asked waits a bounded time
 * for that answer, so a thread that blocks the signal, or takes it with
 * sigwait, gets an error instead of a success that holds nothing. A signal
 * is sent only while kSent is clear, and kSent is cleared only once the
 * signal has left the thread's queue (a handler runs, the signal is found
 * no longer pending, or the thread ends), so no sequence of Suspend and
 * Resume queues more than one signal for a thread: real-time signals queue,
 * against a per-user limit that every process of the user shares. A held
 * thread blocks the signal in its handler, so a request that comes while it
 * still holds is answered by the holding round, and its signal, if one was
 * sent, waits in the queue as the one allowed. A thread not yet ready is sent nothing: it
 * looks at kHold itself when it becomes ready. A holder waits on the whole
 * word, so every change to it (a resume, a new kSent) wakes it to look
 * again; every writer of the word wakes it after the change.
 *
 * Ordering: kReady is set with a sequentially consistent read-modify-write
 * before the thread reads kHold, and a request sets kHold with one before
 * it reads kReady: one of the two sees the other, so a request made while
 * the thread becomes ready is either signalled or found by the thread.
 *
 * A thread is never held while it holds a lock internal to a library object
 * (a queue's record lock, the zone lock, a control of a thread record): those
 * locks count themselves in a per-thread depth, a handler that finds it
 * above 0 answers and only notes the request, and the release that brings
 * the depth back to 0 serves it. Depth and note are touched only by the
 * thread and its own handler, so signal fences are the ordering they need.
 */
#ifndef VANTRIX_OSPLATFORM_H
#define VANTRIX_OSPLATFORM_H

#include "osdeadline.h"
#include "ostls.h"
#include "oswait.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

/* ---- cancellation ------------------------------------------------------ */

/* glibc loads its unwinder, libgcc_s.so.1, inside pthread_cancel and aborts
   the process where it cannot ("libgcc_s.so.1 must be installed for
   pthread_cancel to work"): load it beforehand, and cancel only where it
   loaded. It stays loaded, as glibc's own load would keep it. */
#ifdef __GLIBC__
constexpr bool kCancelNeedsUnwinder = true;
#else
constexpr bool kCancelNeedsUnwinder = false;
#endif

constexpr char kUnwinder[] = "libgcc_s.so.1";

inline bool unwinder_loaded = false;
inline pthread_once_t unwinder_once = PTHREAD_ONCE_INIT;

/* Already loaded in most programs (libstdc++ needs it); otherwise loaded
   here, once, away from any cancel. */
inline void load_unwinder()
{
    void *unwinder = dlopen(kUnwinder, RTLD_NOW | RTLD_NOLOAD);
    if (unwinder == nullptr)
        unwinder = dlopen(kUnwinder, RTLD_NOW);
    unwinder_loaded = unwinder != nullptr;
}

/* Settled once per process. dlopen may be a cancellation point: callers
   keep cancellation disabled around the first call. */
inline bool cancellation_possible()
{
    if constexpr (!kCancelNeedsUnwinder)
        return true;
    (void)pthread_once(&unwinder_once, load_unwinder);
    return unwinder_loaded;
}

/*
 * AddressSanitizer does not see a cancel's unwinding out of a blocking call
 * (glibc unwinds from its cancellation signal and jumps back to the frame of
 * the cleanup), so the poison of the frames unwound stays where the cleanup
 * and the thread's exit then run, and their own stack would be reported.
 * The cleanup forgets it: from a little above its own frame down to as deep
 * as anything that runs after it reaches.
 */
inline void forget_unwound_frames()
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kAbove = 4 * 1024;
    constexpr size_t kBelow = 32 * 1024;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(here - kBelow), kBelow + kAbove);
#endif
}

/* ---- suspension of one thread ---------------------------------------- */

constexpr uint32_t kHold = 1;
constexpr uint32_t kSent = 2;
constexpr uint32_t kReady = 4;
constexpr uint32_t kLeft = 8;
constexpr uint32_t kAwaited = 16;

/* A thread answers a suspension signal within this bound unless it blocks
   the signal or takes it itself; only a starved thread takes longer. */
constexpr uint32_t kSuspensionAnswerMs = 1000;

/* SIGRTMIN itself and +1 are the ones other code tends to take. */
inline int suspension_signal()
{
    return SIGRTMIN + 4;
}

/* The suspension word of the library thread running here; null outside
   library threads. Its model (ostls.h) keeps the handler's read of it
   from allocating. */
inline thread_local std::atomic<uint32_t> *tls_suspension_word VX_TLS_MODEL = nullptr;

/* Library-internal locks the calling thread holds, and whether a hold
   arrived meanwhile. */
inline thread_local uint32_t tls_internal_locks VX_TLS_MODEL = 0;
inline thread_local volatile sig_atomic_t tls_hold_noted VX_TLS_MODEL = 0;

/* Atomics and futex calls only: async-signal-safe, and no cancellation
   point, so a cancel reaches a held thread only once it runs again. */
inline void clear_bits(std::atomic<uint32_t> *word, uint32_t bits)
{
    if ((word->fetch_and(~bits, std::memory_order_acq_rel) & bits) != 0)
        wake_all(word);
}

inline void answer(std::atomic<uint32_t> *word)
{
    clear_bits(word, kAwaited);
}

/* Each round answers: a request made while the thread holds cannot reach
   its handler until this one returns. */
inline void hold_while_asked(std::atomic<uint32_t> *word)
{
    for (;;) {
        const uint32_t state = word->load(std::memory_order_acquire);
        if ((state & kAwaited) != 0)
            answer(word);
        else if ((state & kHold) == 0)
            return;
        else
            (void)futex_wait_until(word, state, nullptr);
    }
}

inline void on_suspension_signal(int)
{
    const int saved_errno = errno;
    std::atomic<uint32_t> *word = tls_suspension_word;
    if (word != nullptr) {
        /* The one queued signal is this one. */
        clear_bits(word, kSent);
        if (tls_internal_locks != 0) {
            answer(word);
            tls_hold_noted = 1;
        } else {
            hold_while_asked(word);
        }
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

inline sigset_t suspension_signal_alone()
{
    sigset_t only{};
    (void)sigemptyset(&only);
    (void)sigaddset(&only, suspension_signal());
    return only;
}

/* Blocks the signal in the calling thread; threads it creates inherit the
   block until they reach enter_suspendable(). */
inline void block_suspension(sigset_t *saved)
{
    const sigset_t only = suspension_signal_alone();
    (void)pthread_sigmask(SIG_BLOCK, &only, saved);
}

inline void restore_signal_mask(const sigset_t *saved)
{
    (void)pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

/* A suspension asked for before this point sent nothing: it is found here. */
inline void enter_suspendable(std::atomic<uint32_t> *word)
{
    tls_suspension_word = word;
    (void)word->fetch_or(kReady, std::memory_order_seq_cst);
    const sigset_t only = suspension_signal_alone();
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    hold_while_asked(word);
}

/* A suspension signal still pending dies with the thread; a Suspend waiting
   for its answer learns that the run is ending. */
inline void leave_suspendable(std::atomic<uint32_t> *word)
{
    sigset_t unused{};
    block_suspension(&unused);
    tls_suspension_word = nullptr;
    (void)word->exchange(kLeft, std::memory_order_seq_cst);
    wake_all(word);
}

inline void lift_suspension(std::atomic<uint32_t> *word)
{
    clear_bits(word, kHold);
}

/* Whether the suspension signal still waits in thread `tid`'s queue, from
   its SigPnd mask; true when that cannot be read (no /proc), which keeps
   the signal counted. Opening a file may be a cancellation point. */
inline bool suspension_signal_queued(uint32_t tid)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    char path[64];
    (void)snprintf(path, sizeof path, "/proc/self/task/%u/status", tid);
    char status[4096];
    ssize_t length = -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        length = read(fd, status, sizeof status - 1);
        (void)close(fd);
    }
    (void)pthread_setcancelstate(cancel_state, nullptr);
    if (length <= 0)
        return true;
    status[length] = '\0';
    const char *line = strstr(status, "\nSigPnd:");
    if (line == nullptr)
        return true;
    const unsigned long long pending = strtoull(line + sizeof "\nSigPnd:" - 1, nullptr, 16);
    return ((pending >> (suspension_signal() - 1)) & 1) != 0;
}

/* Sets kHold, and kAwaited for a ready thread; true with the signal to send
   (kSent set with it). *state is the word as the request left it. */
inline bool ask_for_hold(std::atomic<uint32_t> *word, uint32_t *state)
{
    uint32_t seen = word->load(std::memory_order_seq_cst);
    for (;;) {
        if ((seen & (kHold | kLeft)) != 0) {
            *state = seen;
            return false;
        }
        const bool ready = (seen & kReady) != 0;
        const bool send = ready && (seen & kSent) == 0;
        const uint32_t asked = seen | kHold | (ready ? kAwaited : 0) | (send ? kSent : 0);
        if (word->compare_exchange_weak(seen, asked, std::memory_order_seq_cst)) {
            *state = asked;
            return send;
        }
    }
}

/* The word once the handler has answered, the run has ended or the bound
   has passed. A raw futex wait: no cancellation point. */
inline uint32_t await_answer(std::atomic<uint32_t> *word)
{
    const timespec deadline = monotonic_deadline_after(kSuspensionAnswerMs);
    uint32_t state;
    while (((state = word->load(std::memory_order_acquire)) & kAwaited) != 0) {
        if (futex_wait_until(word, state, &deadline) != 0 && errno == ETIMEDOUT)
            return word->load(std::memory_order_acquire);
    }
    return state;
}

/* An unanswered request is withdrawn: the thread runs on, and a signal that
   a sigwait took is no longer counted as queued. */
inline int withdraw_request(std::atomic<uint32_t> *word, uint32_t tid)
{
    clear_bits(word, kHold | kAwaited);
    if (!suspension_signal_queued(tid))
        clear_bits(word, kSent);
    return ETIMEDOUT;
}

/*
 * 0 once the thread is held or will be as soon as it can (an earlier
 * request stands, it is not yet ready, or its handler answered); -1 when its
 * run is ending; ETIMEDOUT when it answered no signal within the bound (it
 * blocks the signal or takes it itself); otherwise the threads library's
 * error number for the signal. Every failure leaves the thread running.
 */
inline int request_suspension(pthread_t thread, uint32_t tid, std::atomic<uint32_t> *word)
{
    uint32_t state = 0;
    const bool send = ask_for_hold(word, &state);
    if ((state & kLeft) != 0)
        return -1;
    if (send) {
        const int rc = pthread_kill(thread, suspension_signal());
        if (rc != 0) {
            clear_bits(word, kHold | kAwaited | kSent); /* nothing was queued */
            return rc;
        }
    }
    /* Asked for before, or not ready yet: the thread holds by itself. */
    if ((state & kAwaited) == 0)
        return 0;
    state = await_answer(word);
    if ((state & kLeft) != 0)
        return -1;
    if ((state & kAwaited) != 0)
        return withdraw_request(word, tid);
    return 0;
}

} // namespace vantrix

#endif /* VANTRIX_OSPLATFORM_H */
