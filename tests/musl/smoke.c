/*
 * Smoke test of every family in plain C, for a C library that GoogleTest
 * cannot run against (musl): each family's basic use; the cancellation of
 * each wait, which must leave its object as a time-out would; suspend and
 * resume, and what a suspension does to the application's own blocking
 * calls; the priority mapping as the kernel and the threads library see it
 * (real-time where privileged); a loan along a chain of two sections from
 * a waiter made real-time with the reset-on-fork flag, and the sections of
 * the forking thread in a fork child; the zone
 * texts; loading the shared library with dlopen in a fresh process (the
 * loader, smoke_load.c); and an assertion report, checked in a forked
 * child. It exits non-zero at the first fault, and alarm() bounds it.
 *
 * Arguments: the loader program and the shared library, or none for a
 * static build (the dlopen part is then skipped, with a notice).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vantrix.h>

/* Handed to waits that must end by a cancel, a post or a set and not by the clock. */
#define FOREVER 0xFFFFFFFFu
/* Given to alarm() in main. SIGALRM keeps its default action, so a test that hangs kills the
   process and counts as a failure. A fork child does not inherit the pending alarm, so for the
   children it is the parent's waitpid that is bounded. */
#define RUN_LIMIT_SECONDS 60

/* Unlike assert, this stays in under NDEBUG, so the calls under test may stand inside the
   condition, which is evaluated once. Calls joined by && run left to right and stop at the first
   failure. exit() ends the whole process whichever thread fails, and the do-while makes the macro
   a single statement for the unbraced loops below. */
#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "smoke: %s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                                \
        }                                                                           \
    } while (0)

/* nanosleep writes the time left back into pause, so an interrupted sleep goes on with the
   remainder and does not start afresh. That matters in count_steps, whose thread is suspended in
   here. For 1500 ms the split is 1 s and 500000000 ns. */
static void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, ms % 1000 * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* The acquire load pairs with the release store in flag_set: a thread that sees the flag set also
   sees the plain fields written before it, such as the result and error in make_call or the
   holderTid in hold_second. */
