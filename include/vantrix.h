/*
 * vantrix.h - operating-system services for embedded Linux applications.
 *
 * Conventions shared by every family:
 *
 *  - Objects are designated by a TOSHandle. Each family's *_Initial takes the
 *    address of the caller's handle and fills it; *_Release takes the same
 *    address, frees everything the object owns and sets the handle to NULL.
 *    Every *_Release accepts a NULL address or a NULL handle and then does
 *    nothing, so releasing twice is harmless.
 *  - Results: 0 success; -1 failure, time-out, full or empty queue, refused
 *    request; 2 when an *_Initial cannot allocate memory. Operations that
 *    hand out an element return its address or NULL. Exceptions are noted
 *    at the function.
 *  - Time-outs are unsigned 32-bit milliseconds: 0 does not wait,
 *    0xFFFFFFFF waits without limit, any other value
 *    bounds the wait. Bounded waits run on the monotonic clock, so setting
 *    the system clock neither shortens nor lengthens them.
 *  - A violated precondition is an assertion that stays on in every build:
 *    the report names the expression, the source module, the line and the
 *    function, and the program stops. Operations that assert a non-NULL
 *    handle say so; the others require a live handle and do not test it.
 *  - All memory comes from malloc and is taken only in *_Initial.
 */
#ifndef VANTRIX_H
#define VANTRIX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque designation of one object; NULL designates none. */
typedef void *TOSHandle;

/** Creation record of a fixed-size element queue; read only by OSConstQueue_Initial. */
typedef struct {
    uint32_t    dwElementCount;  /**< elements in the pool, capacity of each ring */
    uint32_t    dwElementSize;   /**< bytes per element */
    uint32_t    dwAlignBits;     /**< every element address is a multiple of 2^dwAlignBits */
    const void *pInitData;       /**< content copied into every element, or NULL */
    uint32_t    dwInitDataSize;  /**< bytes of pInitData copied, at most dwElementSize */
} TOSConstQueueParam;

/** Creation record of a variable-size element queue; read only by OSVarQueue_Initial. */
typedef struct {
    uint32_t dwBufferSize;       /**< buffer bytes; 0 derives it from the next two fields */
    uint32_t dwElementCount;     /**< elements the queue is meant for (initial empty count) */
    uint32_t dwMaxElementSize;   /**< largest element in bytes, read when dwBufferSize is 0 */
    uint32_t dwAlignBits;        /**< alignment exponent; 0 and 1 are taken as 2 */
} TOSVarQueueParam;

/** Entry function of a thread: gets pArgument, returns the exit code. */
typedef uint32_t (*TOSThreadEntry)(void *pArgument);

/** Creation record of a thread; read only by OSThread_Initial. */
typedef struct {
    uint32_t       dwStackSize;  /**< stack bytes; a size the platform refuses gives its default */
    void          *pArgument;    /**< handed to pfnEntry */
    uint32_t       dwPriority;   /**< 0 (lowest) .. 255 (highest); larger values are taken as 255 */
    uint32_t       dwReserved1;  /* not read by the library */
    uint32_t       dwReserved2;  /* not read by the library */
    TOSThreadEntry pfnEntry;     /**< the thread's entry function */
} TOSThreadParam;

/** Broken-down date and time. */
typedef struct {
    uint16_t wYear, wMonth, wMonthDay, wWeekDay, wHour, wMinute, wSecond;
} TOSDateTime;

/**
 * @defgroup csection Critical section
 * A recursive lock: the holder may enter again and leaves once per entry.
 * Enter, Leave and TryEnter assert that their handle is not NULL.
 * @{
 */

/** Create a lock. @retval 0 created @retval 2 no memory @retval -1 the platform refused; the handle is NULL on failure. */
int32_t  OSCriticalSection_Initial(TOSHandle *phObject);
/** Destroy a lock that no thread holds or waits for. @retval 0 always */
int32_t  OSCriticalSection_Release(TOSHandle *phObject);
/** Take the lock, blocking without limit. @return 0, or the platform's error number. */
int32_t  OSCriticalSection_Enter(TOSHandle hObject);
/** Undo one entry of the calling thread. @return 0, or the platform's error number (EPERM when not the holder). */
int32_t  OSCriticalSection_Leave(TOSHandle hObject);
/** Take the lock if that needs no wait. @retval 1 taken (one more entry) @retval 0 another thread holds it */
int32_t  OSCriticalSection_TryEnter(TOSHandle hObject);
/** @} */

/**
 * @defgroup semaphore Counting semaphore
 * A count between 0 and a maximum fixed at creation. Any number of threads
 * may post and take at once; one post wakes at most one waiter. Get and
 * Post assert that their handle is not NULL.
 * @{
 */

