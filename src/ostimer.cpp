/*
 * Software timers: every callback runs on one service thread, started with
 * the first timer and kept until the process ends. A timer is stopped, or
 * armed (in the due list, earliest moment first), and at most one timer is
 * the one being called. One priority-inheriting lock (osmutex.h) guards the
 * list, every timer's links, moment and flags, and the service's own
 * fields; the service holds it except while it calls a callback and while
 * it sleeps, and no caller holds it across a sleep or outside its call.
 *
 * Start arms the timer (moved in the list if it was armed) and, when it
 * became the earliest, advances `wakeups` and wakes the service. The
 * service reads the earliest moment and `wakeups` in one stretch under the
 * lock, leaves it and sleeps on `wakeups` with that moment as deadline (the
 * wait core, oswait.h). Both steps are under the lock, so either the service
 * read the new earliest moment, or it read `wakeups` before the advance; the
 * kernel compares the word before it sleeps and the wake comes after the
 * advance, so that Start's moment is never slept past. A Stop or Release
 * never wakes the service: the worst it does is wake once for nothing.
 *
 * A call: under the lock the service takes the earliest timer that is due,
 * re-arms it one period on when it is periodic (before the call, so a
 * Start, Stop or Release in the callback acts on the timer as it will be
 * after the call), marks it `calling`, copies its callback and argument
 * (fixed since Initial) and leaves the lock to call. Stop disarms under the
 * lock; a timer disarmed there is not taken again until a Start arms it.
 * When the timer is `calling`, a Stop from any thread but the service waits:
 * it reads `calls_ended`, counts itself among the `stoppers`, leaves the lock
 * and sleeps while the word is unchanged; once the call has ended it
 * disarms the timer again, as the callback may have started it meanwhile.
 * The service, back under the lock after the call, clears `calling`,
 * advances `calls_ended` and, with a stopper counted, wakes them after it
 * leaves. The read and the advance are both under the lock, so a stopper
 * that read before the advance sleeps on a word the kernel then finds
 * changed, or is woken after; each stopper looks at `calling` again under
 * the lock. So when Stop returns outside the service thread, the timer is
 * neither armed nor being called. On the service thread the only callback
 * that can run is the caller's own, so Stop there never waits, and a Stop
 * from another timer's callback finds its timer not being called.
 *
 * Ordering: every field, the two futex words included, is read and written
 * under the lock, whose entry is an acquire and whose leave a release
 * (osmutex.h), so on a weakly ordered core too each holder sees all that
 * the previous holders wrote, and relaxed accesses suffice. The one reader
 * outside the lock is the kernel's compare of a futex word, which comes
 * after the sleeper's leave (a release, then a system call) and, for an
 * advance it misses, before the waker's wake, which the waker makes after
 * its own leave.
 *
 * Release is Stop and then the free. From the timer's own callback the
 * service still uses the record after the call, so Release marks it and the
 * service frees it once the call has returned, having read the mark under
 * the lock. A Stop or Release cancelled in its wait uncounts itself in a
 * cleanup handler, leaving the timer stopped and its record in place.
 * tests/model/timer.pml checks this protocol (Start's wake-up, Stop's wait
 * and second disarm, the free after a callback's own Release).
 *
 * Periods run on the monotonic clock from the Start: the k-th moment is
 * Start + k periods. A re-arm whose next moment has passed already skips
 * forward to the first moment still ahead.
 *
 * Start of the service: under the lock, once (`started`); the service
 * thread's first step takes the lock, so it publishes its kernel id and
 * applies the chosen priority serialised with every SetServicePriority.
 * Once it runs the library keeps itself loaded, since the service's code
 * must outlive any dlclose. A fork handler holds the lock across fork, so
 * the child's copy of the list is whole; the child empties it (no timer is
 * armed there) and has no service unless the forking thread is the service.
 */
#include "osinternal.h"
#include "osmutex.h"
#include "osplatform.h"
#include "oswait.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

namespace {

constexpr char kModulePath[] = "src/ostimer.cpp";
constexpr uint32_t kDefaultServicePriority = 100;
constexpr int64_t kNanosPerMilli = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;
/* Shown by top -H, ps -L and gdb: at most 15 bytes. */
constexpr char kServiceName[] = "vantrix-timers";

} // namespace

