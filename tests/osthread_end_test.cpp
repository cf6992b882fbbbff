// A thread's end: WaitFor answers as soon as it comes, a thread ends itself
// at once or at its next cancellation point, and a record outlives the
// handle of a thread that cancel cannot reach.
#include <vantrix.h>

#include "hide_unwinder.h"
#include "osplatform.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

namespace {

using namespace vxtest;

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

// ---- wait --------------------------------------------------------------

struct WaitCase {
    const char *name;
    uint32_t timeout;
    int ends_after_ms;  // -1: runs until the wait is over; 0: ended before the wait
    int32_t result;
    double at_least_ms;
    double below_ms;  // generous, yet short of a polling period's delay
};

std::ostream &operator<<(std::ostream &out, const WaitCase &c)
{
    return out << c.name;
}

class ThreadWaitFor : public ::testing::TestWithParam<WaitCase> {};

void wait_case(const WaitCase &c)
{
    Job job;
    job.exit_code = 42;
    // An end is timed from when it was set, however long the start took
    // (under valgrind, a good part of it).
    const auto end_set = Clock::now();
    if (c.ends_after_ms >= 0)
        job.end_at = end_set + milliseconds(c.ends_after_ms);
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    if (c.ends_after_ms == 0) {
        ASSERT_TRUE(ends_soon(thread));
    }
    uint32_t code = kUntouched;
    const auto since = c.ends_after_ms > 0 ? end_set : Clock::now();
    EXPECT_EQ(OSThread_WaitFor(thread, c.timeout, &code), c.result);
    const double waited = vxtest::elapsed_ms(since);
    EXPECT_GE(waited, c.at_least_ms);
    EXPECT_LT(waited, c.below_ms);
    EXPECT_EQ(code, c.result == 0 ? 42u : kUntouched);
    finish_and_release(thread, job);
}

TEST_P(ThreadWaitFor, AnswersAsSoonAsTheThreadEndsAndReportsTheExitCode)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, wait_case(GetParam()));
}

const WaitCase kWaitCases[] = {
    {"ZeroTimeoutRunningAnswersAtOnce", 0, -1, -1, 0, 250},
    {"ZeroTimeoutAfterTheEndGivesTheCode", 0, 0, 0, 0, 250},
    {"NoLimitAfterTheEndGivesTheCode", kForever, 0, 0, 0, 250},
    {"BoundedTimeoutStillRunning", 1200, -1, -1, 1200, 1650},
    {"BoundedTimeoutSeesTheEndAtOnce", 1200, 300, 0, 250, 750},
    {"NoLimitSeesTheEndAtOnce", kForever, 300, 0, 250, 750},
};

INSTANTIATE_TEST_SUITE_P(Cases, ThreadWaitFor, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase> &info) {
                             return std::string(info.param.name);
                         });

// A thread that terminates itself, as a port of vTaskDelete(NULL) or
// osThreadTerminate of the calling thread does: with cancellation enabled it
// ends inside the call; with it disabled the call returns at once and the
// thread ends at its first cancellation point once it enables it again;
// without the unwinder the call refuses and the thread goes on. Releasing
// its own handle gives the handle up and ends it the same way, the record
// freed once it ends; without the unwinder it refuses and keeps the handle.
struct SelfEndCase {
    const char *name;
    bool releases;          // OSThread_Release(&own) instead of Terminate(own)
    bool cancel_disabled;   // around the call
    bool hide_unwinder;
};

std::ostream &operator<<(std::ostream &out, const SelfEndCase &c)
{
    return out << c.name;
}

struct SelfEnd {
    SelfEndCase c{};
    TOSHandle handle = nullptr;
    std::atomic<uint32_t> tid{0};
    std::atomic<int32_t> rc{-2};
    std::atomic<double> call_ms{-1};
    std::atomic<bool> after_call{false}, after_point{false}, unwound{false}, returned{false};
    std::atomic<TOSHandle> handle_after{reinterpret_cast<TOSHandle>(1)};
};

void mark_self_unwound(void *pEnd)
{
    static_cast<SelfEnd *>(pEnd)->unwound = true;
}