/** Create a semaphore. @note Asserts dwInitCount <= dwMaxCount. @retval 0 created @retval 2 no memory @retval -1 the platform refused */
int32_t  OSSemaphore_Initial(TOSHandle *phObject, uint32_t dwInitCount, uint32_t dwMaxCount);
/** Destroy a semaphore that no thread uses. @retval 0 always */
int32_t  OSSemaphore_Release(TOSHandle *phObject);
/** Take one unit, waiting up to dwTimeout. @retval 0 one unit taken @retval -1 none within the time-out, nothing taken */
int32_t  OSSemaphore_Get(TOSHandle hObject, uint32_t dwTimeout);
/** Add one unit (absorbed at the maximum) and wake one waiter. Never blocks but for the internal lock. @retval 0 always */
int32_t  OSSemaphore_Post(TOSHandle hObject);
/** @} */

/**
 * @defgroup event Event
 * A self-resetting flag: each set lets at most one waiter through, and sets
 * do not accumulate. Built on the counting semaphore with a maximum of 1.
 * @{
 */

/** Create an event, set when bInitialState is nonzero. @retval 0 @retval 2 @retval -1 as OSSemaphore_Initial */
int32_t  OSEvent_Initial(TOSHandle *phObject, int32_t bInitialState);
/** Destroy an event that no thread waits on. @retval 0 always */
int32_t  OSEvent_Release(TOSHandle *phObject);
/** Set the event, releasing one waiter if any. @retval 0 always */
int32_t  OSEvent_Set(TOSHandle hObject);
/** Consume the set state without waiting. @retval 0 it was set and is now reset @retval -1 it was already reset */
int32_t  OSEvent_Reset(TOSHandle hObject);
/** Wait up to dwTimeout for the event and reset it. @retval 0 it was or became set, now reset @retval -1 time-out */
int32_t  OSEvent_WaitFor(TOSHandle hObject, uint32_t dwTimeout);
/** @} */

/**
 * @defgroup memory Aligned memory block
 * A heap block whose usable start is a multiple of 2^dwAlignBits. The caller
 * keeps the raw pointer (to release) and the aligned pointer (to use).
 * @{
 */

/**
 * Allocate dwSize + 2^dwAlignBits bytes and align the start.
 * @retval 0 both variables filled; at least dwSize bytes follow the aligned pointer
 * @retval -1 no memory, dwAlignBits of 32 or more, or dwSize + 2^dwAlignBits above 32 bits;
 *            neither variable is written
 */
int32_t  OSMem_Initial(void **ppRawMem, void **ppAlignedMem, uint32_t dwSize, uint32_t dwAlignBits);
/** Free the block of *ppRawMem and set it to NULL; NULL does nothing. @retval 0 always */
int32_t  OSMem_Release(void **ppRawMem);
/** @} */

/**
 * @defgroup msgqueue Message queue
 * A bounded queue of 16-byte messages, copied in on send and out on receive;
 * any alignment of the message pointer is accepted. Sends never wait.
 * @{
 */

/** Create a queue for dwMaxMsgCount messages. @retval 0 created @retval 2 no memory or capacity too large @retval -1 the platform refused; the handle is NULL on failure */
int32_t  OSMsgQueue_Initial(TOSHandle *phObject, uint32_t dwMaxMsgCount);
/** Destroy the queue, discarding waiting messages. @retval 0 always */
int32_t  OSMsgQueue_Release(TOSHandle *phObject);
/** Copy a message to the tail. @retval 0 queued @retval -1 the queue is full */
int32_t  OSMsgQueue_Send(TOSHandle hObject, const void *pMsg);
/** Copy a message ahead of every waiting one. @retval 0 queued @retval -1 the queue is full */
int32_t  OSMsgQueue_SendUrgent(TOSHandle hObject, const void *pMsg);
/** Copy out and remove the head message, waiting up to dwTimeout. @retval 0 received @retval -1 none in time, pMsg untouched */
int32_t  OSMsgQueue_Receive(TOSHandle hObject, void *pMsg, uint32_t dwTimeout);
/** Copy out the head message, leaving it queued. Never waits for a message. @retval 0 copied @retval -1 empty */
int32_t  OSMsgQueue_Peek(TOSHandle hObject, void *pMsg);
/** Number of queued messages, read without the lock (a snapshot). */
uint32_t OSMsgQueue_GetElementCount(TOSHandle hObject);
/** @} */

/**
 * @defgroup constqueue Fixed-size element queue
 * A pool of preallocated aligned elements handed by address between an empty
 * and a filled ring, both first in first out. Elements are never copied but
 * by the peek and the initial content.
 * @{
 */

