// The threads library's view of a library thread's scheduling
// (pthread_getschedparam) is the kernel's after Start and after every
// SetPriority, granted or refused. glibc answers from a copy that a thread
// takes from its creator and that only its own calls update; the creator
// here reads its own view first, as an application may, so that the copy is
// filled and a change made around the threads library would show as a
// difference. Each case runs in a child: its creator's copy, its privilege
// and its scheduling are its own.
#include <vantrix.h>

#include "testing.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr int kChildSeconds = 30;

struct Scheduling {
    int policy;
    int priority;
};

std::ostream &operator<<(std::ostream &out, const Scheduling &s)
{
    return out << "policy " << s.policy << " priority " << s.priority;
}

// The kernel's own answer, by the system calls (no C library wrapper).
Scheduling kernel_view(pid_t tid)
{
    sched_param param{};
    const int policy = static_cast<int>(syscall(SYS_sched_getscheduler, tid));
    if (policy < 0 || syscall(SYS_sched_getparam, tid, &param) != 0)
        return {-1, -1};
    return {policy, param.sched_priority};
}

Scheduling library_view(pthread_t thread)
{
    sched_param param{};
    int policy = -1;
    if (pthread_getschedparam(thread, &policy, &param) != 0)
        return {-1, -1};
    return {policy, param.sched_priority};
}

// A library thread that tells who it is and waits for its end, asleep: it
// may be real-time.
struct Worker {
    TOSHandle started = nullptr, finish = nullptr;
    TOSHandle handle = nullptr;
    std::atomic<pid_t> tid{0};
    std::atomic<pthread_t> thread{};
};

uint32_t wait_for_the_end(void *pArgument)
{
    auto *worker = static_cast<Worker *>(pArgument);
    worker->thread = pthread_self();
    worker->tid = static_cast<pid_t>(syscall(SYS_gettid));
    (void)OSEvent_Set(worker->started);
    (void)OSEvent_WaitFor(worker->finish, kForever);
    return 0;
}

void start(Worker &worker, uint32_t priority)
{
    ASSERT_EQ(OSEvent_Initial(&worker.started, 0), 0);
    ASSERT_EQ(OSEvent_Initial(&worker.finish, 0), 0);
    TOSThreadParam param{};
    param.pArgument = &worker;
    param.dwPriority = priority;
    param.pfnEntry = wait_for_the_end;
    ASSERT_EQ(OSThread_Initial(&worker.handle, &param), 0);
    ASSERT_EQ(OSThread_Start(worker.handle), 0);
    ASSERT_EQ(OSEvent_WaitFor(worker.started, 10000), 0);
}

void finish(Worker &worker)
{
    EXPECT_EQ(OSEvent_Set(worker.finish), 0);
    EXPECT_EQ(OSThread_WaitFor(worker.handle, 10000, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&worker.handle), 0);
    EXPECT_EQ(OSEvent_Release(&worker.started), 0);
    EXPECT_EQ(OSEvent_Release(&worker.finish), 0);
}

// Both views agree, and are what the case expects.
::testing::AssertionResult both_views_are(const Worker &worker, Scheduling expected)
{
    const Scheduling kernel = kernel_view(worker.tid.load());
    const Scheduling library = library_view(worker.thread.load());
    if (kernel.policy == expected.policy && kernel.priority == expected.priority &&
        library.policy == expected.policy && library.priority == expected.priority)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << "; the kernel has " << kernel
                                         << ", pthread_getschedparam says " << library;
}

void fill_the_creators_copy()
{
    const Scheduling own = library_view(pthread_self());
    ASSERT_GE(own.policy, 0);
}

bool real_time_refused()
{
    int rc = 0;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    });
    probe.join();
    return rc != 0;
}

constexpr char kNoPrivilege[] =
    "the scheduler refuses real-time policies here (no CAP_SYS_NICE, or a container without it)";

// No real-time class from here on, as for an unprivileged service.
void give_up_real_time()
{
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    ASSERT_TRUE(real_time_refused());
}

struct Step {
    uint32_t priority;
    Scheduling expected;
};

struct PriorityCase {
    const char *name;
    Step start;
    std::vector<Step> set;  // then SetPriority to each in turn
};

