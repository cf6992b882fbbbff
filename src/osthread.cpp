/*
 * Threads: a record describes a thread that Start runs detached through
 * OSThread_ThreadProc; nobody joins it. The record is Not started, Running
 * (bRunning 1, from Start's compare-and-swap until the thread's last step,
 * suspended or not) or Ended, and no lock guards it: the fields that two
 * threads share are atomics. bRunning is also the futex word on which
 * WaitFor and Terminate's grace wait for the end: the thread clears it with
 * a sequentially consistent store and then wakes it, and the kernel
 * compares the word before a waiter sleeps, so no end is missed. The thread
 * publishes dwExitCode and bReturned before it clears bRunning (release), so
 * whoever sees bRunning at 0 (acquire) finds both in place; bReturned tells
 * a run that returned from its entry from one that was cancelled.
 *
 * Start hands the thread a start token (dwStartState): creating, then
 * published once hThread holds the new identifier (a release store after
 * it, read with acquire, so the thread finds the identifier in place). The
 * thread waits while it reads creating and takes the token once published;
 * a start routine that finds no token was not started by Start, and stops.
 *
 * The record is counted: one reference for the handle, one for a thread
 * that Start created, and whoever drops the last one frees it. So a thread
 * that outlives its handle (cancelled while far from a cancellation point,
 * or released right after a cancel) never writes freed memory. A cancelled
 * thread's cleanup handler clears bRunning as a returning thread does.
 *
 * A thread's identifier may name another thread once it has exited, so
 * whoever signals, cancels or reprioritises it counts itself in
 * dwControllers around its check of bRunning and its call; the thread,
 * having cleared bRunning, waits for that count to reach 0 before it exits.
 * Counting happens inside an exported call, so a controller is never held by
 * a suspension while it is counted, and no cancellation point lies between
 * its count and its uncount. A thread that terminates itself uncounts itself
 * first, or it would wait for itself as it ends.
 *
 * A fork child gets a copy of every record, but of no thread but the one
 * that forked. Each record notes the fork generation of the process that
 * started its run (dwGeneration); the child bumps the process's generation
 * in a fork handler, so a run of another generation reads as ended without
 * a system call, and its thread id is never used. The forking thread's own
 * record is carried into the child's generation by that handler. The first
 * Start or Release in the child takes the record over: it leaves the
 * handle's reference alone (the parent's threads held the others, whatever
 * step of a Start or an end the fork cut) and forgets the parent's controls.
 *
 * A name set on the record is given to the thread by its creator in Start,
 * before the token is published (so before the entry runs, while the new
 * thread cannot have ended), and by SetName, a controller, to a running
 * thread. Like every control of one record it is not made from two threads
 * at once, so the name needs no lock.
 *
 * A record given a stack of the application's (SetStack) runs each thread on
 * it, created joinable: nothing tells when a detached thread has left its
 * stack, but a join does. The next Start, a SetStack and a Release join the
 * last run before the memory can be used again or handed back; the
 * thread that releases its own handle detaches itself instead. A fork
 * child forgets the parent's run, which it could never join.
 *
 * Sleeps run to an absolute instant on the monotonic clock: a signal or a
 * suspension that cuts clock_nanosleep short is followed by a sleep to the
 * same instant, so a sleep lasts at least as long as asked whatever comes
 * between, and a period measured on the tick count does not drift.
 */
#include "osinternal.h"
#include "osplatform.h"
#include "ossuspend.h"
#include "oswait.h"

#include <errno.h>
#include <limits.h> /* PTHREAD_STACK_MIN */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

constexpr char kModulePath[] = "src/osthread.cpp";
constexpr uint32_t kHighestPriority = 255;
constexpr uint32_t kTerminateGraceMs = 1000;
/* The kernel keeps 15 bytes of a thread's name and a terminating zero. */
constexpr size_t kNameBytes = 15;
constexpr pthread_t kNoThread = pthread_t{};

/* The start token of dwStartState. */
constexpr uint32_t kNoStart = 0;
constexpr uint32_t kStartCreating = 1;
constexpr uint32_t kStartPublished = 2;

