/*
 * Fixed-size element queue: a pool of aligned elements in one OSMem block,
 * handed by address between two rings (empty and filled) that follow the
 * record in one zeroed block. Each ring has a semaphore whose units stand
 * for the addresses in it that no taker has claimed, and a lock at each end:
 * the put end's lock guards the ring's write index, the take end's its read
 * index. The critical section the queue owns is the filled ring's take end
 * (consumers and Peek); the other three are inheriting locks of the same
 * kind inside the record. So a producer (take empty, put filled) and a
 * consumer (take filled, put empty) never contend for a lock; only threads
 * at the same end of one ring do. Clearing takes all four, always in the
 * same order, and no other operation holds two. A take waits for a unit
 * before it enters its lock, so it never waits while holding one. Lock
 * order: a ring's lock, then a semaphore's own lock.
 *
 * Ordering (ARM is weakly ordered): a put stores the address, raises the
 * ring's count and posts the semaphore, all under the put end's lock, so the
 * posts come in ring order; every change of a semaphore's count is a
 * sequentially consistent read-modify-write. A take claims a unit (one of
 * those read-modify-writes) and then enters the take end's lock. If it is
 * the i-th take of the ring, i claims happen before it holds that lock (its
 * own, and those of the takes before it, which let go of the lock after
 * theirs); the last of them in the count's order read a positive count, so
 * at least i posts precede it, and it synchronises with all of them. The
 * address at the i-th position was stored before the i-th post, and so
 * before the take reads it. The counts are changed from both ends, so they
 * are atomic; each is read at its own end for the assertions only.
 */
#include "osinternal.h"
#include "oslock.h"
#include "ossema.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kModulePath[] = "src/oscqueue.cpp";
constexpr uint32_t kMaxAlignBits = 31;
/* Not 0: a concurrent peek that borrowed the unit gives it back after its copy. */
constexpr uint32_t kPeekTimeoutMs = 1;

} // namespace

/* The fields each end changes lie on cache lines of their own (64 bytes
   apart whatever the block's alignment), so that the ends do not take each
   other's lines for fields they do not share. The counts, changed by every
   end, follow the fixed fields directly, among the record's first words. */
struct TOSConstQueueInfo {
    uint32_t dwTag;
    uint32_t dwElementCount;
    uint32_t dwElementSize;
    uint32_t dwElementStride;
    TOSHandle hCriticalSection; /* the filled ring's take end */
    void *pRawBuffer;
    TOSHandle hEmptySemaphore;
    void **ppEmptyQueue;
    TOSHandle hFullSemaphore;
    void **ppFullQueue;
    void *pBuffer;
    std::atomic<uint32_t> dwEmptyCount;
    std::atomic<uint32_t> dwFullCount;
    char afterCounts[64];
    vantrix::InheritingLock emptyTakeEnd;
    uint32_t dwEmptyReadIndex;
    char afterEmptyTakeEnd[64];
    vantrix::InheritingLock emptyPutEnd;
    uint32_t dwEmptyWriteIndex;
    char afterEmptyPutEnd[64];
    uint32_t dwFullReadIndex;
    uint32_t dwOvertakenClaims; /* filled-ring units taken before a clear */
    char afterFullTakeEnd[64];
    vantrix::InheritingLock fullPutEnd;
    uint32_t dwFullWriteIndex;
    char afterFullPutEnd[64];
};

