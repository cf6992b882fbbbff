/* Log records of varying size, written and read in place in one ring buffer. */
#include <stdio.h>
#include <string.h>
#include <vantrix.h>

static const char *const kLines[] = {"boot", "sensor 1 ready", "sensor 2 ready", "sampling at 100 Hz"};
enum { kLineCount = sizeof kLines / sizeof kLines[0] };

static int log_line(TOSHandle hLog, const char *pText)
{
    uint32_t dwSize = (uint32_t)strlen(pText) + 1;
    char *pRecord = OSVarQueue_GetElementFromEmptyQueue(hLog, dwSize);
    if (pRecord == NULL)
        return -1; /* no room: the queue never waits */
    memcpy(pRecord, pText, dwSize);
    return OSVarQueue_PutElementToFilledQueue(hLog, pRecord);
}

int main(void)
{
    TOSVarQueueParam param = {256, 0, 0, 2};
    TOSHandle hLog;
    uint32_t dwSize, i;
    char *pRecord;
    if (OSVarQueue_Initial(&hLog, &param) != 0)
        return 1;
    for (i = 0; i < kLineCount; ++i)
        if (log_line(hLog, kLines[i]) != 0)
            return 1;
    /* 256 bytes hold these four records but not this much more. */
    if (OSVarQueue_GetElementFromEmptyQueue(hLog, 200) != NULL || OSVarQueue_GetFilledQueueCount(hLog) != 4)
        return 1;
    for (i = 0; (pRecord = OSVarQueue_GetElementFromFilledQueue(hLog, &dwSize)) != NULL; ++i) {
        if (i >= kLineCount || strcmp(pRecord, kLines[i]) != 0 || dwSize != strlen(pRecord) + 1)
            return 1;
        printf("%u bytes: %s\n", (unsigned)dwSize, pRecord);
        OSVarQueue_PutElementToEmptyQueue(hLog, pRecord);
    }
    if (i != kLineCount || OSVarQueue_GetFilledQueueCount(hLog) != 0)
        return 1;
    /* A clear starts again from the start of the buffer: now 200 bytes fit. */
    OSVarQueue_ClearElements(hLog);
    if (OSVarQueue_GetElementFromEmptyQueue(hLog, 200) == NULL)
        return 1;
    OSVarQueue_Release(&hLog);
    return 0;
}