pthread_key_t g_thread_key;
/* Guards the key's use outside KeyCreate..KeyDestroy, where slot reuse would
   hand out some other library's value. */
std::atomic<bool> g_thread_key_live{false};

/* The fork generation of this process: even, advanced by 2 in each fork
   child. A record that a call is taking over holds the odd value above it. */
std::atomic<uint32_t> g_generation{0};
constexpr uint32_t kGenerationStep = 2;
constexpr uint32_t kTakingOver = 1;
pthread_once_t g_fork_handler_once = PTHREAD_ONCE_INIT;

} // namespace

struct TOSThreadInfo {
    uint32_t dwTag;
    std::atomic<pthread_t> hThread;
    std::atomic<uint32_t> dwPid;        /* kernel thread id while running, else 0 */
    std::atomic<uint32_t> dwPriority;
    int32_t dwPolicy;                   /* kept in place; nothing reads it */
    uint32_t dwStackSize;
    void *pArgument;
    std::atomic<uint32_t> bRunning;     /* futex word: 1 until the run has ended */
    std::atomic<uint32_t> dwExitCode;
    TOSThreadEntry pfnEntry;
    std::atomic<uint32_t> dwSuspension; /* futex word, see ossuspend.cpp */
    std::atomic<uint32_t> dwReferences;
    std::atomic<uint32_t> dwStartState; /* futex word: the start token */
    std::atomic<uint32_t> dwControllers; /* futex word: calls using hThread now */
    std::atomic<uint32_t> bReturned;    /* the last run returned from its entry */
    char szName[kNameBytes + 1];        /* given at every Start once bNamed */
    bool bNamed;
    std::atomic<uint32_t> dwGeneration; /* fork generation of the last run */
    /* The identifier of the last run, kept after a cancel: a cancelled
       thread runs on to its next cancellation point, and its scheduling is
       still set through the threads library. */
    std::atomic<pthread_t> hRun;
    void *pStack;                       /* the application's stack, or null */
    uint32_t dwStackBytes;
    bool bStackRunJoinable;             /* hRun ran on pStack and is not yet joined */
};