struct TOSTimerInfo {
    uint32_t dwTag;
    TOSTimerCallback pfnCallback;
    void *pArgument;
    int32_t bPeriodic;
    /* The rest under the service's lock. */
    TOSTimerInfo *pPrevious; /* in the due list while bArmed */
    TOSTimerInfo *pNext;
    bool bArmed;
    bool bReleased;     /* released by its own callback: the service frees it */
    int64_t llDueNs;    /* monotonic nanoseconds */
    int64_t llPeriodNs;
};

namespace {

struct TimerService {
    vantrix::InheritingLock lock;
    TOSTimerInfo *pFirst; /* the due list, earliest moment first */
    TOSTimerInfo *pLast;
    TOSTimerInfo *pCalling;            /* whose callback runs now */
    std::atomic<uint32_t> wakeups;     /* futex word: the service's sleep */
    std::atomic<uint32_t> calls_ended; /* futex word: Stops waiting for a call */
    uint32_t dwStoppers;               /* Stops that may sleep on calls_ended */
    uint32_t dwPriority;
    uint32_t dwThreadId;               /* the service's kernel id, 0 before it runs */
    pthread_t hThread;                 /* the service, once dwThreadId is set */
    bool bStarted;
    bool bForkWatched;                 /* the fork handlers are installed */
};

TimerService g_service = {{}, nullptr, nullptr, nullptr, {0}, {0}, 0, kDefaultServicePriority, 0, {}, false, false};

/* True on the service thread, in its callbacks too. */
thread_local bool tls_on_service VX_TLS_MODEL = false;

TOSTimerInfo *checked(TOSHandle hObject, const char *function = __builtin_FUNCTION(),
                      unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSTimerInfo>(hObject, vantrix::kTimerTag, "hObject", "hObject is a timer",
                                                 kModulePath, function, line);
}

void enter_service()
{
    (void)vantrix::enter_lock(&g_service.lock);
}

void leave_service()
{
    (void)vantrix::leave_lock(&g_service.lock);
}

int64_t now_ns()
{
    const timespec now = vantrix::monotonic_now();
    return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

timespec timespec_of(int64_t ns)
{
    timespec at{};
    at.tv_sec = static_cast<time_t>(ns / kNanosPerSecond);
    at.tv_nsec = static_cast<long>(ns % kNanosPerSecond);
    return at;
}

/* The first moment of the grid due, due + period, ... that has not passed. */
int64_t next_moment(int64_t due, int64_t period, int64_t now)
{
    const int64_t next = due + period;
    if (next >= now)
        return next;
    return next + (now - next + period - 1) / period * period;
}

/* ---- the due list ---------------------------------------------------- */

void unlink_locked(TOSTimerInfo *info)
{
    if (!info->bArmed)
        return;
    (info->pPrevious != nullptr ? info->pPrevious->pNext : g_service.pFirst) = info->pNext;
    (info->pNext != nullptr ? info->pNext->pPrevious : g_service.pLast) = info->pPrevious;
    info->pPrevious = info->pNext = nullptr;
    info->bArmed = false;
}

/* After every timer due at the same moment, so that those run in the order
   of their Starts. Searched from the latest: a periodic re-arm and a Start
   of the usual length land near the end. */
void link_locked(TOSTimerInfo *info)
{
    TOSTimerInfo *before = g_service.pLast;
    while (before != nullptr && before->llDueNs > info->llDueNs)
        before = before->pPrevious;
    info->pPrevious = before;
    info->pNext = before != nullptr ? before->pNext : g_service.pFirst;
    (info->pNext != nullptr ? info->pNext->pPrevious : g_service.pLast) = info;
    (before != nullptr ? before->pNext : g_service.pFirst) = info;
    info->bArmed = true;
}

/* True when the timer is now the earliest, so the service must look again. */
bool arm_locked(TOSTimerInfo *info, int64_t due)
{
    unlink_locked(info);
    info->llDueNs = due;
    link_locked(info);
    return g_service.pFirst == info;
}

/* ---- waiting for a call to end ---------------------------------------- */

void uncount_stopper(void *)
{
    enter_service();
    --g_service.dwStoppers;
    leave_service();
}

/* Outside the service thread: until the timer's callback is not running. A
   cancellation point while it waits. */
void wait_out_call_locked(const TOSTimerInfo *info)
{
    if (tls_on_service)
        return;
    while (g_service.pCalling == info) {
        const uint32_t seen = g_service.calls_ended.load(std::memory_order_relaxed);
        ++g_service.dwStoppers;
        leave_service();
        pthread_cleanup_push(uncount_stopper, nullptr);
        (void)vantrix::sleep_while_equal(&g_service.calls_ended, seen, nullptr);
        pthread_cleanup_pop(0);
        enter_service();
        --g_service.dwStoppers;
    }
}

/* Disarmed and not being called, from the service thread too (where the
   call, if any, is the caller's own). The call waited out may have started
   its timer again: disarmed once more after it, under the same hold of the
   lock, so that nothing re-arms it before the caller returns. */
void disarm_locked(TOSTimerInfo *info)
{
    unlink_locked(info);
    wait_out_call_locked(info);
    unlink_locked(info);
}

/* ---- the service ---------------------------------------------------- */

/* The earliest timer when it is due, re-armed one period on when periodic
   and marked as being called; else null. */
TOSTimerInfo *take_due_locked()
{
    TOSTimerInfo *first = g_service.pFirst;
    if (first == nullptr)
        return nullptr;
    const int64_t now = now_ns();
    if (first->llDueNs > now)
        return nullptr;
    unlink_locked(first);
    if (first->bPeriodic)
        (void)arm_locked(first, next_moment(first->llDueNs, first->llPeriodNs, now));
    g_service.pCalling = first;
    return first;
}

/* Leaves the lock around the call; a record released by its own callback
   is freed here, once the service is done with it. */
void call_locked(TOSTimerInfo *info)
{
    const TOSTimerCallback callback = info->pfnCallback;
    void *argument = info->pArgument;
    leave_service();
    callback(argument);
    enter_service();
    g_service.pCalling = nullptr;
    g_service.calls_ended.fetch_add(1, std::memory_order_relaxed);
    const bool stoppers_wait = g_service.dwStoppers != 0;
    const bool released = info->bReleased;
    if (!stoppers_wait && !released)
        return;
    leave_service();
    if (stoppers_wait)
        vantrix::wake_all(&g_service.calls_ended);
    if (released) {
        vantrix::forget_family(info);
        free(info);
    }
    enter_service();
}

/* Until the earliest moment, a Start that makes an earlier one, or for
   ever with no timer armed. */
void sleep_locked()
{
    timespec deadline{};
    const bool armed = g_service.pFirst != nullptr;
    if (armed)
        deadline = timespec_of(g_service.pFirst->llDueNs);
    const uint32_t seen = g_service.wakeups.load(std::memory_order_relaxed);
    leave_service();
    (void)vantrix::sleep_while_equal(&g_service.wakeups, seen, armed ? &deadline : nullptr);
    enter_service();
}

void begin_service_locked()
{
    g_service.dwThreadId = vantrix::kernel_thread_id();
    g_service.hThread = pthread_self();
    vantrix::apply_scheduling(g_service.hThread, g_service.dwThreadId, g_service.dwPriority);
}

/* Nothing cancels it: no caller has its identifier, and a cancellation
   point in a callback must not end it. */
void *serve_timers(void *)
{
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    tls_on_service = true;
    enter_service();
    begin_service_locked();
    for (;;) {
        if (TOSTimerInfo *due = take_due_locked())
            call_locked(due);
        else
            sleep_locked();
    }
    return nullptr;
}

/* ---- fork ----------------------------------------------------------- */

void hold_across_fork()
{
    enter_service();
}

void release_after_fork()
{
    leave_service();
}

/* The child has the forking thread alone: no timer is armed there, and the
   service only if the fork came from one of its callbacks. */
void reset_in_child()
{
    vantrix::init_lock(&g_service.lock);
    while (g_service.pFirst != nullptr)
        unlink_locked(g_service.pFirst);
    g_service.dwStoppers = 0;
    if (tls_on_service) {
        g_service.dwThreadId = vantrix::kernel_thread_id();
    } else {
        g_service.pCalling = nullptr;
        g_service.dwThreadId = 0;
        g_service.bStarted = false;
    }
}

/* A failure (no memory) leaves the service unstarted: a fork would copy a
   list that another thread was changing. */
bool watch_forks_locked()
{
    if (!g_service.bForkWatched)
        g_service.bForkWatched = pthread_atfork(hold_across_fork, release_after_fork, reset_in_child) == 0;
    return g_service.bForkWatched;
}

/* ---- starting the service ----------------------------------------------- */

/* The service runs this library's code until the process ends: a dlclose
   must not unmap it. */
void keep_library_loaded()
{
    Dl_info self{};
    if (dladdr(reinterpret_cast<void *>(&OSTimer_Initial), &self) != 0 && self.dli_fname != nullptr)
        (void)dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

/* Every signal blocked: the service is no thread of the application's, so
   none of its signals is handled there. */
bool create_service()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all;
    sigset_t saved;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, serve_timers, nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    (void)pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    (void)pthread_setname_np(thread, kServiceName);
    return true;
}

/* Cancellation is off: the loader's calls may be cancellation points. */
bool ensure_service_locked()
{
    if (g_service.bStarted)
        return true;
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    if (watch_forks_locked()) {
        keep_library_loaded();
        g_service.bStarted = create_service();
    }
    (void)pthread_setcancelstate(cancel_state, nullptr);
    return g_service.bStarted;
}

void fill_record(TOSTimerInfo *info, TOSTimerCallback pfnCallback, void *pArgument, int32_t bPeriodic)
{
    vantrix::set_family(info, vantrix::kTimerTag);
    info->pfnCallback = pfnCallback;
    info->pArgument = pArgument;
    info->bPeriodic = bPeriodic != 0;
    info->pPrevious = info->pNext = nullptr;
    info->bArmed = false;
    info->bReleased = false;
    info->llDueNs = 0;
    info->llPeriodNs = 0;
}

} // namespace

extern "C" {

int32_t OSTimer_Initial(TOSHandle *phObject, TOSTimerCallback pfnCallback, void *pArgument, int32_t bPeriodic)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    OS_ASSERT(pfnCallback);
    *phObject = nullptr;
    auto *info = static_cast<TOSTimerInfo *>(malloc(sizeof(TOSTimerInfo)));
    if (info == nullptr)
        return 2;
    enter_service();
    const bool serving = ensure_service_locked();
    leave_service();
    if (!serving) {
        free(info);
        return 2;
    }
    fill_record(info, pfnCallback, pArgument, bPeriodic);
    *phObject = info;
    return 0;
}

/* From its own callback the record outlives the call: the service frees it. */
int32_t OSTimer_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kTimerTag, "*phObject is a timer");
    TOSTimerInfo *info = static_cast<TOSTimerInfo *>(*phObject);
    enter_service();
    const bool from_own_call = tls_on_service && g_service.pCalling == info;
    disarm_locked(info);
    info->bReleased = from_own_call;
    leave_service();
    *phObject = nullptr;
    if (!from_own_call) {
        vantrix::forget_family(info);
        free(info);
    }
    return 0;
}

