/*
 * A suspension that lands inside a library call takes effect when the call
 * returns or starts to wait: the depth guard (osdepth.h) tells the handler
 * whether the thread is inside one.
 *
 * The machine behind it (the reserved signal, its handler, the handshake
 * with Suspend, the resume) is in ossuspend.cpp.
 */
#ifndef VANTRIX_OSSUSPEND_H
#define VANTRIX_OSSUSPEND_H

#include "osdepth.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>

namespace vantrix {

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
