/* A sampling loop of 10 ms that keeps its period from the start, and a delay. */
#include <stdio.h>
#include <vantrix.h>

#define PERIOD_MS 10u
#define PERIODS 100u

int main(void)
{
    uint32_t dwStart = OSTime_GetTickCount(), dwWake = dwStart, dwOverruns = 0, i;
    for (i = 0; i < PERIODS; ++i) {
        if (OSThread_SleepUntil(&dwWake, PERIOD_MS) != 0)
            ++dwOverruns; /* late: the next call catches up at once */
        /* sample() would run here */
    }
    /* No drift: the wakes are exactly PERIODS periods on, whatever came between. */
    if (dwWake - dwStart != PERIODS * PERIOD_MS || OSTime_GetTickCount() - dwStart < PERIODS * PERIOD_MS)
        return 1;
    dwStart = OSTime_GetTickCount();
    if (OSThread_Sleep(50) != 0 || OSTime_GetTickCount() - dwStart < 50)
        return 1;
    printf("%u periods of %u ms, %u overruns\n", (unsigned)PERIODS, (unsigned)PERIOD_MS, (unsigned)dwOverruns);
    return 0;
}