/* In a fork child the first Start starts a service there. */
int32_t OSTimer_Start(TOSHandle hObject, uint32_t dwMilliSec)
{
    const vantrix::LibraryCall call;
    TOSTimerInfo *info = checked(hObject);
    if (info->bPeriodic && dwMilliSec == 0)
        return -1;
    const int64_t period = static_cast<int64_t>(dwMilliSec) * kNanosPerMilli;
    const int64_t due = now_ns() + period;
    enter_service();
    const bool serving = ensure_service_locked();
    info->llPeriodNs = period;
    const bool earliest = serving && arm_locked(info, due);
    if (earliest)
        g_service.wakeups.fetch_add(1, std::memory_order_relaxed);
    leave_service();
    if (earliest)
        vantrix::wake_one(&g_service.wakeups);
    return serving ? 0 : -1;
}

int32_t OSTimer_Stop(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    TOSTimerInfo *info = checked(hObject);
    enter_service();
    disarm_locked(info);
    leave_service();
    return 0;
}

int32_t OSTimer_IsRunning(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    TOSTimerInfo *info = checked(hObject);
    enter_service();
    const bool armed = info->bArmed;
    leave_service();
    return armed ? 1 : 0;
}

int32_t OSTimer_SetServicePriority(uint32_t dwPriority)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(dwPriority <= 255);
    enter_service();
    g_service.dwPriority = dwPriority;
    if (g_service.dwThreadId != 0)
        vantrix::apply_scheduling(g_service.hThread, g_service.dwThreadId, dwPriority);
    leave_service();
    return 0;
}

} // extern "C"
