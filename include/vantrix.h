/**
 * @file vantrix.h
 * @brief Operating-system services for embedded Linux applications.
 *
 * Conventions shared by every family:
 *
 *  - Objects are designated by a TOSHandle. Each family's *_Initial takes the
 *    address of the caller's handle and fills it (NULL on failure, but for
 *    the cases noted at the function where it is left as it was);
 *    *_Release takes the same address, frees everything the object owns and
 *    sets the handle to NULL. Every *_Release accepts a NULL address or a
 *    NULL handle and then does nothing, so releasing twice is harmless. No
 *    other call may run on an object while it is created or released.
 *  - Results: 0 success; -1 failure, time-out, full or empty queue, refused
 *    request; 2 when an *_Initial cannot allocate memory. Operations that
 *    hand out an element return its address or NULL. Exceptions are noted
 *    at the function, among them: OSMem_Initial reports no memory as -1;
 *    the critical section's Enter and Leave return the platform's result,
 *    TryEnter 1 or 0; counts and priorities are returned as values.
 *  - Time-outs are unsigned 32-bit milliseconds: 0 does not wait,
 *    0xFFFFFFFF waits without limit, any other value bounds the wait.
 *    Bounded waits run on the monotonic clock, so setting the system clock
 *    neither shortens nor lengthens them.
 *  - A violated precondition is an assertion that stays on in every build,
 *    whatever NDEBUG says. The C library's handler reports
 *    "src/<module>.cpp:<line>: <function>: Assertion `<expression>' failed."
 *    and the program stops.
 *  - Every call that takes a handle checks it: not NULL ("hObject"), and of
 *    the call's family ("hObject is a semaphore" and the like). Each object
 *    carries its family's tag, which its Release clears, so a handle of
 *    another family, or a copy kept past the object's Release, stops the
 *    program while its memory is not yet reused; after that, using it is
 *    undefined. An event's handle serves the semaphore's calls (an event is
 *    a semaphore with a maximum of 1), not the other way round. A Release
 *    also stops on a handle of another family, and while a thread still
 *    waits on the object (see each Release for which waiters it sees).
 *  - A Release given a live handle instead of its address (which C accepts,
 *    TOSHandle being a void pointer: OSSemaphore_Release(h) for
 *    OSSemaphore_Release(&h)) stops with "phObject is the address of a
 *    handle": the word there is the object's tag, which no handle can equal.
 *    Not caught: a released handle given so (its memory is freed), any
 *    other pointer given for phObject, a live handle given to an *_Initial
 *    instead of its address (the variable there may hold anything before
 *    the call), and OSMem_Release given the aligned or raw block instead of
 *    its address; each of those is undefined. The opposite slip, a handle's
 *    address where the handle belongs (OSSemaphore_Post(&h)), stops as a
 *    handle of another family does. Pointers a call writes through or reads from are
 *    asserted not NULL, but where a parameter says NULL is accepted.
 *  - All memory comes from malloc and is taken only in *_Initial.
 *  - Thread safety is given per family and per function. Where a function
 *    says "any threads at once", several threads may call it and the other
 *    operations of the same object together; no call may overlap the
 *    object's *_Initial or *_Release.
 */
#ifndef VANTRIX_H
#define VANTRIX_H

#include <stddef.h>
#include <stdint.h>

/**
 * @defgroup version Version
 * The version of this header, at compile time; OSLibrary_GetVersion gives
 * the loaded library's at run time, as (major << 16) | (minor << 8) | patch.
 * A program built against 1.0 runs with any 1.x library; one that calls a
 * function added in 1.1 needs a 1.1 library or later (the loader says so
 * by the symbol version VANTRIX_1.1 when it is older), and one added in
 * 1.2 a 1.2 library (VANTRIX_1.2).
 * @{
 */
#define VANTRIX_VERSION_MAJOR 1 /**< changes when the interface breaks (a new soname) */
#define VANTRIX_VERSION_MINOR 2 /**< changes when functions are added */
#define VANTRIX_VERSION_PATCH 0 /**< changes with fixes alone */
/** The header's version in the form OSLibrary_GetVersion returns. */
#define VANTRIX_VERSION \
    ((VANTRIX_VERSION_MAJOR << 16) | (VANTRIX_VERSION_MINOR << 8) | VANTRIX_VERSION_PATCH)
/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Opaque designation of one object; NULL designates none. Valid from a
 * successful *_Initial until the *_Release of the same object.
 */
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
    uint32_t       dwStackSize;  /**< usable stack bytes; below the threads library's minimum the default (see OSThread_Start) */
    void          *pArgument;    /**< handed to pfnEntry */
    uint32_t       dwPriority;   /**< 0 (lowest) .. 255 (highest); larger values are taken as 255 */
    uint32_t       dwReserved1;  /**< not read by the library */
    uint32_t       dwReserved2;  /**< not read by the library */
    TOSThreadEntry pfnEntry;     /**< the thread's entry function */
} TOSThreadParam;

/** Broken-down date and time. */
typedef struct {
    uint16_t wYear;              /**< full year, e.g. 2024 */
    uint16_t wMonth;             /**< 1..12 */
    uint16_t wMonthDay;          /**< day of the month, 1..31 */
    uint16_t wWeekDay;           /**< 0..6, 0 is Sunday; written by the library, never read */
    uint16_t wHour;              /**< 0..23 */
    uint16_t wMinute;            /**< 0..59 */
    uint16_t wSecond;            /**< 0..59 */
} TOSDateTime;

/**
 * @defgroup csection Critical section
 * A recursive, priority-inheriting lock: one thread holds it at a time,
 * and the holder may enter again without blocking, leaving once per entry;
 * the lock is free when the holder's last entry is undone. A real-time
 * thread blocked on it lends its priority to the holder until the holder
 * leaves, so a busy thread of middle priority cannot stall it behind a
 * low-priority holder. Uncontended, Enter and Leave are one atomic
 * compare-and-swap each. Enter, Leave and TryEnter may run in any threads
 * at once; only Enter blocks. Initial and Release must not overlap any
 * other call on the same lock. A thread suspended while it holds a
 * critical section keeps it (it is the application's own lock); one
 * suspended while it waits in Enter is held once it has entered. A section
 * whose owner ended inside it (cancelled by OSThread_Terminate, or ended
 * without leaving) stays held for good: every thread that enters it then,
 * or was waiting when the owner ended, blocks for ever without using the
 * processor, as a priority-inheriting pthread mutex that is not robust
 * does; so does a thread of a fork child on a section that another thread
 * of the parent held at the fork. Enter is no cancellation point, so such
 * a thread cannot be ended by OSThread_Terminate either.
 * The kernel may give the ended owner's thread id to a later thread, which
 * a real-time waiter on the section then lends its priority to for good.
 *
 * @code
 * static TOSHandle hLock;
 * static uint32_t dwCount;
 *
 * void count_one(void)
 * {
 *     OSCriticalSection_Enter(hLock);
 *     ++dwCount;
 *     OSCriticalSection_Leave(hLock);
 * }
 * ...
 * if (OSCriticalSection_Initial(&hLock) != 0)
 *     return 1;
 * ...
 * OSCriticalSection_Release(&hLock);
 * @endcode
 * @{
 */

/**
 * Create a free lock. Never waits; must not overlap another call on the
 * same handle variable.
 * @param phObject receives the handle; NULL on every failure
 * @retval 0  created
 * @retval 2  no memory
 * @note Asserts "phObject" (src/csection.cpp): a NULL handle address stops the program.
 */
int32_t  OSCriticalSection_Initial(TOSHandle *phObject);
/**
 * Destroy a lock that no thread holds or waits for. Never waits; no other
 * call may run on the lock meanwhile.
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 always (the handle is set to NULL)
 * @note Asserts "phObject is the address of a handle" (src/csection.cpp): the live handle
 *       of any family given instead of its address stops the program (see the top).
 * @note Asserts "*phObject is a critical section" (src/csection.cpp): a handle of another
 *       family, or a copy of one already released, stops the program.
 * @note Asserts "no thread waits to enter the critical section" (src/csection.cpp): a Release
 *       while a thread still waits to enter stops the program.
 *       It sees a thread from just before it sleeps in Enter or EnterWithin
 *       until it has the lock or has given up. It cannot see a thread in the
 *       first microseconds of a wait (its first look and its spin), one woken that has not
 *       yet returned, nor any other call on the object: a Release then frees memory that
 *       thread still reads, which is undefined, as is every call that overlaps a Release.
 */
int32_t  OSCriticalSection_Release(TOSHandle *phObject);
/**
 * Take the lock, blocking without limit while another thread holds it.
 * The holder enters again at once and adds one entry. Blocked real-time
 * threads, and blocked threads that hold a lock, get the lock highest
 * priority first, and lend their priority to the holder; others compete
 * for it when it is freed. No time-out: the wait has no limit and is not a
 * cancellation point. Any threads at once.
 * @param hObject the lock
 * @retval 0      the calling thread holds the lock
 * @retval EAGAIN the holder already has 2^32-1 entries; nothing changed
 * @note Asserts "hObject" and "hObject is a critical section" (src/csection.cpp): a NULL
 *       handle, a handle of another family, or one kept past the lock's Release (while its
 *       memory is not yet reused) stops the program.
 */
int32_t  OSCriticalSection_Enter(TOSHandle hObject);
/**
 * Undo one entry of the calling thread; the last one frees the lock and
 * lets one blocked thread take it. Never blocks. Any threads at once.
 * @param hObject the lock
 * @retval 0     one entry undone
 * @retval EPERM the calling thread does not hold the lock; nothing changed
 * @note Asserts "hObject" and "hObject is a critical section" (src/csection.cpp): a NULL
 *       handle, a handle of another family, or one kept past the lock's Release (while its
 *       memory is not yet reused) stops the program.
 */
int32_t  OSCriticalSection_Leave(TOSHandle hObject);
/**
 * Take the lock if that needs no wait. Never blocks. A successful call needs
 * its own OSCriticalSection_Leave. Any threads at once.
 * @param hObject the lock
 * @retval 1 taken: the lock was free, or the caller already held it and now
 *           has one more entry
 * @retval 0 another thread holds it, or the caller already has 2^32-1
 *           entries; nothing changed
 * @note Asserts "hObject" and "hObject is a critical section" (src/csection.cpp): a NULL
 *       handle, a handle of another family, or one kept past the lock's Release (while its
 *       memory is not yet reused) stops the program.
 */