static int flag_get(const int *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

static void flag_set(int *flag, int value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

/* Polls for a flag for up to five seconds. */
static int becomes_set(int *flag)
{
    int round;
    for (round = 0; round < 5000 && !flag_get(flag); ++round)
        sleep_ms(1);
    /* Read once more, so that a flag set during the last sleep still counts. */
    return flag_get(flag);
}

/* ---- every family, briefly ------------------------------------------- */

static void families(void)
{
    TOSHandle hLock, hSem, hEvent, hFlags, hMsg, hConst, hVar;
    uint32_t dwFlags = 0;
    void *pRaw, *pAligned;
    uint8_t message[16] = {1}, urgent[16] = {2}, got[16];
    TOSConstQueueParam constParam = {4, 32, 4, NULL, 0};
    TOSVarQueueParam varParam = {0, 8, 24, 3};
    TOSDateTime dt = {2024, 2, 29, 0, 12, 0, 0};
    uint32_t dwSize = 0;
    void *pElement;

    CHECK(OSCriticalSection_Initial(&hLock) == 0);
    /* The second entry is by the thread that already holds the section, so entries nest and two
       leaves must balance them. TryEnter answers 1 for success, where the other calls here answer
       0. */
    CHECK(OSCriticalSection_Enter(hLock) == 0 && OSCriticalSection_TryEnter(hLock) == 1);
    CHECK(OSCriticalSection_Leave(hLock) == 0 && OSCriticalSection_Leave(hLock) == 0);
    /* Release takes the address of the handle and must leave it NULL. */
    CHECK(OSCriticalSection_Release(&hLock) == 0 && hLock == NULL);

    CHECK(OSSemaphore_Initial(&hSem, 1, 2) == 0);
    /* The semaphore starts with one unit. The first Get takes it without waiting; the second finds
       none and must time out with -1. */
    CHECK(OSSemaphore_Get(hSem, 0) == 0 && OSSemaphore_Get(hSem, 20) == -1);
    CHECK(OSSemaphore_Release(&hSem) == 0);

    CHECK(OSEvent_Initial(&hEvent, 1) == 0);
    /* Created set, the event satisfies one wait, and that wait uses it up: the second must time
       out. */
    CHECK(OSEvent_WaitFor(hEvent, 0) == 0 && OSEvent_WaitFor(hEvent, 20) != 0);
    /* The count of an event is read through the semaphore call, which accepts the event's handle.
       It is 0 because the wait above consumed the signal. */
    CHECK(OSSemaphore_GetCount(hEvent) == 0 && OSEvent_Release(&hEvent) == 0);

    CHECK(OSEventFlags_Initial(&hFlags) == 0 && OSEventFlags_Set(hFlags, 0x5) == 0x5);
    /* With 0x5 set, bits 0 and 2 are on. Waiting for both bits of 0x6 times out since bit 1 is
       missing. */
    CHECK(OSEventFlags_WaitFor(hFlags, 0x6, VANTRIX_FLAGS_ALL, 20, NULL) == -1);
    /* Without the ALL option, bit 2 is enough. dwFlags receives the whole value as it was, 0x5,
       and the wait then clears the bit it matched, leaving 0x1. */
    CHECK(OSEventFlags_WaitFor(hFlags, 0x6, 0, 0, &dwFlags) == 0 && dwFlags == 0x5);
    /* Clear answers with the value before clearing, 0x1. Had the wait above left bit 2 on, it
       would be 0x5 here and Get would not end at 0. */
    CHECK(OSEventFlags_Clear(hFlags, 0x1) == 0x1 && OSEventFlags_Get(hFlags) == 0);
    CHECK(OSEventFlags_Release(&hFlags) == 0);

    /* The 6 goes with an alignment of 2 to the power 6, that is 64 bytes, so the low six bits,
       mask 63, must be zero. It is the raw pointer that is released, not the aligned one. */
    CHECK(OSMem_Initial(&pRaw, &pAligned, 100, 6) == 0 && ((uintptr_t)pAligned & 63) == 0);
    CHECK(OSMem_Release(&pRaw) == 0);

    CHECK(OSMsgQueue_Initial(&hMsg, 4) == 0);
    CHECK(OSMsgQueue_Send(hMsg, message) == 0 && OSMsgQueue_SendUrgent(hMsg, urgent) == 0);
    /* The urgent message was sent second and must come out first; the ordinary one follows. */
    CHECK(OSMsgQueue_Receive(hMsg, got, 0) == 0 && got[0] == 2);
    CHECK(OSMsgQueue_Receive(hMsg, got, 0) == 0 && got[0] == 1);
    CHECK(OSMsgQueue_GetElementCount(hMsg) == 0 && OSMsgQueue_Release(&hMsg) == 0);

    CHECK(OSConstQueue_Initial(&hConst, &constParam) == 0);
    /* An element goes round by pointer: taken from the empty side, put on the filled side, taken
       from there and given back to the empty side. The same address must come out at each stage,
       and the element is back before the queue is released. */
    pElement = OSConstQueue_GetElementFromEmptyQueue(hConst, 0);
    CHECK(pElement != NULL && ((uintptr_t)pElement & 15) == 0);
    CHECK(OSConstQueue_PutElementToFilledQueue(hConst, pElement) == 0);
    CHECK(OSConstQueue_GetElementFromFilledQueue(hConst, 0) == pElement);
    CHECK(OSConstQueue_PutElementToEmptyQueue(hConst, pElement) == 0 && OSConstQueue_Release(&hConst) == 0);

    CHECK(OSVarQueue_Initial(&hVar, &varParam) == 0);
    pElement = OSVarQueue_GetElementFromEmptyQueue(hVar, 20);
    CHECK(pElement != NULL);
    memset(pElement, 0x5A, 20);
    CHECK(OSVarQueue_PutElementToFilledQueue(hVar, pElement) == 0);
    /* The size handed back may be larger than the 20 bytes asked for, but never smaller. */
    CHECK(OSVarQueue_GetElementFromFilledQueue(hVar, &dwSize) == pElement && dwSize >= 20);
    CHECK(OSVarQueue_PutElementToEmptyQueue(hVar, pElement) == 0 && OSVarQueue_Release(&hVar) == 0);

    /* 29 February 2024 plus 86400 seconds must cross the leap day into 1 March, a Friday, which is
       5 when Sunday is 0. */
    OSTime_TimerToDateTime(OSTime_DateTimeToTimer(&dt) + 86400, &dt);
    CHECK(dt.wYear == 2024 && dt.wMonth == 3 && dt.wMonthDay == 1 && dt.wWeekDay == 5);
    puts("families: ok");
}

/* ---- cancellation of each wait ---------------------------------------- */

enum { kElements = 2 };

/* The objects that the waiters block on, one for each kind of wait. They are set up so that no
   wait can be satisfied: no units, no signals, no messages, no free elements and a thread that
   does not end. */
struct Waits {
    TOSHandle hSem, hEvent, hFlags, hMsg, hFilled, hDrained, hRunner;
    /* Every element of hDrained, held here so that its empty side stays empty and a wait there
       blocks. */
    void *drained[kElements];
};

/* Three flags tell how far the thread came: started just before the wait, returned if the wait
   came back, unwound if the cleanup handler ran. A proper cancel leaves started and unwound set
   and returned clear. */
struct Waiter {
    const char *name;
    int (*wait)(struct Waits *);
    struct Waits *waits;
    int started;
    int returned;
    int unwound;
};

/* The wrappers give the different waits one signature for the table in cancellations. Their
   results do not matter, since run_waiter discards them; only whether they return is tested. */
static int wait_semaphore(struct Waits *w)
{
    return OSSemaphore_Get(w->hSem, FOREVER);
}

static int wait_event(struct Waits *w)
{
    return OSEvent_WaitFor(w->hEvent, FOREVER);
}

static int wait_flags(struct Waits *w)
{
    return OSEventFlags_WaitFor(w->hFlags, 0x1, 0, FOREVER, NULL);
}

static int wait_message(struct Waits *w)
{
    uint8_t message[16];
    return OSMsgQueue_Receive(w->hMsg, message, FOREVER);
}

static int wait_filled(struct Waits *w)
{
    return OSConstQueue_GetElementFromFilledQueue(w->hFilled, FOREVER) != NULL;
}

static int wait_empty(struct Waits *w)
{
    return OSConstQueue_GetElementFromEmptyQueue(w->hDrained, FOREVER) != NULL;
}

static int wait_thread(struct Waits *w)
{
    return OSThread_WaitFor(w->hRunner, FOREVER, NULL);
}

static void note_unwound(void *argument)
{
    flag_set(&((struct Waiter *)argument)->unwound, 1);
}

/* The cleanup handler above the wait runs when the cancel ends it. */
static void *run_waiter(void *argument)
{
    struct Waiter *waiter = argument;
    /* Push and pop are macros that open and close one block, so they must stay paired in this
       function. The pop with 0 drops the handler without running it, which leaves unwound to be
       set by a cancel alone. */
    pthread_cleanup_push(note_unwound, waiter);
    flag_set(&waiter->started, 1);
    (void)waiter->wait(waiter->waits);
    flag_set(&waiter->returned, 1);
    pthread_cleanup_pop(0);
    return NULL;
}

/* Body of the library thread that wait_thread waits for. It blocks on the gate, which is not
   posted until the thread has been terminated, so it cannot end by itself and satisfy that wait. */
static uint32_t wait_on_semaphore(void *pArgument)
{
    return (uint32_t)OSSemaphore_Get(pArgument, FOREVER);
}

/* Every wait cancelled at once by pthread_cancel, then one by Terminate. */
static void cancellations(void)
{
    TOSConstQueueParam param = {kElements, 16, 4, NULL, 0};
    TOSThreadParam runner = {0, NULL, 0, 0, 0, wait_on_semaphore};
    struct Waits w;
    /* All the waiters share w, whose address is taken here before it is filled. The objects must
       therefore exist before the threads are created below. */
    struct Waiter waiters[] = {
        {"OSSemaphore_Get", wait_semaphore, &w, 0, 0, 0},
        {"OSEvent_WaitFor", wait_event, &w, 0, 0, 0},
        {"OSEventFlags_WaitFor", wait_flags, &w, 0, 0, 0},
        {"OSMsgQueue_Receive", wait_message, &w, 0, 0, 0},
        {"OSConstQueue_GetElementFromFilledQueue", wait_filled, &w, 0, 0, 0},
        {"OSConstQueue_GetElementFromEmptyQueue", wait_empty, &w, 0, 0, 0},
        {"OSThread_WaitFor", wait_thread, &w, 0, 0, 0},
    };
    enum { kWaiters = sizeof waiters / sizeof waiters[0] };
    pthread_t threads[kWaiters];
    uint8_t message[16] = {7};
    void *pElement;
    TOSHandle hGate;
    size_t i;

    CHECK(OSSemaphore_Initial(&w.hSem, 0, 1) == 0 && OSEvent_Initial(&w.hEvent, 0) == 0);
    CHECK(OSEventFlags_Initial(&w.hFlags) == 0 && OSMsgQueue_Initial(&w.hMsg, 2) == 0);
    CHECK(OSConstQueue_Initial(&w.hFilled, &param) == 0 && OSConstQueue_Initial(&w.hDrained, &param) == 0);
    /* Taking all the elements out with a zero time-out leaves nothing for the waiter on the empty
       side. */
    for (i = 0; i < kElements; ++i)
        CHECK((w.drained[i] = OSConstQueue_GetElementFromEmptyQueue(w.hDrained, 0)) != NULL);
    CHECK(OSSemaphore_Initial(&hGate, 0, 1) == 0);
    runner.pArgument = hGate;
    CHECK(OSThread_Initial(&w.hRunner, &runner) == 0 && OSThread_Start(w.hRunner) == 0);

    for (i = 0; i < kWaiters; ++i)
        CHECK(pthread_create(&threads[i], NULL, run_waiter, &waiters[i]) == 0);
    for (i = 0; i < kWaiters; ++i)
        CHECK(becomes_set(&waiters[i].started));
    sleep_ms(100); /* in their waits by now */
    /* One at a time, each joined before the next cancel, so a cancel that does not take effect
       hangs on its own join until the alarm. */
    for (i = 0; i < kWaiters; ++i) {
        void *result = NULL;
        CHECK(pthread_cancel(threads[i]) == 0);
        CHECK(pthread_join(threads[i], &result) == 0);
        /* A wait that merely gave back an error on the cancel would be caught here: the thread
           would set returned, or end at a later cancellation point, and not show the three signs
           together. */
        if (result != PTHREAD_CANCELED || flag_get(&waiters[i].returned) || !flag_get(&waiters[i].unwound)) {
            fprintf(stderr, "smoke: %s was not cancelled in its wait, or its cleanup handler did not run\n",
                    waiters[i].name);
            exit(1);
        }
    }

    /* Each object as a time-out leaves it: nothing taken, nothing invented. */
    CHECK(OSSemaphore_Get(w.hSem, 0) == -1 && OSSemaphore_Post(w.hSem) == 0);
    /* Exactly one unit after one post: the first Get has it and the second has none. Had the
       cancelled waiter still been queued and taken the unit, the first would fail. */
    CHECK(OSSemaphore_Get(w.hSem, 0) == 0 && OSSemaphore_Get(w.hSem, 0) == -1);
    CHECK(OSEvent_WaitFor(w.hEvent, 0) != 0 && OSEvent_Set(w.hEvent) == 0 && OSEvent_WaitFor(w.hEvent, 0) == 0);
    CHECK(OSEventFlags_Set(w.hFlags, 0x1) == 0x1 && OSEventFlags_WaitFor(w.hFlags, 0x1, 0, 0, NULL) == 0);
    /* A count of 1 shows that the message was kept for a live receiver and not handed to the
       cancelled one. */
    CHECK(OSMsgQueue_Send(w.hMsg, message) == 0 && OSMsgQueue_GetElementCount(w.hMsg) == 1);
    CHECK(OSMsgQueue_Receive(w.hMsg, message, 0) == 0 && message[0] == 7);
    /* This queue had free elements all along; its waiter was blocked on the filled side. One
       element is now passed through to show that side still delivers. */
    pElement = OSConstQueue_GetElementFromEmptyQueue(w.hFilled, 0);
    CHECK(pElement != NULL && OSConstQueue_PutElementToFilledQueue(w.hFilled, pElement) == 0);
    CHECK(OSConstQueue_GetElementFromFilledQueue(w.hFilled, 0) == pElement);
    /* The cancelled waiter must not have made an element appear: both are still in drained. Giving
       one back makes exactly that one available. */
    CHECK(OSConstQueue_GetElementFromEmptyQueue(w.hDrained, 0) == NULL);
    CHECK(OSConstQueue_PutElementToEmptyQueue(w.hDrained, w.drained[0]) == 0);
    CHECK(OSConstQueue_GetElementFromEmptyQueue(w.hDrained, 0) == w.drained[0]);
    /* The runner is still blocked on the gate, so cancelling the thread that waited for it must
       not have ended or marked it. */
    CHECK(OSThread_WaitFor(w.hRunner, 0, NULL) == -1);

    /* The library's own cancel of a thread in a wait. */
    CHECK(OSThread_Terminate(w.hRunner) == 0 && OSThread_WaitFor(w.hRunner, 5000, NULL) == 0);
    /* The unit posted now must be there for this thread. A terminated runner still counted as a
       waiter could have swallowed it. */
    CHECK(OSSemaphore_Post(hGate) == 0 && OSSemaphore_Get(hGate, 0) == 0);

    /* The runner goes before the gate it was blocked on, and only after the wait above has shown
       it ended. */
    CHECK(OSThread_Release(&w.hRunner) == 0 && OSSemaphore_Release(&hGate) == 0);
    CHECK(OSSemaphore_Release(&w.hSem) == 0 && OSEvent_Release(&w.hEvent) == 0);
    CHECK(OSEventFlags_Release(&w.hFlags) == 0);
    CHECK(OSMsgQueue_Release(&w.hMsg) == 0 && OSConstQueue_Release(&w.hFilled) == 0);
    CHECK(OSConstQueue_Release(&w.hDrained) == 0);
    printf("cancellation: %d waits and a Terminate: ok\n", (int)kWaiters);
}

/* ---- suspension --------------------------------------------------------- */

static uint32_t dwProgress;
static int stopCounting;

/* Counts in steps of about 2 ms so that progress shows whether the thread is running. Its exit
   code is the stack size it was really given, in KiB: 8 MiB would come back as 8192. If the
   attributes cannot be read, it is 0. */
static uint32_t count_steps(void *pArgument)
{
    size_t stack = 0;
    pthread_attr_t attr;
    (void)pArgument;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        (void)pthread_attr_getstacksize(&attr, &stack);
        (void)pthread_attr_destroy(&attr);
    }
    while (!flag_get(&stopCounting)) {
        sleep_ms(2);
        __atomic_fetch_add(&dwProgress, 1, __ATOMIC_RELEASE);
    }
    return (uint32_t)(stack / 1024);
}

static uint32_t progress(void)
{
    return __atomic_load_n(&dwProgress, __ATOMIC_ACQUIRE);
}

static void suspend_and_resume(void)
{
    TOSThreadParam param = {0, NULL, 0, 0, 0, count_steps};
    TOSHandle hCounter;
    uint32_t dwHeld, dwStackKiB = 0;
    int round;

    CHECK(OSThread_Initial(&hCounter, &param) == 0 && OSThread_Start(hCounter) == 0);
    /* Waits for a few steps first, so that the suspension meets a thread already in its loop. */
    for (round = 0; round < 5000 && progress() < 5; ++round)
        sleep_ms(1);
    CHECK(OSThread_Suspend(hCounter) == 0);
    sleep_ms(20); /* a step begun before the hold ends */
    /* The count is taken after the settling sleep and compared 100 ms later. At 2 ms or more a
       step, a thread that was not held would have added up to about 50. */
    dwHeld = progress();
    sleep_ms(100);
    CHECK(progress() == dwHeld);
    CHECK(OSThread_Resume(hCounter) == 0);
    for (round = 0; round < 5000 && progress() == dwHeld; ++round)
        sleep_ms(1);
    /* The loop above also ends when its time runs out, so this check is what decides. */
    CHECK(progress() > dwHeld);
    /* Set after the resume, since a held thread could not see it. The counter then leaves its loop
       and returns its stack size. */
    flag_set(&stopCounting, 1);
    CHECK(OSThread_WaitFor(hCounter, 5000, &dwStackKiB) == 0);
    CHECK(OSThread_Release(&hCounter) == 0);
    printf("suspension: held and resumed: ok; a thread given stack size 0 has %u KiB\n", (unsigned)dwStackKiB);
}

/* What a suspension does to the application's own blocking calls: all the
   rows of the table at once, each call in a thread of its own. */
enum After { kFailsWithEintr, kReturnsSecondsLeft, kGoesOn };

/* Far longer than the time the table is watched, which is under a second, so a call that is still
   blocked at the check has not run out by itself. */
#define CALL_SECONDS 10

/* poll, select, epoll_wait and read all wait on emptyPipe. Nothing may be written to it until the
   rows have been judged, or the byte would wake them all. */
static int emptyPipe[2], fullPipe[2], sockets[2], epollFd;
static sem_t timedSem, untimedSem;

static long call_usleep(void)
{
    /* Ten million microseconds is beyond the million that POSIX promises for usleep; glibc and
       musl both accept it. */
    return usleep(CALL_SECONDS * 1000000u);
}

static long call_nanosleep(void)
{
    struct timespec pause = {CALL_SECONDS, 0};
    return nanosleep(&pause, NULL);
}

static long call_clock_nanosleep(void)
{
    struct timespec pause = {CALL_SECONDS, 0};
    /* clock_nanosleep returns the error number and leaves errno alone. Moving it into errno and
       answering -1 lets behaves_as judge it like the others. */
    errno = clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, NULL);
    return errno == 0 ? 0 : -1;
}

