/*
 * A suspension that lands inside a library call takes effect when the call
 * returns or starts to wait.
 *
 * Every exported call opens with a LibraryCall, which counts the calling
 * thread's depth of library calls; a suspension signal that finds the depth
 * above 0 is answered and noted, and the guard that brings the depth back to
 * 0 holds the thread. So a held thread has left every lock it took in the
 * call (the library's own, and the C library's: standard output's, the
 * allocator's) and has woken whatever taker its call gave to. Calls that the
 * library makes of its own exported functions nest. The entry function of a
 * library thread runs at depth 0, as the application's code.
 *
 * A library wait (a taker's sleep on a count, the wait for a thread's end)
 * lifts the depth to 0 around its sleep, where the thread holds nothing: a
 * hold noted earlier is served as the sleep begins, and one that arrives
 * during it holds in the handler. A taker held there may have been woken to
 * take a unit: before it holds, it passes a wake-up on while units are left,
 * so no other sleeper stays asleep beside them. A sleep on a lock is never
 * lifted: a thread held there would take the lock's wake-up with it; it is
 * held once its call returns.
 *
 * The machine behind it (the reserved signal, its handler, the handshake
 * with Suspend, the resume) is in ossuspend.cpp. Depth, note and the
 * sleeping takers are touched only by the thread and its own handler, so
 * signal fences are all the ordering they need.
 */
#ifndef VANTRIX_OSSUSPEND_H
#define VANTRIX_OSSUSPEND_H

#include "ostls.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>

namespace vantrix {

struct Takers;

/* Read by the handler: their storage model (ostls.h) never allocates there. */
inline thread_local uint32_t tls_call_depth VX_TLS_MODEL = 0;
inline thread_local volatile sig_atomic_t tls_hold_noted VX_TLS_MODEL = 0;

/* Out of line: the returns of the calls stay small. */
void hold_as_noted();

/* At the top of every exported call. */
class LibraryCall {
public:
    LibraryCall()
    {
        ++tls_call_depth;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~LibraryCall()
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        --tls_call_depth;
        /* A handler from here on sees the depth at 0 and holds by itself. */
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (__builtin_expect(tls_call_depth == 0 && tls_hold_noted != 0, 0))
            hold_as_noted();
    }
    LibraryCall(const LibraryCall &) = delete;
    LibraryCall &operator=(const LibraryCall &) = delete;
};

/* Around the sleep of a library wait; `takers` are the ones it sleeps
   among, or null. Returns the depth to give back. */
uint32_t lift_call_depth(const Takers *takers);
void restore_call_depth(uint32_t depth);
/* The cleanup of a sleep that a cancel ends: the depth stays 0, as the
   thread leaves every call on its way out. */
void forget_sleeping_takers(void *);

/* SIGRTMIN itself and +1 are the ones other code tends to take. */
inline int suspension_signal()
{
    return SIGRTMIN + 4;
}

/* Installs the handler, once per process. */
void prepare_suspension();
/* Blocks the signal in the calling thread; threads it creates inherit the
   block until they reach enter_suspendable(). */
void block_suspension(sigset_t *saved);
void restore_signal_mask(const sigset_t *saved);

/* From the start routine of a library thread, at depth 0, around its run:
   `word` is its record's suspension word. */
void enter_suspendable(std::atomic<uint32_t> *word);
void leave_suspendable(std::atomic<uint32_t> *word);

/*
 * 0 once the thread is held or will be as soon as it can (an earlier
 * request stands, it is not yet ready, or its handler answered); -1 when its
 * run is ending; ETIMEDOUT when it answered no signal within the bound (it
 * blocks the signal or takes it itself); otherwise the threads library's
 * error number for the signal. Every failure leaves the thread running.
 */
int request_suspension(pthread_t thread, uint32_t tid, std::atomic<uint32_t> *word);
void lift_suspension(std::atomic<uint32_t> *word);

} // namespace vantrix

#endif /* VANTRIX_OSSUSPEND_H */
