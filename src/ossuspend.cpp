/*
 * Suspending one thread. Under NPTL all threads share one process id and
 * SIGSTOP halts the whole process, so a thread is suspended by a real-time
 * signal that the library reserves (SIGRTMIN + 4). One futex word per thread
 * record carries the suspension's state in bits: kHold, a suspension is
 * asked for; kSent, a signal has been sent that no handler has taken from
 * the queue yet; kAwaited, a Suspend waits for the thread to answer; kReady,
 * the thread takes the signal (from enter_suspendable() to
 * leave_suspendable()); kLeft, its run is ending. Resuming clears kHold and
 * wakes the word; it sends no signal. The word, not the signal, carries the
 * request: a resume that overtakes its suspension leaves kHold clear, and
 * the handler then returns at once.
 *
 * Handshake: the thread answers (clears kAwaited) from the handler and from
 * every round of its hold, and the Suspend that asked waits a bounded time
 * for that answer, so a thread that blocks the signal, or takes it with
 * sigwait, gets an error instead of a success that holds nothing. A handler
 * that finds the thread inside a library call answers too and only notes
 * the hold (ossuspend.h). A signal is sent only while kSent is clear, and
 * kSent is cleared only once the signal has left the thread's queue (a
 * handler runs, the signal is found no longer pending, or the thread ends),
 * so no sequence of Suspend and Resume queues more than one signal for a
 * thread: real-time signals queue, against a per-user limit that every
 * process of the user shares. A held thread blocks the signal in its
 * handler, so a request that comes while it still holds is answered by the
 * holding round, and its signal, if one was sent, waits in the queue as the
 * one allowed. A thread not yet ready is sent nothing: it looks at kHold
 * itself when it becomes ready. A holder waits on the whole word, so every
 * change to it (a resume, a new kSent) wakes it to look again; every writer
 * of the word wakes it after the change.
 *
 * Ordering: kReady is set with a sequentially consistent read-modify-write
 * before the thread reads kHold, and a request sets kHold with one before
 * it reads kReady: one of the two sees the other, so a request made while
 * the thread becomes ready is either signalled or found by the thread. The
 * wake-up a held taker passes on reads the count sequentially consistent
 * after the giver's raise, as a taker that gives up does (oswait.h).
 *
 * tests/model/suspend.pml models the handshake with the depth and the note.
 */
#include "ossuspend.h"

#include "osdeadline.h"
#include "oswait.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace vantrix {

