/*
 * Message queue: a ring of 16-byte slots that follows its record in one
 * zeroed block, a critical section guarding the record and the slots, and
 * a semaphore counting the messages that no receiver has claimed yet. Every
 * message added posts the semaphore once, inside the critical section, and a
 * receiver takes its unit before it enters, so the semaphore's count never
 * exceeds dwCount and a receiver holding a unit always finds a message.
 * Lock order: the critical section, then the semaphore's own lock.
 */
#include "osinternal.h"
#include "oslock.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kModulePath[] = "src/osmqueue.cpp";
constexpr uint32_t kMsgSize = 16;

} // namespace

struct TOSMsgQueueInfo {
    uint32_t dwMaxMsgCount;
    uint32_t dwCount;
    uint32_t dwReadIndex;
    uint32_t dwWriteIndex;
    TOSHandle hCriticalSection;
    TOSHandle hSemaphore;
    uint8_t *pMsgBuffer;
};

namespace {

TOSMsgQueueInfo *info_of(TOSHandle hObject)
{
    return static_cast<TOSMsgQueueInfo *>(hObject);
}

uint32_t next_index(uint32_t index, uint32_t capacity)
{
    return index + 1 == capacity ? 0 : index + 1;
}

uint32_t previous_index(uint32_t index, uint32_t capacity)
{
    return (index == 0 ? capacity : index) - 1;
}

uint8_t *slot_of(const TOSMsgQueueInfo *queue, uint32_t index)
{
    return queue->pMsgBuffer + static_cast<size_t>(index) * kMsgSize;
}

/* OSMsgQueue_GetElementCount reads dwCount without the lock: writers store
   it atomically so that read is well defined. */
void set_count_locked(TOSMsgQueueInfo *queue, uint32_t count)
{
    __atomic_store_n(&queue->dwCount, count, __ATOMIC_RELAXED);
}

int32_t put_locked(TOSMsgQueueInfo *queue, const void *pMsg, bool urgent)
{
    if (queue->dwCount >= queue->dwMaxMsgCount)
        return -1;
    if (urgent) {
        queue->dwReadIndex = previous_index(queue->dwReadIndex, queue->dwMaxMsgCount);
        memcpy(slot_of(queue, queue->dwReadIndex), pMsg, kMsgSize);
    } else {
        memcpy(slot_of(queue, queue->dwWriteIndex), pMsg, kMsgSize);
        queue->dwWriteIndex = next_index(queue->dwWriteIndex, queue->dwMaxMsgCount);
    }
    set_count_locked(queue, queue->dwCount + 1);
    (void)OSSemaphore_Post(queue->hSemaphore);
    return 0;
}

int32_t send(TOSHandle hObject, const void *pMsg, bool urgent)
{
    TOSMsgQueueInfo *queue = info_of(hObject);
    vantrix::enter_record(queue->hCriticalSection);
    const int32_t result = put_locked(queue, pMsg, urgent);
    vantrix::leave_record(queue->hCriticalSection);
    return result;
}

void remove_head_locked(TOSMsgQueueInfo *queue, void *pMsg)
{
    memcpy(pMsg, slot_of(queue, queue->dwReadIndex), kMsgSize);
    queue->dwReadIndex = next_index(queue->dwReadIndex, queue->dwMaxMsgCount);
    set_count_locked(queue, queue->dwCount - 1);
}

/* Creates the lock and the semaphore; on failure releases what it made. */
int32_t build_parts(TOSMsgQueueInfo *queue)
{
    int32_t result = OSCriticalSection_Initial(&queue->hCriticalSection);
    if (result != 0)
        return result;
    result = OSSemaphore_Initial(&queue->hSemaphore, 0, queue->dwMaxMsgCount);
    if (result != 0)
        (void)OSCriticalSection_Release(&queue->hCriticalSection);
    return result;
}

} // namespace

extern "C" {

int32_t OSMsgQueue_Initial(TOSHandle *phObject, uint32_t dwMaxMsgCount)
{
    const uint64_t bytes = sizeof(TOSMsgQueueInfo) + uint64_t{dwMaxMsgCount} * kMsgSize;
    if (bytes > vantrix::kMaxBlockBytes) {
        *phObject = nullptr;
        return 2;
    }
    /* Without a record the caller's handle is left as it was. */
    auto *queue = static_cast<TOSMsgQueueInfo *>(malloc(static_cast<size_t>(bytes)));
    if (queue == nullptr)
        return 2;
    *queue = TOSMsgQueueInfo{};
    queue->dwMaxMsgCount = dwMaxMsgCount;
    queue->pMsgBuffer = reinterpret_cast<uint8_t *>(queue + 1);
    memset(queue->pMsgBuffer, 0, static_cast<size_t>(dwMaxMsgCount) * kMsgSize);
    const int32_t result = build_parts(queue);
    if (result != 0) {
        free(queue);
        *phObject = nullptr;
        return result;
    }
    *phObject = queue;
    return 0;
}

int32_t OSMsgQueue_Release(TOSHandle *phObject)
{
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    TOSMsgQueueInfo *queue = info_of(*phObject);
    (void)OSSemaphore_Release(&queue->hSemaphore);
    (void)OSCriticalSection_Release(&queue->hCriticalSection);
    free(queue);
    *phObject = nullptr;
    return 0;
}

int32_t OSMsgQueue_Send(TOSHandle hObject, const void *pMsg)
{
    OS_ASSERT(hObject);
    return send(hObject, pMsg, false);
}

int32_t OSMsgQueue_SendUrgent(TOSHandle hObject, const void *pMsg)
{
    OS_ASSERT(hObject);
    return send(hObject, pMsg, true);
}

int32_t OSMsgQueue_Receive(TOSHandle hObject, void *pMsg, uint32_t dwTimeout)
{
    OS_ASSERT(hObject);
    TOSMsgQueueInfo *queue = info_of(hObject);
    /* Waiting happens before the lock, so senders are never held up. */
    if (OSSemaphore_Get(queue->hSemaphore, dwTimeout) != 0)
        return -1;
    vantrix::enter_record(queue->hCriticalSection);
    OS_ASSERT(((TOSMsgQueueInfo *)hObject)->dwCount > 0);
    remove_head_locked(queue, pMsg);
    vantrix::leave_record(queue->hCriticalSection);
    return 0;
}

int32_t OSMsgQueue_Peek(TOSHandle hObject, void *pMsg)
{
    OS_ASSERT(hObject);
    TOSMsgQueueInfo *queue = info_of(hObject);
    vantrix::enter_record(queue->hCriticalSection);
    const bool found = queue->dwCount > 0;
    if (found)
        memcpy(pMsg, slot_of(queue, queue->dwReadIndex), kMsgSize);
    vantrix::leave_record(queue->hCriticalSection);
    return found ? 0 : -1;
}

uint32_t OSMsgQueue_GetElementCount(TOSHandle hObject)
{
    OS_ASSERT(hObject);
    return __atomic_load_n(&info_of(hObject)->dwCount, __ATOMIC_RELAXED);
}

} // extern "C"
