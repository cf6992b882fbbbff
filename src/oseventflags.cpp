/*
 * Event flags: a word of 31 flags and the threads that wait for any or all
 * of some of them. A Set judges every waiter against the flags as the Set
 * leaves them, serves each whose condition holds with that value, and then
 * clears the flags that the clearing ones among them wait for: several
 * waiters are served by one Set, and a later waiter for the flags that a
 * clearing waiter took waits for the next Set.
 *
 * The word's top bit, kQueued, says that waiters are queued. While it is
 * clear, Set, Clear and a wait that finds its condition change the word by
 * compare-and-swap alone; while it is set, only the holder of the record's
 * lock changes the word, and everything else takes the lock. A waiter
 * queues itself under the lock with one compare-and-swap that either takes
 * its flags or sets kQueued on a word that does not satisfy it: a Set
 * cannot slip in between, since its own compare-and-swap then fails on the
 * changed word and it takes the lock. So, with the lock free, no queued
 * waiter's condition holds. The lock and the list of waiters are the
 * record's; each waiter's node lives in its own frame and it sleeps on the
 * node's word (oswait.h, waiters served in place). No allocation after
 * Initial.
 *
 * Ordering: every change of the word is a sequentially consistent
 * read-modify-write or a store under the lock; the lock orders everything
 * its holders read and write, and a served waiter reads its node's result
 * after the acquire of its word (oswait.h).
 *
 * A wait whose deadline passes just after a Set served it returns what the
 * Set gave it: the Set came first. A cancel that ends a wait a Set has
 * already served gives back the flags that it alone took (those no other
 * waiter served by the same Set took too), as if the cancel had come
 * first, so a flag meant for nobody else is not lost with the thread; the
 * flags it shared reached the other waiters. tests/model/eventflags.pml
 * checks the protocol.
 */
#include "osinternal.h"
#include "osmutex.h"
#include "oswait.h"

#include <stdlib.h>

#include <atomic>

namespace {

constexpr char kModulePath[] = "src/oseventflags.cpp";
constexpr uint32_t kFlagMask = 0x7FFFFFFFu;
constexpr uint32_t kQueued = 0x80000000u;

} // namespace

struct TOSEventFlagsInfo;

namespace {

struct FlagWaiter {
    std::atomic<uint32_t> dwServed; /* futex word, kAwaitingService until served */
    uint32_t dwFlags;               /* what it waits for */
    uint32_t dwOptions;
    uint32_t dwSeen;                /* the flags when it was served */
    uint32_t dwShare;               /* the flags it alone took */
    FlagWaiter *pNext;
    FlagWaiter *pPrev;
    TOSEventFlagsInfo *pOwner;
};

} // namespace

struct TOSEventFlagsInfo {
    uint32_t dwTag;
    std::atomic<uint32_t> dwWord; /* flags | kQueued */
    vantrix::InheritingLock lock; /* guards the list and, while kQueued, the word */
    FlagWaiter *pFirst;
    FlagWaiter *pLast;
};