int32_t  OSCriticalSection_TryEnter(TOSHandle hObject);
/**
 * Take the lock as OSCriticalSection_Enter does, but give up once dwTimeout
 * has passed on the monotonic clock. A time-out of 0 never waits and reads
 * no clock (TryEnter's answer as 0 or -1); 0xFFFFFFFF is Enter. A real-time
 * waiter lends its priority to the holder while it waits, as in Enter
 * (through the kernel's timed inheriting lock; on kernels before Linux 5.14
 * its deadline is followed in steps of 50 ms of the system clock: setting
 * that clock forwards ends no wait early, setting it back while the
 * waiter waits stretches the wait by as much as the clock went back); a
 * waiter that gives up leaves no other waiter stranded and is never left
 * the lock's owner. Like Enter it is no cancellation point. A section
 * whose owner ended inside it is never entered: the call times out. Any
 * threads at once.
 * @since 1.1
 * @param hObject   the lock
 * @param dwTimeout milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @retval 0  the calling thread holds the lock (one entry more when it held it)
 * @retval -1 another thread held it for the whole time-out, or the caller
 *            already has 2^32-1 entries; nothing changed
 * @note Asserts "hObject" and "hObject is a critical section" (src/csection.cpp): a NULL
 *       handle, a handle of another family, or one kept past the lock's Release (while its
 *       memory is not yet reused) stops the program.
 */
int32_t  OSCriticalSection_EnterWithin(TOSHandle hObject, uint32_t dwTimeout);
/** @} */

/**
 * @defgroup semaphore Counting semaphore
 * A count of units between 0 and a maximum fixed at creation. Post adds a
 * unit, Get takes one. Any number of threads may post and take at once; they
 * change one atomic count and take no lock, so a thread ended or suspended
 * in the middle of a call leaves nothing locked. A semaphore has no owner,
 * so no priority is inherited through it. One
 * post wakes at most one waiter and never broadcasts; waiters are served in
 * no particular order, and a caller that finds the count positive takes the
 * unit at once, even before a woken waiter runs (that waiter then waits on
 * within its own time-out). Release must not overlap any other call on the
 * same semaphore.
 *
 * @code
 * TOSHandle hItems;
 * if (OSSemaphore_Initial(&hItems, 0, 8) != 0)
 *     return 1;
 * OSSemaphore_Post(hItems);
 * if (OSSemaphore_Get(hItems, 100) != 0)
 *     return 1;
 * OSSemaphore_Release(&hItems);
 * @endcode
 * @{
 */

/**
 * Create a semaphore holding dwInitCount units. A maximum of 0 gives a
 * semaphore that never yields a unit. Never waits; must not overlap
 * another call on the same handle variable.
 * @param phObject    receives the handle; NULL on every failure
 * @param dwInitCount units available at once
 * @param dwMaxCount  the most units it ever holds
 * @retval 0  created
 * @retval 2  no memory
 * @note Asserts "dwInitCount <= dwMaxCount" (src/ossema.cpp, OSSemaphore_Initial);
 *       equal counts are accepted.
 * @note Asserts "phObject" (src/ossema.cpp): a NULL handle address stops the program.
 */
int32_t  OSSemaphore_Initial(TOSHandle *phObject, uint32_t dwInitCount, uint32_t dwMaxCount);
/**
 * Destroy a semaphore on which no thread waits and that no thread uses.
 * Never waits.
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 always (the handle is set to NULL)
 * @note Asserts "phObject is the address of a handle" (src/ossema.cpp): the live handle
 *       of any family given instead of its address stops the program (see the top).
 * @note Asserts "*phObject is a semaphore" (src/ossema.cpp): a handle of another family, or a
 *       copy of one already released, stops the program.
 * @note Asserts "no thread waits on the semaphore" (src/ossema.cpp): a Release while a thread
 *       still waits in one of its waits stops the program.
 *       It sees a thread from just before it sleeps in OSSemaphore_Get
 *       until it has its unit or has given up. It cannot see a thread in the
 *       first microseconds of a wait (its first look and its spin), one woken that has not
 *       yet returned, nor any other call on the object: a Release then frees memory that
 *       thread still reads, which is undefined, as is every call that overlaps a Release.
 */
int32_t  OSSemaphore_Release(TOSHandle *phObject);
/**
 * Take one unit, waiting up to dwTimeout for one. A positive count is taken
 * at once. A time-out of 0 never waits and reads no clock; 0xFFFFFFFF waits
 * until a post, however long; any other value bounds the wait on the
 * monotonic clock, so setting the system clock does not move the deadline.
 * A post that coincides with the time-out leaves its unit counted for the
 * next caller. A wait first spins for a few microseconds when more than one
 * CPU is online, then sleeps. A wait is a cancellation point: a thread
 * cancelled in it (OSThread_Terminate, pthread_cancel) leaves the semaphore
 * as a time-out would, and a wake-up meant for it passes to another waiter.
 * A count found above the maximum sends a debug message to the system log,
 * and the call goes on. Any threads at once.
 * @param hObject   the semaphore
 * @param dwTimeout milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @retval 0  one unit taken
 * @retval -1 none at once (time-out 0) or within the time-out; nothing taken
 * @note Asserts "hObject" and "hObject is a semaphore" (src/ossema.cpp): a NULL handle, a
 *       handle of another family (an event's handle is accepted: an event is a semaphore of
 *       maximum 1), or one kept past the semaphore's Release (while its memory is not yet
 *       reused) stops the program.
 */
int32_t  OSSemaphore_Get(TOSHandle hObject, uint32_t dwTimeout);
/**
 * Add one unit and wake at most one waiter. At the maximum the post is
 * absorbed: the count stays and the call still succeeds. Never waits; it
 * enters the kernel only when a taker sleeps. Any threads at once.
 * @param hObject the semaphore
 * @retval 0 always
 * @note Asserts "hObject" and "hObject is a semaphore" (src/ossema.cpp): a NULL handle, a
 *       handle of another family (an event's handle is accepted: an event is a semaphore of
 *       maximum 1), or one kept past the semaphore's Release (while its memory is not yet
 *       reused) stops the program.
 */
int32_t  OSSemaphore_Post(TOSHandle hObject);
/**
 * The units available now, without taking one: what a Get with time-out 0
 * would find. Other threads may change it at once, so it is a snapshot.
 * An event's handle gives 1 when the event is set, 0 when it is reset.
 * Never waits. Any threads at once.
 * @since 1.2
 * @param hObject the semaphore or event
 * @return the current count, 0 .. the maximum
 * @note Asserts "hObject" and "hObject is a semaphore" (src/ossema.cpp): a NULL handle, a
 *       handle of another family (an event's handle is accepted), or one kept past the
 *       semaphore's Release (while its memory is not yet reused) stops the program.
 */
uint32_t OSSemaphore_GetCount(TOSHandle hObject);
/** @} */

/**
 * @defgroup event Event
 * A self-resetting flag: each set lets at most one waiter through, and a
 * successful wait leaves the event reset. It is a counting semaphore with a
 * maximum of 1 (set is a count of 1) and no state of its own, so sets do not
 * accumulate: a second set before a wait is lost. Any threads may set, reset
 * and wait at once; one set releases one waiter, in no particular order,
 * never all. Waits are cancellation points as the semaphore's are, and no
 * priority is inherited through an event, which has no owner.
 *
 * @code
 * TOSHandle hWork;
 * if (OSEvent_Initial(&hWork, 0) != 0)
 *     return 1;
 * OSEvent_Set(hWork);
 * OSEvent_Set(hWork);
 * if (OSEvent_WaitFor(hWork, 0xFFFFFFFF) != 0 || OSEvent_WaitFor(hWork, 0) != -1)
 *     return 1;
 * OSEvent_Release(&hWork);
 * @endcode
 * The second set is lost: one wait succeeds, the next finds the event reset.
 * @{
 */

/**
 * Create an event. Never waits; must not overlap another call on the same
 * handle variable.
 * @param phObject      receives the handle; NULL on every failure
 * @param bInitialState nonzero creates it set, 0 reset
 * @retval 0  created
 * @retval 2  no memory
 * @note Asserts "phObject" (src/vantrix.cpp): a NULL handle address stops the program.
 */
int32_t  OSEvent_Initial(TOSHandle *phObject, int32_t bInitialState);
/**
 * Destroy an event on which no thread waits. Never waits.
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 always (the handle is set to NULL)
 * @note Asserts "phObject is the address of a handle" (src/vantrix.cpp): the live handle
 *       of any family given instead of its address stops the program (see the top).
 * @note Asserts "*phObject is an event" (src/vantrix.cpp): a handle of another family, or a
 *       copy of one already released, stops the program.
 * @note Asserts "no thread waits on the event" (src/vantrix.cpp): a Release while a thread
 *       still waits in one of its waits stops the program.
 *       It sees a thread from just before it sleeps in OSEvent_WaitFor
 *       until it has the event or has given up. It cannot see a thread in the
 *       first microseconds of a wait (its first look and its spin), one woken that has not
 *       yet returned, nor any other call on the object: a Release then frees memory that
 *       thread still reads, which is undefined, as is every call that overlaps a Release.
 */
int32_t  OSEvent_Release(TOSHandle *phObject);
/**
 * Set the event, waking one waiter if any, which then resets it (unless
 * another thread's wait or reset takes the set state first). Setting a set
 * event changes nothing. Never waits. Any threads at once.
 * @param hObject the event
 * @retval 0 always
 * @note Asserts "hObject" and "hObject is an event" (src/vantrix.cpp): a NULL handle, a handle
 *       of another family, or one kept past the event's Release (while its memory is not yet
 *       reused) stops the program.
 */
int32_t  OSEvent_Set(TOSHandle hObject);
/**
 * Consume the set state without waiting; a wait with time-out 0. Any
 * threads at once.
 * @param hObject the event
 * @retval 0  it was set and is now reset
 * @retval -1 it was already reset; nothing changed
 * @note Asserts "hObject" and "hObject is an event" (src/vantrix.cpp): a NULL handle, a handle
 *       of another family, or one kept past the event's Release (while its memory is not yet
 *       reused) stops the program.
 */
int32_t  OSEvent_Reset(TOSHandle hObject);
/**
 * Wait up to dwTimeout for the event to be set and reset it, with the time-outs
 * of OSSemaphore_Get; a time-out of 0 is OSEvent_Reset. Any threads at once.
 * @param hObject   the event
 * @param dwTimeout milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @retval 0  it was or became set in time, and is now reset
 * @retval -1 it stayed reset for the whole time-out
 * @note Asserts "hObject" and "hObject is an event" (src/vantrix.cpp): a NULL handle, a handle
 *       of another family, or one kept past the event's Release (while its memory is not yet
 *       reused) stops the program.
 */
int32_t  OSEvent_WaitFor(TOSHandle hObject, uint32_t dwTimeout);
/** @} */

