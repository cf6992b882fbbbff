/*
 * Locks internal to library objects: a queue's record lock (the critical
 * section that the queue owns) and the zone lock. Each is entered as an
 * internal lock, so that a Suspend aimed at the thread waits until the
 * thread lets go of it (osplatform.h). A lock held across calls that may be
 * cancellation points is also shielded from cancellation, so that a cancel
 * acts at the thread's next cancellation point instead of ending it with
 * the lock held.
 *
 * Every lock that threads of any priority may wait on (critical sections,
 * and with them the queues' record locks, and the zone lock) inherits
 * priority: a holder runs at the priority of its highest waiter until it
 * lets go, so a busy thread between the two cannot stall the waiter.
 */
#ifndef VANTRIX_OSLOCK_H
#define VANTRIX_OSLOCK_H

#include "osplatform.h"

#include <errno.h>
#include <pthread.h>

namespace vantrix {

/* 0, or the threads library's error number. The default kind is what a
   fresh attribute object has, so only other kinds are set. */
inline int init_mutex(pthread_mutex_t *mutex, int kind, bool inherit)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0)
        return rc;
    if (kind != PTHREAD_MUTEX_DEFAULT)
        rc = pthread_mutexattr_settype(&attr, kind);
    if (rc == 0 && inherit)
        rc = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    if (rc == 0)
        rc = pthread_mutex_init(mutex, &attr);
    (void)pthread_mutexattr_destroy(&attr);
    return rc;
}

inline pthread_once_t inheritance_once = PTHREAD_ONCE_INIT;
inline bool inheritance_refused = false;

/* A kernel or emulator without priority-inheriting futexes makes the C
   library refuse the protocol with ENOTSUP: locks are then plain mutexes
   rather than none. */
inline void settle_inheritance()
{
    pthread_mutex_t probe;
    const int rc = init_mutex(&probe, PTHREAD_MUTEX_DEFAULT, true);
    if (rc == 0)
        (void)pthread_mutex_destroy(&probe);
    inheritance_refused = rc == ENOTSUP;
}

/* A mutex of `kind` that inherits priority where the platform allows it. */
inline int init_inheriting_mutex(pthread_mutex_t *mutex, int kind)
{
    (void)pthread_once(&inheritance_once, settle_inheritance);
    return init_mutex(mutex, kind, !inheritance_refused);
}

inline void enter_record(void *hCriticalSection)
{
    internal_lock_taken();
    (void)pthread_mutex_lock(static_cast<pthread_mutex_t *>(hCriticalSection));
}

inline void leave_record(void *hCriticalSection)
{
    (void)pthread_mutex_unlock(static_cast<pthread_mutex_t *>(hCriticalSection));
    internal_lock_released();
}

inline int enter_shielded(pthread_mutex_t *mutex)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    internal_lock_taken();
    (void)pthread_mutex_lock(mutex);
    return cancel_state;
}

inline void leave_shielded(pthread_mutex_t *mutex, int cancel_state)
{
    (void)pthread_mutex_unlock(mutex);
    internal_lock_released();
    (void)pthread_setcancelstate(cancel_state, nullptr);
}

} // namespace vantrix

#endif /* VANTRIX_OSLOCK_H */