static long call_poll(void)
{
    struct pollfd readable = {emptyPipe[0], POLLIN, 0};
    return poll(&readable, 1, CALL_SECONDS * 1000);
}

static long call_select(void)
{
    fd_set readable;
    struct timeval limit = {CALL_SECONDS, 0};
    FD_ZERO(&readable);
    FD_SET(emptyPipe[0], &readable);
    return select(emptyPipe[0] + 1, &readable, NULL, NULL, &limit);
}

static long call_epoll_wait(void)
{
    struct epoll_event event;
    return epoll_wait(epollFd, &event, 1, CALL_SECONDS * 1000);
}

static long call_sem_timedwait(void)
{
    struct timespec until;
    /* The limit of sem_timedwait is a point in time on CLOCK_REALTIME, not a length, so it must be
       worked out just before the call. */
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += CALL_SECONDS;
    return sem_timedwait(&timedSem, &until);
}

static long call_recv(void)
{
    char byte;
    return recv(sockets[0], &byte, 1, 0);
}

static long call_sleep(void)
{
    /* Interrupted, sleep gives the whole seconds left, such as 9 of 10, and not -1. That is why it
       has its own outcome in enum After. */
    return (long)sleep(CALL_SECONDS);
}

static long call_read(void)
{
    char byte;
    return read(emptyPipe[0], &byte, 1);
}

