/* Sample buffers handed by address from a producer to a consumer, never copied. */
#include <stdio.h>
#include <vantrix.h>

/* A producer thread fills buffers with its round number while main checks and sums them, and four
   buffers circulate through an empty and a filled queue. Whichever side gets a buffer has it to
   itself until it puts it in the other queue, so the samples need no lock. The pool is set up
   before the producer starts and released after it has ended. */
enum { kBuffers = 4, kSamples = 16, kRounds = 50 };

static TOSHandle hPool;

static uint32_t fill(void *pArgument)
{
    uint32_t dwRound, i;
    (void)pArgument;
    for (dwRound = 1; dwRound <= kRounds; ++dwRound) {
        /* Waits while all buffers are with the consumer. */
        uint32_t *pdwSamples = OSConstQueue_GetElementFromEmptyQueue(hPool, 1000);
        if (pdwSamples == NULL)
            return 1;
        for (i = 0; i < kSamples; ++i)
            pdwSamples[i] = dwRound;
        OSConstQueue_PutElementToFilledQueue(hPool, pdwSamples);
    }
    return 0;
}

int main(void)
{
    TOSConstQueueParam queue = {kBuffers, kSamples * sizeof(uint32_t), 4, NULL, 0};
    TOSThreadParam param = {256 * 1024, NULL, 100, 0, 0, fill};
    TOSHandle hProducer;
    uint32_t dwRound, dwSum = 0;
    if (OSConstQueue_Initial(&hPool, &queue) != 0)
        return 1;
    OSThread_KeyCreate();
    if (OSThread_Initial(&hProducer, &param) != 0 || OSThread_Start(hProducer) != 0)
        return 1;
    for (dwRound = 1; dwRound <= kRounds; ++dwRound) {
        uint32_t *pdwSamples = OSConstQueue_GetElementFromFilledQueue(hPool, 1000);
        /* Elements are aligned as asked: 2^4 bytes. */
        if (pdwSamples == NULL || (uintptr_t)pdwSamples % 16 != 0 || pdwSamples[kSamples - 1] != dwRound)
            return 1;
        dwSum += pdwSamples[0];
        OSConstQueue_PutElementToEmptyQueue(hPool, pdwSamples);
    }
    /* Once the producer has ended nothing more can arrive, so a get with no wait must find the
       filled queue empty. */
    if (OSThread_WaitFor(hProducer, 0xFFFFFFFF, NULL) != 0 ||
        OSConstQueue_GetElementFromFilledQueue(hPool, 0) != NULL)
        return 1;
    printf("%u buffers of %u samples, sum of first samples %u\n", (unsigned)kRounds, (unsigned)kSamples,
           (unsigned)dwSum);
    OSThread_Release(&hProducer);
    OSConstQueue_Release(&hPool);
    OSThread_KeyDestroy();
    /* Each round number is added once: 50 * 51 / 2 = 1275. */
    return dwSum == kRounds * (kRounds + 1) / 2 ? 0 : 1;
}
