/*
 * Locks internal to library objects: a queue's record lock (the critical
 * section that the queue owns) and the zone lock. They are taken and left
 * inside one exported call, so a suspension never holds a thread that
 * holds one (osdepth.h). A lock held across calls that may be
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

#include <pthread.h>

namespace vantrix {

inline void enter_record(void *hCriticalSection)
{
    (void)enter_lock(section_lock(hCriticalSection));
}

inline void leave_record(void *hCriticalSection)
{
    (void)leave_lock(section_lock(hCriticalSection));
}

inline int enter_shielded(InheritingLock *lock)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    (void)enter_lock(lock);
    return cancel_state;
}

inline void leave_shielded(InheritingLock *lock, int cancel_state)
{
    (void)leave_lock(lock);
    (void)pthread_setcancelstate(cancel_state, nullptr);
}

} // namespace vantrix

#endif /* VANTRIX_OSLOCK_H */