namespace {

TOSEventFlagsInfo *checked(TOSHandle hObject, const char *function = __builtin_FUNCTION(),
                           unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSEventFlagsInfo>(hObject, vantrix::kEventFlagsTag, "hObject",
                                                      "hObject is an event flags object", kModulePath, function,
                                                      line);
}

/* ---- conditions ------------------------------------------------------- */

struct Wanted {
    uint32_t dwFlags;
    uint32_t dwOptions;
};

bool satisfies(uint32_t flags, Wanted wanted)
{
    const uint32_t present = flags & wanted.dwFlags;
    return (wanted.dwOptions & VANTRIX_FLAGS_ALL) != 0 ? present == wanted.dwFlags : present != 0;
}

/* What a satisfied waiter takes out of `flags`. */
uint32_t taken_from(uint32_t flags, Wanted wanted)
{
    return (wanted.dwOptions & VANTRIX_FLAGS_NO_CLEAR) != 0 ? 0 : flags & wanted.dwFlags;
}

Wanted wanted_by(const FlagWaiter *waiter)
{
    return Wanted{waiter->dwFlags, waiter->dwOptions};
}

/* ---- the word without waiters ----------------------------------------- */

enum class Outcome { kDone, kUnmet, kQueuedSoLock };

/* `change` gives the new flags for the old ones, or false to leave them. */
template <class Change>
Outcome change_unqueued(TOSEventFlagsInfo *flags, uint32_t *old_flags, Change change)
{
    uint32_t word = flags->dwWord.load(std::memory_order_relaxed);
    for (;;) {
        if ((word & kQueued) != 0)
            return Outcome::kQueuedSoLock;
        uint32_t next = 0;
        if (!change(word, &next))
            return Outcome::kUnmet;
        if (flags->dwWord.compare_exchange_weak(word, next, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            *old_flags = word;
            return Outcome::kDone;
        }
    }
}

/* `change` gives the new flags for the old ones; true when made without the
   lock, *old_flags then the flags before. */
template <class Change>
bool change_unqueued_always(TOSEventFlagsInfo *flags, uint32_t *old_flags, Change change)
{
    return change_unqueued(flags, old_flags, [change](uint32_t word, uint32_t *next) {
               *next = change(word);
               return true;
           }) == Outcome::kDone;
}

template <class Locked>
auto with_lock(TOSEventFlagsInfo *flags, Locked locked)
{
    (void)vantrix::enter_lock(&flags->lock);
    const auto result = locked();
    (void)vantrix::leave_lock(&flags->lock);
    return result;
}

/* ---- the list, under the lock ----------------------------------------- */

void link_locked(TOSEventFlagsInfo *flags, FlagWaiter *waiter)
{
    waiter->pNext = nullptr;
    waiter->pPrev = flags->pLast;
    if (flags->pLast != nullptr)
        flags->pLast->pNext = waiter;
    else
        flags->pFirst = waiter;
    flags->pLast = waiter;
}

void unlink_locked(TOSEventFlagsInfo *flags, FlagWaiter *waiter)
{
    if (waiter->pPrev != nullptr)
        waiter->pPrev->pNext = waiter->pNext;
    else
        flags->pFirst = waiter->pNext;
    if (waiter->pNext != nullptr)
        waiter->pNext->pPrev = waiter->pPrev;
    else
        flags->pLast = waiter->pPrev;
}

uint32_t queued_bit_locked(const TOSEventFlagsInfo *flags)
{
    return flags->pFirst != nullptr ? kQueued : 0;
}

/*
 * Serves every queued waiter that `after` (the flags as the change leaves
 * them) satisfies, clears what the clearing ones take, and publishes the
 * word before it wakes anyone, so a served waiter that looks finds its
 * flags gone. Returns the flags left.
 */
uint32_t serve_satisfied_locked(TOSEventFlagsInfo *flags, uint32_t after)
{
    FlagWaiter *served = nullptr;
    uint32_t taken = 0;
    uint32_t taken_twice = 0;
    for (FlagWaiter *waiter = flags->pFirst, *next = nullptr; waiter != nullptr; waiter = next) {
        next = waiter->pNext;
        if (!satisfies(after, wanted_by(waiter)))
            continue;
        unlink_locked(flags, waiter);
        const uint32_t takes = taken_from(after, wanted_by(waiter));
        taken_twice |= taken & takes;
        taken |= takes;
        waiter->dwSeen = after;
        waiter->dwShare = takes;
        waiter->pNext = served;
        served = waiter;
    }
    const uint32_t left = after & ~taken;
    flags->dwWord.store(left | queued_bit_locked(flags), std::memory_order_seq_cst);
    while (served != nullptr) {
        FlagWaiter *waiter = served;
        served = waiter->pNext;
        waiter->dwShare &= ~taken_twice;
        vantrix::serve_waiter(&waiter->dwServed);
    }
    return left;
}

uint32_t current_flags(const TOSEventFlagsInfo *flags)
{
    return flags->dwWord.load(std::memory_order_seq_cst) & kFlagMask;
}

/* Under the lock kQueued is set exactly while the list holds a waiter; with
   none the word may change beside the lock, so it changes in one step. */
uint32_t set_locked(TOSEventFlagsInfo *flags, uint32_t dwFlags)
{
    if (flags->pFirst == nullptr)
        return (flags->dwWord.fetch_or(dwFlags, std::memory_order_seq_cst) | dwFlags) & kFlagMask;
    return serve_satisfied_locked(flags, current_flags(flags) | dwFlags);
}

/* ---- waiting ---------------------------------------------------------- */

/* Under the lock: takes the flags, or queues `waiter` (a null one is not
   queued) on a word that does not satisfy it. True when taken; *seen is
   then the flags as they were. */
bool take_or_queue_locked(TOSEventFlagsInfo *flags, Wanted wanted, FlagWaiter *waiter, uint32_t *seen)
{
    uint32_t word = flags->dwWord.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t present = word & kFlagMask;
        const bool met = satisfies(present, wanted);
        if (!met && waiter == nullptr)
            return false;
        const uint32_t next = met ? word & ~taken_from(present, wanted) : word | kQueued;
        if (flags->dwWord.compare_exchange_weak(word, next, std::memory_order_seq_cst, std::memory_order_relaxed)) {
            if (met) {
                *seen = present;
                return true;
            }
            link_locked(flags, waiter);
            return false;
        }
    }
}

/* Out of the list unless a Set served it first; true when one did. */
bool leave_queue_locked(FlagWaiter *waiter)
{
    if (vantrix::is_served(&waiter->dwServed))
        return true;
    TOSEventFlagsInfo *flags = waiter->pOwner;
    unlink_locked(flags, waiter);
    flags->dwWord.store(current_flags(flags) | queued_bit_locked(flags), std::memory_order_seq_cst);
    return false;
}

/* At the deadline: a Set that served it first has its flags for it. */
bool leave_at_deadline(FlagWaiter *waiter)
{
    return with_lock(waiter->pOwner, [waiter] { return leave_queue_locked(waiter); });
}

/* The cleanup of a cancelled wait: what a Set gave it alone goes back, as
   if the cancel had come first; flags it shared reached the others. */
void leave_at_cancel(void *pWaiter)
{
    auto *waiter = static_cast<FlagWaiter *>(pWaiter);
    (void)with_lock(waiter->pOwner, [waiter] {
        if (leave_queue_locked(waiter) && waiter->dwShare != 0)
            (void)set_locked(waiter->pOwner, waiter->dwShare);
        return true;
    });
}

/* Queues and sleeps; true when served within the time-out. */
bool wait_in_queue(TOSEventFlagsInfo *flags, Wanted wanted, uint32_t dwTimeout, uint32_t *seen)
{
    FlagWaiter waiter{};
    waiter.dwServed.store(vantrix::kAwaitingService, std::memory_order_relaxed);
    waiter.dwFlags = wanted.dwFlags;
    waiter.dwOptions = wanted.dwOptions;
    waiter.pOwner = flags;
    timespec storage{};
    const timespec *deadline = vantrix::deadline_for(dwTimeout, &storage);
    if (with_lock(flags, [&] { return take_or_queue_locked(flags, wanted, &waiter, seen); }))
        return true;
    if (!vantrix::wait_to_be_served(&waiter.dwServed, deadline, leave_at_cancel, &waiter) &&
        !leave_at_deadline(&waiter))
        return false;
    *seen = waiter.dwSeen;
    return true;
}

bool take_at_once(TOSEventFlagsInfo *flags, Wanted wanted, uint32_t *seen)
{
    uint32_t old_flags = 0;
    const Outcome outcome = change_unqueued(flags, &old_flags, [wanted](uint32_t word, uint32_t *next) {
        if (!satisfies(word, wanted))
            return false;
        *next = word & ~taken_from(word, wanted);
        return true;
    });
    if (outcome != Outcome::kQueuedSoLock) {
        *seen = old_flags;
        return outcome == Outcome::kDone;
    }
    return with_lock(flags, [&] { return take_or_queue_locked(flags, wanted, nullptr, seen); });
}

void check_flags(uint32_t dwFlags, const char *function = __builtin_FUNCTION(), unsigned int line = __builtin_LINE())
{
    vantrix::assert_for_caller((dwFlags & ~kFlagMask) == 0, "(dwFlags & 0x80000000) == 0", kModulePath, function,
                               line);
}

} // namespace