namespace {

TOSConstQueueInfo *checked(TOSHandle hObject, const char *function = __builtin_FUNCTION(),
                           unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSConstQueueInfo>(hObject, vantrix::kConstQueueTag, "hObject",
                                                      "hObject is a fixed-size element queue", kModulePath,
                                                      function, line);
}

/* Takers of either ring wait on its semaphore. */
bool has_waiters(const TOSConstQueueInfo *queue)
{
    return vantrix::semaphore_has_waiters(queue->hEmptySemaphore) ||
           vantrix::semaphore_has_waiters(queue->hFullSemaphore);
}

uint32_t next_index(uint32_t index, uint32_t capacity)
{
    return index + 1 == capacity ? 0 : index + 1;
}

void *take_locked(void **ring, std::atomic<uint32_t> *count, uint32_t *read_index, uint32_t capacity)
{
    void *element = ring[*read_index];
    *read_index = next_index(*read_index, capacity);
    count->fetch_sub(1, std::memory_order_relaxed);
    return element;
}

void put_locked(void **ring, std::atomic<uint32_t> *count, uint32_t *write_index, uint32_t capacity,
                void *element)
{
    ring[*write_index] = element;
    *write_index = next_index(*write_index, capacity);
    count->fetch_add(1, std::memory_order_relaxed);
}

/* The three ends besides the critical section. */
void init_ends(TOSConstQueueInfo *queue)
{
    vantrix::init_lock(&queue->emptyTakeEnd);
    vantrix::init_lock(&queue->emptyPutEnd);
    vantrix::init_lock(&queue->fullPutEnd);
}

/* Clearing holds every end, always in this order. */
void enter_every_end(TOSConstQueueInfo *queue)
{
    vantrix::enter_record(queue->hCriticalSection);
    (void)vantrix::enter_lock(&queue->fullPutEnd);
    (void)vantrix::enter_lock(&queue->emptyTakeEnd);
    (void)vantrix::enter_lock(&queue->emptyPutEnd);
}

void leave_every_end(TOSConstQueueInfo *queue)
{
    (void)vantrix::leave_lock(&queue->emptyPutEnd);
    (void)vantrix::leave_lock(&queue->emptyTakeEnd);
    (void)vantrix::leave_lock(&queue->fullPutEnd);
    vantrix::leave_record(queue->hCriticalSection);
}

/* Every element back in the empty ring, in address order, both rings reset. */
void seed_empty_ring_locked(TOSConstQueueInfo *queue)
{
    auto *element = static_cast<uint8_t *>(queue->pBuffer);
    for (uint32_t i = 0; i < queue->dwElementCount; ++i, element += queue->dwElementStride)
        queue->ppEmptyQueue[i] = element;
    queue->dwEmptyCount.store(queue->dwElementCount, std::memory_order_relaxed);
    queue->dwEmptyReadIndex = 0;
    queue->dwEmptyWriteIndex = 0;
    queue->dwFullCount.store(0, std::memory_order_relaxed);
    queue->dwFullReadIndex = 0;
    queue->dwFullWriteIndex = 0;
}

/*
 * A filled-ring unit taken before a clear emptied that ring: its element is
 * in the empty ring now, without a unit, since the clear moves only the units
 * still in the semaphore. Give the empty ring that unit and report nothing.
 * The clear counted such claims exactly, so a put made after it cannot hide
 * one; the claims are alike, so whichever taker comes first settles one.
 */
bool filled_ring_cleared_locked(TOSConstQueueInfo *queue)
{
    if (queue->dwOvertakenClaims == 0)
        return false;
    --queue->dwOvertakenClaims;
    (void)vantrix::post_semaphore(queue->hEmptySemaphore);
    return true;
}

struct Sizes {
    uint64_t block;   // record and both rings
    uint64_t stride;
    uint64_t storage; // all elements
};

/* 0 when every size fits 32 bits, else the refusal code. */
int32_t compute_sizes(const TOSConstQueueParam *pParam, Sizes *sizes)
{
    if (pParam->pInitData != nullptr && pParam->dwInitDataSize > pParam->dwElementSize)
        return -1;
    if (pParam->dwAlignBits > kMaxAlignBits)
        return 2;
    const uint64_t mask = (uint64_t{1} << pParam->dwAlignBits) - 1;
    sizes->block = sizeof(TOSConstQueueInfo) + 2 * uint64_t{pParam->dwElementCount} * sizeof(void *);
    sizes->stride = (pParam->dwElementSize + mask) & ~mask;
    sizes->storage = sizes->stride * pParam->dwElementCount;
    const bool fits = sizes->block <= vantrix::kMaxBlockBytes &&
                      sizes->stride <= vantrix::kMaxBlockBytes &&
                      sizes->storage <= vantrix::kMaxBlockBytes;
    return fits ? 0 : 2;
}

void fill_elements(TOSConstQueueInfo *queue, const TOSConstQueueParam *pParam)
{
    seed_empty_ring_locked(queue);
    if (pParam->pInitData == nullptr)
        return;
    for (uint32_t i = 0; i < queue->dwElementCount; ++i)
        memcpy(queue->ppEmptyQueue[i], pParam->pInitData, pParam->dwInitDataSize);
}

/* Releases, in reverse order of creation, whatever the queue owns so far. */
void unwind_parts(TOSConstQueueInfo *queue)
{
    (void)OSCriticalSection_Release(&queue->hCriticalSection);
    (void)OSSemaphore_Release(&queue->hFullSemaphore);
    (void)OSSemaphore_Release(&queue->hEmptySemaphore);
    (void)OSMem_Release(&queue->pRawBuffer);
}

int32_t build_parts(TOSConstQueueInfo *queue, const TOSConstQueueParam *pParam, uint32_t storage)
{
    /* OSMem_Initial reports no memory as -1; this family reports it as 2. */
    if (OSMem_Initial(&queue->pRawBuffer, &queue->pBuffer, storage, pParam->dwAlignBits) != 0)
        return 2;
    fill_elements(queue, pParam);
    int32_t result = OSSemaphore_Initial(&queue->hEmptySemaphore, queue->dwElementCount, queue->dwElementCount);
    if (result == 0)
        result = OSSemaphore_Initial(&queue->hFullSemaphore, 0, queue->dwElementCount);
    if (result == 0)
        result = OSCriticalSection_Initial(&queue->hCriticalSection);
    if (result != 0)
        unwind_parts(queue);
    return result;
}

} // namespace

