/*
 * Variable-size element queue: elements carved in placement order from one
 * ring buffer of 32-bit words. Each element is a header (status word,
 * previous link, next link, padding to a whole alignment unit) and its data
 * words; the status word holds the requested size and two flag bits
 * (free, allocated, filled, taken). Following next links from dwOldestID
 * passes every element not yet given back, in placement order, to the end
 * position, where a zero word stands; the free words lie between the end
 * position and dwOldestID. Every element out but the oldest names in its
 * previous link the element out placed just before it, and dwNewestID names
 * the element placed last, so an early give-back can unlink in constant
 * time. The critical section guards the record and the buffer headers; the
 * two counts are also read without it, so they are stored atomically.
 *
 * An address given back to a Put is checked before anything changes: it
 * must be aligned, inside the buffer, and where an element out starts, as
 * the start map tells (one bit per alignment unit after the record, set by
 * a placement, cleared by a give-back and by a clear), and that element's
 * links must point back to it. A stale address, or one into an element's
 * data, is refused without a word of data being read as a header; only an
 * element placed anew exactly at a stale address passes for it.
 */
#include "osinternal.h"
#include "oslock.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kModulePath[] = "src/osvqueue.cpp";

constexpr uint32_t kFilled = 0x80000000u;
constexpr uint32_t kHeld = 0x40000000u;
constexpr uint32_t kSizeMask = 0x3FFFFFFFu;
constexpr uint32_t kPrevLink = 1;
constexpr uint32_t kNextLink = 2;
constexpr uint32_t kMinAlignBits = 2;
/* From 31 on not one element would fit in a buffer of 32-bit size. */
constexpr uint32_t kMaxAlignBits = 30;
constexpr uint32_t kNone = 0xFFFFFFFFu;

} // namespace

struct TOSVarQueueInfo {
    uint32_t dwTag;
    uint32_t *pdwBuffer;
    uint32_t dwReadID;
    uint32_t dwNewestID;
    uint32_t dwOldestID;
    uint32_t dwAlignBits;
    uint32_t dwBufferWords;
    TOSHandle hCriticalSection;
    void *pRawBuffer;
    uint32_t dwHeaderWords;
    uint32_t dwElementCount;
    uint32_t dwEmptyCount;
    uint32_t dwFullCount;
    uint32_t *pdwStartMap; /* a bit per alignment unit: an element out starts there */
    uint32_t dwStartMapWords;
};

