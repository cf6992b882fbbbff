/*
 * Message queue: a ring of 16-byte slots that follows its record in one
 * zeroed block, with a lock at each end and a counter for each end. The
 * critical section the queue owns is the receivers' lock: it guards the read
 * index and dwOut, the messages taken so far, and so Peek. The senders'
 * lock, an inheriting lock of the same kind inside the record, guards the
 * write index and dwIn, the messages put in so far. Each counter is written
 * only by its own end, under its own lock; the other end only reads it, so
 * senders and receivers share no line they both write, and a send and a
 * receive each change one lock word and one counter. The count is
 * dwIn - dwOut (modulo 2^32, at most the capacity), which a send and a
 * receive each read with the other end's counter. An urgent send writes in
 * front of the head, so it holds both locks (the receivers' first; no other
 * call holds two): it moves the read index back and raises dwIn.
 *
 * Room and refusals: a send reads dwOut (first without its lock, then under
 * it) and refuses when the count reads the capacity, at once and without
 * waiting for a message; a receive that finds the count 0 without its lock
 * does not take the lock either, so a full or empty queue leaves each lock
 * to the calls that can use it. No
 * step holds room that the count does not show: a message is counted from
 * the moment its send raises dwIn until the moment its receive raises dwOut,
 * so a send or receive preempted half-way leaves the count telling the truth,
 * and a refusal means the queue held its capacity when the send looked.
 * Receivers wait on dwIn and bounded senders (SendWithin) on dwOut through
 * the takers' core (oswait.h): a receiver that found nothing counts itself
 * in dwWaiters under the senders' lock and sleeps while dwIn still reads the
 * dwOut it saw; a bounded sender counts itself in dwSenders under the
 * receivers' lock and sleeps while dwOut reads dwIn - capacity. Each end,
 * still under its lock, looks at the other end's sleepers after raising its
 * counter and wakes one once it has left. Nobody waits holding a lock but
 * on a lock, and those inherit priority; nobody waits on a step another
 * thread has half done.
 *
 * Why the two ends never write the same slot: a send writes the slot at the
 * write index only while the count it read is below the capacity, and the
 * count it reads can only be above the true one (dwOut only grows), so that
 * slot lies outside the taken range; the urgent send sees both ends still.
 *
 * Ordering (ARM is weakly ordered, so each step carries its own argument):
 * - A send copies its message in and then stores dwIn (release); a receive
 *   loads dwIn (acquire) under its lock and copies out only messages below
 *   what it read, so every copy in it takes happens before its copy out. An
 *   urgent send's move of the read index is seen by the next holder of the
 *   receivers' lock.
 * - The reverse: a receive copies out and then stores dwOut (release); a
 *   send loads dwOut (acquire) before it copies into the slot that raise
 *   freed, so the copy out happens before the next copy in.
 * - Waking needs no sequentially consistent pair: a receiver counts itself
 *   holding the senders' lock, and each send raises dwIn and reads
 *   dwWaiters holding it too. In the lock's order the receiver's count
 *   either comes first, and the send sees it and wakes one, or after, and
 *   then the raise happens before the receiver's next look at dwIn, which
 *   sees it and does not sleep. The kernel's futex compare closes the window
 *   between that look and the sleep (oswait.h). The same holds with the
 *   roles turned for bounded senders, under the receivers' lock. So a send
 *   and a receive each cost their lock's two read-modify-writes and no more.
 * - Each end keeps, under its lock, the other end's counter as it last read
 *   it (dwOutSeen, dwInSeen), and reads the counter itself only when that
 *   value shows no room or no message: the line the other end writes is
 *   then fetched once per stretch of the queue, not once per call. A value
 *   read earlier is at most the counter (both only grow), so it can only
 *   hide room or messages, never invent them; the acquire that read it, by
 *   whichever holder of the lock, happens before every later holder's use,
 *   through the lock, so the copies it covers are visible. A look without
 *   the lock uses the kept value only to go on to the lock.
 * - The looks without a lock read the counters in the order that makes a
 *   refusal exact: a send reads dwIn and then dwOut; dwIn cannot have moved
 *   below what it read, so the count when dwOut was read was at least the
 *   difference. A receive reads dwOut and then dwIn: the count when dwIn was
 *   read was at most the difference. Both loads are acquire, so the second
 *   is not read before the first.
 * - GetElementCount reads dwIn, dwOut, dwIn again (acquire) and takes the
 *   difference once dwIn has not moved (a few tries, then a bound: see
 *   count_of): dwIn grows with every send, so it
 *   held its value at the moment dwOut was read, and the difference was the
 *   count then. It lies within 0..capacity: the dwOut read was stored by a
 *   receive that had read dwIn at least that high (it synchronises with that
 *   store, so the second read of dwIn is at least that), and the send that
 *   stored the dwIn read had seen dwOut at least dwIn - capacity.
 * - The lock hand-overs order the indices: each is touched only under its
 *   own lock.
 */