/**
 * @defgroup eventflags Event flags
 * A word of 31 flags (bits 0 to 30) that threads set, clear and wait for:
 * a wait is for any or for all of the flags it names. A Set judges every
 * waiting thread against the flags as the Set leaves them and wakes each
 * one whose condition now holds, however many; then the flags that those
 * waiters wait for are cleared, unless a waiter asked to leave them set
 * (VANTRIX_FLAGS_NO_CLEAR). So a clearing waiter takes its flags, and a
 * later waiter for the same flags waits for the next Set. Any threads at
 * once; the flags change without a lock while nobody waits, and under the
 * object's own priority-inheriting lock, briefly, while someone does.
 * Waits are cancellation points and suspension points, as every wait of the
 * library. Flags are not counted: setting a set flag changes nothing.
 *
 * @code
 * enum { RX_READY = 1u << 0, STOP = 1u << 1 };
 * TOSHandle hIo;
 * uint32_t dwSeen = 0;
 * if (OSEventFlags_Initial(&hIo) != 0)
 *     return 1;
 * OSEventFlags_Set(hIo, RX_READY);
 * if (OSEventFlags_WaitFor(hIo, RX_READY | STOP, 0, 100, &dwSeen) != 0 || dwSeen != RX_READY)
 *     return 1;
 * OSEventFlags_Release(&hIo);
 * @endcode
 * The wait for either flag returns at once with dwSeen holding RX_READY,
 * which it cleared.
 * @{
 */
#define VANTRIX_FLAGS_ALL      1u /**< wait for all the flags, not any */
#define VANTRIX_FLAGS_NO_CLEAR 2u /**< leave the flags that satisfied the wait set */

/**
 * Create an event flags object with every flag clear. Never waits; must not
 * overlap another call on the same handle variable.
 * @since 1.2
 * @param phObject receives the handle; NULL on every failure
 * @retval 0 created
 * @retval 2 no memory
 * @note Asserts "phObject" (src/oseventflags.cpp): a NULL handle address stops the program.
 */
int32_t  OSEventFlags_Initial(TOSHandle *phObject);
/**
 * Destroy an event flags object on which no thread waits. Never waits.
 * @since 1.2
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 always (the handle is set to NULL)
 * @note Asserts "*phObject is an event flags object" (src/oseventflags.cpp): a handle of
 *       another family, or a copy of one already released, stops the program.
 * @note Asserts "no thread waits on the event flags" (src/oseventflags.cpp): a Release while a
 *       thread still waits in OSEventFlags_WaitFor stops the program.
 */
int32_t  OSEventFlags_Release(TOSHandle *phObject);
/**
 * Set dwFlags and wake every waiter whose condition the flags now meet;
 * the flags those waiters clear are cleared before the call returns. Never
 * waits but for the object's brief lock. Any threads at once.
 * @since 1.2
 * @param hObject the event flags object
 * @param dwFlags the flags to set; 0 sets none
 * @return the flags after the set, as the call leaves them: without those
 *         that the waiters it woke cleared
 * @note Asserts "(dwFlags & 0x80000000) == 0" (src/oseventflags.cpp): bit 31 is no flag.
 * @note Asserts "hObject" and "hObject is an event flags object" (src/oseventflags.cpp): a
 *       NULL handle, a handle of another family, or one kept past the object's Release (while
 *       its memory is not yet reused) stops the program.
 */
uint32_t OSEventFlags_Set(TOSHandle hObject, uint32_t dwFlags);
/**
 * Clear dwFlags. Wakes nobody. Never waits but for the object's brief lock.
 * Any threads at once.
 * @since 1.2
 * @param hObject the event flags object
 * @param dwFlags the flags to clear; 0x7FFFFFFF clears all
 * @return the flags before the clear
 * @note Asserts "(dwFlags & 0x80000000) == 0" (src/oseventflags.cpp): bit 31 is no flag.
 * @note Asserts "hObject" and "hObject is an event flags object" (src/oseventflags.cpp), as
 *       OSEventFlags_Set does.
 */
uint32_t OSEventFlags_Clear(TOSHandle hObject, uint32_t dwFlags);
/**
 * The flags now, changing nothing. Never waits. Any threads at once.
 * @since 1.2
 * @param hObject the event flags object
 * @return the flags, bits 0 to 30
 * @note Asserts "hObject" and "hObject is an event flags object" (src/oseventflags.cpp), as
 *       OSEventFlags_Set does.
 */
uint32_t OSEventFlags_Get(TOSHandle hObject);
/**
 * Wait up to dwMilliSec for any of dwFlags to be set (all of them with
 * VANTRIX_FLAGS_ALL), then clear the flags of dwFlags that are set (none
 * with VANTRIX_FLAGS_NO_CLEAR). A condition that already holds is met at
 * once. A time-out of 0 never waits and reads no clock; 0xFFFFFFFF waits
 * without limit; any other value bounds the wait on the monotonic clock.
 * Waiting for any of no flags never succeeds; for all of none, always.
 * A wait first spins for a few microseconds when more than one CPU may run
 * the thread, then sleeps. A Set that meets the condition just as the
 * time-out passes came first: the wait returns 0 with what it gave. A wait
 * is a cancellation point: a thread cancelled in it leaves the flags as a
 * time-out would, and when a Set served it just before the cancel, the
 * flags that no other waiter took with it go back, so none is lost with
 * the thread. A suspension that lands in the wait holds the thread there;
 * a Set may serve it while it is held, and it returns once resumed. Any
 * threads at once.
 * @since 1.2
 * @param hObject    the event flags object
 * @param dwFlags    the flags waited for
 * @param dwOptions  0, or VANTRIX_FLAGS_ALL and/or VANTRIX_FLAGS_NO_CLEAR; other bits are ignored
 * @param dwMilliSec milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @param pdwFlags   receives the flags as they were when the condition was met (before the
 *                   clear); may be NULL; untouched on -1
 * @retval 0  the condition was met
 * @retval -1 not at once (time-out 0) or not within the time-out; nothing cleared
 * @note Asserts "(dwFlags & 0x80000000) == 0" (src/oseventflags.cpp): bit 31 is no flag.
 * @note Asserts "hObject" and "hObject is an event flags object" (src/oseventflags.cpp), as
 *       OSEventFlags_Set does.
 */
int32_t  OSEventFlags_WaitFor(TOSHandle hObject, uint32_t dwFlags, uint32_t dwOptions, uint32_t dwMilliSec,
                              uint32_t *pdwFlags);
/** @} */

/**
 * @defgroup memory Aligned memory block
 * A heap block whose usable start is a multiple of 2^dwAlignBits bytes,
 * described by two pointers the caller keeps: the raw pointer, the only one
 * ever freed, and the aligned pointer, the one to use. There is no handle
 * and no lock: any threads may allocate and release blocks at once, each
 * block once.
 *
 * @code
 * void *pRaw, *pBlock;
 * if (OSMem_Initial(&pRaw, &pBlock, 4096, 6) != 0)
 *     return 1;
 * ((uint8_t *)pBlock)[0] = 1;
 * OSMem_Release(&pRaw);
 * @endcode
 * pBlock is a multiple of 64 and has at least 4096 bytes behind it.
 * @{
 */

/**
 * Allocate dwSize + 2^dwAlignBits bytes (the whole alignment, not one byte
 * less) and align the start. The aligned pointer is the first multiple of
 * the alignment at or after the raw pointer (the raw pointer itself when it
 * is one), so at least dwSize + 1 bytes follow it. The memory is not cleared.
 * Never waits. Any threads at once.
 * @param ppRawMem     receives the raw pointer, for OSMem_Release
 * @param ppAlignedMem receives the aligned pointer
 * @param dwSize       bytes wanted from the aligned pointer; 0 is accepted
 * @param dwAlignBits  alignment exponent, 0 (alignment 1) to 31
 * @retval 0  both variables filled
 * @retval -1 (not 2) no memory, dwAlignBits of 32 or more, or
 *            dwSize + 2^dwAlignBits above 0xFFFFFFFF; neither variable is written
 * @note Asserts "ppRawMem" (src/vantrix.cpp): a NULL raw-pointer address stops the program.
 * @note Asserts "ppAlignedMem" (src/vantrix.cpp): a NULL aligned-pointer address stops the
 *       program.
 */
int32_t  OSMem_Initial(void **ppRawMem, void **ppAlignedMem, uint32_t dwSize, uint32_t dwAlignBits);
/**
 * Free the block of *ppRawMem and set the variable to NULL; the aligned
 * pointer is invalid from then on. Never waits. Any threads at once, each
 * block once.
 * @param ppRawMem the raw pointer's address; NULL or a NULL pointer does nothing
 * @retval 0 always
 */
int32_t  OSMem_Release(void **ppRawMem);
/** @} */

/**
 * @defgroup msgqueue Message queue
 * A bounded queue of 16-byte messages. Every message is copied in on send
 * and out on receive, so the queue keeps no pointer into the caller's memory;
 * any alignment of the message pointer is accepted. Any number of threads may
 * send, receive and peek at once. OSMsgQueue_Send and OSMsgQueue_SendUrgent
 * never wait: a full queue refuses them at once. OSMsgQueue_Receive waits for
 * a message and OSMsgQueue_SendWithin for room, each up to its time-out and
 * never while holding the queue's lock, so a waiting receiver holds up no
 * sender and a sender waiting for room holds up no receiver. The queue's lock inherits
 * priority like a critical section, and a thread suspended inside a call is
 * held only once the call returns or waits.
 *
 * @code
 * TOSHandle hQueue;
 * uint8_t abOut[16] = {1}, abIn[16];
 * if (OSMsgQueue_Initial(&hQueue, 32) != 0)
 *     return 1;
 * OSMsgQueue_Send(hQueue, abOut);
 * OSMsgQueue_SendUrgent(hQueue, abOut);
 * while (OSMsgQueue_Receive(hQueue, abIn, 50) == 0)
 *     handle(abIn);
 * OSMsgQueue_Release(&hQueue);
 * @endcode
 * The urgent message comes out first; the loop ends 50 ms after the last one.
 * @{
 */

/**
 * Create a queue for dwMaxMsgCount messages (0 gives a queue that refuses
 * every send). The queue owns one critical section, its receivers' lock, and
 * a lock of the same kind for its senders, so senders and receivers do not
 * wait for each other; an urgent send, which writes at the head, takes both.
 * Never waits; must not overlap another call on the same handle variable.
 * @param phObject      receives the handle; NULL on failure, left as it was
 *                      when the queue's record cannot be allocated
 * @param dwMaxMsgCount capacity in messages
 * @retval 0  created
 * @retval 2  no memory, or a capacity whose record and slots exceed 32 bits
 * @note Asserts "phObject" (src/osmqueue.cpp): a NULL handle address stops the program.
 */
int32_t  OSMsgQueue_Initial(TOSHandle *phObject, uint32_t dwMaxMsgCount);
/**
 * Destroy the queue, discarding waiting messages; no thread may be using it.
 * Never waits.
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 always (the handle is set to NULL)
 * @note Asserts "phObject is the address of a handle" (src/osmqueue.cpp): the live handle
 *       of any family given instead of its address stops the program (see the top).
 * @note Asserts "*phObject is a message queue" (src/osmqueue.cpp): a handle of another family,
 *       or a copy of one already released, stops the program.
 * @note Asserts "no thread waits on the message queue" (src/osmqueue.cpp): a Release while a
 *       thread still waits in one of its waits stops the program.
 *       It sees a thread from just before it sleeps in Receive or SendWithin
 *       until it has its message or room or has given up. It cannot see a thread in the
 *       first microseconds of a wait (its first look and its spin), one woken that has not
 *       yet returned, nor any other call on the object: a Release then frees memory that
 *       thread still reads, which is undefined, as is every call that overlaps a Release.
 */
