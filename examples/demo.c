/*
 * libvantrix demo: a small sensor pipeline on the library's threads.
 *
 *  - a sampler thread takes empty sample buffers from a fixed-size element
 *    pool, fills them and queues them for the filter thread;
 *  - the filter thread averages each sample, keeps the latest in a
 *    cache-line-aligned block, adds it to totals guarded by a critical
 *    section, and gives the buffer back to the pool;
 *  - both write timestamped log records of varying size into a
 *    variable-size element queue; a logger thread prints them, woken by a
 *    semaphore, signals with an event that it is up, and ends at an empty
 *    record;
 *  - the main thread sends gain changes on the control queue, then an
 *    urgent "stop" that overtakes the changes still waiting, and collects
 *    the exit codes of the threads that are still running when it starts
 *    to wait (a wait that begins after a thread's end reports no code).
 */
/* Strict C99 plus POSIX: nanosleep (usleep is not declared under -std=c99). */
#define _POSIX_C_SOURCE 200809L

#include <vantrix.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define SAMPLE_VALUES 16
#define POOL_ELEMENTS 4
#define LOG_RECORDS 16
#define LOG_RECORD_MAX 96

typedef struct {
    uint32_t sequence;
    int32_t values[SAMPLE_VALUES];
} Sample;

typedef struct {
    uint32_t command;
    uint32_t argument;
    uint32_t spare[2];
} ControlMessage; /* the 16 bytes that a message carries */

enum { CMD_STOP = 1, CMD_GAIN = 2 };

