/*
 * Message queue: a ring of 16-byte slots that follows its record in one
 * zeroed block, with a lock at each end. The critical section the queue owns
 * is the receivers' lock: it guards the read index, and so the urgent send,
 * which writes in front of the head, and Peek. The senders' lock, an
 * inheriting lock of the same kind inside the record, guards the write
 * index. Senders and receivers thus contend with each other for a lock
 * only when a send finds no room; otherwise only among themselves.
 *
 * Two counts tie the ends together. dwFree is the room not yet reserved: a
 * send reserves one slot by decrementing it while it is above 0, under its
 * own end's lock, so at most dwMaxMsgCount messages are ever in the ring or
 * on their way into it. Every step that holds room a receive cannot see yet
 * (a send between its reservation and its count, a receive between its
 * count and the room it gives back) runs under one end's lock. So a send
 * that finds no room looks again holding both (the senders' lock first,
 * always): any such step then has ended, lent the sender's priority if it
 * was preempted, and a refusal means the queue holds dwMaxMsgCount
 * messages. A full queue is still refused without waiting for a message. dwCount is the
 * number of messages a receive can take, which GetElementCount reads
 * without a lock, and the word receivers wait on (oswait.h): a receive
 * looks under the receivers' lock and, finding nothing, sleeps while it
 * reads 0, so nobody waits holding a lock. A bounded send (SendWithin)
 * refused for want of room is a taker of the same core over dwFree: it
 * counts itself in dwSenders, sleeps while dwFree reads 0 and then tries
 * the whole send again; each receive that gives a slot back wakes one
 * counted sender, and a sender that gives up, by its deadline or cancelled,
 * passes a wake-up on while room is left.
 *
 * Why the two ends never write the same slot: a writer holds a reservation,
 * so the slots between the read and the write index plus the other
 * reservations number fewer than the capacity; the slot at the write index
 * and, for an urgent send, the one before the read index are outside the
 * taken range, and with two reservations outstanding they differ.
 *
 * Ordering (ARM is weakly ordered, so each step carries its own argument):
 * - A normal send copies its message and then raises dwCount with a
 *   sequentially consistent read-modify-write, under the senders' lock, so
 *   the rises come in slot order. An urgent send does the same under the
 *   receivers' lock, and its message is seen by every later holder of it.
 * - A receive reads dwCount (acquire) under the receivers' lock. Every
 *   change of dwCount is a read-modify-write, so that load synchronises with
 *   every rise before it in dwCount's order. If the receive is the i-th
 *   take, at least i rises precede the value it read (i - 1 falls and its
 *   own positive look); the urgent rises among them were made before its
 *   lock and their messages, in front of the normal ones, were taken first
 *   or are the one it takes. So the normal message it takes, if any, is one
 *   of the first rises and its copy is visible.
 * - A receive copies the message out and only then gives the slot back by
 *   raising dwFree (sequentially consistent, so release too); a send
 *   reserves with an acquire
 *   read-modify-write, which synchronises with every earlier return in
 *   dwFree's order, so the copy out happens before the next copy in. The
 *   second look under both locks needs nothing more: the lock hand-overs
 *   order it after the steps it waited for.
 * - Waking: the rise of dwCount is sequentially consistent, as is the
 *   sender's later look at the waiter count; a receiver counts itself and
 *   then reads dwCount. The same holds with the roles turned for waiting
 *   senders: the rise of dwFree, then the look at dwSenders, against a
 *   sender's count of itself, then its look at dwFree. oswait.h gives the
 *   argument.
 * - The lock hand-overs order the indices: each is touched only under its
 *   own lock.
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

/* Each group on cache lines of its own (64 bytes apart whatever the block's
   alignment), so that senders and receivers do not take each other's lines
   for fields they do not share. */