int32_t  OSMsgQueue_Release(TOSHandle *phObject);
/**
 * Copy a message to the tail and wake one waiting receiver. Never waits
 * but for the queue's lock. Any threads at once.
 * @param hObject the queue
 * @param pMsg    16 bytes to copy
 * @retval 0  queued
 * @retval -1 the queue is full; nothing changed
 * @note Asserts "hObject" and "hObject is a message queue" (src/osmqueue.cpp): a NULL handle, a
 *       handle of another family, or one kept past the queue's Release (while its memory is not
 *       yet reused) stops the program.
 * @note Asserts "pMsg" (src/osmqueue.cpp): a NULL message pointer stops the program.
 */
int32_t  OSMsgQueue_Send(TOSHandle hObject, const void *pMsg);
/**
 * Copy a message ahead of every waiting one, so it is received next; urgent
 * messages sent one after another come out newest first. A full queue
 * refuses it rather than drop a waiting message. Never waits but for the
 * queue's locks (the receivers' and then the senders'). Any threads at once.
 * @param hObject the queue
 * @param pMsg    16 bytes to copy
 * @retval 0  queued
 * @retval -1 the queue is full; nothing changed
 * @note Asserts "hObject" and "hObject is a message queue" (src/osmqueue.cpp): a NULL handle, a
 *       handle of another family, or one kept past the queue's Release (while its memory is not
 *       yet reused) stops the program.
 * @note Asserts "pMsg" (src/osmqueue.cpp): a NULL message pointer stops the program.
 */
int32_t  OSMsgQueue_SendUrgent(TOSHandle hObject, const void *pMsg);
/**
 * Copy out and remove the head message, waiting up to dwTimeout for one,
 * with the time-outs of OSSemaphore_Get; its wait is a cancellation point
 * that, cancelled, leaves the queue as a time-out would. Any threads at once.
 * @param hObject   the queue
 * @param pMsg      16-byte destination
 * @param dwTimeout milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @retval 0  received
 * @retval -1 none within the time-out; pMsg untouched
 * @note Asserts "hObject" and "hObject is a message queue" (src/osmqueue.cpp): a NULL handle, a
 *       handle of another family, or one kept past the queue's Release (while its memory is not
 *       yet reused) stops the program.
 * @note Asserts "pMsg" (src/osmqueue.cpp): a NULL message pointer stops the program.
 */
int32_t  OSMsgQueue_Receive(TOSHandle hObject, void *pMsg, uint32_t dwTimeout);
/**
 * Copy out the head message, leaving it queued. Never waits for a message.
 * Any threads at once.
 * @param hObject the queue
 * @param pMsg    16-byte destination
 * @retval 0  copied
 * @retval -1 the queue is empty; pMsg untouched
 * @note Asserts "hObject" and "hObject is a message queue" (src/osmqueue.cpp): a NULL handle, a
 *       handle of another family, or one kept past the queue's Release (while its memory is not
 *       yet reused) stops the program.
 * @note Asserts "pMsg" (src/osmqueue.cpp): a NULL message pointer stops the program.
 */
int32_t  OSMsgQueue_Peek(TOSHandle hObject, void *pMsg);
/**
 * Number of queued messages, read without the lock: a snapshot that may be
 * stale at once. Never waits. Any threads at once.
 * @param hObject the queue
 * @return the count, 0 .. the capacity
 * @note Asserts "hObject" and "hObject is a message queue" (src/osmqueue.cpp): a NULL handle, a
 *       handle of another family, or one kept past the queue's Release (while its memory is not
 *       yet reused) stops the program.
 */
uint32_t OSMsgQueue_GetElementCount(TOSHandle hObject);
/**
 * Copy a message to the tail as OSMsgQueue_Send does, waiting up to
 * dwTimeout for room in a full queue. A receive that frees a slot wakes one
 * waiting sender; senders that wait are served in no particular order, and
 * a plain Send may take the room first. 0 is OSMsgQueue_Send; 0xFFFFFFFF
 * waits without limit; any other value bounds the wait on the monotonic
 * clock. The wait is a cancellation point: a sender cancelled in it has
 * queued nothing and leaves the queue as a time-out would, a wake-up meant
 * for it passing on to another sender. Any threads at once.
 * @since 1.1
 * @param hObject   the queue
 * @param pMsg      16 bytes to copy
 * @param dwTimeout milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @retval 0  queued
 * @retval -1 still full after dwTimeout (at once for a time-out of 0); nothing
 *            changed. A queue of capacity 0 never has room: a bounded wait
 *            waits it out, 0xFFFFFFFF waits for ever
 * @note Asserts "hObject" and "hObject is a message queue" (src/osmqueue.cpp): a NULL handle, a
 *       handle of another family, or one kept past the queue's Release (while its memory is not
 *       yet reused) stops the program.
 * @note Asserts "pMsg" (src/osmqueue.cpp): a NULL message pointer stops the program.
 */
int32_t  OSMsgQueue_SendWithin(TOSHandle hObject, const void *pMsg, uint32_t dwTimeout);
/** @} */

/**
 * @defgroup constqueue Fixed-size element queue
 * A pool of preallocated elements of one size, each aligned to
 * 2^dwAlignBits and dwElementSize rounded up to that alignment apart, handed
 * by address between an empty ring (free elements) and a filled ring (elements
 * waiting for a consumer), both first in first out. Elements are never
 * copied but by the peek and the initial content. Any number of producers and
 * consumers may work at once; takes wait outside the queue's lock, and their
 * waits are cancellation points that, cancelled, leave the queue as a
 * time-out would. The queue's lock inherits priority like a critical
 * section, and a thread suspended inside a call is held only once the call
 * returns or waits. A thread
 * that holds an element (taken, not yet put) has it to itself; it must put
 * back only elements it holds, into either ring.
 *
 * @code
 * TOSConstQueueParam param = {8, 256, 4, NULL, 0};
 * TOSHandle hPool;
 * if (OSConstQueue_Initial(&hPool, &param) != 0)
 *     return 1;
 * uint8_t *pFree = OSConstQueue_GetElementFromEmptyQueue(hPool, 10);
 * if (pFree != NULL) {
 *     pFree[0] = 42;
 *     OSConstQueue_PutElementToFilledQueue(hPool, pFree);
 * }
 * uint8_t *pFull = OSConstQueue_GetElementFromFilledQueue(hPool, 0xFFFFFFFF);
 * use(pFull);
 * OSConstQueue_PutElementToEmptyQueue(hPool, pFull);
 * OSConstQueue_Release(&hPool);
 * @endcode
 * Producer and consumer usually run in two threads; the element travels by
 * address and is never copied.
 * @{
 */

/**
 * Create the pool; after creation every element is free, in address order.
 * The queue owns one critical section, two semaphores and one aligned block,
 * and three locks of the critical section's kind: each end of each ring has
 * its own lock, so producers and consumers do not wait for each other.
 * Never waits; must not overlap another call on the same handle variable.
 * @param phObject receives the handle; NULL on failure, left as it was when
 *                 the queue's record and rings cannot be allocated
 * @param pParam   the creation record, read only during the call
 * @retval 0  created
 * @retval 2  no memory, dwAlignBits of 32 or more, or the rings, the stride or
 *            the element storage beyond 32 bits
 * @retval -1 pInitData given with dwInitDataSize above dwElementSize
 * @note Asserts "phObject" (src/oscqueue.cpp): a NULL handle address stops the program.
 * @note Asserts "pParam" (src/oscqueue.cpp): a NULL creation record stops the program.
 */
int32_t  OSConstQueue_Initial(TOSHandle *phObject, const TOSConstQueueParam *pParam);
/**
 * Destroy the queue and its elements, held ones included; no thread may be
 * using it. Never waits.
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 always (the handle is set to NULL)
 * @note Asserts "phObject is the address of a handle" (src/oscqueue.cpp): the live handle
 *       of any family given instead of its address stops the program (see the top).
 * @note Asserts "*phObject is a fixed-size element queue" (src/oscqueue.cpp): a handle of
 *       another family, or a copy of one already released, stops the program.
 * @note Asserts "no thread waits on the fixed-size element queue" (src/oscqueue.cpp): a Release
 *       while a thread still waits in one of its waits stops the program.
 *       It sees a thread from just before it sleeps in a Get
 *       until it has its element or has given up. It cannot see a thread in the
 *       first microseconds of a wait (its first look and its spin), one woken that has not
 *       yet returned, nor any other call on the object: a Release then frees memory that
 *       thread still reads, which is undefined, as is every call that overlaps a Release.
 */
int32_t  OSConstQueue_Release(TOSHandle *phObject);
/**
 * Take a free element, waiting up to dwTimeout for one, with the time-outs
 * of OSSemaphore_Get. Any threads at once.
 * @param hObject   the queue
 * @param dwTimeout milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @return its address, now held by the caller, or NULL when none came free in time
 * @note Asserts "hObject" and "hObject is a fixed-size element queue" (src/oscqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
void    *OSConstQueue_GetElementFromEmptyQueue(TOSHandle hObject, uint32_t dwTimeout);
/**
 * Queue a held element for consumers and wake one waiting consumer. Never
 * waits but for the queue's lock. Any threads at once.
 * @param hObject  the queue
 * @param pElement an element of this queue that the caller holds
 * @note Asserts the filled ring is not full (it is only when an element is put twice).
 * @retval 0 always
 * @note Asserts "hObject" and "hObject is a fixed-size element queue" (src/oscqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSConstQueue_PutElementToFilledQueue(TOSHandle hObject, void *pElement);
/**
 * Take the oldest filled element, waiting up to dwTimeout for one, with the
 * time-outs of OSSemaphore_Get. Any threads at once, but not with a clear
 * (OSConstQueue_ClearElement runs only while no thread takes).
 * @param hObject   the queue
 * @param dwTimeout milliseconds; 0 does not wait, 0xFFFFFFFF waits without limit
 * @return its address, now held by the caller, or NULL when none came in time
 * @note Asserts "((TOSConstQueueInfo *)hObject)->dwFullCount > 0" (src/oscqueue.cpp): a
 *       damaged record, whose count has no element behind a semaphore unit, stops
 *       the program rather than hand out a wrong element.
 * @note Asserts "hObject" and "hObject is a fixed-size element queue" (src/oscqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
void    *OSConstQueue_GetElementFromFilledQueue(TOSHandle hObject, uint32_t dwTimeout);
/**
 * Copy dwElementSize bytes of the oldest filled element, which stays queued.
 * Waits up to 1 ms; while it copies, a consumer taking with time-out 0 may
 * find nothing. Any threads at once, but not with a clear.
 * @param hObject the queue
 * @param pDest   dwElementSize bytes of destination
 * @retval 0  copied
 * @retval -1 no filled element; pDest untouched
 * @note Asserts "((TOSConstQueueInfo *)hObject)->dwFullCount > 0" (src/oscqueue.cpp), as
 *       OSConstQueue_GetElementFromFilledQueue does.
 * @note Asserts "hObject" and "hObject is a fixed-size element queue" (src/oscqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 * @note Asserts "pDest" (src/oscqueue.cpp): a NULL destination stops the program.
 */
