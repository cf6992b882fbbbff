/* Start two workers; hold one, then let it end with its code; terminate the other. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <time.h>
#include <vantrix.h>

static TOSHandle hStop;
static uint32_t dwProgress; /* the counter's steps, in atomic loads and adds */

static void sleep_ms(long ms)
{
    struct timespec pause = {ms / 1000, ms % 1000 * 1000000L};
    (void)nanosleep(&pause, NULL);
}

static uint32_t count_until_stopped(void *pArgument)
{
    (void)pArgument;
    while (OSEvent_Reset(hStop) != 0) {
        sleep_ms(5);
        __atomic_fetch_add(&dwProgress, 1, __ATOMIC_RELEASE);
    }
    sleep_ms(50); /* a last flush before the end */
    return 7;
}

/* Stuck in its own code, not in a library wait: cancelled in nanosleep. */
static uint32_t hang(void *pArgument)
{
    while (pArgument == NULL)
        sleep_ms(10);
    return 0;
}

int main(void)
{
    TOSThreadParam counter = {256 * 1024, NULL, 100, 0, 0, count_until_stopped};
    TOSThreadParam stuck = {256 * 1024, NULL, 100, 0, 0, hang};
    TOSHandle hCounter, hStuck;
    uint32_t dwHeld, dwCode = 0;
    OSThread_KeyCreate();
    if (OSEvent_Initial(&hStop, 0) != 0 || OSThread_Initial(&hCounter, &counter) != 0 ||
        OSThread_Initial(&hStuck, &stuck) != 0 || OSThread_Start(hCounter) != 0 || OSThread_Start(hStuck) != 0)
        return 1;
    sleep_ms(100);
    if (OSThread_Suspend(hCounter) != 0)
        return 1;
    sleep_ms(200); /* the hold begins as the thread takes the signal */
    dwHeld = __atomic_load_n(&dwProgress, __ATOMIC_ACQUIRE);
    sleep_ms(200);
    if (__atomic_load_n(&dwProgress, __ATOMIC_ACQUIRE) != dwHeld || OSThread_Resume(hCounter) != 0)
        return 1;
    OSEvent_Set(hStop);
    if (OSThread_WaitFor(hCounter, 5000, &dwCode) != 0 || dwCode != 7)
        return 1;
    /* A look that does not wait; then a grace second, and the cancel. */
    if (OSThread_WaitFor(hStuck, 0, NULL) != -1 || OSThread_Terminate(hStuck) != 0 ||
        OSThread_WaitFor(hStuck, 5000, NULL) != 0)
        return 1;
    printf("counter ended with exit code %u; the stuck one was terminated\n", (unsigned)dwCode);
    OSThread_Release(&hCounter);
    OSThread_Release(&hStuck);
    OSThread_KeyDestroy();
    return OSEvent_Release(&hStop);
}
