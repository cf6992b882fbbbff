/* Three workers wait for one start flag, which a single Set gives to them
   all; the main thread waits until all three have set their done flags. */
#include <stdio.h>
#include <vantrix.h>

enum { START = 1u << 0, DONE_FIRST = 1u << 1, WORKERS = 3 };
#define DONE_ALL (((1u << WORKERS) - 1u) * DONE_FIRST)

static TOSHandle hFlags;
static uint32_t adwResult[WORKERS];

static uint32_t work(void *pArgument)
{
    uint32_t dwIndex = (uint32_t)(uintptr_t)pArgument;
    /* Kept set, so that every worker passes, however late it comes. */
    if (OSEventFlags_WaitFor(hFlags, START, VANTRIX_FLAGS_NO_CLEAR, 1000, NULL) != 0)
        return 1;
    adwResult[dwIndex] = (dwIndex + 1) * 100;
    OSEventFlags_Set(hFlags, DONE_FIRST << dwIndex);
    return 0;
}

int main(void)
{
    TOSHandle ahWorker[WORKERS];
    uint32_t dwIndex, dwSeen = 0;
    if (OSEventFlags_Initial(&hFlags) != 0)
        return 1;
    OSThread_KeyCreate();
    OSLibrary_SetStartLine(0); /* this program's output is its results alone */
    for (dwIndex = 0; dwIndex < WORKERS; ++dwIndex) {
        TOSThreadParam param = {256 * 1024, (void *)(uintptr_t)dwIndex, 100, 0, 0, work};
        if (OSThread_Initial(&ahWorker[dwIndex], &param) != 0 || OSThread_Start(ahWorker[dwIndex]) != 0)
            return 1;
    }
    OSEventFlags_Set(hFlags, START);
    /* All three done flags, cleared by the wait; the start flag stays. */
    if (OSEventFlags_WaitFor(hFlags, DONE_ALL, VANTRIX_FLAGS_ALL, 5000, &dwSeen) != 0)
        return 1;
    if ((dwSeen & DONE_ALL) != DONE_ALL || OSEventFlags_Get(hFlags) != START)
        return 1;
    for (dwIndex = 0; dwIndex < WORKERS; ++dwIndex) {
        if (OSThread_WaitFor(ahWorker[dwIndex], 0xFFFFFFFF, NULL) != 0 || adwResult[dwIndex] != (dwIndex + 1) * 100)
            return 1;
        printf("worker %u: %u\n", (unsigned)dwIndex, (unsigned)adwResult[dwIndex]);
        OSThread_Release(&ahWorker[dwIndex]);
    }
    /* Clear returns the flags before; a poll for a done flag now fails. */
    if (OSEventFlags_Clear(hFlags, START) != START || OSEventFlags_WaitFor(hFlags, DONE_FIRST, 0, 0, NULL) != -1)
        return 1;
    OSEventFlags_Release(&hFlags);
    OSThread_KeyDestroy();
    return 0;
}