extern "C" {

int32_t OSEventFlags_Initial(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    auto *flags = static_cast<TOSEventFlagsInfo *>(malloc(sizeof(TOSEventFlagsInfo)));
    *phObject = flags;
    if (flags == nullptr)
        return 2;
    vantrix::set_family(flags, vantrix::kEventFlagsTag);
    flags->dwWord.store(0, std::memory_order_relaxed);
    vantrix::init_lock(&flags->lock);
    flags->pFirst = nullptr;
    flags->pLast = nullptr;
    return 0;
}

int32_t OSEventFlags_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kEventFlagsTag, "*phObject is an event flags object");
    auto *flags = static_cast<TOSEventFlagsInfo *>(*phObject);
    OS_ASSERT_THAT((flags->dwWord.load(std::memory_order_seq_cst) & kQueued) == 0,
                   "no thread waits on the event flags");
    vantrix::forget_family(flags);
    free(flags);
    *phObject = nullptr;
    return 0;
}

uint32_t OSEventFlags_Set(TOSHandle hObject, uint32_t dwFlags)
{
    const vantrix::LibraryCall call;
    TOSEventFlagsInfo *flags = checked(hObject);
    check_flags(dwFlags);
    uint32_t old_flags = 0;
    if (change_unqueued_always(flags, &old_flags, [dwFlags](uint32_t word) { return word | dwFlags; }))
        return old_flags | dwFlags;
    return with_lock(flags, [flags, dwFlags] { return set_locked(flags, dwFlags); });
}