extern "C" {

int32_t OSConstQueue_Initial(TOSHandle *phObject, const TOSConstQueueParam *pParam)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    OS_ASSERT(pParam);
    Sizes sizes{};
    int32_t result = compute_sizes(pParam, &sizes);
    if (result != 0) {
        *phObject = nullptr;
        return result;
    }
    /* Without a record the caller's handle is left as it was. */
    auto *queue = static_cast<TOSConstQueueInfo *>(malloc(static_cast<size_t>(sizes.block)));
    if (queue == nullptr)
        return 2;
    memset(static_cast<void *>(queue), 0, sizeof *queue);
    vantrix::set_family(queue, vantrix::kConstQueueTag);
    init_ends(queue);
    queue->ppEmptyQueue = reinterpret_cast<void **>(queue + 1);
    queue->ppFullQueue = queue->ppEmptyQueue + pParam->dwElementCount;
    memset(queue->ppEmptyQueue, 0, 2 * static_cast<size_t>(pParam->dwElementCount) * sizeof(void *));
    queue->dwElementCount = pParam->dwElementCount;
    queue->dwElementSize = pParam->dwElementSize;
    queue->dwElementStride = static_cast<uint32_t>(sizes.stride);
    result = build_parts(queue, pParam, static_cast<uint32_t>(sizes.storage));
    if (result != 0) {
        free(queue);
        *phObject = nullptr;
        return result;
    }
    *phObject = queue;
    return 0;
}

int32_t OSConstQueue_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kConstQueueTag,
                   "*phObject is a fixed-size element queue");
    auto *queue = static_cast<TOSConstQueueInfo *>(*phObject);
    OS_ASSERT_THAT(!has_waiters(queue), "no thread waits on the fixed-size element queue");
    (void)OSMem_Release(&queue->pRawBuffer);
    (void)OSSemaphore_Release(&queue->hEmptySemaphore);
    (void)OSSemaphore_Release(&queue->hFullSemaphore);
    (void)OSCriticalSection_Release(&queue->hCriticalSection);
    vantrix::forget_family(queue);
    free(queue);
    *phObject = nullptr;
    return 0;
}

void *OSConstQueue_GetElementFromEmptyQueue(TOSHandle hObject, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    TOSConstQueueInfo *queue = checked(hObject);
    if (vantrix::get_semaphore(queue->hEmptySemaphore, dwTimeout) != 0)
        return nullptr;
    (void)vantrix::enter_lock(&queue->emptyTakeEnd);
    OS_ASSERT(((TOSConstQueueInfo *)hObject)->dwEmptyCount > 0);
    void *element = take_locked(queue->ppEmptyQueue, &queue->dwEmptyCount, &queue->dwEmptyReadIndex,
                                queue->dwElementCount);
    (void)vantrix::leave_lock(&queue->emptyTakeEnd);
    return element;
}

