/*
 * libvantrix demo: a producer hands work items to a worker through a
 * counting semaphore guarded by a critical section, and the worker reports
 * that it has finished through an event.
 */
#include <vantrix.h>

#include <pthread.h>
#include <stdio.h>

#define ITEMS 8

static TOSHandle g_lock, g_items, g_done;
static int g_queue[ITEMS];
static int g_head, g_tail;

static void *worker(void *unused)
{
    int sum = 0;
    (void)unused;
    for (int taken = 0; taken < ITEMS; ++taken) {
        if (OSSemaphore_Get(g_items, 2000) != 0) {
            printf("worker: no work within 2 s\n");
            break;
        }
        OSCriticalSection_Enter(g_lock);
        int item = g_queue[g_tail++];
        OSCriticalSection_Leave(g_lock);
        sum += item;
        printf("worker: item %d\n", item);
    }
    printf("worker: sum %d\n", sum);
    OSEvent_Set(g_done);
    return NULL;
}

int main(void)
{
    pthread_t thread;
    void *raw = NULL, *aligned = NULL;

    if (OSCriticalSection_Initial(&g_lock) != 0 || OSSemaphore_Initial(&g_items, 0, ITEMS) != 0 ||
        OSEvent_Initial(&g_done, 0) != 0 || OSMem_Initial(&raw, &aligned, 256, 6) != 0) {
        fprintf(stderr, "demo: cannot create the objects\n");
        return 1;
    }
    printf("demo: 256 bytes aligned to 64 at %p\n", aligned);
    pthread_create(&thread, NULL, worker, NULL);
    for (int i = 1; i <= ITEMS; ++i) {
        OSCriticalSection_Enter(g_lock);
        g_queue[g_head++] = i * i;
        OSCriticalSection_Leave(g_lock);
        OSSemaphore_Post(g_items);
    }
    int finished = OSEvent_WaitFor(g_done, 5000) == 0;
    printf("demo: worker %s\n", finished ? "finished" : "did not finish in time");
    pthread_join(thread, NULL);

    OSMem_Release(&raw);
    OSEvent_Release(&g_done);
    OSSemaphore_Release(&g_items);
    OSCriticalSection_Release(&g_lock);
    return finished ? 0 : 1;
}