static long call_write(void)
{
    return write(fullPipe[1], "x", 1);
}

static long call_sem_wait(void)
{
    return sem_wait(&untimedSem);
}

static void let_read(void)
{
    CHECK(write(emptyPipe[1], "x", 1) == 1);
}

static void let_write(void)
{
    /* As large as the blocks that open_blockers filled the pipe with, so one read takes a whole
       block out and makes room for the waiting byte. */
    char block[4096];
    CHECK(read(fullPipe[0], block, sizeof block) > 0);
}

static void let_sem_wait(void)
{
    CHECK(sem_post(&untimedSem) == 0);
}

struct Call {
    const char *name;
    long (*call)(void);
    enum After after; /* as this C library does */
    /* Ends a call that goes on after the resume. NULL where the call is expected to return early,
       and for sem_timedwait, which suspension_table posts separately. */
    void (*let_through)(void);
    TOSHandle hThread;
    /* started and returned go through the atomic helpers. error and result are plain and may be
       relied on once returned is seen set. */
    int started, returned, error;
    long result;
};

static uint32_t make_call(void *pArgument)
{
    struct Call *call = pArgument;
    long result;
    flag_set(&call->started, 1);
    result = call->call();
    /* Saved at once, before another call can change errno. Both plain fields are written before
       the release store of returned, so the order here must stay. After a success, error holds
       whatever errno was before. */
    call->error = errno;
    call->result = result;
    flag_set(&call->returned, 1);
    return 0;
}