namespace {

constexpr uint32_t kHold = 1;
constexpr uint32_t kSent = 2;
constexpr uint32_t kReady = 4;
constexpr uint32_t kLeft = 8;
constexpr uint32_t kAwaited = 16;

/* A thread answers a suspension signal within this bound unless it blocks
   the signal or takes it itself; only a starved thread takes longer. */
constexpr uint32_t kSuspensionAnswerMs = 1000;

/* The suspension word of the library thread running here; null outside
   library threads. */
thread_local std::atomic<uint32_t> *tls_suspension_word VX_TLS_MODEL = nullptr;

/* The takers a library wait sleeps among, while it sleeps. */
thread_local const Takers *tls_sleeping_takers VX_TLS_MODEL = nullptr;

pthread_once_t suspension_once = PTHREAD_ONCE_INIT;

/* Atomics and futex calls only: async-signal-safe, and no cancellation
   point, so a cancel reaches a held thread only once it runs again. */
void clear_bits(std::atomic<uint32_t> *word, uint32_t bits)
{
    if ((word->fetch_and(~bits, std::memory_order_acq_rel) & bits) != 0)
        wake_all(word);
}

void answer(std::atomic<uint32_t> *word)
{
    clear_bits(word, kAwaited);
}

/* Each round answers: a request made while the thread holds cannot reach
   its handler until this one returns. */
void hold_while_asked(std::atomic<uint32_t> *word)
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

/* At depth 0. A taker may have been woken for a unit it now leaves: the
   wake-up goes on to another sleeper first. */
void hold_here(std::atomic<uint32_t> *word)
{
    if (const Takers *takers = tls_sleeping_takers)
        pass_wake_up_on(*takers);
    hold_while_asked(word);
}

void on_suspension_signal(int)
{
    const int saved_errno = errno;
    std::atomic<uint32_t> *word = tls_suspension_word;
    if (word != nullptr) {
        /* The one queued signal is this one. */
        clear_bits(word, kSent);
        if (tls_call_depth != 0) {
            answer(word);
            tls_hold_noted = 1;
        } else {
            hold_here(word);
        }
    }
    errno = saved_errno;
}

void install_suspension_handler()
{
    struct sigaction action{};
    action.sa_handler = on_suspension_signal;
    (void)sigemptyset(&action.sa_mask);
    /* Reads, writes and waits that the library can restart go on after a
       resume instead of failing with EINTR. */
    action.sa_flags = SA_RESTART;
    (void)sigaction(suspension_signal(), &action, nullptr);
}

sigset_t suspension_signal_alone()
{
    sigset_t only{};
    (void)sigemptyset(&only);
    (void)sigaddset(&only, suspension_signal());
    return only;
}

/* Whether the suspension signal still waits in thread `tid`'s queue, from
   its SigPnd mask; true when that cannot be read (no /proc), which keeps
   the signal counted. Opening a file may be a cancellation point. */
bool suspension_signal_queued(uint32_t tid)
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
bool ask_for_hold(std::atomic<uint32_t> *word, uint32_t *state)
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
uint32_t await_answer(std::atomic<uint32_t> *word)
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
int withdraw_request(std::atomic<uint32_t> *word, uint32_t tid)
{
    clear_bits(word, kHold | kAwaited);
    if (!suspension_signal_queued(tid))
        clear_bits(word, kSent);
    return ETIMEDOUT;
}

} // namespace

void hold_as_noted()
{
    tls_hold_noted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (std::atomic<uint32_t> *word = tls_suspension_word)
        hold_here(word);
}

/* The takers are in place before the depth reads 0, and the depth is back
   before they go: a handler that sees 0 finds them. */
uint32_t lift_call_depth(const Takers *takers)
{
    tls_sleeping_takers = takers;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const uint32_t depth = tls_call_depth;
    tls_call_depth = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (tls_hold_noted != 0)
        hold_as_noted();
    return depth;
}

void restore_call_depth(uint32_t depth)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tls_call_depth = depth;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tls_sleeping_takers = nullptr;
}

void forget_sleeping_takers(void *)
{
    tls_sleeping_takers = nullptr;
}

void prepare_suspension()
{
    (void)pthread_once(&suspension_once, install_suspension_handler);
}

void block_suspension(sigset_t *saved)
{
    const sigset_t only = suspension_signal_alone();
    (void)pthread_sigmask(SIG_BLOCK, &only, saved);
}

void restore_signal_mask(const sigset_t *saved)
{
    (void)pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

/* A suspension asked for before this point sent nothing: it is found here. */
void enter_suspendable(std::atomic<uint32_t> *word)
{
    tls_suspension_word = word;
    (void)word->fetch_or(kReady, std::memory_order_seq_cst);
    const sigset_t only = suspension_signal_alone();
    (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    hold_while_asked(word);
}

/* A suspension signal still pending dies with the thread; a Suspend waiting
   for its answer learns that the run is ending. */
void leave_suspendable(std::atomic<uint32_t> *word)
{
    sigset_t unused{};
    block_suspension(&unused);
    tls_suspension_word = nullptr;
    (void)word->exchange(kLeft, std::memory_order_seq_cst);
    wake_all(word);
}

void lift_suspension(std::atomic<uint32_t> *word)
{
    clear_bits(word, kHold);
}

int request_suspension(pthread_t thread, uint32_t tid, std::atomic<uint32_t> *word)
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