struct TOSMsgQueueInfo {
    uint32_t dwTag;
    uint32_t dwMaxMsgCount;
    TOSHandle hCriticalSection; /* the receivers' lock */
    uint8_t *pMsgBuffer;
    char afterFixed[64];
    std::atomic<uint32_t> dwCount; /* messages a receive can take; futex word of the receivers */
    std::atomic<uint32_t> dwWaiters;
    std::atomic<uint32_t> dwFree; /* room no send has reserved; futex word of waiting senders */
    std::atomic<uint32_t> dwSenders; /* bounded sends that may sleep on dwFree */
    char afterCounts[64];
    vantrix::InheritingLock senders;
    uint32_t dwWriteIndex; /* the senders' lock's */
    char afterSenders[64];
    uint32_t dwReadIndex; /* the receivers' lock's */
    char afterReceivers[64];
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

vantrix::Takers senders_of(TOSMsgQueueInfo *queue)
{
    return vantrix::Takers{&queue->dwFree, &queue->dwSenders};
}

/* One slot of room, or false at once when the queue is full. */
bool reserve_room(TOSMsgQueueInfo *queue)
{
    uint32_t room = queue->dwFree.load(std::memory_order_relaxed);
    do {
        if (room == 0)
            return false;
    } while (!queue->dwFree.compare_exchange_weak(room, room - 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed));
    return true;
}

void publish_locked(TOSMsgQueueInfo *queue)
{
    queue->dwCount.fetch_add(1, std::memory_order_seq_cst);
}

/* Under one end's lock, no room found: looks again once the other end's
   half-done step, if any, has ended. The caller holds the senders' lock. */
bool reserve_settled_locked(TOSMsgQueueInfo *queue)
{
    vantrix::enter_record(queue->hCriticalSection);
    const bool reserved = reserve_room(queue);
    vantrix::leave_record(queue->hCriticalSection);
    return reserved;
}

int32_t put_at_tail(TOSMsgQueueInfo *queue, const void *pMsg)
{
    (void)vantrix::enter_lock(&queue->senders);
    const bool reserved = reserve_room(queue) || reserve_settled_locked(queue);
    if (reserved) {
        memcpy(slot_of(queue, queue->dwWriteIndex), pMsg, kMsgSize);
        queue->dwWriteIndex = next_index(queue->dwWriteIndex, queue->dwMaxMsgCount);
        publish_locked(queue);
    }
    (void)vantrix::leave_lock(&queue->senders);
    return reserved ? 0 : -1;
}

/* Under the receivers' lock, no room found: takes both ends in the senders'
   order and looks again; false with the receivers' lock left. */
bool reserve_urgent_settled(TOSMsgQueueInfo *queue)
{
    vantrix::leave_record(queue->hCriticalSection);
    (void)vantrix::enter_lock(&queue->senders);
    vantrix::enter_record(queue->hCriticalSection);
    const bool reserved = reserve_room(queue);
    (void)vantrix::leave_lock(&queue->senders);
    if (!reserved)
        vantrix::leave_record(queue->hCriticalSection);
    return reserved;
}

int32_t put_at_head(TOSMsgQueueInfo *queue, const void *pMsg)
{
    vantrix::enter_record(queue->hCriticalSection);
    if (!reserve_room(queue) && !reserve_urgent_settled(queue))
        return -1;
    queue->dwReadIndex = previous_index(queue->dwReadIndex, queue->dwMaxMsgCount);
    memcpy(slot_of(queue, queue->dwReadIndex), pMsg, kMsgSize);
    publish_locked(queue);
    vantrix::leave_record(queue->hCriticalSection);
    return 0;
}

int32_t send(TOSMsgQueueInfo *queue, const void *pMsg, bool urgent)
{
    const int32_t result = urgent ? put_at_head(queue, pMsg) : put_at_tail(queue, pMsg);
    if (result == 0)
        vantrix::wake_a_taker(receivers_of(queue));
    return result;
}

/* Under the receivers' lock: is there a message a receive can take? */
bool has_message_locked(const TOSMsgQueueInfo *queue)
{
    return queue->dwCount.load(std::memory_order_acquire) > 0;
}

bool remove_head(TOSMsgQueueInfo *queue, void *pMsg)
{
    vantrix::enter_record(queue->hCriticalSection);
    const bool found = has_message_locked(queue);
    if (found) {
        memcpy(pMsg, slot_of(queue, queue->dwReadIndex), kMsgSize);
        queue->dwReadIndex = next_index(queue->dwReadIndex, queue->dwMaxMsgCount);
        queue->dwCount.fetch_sub(1, std::memory_order_seq_cst);
        queue->dwFree.fetch_add(1, std::memory_order_seq_cst);
    }
    vantrix::leave_record(queue->hCriticalSection);
    if (found)
        vantrix::wake_a_taker(senders_of(queue));
    return found;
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
    queue->dwFree.store(dwMaxMsgCount, std::memory_order_relaxed);
    vantrix::init_lock(&queue->senders);
    queue->pMsgBuffer = reinterpret_cast<uint8_t *>(queue + 1);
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
    vantrix::check_handle_address(phObject, kModulePath);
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
    const bool found = has_message_locked(queue);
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
    if (!vantrix::take_within(senders_of(queue), dwTimeout,
                              [queue, pMsg] { return put_at_tail(queue, pMsg) == 0; }))
        return -1;
    vantrix::wake_a_taker(receivers_of(queue));
    return 0;
}

} // extern "C"