static void open_blockers(void)
{
    char block[4096] = {0};
    struct timeval limit = {CALL_SECONDS, 0};
    struct epoll_event watch;
    CHECK(pipe(emptyPipe) == 0 && pipe(fullPipe) == 0);
    /* Non-blocking while the pipe is filled, so that the loop ends with a failed write when it is
       full; a blocking write would hang here. */
    CHECK(fcntl(fullPipe[1], F_SETFL, O_NONBLOCK) == 0);
    while (write(fullPipe[1], block, sizeof block) > 0) {
    }
    /* Back to blocking, so that the write in call_write waits for room. F_SETFL leaves the access
       mode as it is. */
    CHECK(fcntl(fullPipe[1], F_SETFL, 0) == 0);
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) == 0);
    /* The time-out is what makes recv fail with EINTR: Linux does not restart a socket read that
       has one after a signal handler, though it may restart one without. */
    CHECK(setsockopt(sockets[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0);
    CHECK((epollFd = epoll_create1(0)) >= 0);
    memset(&watch, 0, sizeof watch);
    watch.events = EPOLLIN;
    CHECK(epoll_ctl(epollFd, EPOLL_CTL_ADD, emptyPipe[0], &watch) == 0);
    CHECK(sem_init(&timedSem, 0, 0) == 0 && sem_init(&untimedSem, 0, 0) == 0);
}

static const char *after_text(enum After after)
{
    return after == kFailsWithEintr ? "-1/EINTR, early" : after == kReturnsSecondsLeft ? "early, seconds left" : "goes on";
}

/* returned is looked at first, as result and error mean nothing before it is set. The default case
   is kGoesOn, where still being blocked is the right outcome. */
static int behaves_as(const struct Call *call, enum After after)
{
    switch (after) {
    case kFailsWithEintr:
        return flag_get(&call->returned) && call->result == -1 && call->error == EINTR;
    case kReturnsSecondsLeft:
        return flag_get(&call->returned) && call->result > 0 && call->result <= CALL_SECONDS;
    default:
        return !flag_get(&call->returned);
    }
}

#ifdef __GLIBC__
#define TIMED_SEM_AFTER kFailsWithEintr
#else
#define TIMED_SEM_AFTER kGoesOn /* musl restarts it */
#endif

static void suspension_table(void)
{
    /* The threads write into these elements, so the array must live until the last of them has
       been waited for at the end of this function. */
    struct Call calls[] = {
        {"usleep", call_usleep, kFailsWithEintr, NULL, NULL, 0, 0, 0, 0},
        {"nanosleep", call_nanosleep, kFailsWithEintr, NULL, NULL, 0, 0, 0, 0},
        {"clock_nanosleep", call_clock_nanosleep, kFailsWithEintr, NULL, NULL, 0, 0, 0, 0},
        {"poll", call_poll, kFailsWithEintr, NULL, NULL, 0, 0, 0, 0},
        {"select", call_select, kFailsWithEintr, NULL, NULL, 0, 0, 0, 0},
        {"epoll_wait", call_epoll_wait, kFailsWithEintr, NULL, NULL, 0, 0, 0, 0},
        {"sem_timedwait", call_sem_timedwait, TIMED_SEM_AFTER, NULL, NULL, 0, 0, 0, 0},
        {"recv with a time-out", call_recv, kFailsWithEintr, NULL, NULL, 0, 0, 0, 0},
        {"sleep", call_sleep, kReturnsSecondsLeft, NULL, NULL, 0, 0, 0, 0},
        {"read", call_read, kGoesOn, let_read, NULL, 0, 0, 0, 0},
        {"write", call_write, kGoesOn, let_write, NULL, 0, 0, 0, 0},
        {"sem_wait", call_sem_wait, kGoesOn, let_sem_wait, NULL, 0, 0, 0, 0},
    };
    enum { kCalls = sizeof calls / sizeof calls[0] };
    size_t i;
    int faults = 0;

    open_blockers();
    for (i = 0; i < kCalls; ++i) {
        TOSThreadParam param = {0, &calls[i], 0, 0, 0, make_call};
        CHECK(OSThread_Initial(&calls[i].hThread, &param) == 0 && OSThread_Start(calls[i].hThread) == 0);
    }
    for (i = 0; i < kCalls; ++i)
        CHECK(becomes_set(&calls[i].started));
    sleep_ms(200); /* blocked in the calls by now */
    for (i = 0; i < kCalls; ++i)
        CHECK(OSThread_Suspend(calls[i].hThread) == 0);
    sleep_ms(100);
    for (i = 0; i < kCalls; ++i)
        CHECK(!flag_get(&calls[i].returned)); /* held, whatever the call does next */
    for (i = 0; i < kCalls; ++i)
        CHECK(OSThread_Resume(calls[i].hThread) == 0);
    /* Time enough for the early calls to come back. With the 200 and 100 ms before, about 0.8 s of
       the 10 s has passed, so a call that goes on must still be blocked. */
    sleep_ms(500);
    for (i = 0; i < kCalls; ++i) {
        const struct Call *call = &calls[i];
        const int ok = behaves_as(call, call->after);
        printf("suspension table: %-22s %s%s\n", call->name, after_text(call->after), ok ? "" : ": NOT SO");
        if (!ok) {
            fprintf(stderr, "smoke: %s after the resume: %s, returned %ld, %s\n", call->name,
                    flag_get(&call->returned) ? "returned" : "still blocked", call->result, strerror(call->error));
            /* Faults are gathered rather than fatal, so the whole table is printed before the
               CHECK below ends the run. */
            faults = 1;
        }
    }
    CHECK(!faults);
    /* The calls that go on end as they would have. */
    for (i = 0; i < kCalls; ++i) {
        /* Let through only now, with all the rows judged. read and write then give 1 and sem_wait
           0, so a result of at least 0 shows that the call finished normally despite the
           suspension. */
        if (calls[i].let_through != NULL) {
            calls[i].let_through();
            CHECK(OSThread_WaitFor(calls[i].hThread, 5000, NULL) == 0 && calls[i].result >= 0);
        }
    }
    /* Where sem_timedwait already failed with EINTR, nobody takes this unit. */
    CHECK(sem_post(&timedSem) == 0); /* where sem_timedwait goes on */
    for (i = 0; i < kCalls; ++i) {
        /* Some of these threads were waited for in the loop above; waiting again for an ended
           thread must succeed as well. */
        CHECK(OSThread_WaitFor(calls[i].hThread, 5000, NULL) == 0);
        CHECK(OSThread_Release(&calls[i].hThread) == 0);
    }
}

/* ---- priority mapping ----------------------------------------------------- */

struct Scheduling {
    int policy;
    /* -1 when the query failed, which matches no expected value. */
    int priority;
};

/* The kernel's answer: musl's sched_getscheduler refuses with ENOSYS. */
static struct Scheduling kernel_view(pid_t tid)
{
    struct Scheduling seen;
    struct sched_param param;
    /* The raw answer would also carry the reset-on-fork flag if it were set, so comparing it for
       equality checks that the flag is absent too. */
    seen.policy = (int)syscall(SYS_sched_getscheduler, tid);
    seen.priority = syscall(SYS_sched_getparam, tid, &param) == 0 ? param.sched_priority : -1;
    return seen;
}

/* The threads library's answer, which glibc keeps a copy of. */
static struct Scheduling library_view(pthread_t thread)
{
    struct Scheduling seen = {-1, -1};
    struct sched_param param;
    if (pthread_getschedparam(thread, &seen.policy, &param) == 0)
        seen.priority = param.sched_priority;
    return seen;
}

/* A library thread that tells who it is, then waits for its end. */
struct Reporter {
    TOSHandle hStarted, hFinish;
    pid_t tid;
    pthread_t thread;
};

static uint32_t report_and_wait(void *pArgument)
{
    struct Reporter *reporter = pArgument;
    /* Both identities are stored before hStarted is set, because the test reads them as soon as
       its wait on that event succeeds. */
    reporter->thread = pthread_self();
    reporter->tid = (pid_t)syscall(SYS_gettid);
    (void)OSEvent_Set(reporter->hStarted);
    (void)OSEvent_WaitFor(reporter->hFinish, FOREVER);
    return 0;
}

/* The thread must still be blocked on hFinish when this is called: once it has ended, its tid no
   longer names it. */
static void expect_both_views(const struct Reporter *reporter, const char *after, uint32_t dwPriority,
                              struct Scheduling expected)
{
    struct Scheduling kernel = kernel_view(reporter->tid), library = library_view(reporter->thread);
    if (kernel.policy != expected.policy || kernel.priority != expected.priority ||
        library.policy != expected.policy || library.priority != expected.priority) {
        fprintf(stderr,
                "smoke: after %s %u the kernel has policy %d at %d, pthread_getschedparam %d at %d, not %d at %d\n",
                after, (unsigned)dwPriority, kernel.policy, kernel.priority, library.policy, library.priority,
                expected.policy, expected.priority);
        exit(1);
    }
}

static void *try_real_time(void *argument)
{
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = 1;
    *(long *)argument = syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &param);
    return NULL;
}

