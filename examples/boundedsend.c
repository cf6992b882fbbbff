/* A producer that waits for room instead of retrying: the consumer is slower. */
#include <stdio.h>
#include <vantrix.h>

/* Numbered messages go from main to a consumer thread through a queue of four. The consumer sleeps
   2 ms after each one, so the queue fills and the sends have to wait. The consumer's return value
   reaches main through the final wait and decides the result. */
#define MESSAGES 50u

static TOSHandle hQueue;

static uint32_t consume(void *pArgument)
{
    uint8_t abMsg[16];
    uint32_t dwExpected = 0;
    (void)pArgument;
    while (dwExpected < MESSAGES) {
        /* One byte is enough to check the order, as the numbers stop at 49. A lost, repeated or
           late message ends the thread with 1. */
        if (OSMsgQueue_Receive(hQueue, abMsg, 5000) != 0 || abMsg[0] != (uint8_t)dwExpected)
            return 1;
        ++dwExpected;
        OSThread_Sleep(2);
    }
    return 0;
}

int main(void)
{
    TOSThreadParam consumer = {256 * 1024, NULL, 100, 0, 0, consume};
    TOSHandle hConsumer;
    uint8_t abMsg[16] = {0};
    uint32_t i, dwCode = 1;
    OSThread_KeyCreate();
    if (OSMsgQueue_Initial(&hQueue, 4) != 0 || OSThread_Initial(&hConsumer, &consumer) != 0 ||
        OSThread_Start(hConsumer) != 0)
        return 1;
    for (i = 0; i < MESSAGES; ++i) {
        abMsg[0] = (uint8_t)i;
        if (OSMsgQueue_SendWithin(hQueue, abMsg, 5000) != 0)
            return 1; /* still full after 5 s: the consumer is stuck */
    }
    if (OSThread_WaitFor(hConsumer, 10000, &dwCode) != 0 || dwCode != 0)
        return 1;
    printf("%u messages through a queue of 4, none refused\n", (unsigned)MESSAGES);
    OSThread_Release(&hConsumer);
    OSThread_KeyDestroy();
    return OSMsgQueue_Release(&hQueue);
}
