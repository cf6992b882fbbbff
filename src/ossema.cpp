/*
 * Counting semaphore: a count between 0 and a maximum fixed at creation, in
 * one atomic word that takers and posters change by compare-and-swap, and a
 * count of the takers that are (about to be) asleep on that word. The count
 * never leaves 0..dwMaxCount: a post at the maximum is absorbed. A post wakes
 * at most one sleeper, and only when one is counted; a taker that gives up
 * (deadline or cancellation) while units are left passes a wake-up on, so a
 * wake-up meant for it is never lost with it. Nothing is locked: a held or
 * cancelled thread can leave no lock behind. The ordering of count and
 * waiter count is argued in oswait.h. An event is a semaphore with a
 * maximum of 1 under its own tag, and these calls take it as one.
 */
#include "ossema.h"
#include "osinternal.h"
#include "oswait.h"

#include <pthread.h>
#include <stdlib.h>
#include <syslog.h>

#include <atomic>

namespace {

constexpr char kModulePath[] = "src/ossema.cpp";

} // namespace

struct TOSSemaphoreInfo {
    uint32_t dwTag;
    uint32_t dwMaxCount;
    std::atomic<uint32_t> dwCurCount; /* futex word */
    std::atomic<uint32_t> dwWaiters;
};

namespace {

bool is_semaphore(uint32_t tag)
{
    return tag == vantrix::kSemaphoreTag || tag == vantrix::kEventTag;
}

TOSSemaphoreInfo *checked(TOSHandle hObject, const char *function = __builtin_FUNCTION(),
                          unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSSemaphoreInfo>(hObject, is_semaphore, "hObject", "hObject is a semaphore",
                                                     kModulePath, function, line);
}

bool has_waiters(const TOSSemaphoreInfo *sem)
{
    return sem->dwWaiters.load(std::memory_order_seq_cst) != 0;
}

void report_count_above_max(const TOSSemaphoreInfo *sem)
{
    constexpr int kTestLine = __LINE__ + 2; // the message names the line of the test
    const uint32_t count = sem->dwCurCount.load(std::memory_order_relaxed);
    if (count > sem->dwMaxCount)
        syslog(LOG_DEBUG, "%s:%d: %d, %d", kModulePath, kTestLine, static_cast<int>(count),
               static_cast<int>(sem->dwMaxCount));
}

/* Acquire: what the poster wrote before its post is visible to the taker. */
bool try_take(TOSSemaphoreInfo *sem)
{
    uint32_t count = sem->dwCurCount.load(std::memory_order_relaxed);
    while (count > 0) {
        if (sem->dwCurCount.compare_exchange_weak(count, count - 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed))
            return true;
    }
    return false;
}

/* Release (within seq_cst): what the poster wrote travels with the unit. */
void add_unit(TOSSemaphoreInfo *sem)
{
    uint32_t count = sem->dwCurCount.load(std::memory_order_relaxed);
    while (count < sem->dwMaxCount &&
           !sem->dwCurCount.compare_exchange_weak(count, count + 1, std::memory_order_seq_cst,
                                                  std::memory_order_relaxed)) {
    }
}

vantrix::Takers takers_of(TOSSemaphoreInfo *sem)
{
    return vantrix::Takers{&sem->dwCurCount, &sem->dwWaiters};
}

/* The operations of the exported calls and of the event's, inlined into
   each. */
inline int32_t post(TOSSemaphoreInfo *sem)
{
    add_unit(sem);
    vantrix::wake_a_taker(takers_of(sem));
    return 0;
}

inline int32_t get(TOSSemaphoreInfo *sem, uint32_t dwTimeout)
{
    report_count_above_max(sem);
    return vantrix::take_within(takers_of(sem), dwTimeout, [sem] { return try_take(sem); }) ? 0 : -1;
}

} // namespace

bool vantrix::semaphore_has_waiters(TOSHandle hSemaphore)
{
    return has_waiters(static_cast<const TOSSemaphoreInfo *>(hSemaphore));
}

int32_t vantrix::post_semaphore(TOSHandle hSemaphore)
{
    return post(static_cast<TOSSemaphoreInfo *>(hSemaphore));
}

int32_t vantrix::get_semaphore(TOSHandle hSemaphore, uint32_t dwTimeout)
{
    return get(static_cast<TOSSemaphoreInfo *>(hSemaphore), dwTimeout);
}

extern "C" {

int32_t OSSemaphore_Initial(TOSHandle *phObject, uint32_t dwInitCount, uint32_t dwMaxCount)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    auto *sem = static_cast<TOSSemaphoreInfo *>(malloc(sizeof(TOSSemaphoreInfo)));
    OS_ASSERT(dwInitCount <= dwMaxCount);
    *phObject = sem;
    if (sem == nullptr)
        return 2;
    vantrix::set_family(sem, vantrix::kSemaphoreTag);
    sem->dwMaxCount = dwMaxCount;
    sem->dwCurCount.store(dwInitCount, std::memory_order_relaxed);
    sem->dwWaiters.store(0, std::memory_order_relaxed);
    return 0;
}

int32_t OSSemaphore_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(is_semaphore(vantrix::family_of(*phObject)), "*phObject is a semaphore");
    auto *sem = static_cast<TOSSemaphoreInfo *>(*phObject);
    OS_ASSERT_THAT(!has_waiters(sem), "no thread waits on the semaphore");
    vantrix::forget_family(sem);
    free(sem);
    *phObject = nullptr;
    return 0;
}

int32_t OSSemaphore_Get(TOSHandle hObject, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    return get(checked(hObject), dwTimeout);
}

int32_t OSSemaphore_Post(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return post(checked(hObject));
}

uint32_t OSSemaphore_GetCount(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return checked(hObject)->dwCurCount.load(std::memory_order_seq_cst);
}

} // extern "C"