namespace {

struct Geometry {
    uint32_t dwAlignBits;
    uint32_t dwHeaderWords;
    uint32_t dwBufferBytes;
    uint32_t dwStartMapWords;
};

TOSVarQueueInfo *checked(TOSHandle hObject, const char *null_text = "hObject",
                         const char *function = __builtin_FUNCTION(), unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSVarQueueInfo>(hObject, vantrix::kVarQueueTag, null_text,
                                                    "hObject is a variable-size element queue", kModulePath,
                                                    function, line);
}

uint64_t round_up(uint64_t bytes, uint32_t dwAlignBits)
{
    return (bytes + (uint64_t{1} << dwAlignBits) - 1) >> dwAlignBits << dwAlignBits;
}

/* Sizes are worked out in 64 bits and refused beyond 32, never wrapped: a
   wrapped size would make a buffer too small for the positions it serves. */
bool derive_geometry(const TOSVarQueueParam *pParam, Geometry *geometry)
{
    const uint32_t bits = pParam->dwAlignBits < kMinAlignBits ? kMinAlignBits : pParam->dwAlignBits;
    if (bits > kMaxAlignBits)
        return false;
    const uint64_t header_bytes = round_up(12, bits);
    uint64_t bytes = round_up(pParam->dwBufferSize, bits);
    if (pParam->dwBufferSize == 0) {
        const uint64_t per_element = header_bytes + round_up(pParam->dwMaxElementSize, bits);
        if (pParam->dwElementCount != 0 && per_element > vantrix::kMaxBlockBytes)
            return false;
        bytes = pParam->dwElementCount * per_element + (uint64_t{1} << bits);
    }
    if (bytes > vantrix::kMaxBlockBytes)
        return false;
    geometry->dwAlignBits = bits;
    geometry->dwHeaderWords = static_cast<uint32_t>(header_bytes >> 2);
    geometry->dwBufferBytes = static_cast<uint32_t>(bytes);
    geometry->dwStartMapWords = static_cast<uint32_t>((bytes >> bits) / 32 + 1);
    return true;
}

/* Every position is a whole number of alignment units from the start. */
uint32_t unit_of(const TOSVarQueueInfo *q, uint32_t dwID)
{
    return dwID >> (q->dwAlignBits - kMinAlignBits);
}

bool starts_element_locked(const TOSVarQueueInfo *q, uint32_t dwID)
{
    const uint32_t unit = unit_of(q, dwID);
    return (q->pdwStartMap[unit / 32] >> (unit % 32) & 1) != 0;
}

void mark_start_locked(TOSVarQueueInfo *q, uint32_t dwID)
{
    const uint32_t unit = unit_of(q, dwID);
    q->pdwStartMap[unit / 32] |= uint32_t{1} << (unit % 32);
}

void unmark_start_locked(TOSVarQueueInfo *q, uint32_t dwID)
{
    const uint32_t unit = unit_of(q, dwID);
    q->pdwStartMap[unit / 32] &= ~(uint32_t{1} << (unit % 32));
}

/* The header index for an element address, or kNone for an address that
   no element of this buffer can have. Unsigned arithmetic: an address
   below the buffer wraps to a large offset. */
uint32_t header_index(const TOSVarQueueInfo *q, const void *pElement)
{
    const uintptr_t offset = reinterpret_cast<uintptr_t>(pElement) - reinterpret_cast<uintptr_t>(q->pdwBuffer);
    const uintptr_t unit_bytes = uintptr_t{1} << q->dwAlignBits;
    if (offset % unit_bytes != 0 || offset / 4 < q->dwHeaderWords || offset / 4 >= q->dwBufferWords)
        return kNone;
    return static_cast<uint32_t>(offset / 4) - q->dwHeaderWords;
}

/* A link read from a header names a header whose links lie in the buffer. */
bool link_in_buffer(const TOSVarQueueInfo *q, uint32_t link)
{
    return link < q->dwBufferWords - kNextLink;
}

/* The element placed before it names it in its next link, the one placed
   after it in its previous link (see unlink_locked), but for the oldest
   and the newest, whose neighbour on that side is no longer out. */
bool links_point_back_locked(const TOSVarQueueInfo *q, uint32_t dwID)
{
    const uint32_t *buf = q->pdwBuffer;
    const uint32_t predecessor = buf[dwID + kPrevLink];
    const uint32_t next = buf[dwID + kNextLink];
    if (dwID != q->dwOldestID && !(link_in_buffer(q, predecessor) && buf[predecessor + kNextLink] == dwID))
        return false;
    return dwID == q->dwNewestID || (link_in_buffer(q, next) && buf[next + kPrevLink] == dwID);
}

/* True when dwID is where an element out starts, with its header intact,
   and that element is held (allocated or taken): what both Puts need
   before they look at its state. Filled or not out gives -1. */
bool held_element_locked(const TOSVarQueueInfo *q, uint32_t dwID)
{
    return dwID != kNone && starts_element_locked(q, dwID) && links_point_back_locked(q, dwID) &&
           (q->pdwBuffer[dwID] & kHeld) != 0;
}

void set_count_locked(uint32_t *count, uint32_t value)
{
    __atomic_store_n(count, value, __ATOMIC_RELAXED);
}

/*
 * Nothing has been placed since creation or clearing. The zeroed status
 * word alone cannot tell, since a given-back element of size 0 leaves one
 * too; but the newest element, once placed, is either still out (a flag
 * bit set) or was the last one out, and then dwOldestID has moved past it.
 */
bool nothing_placed_locked(const TOSVarQueueInfo *q)
{
    return q->pdwBuffer[q->dwNewestID] == 0 && q->dwOldestID == q->dwNewestID;
}

/* The position for `room` words from `candidate` on, or kNone. A wrap
   leaves the words from the candidate to the end outside the chain. */
uint32_t choose_place_locked(TOSVarQueueInfo *q, uint32_t candidate, uint32_t predecessor, uint32_t room)
{
    if (q->dwOldestID > candidate)
        return q->dwOldestID - candidate >= room ? candidate : kNone;
    if (q->dwBufferWords - candidate >= room)
        return candidate;
    if (q->dwOldestID < room)
        return kNone;
    q->pdwBuffer[predecessor + kNextLink] = 0;
    if (q->dwReadID == candidate)
        q->dwReadID = 0;
    if (q->dwOldestID == candidate)
        q->dwOldestID = 0;
    return 0;
}

void *place_locked(TOSVarQueueInfo *q, uint32_t dwSize, uint32_t data_words)
{
    uint32_t *buf = q->pdwBuffer;
    uint32_t candidate = q->dwNewestID;
    uint32_t predecessor = 0;
    if (!nothing_placed_locked(q)) {
        predecessor = q->dwNewestID;
        candidate = buf[predecessor + kNextLink];
        if ((buf[candidate] & (kFilled | kHeld)) != 0)
            return nullptr;
    }
    const uint32_t at = choose_place_locked(q, candidate, predecessor, q->dwHeaderWords + data_words + 1);
    if (at == kNone)
        return nullptr;
    const uint32_t end = at + q->dwHeaderWords + data_words;
    buf[at] = dwSize | kHeld;
    buf[at + kPrevLink] = predecessor;
    buf[at + kNextLink] = end;
    buf[end] = 0;
    mark_start_locked(q, at);
    q->dwNewestID = at;
    set_count_locked(&q->dwEmptyCount, q->dwEmptyCount - 1);
    return buf + at + q->dwHeaderWords;
}

void fill_locked(TOSVarQueueInfo *q, uint32_t dwID)
{
    q->pdwBuffer[dwID] = (q->pdwBuffer[dwID] & kSizeMask) | kFilled;
    set_count_locked(&q->dwFullCount, q->dwFullCount + 1);
}

/* The reported size, or kNone when the element at the read position is
   not filled. */
uint32_t take_locked(TOSVarQueueInfo *q, uint32_t *dwID)
{
    uint32_t *buf = q->pdwBuffer;
    *dwID = q->dwReadID;
    const uint32_t status = buf[*dwID];
    if ((status & (kFilled | kHeld)) != kFilled)
        return kNone;
    buf[*dwID] = status | kHeld;
    q->dwReadID = buf[*dwID + kNextLink];
    set_count_locked(&q->dwFullCount, q->dwFullCount - 1);
    return status & kSizeMask;
}

/*
 * Passes the chain over an element given back while older ones are still
 * out. Its predecessor is out (links are kept exact) and takes its next
 * link; the element placed after it, which stands at that next link, takes
 * its predecessor, or dwNewestID does when it was the newest. Its words are
 * used again once the oldest position has moved past them.
 */
void unlink_locked(TOSVarQueueInfo *q, uint32_t dwID)
{
    uint32_t *buf = q->pdwBuffer;
    const uint32_t predecessor = buf[dwID + kPrevLink];
    const uint32_t next = buf[dwID + kNextLink];
    buf[predecessor + kNextLink] = next;
    if (dwID == q->dwNewestID)
        q->dwNewestID = predecessor;
    else
        buf[next + kPrevLink] = predecessor;
}

void give_back_locked(TOSVarQueueInfo *q, uint32_t dwID)
{
    uint32_t *buf = q->pdwBuffer;
    buf[dwID] &= kSizeMask;
    unmark_start_locked(q, dwID);
    if (dwID == q->dwOldestID)
        q->dwOldestID = buf[dwID + kNextLink];
    else
        unlink_locked(q, dwID);
    set_count_locked(&q->dwEmptyCount, q->dwEmptyCount + 1);
}

void clear_locked(TOSVarQueueInfo *q)
{
    memset(q->pdwBuffer, 0, static_cast<size_t>(q->dwBufferWords) * 4);
    memset(q->pdwStartMap, 0, static_cast<size_t>(q->dwStartMapWords) * 4);
    q->dwReadID = 0;
    q->dwNewestID = 0;
    q->dwOldestID = 0;
    set_count_locked(&q->dwEmptyCount, q->dwElementCount);
    set_count_locked(&q->dwFullCount, 0);
}

} // namespace