/* Tries it in a throwaway thread, since pid 0 in the system call means the calling thread: the
   main thread keeps its normal policy. rc is read after the join, so no flag is needed. */
static int real_time_allowed(void)
{
    pthread_t probe;
    long rc = -1;
    CHECK(pthread_create(&probe, NULL, try_real_time, &rc) == 0 && pthread_join(probe, NULL) == 0);
    return rc == 0;
}

static void priorities(void)
{
    /* 225 and 226 are neighbours on either side of the change from round robin at 84 to first in
       first out at 85. 255 must reach 99, the highest real-time priority Linux has. */
    static const struct {
        uint32_t dwPriority;
        struct Scheduling expected;
        int real_time;
    } cases[] = {
        {0, {SCHED_OTHER, 0}, 0},  {57, {SCHED_OTHER, 0}, 0},  {176, {SCHED_RR, 60}, 1},
        {225, {SCHED_RR, 84}, 1}, {226, {SCHED_FIFO, 85}, 1}, {255, {SCHED_FIFO, 99}, 1},
    };
    const int privileged = real_time_allowed();
    const size_t count = sizeof cases / sizeof cases[0];
    size_t i;
    if (!privileged)
        puts("priorities: no privilege for real-time scheduling: only the normal class is checked");
    /* The creator's own view read first: glibc then hands its copy on to
       the threads it starts, and a change made around the threads library
       would show. */
    CHECK(library_view(pthread_self()).policy >= 0);
    for (i = 0; i < count; ++i) {
        /* Started at this case's priority, then set to the next case's. */
        const size_t next = (i + 1) % count;
        struct Reporter reporter = {NULL, NULL, 0, 0};
        TOSThreadParam param = {0, &reporter, cases[i].dwPriority, 0, 0, report_and_wait};
        TOSHandle hThread;
        if (cases[i].real_time && !privileged)
            continue;
        CHECK(OSEvent_Initial(&reporter.hStarted, 0) == 0 && OSEvent_Initial(&reporter.hFinish, 0) == 0);
        CHECK(OSThread_Initial(&hThread, &param) == 0 && OSThread_Start(hThread) == 0);
        CHECK(OSEvent_WaitFor(reporter.hStarted, 5000) == 0);
        expect_both_views(&reporter, "Start at", cases[i].dwPriority, cases[i].expected);
        if (!cases[next].real_time || privileged) {
            CHECK(OSThread_SetPriority(hThread, cases[next].dwPriority) == 0);
            expect_both_views(&reporter, "SetPriority", cases[next].dwPriority, cases[next].expected);
        }
        CHECK(OSEvent_Set(reporter.hFinish) == 0);
        /* The thread uses both events, so they are released only after it has ended. */
        CHECK(OSThread_WaitFor(hThread, 5000, NULL) == 0 && OSThread_Release(&hThread) == 0);
        CHECK(OSEvent_Release(&reporter.hStarted) == 0 && OSEvent_Release(&reporter.hFinish) == 0);
    }
    puts("priorities: ok, the threads library's view and the kernel's alike");
}

