/* A worker on a stack of its own, a static array as on a small device, run
   twice on the same memory. */
#include <stdio.h>
#include <vantrix.h>

/* 32 KiB for the worker above what the threads library keeps at the top. */
#define USABLE (32u * 1024u)
#define STACK_BYTES (USABLE + 128u * 1024u) /* PTHREAD_STACK_MIN is at most 128 KiB on the targets */

static unsigned char abStack[STACK_BYTES] __attribute__((aligned(16)));

static uint32_t work(void *pArgument)
{
    unsigned char abLocal[1024];
    uint32_t i, dwSum = 0;
    for (i = 0; i < sizeof abLocal; ++i)
        abLocal[i] = (unsigned char)i;
    for (i = 0; i < sizeof abLocal; ++i)
        dwSum += abLocal[i];
    /* The worker's locals lie in abStack. */
    if ((unsigned char *)abLocal < abStack || (unsigned char *)abLocal >= abStack + sizeof abStack)
        return 0;
    return dwSum + *(const uint32_t *)pArgument;
}

int main(void)
{
    uint32_t dwBase = 1, dwExitCode = 0, dwRun;
    TOSThreadParam param = {0, &dwBase, 100, 0, 0, work};
    TOSHandle hWorker;
    OSThread_KeyCreate();
    if (OSThread_Initial(&hWorker, &param) != 0)
        return 1;
    if (OSThread_SetStack(hWorker, abStack, (uint32_t)sizeof abStack) != 0)
        return 1;
    for (dwRun = 0; dwRun < 2; ++dwRun) {
        /* The second Start waits for the first run to have left the memory. */
        if (OSThread_Start(hWorker) != 0 || OSThread_WaitFor(hWorker, 0xFFFFFFFF, &dwExitCode) != 0)
            return 1;
        if (dwExitCode != 4u * (255u * 256u / 2u) + 1u) /* four rounds of 0..255, and the argument */
            return 1;
    }
    OSThread_Release(&hWorker); /* abStack is free for other use from here */
    OSThread_KeyDestroy();
    printf("two runs on a %u-byte stack of our own, exit code %u\n", (unsigned)sizeof abStack, (unsigned)dwExitCode);
    return 0;
}
