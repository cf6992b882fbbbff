/*
 * Critical section: one recursive, priority-inheriting lock (osmutex.h) in
 * a heap block of its own, behind the family's tag. Who holds it with how
 * many entries is the lock's own state; the library adds no layer around
 * it. Entering is no cancellation point, as a mutex is none, with or
 * without a time-out.
 */
#include "csection.h"
#include "oswait.h"

#include <linux/futex.h>
#include <stdlib.h>

namespace {

constexpr char kModulePath[] = "src/csection.cpp";

TOSCriticalSectionInfo *checked(TOSHandle hObject, const char *function = __builtin_FUNCTION(),
                                unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSCriticalSectionInfo>(hObject, vantrix::kCriticalSectionTag, "hObject",
                                                           "hObject is a critical section", kModulePath,
                                                           function, line);
}

/* Sleepers count themselves; a real-time waiter sleeps in the kernel, which
   marks the word. A waiter still spinning is not seen. */
bool has_waiters(const vantrix::InheritingLock *lock)
{
    return lock->sleepers.load(std::memory_order_seq_cst) != 0 ||
           (lock->word.load(std::memory_order_seq_cst) & FUTEX_WAITERS) != 0;
}

/* At load, so that the library's fork handler comes before any that the
   application registers (osmutex.h). */
__attribute__((constructor)) void watch_forks_from_load()
{
    vantrix::watch_forks_once();
}

} // namespace

extern "C" {

int32_t OSCriticalSection_Initial(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    auto *section = static_cast<TOSCriticalSectionInfo *>(malloc(sizeof(TOSCriticalSectionInfo)));
    *phObject = section;
    if (section == nullptr)
        return 2;
    vantrix::set_family(section, vantrix::kCriticalSectionTag);
    vantrix::init_lock(&section->lock);
    return 0;
}

/* The holder may release its own section; nobody may still wait for it. */
int32_t OSCriticalSection_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kCriticalSectionTag,
                   "*phObject is a critical section");
    auto *section = static_cast<TOSCriticalSectionInfo *>(*phObject);
    OS_ASSERT_THAT(!has_waiters(&section->lock), "no thread waits to enter the critical section");
    vantrix::forget_if_held(&section->lock);
    vantrix::forget_family(section);
    free(section);
    *phObject = nullptr;
    return 0;
}

int32_t OSCriticalSection_Enter(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return vantrix::enter_lock(&checked(hObject)->lock);
}

int32_t OSCriticalSection_Leave(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return vantrix::leave_lock(&checked(hObject)->lock);
}

int32_t OSCriticalSection_TryEnter(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return vantrix::try_enter_lock(&checked(hObject)->lock);
}

int32_t OSCriticalSection_EnterWithin(TOSHandle hObject, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    vantrix::InheritingLock *lock = &checked(hObject)->lock;
    if (dwTimeout == vantrix::kNoWait)
        return vantrix::try_enter_lock(lock) == 1 ? 0 : -1;
    if (dwTimeout == vantrix::kWaitForever)
        return vantrix::enter_lock(lock) == 0 ? 0 : -1;
    return vantrix::enter_lock_within(lock, dwTimeout);
}

} // extern "C"