/** Create the pool. @retval 0 created @retval 2 no memory or sizes beyond 32 bits @retval -1 dwInitDataSize above dwElementSize, or the platform refused; the handle is NULL on failure */
int32_t  OSConstQueue_Initial(TOSHandle *phObject, const TOSConstQueueParam *pParam);
/** Destroy the queue and its elements. @retval 0 always */
int32_t  OSConstQueue_Release(TOSHandle *phObject);
/** Take a free element, waiting up to dwTimeout. @return its address, now held by the caller, or NULL */
void    *OSConstQueue_GetElementFromEmptyQueue(TOSHandle hObject, uint32_t dwTimeout);
/** Queue a held element for consumers. @note Asserts the filled ring is not full. @retval 0 always */
int32_t  OSConstQueue_PutElementToFilledQueue(TOSHandle hObject, void *pElement);
/** Take the oldest filled element, waiting up to dwTimeout. @return its address, now held by the caller, or NULL */
void    *OSConstQueue_GetElementFromFilledQueue(TOSHandle hObject, uint32_t dwTimeout);
/** Copy dwElementSize bytes of the oldest filled element, which stays queued; waits up to 1 ms. @retval 0 copied @retval -1 none */
int32_t  OSConstQueue_PeekFilledElement(TOSHandle hObject, void *pDest);
/** Give a held element back to the free ring. @note Asserts the free ring is not full. @retval 0 always */
int32_t  OSConstQueue_PutElementToEmptyQueue(TOSHandle hObject, void *pElement);
/** Return every element to the free ring in address order; only while no element is held. @retval 0 always */
int32_t  OSConstQueue_ClearElement(TOSHandle hObject);
/** @} */

/**
 * @defgroup varqueue Variable-size element queue
 * Elements of any size carved from one ring buffer, filled and read in
 * place, consumed in the order of placement. Nothing here ever waits.
 * @{
 */

/** Create the queue. @retval 0 created @retval 2 no memory or sizes beyond 32 bits; the handle is NULL on failure */
int32_t  OSVarQueue_Initial(TOSHandle *phObject, const TOSVarQueueParam *pParam);
/** Destroy the queue, discarding elements still out. @retval 0 always */
int32_t  OSVarQueue_Release(TOSHandle *phObject);
/** Place an element of dwSize bytes. @return its address, or NULL when there is no room */
void    *OSVarQueue_GetElementFromEmptyQueue(TOSHandle hObject, uint32_t dwSize);
/** Hand a placed element to consumers. @note Asserts the element is not taken. @retval 0 @retval -1 free or filled */
int32_t  OSVarQueue_PutElementToFilledQueue(TOSHandle hObject, void *pElement);
/** Take the oldest placed element if it is filled; *pdwSize gets its requested size. @return its address or NULL */
void    *OSVarQueue_GetElementFromFilledQueue(TOSHandle hObject, uint32_t *pdwSize);
/** Give a taken element back. @note Asserts the element was filled. @retval 0 @retval -1 free or filled */
int32_t  OSVarQueue_PutElementToEmptyQueue(TOSHandle hObject, void *pElement);
/** Discard every element. @note Asserts the handle is not NULL. @retval 0 always */
int32_t  OSVarQueue_ClearElements(TOSHandle hObject);
/** Element count given at creation minus the elements out; may be negative. Read without the lock. */
int32_t  OSVarQueue_GetEmptyQueueCount(TOSHandle hObject);   /* may be negative */
/** Elements filled and not yet taken. Read without the lock. */
int32_t  OSVarQueue_GetFilledQueueCount(TOSHandle hObject);
/** @} */

/**
 * @defgroup thread Threads
 * Threads described by a record, started detached (nobody joins them),
 * prioritised on a 0..255 scale, suspended, terminated and waited for.
 * OSThread_KeyCreate must run once before the first Start or
 * GetCurrentHandle, OSThread_KeyDestroy after the last. No lock is taken;
 * controlling one handle from two threads at once is not supported, except
 * that two Starts at once create one thread.
 *
 * Priorities: 0..57 normal policy; 58..175 normal with a non-zero scheduling
 * priority, which the kernel refuses (the thread keeps its scheduling);
 * 176..225 round robin and 226..255 first in first out, at priority/2 - 28.
 * Real-time policies need the privilege for them; without it the request is
 * ignored.
 *
 * Suspension halts the one thread: the library reserves the real-time signal
 * SIGRTMIN + 4, whose handler holds the thread until it is resumed. A call in
 * which the thread was blocked restarts after the resume where the C library
 * restarts it (read, write, waits on locks); sleeps, poll, select and POSIX
 * sem_wait return early with EINTR. Leave that signal to the library.
 * @{
 */

/** Create the process-wide key that ties threads to their records. */
void     OSThread_KeyCreate(void);
/** Delete the key. @return 0, or the threads library's error number */
int32_t  OSThread_KeyDestroy(void);
/**
 * Describe a thread; none runs yet. The record is copied, the priority taken
 * as 255 when above it.
 * @retval 0 created @retval 2 no memory; *phObject is not written
 */