namespace {

TOSThreadInfo *info_of(TOSHandle hObject)
{
    return static_cast<TOSThreadInfo *>(hObject);
}

TOSThreadInfo *checked(TOSHandle hObject, const char *null_text = "hObject",
                       const char *family_text = "hObject is a thread", const char *function = __builtin_FUNCTION(),
                       unsigned int line = __builtin_LINE())
{
    return vantrix::checked_record<TOSThreadInfo>(hObject, vantrix::kThreadTag, null_text, family_text, kModulePath,
                                                  function, line);
}

/* The record of the library thread running here, for the fork handler. */
thread_local TOSThreadInfo *tls_own_record VX_TLS_MODEL = nullptr;

uint32_t current_generation()
{
    return g_generation.load(std::memory_order_relaxed);
}

/* A run of another generation was copied from a parent process. */
bool of_this_process(const TOSThreadInfo *info)
{
    return info->dwGeneration.load(std::memory_order_acquire) == current_generation();
}

bool is_running(const TOSThreadInfo *info)
{
    return info->bRunning.load(std::memory_order_acquire) != 0 && of_this_process(info);
}

/* In the child only the forking thread exists: it is the only one left to
   control its own record, and its kernel id is new. */
void enter_child_generation()
{
    g_generation.fetch_add(kGenerationStep, std::memory_order_relaxed);
    TOSThreadInfo *own = tls_own_record;
    if (own != nullptr) {
        own->dwControllers.store(0, std::memory_order_relaxed);
        own->dwPid.store(vantrix::kernel_thread_id(), std::memory_order_relaxed);
        own->dwGeneration.store(current_generation(), std::memory_order_release);
    }
}

void install_fork_handler()
{
    (void)pthread_atfork(nullptr, nullptr, enter_child_generation);
}

void mark_ended(TOSThreadInfo *info)
{
    info->bRunning.store(0, std::memory_order_seq_cst);
    vantrix::wake_all(&info->bRunning);
}

/* Counts the caller among those that may use hThread; true when the thread
   is running, and then its identifier stays valid until end_control(). The
   order against end_run's store and load is sequentially consistent. */
bool begin_control(TOSThreadInfo *info)
{
    info->dwControllers.fetch_add(1, std::memory_order_seq_cst);
    return info->bRunning.load(std::memory_order_seq_cst) != 0 && of_this_process(info);
}

void end_control(TOSThreadInfo *info)
{
    if (info->dwControllers.fetch_sub(1, std::memory_order_seq_cst) == 1)
        vantrix::wake_all(&info->dwControllers);
}

void drop_reference(TOSThreadInfo *info)
{
    if (info->dwReferences.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        vantrix::forget_family(info);
        free(info);
    }
}

/*
 * Brings a record copied from a parent process into this one: a run of the
 * parent's ends here as its thread would have ended it, once, whichever
 * call comes first; the odd value keeps a second taker out meanwhile. False
 * while another call takes it over.
 *
 * None of the parent's threads but the forking one is here, and that one's
 * record never comes here (the fork handler carried it over), so every
 * reference but the handle's died with the fork, and the caller holds the
 * handle. The count is set, not derived from bRunning: a fork can land
 * where the two disagree, after Start's bRunning and before the new thread's
 * reference, or after a thread's end cleared bRunning and before it dropped
 * its reference.
 */
bool take_over_from_parent(TOSThreadInfo *info)
{
    const uint32_t current = current_generation();
    uint32_t seen = info->dwGeneration.load(std::memory_order_acquire);
    if (seen == current)
        return true;
    if (seen == current + kTakingOver ||
        !info->dwGeneration.compare_exchange_strong(seen, current + kTakingOver, std::memory_order_acq_rel))
        return false;
    info->bStackRunJoinable = false;
    info->dwPid.store(0, std::memory_order_relaxed);
    info->dwSuspension.store(0, std::memory_order_relaxed);
    info->dwStartState.store(kNoStart, std::memory_order_relaxed);
    info->dwControllers.store(0, std::memory_order_relaxed);
    info->bRunning.store(0, std::memory_order_relaxed);
    info->dwReferences.store(1, std::memory_order_relaxed);
    info->dwGeneration.store(current, std::memory_order_release);
    return true;
}

/* Where the thread runs is where the record's kernel id is the caller's:
   the id is non-zero only while its thread lives. */
bool runs_here(const TOSThreadInfo *info)
{
    return is_running(info) && info->dwPid.load() == vantrix::kernel_thread_id();
}

/* The size to ask of the threads library, 0 for its default: the usable
   size asked for plus the library's own reserve (its thread block and
   thread-local storage sit in the stack), rounded up to the page. Where
   size_t cannot hold that, the largest page multiple: no such stack can be
   mapped, and creation fails. */
size_t stack_size_for(uint32_t dwStackSize)
{
    const uint64_t reserve = PTHREAD_STACK_MIN;
    if (dwStackSize < reserve)
        return 0;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t wanted = (dwStackSize + reserve + page - 1) / page * page;
    return wanted > SIZE_MAX ? SIZE_MAX / page * page : static_cast<size_t>(wanted);
}

/*
 * A SetPriority from another thread may store a value while this thread
 * applies an older one: applying until the value read stays the same lets
 * the last stored value win. dwPid is published first, so a SetPriority
 * that stores after the last look finds the id and applies its own value.
 */
void apply_priority_until_settled(TOSThreadInfo *info, uint32_t tid)
{
    uint32_t applied;
    do {
        applied = info->dwPriority.load();
        vantrix::apply_scheduling(pthread_self(), tid, applied);
    } while (info->dwPriority.load() != applied);
}

/* Takes the token that Start left for this thread, once the creator has
   stored the identifier (the entry must not run before, or a control of the
   record from inside it would find none). False when there is none. A raw
   futex wait: no cancellation point before the cleanup is in place. */
bool take_start_token(TOSThreadInfo *info)
{
    uint32_t state;
    while ((state = info->dwStartState.load(std::memory_order_acquire)) == kStartCreating)
        (void)vantrix::futex_wait_until(&info->dwStartState, kStartCreating, nullptr);
    return state == kStartPublished &&
           info->dwStartState.compare_exchange_strong(state, kNoStart, std::memory_order_acq_rel);
}

void begin_run(TOSThreadInfo *info)
{
    const uint32_t tid = vantrix::kernel_thread_id();
    info->dwPid.store(tid);
    tls_own_record = info;
    if (g_thread_key_live.load(std::memory_order_acquire))
        (void)pthread_setspecific(g_thread_key, info);
    apply_priority_until_settled(info, tid);
    vantrix::enter_suspendable(&info->dwSuspension);
}

/* Last touch of the record by its thread, on return and on cancellation. */
void end_run(void *pThreadInfo)
{
    TOSThreadInfo *info = info_of(pThreadInfo);
    vantrix::forget_unwound_frames();
    vantrix::leave_suspendable(&info->dwSuspension);
    if (g_thread_key_live.load(std::memory_order_acquire))
        (void)pthread_setspecific(g_thread_key, nullptr);
    tls_own_record = nullptr;
    info->dwPid.store(0);
    mark_ended(info);
    /* A raw futex wait: no cancellation point, so a cancel that arrives now
       stays pending and dies with the thread. */
    uint32_t controllers;
    while ((controllers = info->dwControllers.load(std::memory_order_seq_cst)) != 0)
        (void)vantrix::futex_wait_until(&info->dwControllers, controllers, nullptr);
    drop_reference(info);
}

void fill_record(TOSThreadInfo *info, const TOSThreadParam *pThreadParam)
{
    const uint32_t dwPriority = pThreadParam->dwPriority;
    vantrix::set_family(info, vantrix::kThreadTag);
    info->hThread.store(kNoThread, std::memory_order_relaxed);
    info->dwPid.store(0, std::memory_order_relaxed);
    info->dwPriority.store(dwPriority > kHighestPriority ? kHighestPriority : dwPriority,
                           std::memory_order_relaxed);
    info->dwPolicy = 0;
    info->dwStackSize = pThreadParam->dwStackSize;
    info->pArgument = pThreadParam->pArgument;
    info->bRunning.store(0, std::memory_order_relaxed);
    info->dwExitCode.store(0, std::memory_order_relaxed);
    info->pfnEntry = pThreadParam->pfnEntry;
    info->dwSuspension.store(0, std::memory_order_relaxed);
    info->dwReferences.store(1, std::memory_order_relaxed);
    info->dwStartState.store(kNoStart, std::memory_order_relaxed);
    info->dwControllers.store(0, std::memory_order_relaxed);
    info->bReturned.store(0, std::memory_order_relaxed);
    memset(info->szName, 0, sizeof info->szName);
    info->bNamed = false;
    info->dwGeneration.store(current_generation(), std::memory_order_relaxed);
    info->hRun.store(kNoThread, std::memory_order_relaxed);
    info->pStack = nullptr;
    info->dwStackBytes = 0;
    info->bStackRunJoinable = false;
}

/* Waits for the last run on the application's stack to have left it: its
   thread has ended, or ends within microseconds once bRunning reads 0.
   With cancellation off, as the join is a cancellation point. */
void leave_supplied_stack(TOSThreadInfo *info)
{
    if (!info->bStackRunJoinable)
        return;
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    (void)pthread_join(info->hRun.load(std::memory_order_acquire), nullptr);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    info->bStackRunJoinable = false;
}

/* A thread on the application's stack is joinable; on the threads
   library's own, detached. */
void choose_stack(pthread_attr_t *attr, TOSThreadInfo *info)
{
    if (info->pStack != nullptr) {
        leave_supplied_stack(info);
        (void)pthread_attr_setstack(attr, info->pStack, info->dwStackBytes);
        return;
    }
    const size_t stack_size = stack_size_for(info->dwStackSize);
    if (stack_size != 0)
        (void)pthread_attr_setstacksize(attr, stack_size);
    (void)pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
}

/* Creation with the suspension signal blocked: the new thread inherits the
   block until it is ready for the signal. */
bool create_thread(TOSThreadInfo *info)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    choose_stack(&attr, info);
    info->hThread.store(kNoThread, std::memory_order_release);
    info->dwSuspension.store(0, std::memory_order_release);
    info->dwStartState.store(kStartCreating, std::memory_order_release);
    info->dwReferences.fetch_add(1, std::memory_order_relaxed);
    sigset_t saved;
    vantrix::block_suspension(&saved);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, OSThread_ThreadProc, info);
    vantrix::restore_signal_mask(&saved);
    (void)pthread_attr_destroy(&attr);
    if (rc != 0) {
        info->dwReferences.fetch_sub(1, std::memory_order_relaxed);
        info->dwStartState.store(kNoStart, std::memory_order_release);
        return false;
    }
    info->hThread.store(thread, std::memory_order_release);
    info->hRun.store(thread, std::memory_order_release);
    info->bStackRunJoinable = info->pStack != nullptr;
    /* The new thread waits for its token: it cannot have ended yet. */
    if (info->bNamed)
        (void)pthread_setname_np(thread, info->szName);
    info->bReturned.store(0, std::memory_order_relaxed);
    info->dwStartState.store(kStartPublished, std::memory_order_release);
    vantrix::wake_all(&info->dwStartState);
    return true;
}

