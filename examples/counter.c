/* A counter that four threads raise at once, guarded by a critical section. */
#include <stdio.h>
#include <vantrix.h>

enum { kThreads = 4, kSteps = 20000 };

static TOSHandle hLock;
static uint32_t dwTotal;

static void add_one(void)
{
    OSCriticalSection_Enter(hLock);
    ++dwTotal;
    OSCriticalSection_Leave(hLock);
}

static uint32_t count(void *pArgument)
{
    uint32_t i;
    (void)pArgument;
    for (i = 0; i < kSteps; ++i) {
        /* The holder may enter again: add_one nests inside this entry. */
        OSCriticalSection_Enter(hLock);
        add_one();
        OSCriticalSection_Leave(hLock);
    }
    return 0;
}

int main(void)
{
    TOSThreadParam param = {256 * 1024, NULL, 100, 0, 0, count};
    TOSHandle ahThread[kThreads];
    int i;
    if (OSCriticalSection_Initial(&hLock) != 0)
        return 1;
    OSThread_KeyCreate();
    for (i = 0; i < kThreads; ++i)
        if (OSThread_Initial(&ahThread[i], &param) != 0 || OSThread_Start(ahThread[i]) != 0)
            return 1;
    for (i = 0; i < kThreads; ++i) {
        (void)OSThread_WaitFor(ahThread[i], 0xFFFFFFFF, NULL);
        OSThread_Release(&ahThread[i]);
    }
    /* Free again: TryEnter takes it at once (and needs its own Leave). */
    if (OSCriticalSection_TryEnter(hLock) != 1 || OSCriticalSection_Leave(hLock) != 0)
        return 1;
    printf("total %u of %u\n", (unsigned)dwTotal, (unsigned)(kThreads * kSteps));
    OSCriticalSection_Release(&hLock);
    OSThread_KeyDestroy();
    return dwTotal == kThreads * kSteps ? 0 : 1;
}
