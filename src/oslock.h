/*
 * Locks internal to library objects: a queue's record lock (the critical
 * section that the queue owns) and the zone lock. Each is entered as an
 * internal lock, so that a Suspend aimed at the thread waits until the
 * thread lets go of it (osplatform.h). A lock held across calls that may be
 * cancellation points is also shielded from cancellation, so that a cancel
 * acts at the thread's next cancellation point instead of ending it with
 * the lock held.
 *
 * Both are the library's inheriting lock (osmutex.h), as every lock that
 * threads of any priority may wait on must be: a holder runs at its highest
 * waiter's priority until it lets go, so a busy thread of a priority in
 * between cannot stall the waiter.
 */
#ifndef VANTRIX_OSLOCK_H
#define VANTRIX_OSLOCK_H

#include "csection.h"
#include "osmutex.h"
#include "osplatform.h"

#include <pthread.h>

namespace vantrix {

inline void enter_internal(InheritingLock *lock)
{
    internal_lock_taken();
    (void)enter_lock(lock);
}

inline void leave_internal(InheritingLock *lock)
{
    (void)leave_lock(lock);
    internal_lock_released();
}

inline void enter_record(void *hCriticalSection)
{
    enter_internal(section_lock(hCriticalSection));
}

inline void leave_record(void *hCriticalSection)
{
    leave_internal(section_lock(hCriticalSection));
}

inline int enter_shielded(InheritingLock *lock)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    enter_internal(lock);
    return cancel_state;
}

inline void leave_shielded(InheritingLock *lock, int cancel_state)
{
    leave_internal(lock);
    (void)pthread_setcancelstate(cancel_state, nullptr);
}

} // namespace vantrix

#endif /* VANTRIX_OSLOCK_H */
