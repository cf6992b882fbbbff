/*
 * Loads the shared library given as its argument with dlopen, into a
 * process that has not loaded it, and uses what touches the library's
 * thread-local variables: a critical section, a thread that waits on a
 * semaphore, and its suspension and resume (the handler reads them).
 * Exits 0 once all of it has worked; smoke.c runs it.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <vantrix.h>

/* Passed to OSSemaphore_Get as its time-out by take_one. */
#define FOREVER 0xFFFFFFFFu

static void *library;

/* Exits the process when the name cannot be resolved, so callers use the returned address without
   a check. */
static void *symbol(const char *name)
{
    void *address = dlsym(library, name);
    if (address == NULL) {
        fprintf(stderr, "smoke_load: no %s: %s\n", name, dlerror());
        exit(1);
    }
    return address;
}

/* Declares a local pointer, p plus the name, typed from the header's declaration. __typeof__ does
   not evaluate its operand, so no link-time reference to the library arises. */
#define BIND(name) __typeof__(&name) p##name = (__typeof__(&name))symbol(#name)
#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            fprintf(stderr, "smoke_load: %s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                                   \
        }                                                                              \
    } while (0)

/* At file scope because take_one runs on another thread and cannot see main's locals; main fills
   it before starting that thread. */
static int32_t (*pGet)(TOSHandle, uint32_t);

static uint32_t take_one(void *pArgument)
{
    /* A Get that returns 0 gives exit code 5, while -1 would wrap round to 4, so the code tells
       main how the wait ended. */
    return (uint32_t)pGet(pArgument, FOREVER) + 5;
}

int main(int argc, char **argv)
{
    /* 50 ms, time for the new thread to reach its semaphore wait before it is suspended. */
    struct timespec pause = {0, 50 * 1000000L};
    TOSHandle hLock, hSem, hThread;
    TOSThreadParam param = {0, NULL, 0, 0, 0, take_one};
    uint32_t dwCode = 0;
    if (argc != 2)
        return 2;
    /* RTLD_NOW makes unresolved function references fail here rather than at a first call.
       RTLD_LOCAL keeps the library's symbols out of the global scope, hence the lookups through
       the handle. */
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "smoke_load: %s\n", dlerror());
        return 1;
    }
    {
        BIND(OSCriticalSection_Initial);
        BIND(OSCriticalSection_Enter);
        BIND(OSCriticalSection_Leave);
        BIND(OSCriticalSection_Release);
        BIND(OSSemaphore_Initial);
        BIND(OSSemaphore_Post);
        BIND(OSSemaphore_Release);
        BIND(OSThread_KeyCreate);
        BIND(OSThread_KeyDestroy);
        BIND(OSThread_Initial);
        BIND(OSThread_Start);
        BIND(OSThread_Suspend);
        BIND(OSThread_Resume);
        BIND(OSThread_WaitFor);
        BIND(OSThread_Release);
        /* Written out because BIND would declare a new local and leave the file-scope pointer
           null. */
        pGet = (__typeof__(pGet))symbol("OSSemaphore_Get");

        CHECK(pOSCriticalSection_Initial(&hLock) == 0 && pOSCriticalSection_Enter(hLock) == 0);
        CHECK(pOSCriticalSection_Leave(hLock) == 0 && pOSCriticalSection_Release(&hLock) == 0);
        pOSThread_KeyCreate();
        CHECK(pOSSemaphore_Initial(&hSem, 0, 1) == 0);
        /* Has to wait until the semaphore exists, and must precede OSThread_Initial, which is
           given param. */
        param.pArgument = hSem;
        CHECK(pOSThread_Initial(&hThread, &param) == 0 && pOSThread_Start(hThread) == 0);
        (void)nanosleep(&pause, NULL);
        CHECK(pOSThread_Suspend(hThread) == 0 && pOSThread_Resume(hThread) == 0);
        CHECK(pOSSemaphore_Post(hSem) == 0);
        CHECK(pOSThread_WaitFor(hThread, 5000, &dwCode) == 0 && dwCode == 5);
        CHECK(pOSThread_Release(&hThread) == 0 && pOSSemaphore_Release(&hSem) == 0);
        CHECK(pOSThread_KeyDestroy() == 0);
    }
    puts("smoke_load: loaded with dlopen and used: ok");
    return 0;
}