uint32_t OSEventFlags_Clear(TOSHandle hObject, uint32_t dwFlags)
{
    const vantrix::LibraryCall call;
    TOSEventFlagsInfo *flags = checked(hObject);
    check_flags(dwFlags);
    uint32_t old_flags = 0;
    if (change_unqueued_always(flags, &old_flags, [dwFlags](uint32_t word) { return word & ~dwFlags; }))
        return old_flags;
    /* Clearing satisfies nobody: the lock only keeps its step in order with
       the Sets that serve the queued waiters. */
    return with_lock(flags, [flags, dwFlags] {
        return flags->dwWord.fetch_and(~dwFlags, std::memory_order_seq_cst) & kFlagMask;
    });
}

uint32_t OSEventFlags_Get(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return current_flags(checked(hObject));
}

int32_t OSEventFlags_WaitFor(TOSHandle hObject, uint32_t dwFlags, uint32_t dwOptions, uint32_t dwMilliSec,
                             uint32_t *pdwFlags)
{
    const vantrix::LibraryCall call;
    TOSEventFlagsInfo *flags = checked(hObject);
    check_flags(dwFlags);
    const Wanted wanted{dwFlags, dwOptions};
    uint32_t seen = 0;
    const bool met = take_at_once(flags, wanted, &seen) ||
                     (dwMilliSec != vantrix::kNoWait && wait_in_queue(flags, wanted, dwMilliSec, &seen));
    if (!met)
        return -1;
    if (pdwFlags != nullptr)
        *pdwFlags = seen;
    return 0;
}

} // extern "C"