/* ---- sections: a loan along a chain, and fork ----------------------------- */

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif
/* The kernel's, which musl's headers leave out. */
#define FUTEX_UNLOCK_PI_PRIVATE (7 | 128)

/* Field 18 of a thread's stat line: its priority now, below 0 for a
   real-time one. */
static int kernel_priority(long tid)
{
    char path[64], line[512];
    const char *field;
    int fd, ended;
    ssize_t length;
    snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    fd = open(path, O_RDONLY);
    /* The 1000 stands for no answer. It lies outside the priorities the kernel reports and is not
       negative, so the polling in loan_along_a_chain carries on after it. */
    if (fd < 0)
        return 1000;
    length = read(fd, line, sizeof line - 1);
    close(fd);
    if (length <= 0)
        return 1000;
    line[length] = '\0';
    /* The second field is the command name in parentheses, which may itself hold spaces or a
       closing parenthesis. The last one in the line ends it, and counting starts from there. */
    field = strrchr(line, ')');
    /* Each pass moves to the next space, the one before field ended + 1. It starts at the end of
       field 2, so 16 passes reach the space before field 18, where atoi reads. A line that is too
       short leaves NULL. */
    for (ended = 2; field != NULL && ended < 18; ++ended)
        field = strchr(field + 1, ' ');
    return field != NULL ? atoi(field + 1) : 1000;
}

struct Chain {
    /* The holder has the second section, the middle thread has the first and waits for the second,
       and the real-time waiter waits for the first. Its priority must pass through the middle
       thread to the holder. */
    TOSHandle hFirst, hSecond, hWake;
    long holderTid;
    int holding, waiting, refused;
};

/* Holds the second section until it is woken. */
static void *hold_second(void *argument)
{
    struct Chain *c = argument;
    CHECK(OSCriticalSection_Enter(c->hSecond) == 0);
    /* Stored before holding is set, so the main thread reads a valid tid once becomes_set returns. */
    c->holderTid = syscall(SYS_gettid);
    flag_set(&c->holding, 1);
    CHECK(OSSemaphore_Get(c->hWake, 10000) == 0);
    CHECK(OSCriticalSection_Leave(c->hSecond) == 0);
    return NULL;
}

/* Holds the first section while it waits for the second. */
static void *hold_first_wait_second(void *argument)
{
    struct Chain *c = argument;
    CHECK(OSCriticalSection_Enter(c->hFirst) == 0);
    /* Set while the first section is held but just before the wait for the second, so the thread
       may not be blocked yet; the polling in loan_along_a_chain allows for that. */
    flag_set(&c->waiting, 1);
    CHECK(OSCriticalSection_Enter(c->hSecond) == 0);
    CHECK(OSCriticalSection_Leave(c->hSecond) == 0 && OSCriticalSection_Leave(c->hFirst) == 0);
    return NULL;
}

/* First in first out with the reset-on-fork flag, as rtkit sets it. */
static void *wait_first_real_time(void *argument)
{
    struct Chain *c = argument;
    struct sched_param param = {0};
    param.sched_priority = 30;
    if (syscall(SYS_sched_setscheduler, 0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
        /* Without the privilege the thread leaves before touching a section. The flag ends the
           polling at once and makes the result not checked rather than failed. */
        flag_set(&c->refused, 1);
        return NULL;
    }
    CHECK(OSCriticalSection_Enter(c->hFirst) == 0);
    CHECK(OSCriticalSection_Leave(c->hFirst) == 0);
    return NULL;
}

static void loan_along_a_chain(void)
{
    struct Chain c = {0};
    pthread_t holder, middle, waiter;
    uint32_t word = 0;
    int round, priority = 1000;
    /* Unlocking a word this thread does not own fails on any kernel, but only one without these
       futexes answers ENOSYS. Other errors therefore mean that the test can run. */
    if (syscall(SYS_futex, &word, FUTEX_UNLOCK_PI_PRIVATE, 0, NULL, NULL, 0) != 0 && errno == ENOSYS) {
        puts("chain: skipped, the kernel has no priority-inheriting futexes here");
        return;
    }
    CHECK(OSCriticalSection_Initial(&c.hFirst) == 0 && OSCriticalSection_Initial(&c.hSecond) == 0);
    CHECK(OSSemaphore_Initial(&c.hWake, 0, 1) == 0);
    /* Each thread is started only when the one before has its section. In another order the middle
       thread could take the second section itself and no chain would form. */
    CHECK(pthread_create(&holder, NULL, hold_second, &c) == 0 && becomes_set(&c.holding));
    CHECK(pthread_create(&middle, NULL, hold_first_wait_second, &c) == 0 && becomes_set(&c.waiting));
    CHECK(pthread_create(&waiter, NULL, wait_first_real_time, &c) == 0);
    /* Polls until the holder shows a real-time priority, for at least five seconds if it never
       does. The last value read stays in priority for the verdict below. */
    for (round = 0; round < 5000 && !flag_get(&c.refused) && (priority = kernel_priority(c.holderTid)) >= 0; ++round)
        sleep_ms(1);
    /* Posted whatever the polling found, so that the chain undoes itself: the holder leaves, the
       middle thread gets the second section and leaves both, and the waiter gets the first. The
       joins depend on it. */
    CHECK(OSSemaphore_Post(c.hWake) == 0);
    CHECK(pthread_join(waiter, NULL) == 0 && pthread_join(middle, NULL) == 0 && pthread_join(holder, NULL) == 0);
    CHECK(OSCriticalSection_Release(&c.hFirst) == 0 && OSCriticalSection_Release(&c.hSecond) == 0);
    CHECK(OSSemaphore_Release(&c.hWake) == 0);
    if (flag_get(&c.refused)) {
        puts("chain: no privilege for real-time scheduling: not checked");
        return;
    }
    /* The stat line shows real-time priority p as -1 - p, so the waiter's 30 reads as -31. */
    if (priority != -31) {
        fprintf(stderr, "smoke: the holder at the end of the chain runs at %d, not at the waiter's -31\n", priority);
        exit(1);
    }
    puts("chain: ok");
}

/* The forking thread holds its sections in the child: it enters again,
   leaves every entry, and then holds the section no more (EPERM) while it
   is free (entered at once). */
static void sections_across_fork(void)
{
    TOSHandle hLock;
    int status = 0;
    pid_t child;
    CHECK(OSCriticalSection_Initial(&hLock) == 0);
    CHECK(OSCriticalSection_Enter(hLock) == 0 && OSCriticalSection_Enter(hLock) == 0);
    child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        /* The child inherits two entries and TryEnter makes three, so three leaves succeed and the
           fourth answers EPERM. The entry that follows must then succeed within its limit, which
           shows that the section was really freed. */
        int ok = OSCriticalSection_TryEnter(hLock) == 1 && OSCriticalSection_Leave(hLock) == 0 &&
                 OSCriticalSection_Leave(hLock) == 0 && OSCriticalSection_Leave(hLock) == 0 &&
                 OSCriticalSection_Leave(hLock) == EPERM && OSCriticalSection_EnterWithin(hLock, 100) == 0 &&
                 OSCriticalSection_Leave(hLock) == 0;
        /* _exit, so that the child does not run the parent's exit handlers or flush its copied
           output buffers. */
        _exit(ok ? 0 : 1);
    }
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    /* The child worked on its own copy of the memory, so the parent still has its two entries to
       leave. */
    CHECK(OSCriticalSection_Leave(hLock) == 0 && OSCriticalSection_Leave(hLock) == 0);
    CHECK(OSCriticalSection_Release(&hLock) == 0);
    puts("fork: ok");
}

