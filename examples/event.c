/* A worker that sleeps on an event until there is a job, and answers on another. */
#include <stdio.h>
#include <vantrix.h>

static TOSHandle hJob, hDone;
static uint32_t dwJob, dwAnswer;

static uint32_t work(void *pArgument)
{
    uint32_t dwJobs = 0;
    (void)pArgument;
    /* A job of 0 ends the worker; a second without a job ends it too. */
    while (OSEvent_WaitFor(hJob, 1000) == 0 && dwJob != 0) {
        dwAnswer = dwJob * dwJob;
        ++dwJobs;
        OSEvent_Set(hDone);
    }
    return dwJobs;
}

int main(void)
{
    TOSThreadParam param = {256 * 1024, NULL, 100, 0, 0, work};
    TOSHandle hWorker;
    uint32_t dwNumber;
    if (OSEvent_Initial(&hJob, 0) != 0 || OSEvent_Initial(&hDone, 0) != 0)
        return 1;
    OSThread_KeyCreate();
    if (OSThread_Initial(&hWorker, &param) != 0 || OSThread_Start(hWorker) != 0)
        return 1;
    for (dwNumber = 1; dwNumber <= 5; ++dwNumber) {
        dwJob = dwNumber;
        OSEvent_Set(hJob);
        /* The event's wait orders the worker's answer before this read. */
        if (OSEvent_WaitFor(hDone, 1000) != 0 || dwAnswer != dwNumber * dwNumber)
            return 1;
        printf("%u squared is %u\n", (unsigned)dwNumber, (unsigned)dwAnswer);
    }
    dwJob = 0;
    OSEvent_Set(hJob);
    if (OSThread_WaitFor(hWorker, 0xFFFFFFFF, NULL) != 0)
        return 1;
    /* Nothing set it since the last wait: the event reset itself. */
    if (OSEvent_Reset(hDone) != -1)
        return 1;
    OSThread_Release(&hWorker);
    OSEvent_Release(&hJob);
    OSEvent_Release(&hDone);
    OSThread_KeyDestroy();
    return 0;
}