/* On unless the application turned it off; relaxed: a Start that overlaps
   the switch may write it or not. */
std::atomic<bool> g_start_line_enabled{true};

void write_start_line()
{
    if (g_start_line_enabled.load(std::memory_order_relaxed))
        (void)puts("Start thread!\r");
}

int32_t start_run(TOSThreadInfo *info)
{
    (void)pthread_once(&g_fork_handler_once, install_fork_handler);
    if (!take_over_from_parent(info))
        return -1;
    uint32_t idle = 0;
    if (!info->bRunning.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return -1;
    vantrix::prepare_suspension();
    /* Settled here, so that Terminate loads nothing. */
    (void)vantrix::cancellation_possible();
    write_start_line();
    if (!create_thread(info)) {
        mark_ended(info);
        return -1;
    }
    return 0;
}

/*
 * True once the run has ended: at once for 0, without limit for
 * kWaitForever, else within dwTimeout ms on the monotonic clock. A
 * cancellation point that changes nothing.
 */
bool ends_within(TOSThreadInfo *info, uint32_t dwTimeout)
{
    if (dwTimeout != vantrix::kNoWait && is_running(info)) {
        timespec storage{};
        const timespec *deadline = vantrix::deadline_for(dwTimeout, &storage);
        while (is_running(info) && vantrix::sleep_while_equal(&info->bRunning, 1, deadline)) {
        }
    }
    return !is_running(info);
}

/* A signal or a suspension cuts clock_nanosleep short with EINTR, its
   result (errno is left alone); the instant stays the same. The sleep of a
   library wait: the thread holds nothing, so a suspension takes effect in
   it, and a cancel that ends it leaves the call as the thread's way out
   does. A cancellation point, as clock_nanosleep is. */
void sleep_until(const timespec &instant)
{
    const uint32_t depth = vantrix::lift_call_depth(nullptr);
    pthread_cleanup_push(vantrix::forget_sleeping_takers, nullptr);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &instant, nullptr) == EINTR) {
    }
    pthread_cleanup_pop(0);
    vantrix::restore_call_depth(depth);
}

