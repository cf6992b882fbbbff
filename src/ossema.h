/*
 * What the families built on semaphores (the event, the fixed-size element
 * queue) ask of one beyond the exported calls: whether a thread waits on it,
 * which their Release must refuse under their own name.
 */
#ifndef VANTRIX_OSSEMA_H
#define VANTRIX_OSSEMA_H

#include "osinternal.h"

namespace vantrix {

/* True while a taker is counted in OSSemaphore_Get on this semaphore. */
bool semaphore_has_waiters(TOSHandle hSemaphore);

} // namespace vantrix

#endif /* VANTRIX_OSSEMA_H */