#include "osinternal.h"
#include "oslock.h"
#include "oswait.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr char kModulePath[] = "src/osmqueue.cpp";
constexpr uint32_t kMsgSize = 16;

} // namespace

/* Each end's fields on cache lines of their own (64 bytes apart whatever
   the block's alignment), so that senders and receivers do not take each
   other's lines for fields they do not share; each end's counter, which the
   other end reads, on a line of its own too. */
struct TOSMsgQueueInfo {
    uint32_t dwTag;
    uint32_t dwMaxMsgCount;
    TOSHandle hCriticalSection; /* the receivers' lock */
    uint8_t *pMsgBuffer;
    /* Written only by a thread about to sleep, read by every call of the
       other end: apart from the counters, which each call writes. */
    std::atomic<uint32_t> dwWaiters; /* receives that may sleep on dwIn */
    std::atomic<uint32_t> dwSenders; /* bounded sends that may sleep on dwOut */
    char afterFixed[64];
    /* The senders' own line: the other end never reads it, so the lock's
       read-modify-writes find it at hand. */
    vantrix::InheritingLock senders;
    uint32_t dwWriteIndex;           /* the senders' lock's */
    std::atomic<uint32_t> dwOutSeen; /* the senders' lock's: dwOut as last read, at most dwOut */
    char afterSenders[64];
    std::atomic<uint32_t> dwIn; /* messages put in; the senders' lock's; futex word of receivers */
    char afterIn[64];
    uint32_t dwReadIndex;           /* the receivers' lock's */
    std::atomic<uint32_t> dwInSeen; /* the receivers' lock's: dwIn as last read, at most dwIn */
    char afterReceivers[64];
    std::atomic<uint32_t> dwOut; /* messages taken; the receivers' lock's; futex word of bounded sends */
    char afterOut[64];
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

/* A receiver about to sleep counts itself under the senders' lock, which
   every send holds while it raises dwIn and looks at the count. */
void enlist_receiver(void *owner)
{
    auto *queue = static_cast<TOSMsgQueueInfo *>(owner);
    (void)vantrix::enter_lock(&queue->senders);
    queue->dwWaiters.fetch_add(1, std::memory_order_relaxed);
    (void)vantrix::leave_lock(&queue->senders);
}

/* A bounded sender likewise under the receivers' lock. */
void enlist_sender(void *owner)
{
    auto *queue = static_cast<TOSMsgQueueInfo *>(owner);
    vantrix::enter_record(queue->hCriticalSection);
    queue->dwSenders.fetch_add(1, std::memory_order_relaxed);
    vantrix::leave_record(queue->hCriticalSection);
}

/* Receivers take messages: dwIn - dwOut. */
vantrix::Takers receivers_of(TOSMsgQueueInfo *queue)
{
    return vantrix::Takers{&queue->dwIn, &queue->dwWaiters, &queue->dwOut, 0, enlist_receiver, queue};
}

/* Bounded senders take room: dwOut - dwIn + capacity. */
vantrix::Takers senders_of(TOSMsgQueueInfo *queue)
{
    return vantrix::Takers{&queue->dwOut, &queue->dwSenders, &queue->dwIn, queue->dwMaxMsgCount, enlist_sender,
                           queue};
}

/* Under the senders' lock: dwIn if the queue has room, or false. The other
   end's counter is read only when the value last read leaves no room. */
bool room_locked(TOSMsgQueueInfo *queue, uint32_t *in)
{
    *in = queue->dwIn.load(std::memory_order_relaxed);
    if (*in - queue->dwOutSeen.load(std::memory_order_relaxed) < queue->dwMaxMsgCount)
        return true;
    const uint32_t out = queue->dwOut.load(std::memory_order_acquire);
    queue->dwOutSeen.store(out, std::memory_order_relaxed);
    return *in - out < queue->dwMaxMsgCount;
}

/* Without a lock: false only when the queue held its capacity as dwOut was
   read (dwIn, read first, can only have grown since). A sender that finds
   the queue full so leaves the senders' lock to the senders with room. The
   difference is signed: sends and receives between the two reads may have
   carried dwOut past the dwIn read. */
bool may_have_room(const TOSMsgQueueInfo *queue)
{
    const uint32_t in = queue->dwIn.load(std::memory_order_acquire);
    const int64_t capacity = queue->dwMaxMsgCount;
    if (static_cast<int32_t>(in - queue->dwOutSeen.load(std::memory_order_relaxed)) < capacity)
        return true;
    return static_cast<int32_t>(in - queue->dwOut.load(std::memory_order_acquire)) < capacity;
}

/* Without a lock: false only when the queue was empty as dwIn was read
   (dwOut, read first, can only have grown since). */
bool may_hold_message(const TOSMsgQueueInfo *queue)
{
    const uint32_t out = queue->dwOut.load(std::memory_order_acquire);
    return queue->dwInSeen.load(std::memory_order_relaxed) != out ||
           queue->dwIn.load(std::memory_order_acquire) != out;
}

/* What a send did: its result, and whether a receiver needs waking. */
struct Sent {
    int32_t result;
    bool wake;
};

/* Under the senders' lock: the message counted, and the look at the
   receivers that may sleep. */
Sent publish_locked(TOSMsgQueueInfo *queue, uint32_t in)
{
    queue->dwIn.store(in + 1, std::memory_order_release);
    return Sent{0, queue->dwWaiters.load(std::memory_order_relaxed) > 0};
}

Sent put_at_tail(TOSMsgQueueInfo *queue, const void *pMsg)
{
    if (!may_have_room(queue))
        return Sent{-1, false};
    (void)vantrix::enter_lock(&queue->senders);
    uint32_t in = 0;
    Sent sent{-1, false};
    if (room_locked(queue, &in)) {
        memcpy(slot_of(queue, queue->dwWriteIndex), pMsg, kMsgSize);
        queue->dwWriteIndex = next_index(queue->dwWriteIndex, queue->dwMaxMsgCount);
        sent = publish_locked(queue, in);
    }
    (void)vantrix::leave_lock(&queue->senders);
    return sent;
}

/* Both ends, the receivers' first: nothing else moves either index. */
Sent put_at_head(TOSMsgQueueInfo *queue, const void *pMsg)
{
    vantrix::enter_record(queue->hCriticalSection);
    (void)vantrix::enter_lock(&queue->senders);
    uint32_t in = 0;
    Sent sent{-1, false};
    if (room_locked(queue, &in)) {
        queue->dwReadIndex = previous_index(queue->dwReadIndex, queue->dwMaxMsgCount);
        memcpy(slot_of(queue, queue->dwReadIndex), pMsg, kMsgSize);
        sent = publish_locked(queue, in);
    }
    (void)vantrix::leave_lock(&queue->senders);
    vantrix::leave_record(queue->hCriticalSection);
    return sent;
}

int32_t finish_send(TOSMsgQueueInfo *queue, Sent sent)
{
    if (sent.wake)
        vantrix::wake_a_sleeping_taker(&queue->dwIn);
    return sent.result;
}

/* Under the receivers' lock: dwOut if there is a message to take, or false.
   Its look at dwIn after a receiver counted itself is ordered by the
   senders' lock, under which the count went in (see the opening comment). */
bool message_locked(TOSMsgQueueInfo *queue, uint32_t *out)
{
    *out = queue->dwOut.load(std::memory_order_relaxed);
    if (queue->dwInSeen.load(std::memory_order_relaxed) != *out)
        return true;
    const uint32_t in = queue->dwIn.load(std::memory_order_acquire);
    queue->dwInSeen.store(in, std::memory_order_relaxed);
    return in != *out;
}

bool remove_head(TOSMsgQueueInfo *queue, void *pMsg)
{
    if (!may_hold_message(queue))
        return false;
    vantrix::enter_record(queue->hCriticalSection);
    uint32_t out = 0;
    const bool found = message_locked(queue, &out);
    bool wake = false;
    if (found) {
        memcpy(pMsg, slot_of(queue, queue->dwReadIndex), kMsgSize);
        queue->dwReadIndex = next_index(queue->dwReadIndex, queue->dwMaxMsgCount);
        queue->dwOut.store(out + 1, std::memory_order_release);
        wake = queue->dwSenders.load(std::memory_order_relaxed) > 0;
    }
    vantrix::leave_record(queue->hCriticalSection);
    if (wake)
        vantrix::wake_a_sleeping_taker(&queue->dwOut);
    return found;
}

/* Senders that never pause could keep dwIn moving at every look. */
constexpr int kCountTries = 4;

/* Without a lock: the difference at a moment when dwIn held still. After
   kCountTries moves, the last dwIn read less the dwOut read before it: at
   least the count when dwIn was read, larger only by receives in between,
   and kept within the capacity, so the call is bounded. */
uint32_t count_of(const TOSMsgQueueInfo *queue)
{
    uint32_t in = queue->dwIn.load(std::memory_order_acquire);
    uint32_t out = 0;
    for (int tries = 0; tries < kCountTries; ++tries) {
        out = queue->dwOut.load(std::memory_order_acquire);
        const uint32_t in_again = queue->dwIn.load(std::memory_order_acquire);
        if (in_again == in)
            return in - out;
        in = in_again;
    }
    return std::min(in - out, queue->dwMaxMsgCount);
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
    return finish_send(queue, put_at_tail(queue, pMsg));
}

int32_t OSMsgQueue_SendUrgent(TOSHandle hObject, const void *pMsg)
{
    const vantrix::LibraryCall call;
    TOSMsgQueueInfo *queue = checked(hObject);
    OS_ASSERT(pMsg);
    return finish_send(queue, put_at_head(queue, pMsg));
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
    uint32_t out = 0;
    const bool found = message_locked(queue, &out);
    if (found)
        memcpy(pMsg, slot_of(queue, queue->dwReadIndex), kMsgSize);
    vantrix::leave_record(queue->hCriticalSection);
    return found ? 0 : -1;
}

uint32_t OSMsgQueue_GetElementCount(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return count_of(checked(hObject));
}

int32_t OSMsgQueue_SendWithin(TOSHandle hObject, const void *pMsg, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    TOSMsgQueueInfo *queue = checked(hObject);
    OS_ASSERT(pMsg);
    Sent sent{-1, false};
    (void)vantrix::take_within(senders_of(queue), dwTimeout, [queue, pMsg, &sent] {
        sent = put_at_tail(queue, pMsg);
        return sent.result == 0;
    });
    return finish_send(queue, sent);
}

} // extern "C"