/* ---- zone texts ---------------------------------------------------------------- */

static void zones(void)
{
    /* TZ counts west of Greenwich as positive, so the sign is turned: 28800 seconds east is 8
       hours and gives -08. Minutes and seconds appear only when needed: 3661 is 1 h 1 min 1 s, and
       -30 needs both fields. 89999 is 24:59:59. */
    static const struct {
        int32_t offset;
        const char *text;
    } cases[] = {
        {28800, "CST-08"},         {19800, "CST-05:30"}, {-16200, "CST+04:30"},     {0, "CST-00"},
        {3661, "CST-01:01:01"},    {-30, "CST+00:00:30"}, {89999, "CST-24:59:59"}, {-89999, "CST+24:59:59"},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const char *tz;
        CHECK(OSTime_SetTimeZone(cases[i].offset) == 0);
        tz = getenv("TZ");
        if (tz == NULL || strcmp(tz, cases[i].text) != 0 || OSTime_GetTimeZone() != cases[i].offset) {
            fprintf(stderr, "smoke: zone %ld: TZ %s, offset read back %ld\n", (long)cases[i].offset,
                    tz != NULL ? tz : "(unset)", (long)OSTime_GetTimeZone());
            exit(1);
        }
    }
    /* 90000 is 25 hours, one second past the largest offset in the table. It must be refused and
       TZ left alone, so the text expected here is that of the table's last row and changes with
       it. */
    CHECK(OSTime_SetTimeZone(90000) == -1 && strcmp(getenv("TZ"), "CST+24:59:59") == 0);
    puts("zones: ok");
}

/* ---- dlopen, in a process that has not loaded the library ----------------- */

static void loaded_by_dlopen(const char *loader, const char *library)
{
    const char *emulator = getenv("VANTRIX_EMULATOR");
    int status = 0;
    pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        /* When an emulator is named in the environment, the loader cannot be executed directly, so
           it becomes the emulator's first argument and the library the next. */
        if (emulator != NULL)
            execl(emulator, emulator, loader, library, (char *)NULL);
        else
            execl(loader, loader, library, (char *)NULL);
        /* Reached only when execl failed; the parent then sees a non-zero status and its check
           fails. */
        _exit(127);
    }
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* ---- an assertion report ---------------------------------------------------- */

static void assertion_report(void)
{
    /* Zero-filled and read to at most 1023 bytes, so the text stays terminated for strstr however
       it arrives. */
    char report[1024] = {0};
    size_t length = 0;
    ssize_t part;
    int out[2], status = 0;
    pid_t child;
    CHECK(pipe(out) == 0);
    child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        const struct rlimit noCore = {0, 0};
        TOSHandle hSem;
        (void)setrlimit(RLIMIT_CORE, &noCore); /* it aborts on purpose */
        (void)dup2(out[1], STDERR_FILENO);
        (void)OSSemaphore_Initial(&hSem, 2, 1); /* more units than its maximum */
        /* Reached if no assertion ended the child; the normal exit then fails the parent's test
           for SIGABRT. */
        _exit(0);
    }
    /* The parent's copy of the write end must be closed, or read would never report the end after
       the child has died. */
    close(out[1]);
    while (length < sizeof report - 1 && (part = read(out[0], report + length, sizeof report - 1 - length)) > 0)
        length += (size_t)part;
    close(out[0]);
    CHECK(waitpid(child, &status, 0) == child);
    /* The report must come with an abort and hold the failed condition, the source file, the
       function and at least one digit, as a line number would give. */
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGABRT || strstr(report, "dwInitCount <= dwMaxCount") == NULL ||
        strstr(report, "src/ossema.cpp") == NULL || strstr(report, "OSSemaphore_Initial") == NULL ||
        strpbrk(report, "0123456789") == NULL) {
        fprintf(stderr, "smoke: the assertion's report is wrong (status %#x): %s\n", status, report);
        exit(1);
    }
    printf("assertion report: %s", report);
}

int main(int argc, char **argv)
{
    alarm(RUN_LIMIT_SECONDS);
    /* Must come before the first output. Each finished line goes out at once even into a pipe or
       file, so the last one shows how far a run came before a signal ended it. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Paired with OSThread_KeyDestroy at the end, when the threads the tests created have been
       waited for. */
    OSThread_KeyCreate();
    families();
    cancellations();
    suspend_and_resume();
    suspension_table();
    priorities();
    loan_along_a_chain();
    sections_across_fork();
    zones();
    /* Exactly two arguments, the loader and the library; any other number counts as a static
       build. */
    if (argc == 3) {
        loaded_by_dlopen(argv[1], argv[2]);
        puts("dlopen: ok");
    } else {
        puts("dlopen: skipped, no shared library (a static build)");
    }
    assertion_report();
    CHECK(OSThread_KeyDestroy() == 0);
    puts("smoke: ok");
    return 0;
}