extern "C" {

int32_t OSVarQueue_Initial(TOSHandle *phObject, const TOSVarQueueParam *pParam)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    OS_ASSERT(pParam);
    *phObject = nullptr;
    Geometry geometry;
    if (!derive_geometry(pParam, &geometry))
        return 2;
    /* The start map follows the record in its block. */
    const size_t record_bytes = sizeof(TOSVarQueueInfo) + size_t{geometry.dwStartMapWords} * 4;
    auto *q = static_cast<TOSVarQueueInfo *>(malloc(record_bytes));
    if (q == nullptr)
        return 2;
    *q = TOSVarQueueInfo{};
    vantrix::set_family(q, vantrix::kVarQueueTag);
    q->pdwStartMap = reinterpret_cast<uint32_t *>(q + 1);
    q->dwStartMapWords = geometry.dwStartMapWords;
    void *aligned = nullptr;
    if (OSMem_Initial(&q->pRawBuffer, &aligned, geometry.dwBufferBytes, geometry.dwAlignBits) != 0) {
        free(q);
        return 2;
    }
    q->pdwBuffer = static_cast<uint32_t *>(aligned);
    q->dwAlignBits = geometry.dwAlignBits;
    q->dwHeaderWords = geometry.dwHeaderWords;
    q->dwBufferWords = geometry.dwBufferBytes >> 2;
    q->dwElementCount = pParam->dwElementCount;
    /* No other thread can see the queue yet, so the lock is not needed. */
    clear_locked(q);
    /* The lock's own result, as the other queues answer. */
    const int32_t result = OSCriticalSection_Initial(&q->hCriticalSection);
    if (result != 0) {
        (void)OSMem_Release(&q->pRawBuffer);
        free(q);
        return result;
    }
    *phObject = q;
    return 0;
}

