// The process's resident size, threads and open descriptors from
// /proc/self, and how much they may grow over the run.
#pragma once

#include <vantrix.h>

#include "harness.h"
#include "emulation.h"

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// ---- resources from /proc/self -------------------------------------------

struct Resources {
    long rss_kb = -1;
    long threads = -1;
    long descriptors = -1;
};

long status_field(const char *key)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(key);
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, key, length) == 0)
            value = atol(line + length);
    fclose(status);
    return value;
}

long open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    long count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1; // the directory's own
}

Resources read_resources()
{
    return Resources{status_field("VmRSS:"), status_field("Threads:"), open_descriptors()};
}

void report_resources(const char *when, const Resources &r)
{
    report("%s: rss %ld kB, %ld threads, %ld open descriptors", when, r.rss_kb, r.threads, r.descriptors);
}

// Detached threads leave the kernel a moment after their records read ended.
Resources settled_resources(const Resources &start)
{
    Resources now = read_resources();
    for (int i = 0; i < 100 && now.threads > start.threads + kThreadMargin; ++i) {
        usleep(50 * 1000);
        now = read_resources();
    }
    return now;
}

// Under the user-mode emulator /proc/self is the emulator's, whose code
// cache grows with every new thread: its resident size says nothing of ours.
bool resident_size_is_ours()
{
    return !vxtest::under_emulation();
}

// Successful OSThread_Start calls of the soak so far.
std::atomic<uint64_t> g_thread_starts{0};

bool start_counted(TOSHandle thread)
{
    if (OSThread_Start(thread) != 0)
        return false;
    g_thread_starts.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Starts and ends `count` plain detached pthreads that return at once, in
// batches.
void start_plain_threads(int count)
{
    static std::atomic<int> running{0};
    constexpr int kBatch = 64;
    for (int made = 0; made < count; made += kBatch) {
        for (int i = 0; i < kBatch; ++i) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            running.fetch_add(1);
            if (pthread_create(&thread, &attr, [](void *) -> void * { running.fetch_sub(1); return nullptr; },
                               nullptr) != 0)
                running.fetch_sub(1);
            pthread_attr_destroy(&attr);
        }
        while (running.load() != 0)
            usleep(100);
    }
    for (int i = 0; i < 100 && status_field("Threads:") > 1; ++i)
        usleep(10 * 1000);
}

// Resident kB that one more started and ended thread leaves behind in this
// build without the library. The first thousands fill caches (stacks, the
// sanitizer's first blocks) that the soak's warm-up fills too: not counted;
// of two measured rounds the smaller, which is the least disturbed.
double resident_kb_per_thread()
{
    start_plain_threads(kCalibrationThreads);
    double least = 0;
    for (int round = 0; round < 2; ++round) {
        const long before = status_field("VmRSS:");
        start_plain_threads(kCalibrationThreads);
        const long grown = std::max(0L, status_field("VmRSS:") - before);
        const double per_thread = static_cast<double>(grown) / kCalibrationThreads;
        least = round == 0 ? per_thread : std::min(least, per_thread);
    }
    return least;
}

double g_kb_per_thread = 0;

// A margin plus what `starts` thread starts may cost.
long margin_for(long base_kb, uint64_t starts)
{
    return base_kb + static_cast<long>(static_cast<double>(starts) * g_kb_per_thread * kPerThreadSlack);
}

void check_growth(const Resources &start, const Resources &end)
{
    const long margin = margin_for(kRssMarginKb, g_thread_starts.load());
    if (resident_size_is_ours() && end.rss_kb - start.rss_kb > margin)
        fault("resident size grew by %ld kB from start to end (margin %ld kB for %llu thread starts)",
              end.rss_kb - start.rss_kb, margin, static_cast<unsigned long long>(g_thread_starts.load()));
    if (end.threads - start.threads > kThreadMargin)
        fault("thread count grew by %ld (margin %ld)", end.threads - start.threads, kThreadMargin);
    if (end.descriptors - start.descriptors > kDescriptorMargin)
        fault("open descriptors grew by %ld (margin %ld)", end.descriptors - start.descriptors, kDescriptorMargin);
}

// Between a reading once every thread has warmed up and one at the end of
// the run, with the same threads running.
void check_running_growth(const Resources &warm, const Resources &last, uint64_t starts)
{
    const long margin = margin_for(kRssRunningGrowthKb, starts);
    if (resident_size_is_ours() && last.rss_kb - warm.rss_kb > margin)
        fault("resident size grew by %ld kB while the run went on (margin %ld kB for %llu thread starts)",
              last.rss_kb - warm.rss_kb, margin, static_cast<unsigned long long>(starts));
}

} // namespace
