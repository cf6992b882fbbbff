/*
 * The depth guard: how deep the calling thread is in library calls, the
 * ground floor that the wait core (oswait.h) and the suspension machine
 * (ossuspend.h) both stand on.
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
 * Depth, note and the sleeping takers are touched only by the thread and
 * its own handler, so signal fences are all the ordering they need. The
 * functions declared here are the machine's (ossuspend.cpp).
 */
#ifndef VANTRIX_OSDEPTH_H
#define VANTRIX_OSDEPTH_H

#include "ostls.h"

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

} // namespace vantrix

#endif /* VANTRIX_OSDEPTH_H */