int32_t  OSConstQueue_PeekFilledElement(TOSHandle hObject, void *pDest);
/**
 * Give a held element back to the free ring and wake one waiting producer.
 * Never waits but for the queue's lock. Any threads at once.
 * @param hObject  the queue
 * @param pElement an element of this queue that the caller holds
 * @note Asserts the free ring is not full (it is only when an element is put twice).
 * @retval 0 always
 * @note Asserts "hObject" and "hObject is a fixed-size element queue" (src/oscqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSConstQueue_PutElementToEmptyQueue(TOSHandle hObject, void *pElement);
/**
 * Return every element to the free ring in address order, content kept,
 * waking producers that wait for a free element. Only while no thread holds
 * an element or takes from or peeks at the filled ring. Never waits but for
 * the queue's lock.
 * @param hObject the queue
 * @retval 0 always
 * @note Asserts "hObject" and "hObject is a fixed-size element queue" (src/oscqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSConstQueue_ClearElement(TOSHandle hObject);
/** @} */

/**
 * @defgroup varqueue Variable-size element queue
 * Elements of any size carved from one ring buffer, written and read in
 * place (never copied), and taken in the order of placement whatever the
 * order of filling. Each element goes allocated (GetElementFromEmptyQueue),
 * filled (PutElementToFilledQueue), taken (GetElementFromFilledQueue) and
 * free again (PutElementToEmptyQueue). Nothing here ever waits: a request
 * that cannot be served returns NULL or -1 and changes nothing. Any number
 * of threads may use one queue; the producer's writes are visible to the
 * consumer that takes the element. An element costs its size rounded up to
 * 2^dwAlignBits plus a header of 12 bytes rounded up the same way, and its
 * words are used again once every element placed before it is given back.
 * The ring keeps one alignment unit free for its end mark: a buffer of 256
 * bytes holds 15 elements of 4 bytes (16 bytes each with the header), not
 * 16. Elements are placed in a ring, so one element held for long (taken
 * and not given back, or allocated and never filled) pins the ring at its
 * place: the words behind it come free only when it moves on, and almost
 * every later request is refused once the ring has wrapped round to it,
 * however much the other elements have given back.
 *
 * @code
 * TOSVarQueueParam param = {4096, 0, 0, 2};
 * TOSHandle hLog;
 * uint32_t dwSize;
 * if (OSVarQueue_Initial(&hLog, &param) != 0)
 *     return 1;
 * char *pText = OSVarQueue_GetElementFromEmptyQueue(hLog, 6);
 * if (pText != NULL) {
 *     memcpy(pText, "hello", 6);
 *     OSVarQueue_PutElementToFilledQueue(hLog, pText);
 * }
 * char *pRead = OSVarQueue_GetElementFromFilledQueue(hLog, &dwSize);
 * if (pRead != NULL) {
 *     puts(pRead);
 *     OSVarQueue_PutElementToEmptyQueue(hLog, pRead);
 * }
 * OSVarQueue_Release(&hLog);
 * @endcode
 * @{
 */

/**
 * Create the queue. The buffer is dwBufferSize rounded up to the alignment
 * unit, or, when dwBufferSize is 0, dwElementCount elements of
 * dwMaxElementSize bytes with their headers plus one unit. Never waits;
 * must not overlap another call on the same handle variable.
 * @param phObject receives the handle
 * @param pParam   the creation record, read only during the call
 * @retval 0 created
 * @retval 2 no memory, dwAlignBits of 31 or more, or a buffer size beyond
 *           32 bits; the handle is NULL
 * @note Asserts "phObject" (src/osvqueue.cpp): a NULL handle address stops the program.
 * @note Asserts "pParam" (src/osvqueue.cpp): a NULL creation record stops the program.
 */
int32_t  OSVarQueue_Initial(TOSHandle *phObject, const TOSVarQueueParam *pParam);
/**
 * Destroy the queue, discarding elements still out; no thread may be using
 * it. Never waits.
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 always (the handle is set to NULL)
 * @note Asserts "phObject is the address of a handle" (src/osvqueue.cpp): the live handle
 *       of any family given instead of its address stops the program (see the top).
 * @note Asserts "*phObject is a variable-size element queue" (src/osvqueue.cpp): a handle of
 *       another family, or a copy of one already released, stops the program.
 */
int32_t  OSVarQueue_Release(TOSHandle *phObject);
/**
 * Place an element of dwSize bytes (0 is valid) behind the newest one, or
 * at the start of the buffer when the end has too little room and the start
 * has enough. Does not look at the empty count. Never waits but for the
 * queue's lock. Any threads at once.
 * @param hObject the queue
 * @param dwSize  bytes wanted
 * @return the element's address, a multiple of 2^dwAlignBits, held by the
 *         caller; NULL when there is no room or dwSize is 2^30 or more
 * @note Asserts "hObject" and "hObject is a variable-size element queue" (src/osvqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
void    *OSVarQueue_GetElementFromEmptyQueue(TOSHandle hObject, uint32_t dwSize);
/**
 * Hand an allocated element to consumers. Never waits but for the queue's
 * lock. Any threads at once.
 * @param hObject  the queue
 * @param pElement an element of this queue, as GetElementFromEmptyQueue gave it
 * @note Asserts "(pdwBuf[dwID] & 0x80000000) == 0" (src/osvqueue.cpp): the element is
 *       not taken.
 * @retval 0 now filled
 * @retval -1 the element is free or already filled, or pElement is no element
 *            out of this queue (stale after a give-back or a clear, into an
 *            element's data, outside the buffer); nothing changes. A stale
 *            address where a new element has been placed exactly is that element.
 * @note Asserts "hObject" and "hObject is a variable-size element queue" (src/osvqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSVarQueue_PutElementToFilledQueue(TOSHandle hObject, void *pElement);
/**
 * Take the oldest element not yet taken, if it is filled: an element still
 * being written holds back every element placed after it. Never waits but
 * for the queue's lock. Any threads at once.
 * @param hObject the queue
 * @param pdwSize receives the size asked for when the element was placed
 * @return its address, now held by the caller; NULL when there is none
 *         (*pdwSize is then not written)
 * @note Asserts "hObject" and "hObject is a variable-size element queue" (src/osvqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 * @note Asserts "pdwSize" (src/osvqueue.cpp): a NULL size pointer stops the program.
 */
void    *OSVarQueue_GetElementFromFilledQueue(TOSHandle hObject, uint32_t *pdwSize);
/**
 * Give a taken element back, in any order. Never waits but for the queue's
 * lock. Any threads at once.
 * @param hObject  the queue
 * @param pElement an element of this queue, as GetElementFromFilledQueue gave it
 * @note Asserts "(pdwBuf[dwID] & 0x80000000) != 0" (src/osvqueue.cpp): the element was
 *       filled.
 * @retval 0 free again; the empty count rises at once
 * @retval -1 the element is free or filled, or pElement is no element out of
 *            this queue, as for OSVarQueue_PutElementToFilledQueue; nothing changes
 * @note Asserts "hObject" and "hObject is a variable-size element queue" (src/osvqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSVarQueue_PutElementToEmptyQueue(TOSHandle hObject, void *pElement);
/**
 * Discard every element, even those other threads still hold, and start
 * again from the start of the buffer with the counts of creation. Never
 * waits but for the queue's lock. Any threads at once, but an element that
 * a thread held across the clear is no longer its to give back: its Puts
 * answer -1, unless a new element has been placed at exactly its address,
 * which they cannot tell from it and act on.
 * @param hObject the queue
 * @retval 0 always
 * @note Asserts "pThis" and "hObject is a variable-size element queue" (src/osvqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSVarQueue_ClearElements(TOSHandle hObject);
/**
 * Read without the lock: a snapshot. Never waits. Any threads at once.
 * @param hObject the queue
 * @return dwElementCount minus the elements out; may be negative
 * @note Asserts "hObject" and "hObject is a variable-size element queue" (src/osvqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSVarQueue_GetEmptyQueueCount(TOSHandle hObject);   /* may be negative */
/**
 * Read without the lock: a snapshot. Never waits. Any threads at once.
 * @param hObject the queue
 * @return the elements filled and not yet taken
 * @note Asserts "hObject" and "hObject is a variable-size element queue" (src/osvqueue.cpp): a
 *       NULL handle, a handle of another family, or one kept past the queue's Release (while
 *       its memory is not yet reused) stops the program.
 */
int32_t  OSVarQueue_GetFilledQueueCount(TOSHandle hObject);
/** @} */

