/*
 * Critical section: one recursive, priority-inheriting POSIX mutex in a heap
 * block of its own. The handle is the mutex's address, and who holds it with
 * how many entries is the mutex's own state; the library adds no layer
 * around it.
 */
#include "osinternal.h"
#include "oslock.h"

#include <pthread.h>
#include <stdlib.h>

namespace {

constexpr char kModulePath[] = "src/csection.cpp";

} // namespace

extern "C" {

int32_t OSCriticalSection_Initial(TOSHandle *phObject)
{
    auto *mutex = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    *phObject = mutex;
    if (mutex == nullptr)
        return 2;
    if (vantrix::init_inheriting_mutex(mutex, PTHREAD_MUTEX_RECURSIVE) != 0) {
        free(mutex);
        *phObject = nullptr;
        return -1;
    }
    return 0;
}

int32_t OSCriticalSection_Release(TOSHandle *phObject)
{
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    (void)pthread_mutex_destroy(static_cast<pthread_mutex_t *>(*phObject));
    free(*phObject);
    *phObject = nullptr;
    return 0;
}

int32_t OSCriticalSection_Enter(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return pthread_mutex_lock(static_cast<pthread_mutex_t *>(hObject));
}

int32_t OSCriticalSection_Leave(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return pthread_mutex_unlock(static_cast<pthread_mutex_t *>(hObject));
}

int32_t OSCriticalSection_TryEnter(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    /* Busy, or the holder's entries at the platform's limit: not entered. */
    return pthread_mutex_trylock(static_cast<pthread_mutex_t *>(hObject)) == 0 ? 1 : 0;
}

} // extern "C"