uint32_t end_itself(void *pArgument)
{
    auto *end = static_cast<SelfEnd *>(pArgument);
    end->tid = vantrix::kernel_thread_id();
    pthread_cleanup_push(mark_self_unwound, end);
    int state = 0;
    if (end->c.cancel_disabled)
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    const auto since = Clock::now();
    TOSHandle own = OSThread_GetCurrentHandle();
    end->rc = end->c.releases ? OSThread_Release(&own) : OSThread_Terminate(own);
    end->call_ms = vxtest::elapsed_ms(since);
    end->handle_after = own;
    end->after_call = true;
    if (end->c.cancel_disabled)
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_testcancel();
    end->after_point = true;
    pthread_cleanup_pop(0);
    end->returned = true;
    return 5;
}

void self_end_case(const SelfEndCase &c)
{
    vxtest::hide_unwinder = c.hide_unwinder;
    SelfEnd end;
    end.c = c;
    TOSThreadParam param{};
    param.pArgument = &end;
    param.pfnEntry = end_itself;
    ASSERT_EQ(OSThread_Initial(&end.handle, &param), 0);
    ASSERT_EQ(OSThread_Start(end.handle), 0);
    ASSERT_TRUE(becomes_true([&] { return end.tid.load() != 0; }));
    EXPECT_TRUE(thread_gone(end.tid));
    const bool cancellable = !c.hide_unwinder;
    // Ends inside the call, or returns at once without its grace.
    EXPECT_EQ(end.after_call.load(), !cancellable || c.cancel_disabled);
    if (end.after_call) {
        EXPECT_LT(end.call_ms.load(), 500);
        EXPECT_EQ(end.rc.load(), cancellable ? 0 : -1);
        if (c.releases) {
            EXPECT_EQ(end.handle_after.load() == nullptr, cancellable);
        }
    }
    // Cancelled: at its next cancellation point, and not past it.
    EXPECT_EQ(end.unwound.load(), cancellable);
    EXPECT_EQ(end.after_point.load(), !cancellable);
    EXPECT_EQ(end.returned.load(), !cancellable);
    if (c.releases && cancellable)
        return;  // the thread's end has freed the record
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(end.handle, 0, &code), 0);
    EXPECT_EQ(code, cancellable ? kUntouched : 5u);
    EXPECT_EQ(OSThread_Release(&end.handle), 0);
}

class ThreadEndsItself : public ::testing::TestWithParam<SelfEndCase> {};

TEST_P(ThreadEndsItself, AtOnceAndAtItsNextCancellationPoint)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, self_end_case(GetParam()));
}

const SelfEndCase kSelfEndCases[] = {
    {"TerminateEndsInsideTheCall", false, false, false},
    {"TerminateWithCancellationDisabledReturnsAndEndsLater", false, true, false},
    {"TerminateWithoutTheUnwinderRefusesAndGoesOn", false, false, true},
    {"ReleaseEndsInsideTheCall", true, false, false},
    {"ReleaseWithCancellationDisabledGivesUpTheHandleAndEndsLater", true, true, false},
    {"ReleaseWithoutTheUnwinderRefusesAndGoesOn", true, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ThreadEndsItself, ::testing::ValuesIn(kSelfEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

std::mutex g_hold;

// Blocks where cancellation does not act: a mutex lock is no cancellation point.
uint32_t wait_for_the_hold(void *pArgument)
{
    auto *job = static_cast<Job *>(pArgument);
    job->tid = vantrix::kernel_thread_id();
    job->runs++;
    g_hold.lock();
    g_hold.unlock();
    job->returned = true;
    return 9;
}

void record_outlives_handle_of_a_thread_deaf_to_cancel()
{
    Job job;
    g_hold.lock();
    TOSHandle thread = make_thread(job, 0, wait_for_the_hold);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.runs.load() == 1; }));
    const auto since = Clock::now();
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_GE(vxtest::elapsed_ms(since), 1000);
    EXPECT_EQ(thread, nullptr);
    g_hold.unlock();  // now the thread returns and writes its record
    EXPECT_TRUE(thread_gone(job.tid));
    EXPECT_TRUE(job.returned);
}

TEST(ThreadRelease, RecordOutlivesTheHandleOfAThreadDeafToCancel)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, record_outlives_handle_of_a_thread_deaf_to_cancel());
}

} // namespace