/**
 * @defgroup thread Threads
 * Threads described by a record, started detached (nobody joins them),
 * prioritised on a 0..255 scale, suspended, terminated and waited for.
 * OSThread_KeyCreate runs once per process before the first Start, and
 * OSThread_KeyDestroy after the last GetCurrentHandle: only
 * OSThread_GetCurrentHandle needs the key (without it, it returns NULL);
 * every other call works without it. No lock is taken;
 * controlling one handle from two threads at once is not supported, except
 * that two Starts at once create one thread.
 *
 * Priorities: 0..175 the normal class (SCHED_OTHER, which has no
 * priorities on Linux), 176..225 round robin and 226..255 first in first
 * out, both at priority/2 - 28; so the scale orders threads only from 176
 * up. A thread given 0..175 runs in the normal class whoever started it or
 * set it, a real-time creator included. Real-time policies need the
 * privilege for them; without it the request is ignored and the thread
 * keeps the scheduling it had (at its start, its creator's). Critical sections and the library's internal
 * locks (the queues', the time zone's) inherit priority: a holder runs at
 * the priority of its highest real-time waiter until it lets go, where the
 * kernel has priority-inheriting futexes (else they are plain locks). A
 * semaphore or an event has no owner, so nothing inherits through it.
 *
 * Suspension halts the one thread: the library reserves the real-time signal
 * SIGRTMIN + 4, whose handler holds the thread until it is resumed. A thread
 * started here must not block that signal, wait for it (sigwait and the
 * like) or install a handler for it, and nothing else may send it: Suspend
 * of a thread that blocks or takes it fails. A suspension that lands while
 * the thread is inside a library call takes effect when that call returns,
 * or when it starts to wait inside the library, where it holds nothing: a
 * held thread keeps no lock of the library's or of the C library's that a
 * call took, and has woken the taker of whatever it gave. What it holds in
 * its own code (a critical section it entered, the locks inside its own
 * malloc or printf) it keeps until the resume. A call
 * of the application's own in which the thread was blocked, after the
 * resume (as observed with glibc):
 *
 *   | call                                            | after the resume        |
 *   |-------------------------------------------------|-------------------------|
 *   | usleep, nanosleep                               | -1 / EINTR, early       |
 *   | clock_nanosleep                                 | EINTR (result), early   |
 *   | poll, select, epoll_wait                        | -1 / EINTR, early       |
 *   | sem_timedwait, recv with a socket time-out      | -1 / EINTR, early       |
 *   | sleep                                           | early, the seconds left |
 *   | OSThread_Sleep, OSThread_SleepUntil             | go on to their end      |
 *   | read, write, sem_wait (untimed)                 | goes on (restarted)     |
 *
 * Cancellation (Terminate) needs the C library's unwinder, libgcc_s.so.1,
 * which glibc loads when it first cancels a thread; the library looks for it
 * at the first Start. A device's root file system must hold it for
 * Terminate to end a thread; without it Terminate refuses (-1) and the thread
 * runs on, the process is never aborted. A cancel that acts inside a library
 * call unwinds through the library's frames on every target: the thread's
 * cleanup handlers (pthread_cleanup_push) above the call run, and with glibc
 * the destructors of its C++ objects too (musl runs the handlers alone).
 *
 * After fork: the child holds a copy of every record but none of their
 * threads, except the one that called fork. A record whose thread ran in the
 * parent reads as ended in the child: WaitFor returns 0 at once, Suspend and
 * Resume return -1, Terminate returns 0, SetPriority only stores the value,
 * and none of them reaches the parent's thread; Start runs it anew in the
 * child, and Release frees it; so it does when the fork lands inside
 * another thread's Start of the record or while its thread ends. The record
 * of the thread that forked stays running in the child, since that thread
 * goes on there.
 *
 * @code
 * static uint32_t work(void *pArgument)
 * {
 *     return *(const uint32_t *)pArgument * 2;
 * }
 * ...
 * uint32_t dwInput = 21, dwExitCode = 0;
 * TOSThreadParam param = {64 * 1024, &dwInput, 100, 0, 0, work};
 * TOSHandle hWorker;
 * OSThread_KeyCreate();
 * if (OSThread_Initial(&hWorker, &param) != 0 || OSThread_Start(hWorker) != 0)
 *     return 1;
 * if (OSThread_WaitFor(hWorker, 0xFFFFFFFF, &dwExitCode) != 0 || dwExitCode != 42)
 *     return 1;
 * OSThread_Release(&hWorker);
 * OSThread_KeyDestroy();
 * @endcode
 * @{
 */

/**
 * Create the process-wide key that ties threads to their records, which
 * OSThread_GetCurrentHandle reads. Never waits; once per process, before the
 * first OSThread_Start. Every other call works without it; without it
 * OSThread_GetCurrentHandle returns NULL, also in a started thread (and in
 * one started before the key was created).
 */
void     OSThread_KeyCreate(void);
/**
 * Delete the key. Never waits; once, after the last OSThread_GetCurrentHandle
 * (which returns NULL from then on); every other call works on without it.
 * @return 0, or the threads library's error number
 */
int32_t  OSThread_KeyDestroy(void);
/**
 * Describe a thread; none runs yet. The record is copied, the priority taken
 * as 255 when above it.
 * Never waits; must not overlap another call on the same handle variable.
 * @param phObject     receives the handle
 * @param pThreadParam the creation record, read only during the call
 * @retval 0 created @retval 2 no memory; *phObject is not written
 * @note Asserts "phObject" (src/osthread.cpp): a NULL handle address stops the program.
 * @note Asserts "pThreadParam" (src/osthread.cpp): a NULL creation record stops the program.
 */
int32_t  OSThread_Initial(TOSHandle *phObject, const TOSThreadParam *pThreadParam);
/**
 * Terminate the thread as OSThread_Terminate does (up to one second when it
 * runs), give up the handle and set it to NULL. A thread that a cancel has
 * not yet stopped keeps the record until it ends, then frees it. A thread
 * that cannot be cancelled (no unwinder, see above) is not given up: the
 * Release refuses, and the handle and the record stay as they were, to
 * release again once the thread has ended. A Release cancelled while it
 * waits has done nothing: the handle is still valid. No other call may run
 * on the handle meanwhile. A thread that releases its own handle gives the
 * handle up first (it is NULL and may not be used again), then ends as with
 * OSThread_Terminate of itself: inside the call where cancellation is
 * enabled, else at its first cancellation point after it enables it again;
 * the record is freed when the thread has ended. Without the unwinder that
 * Release refuses too, and the thread goes on with its handle.
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0  released (the handle is set to NULL)
 * @retval -1 the thread runs on and could not be cancelled; the handle is unchanged
 * @note Asserts "phObject is the address of a handle" (src/osthread.cpp): the live handle
 *       of any family given instead of its address stops the program (see the top).
 * @note Asserts "*phObject is a thread" (src/osthread.cpp): a handle of another family, or a
 *       copy of one already released, stops the program.
 */
int32_t  OSThread_Release(TOSHandle *phObject);
/**
 * Create the thread, detached. The record's stack size is the usable size:
 * the threads library gets it plus its own reserve (PTHREAD_STACK_MIN, which
 * holds its thread block and thread-local storage), rounded up to the page.
 * A size below PTHREAD_STACK_MIN, 0 included, takes the threads library's
 * default: with glibc the soft RLIMIT_STACK at process start (8 MiB on most
 * systems; a fixed size of the C library's when unlimited), with musl
 * 128 KiB. A size that cannot be mapped makes the creation fail. Prints "Start thread!\r\n" on every
 * call that passes the first two checks, also when creation then fails. The
 * record counts as running from here on. Restarting after an end is allowed.
 * Never waits but for the output line and the thread's creation. Start is
 * never cut in the middle: a cancel pending for the caller, or one that
 * arrives while the line is written, acts at the caller's next cancellation
 * point after Start.
 * @param hObject the thread; NULL is refused
 * @retval 0 created @retval -1 NULL handle, already running, or creation failed
 * @note Asserts "hObject is a thread" (src/osthread.cpp): a handle of another family, or one
 *       whose record is gone (released, and its thread ended), stops the program; a NULL handle
 *       gives -1.
 */
int32_t  OSThread_Start(TOSHandle hObject);
/**
 * Start routine handed to the threads library; applies the priority, runs the
 * entry function, ends the thread. OSThread_Start alone calls it, in the
 * thread it creates.
 * @note Asserts "pThreadInfo", "pThreadInfo is a thread" and "prepared_by_start"
 *       (src/osthread.cpp): a record that is not a thread's, or a thread that
 *       OSThread_Start did not create, stops.
 * @param pThreadInfo the thread's record
 * @return NULL
 */
void    *OSThread_ThreadProc(void *pThreadInfo);
/**
 * Resume the thread, allow it up to one second to end by itself (returning as
 * soon as it has ended), then cancel it. A cancelled thread ends at its next
 * cancellation point; its record then reads not running, so WaitFor returns
 * and Start may run it again. Waits up to the second when the thread runs,
 * and nothing else; that wait is a cancellation point, and a Terminate
 * cancelled in it has cancelled nothing.
 *
 * The calling thread's own handle: no grace; the thread is cancelled at once
 * and Terminate is itself the cancellation point, so with cancellation
 * enabled the thread ends inside the call (its cleanup handlers run) and the
 * call does not return. With cancellation disabled it returns 0 at once, and
 * the thread ends at the first cancellation point it reaches after it
 * enables cancellation again (pthread_testcancel, a library wait, sleep,
 * read...). Without the unwinder it returns -1 and the thread goes on.
 * @param hObject the thread
 * @retval 0 ended or cancelled
 * @retval -1 no thread identifier (never started, or already cancelled), or
 *         the unwinder libgcc_s.so.1 cannot be loaded: the thread runs on
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 */
int32_t  OSThread_Terminate(TOSHandle hObject);
/**
 * Halt the thread until resumed. Returns once the thread has taken the
 * signal (microseconds, normally; up to one second for a thread that cannot
 * take it), or at once for a thread not yet ready, which stops ahead of its
 * entry function; the thread stops there, or, inside a library call, when
 * the call returns or starts to wait. Suspending again changes nothing and sends
 * nothing; no sequence of Suspend and Resume leaves more than one
 * suspension signal queued for a thread. A suspended thread still counts as
 * running.
 * @param hObject the thread
 * @retval 0 held, or will be at once @retval -1 not running
 * @retval ETIMEDOUT the thread took no signal within one second (it blocks the
 *         signal or takes it itself): it runs on
 * @return otherwise the threads library's error number (ESRCH once cancelled,
 *         EAGAIN when the pending-signal limit refuses the signal: the thread runs on)
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 */
int32_t  OSThread_Suspend(TOSHandle hObject);
/**
 * Let a suspended thread run again; sends nothing to a thread that is not
 * suspended. A resume that comes before the suspension took hold still
 * undoes it.
 * Never waits.
 * @param hObject the thread
 * @retval 0 resumed, or was not suspended
 * @retval -1 not running @return otherwise the threads library's error number (ESRCH once cancelled)
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 */
int32_t  OSThread_Resume(TOSHandle hObject);
/**
 * Store the priority 0..255 and apply it to the running thread alone (see
 * the group's priority scale); a record without a running thread only
 * stores it, and the thread applies it when it begins, so a thread that has
 * ended is never touched. A refusal by the scheduler (a real-time policy
 * without the privilege) is ignored: the thread keeps its scheduling. It is
 * applied through the threads library (pthread_setschedparam), so
 * pthread_getschedparam of the thread reports what the kernel has, after a
 * refusal too.
 * Never waits; from any thread.
 * @note Asserts "dwPriority <= 255" (src/osthread.cpp).
 * @param hObject    the thread
 * @param dwPriority 0 (lowest) .. 255 (highest)
 * @retval 0 always
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 */
int32_t  OSThread_SetPriority(TOSHandle hObject, uint32_t dwPriority);
/**
 * The priority last set (not what the scheduler granted).
 * Never waits; from any thread.
 * @param hObject the thread
 * @return 0..255
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 */
uint32_t OSThread_GetPriority(TOSHandle hObject);
/**
 * Wait for the thread's end on the monotonic clock, returning as soon as it
 * has ended; 0 looks once and never waits, a bounded wait ends no earlier
 * than dwTimeout. A cancellation point that changes nothing.
 * @param hObject     the thread
 * @param dwTimeout   milliseconds; 0xFFFFFFFF waits without limit
 * @param pdwExitCode receives the exit code of the last run when that run
 *        returned from its entry function, also when it ended before the call
 *        (NULL: not wanted); left as it was when the record never ran or its
 *        last run was cancelled
 * @retval 0 not running (ended, or never started)
 * @retval -1 still running after dwTimeout (nothing written)
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 */
int32_t  OSThread_WaitFor(TOSHandle hObject, uint32_t dwTimeout, uint32_t *pdwExitCode);
/**
 * Handle of the calling thread, or NULL outside threads started by OSThread_Start.
 * Never waits; from any thread.
 * @note Without OSThread_KeyCreate first, every other call works but this one
 *       returns NULL, also in a started thread; a call given that NULL
 *       (OSThread_Suspend(OSThread_GetCurrentHandle())) then stops with the
 *       assertion "hObject". Call OSThread_KeyCreate once before the first Start.
 * @return the handle, or NULL
 */