std::ostream &operator<<(std::ostream &out, const PriorityCase &c)
{
    return out << c.name;
}

const PriorityCase kGrantedCases[] = {
    {"FirstInFirstOutThenRoundRobinThenNormal",
     {240, {SCHED_FIFO, 92}},
     {{200, {SCHED_RR, 72}}, {100, {SCHED_OTHER, 0}}}},
    {"NormalThenTheTopThenTheBottom", {0, {SCHED_OTHER, 0}}, {{255, {SCHED_FIFO, 99}}, {0, {SCHED_OTHER, 0}}}},
    {"AcrossTheRoundRobinBand",
     {176, {SCHED_RR, 60}},
     {{225, {SCHED_RR, 84}}, {226, {SCHED_FIFO, 85}}, {175, {SCHED_OTHER, 0}}}},
};

void views_agree_through(const PriorityCase &c)
{
    fill_the_creators_copy();
    Worker worker;
    start(worker, c.start.priority);
    EXPECT_TRUE(both_views_are(worker, c.start.expected)) << "after Start at " << c.start.priority;
    for (const Step &step : c.set) {
        EXPECT_EQ(OSThread_SetPriority(worker.handle, step.priority), 0);
        EXPECT_TRUE(both_views_are(worker, step.expected)) << "after SetPriority " << step.priority;
    }
    finish(worker);
}

class ThreadSchedulingViews : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(ThreadSchedulingViews, AgreeAfterStartAndEachSetPriority)
{
    if (real_time_refused())
        GTEST_SKIP() << kNoPrivilege;
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, views_agree_through(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Granted, ThreadSchedulingViews, ::testing::ValuesIn(kGrantedCases),
                         [](const ::testing::TestParamInfo<PriorityCase> &info) {
                             return std::string(info.param.name);
                         });

// Refused: the thread keeps the scheduling it had, the record the value,
// and both views say what the thread kept.
void refused_requests_leave_both_views_as_the_kernel_kept()
{
    give_up_real_time();
    fill_the_creators_copy();
    Worker worker;
    start(worker, 200);
    EXPECT_EQ(OSThread_GetPriority(worker.handle), 200u);
    EXPECT_TRUE(both_views_are(worker, {SCHED_OTHER, 0})) << "after a refused Start";
    EXPECT_EQ(OSThread_SetPriority(worker.handle, 240), 0);
    EXPECT_EQ(OSThread_GetPriority(worker.handle), 240u);
    EXPECT_TRUE(both_views_are(worker, {SCHED_OTHER, 0})) << "after a refused SetPriority";
    EXPECT_EQ(OSThread_SetPriority(worker.handle, 100), 0);
    EXPECT_TRUE(both_views_are(worker, {SCHED_OTHER, 0}));
    finish(worker);
}

TEST(ThreadSchedulingViews, RefusedRequestsLeaveBothAsTheKernelKept)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, refused_requests_leave_both_views_as_the_kernel_kept());
}

// The creator was made real-time behind the threads library's back (by
// another process, as chrt -p or a real-time broker does), so the copy it
// hands its threads is stale; the thread's own request is refused. The
// thread's view is still the kernel's: first in first out 10, inherited.
void creator_moved_behind_the_library_and_the_request_refused()
{
    fill_the_creators_copy();
    sched_param fifo{};
    fifo.sched_priority = 10;
    ASSERT_EQ(syscall(SYS_sched_setscheduler, 0, SCHED_FIFO, &fifo), 0);
    give_up_real_time();
    Worker worker;
    start(worker, 240);
    EXPECT_TRUE(both_views_are(worker, {SCHED_FIFO, 10})) << "after a refused Start";
    EXPECT_EQ(OSThread_SetPriority(worker.handle, 100), 0);
    EXPECT_TRUE(both_views_are(worker, {SCHED_OTHER, 0})) << "down to the normal class, which is allowed";
    finish(worker);
}

TEST(ThreadSchedulingViews, StaleCopyOfTheCreatorIsNotPassedOn)
{
    if (real_time_refused())
        GTEST_SKIP() << kNoPrivilege;
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, creator_moved_behind_the_library_and_the_request_refused());
}

} // namespace