/* A sleep of no length: acts on a pending cancel, and on a suspension. */
void pass_a_cancellation_point()
{
    const uint32_t depth = vantrix::lift_call_depth(nullptr);
    pthread_cleanup_push(vantrix::forget_sleeping_takers, nullptr);
    pthread_testcancel();
    pthread_cleanup_pop(0);
    vantrix::restore_call_depth(depth);
}

/* A thread that Terminate could not cancel: it runs, its identifier kept. */
bool runs_uncancelled(const TOSThreadInfo *info)
{
    return is_running(info) && info->hThread.load(std::memory_order_acquire) != kNoThread;
}

/* 0 once cancelled or ended meanwhile; -1 when the thread cannot be
   cancelled, and then it runs on. Cancellation is off throughout: the first
   look for the unwinder may load it, and a controller must uncount itself. */
int32_t cancel_run(TOSThreadInfo *info)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const bool cancellable = vantrix::cancellation_possible();
    int32_t rc = 0;
    if (begin_control(info)) {
        const pthread_t running = info->hThread.load(std::memory_order_acquire);
        /* No identifier: a Terminate elsewhere has cancelled it meanwhile. */
        if (running != kNoThread && !cancellable) {
            rc = -1;
        } else if (running != kNoThread) {
            (void)pthread_cancel(running);
            info->hThread.store(kNoThread, std::memory_order_release);
        }
    }
    end_control(info);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    return rc;
}

