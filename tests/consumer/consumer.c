/*
 * Uses the installed library the way an application does: <vantrix.h> and
 * -lvantrix from the installed tree, nothing of the build tree. Exits 0 and
 * prints "consumer: ok" when every call answers as documented.
 */
#include <vantrix.h>

#include <stdint.h>
#include <stdio.h>

#ifdef CONSUMER_WITH_TOOLCHAIN_FILE
#include <time.h>
/* The array size is 1 when time_t has at least 8 bytes and -1 otherwise. C refuses a negative
   size, so a narrower time_t stops the compile. */
typedef char time_t_holds_past_2038[sizeof(time_t) >= 8 ? 1 : -1];
#endif

static int failures;

/* Counts a failure and carries on, so one run reports each check that failed. */
static void expect(int condition, const char *what)
{
    if (!condition) {
        printf("consumer: %s failed\n", what);
        ++failures;
    }
}

int main(void)
{
    TOSHandle lock = NULL, items = NULL, done = NULL, flags = NULL;
    uint32_t seen = 0;
    void *raw = NULL, *aligned = NULL;

    expect(OSCriticalSection_Initial(&lock) == 0, "OSCriticalSection_Initial");
    expect(OSCriticalSection_Enter(lock) == 0, "OSCriticalSection_Enter");
    expect(OSCriticalSection_TryEnter(lock) == 1, "OSCriticalSection_TryEnter by the holder");
    /* The holder's TryEnter added a second entry, so two leaves are needed before the lock is free
       for the later EnterWithin. */
    expect(OSCriticalSection_Leave(lock) == 0 && OSCriticalSection_Leave(lock) == 0,
           "OSCriticalSection_Leave");

    expect(OSSemaphore_Initial(&items, 0, 2) == 0, "OSSemaphore_Initial");
    expect(OSSemaphore_Post(items) == 0, "OSSemaphore_Post");
    expect(OSSemaphore_Get(items, 0) == 0, "OSSemaphore_Get of a posted count");
    /* The Get above took the only count, so this one finds none for its 10 ms. */
    expect(OSSemaphore_Get(items, 10) == -1, "OSSemaphore_Get timing out");

    expect(OSEvent_Initial(&done, 0) == 0, "OSEvent_Initial");
    expect(OSEvent_Set(done) == 0 && OSEvent_WaitFor(done, 0) == 0, "OSEvent_Set, OSEvent_WaitFor");
    /* The successful wait took the set state with it; nobody called OSEvent_Reset. */
    expect(OSEvent_WaitFor(done, 0) == -1, "OSEvent_WaitFor after the reset");

    /* The last argument is an exponent: 6 asks for 1 << 6 = 64 bytes, so the low six bits, mask
       63, must be clear. */
    expect(OSMem_Initial(&raw, &aligned, 100, 6) == 0, "OSMem_Initial");
    expect(((uintptr_t)aligned & 63) == 0, "OSMem_Initial alignment");
    /* Release takes the raw pointer, the one malloc gave; aligned points into the same block and
       is dead after this. */
    expect(OSMem_Release(&raw) == 0 && raw == NULL, "OSMem_Release");

    /* Calls of 1.1, bound under VANTRIX_1.1, beside those of 1.0. */
    expect(OSLibrary_GetVersion() == VANTRIX_VERSION, "OSLibrary_GetVersion as the installed header says");
    expect(OSCriticalSection_EnterWithin(lock, 10) == 0 && OSCriticalSection_Leave(lock) == 0,
           "OSCriticalSection_EnterWithin of a free lock");
    expect(OSThread_Sleep(1) == 0, "OSThread_Sleep");

    /* Calls of 1.2, bound under VANTRIX_1.2. */
    expect(OSSemaphore_GetCount(items) == 0, "OSSemaphore_GetCount");
    expect(OSEventFlags_Initial(&flags) == 0, "OSEventFlags_Initial");
    /* 5 is bits 0 and 2. The wait for bit 2 reports both in seen but takes only its own, which
       leaves the 1 read next. */
    expect(OSEventFlags_Set(flags, 5) == 5 && OSEventFlags_WaitFor(flags, 4, 0, 0, &seen) == 0 && seen == 5,
           "OSEventFlags_Set, OSEventFlags_WaitFor");
    expect(OSEventFlags_Get(flags) == 1 && OSEventFlags_Clear(flags, 1) == 1, "OSEventFlags_Get, OSEventFlags_Clear");
    expect(OSEventFlags_Release(&flags) == 0 && flags == NULL, "OSEventFlags_Release");
    OSLibrary_SetStartLine(1);

    expect(OSEvent_Release(&done) == 0 && done == NULL, "OSEvent_Release");
    expect(OSSemaphore_Release(&items) == 0 && items == NULL, "OSSemaphore_Release");
    expect(OSCriticalSection_Release(&lock) == 0 && lock == NULL, "OSCriticalSection_Release");

    printf("consumer: %s\n", failures ? "FAILED" : "ok");
    /* Not the count itself: an exit status keeps eight bits, so 256 failures would read as 0. */
    return failures != 0;
}
