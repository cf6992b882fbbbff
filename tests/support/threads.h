// Library threads for the tests: starting one, the job a test thread runs
// and reports on, the probes that follow it, and the thread key that the
// suites hold for their whole run.
#pragma once

#include <vantrix.h>

#include "osplatform.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace vxtest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kForever = 0xFFFFFFFFu;
// A bound that a wait in the test process itself takes instead of no limit.
constexpr uint32_t kLongWait = 20000;
constexpr uint32_t kUntouched = 0xDEADBEEFu;
// The time limit of a thread case's bounded child.
constexpr int kChildSeconds = 30;
constexpr char kStartLine[] = "Start thread!\r\n";
// Long enough for a wait to begin while the thread still runs.
constexpr milliseconds kEndsAfterWaitBegins{200};
// The stack of a started test thread: ample for its entry, small enough for
// many.
constexpr uint32_t kTestThreadStack = 256 * 1024;

// ThreadSanitizer runs a handler for a signal that interrupts read() or
// write() only once the call has returned, so the thread cannot answer a
// suspension while it is blocked there.
constexpr char kSanitizerDefersTheHandler[] =
    "ThreadSanitizer defers the signal handler until read() or write() returns";

// The thread key, created before the first case and destroyed after the last.
class ThreadKeyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OSThread_KeyCreate(); }
    void TearDown() override { EXPECT_EQ(OSThread_KeyDestroy(), 0); }
};

// A record for a thread that runs entry(argument); nullptr if refused.
inline TOSHandle make_thread(TOSThreadEntry entry, void *argument, uint32_t priority = 0, uint32_t stack_size = 0)
{
    TOSThreadParam param{};
    param.dwStackSize = stack_size;
    param.pArgument = argument;
    param.dwPriority = priority;
    param.pfnEntry = entry;
    TOSHandle thread = nullptr;
    EXPECT_EQ(OSThread_Initial(&thread, &param), 0);
    return thread;
}

// The same thread started; nullptr if its record was refused.
inline TOSHandle start_thread(TOSThreadEntry entry, void *argument, uint32_t priority = 0)
{
    TOSHandle thread = make_thread(entry, argument, priority, kTestThreadStack);
    if (thread != nullptr) {
        EXPECT_EQ(OSThread_Start(thread), 0);
    }
    return thread;
}

// What a test thread sees and reports. It counts about once a millisecond,
// sleeping in between (a real-time test thread must not spin), until told
// to finish or until end_at.
struct Job {
    uint32_t exit_code = 0;
    std::atomic<Clock::time_point> end_at{Clock::time_point::max()};
    std::atomic<bool> finish{false};
    std::atomic<uint32_t> count{0};
    std::atomic<int> runs{0};
    std::atomic<uint32_t> tid{0};
    std::atomic<TOSHandle> own_handle{nullptr};
    std::atomic<bool> returned{false};
    std::atomic<bool> unwound{false};
};

// Runs when a cancel unwinds the job, ahead of the library's own cleanup,
// which it holds back long enough for a release of the handle to come first.
inline void mark_unwound(void *job)
{
    usleep(100 * 1000);
    static_cast<Job *>(job)->unwound = true;
}

// A cancel acts at pthread_testcancel only: one that unwinds out of a
// sanitizer's usleep leaves ThreadSanitizer following the thread wrongly.
inline void nap_without_cancellation()
{
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    usleep(1000);
    pthread_setcancelstate(state, nullptr);
    pthread_testcancel();
}

inline uint32_t run_job(void *pArgument)
{
    auto *job = static_cast<Job *>(pArgument);
    job->own_handle = OSThread_GetCurrentHandle();
    job->tid = vantrix::kernel_thread_id();
    job->runs++;
    pthread_cleanup_push(mark_unwound, job);
    while (!job->finish.load() && Clock::now() < job->end_at.load()) {
        job->count++;
        nap_without_cancellation();
    }
    pthread_cleanup_pop(0);
    job->returned = true;
    return job->exit_code;
}