TOSHandle OSThread_GetCurrentHandle(void);
/** Give up the processor. Never waits; from any thread. @retval 0 always */
int32_t  OSThread_Yield(void);
/**
 * Sleep at least dwMilliseconds on the monotonic clock, in any thread. A
 * signal, or a suspension and its resume, that comes between does not end
 * the sleep early: it goes on to the same instant (a suspension that outlasts
 * it ends it at the resume). A cancellation point; 0 is one too, and gives
 * up the processor as OSThread_Yield does. Setting the system clock does not
 * move the end.
 * @since 1.1
 * @param dwMilliseconds how long; 0 yields
 * @retval 0 always
 */
int32_t  OSThread_Sleep(uint32_t dwMilliseconds);
/**
 * Sleep until *pdwPreviousWake + dwPeriod on the tick count
 * (OSTime_GetTickCount), then advance *pdwPreviousWake by dwPeriod: the heart
 * of a loop that runs once per period without drift. The tick count may wrap
 * between two calls: only the time since *pdwPreviousWake matters, which
 * must stay below 2^32 ms (49 days). Sleeps as OSThread_Sleep does, and is a
 * cancellation point; a call cancelled while it sleeps leaves
 * *pdwPreviousWake as it was. Any thread, each with its own variable.
 *
 * On an overrun (the moment has passed when the call comes) the call does not
 * sleep, returns -1 and still advances *pdwPreviousWake by one period, so the
 * later periods keep their places: a loop late by k periods gets -1 from the
 * next k calls at once and is back in step after them. To drop the periods
 * missed instead, set *pdwPreviousWake to OSTime_GetTickCount() after a -1.
 *
 * A previous wake ahead of the tick count (set in the future) is taken as
 * one almost 2^32 ms in the past, since only the unsigned difference counts:
 * the call does not sleep, returns -1 at once and advances it by dwPeriod,
 * which leaves it further ahead. Each later call does the same, so a loop
 * that calls again at once runs without sleeping until the caller sets the
 * wake back (as after any -1). Start it at OSTime_GetTickCount(), never
 * ahead of it; to begin the periods later, sleep first, then read the tick.
 *
 * @code
 * uint32_t dwWake = OSTime_GetTickCount();
 * for (;;) {
 *     if (OSThread_SleepUntil(&dwWake, 10) != 0)
 *         ++dwOverruns;
 *     sample();
 * }
 * @endcode
 * @since 1.1
 * @param pdwPreviousWake the tick of the previous wake; start it at
 *        OSTime_GetTickCount()
 * @param dwPeriod        milliseconds from one wake to the next
 * @retval 0  slept until the moment, or it is the moment now
 * @retval -1 the moment had passed, or the previous wake lies ahead of the
 *            tick count: no sleep (an overrun)
 * @note Asserts "pdwPreviousWake" (src/osthread.cpp): a NULL pointer stops the program.
 */
int32_t  OSThread_SleepUntil(uint32_t *pdwPreviousWake, uint32_t dwPeriod);
/**
 * Name the thread, as top, ps -L, gdb and perf show it
 * (/proc/PID/task/TID/comm). The record keeps the first 15 bytes of
 * pszName (cut at a byte, so a multi-byte character may be cut in two) and
 * gives them to the thread now when it runs, and at every Start, before the
 * entry function runs. A record never named gives its threads the name they
 * inherit, their creator's. Never waits; not from two threads at once on one
 * handle, nor during a Start of it.
 * @since 1.1
 * @param hObject the thread
 * @param pszName the name, a zero-terminated string; "" names it "", as set
 * @retval 0 kept, and given to the running thread
 * @return otherwise the threads library's error number for the running
 *         thread; the record keeps the name for the next Start
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 * @note Asserts "pszName" (src/osthread.cpp): a NULL name stops the program.
 */
int32_t  OSThread_SetName(TOSHandle hObject, const char *pszName);
/**
 * OSThread_Terminate with a grace of dwGrace milliseconds instead of one
 * second: resume the thread, allow it that long to end by itself (returning
 * as soon as it has), then cancel it. A grace of 0 cancels a running thread
 * at once; 0xFFFFFFFF waits for its end without limit and never cancels.
 * The grace is a cancellation point, as Terminate's is; results as
 * Terminate's, and so is the calling thread's own handle: no grace, it ends
 * inside the call where cancellation is enabled. OSThread_Terminate is this
 * call with 1000.
 * @since 1.1
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone (released, and its
 *       thread ended) stops the program.
 * @param hObject the thread
 * @param dwGrace milliseconds the thread has to end by itself
 * @retval 0 ended or cancelled
 * @retval -1 no thread identifier (never started, or already cancelled), or
 *         the unwinder libgcc_s.so.1 cannot be loaded: the thread runs on
 */
int32_t  OSThread_TerminateWithin(TOSHandle hObject, uint32_t dwGrace);
/**
 * Run the thread's next Starts on dwSize bytes at pStack, memory of the
 * caller's (a static array, say), instead of a stack that the threads
 * library maps. The sizes count as dwStackSize's: the threads library keeps
 * up to PTHREAD_STACK_MIN of the memory, at its top, for its thread block
 * and thread-local storage, so dwSize - PTHREAD_STACK_MIN bytes are the
 * usable stack; a stack too small for that block (a program with much
 * thread-local data needs more) makes Start fail (-1).
 * There is no guard page: an overflow runs into whatever lies below pStack.
 * Every later Start runs on the same memory; a Start first waits for the
 * previous run's thread to have left it (microseconds after its end). The
 * memory must stay valid from the Start until the record's Release has
 * returned, or until a SetStack of another memory (or of NULL) has; a
 * Release of a running thread waits after its cancel until the thread has
 * left the memory. A thread that releases its own handle cannot be seen to
 * leave it: give such a thread memory that lives as long as the process.
 * pStack NULL (with dwSize 0) goes back to the threads library's stacks.
 * Never waits but for the previous run to leave the memory; not while the
 * record runs, nor from two threads at once on one handle.
 * @since 1.2
 * @param hObject the thread
 * @param pStack  the lowest address of the memory, 16-byte aligned; NULL for the threads library's stacks
 * @param dwSize  its size in bytes, at least PTHREAD_STACK_MIN (0 with NULL)
 * @retval 0  kept for the next Start
 * @retval -1 the record is running: nothing changed
 * @note Asserts "hObject" and "hObject is a thread" (src/osthread.cpp): a NULL handle, a handle
 *       of another family, or one whose record is gone stops the program.
 * @note Asserts "dwSize >= PTHREAD_STACK_MIN" and "pStack is 16-byte aligned" (src/osthread.cpp):
 *       a stack below the threads library's minimum, or misaligned, stops the program.
 */
int32_t  OSThread_SetStack(TOSHandle hObject, void *pStack, uint32_t dwSize);
/** @} */

/**
 * @defgroup timer Software timers
 * A timer calls a function of the application once (one-shot) or every
 * period (periodic), dwMilliSec after its Start, on the monotonic clock.
 * Every callback of the process runs on one service thread, one callback at
 * a time, in the order of their moments: the only thread the library starts
 * on its own. It starts with the first OSTimer_Initial and runs, asleep but
 * for the callbacks, until the process ends; its priority is the
 * application's choice (OSTimer_SetServicePriority, on the threads' 0..255
 * scale; until then 100, the normal class). It runs with every signal
 * blocked and cannot be cancelled, suspended or given a handle.
 *
 * A periodic timer keeps its Start's grid: its moments are Start + k
 * periods (k = 1, 2, ...), however late the calls before them ran, so the
 * timer does not drift. When moments pass while the service is busy (a long callback, the
 * service held up), the first of them is called as soon as the service is
 * free and the others are skipped, not made up: the call after it is due at
 * the first moment of the grid still ahead, never earlier.
 *
 * Start, Stop, IsRunning and Release may be called from any thread, a
 * callback included (its own timer's or another's), and by several threads
 * at once on different timers. Once Stop returns outside a callback, the
 * timer's callback is not running and will not run until the timer is
 * started again: a Stop from another thread waits for a call that has begun
 * to end. From inside the timer's own callback Stop returns at once, and the
 * callback then ends as it will. So a callback must not wait for a thread
 * that is stopping or releasing its own timer, nor for anything such a
 * thread holds. A callback must return (not end its thread) and should be
 * short: the other timers wait for it. Nothing is allocated after
 * OSTimer_Initial.
 *
 * After fork: the child has no service thread and its copies of the timers
 * are stopped (IsRunning gives 0); a Start in the child starts a service
 * there. A fork made from a callback leaves the child's forking thread the
 * child's service.
 *
 * @code
 * static void kick(void *pArgument)
 * {
 *     ++*(volatile uint32_t *)pArgument;
 * }
 * ...
 * volatile uint32_t dwKicks = 0;
 * TOSHandle hWatchdog;
 * if (OSTimer_Initial(&hWatchdog, kick, (void *)&dwKicks, 1) != 0)
 *     return 1;
 * OSTimer_Start(hWatchdog, 100);
 * OSThread_Sleep(1050);           // about ten calls
 * OSTimer_Stop(hWatchdog);        // no call runs from here on
 * OSTimer_Release(&hWatchdog);
 * @endcode
 * @{
 */

/** A timer's callback: gets the pArgument given to OSTimer_Initial. */
typedef void (*TOSTimerCallback)(void *pArgument);

/**
 * Create a stopped timer; the first one also starts the service thread.
 * Never waits but for the timers' lock; from any thread, a callback included.
 * @since 1.2
 * @param phObject    receives the handle
 * @param pfnCallback called on the service thread at each moment
 * @param pArgument   handed to pfnCallback
 * @param bPeriodic   non-zero: every dwMilliSec from Start; 0: once
 * @retval 0 created, stopped
 * @retval 2 no memory, or the service thread could not be started; *phObject is NULL
 * @note Asserts "phObject" and "pfnCallback" (src/ostimer.cpp): a NULL handle address or a
 *       NULL callback stops the program.
 */
int32_t  OSTimer_Initial(TOSHandle *phObject, TOSTimerCallback pfnCallback, void *pArgument,
                         int32_t bPeriodic);
