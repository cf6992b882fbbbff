/* A watchdog kicked every 20 ms by a periodic timer, and a request time-out:
   a one-shot timer that fires only if the answer does not come first. */
#include <stdio.h>
#include <vantrix.h>

#define KICK_MS 20u
#define KICKS 10u

static TOSHandle hKicked, hTimedOut;
static volatile uint32_t dwKicks;

static void kick(void *pArgument)
{
    (void)pArgument;
    ++dwKicks; /* the device's watchdog would be written here */
    if (dwKicks == KICKS)
        OSEvent_Set(hKicked);
}

static void time_out(void *pArgument)
{
    (void)pArgument;
    OSEvent_Set(hTimedOut);
}

int main(void)
{
    TOSHandle hWatchdog, hRequest;
    uint32_t dwStart;
    if (OSEvent_Initial(&hKicked, 0) != 0 || OSEvent_Initial(&hTimedOut, 0) != 0)
        return 1;
    if (OSTimer_Initial(&hWatchdog, kick, NULL, 1) != 0 || OSTimer_Initial(&hRequest, time_out, NULL, 0) != 0)
        return 1;
    dwStart = OSTime_GetTickCount();
    OSTimer_Start(hWatchdog, KICK_MS);
    if (OSEvent_WaitFor(hKicked, 5000) != 0)
        return 1;
    /* Ten kicks take ten periods from the Start: the calls keep its grid. */
    if (OSTime_GetTickCount() - dwStart < KICKS * KICK_MS)
        return 1;
    OSTimer_Stop(hWatchdog); /* no kick runs from here on */

    /* The answer comes in time: the request's timer is stopped unfired. */
    OSTimer_Start(hRequest, 200);
    OSThread_Sleep(10); /* the answer */
    OSTimer_Stop(hRequest);
    if (OSEvent_WaitFor(hTimedOut, 300) == 0)
        return 1;
    /* No answer: the timer fires. */
    OSTimer_Start(hRequest, 50);
    if (OSEvent_WaitFor(hTimedOut, 5000) != 0)
        return 1;
    printf("%u kicks in %u ms; the unanswered request timed out\n", (unsigned)dwKicks,
           (unsigned)(OSTime_GetTickCount() - dwStart));
    OSTimer_Release(&hWatchdog);
    OSTimer_Release(&hRequest);
    OSEvent_Release(&hKicked);
    OSEvent_Release(&hTimedOut);
    return 0;
}