int32_t OSConstQueue_PutElementToFilledQueue(TOSHandle hObject, void *pElement)
{
    const vantrix::LibraryCall call;
    TOSConstQueueInfo *queue = checked(hObject);
    (void)vantrix::enter_lock(&queue->fullPutEnd);
    OS_ASSERT(((TOSConstQueueInfo *)hObject)->dwFullCount < ((TOSConstQueueInfo *)hObject)->dwElementCount);
    put_locked(queue->ppFullQueue, &queue->dwFullCount, &queue->dwFullWriteIndex, queue->dwElementCount,
               pElement);
    (void)vantrix::post_semaphore(queue->hFullSemaphore);
    (void)vantrix::leave_lock(&queue->fullPutEnd);
    return 0;
}

void *OSConstQueue_GetElementFromFilledQueue(TOSHandle hObject, uint32_t dwTimeout)
{
    const vantrix::LibraryCall call;
    TOSConstQueueInfo *queue = checked(hObject);
    if (vantrix::get_semaphore(queue->hFullSemaphore, dwTimeout) != 0)
        return nullptr;
    vantrix::enter_record(queue->hCriticalSection);
    void *element = nullptr;
    if (!filled_ring_cleared_locked(queue)) {
        OS_ASSERT(((TOSConstQueueInfo *)hObject)->dwFullCount > 0);
        element = take_locked(queue->ppFullQueue, &queue->dwFullCount, &queue->dwFullReadIndex,
                              queue->dwElementCount);
    }
    vantrix::leave_record(queue->hCriticalSection);
    return element;
}

int32_t OSConstQueue_PeekFilledElement(TOSHandle hObject, void *pDest)
{
    const vantrix::LibraryCall call;
    TOSConstQueueInfo *queue = checked(hObject);
    OS_ASSERT(pDest);
    if (vantrix::get_semaphore(queue->hFullSemaphore, kPeekTimeoutMs) != 0)
        return -1;
    vantrix::enter_record(queue->hCriticalSection);
    const bool found = !filled_ring_cleared_locked(queue);
    if (found) {
        OS_ASSERT(((TOSConstQueueInfo *)hObject)->dwFullCount > 0);
        memcpy(pDest, queue->ppFullQueue[queue->dwFullReadIndex], queue->dwElementSize);
        (void)vantrix::post_semaphore(queue->hFullSemaphore);
    }
    vantrix::leave_record(queue->hCriticalSection);
    return found ? 0 : -1;
}

int32_t OSConstQueue_PutElementToEmptyQueue(TOSHandle hObject, void *pElement)
{
    const vantrix::LibraryCall call;
    TOSConstQueueInfo *queue = checked(hObject);
    (void)vantrix::enter_lock(&queue->emptyPutEnd);
    OS_ASSERT(((TOSConstQueueInfo *)hObject)->dwEmptyCount < ((TOSConstQueueInfo *)hObject)->dwElementCount);
    put_locked(queue->ppEmptyQueue, &queue->dwEmptyCount, &queue->dwEmptyWriteIndex, queue->dwElementCount,
               pElement);
    (void)vantrix::post_semaphore(queue->hEmptySemaphore);
    (void)vantrix::leave_lock(&queue->emptyPutEnd);
    return 0;
}

int32_t OSConstQueue_ClearElement(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    TOSConstQueueInfo *queue = checked(hObject);
    enter_every_end(queue);
    const uint32_t filled = queue->dwFullCount.load(std::memory_order_relaxed);
    seed_empty_ring_locked(queue);
    /* Units of filled addresses now stand for empty ones; each wakes a
       producer waiting for a free element. Under the lock every filled
       address has its unit either still in the semaphore or claimed by a
       taker on its way to the lock: those claims are what is left over. */
    uint32_t moved = 0;
    while (moved < filled && vantrix::get_semaphore(queue->hFullSemaphore, 0) == 0) {
        (void)vantrix::post_semaphore(queue->hEmptySemaphore);
        ++moved;
    }
    queue->dwOvertakenClaims += filled - moved;
    leave_every_end(queue);
    return 0;
}

} // extern "C"
