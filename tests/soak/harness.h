// The soak's frame: its limits, faults reported as they are seen, the
// random choices under one seed, the watchdog that names a call that stops
// making progress, the run's phases, and the workers that the families'
// bodies run in.
#pragma once

#include <vantrix.h>

#include "emulation.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr int kDefaultSeconds = 60;
// Beyond the run itself: start, the stop phases, the checks.
constexpr int kWindDownSeconds = 120;
// No thread of the soak goes this long without progress unless a call hangs.
constexpr int kStuckSeconds = 30;
constexpr uint32_t kEndWaitMs = 20000;
constexpr uint32_t kUnwritten = 0xDEADBEEFu;
constexpr uint32_t kWorkerExitCode = 0x50AC;

// Growth allowed from the start of the run to its end. The sanitizers keep
// freed blocks in quarantine, which they fill within the first seconds and
// then hold; beyond that, resident size may grow only by what the run's
// thread starts cost the process without the library (calibrated below), so
// the margins follow the run's length.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRssMarginKb = 96 * 1024;
constexpr long kRssRunningGrowthKb = 32 * 1024;
#else
constexpr long kRssMarginKb = 16 * 1024;
constexpr long kRssRunningGrowthKb = 16 * 1024;
#endif
// The sanitizers keep some state for every thread that ever ran, also after
// it ended; plain detached pthreads show how much. A thread start of the
// soak may cost up to this many times that.
constexpr int kCalibrationThreads = 20000;
constexpr double kPerThreadSlack = 1.5;
constexpr long kThreadMargin = 1;
constexpr long kDescriptorMargin = 0;

int env_int(const char *name, int fallback)
{
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return atoi(text);
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- faults and the report descriptor -----------------------------------

std::atomic<int> g_faults{0};
// Standard output of the soak itself; the library's start lines go to /dev/null.
int g_report_fd = STDERR_FILENO;

void write_line(int fd, const char *prefix, const char *format, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    dprintf(fd, "%s%s\n", prefix, line);
}

__attribute__((format(printf, 1, 2))) void report(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(g_report_fd, "soak: ", format, args);
    va_end(args);
}

// Printed at once to standard error, which the parent shows when the child
// fails: a later hang then still leaves the first broken invariant on record.
__attribute__((format(printf, 1, 2))) void fault(const char *format, ...)
{
    if (g_faults.fetch_add(1) >= 50)
        return;
    va_list args;
    va_start(args, format);
    write_line(STDERR_FILENO, "soak fault: ", format, args);
    va_end(args);
}

// ---- small helpers -------------------------------------------------------

uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Printed at the start; VANTRIX_SOAK_SEED repeats each thread's choices
// (not the interleaving).
uint64_t g_seed = 0;

class Random {
public:
    // `stream` tells the threads apart under one seed.
    explicit Random(uint64_t stream) : state_(mix64(g_seed ^ mix64(stream))) {}
    uint32_t next() { return static_cast<uint32_t>(mix64(state_++) >> 32); }
    uint32_t below(uint32_t bound) { return next() % bound; }
    bool one_in(uint32_t n) { return below(n) == 0; }

private:
    uint64_t state_;
};

void pause_us(uint32_t us)
{
    if (us == 0)
        (void)OSThread_Yield();
    else
        usleep(us);
}

// ---- progress watch ------------------------------------------------------

// What a thread of the soak is doing and since when; nullptr while idle.
struct Beat {
    std::atomic<const char *> doing{nullptr};
    std::atomic<int64_t> since_ms{0};

    // Release and acquire: whoever sees the new `doing` sees its time.
    void mark(const char *what)
    {
        since_ms.store(now_ms(), std::memory_order_relaxed);
        doing.store(what, std::memory_order_release);
    }
    void rest() { doing.store(nullptr, std::memory_order_relaxed); }
};

struct Watched {
    std::string who;
    Beat *beat;
};

class Watchdog {
public:
    explicit Watchdog(std::vector<Watched> watched) : watched_(std::move(watched)), thread_([this] { watch(); }) {}
    ~Watchdog()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void watch()
    {
        while (!stop_) {
            usleep(200 * 1000);
            const int64_t now = now_ms();
            bool stuck = false;
            for (const Watched &w : watched_) {
                const char *doing = w.beat->doing.load(std::memory_order_acquire);
                const int64_t ms = now - w.beat->since_ms.load(std::memory_order_relaxed);
                if (doing != nullptr && ms > kStuckSeconds * 1000) {
                    dprintf(STDERR_FILENO, "soak fault: %s made no progress for %lld ms in: %s\n", w.who.c_str(),
                            static_cast<long long>(ms), doing);
                    stuck = true;
                }
            }
            if (stuck)
                _exit(3);
        }
    }

    std::vector<Watched> watched_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
// ---- the run's phases ----------------------------------------------------

// Controllers (suspension, churn, termination) stop first, then producers,
// then consumers once they find nothing more to take.
enum Phase : int { kRunning, kStopControllers, kStopProducers, kDrain };
std::atomic<int> g_phase{kRunning};

bool phase_reached(Phase phase)
{
    return g_phase.load(std::memory_order_acquire) >= phase;
}
// ---- workers -------------------------------------------------------------

class Family;

enum class Role { kController, kProducer, kConsumer };

struct Worker {
    std::string name;
    Family *family;
    int index;          // within its family
    Role role;
    bool suspendable;   // a busy worker the suspender may hold
    uint32_t priority;  // normal policies only: 0..175
    std::string while_held; // what the suspender does while it holds this worker
    Beat beat;
    TOSHandle thread = nullptr;
};

class Family {
public:
    virtual ~Family() = default;
    virtual const char *name() const = 0;
    // The body of worker `w` of this family, until its phase ends.
    virtual void work(Worker &w) = 0;
    // Calls that never wait, made while one of the family's workers is held:
    // they must return, since a held thread holds no internal lock.
    virtual void probe(Random &random) = 0;
    // After every worker has ended: the family's accounting is exact.
    virtual void verify() = 0;
    virtual std::string summary() const = 0;
};

// A family whose object a victim of termination waits on while the
// family's own workers keep using it: its accounting must come out exact
// all the same.
class BusyWaitTarget {
public:
    virtual ~BusyWaitTarget() = default;
    virtual const char *busy_wait_name() const = 0;
    // Takes without time limit, accounting for every take, until cancelled.
    virtual void take_until_cancelled() = 0;
};

uint32_t run_worker(void *argument)
{
    Worker &w = *static_cast<Worker *>(argument);
    if (OSThread_GetCurrentHandle() != w.thread)
        fault("%s: OSThread_GetCurrentHandle is not the worker's handle", w.name.c_str());
    w.family->work(w);
    w.beat.rest();
    return kWorkerExitCode;
}

bool stop_for(const Worker &w)
{
    switch (w.role) {
    case Role::kController:
        return phase_reached(kStopControllers);
    case Role::kProducer:
        return phase_reached(kStopProducers);
    case Role::kConsumer:
        return phase_reached(kDrain);
    }
    return true;
}

} // namespace
