/*
 * Counting semaphore: a count between 0 and a maximum fixed at creation,
 * guarded by a default mutex, with one condition on which takers wait.
 * Both counts are touched only under the lock; a post signals one waiter
 * and never broadcasts. Bounded waits take monotonic deadlines.
 */
#include "osinternal.h"
#include "osdeadline.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <syslog.h>

namespace {

constexpr char kModulePath[] = "src/ossema.cpp";
constexpr uint32_t kNoWait = 0;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

} // namespace

struct TOSSemaphoreInfo {
    uint32_t dwMaxCount;
    uint32_t dwCurCount;
    pthread_mutex_t lock;
    pthread_cond_t wakeup;
};

namespace {

TOSSemaphoreInfo *info_of(TOSHandle hObject)
{
    return static_cast<TOSSemaphoreInfo *>(hObject);
}

void report_count_above_max_locked(const TOSSemaphoreInfo *sem)
{
    constexpr int kTestLine = __LINE__ + 1; // the message names the line of the test
    if (sem->dwCurCount > sem->dwMaxCount)
        syslog(LOG_DEBUG, "%s:%d: %d, %d", kModulePath, kTestLine,
               static_cast<int>(sem->dwCurCount), static_cast<int>(sem->dwMaxCount));
}

/*
 * Waits for a unit, without limit when deadline is null; false when the
 * deadline passed first, even if a unit arrived with the time-out.
 */
bool wait_for_unit_locked(TOSSemaphoreInfo *sem, const timespec *deadline)
{
    while (sem->dwCurCount == 0) {
        int rc = deadline == nullptr ? pthread_cond_wait(&sem->wakeup, &sem->lock)
                                     : pthread_cond_timedwait(&sem->wakeup, &sem->lock, deadline);
        if (rc == ETIMEDOUT) {
            /* A post that raced our time-out may have woken only us: pass its
               wake-up on, or another waiter would sleep beside the unit. */
            if (sem->dwCurCount > 0)
                (void)pthread_cond_signal(&sem->wakeup);
            return false;
        }
    }
    return true;
}

bool take_unit_locked(TOSSemaphoreInfo *sem, uint32_t dwTimeout)
{
    if (dwTimeout == kWaitForever)
        return wait_for_unit_locked(sem, nullptr);
    if (dwTimeout == kNoWait || sem->dwCurCount > 0)
        return sem->dwCurCount > 0;
    const timespec deadline = vantrix::monotonic_deadline_after(dwTimeout);
    return wait_for_unit_locked(sem, &deadline);
}

} // namespace

extern "C" {

int32_t OSSemaphore_Initial(TOSHandle *phObject, uint32_t dwInitCount, uint32_t dwMaxCount)
{
    auto *sem = static_cast<TOSSemaphoreInfo *>(malloc(sizeof(TOSSemaphoreInfo)));
    OS_ASSERT(dwInitCount <= dwMaxCount);
    *phObject = sem;
    if (sem == nullptr)
        return 2;
    sem->dwMaxCount = dwMaxCount;
    sem->dwCurCount = dwInitCount;
    if (pthread_mutex_init(&sem->lock, nullptr) != 0) {
        free(sem);
        *phObject = nullptr;
        return -1;
    }
    if (vantrix::monotonic_cond_init(&sem->wakeup) != 0) {
        (void)pthread_mutex_destroy(&sem->lock);
        free(sem);
        *phObject = nullptr;
        return -1;
    }
    return 0;
}

int32_t OSSemaphore_Release(TOSHandle *phObject)
{
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    TOSSemaphoreInfo *sem = info_of(*phObject);
    (void)pthread_mutex_destroy(&sem->lock);
    (void)pthread_cond_destroy(&sem->wakeup);
    free(sem);
    *phObject = nullptr;
    return 0;
}

int32_t OSSemaphore_Get(TOSHandle hObject, uint32_t dwTimeout)
{
    OS_ASSERT(hObject);
    TOSSemaphoreInfo *sem = info_of(hObject);
    (void)pthread_mutex_lock(&sem->lock);
    report_count_above_max_locked(sem);
    const bool taken = take_unit_locked(sem, dwTimeout);
    if (taken) {
        OS_ASSERT(((TOSSemaphoreInfo *)hObject)->dwCurCount > 0);
        --sem->dwCurCount;
    }
    (void)pthread_mutex_unlock(&sem->lock);
    return taken ? 0 : -1;
}

int32_t OSSemaphore_Post(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    TOSSemaphoreInfo *sem = info_of(hObject);
    (void)pthread_mutex_lock(&sem->lock);
    if (sem->dwCurCount < sem->dwMaxCount)
        ++sem->dwCurCount;
    (void)pthread_cond_signal(&sem->wakeup);
    (void)pthread_mutex_unlock(&sem->lock);
    return 0;
}

} // extern "C"
