/* A named worker, as top and gdb show it, stopped with a grace of its own. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <vantrix.h>

static uint32_t dwComm; /* the worker's name was read: 1 when it matched */

static uint32_t sample_forever(void *pArgument)
{
    char szComm[32] = "";
    FILE *pFile = fopen("/proc/thread-self/comm", "r");
    (void)pArgument;
    if (pFile != NULL) {
        if (fgets(szComm, sizeof szComm, pFile) != NULL && strcmp(szComm, "sampler-left-ch\n") == 0)
            __atomic_store_n(&dwComm, 1, __ATOMIC_RELEASE);
        fclose(pFile);
    }
    for (;;)
        OSThread_Sleep(1); /* a cancellation point */
    return 0;
}

int main(void)
{
    TOSThreadParam worker = {256 * 1024, NULL, 100, 0, 0, sample_forever};
    TOSHandle hWorker;
    uint32_t dwStart;
    OSThread_KeyCreate();
    if (OSThread_Initial(&hWorker, &worker) != 0)
        return 1;
    /* Cut to the 15 bytes that the kernel keeps: "sampler-left-ch". */
    if (OSThread_SetName(hWorker, "sampler-left-channel") != 0 || OSThread_Start(hWorker) != 0)
        return 1;
    while (__atomic_load_n(&dwComm, __ATOMIC_ACQUIRE) == 0)
        OSThread_Sleep(1);
    dwStart = OSTime_GetTickCount();
    /* It never ends by itself: cancelled after 20 ms rather than a second. */
    if (OSThread_TerminateWithin(hWorker, 20) != 0 || OSThread_WaitFor(hWorker, 5000, NULL) != 0 ||
        OSTime_GetTickCount() - dwStart < 20)
        return 1;
    puts("sampler-left-ch named, then terminated after a 20 ms grace");
    OSThread_Release(&hWorker);
    OSThread_KeyDestroy();
    return 0;
}
