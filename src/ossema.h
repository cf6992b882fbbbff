/*
 * What the families built on semaphores (the event, the fixed-size element
 * queue) ask of one beyond the exported calls: whether a thread waits on it,
 * which their Release must refuse under their own name, and the operations
 * on a handle the caller has already checked, which spare a second check
 * and a second call through the exported table.
 */
#ifndef VANTRIX_OSSEMA_H
#define VANTRIX_OSSEMA_H

#include "osinternal.h"

namespace vantrix {

/* True while a taker is counted in OSSemaphore_Get on this semaphore. */
bool semaphore_has_waiters(TOSHandle hSemaphore);

/* OSSemaphore_Post and OSSemaphore_Get on a checked semaphore or event. */
int32_t post_semaphore(TOSHandle hSemaphore);
int32_t get_semaphore(TOSHandle hSemaphore, uint32_t dwTimeout);

} // namespace vantrix

#endif /* VANTRIX_OSSEMA_H */