/* The cancel of the calling thread acts here where cancellation is enabled,
   once it has uncounted itself; otherwise at its first cancellation point
   after it enables cancellation again. */
int32_t terminate_self(TOSThreadInfo *info)
{
    const int32_t rc = cancel_run(info);
    if (rc == 0) {
        vantrix::prepare_to_unwind_here();
        pthread_testcancel();
    }
    return rc;
}

/* The grace is a cancellation point: a caller cancelled in it has changed
   nothing but the resume. */
int32_t terminate_within(TOSThreadInfo *info, uint32_t dwGrace)
{
    if (info->hThread.load(std::memory_order_acquire) == kNoThread)
        return -1;
    if (runs_here(info))
        return terminate_self(info);
    (void)OSThread_Resume(info);
    if (ends_within(info, dwGrace))
        return 0;
    return cancel_run(info);
}

/* Cut at a byte, as the kernel would cut it; zero-filled behind. */
void keep_name(TOSThreadInfo *info, const char *pszName)
{
    memset(info->szName, 0, sizeof info->szName);
    strncpy(info->szName, pszName, kNameBytes);
    info->bNamed = true;
}

/* 0, or the threads library's error number; a thread that is not running
   gets the name at its next Start. Cancellation is off: the C library may
   write the name through a file, and a controller must uncount itself. */
int32_t give_name_to_running(TOSThreadInfo *info)
{
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    int32_t rc = 0;
    if (begin_control(info)) {
        const pthread_t running = info->hThread.load(std::memory_order_acquire);
        if (running != kNoThread)
            rc = pthread_setname_np(running, info->szName);
    }
    end_control(info);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    return rc;
}

} // namespace

extern "C" {

void OSThread_KeyCreate(void)
{
    const vantrix::LibraryCall call;
    if (pthread_key_create(&g_thread_key, nullptr) == 0)
        g_thread_key_live.store(true, std::memory_order_release);
}

int32_t OSThread_KeyDestroy(void)
{
    const vantrix::LibraryCall call;
    g_thread_key_live.store(false, std::memory_order_release);
    return pthread_key_delete(g_thread_key);
}

int32_t OSThread_Initial(TOSHandle *phObject, const TOSThreadParam *pThreadParam)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(phObject);
    OS_ASSERT(pThreadParam);
    auto *info = static_cast<TOSThreadInfo *>(malloc(sizeof(TOSThreadInfo)));
    if (info == nullptr)
        return 2;
    fill_record(info, pThreadParam);
    *phObject = info;
    return 0;
}

/* A release cancelled in Terminate's grace has changed nothing: the handle
   is still the caller's. So has one whose thread could not be cancelled:
   a refusal, not a success, and the handle still controls the thread. A
   thread releasing its own handle gives it up first, since it ends inside
   the call; its own reference keeps the record until then. */
