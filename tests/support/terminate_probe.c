/*
 * Terminate and Release of a running thread, in a process that needs
 * nothing but the C library and libvantrix, so that it runs in a root that
 * holds those alone. Prints one line of results for the test to compare:
 * "terminate <rc> runs_on <0|1> wait <rc> code <exit code or 99> release <rc> handle_kept <0|1>
 * released_ran_on <0|1> release_after_end <rc>".
 */
#include <vantrix.h>

#include <stdio.h>
#include <time.h>

static int g_finish;
static unsigned g_count;

static void nap(long ms)
{
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, NULL);
}

static unsigned count_now(void)
{
    return __atomic_load_n(&g_count, __ATOMIC_ACQUIRE);
}

static int counts_on(void)
{
    const unsigned before = count_now();
    for (int i = 0; i < 500 && count_now() < before + 3; ++i)
        nap(1);
    return count_now() >= before + 3;
}

static uint32_t count_until_told(void *pArgument)
{
    (void)pArgument;
    while (!__atomic_load_n(&g_finish, __ATOMIC_ACQUIRE)) {
        __atomic_add_fetch(&g_count, 1, __ATOMIC_RELEASE);
        nap(1); /* a cancellation point */
    }
    return 5;
}

int main(void)
{
    OSThread_KeyCreate();
    TOSThreadParam param = {0};
    param.pfnEntry = count_until_told;
    TOSHandle thread = NULL;
    if (OSThread_Initial(&thread, &param) != 0 || OSThread_Start(thread) != 0 || !counts_on())
        return 2;
    const int terminated = OSThread_Terminate(thread);
    const int runs_on = counts_on();
    __atomic_store_n(&g_finish, 1, __ATOMIC_RELEASE);
    uint32_t code = 99;
    const int waited = OSThread_WaitFor(thread, 5000, &code);

    __atomic_store_n(&g_finish, 0, __ATOMIC_RELEASE);
    if (OSThread_Start(thread) != 0 || !counts_on())
        return 3;
    const int released = OSThread_Release(&thread);
    const int handle_kept = thread != NULL;
    const int released_ran_on = counts_on();
    __atomic_store_n(&g_finish, 1, __ATOMIC_RELEASE);
    /* A refused Release leaves the handle to release once the thread ends. */
    if (thread != NULL)
        (void)OSThread_WaitFor(thread, 5000, NULL);
    const int released_after_end = OSThread_Release(&thread);
    nap(100);
    printf("terminate %d runs_on %d wait %d code %u release %d handle_kept %d released_ran_on %d "
           "release_after_end %d\n",
           terminated, runs_on, waited, (unsigned)code, released, handle_kept, released_ran_on, released_after_end);
    (void)OSThread_KeyDestroy();
    return 0;
}
