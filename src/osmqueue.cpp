/*
 * Message queue: a ring of 16-byte slots that follows its record in one
 * zeroed block, and a critical section guarding the record and the slots.
 * dwCount, changed only under the lock, is also the word that receivers
 * wait on (oswait.h): a receiver looks under the lock and, finding nothing,
 * sleeps while the count reads 0, so nobody ever waits holding the lock. A
 * sender raises the count under the lock and, once out of it, wakes one
 * counted waiter; the count's sequentially consistent store against the
 * waiter count is what oswait.h's ordering argument needs.
 *
 * Senders that wait for room (SendWithin) are takers of the same core over
 * dwFree, the slots left, which changes under the lock with dwCount and in
 * the opposite sense: a receive raises it and, out of the lock, wakes one
 * counted sender; a sender that gives up, by its deadline or cancelled,
 * passes a wake-up on while room is left, as every taker does.
 */
#include "osinternal.h"
#include "oslock.h"
#include "oswait.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kModulePath[] = "src/osmqueue.cpp";
constexpr uint32_t kMsgSize = 16;

} // namespace

struct TOSMsgQueueInfo {
    uint32_t dwTag;
    uint32_t dwMaxMsgCount;
    std::atomic<uint32_t> dwCount; /* futex word of the receivers */
    uint32_t dwReadIndex;
    uint32_t dwWriteIndex;
    TOSHandle hCriticalSection;
    std::atomic<uint32_t> dwWaiters;
    uint8_t *pMsgBuffer;
    std::atomic<uint32_t> dwFree;    /* futex word of the waiting senders */
    std::atomic<uint32_t> dwSenders; /* senders that may sleep on dwFree */
};

namespace {

TOSMsgQueueInfo *checked(TOSHandle hObject, const char *function = __builtin_FUNCTION(),
                         unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSMsgQueueInfo>(hObject, vantrix::kMsgQueueTag, "hObject",
                                                    "hObject is a message queue", kModulePath, function, line);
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

vantrix::Takers receivers_of(TOSMsgQueueInfo *queue)
{
    return vantrix::Takers{&queue->dwCount, &queue->dwWaiters};
}

uint32_t count_locked(const TOSMsgQueueInfo *queue)
{
    return queue->dwCount.load(std::memory_order_relaxed);
}

vantrix::Takers senders_of(TOSMsgQueueInfo *queue)
{
    return vantrix::Takers{&queue->dwFree, &queue->dwSenders};
}

void set_count_locked(TOSMsgQueueInfo *queue, uint32_t count)
{
    queue->dwCount.store(count, std::memory_order_seq_cst);
    queue->dwFree.store(queue->dwMaxMsgCount - count, std::memory_order_seq_cst);
}

int32_t put_locked(TOSMsgQueueInfo *queue, const void *pMsg, bool urgent)
{
    if (count_locked(queue) >= queue->dwMaxMsgCount)
        return -1;
    if (urgent) {
        queue->dwReadIndex = previous_index(queue->dwReadIndex, queue->dwMaxMsgCount);
        memcpy(slot_of(queue, queue->dwReadIndex), pMsg, kMsgSize);
    } else {
        memcpy(slot_of(queue, queue->dwWriteIndex), pMsg, kMsgSize);
        queue->dwWriteIndex = next_index(queue->dwWriteIndex, queue->dwMaxMsgCount);
    }
    set_count_locked(queue, count_locked(queue) + 1);
    return 0;
}

int32_t send(TOSMsgQueueInfo *queue, const void *pMsg, bool urgent)
{
    vantrix::enter_record(queue->hCriticalSection);
    const int32_t result = put_locked(queue, pMsg, urgent);
    vantrix::leave_record(queue->hCriticalSection);
    if (result == 0)
        vantrix::wake_a_taker(receivers_of(queue));
    return result;
}

bool remove_head(TOSMsgQueueInfo *queue, void *pMsg)
{
    vantrix::enter_record(queue->hCriticalSection);
    const bool found = count_locked(queue) > 0;
    if (found) {
        memcpy(pMsg, slot_of(queue, queue->dwReadIndex), kMsgSize);
        queue->dwReadIndex = next_index(queue->dwReadIndex, queue->dwMaxMsgCount);
        set_count_locked(queue, count_locked(queue) - 1);
    }
    vantrix::leave_record(queue->hCriticalSection);
    if (found)
        vantrix::wake_a_taker(senders_of(queue));
    return found;
}

/* A take of the senders' core: true once the message is queued. */
bool put_at_tail(TOSMsgQueueInfo *queue, const void *pMsg)
{
    vantrix::enter_record(queue->hCriticalSection);
    const bool queued = put_locked(queue, pMsg, false) == 0;
    vantrix::leave_record(queue->hCriticalSection);
    return queued;
}

} // namespace

extern "C" {

int32_t OSMsgQueue_Initial(TOSHandle *phObject, uint32_t dwMaxMsgCount)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    const uint64_t bytes = sizeof(TOSMsgQueueInfo) + uint64_t{dwMaxMsgCount} * kMsgSize;
    if (bytes > vantrix::kMaxBlockBytes) {
        *phObject = nullptr;
        return 2;
    }
    /* Without a record the caller's handle is left as it was. */
    auto *queue = static_cast<TOSMsgQueueInfo *>(malloc(static_cast<size_t>(bytes)));
    if (queue == nullptr)
        return 2;
    /* Record and slots zeroed in one go: counts, indices and messages. */
    memset(static_cast<void *>(queue), 0, static_cast<size_t>(bytes));
    vantrix::set_family(queue, vantrix::kMsgQueueTag);
    queue->dwMaxMsgCount = dwMaxMsgCount;
    queue->pMsgBuffer = reinterpret_cast<uint8_t *>(queue + 1);
    queue->dwFree.store(dwMaxMsgCount, std::memory_order_relaxed);
    const int32_t result = OSCriticalSection_Initial(&queue->hCriticalSection);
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
    const vantrix::LibraryCall call;
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kMsgQueueTag, "*phObject is a message queue");
    auto *queue = static_cast<TOSMsgQueueInfo *>(*phObject);
    OS_ASSERT_THAT(queue->dwWaiters.load(std::memory_order_seq_cst) == 0 &&
                       queue->dwSenders.load(std::memory_order_seq_cst) == 0,
                   "no thread waits on the message queue");
    (void)OSCriticalSection_Release(&queue->hCriticalSection);
    vantrix::forget_family(queue);
    free(queue);
    *phObject = nullptr;
    return 0;
}

