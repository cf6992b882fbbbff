/*
 * What the families built on semaphores (the event, the fixed-size element
 * queue) ask of one beyond the exported calls: whether a thread waits on it,
 * which their Release must refuse under their own name; and a take and a
 * post without the exported calls' check of the family, for a semaphore the
 * caller built itself and reaches from inside one of its own calls.
 */
#ifndef VANTRIX_OSSEMA_H
#define VANTRIX_OSSEMA_H

#include "osinternal.h"

namespace vantrix {

/* True while a taker is counted in OSSemaphore_Get on this semaphore. */
bool semaphore_has_waiters(TOSHandle hSemaphore);

/* OSSemaphore_Get and OSSemaphore_Post without the check: true once taken. */
bool semaphore_take_within(TOSHandle hSemaphore, uint32_t dwTimeout);
void semaphore_give(TOSHandle hSemaphore);

} // namespace vantrix

#endif /* VANTRIX_OSSEMA_H */