int32_t OSVarQueue_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kVarQueueTag,
                   "*phObject is a variable-size element queue");
    auto *q = static_cast<TOSVarQueueInfo *>(*phObject);
    if (q->pRawBuffer != nullptr)
        (void)OSMem_Release(&q->pRawBuffer);
    (void)OSCriticalSection_Release(&q->hCriticalSection);
    vantrix::forget_family(q);
    free(q);
    *phObject = nullptr;
    return 0;
}

void *OSVarQueue_GetElementFromEmptyQueue(TOSHandle hObject, uint32_t dwSize)
{
    const vantrix::LibraryCall call;
    TOSVarQueueInfo *q = checked(hObject);
    /* The status word keeps 30 bits of size; below that, rounding cannot
       overflow (the unit is at most 2^30). */
    if (dwSize > kSizeMask)
        return nullptr;
    const uint32_t data_words = static_cast<uint32_t>(round_up(dwSize, q->dwAlignBits) >> 2);
    vantrix::enter_record(q->hCriticalSection);
    void *element = place_locked(q, dwSize, data_words);
    vantrix::leave_record(q->hCriticalSection);
    return element;
}

int32_t OSVarQueue_PutElementToFilledQueue(TOSHandle hObject, void *pElement)
{
    const vantrix::LibraryCall call;
    TOSVarQueueInfo *pThis = checked(hObject);
    const uint32_t dwID = header_index(pThis, pElement);
    uint32_t *pdwBuf = pThis->pdwBuffer;
    int32_t result = -1;
    vantrix::enter_record(pThis->hCriticalSection);
    if (held_element_locked(pThis, dwID)) {
        OS_ASSERT((pdwBuf[dwID] & 0x80000000) == 0);
        fill_locked(pThis, dwID);
        result = 0;
    }
    vantrix::leave_record(pThis->hCriticalSection);
    return result;
}

void *OSVarQueue_GetElementFromFilledQueue(TOSHandle hObject, uint32_t *pdwSize)
{
    const vantrix::LibraryCall call;
    TOSVarQueueInfo *q = checked(hObject);
    OS_ASSERT(pdwSize);
    uint32_t dwID = 0;
    vantrix::enter_record(q->hCriticalSection);
    const uint32_t size = take_locked(q, &dwID);
    vantrix::leave_record(q->hCriticalSection);
    if (size == kNone)
        return nullptr;
    *pdwSize = size;
    return q->pdwBuffer + dwID + q->dwHeaderWords;
}

int32_t OSVarQueue_PutElementToEmptyQueue(TOSHandle hObject, void *pElement)
{
    const vantrix::LibraryCall call;
    TOSVarQueueInfo *pThis = checked(hObject);
    const uint32_t dwID = header_index(pThis, pElement);
    uint32_t *pdwBuf = pThis->pdwBuffer;
    int32_t result = -1;
    vantrix::enter_record(pThis->hCriticalSection);
    if (held_element_locked(pThis, dwID)) {
        OS_ASSERT((pdwBuf[dwID] & 0x80000000) != 0);
        give_back_locked(pThis, dwID);
        result = 0;
    }
    vantrix::leave_record(pThis->hCriticalSection);
    return result;
}

int32_t OSVarQueue_ClearElements(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    TOSVarQueueInfo *pThis = checked(hObject, "pThis");
    vantrix::enter_record(pThis->hCriticalSection);
    clear_locked(pThis);
    vantrix::leave_record(pThis->hCriticalSection);
    return 0;
}

int32_t OSVarQueue_GetEmptyQueueCount(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return static_cast<int32_t>(__atomic_load_n(&checked(hObject)->dwEmptyCount, __ATOMIC_RELAXED));
}

int32_t OSVarQueue_GetFilledQueueCount(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return static_cast<int32_t>(__atomic_load_n(&checked(hObject)->dwFullCount, __ATOMIC_RELAXED));
}

} // extern "C"
