/* A producer and a consumer on a four-slot ring: one semaphore counts the
   free slots, the other the filled ones. */
#include <stdio.h>
#include <vantrix.h>

enum { kSlots = 4, kItems = 200 };

static TOSHandle hFree, hFilled;
static uint32_t adwRing[kSlots];

static uint32_t produce(void *pArgument)
{
    uint32_t i;
    (void)pArgument;
    for (i = 1; i <= kItems; ++i) {
        if (OSSemaphore_Get(hFree, 0xFFFFFFFF) != 0)
            return 1;
        adwRing[i % kSlots] = i;
        OSSemaphore_Post(hFilled);
    }
    return 0;
}

int main(void)
{
    TOSThreadParam param = {256 * 1024, NULL, 100, 0, 0, produce};
    TOSHandle hProducer;
    uint32_t i, dwSum = 0;
    if (OSSemaphore_Initial(&hFree, kSlots, kSlots) != 0 || OSSemaphore_Initial(&hFilled, 0, kSlots) != 0)
        return 1;
    OSThread_KeyCreate();
    if (OSThread_Initial(&hProducer, &param) != 0 || OSThread_Start(hProducer) != 0)
        return 1;
    for (i = 1; i <= kItems; ++i) {
        if (OSSemaphore_Get(hFilled, 1000) != 0)
            return 1;
        dwSum += adwRing[i % kSlots];
        OSSemaphore_Post(hFree);
    }
    /* Nothing more comes: a bounded wait gives up with -1. */
    if (OSSemaphore_Get(hFilled, 20) != -1)
        return 1;
    if (OSThread_WaitFor(hProducer, 0xFFFFFFFF, NULL) != 0)
        return 1;
    printf("sum %u of %u items\n", (unsigned)dwSum, (unsigned)kItems);
    OSThread_Release(&hProducer);
    OSSemaphore_Release(&hFree);
    OSSemaphore_Release(&hFilled);
    OSThread_KeyDestroy();
    return dwSum == kItems * (kItems + 1) / 2 ? 0 : 1;
}