/**
 * Stop the timer as OSTimer_Stop does, free it and set the handle to NULL.
 * From the timer's own callback it returns at once, and the record is freed
 * when the callback returns. A Release cancelled while it waits for a
 * running call has only stopped the timer: the handle is still valid.
 * @since 1.2
 * @param phObject the handle's address; NULL or a NULL handle does nothing
 * @retval 0 released
 * @note Asserts "*phObject is a timer" (src/ostimer.cpp).
 */
int32_t  OSTimer_Release(TOSHandle *phObject);
/**
 * Start the timer, or start it again: its callback is due dwMilliSec from
 * now (and, periodic, every dwMilliSec after that); a moment set before is
 * forgotten. A one-shot timer with 0 is due at once. Never waits but for the
 * timers' lock; from any thread, its own callback included (which then
 * runs again, dwMilliSec after this Start).
 * @since 1.2
 * @param hObject   the timer
 * @param dwMilliSec milliseconds to the first call, and the period
 * @retval 0 started
 * @retval -1 a periodic timer with 0, or, in a fork child, no service could be
 *         started there: nothing changed
 * @note Asserts "hObject" and "hObject is a timer" (src/ostimer.cpp).
 */
int32_t  OSTimer_Start(TOSHandle hObject, uint32_t dwMilliSec);
/**
 * Stop the timer: no call is due any more. Outside a callback, waits for a
 * call of this timer that has begun to end, so that none runs once Stop
 * returns; from a callback (its own timer's or another's) it never waits.
 * Stopping a stopped timer changes nothing. The wait is a cancellation point;
 * a Stop cancelled in it has stopped the timer, but the call may run on.
 * @since 1.2
 * @param hObject the timer
 * @retval 0 stopped
 * @note Asserts "hObject" and "hObject is a timer" (src/ostimer.cpp).
 */
int32_t  OSTimer_Stop(TOSHandle hObject);
/**
 * Whether a call is due: 1 from Start until Stop, for a one-shot timer
 * until its call begins (0 while its callback runs, unless the callback
 * starts it again). Never waits but for the timers' lock; from any thread.
 * @since 1.2
 * @param hObject the timer
 * @return 1 or 0
 * @note Asserts "hObject" and "hObject is a timer" (src/ostimer.cpp).
 */
int32_t  OSTimer_IsRunning(TOSHandle hObject);
/**
 * Choose the service thread's priority on the 0..255 scale of threads (see
 * the thread group): before the first timer, the service starts with it;
 * after, it is applied to the running service at once. A refusal by the
 * scheduler (a real-time class without the privilege) is ignored and the
 * service keeps the scheduling it had. Never waits but for the timers'
 * lock; from any thread, a callback included.
 * @since 1.2
 * @param dwPriority 0 (lowest) .. 255 (highest)
 * @retval 0 always
 * @note Asserts "dwPriority <= 255" (src/ostimer.cpp).
 */
int32_t  OSTimer_SetServicePriority(uint32_t dwPriority);
/** @} */

/**
 * @defgroup time Calendar time, clock and time zone
 * Timer values are unsigned seconds since 1970-01-01 00:00:00, up to
 * 0xFFFFFFFF (2106-02-07 06:28:15); wherever the library reads or sets the
 * clock they count local standard time: UTC seconds minus the C library's
 * `timezone` for TZ, with no daylight saving. Where the zone data models
 * winter as negative daylight saving (Europe/Dublin, Africa/Casablanca),
 * `timezone` is the summer offset, and this standard time runs an hour ahead
 * of the wall clock in winter. A TOSDateTime holds the full year, month
 * 1..12, day of the month 1..31, weekday 0..6 (0 Sunday), hour 0..23, minute
 * and second 0..59.
 *
 * The conversions use the library's own tables, run in constant time, keep
 * no state and ignore the process's zone: any number of threads may call
 * them at once. The clock and zone operations share the C library's
 * process-wide zone state (TZ, `timezone`); the library serialises its own
 * calls on it, but an application that changes TZ or calls tzset itself from
 * another thread at the same time must keep that apart.
 *
 * The clock and zone reads (OSTime_GetTimer, OSTime_GetDateTime,
 * OSTime_SetDateTime, OSTime_GetTimeZone) keep the standard offset cached and
 * allocate nothing after the first call while the zone stays as it is. A
 * zone set with OSTime_SetTimeZone is seen at the next call; a change the
 * application makes itself (its own setenv of TZ, a replaced /etc/localtime
 * while TZ is unset) is seen by every call that starts one second or more
 * after it. Any threads may read at once: the cached offset is read without
 * a lock.
 *
 * @code
 * TOSDateTime dt = {2024, 2, 29, 0, 12, 0, 0};
 * uint32_t dwTimer = OSTime_DateTimeToTimer(&dt);
 * OSTime_TimerToDateTime(dwTimer + 86400, &dt);
 * printf("%04u-%02u-%02u weekday %u\n", dt.wYear, dt.wMonth, dt.wMonthDay, dt.wWeekDay);
 * OSTime_SetTimeZone(3600);
 * OSTime_GetDateTime(&dt);
 * printf("local standard time %02u:%02u, offset %d s\n", dt.wHour, dt.wMinute,
 *        (int)OSTime_GetTimeZone());
 * @endcode
 * The first line reads 2024-03-01 weekday 5 (a Friday).
 * @{
 */

/**
 * Convert a timer value into a record; all seven fields are written. Every
 * value converts, 0 (1970-01-01 00:00:00) to 0xFFFFFFFF (2106-02-07 06:28:15).
 * Never waits. Any threads at once.
 * @param dwTimer seconds since 1970-01-01 00:00:00, in whatever clock the caller counts
 * @param pOSdt   receives the date and time
 * @note Asserts "pOSdt" (src/ostime.cpp): a NULL record stops the program.
 */
void     OSTime_TimerToDateTime(uint32_t dwTimer, TOSDateTime *pOSdt);
/**
 * Convert a record into a timer value (0 .. 4291747199, 2105-12-31 23:59:59).
 * A year below 1970 or above 2105 is clamped and the clamped year is stored
 * back in the record. A day past the end of its month counts on into the next
 * (31 February 2001 is 3 March; 2100 is no leap year). wWeekDay is not read. Never waits. Any threads at once, each
 * with its own record.
 * @param pOSdt the date and time; its year may be rewritten
 * @return the timer value
 * @note Asserts wMonth 1..12, wMonthDay 1..31, wHour <= 23, wMinute <= 59, wSecond <= 59.
 * @note Asserts "pOSdt" (src/ostime.cpp): a NULL record stops the program.
 */
uint32_t OSTime_DateTimeToTimer(TOSDateTime *pOSdt);
/**
 * Read the local clock: the system clock in local standard time, by the
 * group's rule for the cached offset. The value wraps after 2106-02-07
 * 06:28:15 local. A local time before 1970 (a board without a battery-backed
 * clock boots at the epoch, which a zone west of UTC puts before local 1970)
 * reads as the first second: timer 0 and fraction 0, so OSTime_GetDateTime
 * gives 1970-01-01 00:00:00, until the clock passes local 1970. Never
 * waits but for the zone lock, which it takes at most once a second. Any
 * threads at once.
 * @param pdwTimer    receives the local timer value, or NULL
 * @param pdwFraction receives the fraction of the second in units of 1024 us (0..976), or NULL
 */
void     OSTime_GetTimer(uint32_t *pdwTimer, uint32_t *pdwFraction);
/**
 * Read the local clock into a record (whole seconds), as OSTime_GetTimer and
 * OSTime_TimerToDateTime do: 1970-01-01 00:00:00 while local time lies
 * before 1970. Never waits but for the zone lock. Any threads at once.
 * @param pOSdt receives the local standard date and time
 * @note Asserts "pOSdt" (src/ostime.cpp): a NULL record stops the program.
 */
void     OSTime_GetDateTime(TOSDateTime *pOSdt);
/**
 * Set the system clock, for the whole system, to a local date and time (whole
 * seconds), converted as OSTime_DateTimeToTimer does. A year outside 1970..2105
 * sets nothing: the clock and the record stay as they are. Never waits but
 * for the zone lock. Any threads at once.
 * @param pOSdt the local standard date and time; not changed
 * @retval 0 set
 * @retval -1 nothing set: the year lies outside 1970..2105, or the C library
 *            refused, e.g. without the privilege to set the clock
 * @note Asserts the field ranges of OSTime_DateTimeToTimer.
 * @note Asserts "pOSdt" (src/ostime.cpp): a NULL record stops the program.
 */
int32_t  OSTime_SetDateTime(TOSDateTime *pOSdt);
/**
 * The local offset from UTC in seconds, positive east, including daylight
 * saving in force (unlike the clock calls, which count standard time); it
 * follows a change of zone by the group's rule for the cached offset.
 * Never waits but for the zone lock. Any threads at once.
 * @return the offset in seconds, e.g. 3600 for CET in winter, 7200 for CEST in summer
 */
int32_t  OSTime_GetTimeZone(void);
/**
 * Set TZ for an offset in seconds, positive east: "CST", the sign counted
 * west as zone texts do, the hours, and minutes and seconds when present
 * (28800 gives "CST-08", -16200 "CST+04:30"). The library's next clock or
 * zone call reads it.
 * Changes the process's environment only, never the system's. Never waits
 * but for the zone lock. Any threads at once.
 * @param lTimeZone seconds east of UTC
 * @retval 0 TZ set
 * @retval -1 TZ left as it was: hours above 24 (which the C library cannot
 *            read back), INT32_MIN, or no memory
 */
int32_t  OSTime_SetTimeZone(int32_t lTimeZone);
/**
 * Milliseconds on the monotonic clock since an arbitrary start (the boot of
 * the system), modulo 2^32: it wraps to 0 after 49.7 days, so compare ticks
 * by their unsigned difference (now - then), which stays right across a
 * wrap. Setting the system clock does not move it. Never waits. Any threads
 * at once.
 * @since 1.1
 * @return the tick count
 */
uint32_t OSTime_GetTickCount(void);
/** @} */

/**
 * @addtogroup version
 * @{
 */
/**
 * The version of the library loaded, (major << 16) | (minor << 8) | patch,
 * to compare with VANTRIX_VERSION, the header's. Never waits. Any threads
 * at once.
 * @since 1.1
 * @return the version, e.g. 0x010100 for 1.1.0
 */
uint32_t OSLibrary_GetVersion(void);
/**
 * Turn the line that every OSThread_Start writes on standard output
 * ("Start thread!\r" and a newline) off (0) or back on (nonzero), for the
 * whole process. It is on until the first call. A Start that overlaps the
 * call writes the line or not. Never waits. Any threads at once.
 * @since 1.2
 * @param bEnabled nonzero writes the line, 0 leaves it out
 */
void     OSLibrary_SetStartLine(int32_t bEnabled);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* VANTRIX_H */
