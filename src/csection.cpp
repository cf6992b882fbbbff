/*
 * Critical section: one recursive, priority-inheriting lock (osmutex.h) in
 * a heap block of its own. The handle is the lock's address, and who holds
 * it with how many entries is the lock's own state; the library adds no
 * layer around it. Entering is no cancellation point, as a mutex is none,
 * with or without a time-out.
 */
#include "osinternal.h"
#include "osmutex.h"
#include "oswait.h"

#include <stdlib.h>

namespace {

constexpr char kModulePath[] = "src/csection.cpp";

vantrix::InheritingLock *lock_of(TOSHandle hObject)
{
    return static_cast<vantrix::InheritingLock *>(hObject);
}

} // namespace

extern "C" {

int32_t OSCriticalSection_Initial(TOSHandle *phObject)
{
    auto *lock = static_cast<vantrix::InheritingLock *>(malloc(sizeof(vantrix::InheritingLock)));
    *phObject = lock;
    if (lock == nullptr)
        return 2;
    vantrix::init_lock(lock);
    return 0;
}

int32_t OSCriticalSection_Release(TOSHandle *phObject)
{
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    free(*phObject);
    *phObject = nullptr;
    return 0;
}

int32_t OSCriticalSection_Enter(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return vantrix::enter_lock(lock_of(hObject));
}

int32_t OSCriticalSection_Leave(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return vantrix::leave_lock(lock_of(hObject));
}

int32_t OSCriticalSection_TryEnter(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return vantrix::try_enter_lock(lock_of(hObject));
}

int32_t OSCriticalSection_EnterWithin(TOSHandle hObject, uint32_t dwTimeout)
{
    OS_ASSERT(hObject);
    if (dwTimeout == vantrix::kNoWait)
        return vantrix::try_enter_lock(lock_of(hObject)) == 1 ? 0 : -1;
    if (dwTimeout == vantrix::kWaitForever)
        return vantrix::enter_lock(lock_of(hObject)) == 0 ? 0 : -1;
    return vantrix::enter_lock_within(lock_of(hObject), dwTimeout);
}

} // extern "C"