int32_t OSThread_Release(TOSHandle *phObject)
{
    const vantrix::LibraryCall call;
    vantrix::check_handle_address(phObject, kModulePath);
    if (phObject == nullptr || *phObject == nullptr)
        return 0;
    OS_ASSERT_THAT(vantrix::family_of(*phObject) == vantrix::kThreadTag, "*phObject is a thread");
    TOSThreadInfo *info = info_of(*phObject);
    (void)take_over_from_parent(info);
    if (runs_here(info)) {
        if (!vantrix::cancellation_possible())
            return -1;
        *phObject = nullptr;
        if (info->bStackRunJoinable)
            (void)pthread_detach(pthread_self());
        drop_reference(info);
        (void)terminate_self(info);
        return 0;
    }
    if (OSThread_Terminate(info) != 0 && runs_uncancelled(info))
        return -1;
    leave_supplied_stack(info);
    drop_reference(info);
    *phObject = nullptr;
    return 0;
}

/* Never cut in the middle: a cancel pending for the caller acts at its next
   cancellation point after Start, with the record Running with a thread or
   Not started, never Running without one. */
int32_t OSThread_Start(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    if (hObject == nullptr)
        return -1;
    TOSThreadInfo *info = checked(hObject);
    int cancel_state = PTHREAD_CANCEL_ENABLE;
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const int32_t rc = start_run(info);
    (void)pthread_setcancelstate(cancel_state, nullptr);
    return rc;
}

/* Returns instead of calling pthread_exit, which is the same end for a start
   routine but needs the unwinder library at run time. No LibraryCall: the
   entry function is the application's code, at depth 0, and the steps
   around it run with the suspension signal blocked or hold nothing. */
void *OSThread_ThreadProc(void *pThreadInfo)
{
    TOSThreadInfo *info = checked(pThreadInfo, "pThreadInfo", "pThreadInfo is a thread");
    const bool prepared_by_start = take_start_token(info);
    OS_ASSERT(prepared_by_start);
    begin_run(info);
    pthread_cleanup_push(end_run, info);
    const uint32_t dwExitCode = info->pfnEntry(info->pArgument);
    info->dwExitCode.store(dwExitCode, std::memory_order_relaxed);
    info->bReturned.store(1, std::memory_order_release);
    pthread_cleanup_pop(1);
    return nullptr;
}

int32_t OSThread_Terminate(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return terminate_within(checked(hObject), kTerminateGraceMs);
}

int32_t OSThread_Suspend(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    TOSThreadInfo *info = checked(hObject);
    int32_t rc = -1;
    if (begin_control(info)) {
        const pthread_t thread = info->hThread.load(std::memory_order_acquire);
        /* Cancelled and not yet ended: its identifier is gone. */
        rc = thread == kNoThread
                 ? ESRCH
                 : vantrix::request_suspension(thread, info->dwPid.load(), &info->dwSuspension);
    }
    end_control(info);
    return rc;
}

int32_t OSThread_Resume(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    TOSThreadInfo *info = checked(hObject);
    int32_t rc = -1;
    if (begin_control(info)) {
        vantrix::lift_suspension(&info->dwSuspension);
        /* Resuming sends nothing; signal 0 asks the threads library whether
           it could still signal the thread, which is the answer Resume gives. */
        const pthread_t thread = info->hThread.load(std::memory_order_acquire);
        rc = thread == kNoThread ? ESRCH : pthread_kill(thread, 0);
    }
    end_control(info);
    return rc;
}

int32_t OSThread_SetPriority(TOSHandle hObject, uint32_t dwPriority)
{
    const vantrix::LibraryCall call;
    TOSThreadInfo *info = checked(hObject);
    OS_ASSERT(dwPriority <= 255);
    info->dwPriority.store(dwPriority);
    /* Without a running thread there is no id: the thread applies the
       record's value itself when it begins. Its identifier was stored
       before it published the id. */
    if (begin_control(info)) {
        const uint32_t tid = info->dwPid.load();
        if (tid != 0)
            vantrix::apply_scheduling(info->hRun.load(std::memory_order_acquire), tid, dwPriority);
    }
    end_control(info);
    return 0;
}