inline TOSHandle make_thread(Job &job, uint32_t priority = 0, TOSThreadEntry entry = run_job,
                             uint32_t stack_size = 0)
{
    return make_thread(entry, &job, priority, stack_size);
}

template <class Predicate>
bool becomes_true(Predicate predicate, milliseconds limit = milliseconds(5000))
{
    const auto deadline = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Resume of a thread that is not suspended changes nothing, and answers -1
// once the record reads not running: a probe that needs no 500 ms poll.
inline bool ends_soon(TOSHandle thread)
{
    return becomes_true([&] { return OSThread_Resume(thread) == -1; });
}

inline bool counts_soon(const Job &job)
{
    const uint32_t before = job.count.load();
    return becomes_true([&] { return job.count.load() > before + 2; });
}

// Starts the job's thread and sees it counting.
inline ::testing::AssertionResult starts_counting(TOSHandle thread, const Job &job)
{
    if (OSThread_Start(thread) != 0)
        return ::testing::AssertionFailure() << "OSThread_Start refused the job's thread";
    if (!counts_soon(job))
        return ::testing::AssertionFailure() << "the job's thread did not count within 5 s";
    return ::testing::AssertionSuccess();
}

// The count stands still across two readings 50 ms apart: the suspension
// signal has been served. held_at is the count it stands at.
inline bool stops_counting(const Job &job, uint32_t &held_at)
{
    return becomes_true([&] {
        const uint32_t before = job.count.load();
        std::this_thread::sleep_for(milliseconds(50));
        held_at = job.count.load();
        return held_at == before;
    });
}

// The kernel thread has exited: whatever the library did last in it is done.
inline bool thread_gone(uint32_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return becomes_true([&] { return access(task.c_str(), F_OK) != 0; });
}

inline void finish_and_release(TOSHandle &thread, Job &job)
{
    job.finish = true;
    EXPECT_TRUE(ends_soon(thread));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// A record that a cancelled supervisor left behind still controls its
// thread: it is held and resumed, and its end reports the job's exit code.
inline void expect_controlled_to_its_end(TOSHandle worker, Job &job)
{
    EXPECT_EQ(OSThread_Suspend(worker), 0);
    EXPECT_EQ(OSThread_Resume(worker), 0);
    job.finish = true;
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(worker, kLongWait, &code), 0);
    EXPECT_EQ(code, job.exit_code);
}

// 0 when a thread of this process may take the real-time `policy`,
// otherwise the scheduler's error number. A thread of its own asks, so the
// caller's scheduling stays as it was.
inline int realtime_refusal(int policy)
{
    int rc = 0;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        rc = pthread_setschedparam(pthread_self(), policy, &param);
    });
    probe.join();
    return rc;
}

// The calling thread's stack as the threads library reports it; none (a
// null start, size 0) where it reports nothing.
struct StackExtent {
    char *low = nullptr;
    size_t size = 0;
};

inline StackExtent own_stack()
{
    StackExtent stack;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *low = nullptr;
        (void)pthread_attr_getstack(&attr, &low, &stack.size);
        (void)pthread_attr_destroy(&attr);
        stack.low = static_cast<char *>(low);
    }
    return stack;
}

// A thread's scheduling as the kernel has it.
struct Scheduling {
    int policy;
    int priority;
};

inline Scheduling scheduling_of(pid_t tid)
{
    sched_param param{};
    EXPECT_EQ(sched_getparam(tid, &param), 0);
    return {sched_getscheduler(tid), param.sched_priority};
}

inline ::testing::AssertionResult scheduled_as(pid_t tid, int policy, int priority)
{
    const Scheduling s = scheduling_of(tid);
    if (s.policy == policy && s.priority == priority)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "thread " << tid << " has policy " << s.policy
                                         << " priority " << s.priority;
}

} // namespace vxtest
