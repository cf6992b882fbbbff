/* A lock taken with a time-out: refused while another thread holds it. */
#include <stdio.h>
#include <vantrix.h>

/* The main thread learns from hHeld that the lock is taken; the holder learns from hLeave that it
   may let go. */
static TOSHandle hLock, hHeld, hLeave;

static uint32_t hold_until_told(void *pArgument)
{
    (void)pArgument;
    OSCriticalSection_Enter(hLock);
    /* Set only after the entry, so the main thread's 100 ms attempt cannot find the lock still
       free. */
    OSEvent_Set(hHeld);
    OSEvent_WaitFor(hLeave, 0xFFFFFFFF);
    OSCriticalSection_Leave(hLock);
    return 0;
}

int main(void)
{
    TOSThreadParam holder = {256 * 1024, NULL, 100, 0, 0, hold_until_told};
    TOSHandle hHolder;
    uint32_t dwBefore;
    OSThread_KeyCreate();
    if (OSCriticalSection_Initial(&hLock) != 0 || OSEvent_Initial(&hHeld, 0) != 0 ||
        OSEvent_Initial(&hLeave, 0) != 0 || OSThread_Initial(&hHolder, &holder) != 0 ||
        OSThread_Start(hHolder) != 0 || OSEvent_WaitFor(hHeld, 5000) != 0)
        return 1;
    dwBefore = OSTime_GetTickCount();
    /* The unsigned difference stays right even if the tick count wraps during the wait. */
    if (OSCriticalSection_EnterWithin(hLock, 100) != -1 || OSTime_GetTickCount() - dwBefore < 100)
        return 1; /* held for the whole 100 ms: not entered */
    OSEvent_Set(hLeave);
    if (OSCriticalSection_EnterWithin(hLock, 5000) != 0)
        return 1; /* entered once the holder left */
    OSCriticalSection_Leave(hLock);
    /* The holder may still be returning from Leave when the lock is entered above; no call may
       overlap the Release below. */
    if (OSThread_WaitFor(hHolder, 5000, NULL) != 0)
        return 1;
    puts("refused after 100 ms while held, entered once free");
    OSThread_Release(&hHolder);
    OSThread_KeyDestroy();
    OSEvent_Release(&hHeld);
    OSEvent_Release(&hLeave);
    return OSCriticalSection_Release(&hLock);
}
