/* Messages of 16 bytes from a sensor thread; an urgent one overtakes the rest. */
#include <stdio.h>
#include <vantrix.h>

typedef struct {
    uint32_t dwKind; /* 1 reading, 2 alarm, 3 end */
    uint32_t dwSequence;
    uint32_t dwValue;
    uint32_t dwSpare;
} TMessage;

static TOSHandle hQueue;

static uint32_t sense(void *pArgument)
{
    TMessage msg = {1, 0, 0, 0};
    (void)pArgument;
    for (msg.dwSequence = 1; msg.dwSequence <= 8; ++msg.dwSequence) {
        msg.dwValue = 20 + msg.dwSequence;
        if (OSMsgQueue_Send(hQueue, &msg) != 0)
            return 1; /* full: a send never waits */
    }
    msg.dwKind = 2;
    if (OSMsgQueue_SendUrgent(hQueue, &msg) != 0)
        return 1;
    msg.dwKind = 3;
    return OSMsgQueue_Send(hQueue, &msg) == 0 ? 0 : 1;
}

int main(void)
{
    TOSThreadParam param = {256 * 1024, NULL, 100, 0, 0, sense};
    TOSHandle hSensor;
    TMessage msg;
    uint32_t dwReadings = 0;
    if (OSMsgQueue_Initial(&hQueue, 16) != 0)
        return 1;
    OSThread_KeyCreate();
    if (OSThread_Initial(&hSensor, &param) != 0 || OSThread_Start(hSensor) != 0 ||
        OSThread_WaitFor(hSensor, 0xFFFFFFFF, NULL) != 0)
        return 1;
    /* Everything is queued now: the alarm comes first, the end last. */
    if (OSMsgQueue_GetElementCount(hQueue) != 10 || OSMsgQueue_Peek(hQueue, &msg) != 0 || msg.dwKind != 2)
        return 1;
    while (OSMsgQueue_Receive(hQueue, &msg, 100) == 0 && msg.dwKind != 3) {
        printf("kind %u, sequence %u, value %u\n", (unsigned)msg.dwKind, (unsigned)msg.dwSequence,
               (unsigned)msg.dwValue);
        dwReadings += msg.dwKind == 1;
    }
    OSThread_Release(&hSensor);
    OSMsgQueue_Release(&hQueue);
    OSThread_KeyDestroy();
    return dwReadings == 8 && msg.dwKind == 3 ? 0 : 1;
}