/* The whole pause, resumed after a signal. */
static void sleep_ms(long milliseconds)
{
    struct timespec left = {milliseconds / 1000, milliseconds % 1000 * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static TOSHandle g_pool, g_control, g_log, g_log_posted, g_logger_up, g_totals_lock;
static uint32_t g_samples_made, g_samples_filtered;
static int64_t g_sum_of_averages;

/* A record as long as its text, stamped with the local time. Dropped when
   the log is full: the pipeline must not stall on its log. */
static void log_line(const char *format, ...)
{
    char text[LOG_RECORD_MAX];
    TOSDateTime now;
    va_list args;
    OSTime_GetDateTime(&now);
    int length = snprintf(text, sizeof text, "%02u:%02u:%02u ", now.wHour, now.wMinute, now.wSecond);
    va_start(args, format);
    vsnprintf(text + length, sizeof text - (size_t)length, format, args);
    va_end(args);
    uint32_t size = (uint32_t)strlen(text);
    char *record = OSVarQueue_GetElementFromEmptyQueue(g_log, size);
    if (record == NULL)
        return;
    memcpy(record, text, size);
    OSVarQueue_PutElementToFilledQueue(g_log, record);
    OSSemaphore_Post(g_log_posted);
}

static uint32_t logger(void *unused)
{
    uint32_t printed = 0, size;
    (void)unused;
    OSEvent_Set(g_logger_up);
    for (;;) {
        char *record;
        (void)OSSemaphore_Get(g_log_posted, 200);
        while ((record = OSVarQueue_GetElementFromFilledQueue(g_log, &size)) != NULL) {
            OSVarQueue_PutElementToEmptyQueue(g_log, record);
            if (size == 0) {
                printf("logger: %u records\n", printed);
                return printed;
            }
            printf("log %.*s\n", (int)size, record);
            ++printed;
        }
    }
}

/* The empty record that ends the logger; unlike a line, never dropped. */
static void stop_logger(void)
{
    char *record;
    while ((record = OSVarQueue_GetElementFromEmptyQueue(g_log, 0)) == NULL)
        sleep_ms(1);
    OSVarQueue_PutElementToFilledQueue(g_log, record);
    OSSemaphore_Post(g_log_posted);
}

static uint32_t sampler(void *unused)
{
    uint32_t sequence = 0, gain = 1;
    ControlMessage message;
    (void)unused;
    for (;;) {
        if (OSMsgQueue_Receive(g_control, &message, 0) == 0) {
            if (message.command == CMD_STOP)
                break;
            gain = message.argument;
            log_line("sampler: gain %u", gain);
        }
        Sample *sample = OSConstQueue_GetElementFromEmptyQueue(g_pool, 100);
        if (sample == NULL)
            continue;
        sample->sequence = ++sequence;
        for (int i = 0; i < SAMPLE_VALUES; ++i)
            sample->values[i] = (int32_t)(gain * (sequence % 100 + (uint32_t)i));
        OSConstQueue_PutElementToFilledQueue(g_pool, sample);
        sleep_ms(2);
    }
    log_line("sampler: stopped after %u samples", sequence);
    g_samples_made = sequence;
    return sequence;
}

static uint32_t filter(void *unused)
{
    uint32_t filtered = 0;
    Sample *sample;
    void *raw = NULL, *latest = NULL;
    (void)unused;
    if (OSMem_Initial(&raw, &latest, sizeof(Sample), 6) != 0)
        return 0;
    /* A filled queue that stays empty for 300 ms means the sampler stopped. */
    while ((sample = OSConstQueue_GetElementFromFilledQueue(g_pool, 300)) != NULL) {
        int64_t sum = 0;
        for (int i = 0; i < SAMPLE_VALUES; ++i)
            sum += sample->values[i];
        memcpy(latest, sample, sizeof(Sample));
        OSConstQueue_PutElementToEmptyQueue(g_pool, sample);
        OSCriticalSection_Enter(g_totals_lock);
        ++g_samples_filtered;
        g_sum_of_averages += sum / SAMPLE_VALUES;
        OSCriticalSection_Leave(g_totals_lock);
        if (++filtered % 20 == 0)
            log_line("filter: %u samples", filtered);
    }
    log_line("filter: done, %u samples, the last one number %u", filtered,
             filtered ? ((const Sample *)latest)->sequence : 0);
    OSMem_Release(&raw);
    return filtered;
}

static int create_objects(void)
{
    const TOSConstQueueParam pool = {POOL_ELEMENTS, sizeof(Sample), 4, NULL, 0};
    const TOSVarQueueParam log = {0, LOG_RECORDS, LOG_RECORD_MAX, 2};
    return OSConstQueue_Initial(&g_pool, &pool) == 0 && OSMsgQueue_Initial(&g_control, 8) == 0 &&
           OSVarQueue_Initial(&g_log, &log) == 0 && OSSemaphore_Initial(&g_log_posted, 0, LOG_RECORDS) == 0 &&
           OSEvent_Initial(&g_logger_up, 0) == 0 && OSCriticalSection_Initial(&g_totals_lock) == 0;
}

static void release_objects(void)
{
    OSCriticalSection_Release(&g_totals_lock);
    OSEvent_Release(&g_logger_up);
    OSSemaphore_Release(&g_log_posted);
    OSVarQueue_Release(&g_log);
    OSMsgQueue_Release(&g_control);
    OSConstQueue_Release(&g_pool);
}

static TOSHandle start_thread(TOSThreadEntry entry, uint32_t priority)
{
    TOSThreadParam param = {64 * 1024, NULL, priority, 0, 0, entry};
    TOSHandle thread = NULL;
    if (OSThread_Initial(&thread, &param) != 0 || OSThread_Start(thread) != 0)
        OSThread_Release(&thread);
    return thread;
}

static void send_control(uint32_t command, uint32_t argument, int urgent)
{
    ControlMessage message = {command, argument, {0, 0}};
    if (urgent)
        OSMsgQueue_SendUrgent(g_control, &message);
    else
        OSMsgQueue_Send(g_control, &message);
}

int main(void)
{
    TOSHandle threads[3];
    uint32_t filtered = 0;
    int ok = 1;

    OSThread_KeyCreate();
    if (!create_objects()) {
        fprintf(stderr, "demo: cannot create the objects\n");
        return 1;
    }
    threads[0] = start_thread(logger, 100);
    if (threads[0] == NULL || OSEvent_WaitFor(g_logger_up, 2000) != 0) {
        fprintf(stderr, "demo: the logger did not start\n");
        return 1;
    }
    threads[1] = start_thread(sampler, 120);
    threads[2] = start_thread(filter, 110);
    log_line("main: pipeline running");

    send_control(CMD_GAIN, 2, 0);
    sleep_ms(100);
    send_control(CMD_GAIN, 3, 0);
    sleep_ms(100);
    /* The stop overtakes the gain change that is still queued. */
    send_control(CMD_GAIN, 4, 0);
    send_control(CMD_STOP, 0, 1);

    /* The filter lingers 300 ms for samples after the sampler has stopped,
       so it still runs when this wait begins and its exit code is seen. */
    ok &= threads[2] != NULL && OSThread_WaitFor(threads[2], 5000, &filtered) == 0;
    ok &= threads[1] != NULL && OSThread_WaitFor(threads[1], 5000, NULL) == 0;
    stop_logger();
    ok &= OSThread_WaitFor(threads[0], 5000, NULL) == 0;
    printf("demo: filter exited with %u\n", filtered);
    for (int i = 0; i < 3; ++i)
        OSThread_Release(&threads[i]);
    printf("demo: %u samples made, %u filtered, mean of averages %lld, %u control message(s) left\n",
           g_samples_made, g_samples_filtered,
           g_samples_filtered ? (long long)(g_sum_of_averages / g_samples_filtered) : 0LL,
           OSMsgQueue_GetElementCount(g_control));
    ok &= g_samples_made == g_samples_filtered && filtered == g_samples_filtered;

    release_objects();
    OSThread_KeyDestroy();
    puts(ok ? "demo: ok" : "demo: FAILED");
    return ok ? 0 : 1;
}