uint32_t OSThread_GetPriority(TOSHandle hObject)
{
    const vantrix::LibraryCall call;
    return checked(hObject)->dwPriority.load();
}

/* The exit code is written whenever the last run returned from its entry,
   also when it ended before the call; after a cancel it is not. */
int32_t OSThread_WaitFor(TOSHandle hObject, uint32_t dwTimeout, uint32_t *pdwExitCode)
{
    const vantrix::LibraryCall call;
    TOSThreadInfo *info = checked(hObject);
    if (!ends_within(info, dwTimeout))
        return -1;
    if (pdwExitCode != nullptr && info->bReturned.load(std::memory_order_acquire) != 0)
        *pdwExitCode = info->dwExitCode.load(std::memory_order_relaxed);
    return 0;
}

TOSHandle OSThread_GetCurrentHandle(void)
{
    const vantrix::LibraryCall call;
    if (!g_thread_key_live.load(std::memory_order_acquire))
        return nullptr;
    return pthread_getspecific(g_thread_key);
}

int32_t OSThread_Yield(void)
{
    const vantrix::LibraryCall call;
    (void)sched_yield();
    return 0;
}

int32_t OSThread_Sleep(uint32_t dwMilliseconds)
{
    const vantrix::LibraryCall call;
    if (dwMilliseconds == 0) {
        pass_a_cancellation_point();
        (void)sched_yield();
        return 0;
    }
    sleep_until(vantrix::monotonic_deadline_after(dwMilliseconds));
    return 0;
}

/* The unsigned difference is the time since the previous wake whatever
   wrap of the tick count lies between; the period is advanced even on an
   overrun, so that a late period does not move the later ones. */
int32_t OSThread_SleepUntil(uint32_t *pdwPreviousWake, uint32_t dwPeriod)
{
    const vantrix::LibraryCall call;
    OS_ASSERT(pdwPreviousWake);
    const timespec now = vantrix::monotonic_now();
    const uint32_t elapsed = vantrix::tick_of(now) - *pdwPreviousWake;
    if (elapsed < dwPeriod)
        sleep_until(vantrix::tick_deadline_after(now, dwPeriod - elapsed));
    *pdwPreviousWake += dwPeriod;
    return elapsed > dwPeriod ? -1 : 0;
}

int32_t OSThread_SetName(TOSHandle hObject, const char *pszName)
{
    const vantrix::LibraryCall call;
    TOSThreadInfo *info = checked(hObject);
    OS_ASSERT(pszName);
    keep_name(info, pszName);
    return give_name_to_running(info);
}

int32_t OSThread_TerminateWithin(TOSHandle hObject, uint32_t dwGrace)
{
    const vantrix::LibraryCall call;
    return terminate_within(checked(hObject), dwGrace);
}

/* 16 bytes: the stack alignment that the targets' calling conventions ask
   for at a call, the strictest of them (AArch64's). */
int32_t OSThread_SetStack(TOSHandle hObject, void *pStack, uint32_t dwSize)
{
    const vantrix::LibraryCall call;
    TOSThreadInfo *info = checked(hObject);
    if (pStack != nullptr) {
        OS_ASSERT_THAT(static_cast<uint64_t>(dwSize) >= static_cast<uint64_t>(PTHREAD_STACK_MIN),
                       "dwSize >= PTHREAD_STACK_MIN");
        OS_ASSERT_THAT(reinterpret_cast<uintptr_t>(pStack) % 16 == 0, "pStack is 16-byte aligned");
    }
    (void)take_over_from_parent(info);
    if (is_running(info))
        return -1;
    leave_supplied_stack(info);
    info->pStack = pStack;
    info->dwStackBytes = pStack != nullptr ? dwSize : 0;
    return 0;
}

void OSLibrary_SetStartLine(int32_t bEnabled)
{
    const vantrix::LibraryCall call;
    g_start_line_enabled.store(bEnabled != 0, std::memory_order_relaxed);
}

} // extern "C"