int32_t  OSThread_Initial(TOSHandle *phObject, const TOSThreadParam *pThreadParam);
/**
 * Terminate the thread as OSThread_Terminate does (one second when it runs),
 * give up the handle and set it to NULL. A thread that a cancel has not yet
 * stopped keeps the record until it ends, then frees it. @retval 0 always
 */
int32_t  OSThread_Release(TOSHandle *phObject);
/**
 * Create the thread, detached, with the record's stack size (the platform's
 * default when it refuses that size). Prints "Start thread!\r\n" on every
 * call that passes the first two checks, also when creation then fails. The
 * record counts as running from here on. Restarting after an end is allowed.
 * @retval 0 created @retval -1 NULL handle, already running, or creation failed
 */
int32_t  OSThread_Start(TOSHandle hObject);
/** Start routine handed to the threads library; applies the priority, runs the entry function, ends the thread. */
void    *OSThread_ThreadProc(void *pThreadInfo);
/**
 * Resume the thread, allow it one second to end by itself, then cancel it.
 * A cancelled thread ends at its next cancellation point; its record then
 * reads not running, so WaitFor returns and Start may run it again.
 * @retval 0 ended or cancelled @retval -1 no thread identifier (never started, or already cancelled)
 */
int32_t  OSThread_Terminate(TOSHandle hObject);
/**
 * Halt the thread until resumed; returns at once, the thread stops when it
 * handles the signal (one asked for before it is ready stops it ahead of its
 * entry function). Suspending again changes nothing. A suspended thread still
 * counts as running.
 * @retval 0 @retval -1 not running @return otherwise the threads library's error number (ESRCH once cancelled)
 */
int32_t  OSThread_Suspend(TOSHandle hObject);
/**
 * Let a suspended thread run again; sends nothing to a thread that is not
 * suspended. A resume that comes before the suspension took hold still
 * undoes it.
 * @retval 0 @retval -1 not running @return otherwise the threads library's error number (ESRCH once cancelled)
 */
int32_t  OSThread_Resume(TOSHandle hObject);
/**
 * Store the priority 0..255 and apply it to the running thread alone; a
 * record without a running thread only stores it, and the thread applies it
 * when it begins. A refusal by the scheduler is ignored.
 * @note Asserts dwPriority <= 255. @retval 0 always
 */
int32_t  OSThread_SetPriority(TOSHandle hObject, uint32_t dwPriority);
/** The priority last set (not what the scheduler granted). */
uint32_t OSThread_GetPriority(TOSHandle hObject);
/**
 * Wait for the thread's end, sleeping 500 ms between looks; the first look
 * comes after 500 ms even when dwTimeout is 0, and an end is seen up to
 * 500 ms late.
 * @param pdwExitCode receives the exit code when the wait saw the end (NULL: not
 *        wanted); after a cancel, the code of the last run that returned, or 0
 * @retval 0 not running at the call (nothing written), or ended during the wait
 * @retval -1 still running after dwTimeout (nothing written)
 */
int32_t  OSThread_WaitFor(TOSHandle hObject, uint32_t dwTimeout, uint32_t *pdwExitCode);
/** Handle of the calling thread, or NULL outside threads started by OSThread_Start. */
TOSHandle OSThread_GetCurrentHandle(void);
/** Give up the processor. @retval 0 always */
int32_t  OSThread_Yield(void);
/** @} */

/**
 * @defgroup time Calendar time, clock and time zone
 * Timer values are seconds since 1970-01-01 00:00:00 in local time.
 * @{
 */

/** Convert a timer value (clamped to 0x7FFFFFFF) into a record, all fields written. */
void     OSTime_TimerToDateTime(uint32_t dwTimer, TOSDateTime *pOSdt);
/** Convert a record into a timer value; the year is clamped to 1970..2035 in the record. @note Asserts each field's range. */
uint32_t OSTime_DateTimeToTimer(TOSDateTime *pOSdt);
/** Read the local clock; either address may be NULL. The fraction is in units of 1024 us. */
void     OSTime_GetTimer(uint32_t *pdwTimer, uint32_t *pdwFraction);
/** Read the local clock into a record. */
void     OSTime_GetDateTime(TOSDateTime *pOSdt);
/** Set the system clock to a local date and time. @retval 0 set @retval -1 refused */
int32_t  OSTime_SetDateTime(TOSDateTime *pOSdt);
/** The local offset from UTC in seconds, positive east. */
int32_t  OSTime_GetTimeZone(void);
/** Set TZ for an offset in seconds, positive east. @retval 0 set @retval -1 refused or out of range */
int32_t  OSTime_SetTimeZone(int32_t lTimeZone);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* VANTRIX_H */