int32_t OSMsgQueue_Send(TOSHandle hObject, const void *pMsg)
{
    const vantrix::LibraryCall call;
    TOSMsgQueueInfo *queue = checked(hObject);
    OS_ASSERT(pMsg);
    return send(queue, pMsg, false);
}

int32_t OSMsgQueue_SendUrgent(TOSHandle hObject, const void *pMsg)
{
    const vantrix::LibraryCall call;
    TOSMsgQueueInfo *queue = checked(hObject);
    OS_ASSERT(pMsg);
    return send(queue, pMsg, true);
}

int32_t OSMsgQueue_Receive(TOSHandle hObject, void *pMsg, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    TOSMsgQueueInfo *queue = checked(hObject);
    OS_ASSERT(pMsg);
    const bool received =
        vantrix::take_within(receivers_of(queue), dwTimeout, [queue, pMsg] { return remove_head(queue, pMsg); });
    return received ? 0 : -1;
}

int32_t OSMsgQueue_Peek(TOSHandle hObject, void *pMsg)
{
    const vantrix::LibraryCall call;
    TOSMsgQueueInfo *queue = checked(hObject);
    OS_ASSERT(pMsg);
    vantrix::enter_record(queue->hCriticalSection);
    const bool found = count_locked(queue) > 0;
    if (found)
        memcpy(pMsg, slot_of(queue, queue->dwReadIndex), kMsgSize);
    vantrix::leave_record(queue->hCriticalSection);
    return found ? 0 : -1;
}

uint32_t OSMsgQueue_GetElementCount(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return checked(hObject)->dwCount.load(std::memory_order_relaxed);
}

int32_t OSMsgQueue_SendWithin(TOSHandle hObject, const void *pMsg, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    TOSMsgQueueInfo *queue = checked(hObject);
    OS_ASSERT(pMsg);
    const bool queued =
        vantrix::take_within(senders_of(queue), dwTimeout, [queue, pMsg] { return put_at_tail(queue, pMsg); });
    if (!queued)
        return -1;
    vantrix::wake_a_taker(receivers_of(queue));
    return 0;
}

} // extern "C"
