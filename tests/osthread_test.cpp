#include <vantrix.h>

#include "emulation.h"
#include "fault_malloc.h"
#include "hide_unwinder.h"
#include "osplatform.h"
#include "ossuspend.h"
#include "testing.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <alloca.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kForever = 0xFFFFFFFFu;
// A bound that a wait in the test process itself takes instead of no limit.
constexpr uint32_t kLongWait = 20000;
constexpr uint32_t kUntouched = 0xDEADBEEFu;
constexpr int kChildSeconds = 30;
constexpr char kStartLine[] = "Start thread!\r\n";
// Long enough for a wait to begin while the thread still runs.
constexpr milliseconds kEndsAfterWaitBegins{200};

// The library's thread creations, refused, held back before the start
// routine, or with the creator held back after the creation, on demand.
std::atomic<bool> g_refuse_library_threads{false};
std::atomic<bool> g_hold_library_threads{false};
std::atomic<bool> g_delay_library_creators{false};

void *start_when_let_go(void *pThreadInfo)
{
    while (g_hold_library_threads.load())
        usleep(1000);
    return OSThread_ThreadProc(pThreadInfo);
}

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) noexcept
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (start == OSThread_ThreadProc && g_refuse_library_threads.load())
        return EAGAIN;
    if (start == OSThread_ThreadProc && g_hold_library_threads.load())
        start = start_when_let_go;
    const bool delay = start == OSThread_ThreadProc && g_delay_library_creators.load();
    const int rc = real(thread, attr, start, arg);
    if (delay)
        usleep(100 * 1000);
    return rc;
}

namespace {

class ThreadKeyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { OSThread_KeyCreate(); }
    void TearDown() override { EXPECT_EQ(OSThread_KeyDestroy(), 0); }
};

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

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
void mark_unwound(void *job)
{
    usleep(100 * 1000);
    static_cast<Job *>(job)->unwound = true;
}

// A cancel acts at pthread_testcancel only: one that unwinds out of a
// sanitizer's usleep leaves ThreadSanitizer following the thread wrongly.
void nap_without_cancellation()
{
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    usleep(1000);
    pthread_setcancelstate(state, nullptr);
    pthread_testcancel();
}

uint32_t run_job(void *pArgument)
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

TOSHandle make_thread(Job &job, uint32_t priority = 0, TOSThreadEntry entry = run_job,
                      uint32_t stack_size = 0)
{
    TOSThreadParam param{};
    param.dwStackSize = stack_size;
    param.pArgument = &job;
    param.dwPriority = priority;
    param.pfnEntry = entry;
    TOSHandle thread = nullptr;
    EXPECT_EQ(OSThread_Initial(&thread, &param), 0);
    return thread;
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
bool ends_soon(TOSHandle thread)
{
    return becomes_true([&] { return OSThread_Resume(thread) == -1; });
}

bool counts_soon(const Job &job)
{
    const uint32_t before = job.count.load();
    return becomes_true([&] { return job.count.load() > before + 2; });
}

// The count stands still across two readings 50 ms apart: the suspension
// signal has been served. held_at is the count it stands at.
bool stops_counting(const Job &job, uint32_t &held_at)
{
    return becomes_true([&] {
        const uint32_t before = job.count.load();
        std::this_thread::sleep_for(milliseconds(50));
        held_at = job.count.load();
        return held_at == before;
    });
}

// The kernel thread has exited: whatever the library did last in it is done.
bool thread_gone(uint32_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    return becomes_true([&] { return access(task.c_str(), F_OK) != 0; });
}

void finish_and_release(TOSHandle &thread, Job &job)
{
    job.finish = true;
    EXPECT_TRUE(ends_soon(thread));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// ---- pure arithmetic ---------------------------------------------------

TEST(ThreadPriorityScale, BoundariesMapOntoPoliciesAndPriorities)
{
    struct Case {
        uint32_t priority;
        int policy, sched_priority;
    };
    const Case cases[] = {
        {0, SCHED_OTHER, 0},    {55, SCHED_OTHER, 0},   {56, SCHED_OTHER, 0},
        {57, SCHED_OTHER, 0},   {58, SCHED_OTHER, 0},   {175, SCHED_OTHER, 0},
        {176, SCHED_RR, 60},    {200, SCHED_RR, 72},    {225, SCHED_RR, 84},
        {226, SCHED_FIFO, 85},  {255, SCHED_FIFO, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "priority " << c.priority);
        const vantrix::SchedulingChoice choice = vantrix::scheduling_for(c.priority);
        EXPECT_EQ(choice.policy, c.policy);
        EXPECT_EQ(choice.priority, c.sched_priority);
    }
}

// ---- records without a thread ----------------------------------------

TEST(ThreadLifecycle, InitialClampsThePriorityAndReleaseAcceptsNull)
{
    Job job;
    TOSHandle thread = make_thread(job, 300);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(OSThread_GetPriority(thread), 255u);
    EXPECT_EQ(OSThread_SetPriority(thread, 17), 0);
    EXPECT_EQ(OSThread_GetPriority(thread), 17u);
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(OSThread_Release(nullptr), 0);
    EXPECT_EQ(OSThread_Yield(), 0);
}

TEST(ThreadLifecycle, HeapExhaustionGivesTwoAndLeavesTheHandle)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    Job job;
    TOSThreadParam param{};
    param.pArgument = &job;
    param.pfnEntry = run_job;
    TOSHandle sentinel = reinterpret_cast<TOSHandle>(0x1);
    TOSHandle thread = sentinel;
    int allocations = vxtest::for_each_allocation_failure(
        [&] { return OSThread_Initial(&thread, &param); },
        [&](int n, int result, int leaked) {
            SCOPED_TRACE(n);
            EXPECT_EQ(result, 2);
            EXPECT_EQ(thread, sentinel);
            EXPECT_EQ(leaked, 0);
        },
        [&] { OSThread_Release(&thread); });
    EXPECT_EQ(allocations, 1);
}

TEST(ThreadLifecycle, RecordNeverStartedRefusesControlAndIsNotWaitedFor)
{
    Job job;
    TOSHandle thread = make_thread(job);
    EXPECT_EQ(OSThread_Start(nullptr), -1);
    EXPECT_EQ(OSThread_Terminate(thread), -1);
    EXPECT_EQ(OSThread_Suspend(thread), -1);
    EXPECT_EQ(OSThread_Resume(thread), -1);
    uint32_t code = kUntouched;
    const auto since = Clock::now();
    EXPECT_EQ(OSThread_WaitFor(thread, kForever, &code), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_LT(vxtest::elapsed_ms(since), 400);
    EXPECT_EQ(code, kUntouched);
}

TEST(ThreadCurrentHandle, IsTheRecordInsideItsThreadAndNullElsewhere)
{
    EXPECT_EQ(OSThread_GetCurrentHandle(), nullptr);
    TOSHandle foreign = reinterpret_cast<TOSHandle>(0x1);
    std::thread other([&] { foreign = OSThread_GetCurrentHandle(); });
    other.join();
    EXPECT_EQ(foreign, nullptr);

    Job job;
    TOSHandle thread = make_thread(job, 0, run_job, 256 * 1024);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_TRUE(becomes_true([&] { return job.runs.load() == 1; }));
    EXPECT_EQ(job.own_handle.load(), thread);
    finish_and_release(thread, job);

    // Outside the key's life the answer is null, whatever reuses its slot.
    ASSERT_EQ(OSThread_KeyDestroy(), 0);
    pthread_key_t squatter;
    ASSERT_EQ(pthread_key_create(&squatter, nullptr), 0);
    ASSERT_EQ(pthread_setspecific(squatter, &job), 0);
    EXPECT_EQ(OSThread_GetCurrentHandle(), nullptr);
    EXPECT_EQ(pthread_key_delete(squatter), 0);
    OSThread_KeyCreate();
}

std::atomic<int32_t> g_first_resume{-2};  // no answer yet

uint32_t resume_self_first(void *pArgument)
{
    g_first_resume = OSThread_Resume(OSThread_GetCurrentHandle());
    static_cast<Job *>(pArgument)->runs++;
    return 0;
}

// The entry begins only once its record holds the thread's identifier, even
// when the creator is slow to store it.
TEST(ThreadCurrentHandle, ControlsTheThreadFromTheFirstLineOfItsEntry)
{
    Job job;
    TOSHandle thread = make_thread(job, 0, resume_self_first);
    g_delay_library_creators = true;
    ASSERT_EQ(OSThread_Start(thread), 0);
    g_delay_library_creators = false;
    EXPECT_TRUE(becomes_true([&] { return job.runs.load() == 1; }));
    EXPECT_EQ(g_first_resume.load(), 0);
    EXPECT_TRUE(ends_soon(thread));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// ---- start -------------------------------------------------------------

TEST(ThreadStart, PrintsForEveryStartThatPassesItsChecksAndRestartsAfterTheEnd)
{
    Job job;
    job.exit_code = 7;
    TOSHandle thread = make_thread(job);
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OSThread_Start(nullptr), -1);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_Start(thread), -1);  // running: no line
    job.end_at = Clock::now() + kEndsAfterWaitBegins;
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
    EXPECT_EQ(code, 7u);
    code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, 0, &code), 0);
    EXPECT_EQ(code, 7u);  // ended before the wait: written all the same

    g_refuse_library_threads = true;
    EXPECT_EQ(OSThread_Start(thread), -1);
    g_refuse_library_threads = false;
    EXPECT_EQ(OSThread_Terminate(thread), -1);  // back to not started
    EXPECT_EQ(OSThread_Suspend(thread), -1);

    job.exit_code = 8;
    job.end_at = Clock::now() + kEndsAfterWaitBegins;
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
    EXPECT_EQ(job.runs.load(), 2);
    EXPECT_EQ(code, 8u);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, std::string(kStartLine) + kStartLine + kStartLine);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(ThreadStart, ConcurrentStartsCreateOneThread)
{
    const int rounds = vxtest::kThreadSanitizer ? 5 : 20;
    constexpr int kStarters = 4;
    Job job;
    TOSHandle thread = make_thread(job);
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        job.finish = false;
        std::atomic<bool> go{false};
        std::atomic<int> created{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < kStarters; ++i)
            starters.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                created += OSThread_Start(thread) == 0;
            });
        go = true;
        for (std::thread &starter : starters)
            starter.join();
        EXPECT_EQ(created.load(), 1);
        job.finish = true;
        ASSERT_TRUE(ends_soon(thread));
        EXPECT_EQ(job.runs.load(), round);
    }
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// A supervisor that is being cancelled starts a worker. Standard output is
// line-buffered, so Start's line is written at once: a cancellation point
// inside Start, which must not end the supervisor there.
struct CancelledStarter {
    TOSHandle worker = nullptr;
    bool cancel_first = false;  // pending before Start, or sent while Start writes
    std::atomic<bool> starting{false};
    std::atomic<int32_t> started{-2};
    std::atomic<bool> past_next_point{false};
};

void *start_while_cancelled(void *pStarter)
{
    auto *starter = static_cast<CancelledStarter *>(pStarter);
    if (starter->cancel_first)
        (void)pthread_cancel(pthread_self());
    starter->starting = true;
    starter->started = OSThread_Start(starter->worker);
    pthread_testcancel();  // the pending cancel acts here, after Start
    starter->past_next_point = true;
    return nullptr;
}

// Standard output goes to a pipe whose buffer is full until drain() empties
// it, so that Start's write blocks.
struct FullStandardOutput {
    int ends[2] = {-1, -1};
    int saved = -1;
    FullStandardOutput()
    {
        EXPECT_EQ(pipe(ends), 0);
        (void)fcntl(ends[1], F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(ends[1], block, sizeof block) > 0) {
        }
        (void)fcntl(ends[1], F_SETFL, 0);
        (void)fcntl(ends[0], F_SETFL, O_NONBLOCK);
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        EXPECT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    }
    void drain()
    {
        char block[4096];
        while (read(ends[0], block, sizeof block) > 0) {
        }
    }
    ~FullStandardOutput()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(ends[0]);
        close(ends[1]);
    }
};

// A record that a cancelled supervisor left behind still controls its
// thread: it is held and resumed, and its end reports the job's exit code.
void expect_controlled_to_its_end(TOSHandle worker, Job &job)
{
    EXPECT_EQ(OSThread_Suspend(worker), 0);
    EXPECT_EQ(OSThread_Resume(worker), 0);
    job.finish = true;
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(worker, kLongWait, &code), 0);
    EXPECT_EQ(code, job.exit_code);
}

void start_by_a_cancelled_supervisor(bool cancel_first)
{
    ASSERT_EQ(setvbuf(stdout, nullptr, _IOLBF, 0), 0);
    Job job;
    job.exit_code = 11;
    CancelledStarter starter;
    starter.worker = make_thread(job);
    starter.cancel_first = cancel_first;
    pthread_t supervisor;
    {
        FullStandardOutput blocked_output;
        if (cancel_first)
            blocked_output.drain();
        ASSERT_EQ(pthread_create(&supervisor, nullptr, start_while_cancelled, &starter), 0);
        if (!cancel_first) {
            ASSERT_TRUE(becomes_true([&] { return starter.starting.load(); }));
            std::this_thread::sleep_for(milliseconds(100));  // blocked in Start's write
            ASSERT_EQ(pthread_cancel(supervisor), 0);
            std::this_thread::sleep_for(milliseconds(50));
        }
        EXPECT_TRUE(becomes_true([&] {
            blocked_output.drain();
            return starter.started.load() != -2;
        }));
        void *result = nullptr;
        ASSERT_EQ(pthread_join(supervisor, &result), 0);
        EXPECT_EQ(result, PTHREAD_CANCELED);
    }
    EXPECT_EQ(starter.started.load(), 0);
    EXPECT_FALSE(starter.past_next_point);
    // Running with a real thread behind the record.
    EXPECT_TRUE(counts_soon(job));
    expect_controlled_to_its_end(starter.worker, job);
    EXPECT_EQ(OSThread_Terminate(starter.worker), 0);
    EXPECT_EQ(OSThread_Release(&starter.worker), 0);
}

TEST(ThreadStart, CancelPendingInTheCallerActsOnlyAfterStart)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, start_by_a_cancelled_supervisor(true));
}

TEST(ThreadStart, CancelArrivingWhileStartWritesActsOnlyAfterStart)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, start_by_a_cancelled_supervisor(false));
}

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

// ---- suspend and resume (children under a time limit) ----------------

void suspension_halts_only_the_target()
{
    Job target, sibling;
    TOSHandle held = make_thread(target);
    TOSHandle free_running = make_thread(sibling);
    ASSERT_EQ(OSThread_Start(held), 0);
    ASSERT_EQ(OSThread_Start(free_running), 0);
    ASSERT_TRUE(counts_soon(target));

    ASSERT_EQ(OSThread_Suspend(held), 0);
    uint32_t target_before = 0;
    ASSERT_TRUE(stops_counting(target, target_before));
    const uint32_t sibling_before = sibling.count;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(target.count.load(), target_before);
    EXPECT_GT(sibling.count.load(), sibling_before);
    EXPECT_EQ(OSThread_Suspend(held), 0);  // again: still one suspension

    // Suspended still counts as running: it cannot see the request to finish.
    target.finish = true;
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(held, 0, &code), -1);
    EXPECT_EQ(target.count.load(), target_before);
    EXPECT_FALSE(target.returned);

    EXPECT_EQ(OSThread_Resume(held), 0);
    EXPECT_TRUE(ends_soon(held));
    EXPECT_TRUE(target.returned);
    finish_and_release(free_running, sibling);
    EXPECT_EQ(OSThread_Release(&held), 0);
}

TEST(ThreadSuspend, HaltsOnlyTheTargetUntilResumed)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, suspension_halts_only_the_target());
}

void resume_overtaking_suspend_is_not_lost()
{
    Job job;
    TOSHandle thread = make_thread(job);
    g_hold_library_threads = true;
    ASSERT_EQ(OSThread_Start(thread), 0);
    // Asked for before the thread is ready: it stops ahead of its entry.
    ASSERT_EQ(OSThread_Suspend(thread), 0);
    g_hold_library_threads = false;
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(job.runs.load(), 0);
    EXPECT_EQ(OSThread_Resume(thread), 0);
    ASSERT_TRUE(counts_soon(job));

    // Each resume right behind its suspend, most of them before the signal
    // is served.
    const int pairs = vxtest::kThreadSanitizer ? 50 : 500;
    for (int i = 0; i < pairs; ++i) {
        ASSERT_EQ(OSThread_Suspend(thread), 0);
        ASSERT_EQ(OSThread_Resume(thread), 0);
    }
    EXPECT_TRUE(counts_soon(job));
    finish_and_release(thread, job);
}

TEST(ThreadSuspend, ResumeOvertakingItsSuspendIsNotLost)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, resume_overtaking_suspend_is_not_lost());
}

// Real-time signals queue up to the pending-signal limit, which counts every
// signal pending for this user on the machine. A limit of 0 refuses any
// signal whatever the rest of the machine holds, so it shows both that a
// refused suspension leaves the thread running and that a repeated one sends
// nothing.
void suspension_within_the_pending_signal_limit()
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &limit), 0);
    const rlimit original = limit;
    Job job;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));

    limit.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &limit), 0);
    EXPECT_EQ(OSThread_Suspend(thread), EAGAIN);
    EXPECT_TRUE(counts_soon(job));
    EXPECT_EQ(OSThread_Suspend(thread), EAGAIN);  // the refusal held nothing back
    EXPECT_TRUE(counts_soon(job));

    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &original), 0);
    EXPECT_EQ(OSThread_Suspend(thread), 0);
    uint32_t held_at = 0;
    EXPECT_TRUE(stops_counting(job, held_at));

    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &limit), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(OSThread_Suspend(thread), 0);  // already held: no signal asked for
    }
    ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &original), 0);
    EXPECT_EQ(OSThread_Resume(thread), 0);
    EXPECT_TRUE(counts_soon(job));
    finish_and_release(thread, job);
}

TEST(ThreadSuspend, RepeatedOrRefusedSuspensionsLeaveTheThreadResumable)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, suspension_within_the_pending_signal_limit());
}

int g_pipe[2];

uint32_t read_one_byte(void *pArgument)
{
    auto *job = static_cast<Job *>(pArgument);
    job->tid = vantrix::kernel_thread_id();
    job->runs++;
    char byte = 0;
    const ssize_t got = read(g_pipe[0], &byte, 1);
    job->count = got == 1 && byte == 'x' ? 1 : 0;
    job->returned = true;
    return 0;
}

std::string first_line_of(const std::string &path)
{
    char line[256] = "";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return "";
    if (fgets(line, sizeof line, file) == nullptr)
        line[0] = '\0';
    fclose(file);
    return line;
}

// The thread sleeps inside read(): its task shows the call's number, or,
// under emulation, where that number is the host's, a pipe wait.
bool sleeps_in_read(uint32_t tid)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string call = first_line_of(task + "/syscall");
    char *end = nullptr;
    const long number = strtol(call.c_str(), &end, 10);
    if (end != call.c_str() && *end == ' ' && number == SYS_read)
        return true;
    return first_line_of(task + "/wchan").find("pipe") != std::string::npos;
}

void blocked_thread_is_held_and_its_call_goes_on()
{
    ASSERT_EQ(pipe(g_pipe), 0);
    Job job;
    TOSHandle thread = make_thread(job, 0, read_one_byte);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.runs.load() == 1; }));
    ASSERT_TRUE(becomes_true([&] { return sleeps_in_read(job.tid); }));
    ASSERT_EQ(OSThread_Suspend(thread), 0);
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(write(g_pipe[1], "x", 1), 1);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(job.returned);
    EXPECT_EQ(OSThread_Resume(thread), 0);
    EXPECT_TRUE(ends_soon(thread));
    EXPECT_EQ(job.count.load(), 1u);  // the read went on after the resume, no EINTR
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// ThreadSanitizer runs a handler for a signal that interrupts read() or
// write() only once the call has returned, so the thread cannot answer a
// suspension while it is blocked there.
constexpr char kSanitizerDefersTheHandler[] =
    "ThreadSanitizer defers the signal handler until read() or write() returns";

TEST(ThreadSuspend, ThreadBlockedInACallIsHeldAndTheCallGoesOn)
{
    if (vxtest::kThreadSanitizer)
        GTEST_SKIP() << kSanitizerDefersTheHandler;
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, blocked_thread_is_held_and_its_call_goes_on());
}

// A thread that blocks the suspension signal, or takes it itself with
// sigtimedwait, cannot be held: Suspend says so, and however often it is
// asked, no more than one suspension signal waits in the thread's queue.
struct DeafJob {
    Job job;
    bool takes_it = false;
    std::atomic<bool> deaf{true};
    std::atomic<int> taken{0};
    std::atomic<int> queued_at_end{-1};
};

uint32_t deaf_to_suspension(void *pArgument)
{
    auto *deaf = static_cast<DeafJob *>(pArgument);
    const int signal = vantrix::suspension_signal();
    sigset_t only, saved;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_BLOCK, &only, &saved);
    deaf->job.tid = vantrix::kernel_thread_id();
    const timespec nap{0, 1000000};
    while (deaf->deaf.load()) {
        deaf->job.count++;
        if (!deaf->takes_it)
            nanosleep(&nap, nullptr);
        else if (sigtimedwait(&only, nullptr, &nap) == signal)
            deaf->taken++;
    }
    const timespec none{0, 0};
    int queued = 0;
    while (sigtimedwait(&only, nullptr, &none) == signal)
        ++queued;
    deaf->queued_at_end = queued;
    // Counted, then given back to its handler as if never looked at.
    if (queued > 0)
        pthread_kill(pthread_self(), signal);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    while (!deaf->job.finish.load()) {
        deaf->job.count++;
        nap_without_cancellation();
    }
    return 0;
}

void suspension_of_a_deaf_thread(bool takes_it)
{
    DeafJob deaf;
    deaf.takes_it = takes_it;
    TOSHandle thread = make_thread(deaf.job, 0, deaf_to_suspension);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(deaf.job));
    constexpr int kAttempts = 2;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto since = Clock::now();
        EXPECT_EQ(OSThread_Suspend(thread), ETIMEDOUT);
        EXPECT_GE(vxtest::elapsed_ms(since), 1000);
        EXPECT_TRUE(counts_soon(deaf.job));  // not held
        EXPECT_EQ(OSThread_Resume(thread), 0);
    }
    deaf.deaf = false;
    ASSERT_TRUE(becomes_true([&] { return deaf.queued_at_end.load() >= 0; }));
    // qemu-user keeps a signal that the guest blocks in a queue of its own,
    // which the kernel's account of pending signals does not show.
    if (!vxtest::under_emulation()) {
        EXPECT_EQ(deaf.queued_at_end.load(), takes_it ? 0 : 1);
    }
    if (takes_it) {
        EXPECT_EQ(deaf.taken.load(), kAttempts);
    }
    // Listening again, it is held at the next request.
    EXPECT_EQ(OSThread_Suspend(thread), 0);
    uint32_t held_at = 0;
    EXPECT_TRUE(stops_counting(deaf.job, held_at));
    EXPECT_EQ(OSThread_Resume(thread), 0);
    EXPECT_TRUE(counts_soon(deaf.job));
    finish_and_release(thread, deaf.job);
}

TEST(ThreadSuspend, ThreadBlockingTheSignalIsReportedAndRunsOn)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, suspension_of_a_deaf_thread(false));
}

TEST(ThreadSuspend, ThreadTakingTheSignalItselfIsReportedAndRunsOn)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, suspension_of_a_deaf_thread(true));
}

// What a suspension does to a call of the application's own in which the
// thread is blocked: some fail early with EINTR, sleep returns the seconds
// left, the others go on after the resume. The header's table, row by row.
enum class AfterResume { kFailsWithEintr, kReturnsSecondsLeft, kGoesOn };

constexpr int kCallSeconds = 10;

struct Blockers {
    int empty[2] = {-1, -1};    // a pipe nobody writes to
    int full[2] = {-1, -1};     // a pipe whose buffer is full
    int sockets[2] = {-1, -1};  // a socket pair with a receive time-out
    int epoll = -1;             // watches the empty pipe
    sem_t semaphore;
    Blockers()
    {
        EXPECT_EQ(pipe(empty), 0);
        EXPECT_EQ(pipe(full), 0);
        (void)fcntl(full[1], F_SETFL, O_NONBLOCK);
        char block[4096] = {};
        while (write(full[1], block, sizeof block) > 0) {
        }
        (void)fcntl(full[1], F_SETFL, 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        const timeval limit{kCallSeconds, 0};
        EXPECT_EQ(setsockopt(sockets[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        epoll = epoll_create1(0);
        epoll_event watch{};
        watch.events = EPOLLIN;
        EXPECT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, empty[0], &watch), 0);
        EXPECT_EQ(sem_init(&semaphore, 0, 0), 0);
    }
    ~Blockers()
    {
        for (int fd : {empty[0], empty[1], full[0], full[1], sockets[0], sockets[1], epoll})
            close(fd);
        sem_destroy(&semaphore);
    }
};

timespec realtime_in(int seconds)
{
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += seconds;
    return at;
}

struct CallCase {
    const char *name;
    long (*call)(Blockers &);  // blocks up to kCallSeconds; -1 with errno on failure
    AfterResume after;
    void (*let_through)(Blockers &);  // what a call that goes on waits for
    bool handler_deferred_by_thread_sanitizer = false;
};

std::ostream &operator<<(std::ostream &out, const CallCase &c)
{
    return out << c.name;
}

const CallCase kCallCases[] = {
    {"usleep", [](Blockers &) -> long { return usleep(kCallSeconds * 1000000u); },
     AfterResume::kFailsWithEintr, nullptr},
    {"nanosleep", [](Blockers &) -> long {
         const timespec pause{kCallSeconds, 0};
         return nanosleep(&pause, nullptr);
     }, AfterResume::kFailsWithEintr, nullptr},
    {"clock_nanosleep", [](Blockers &) -> long {
         const timespec pause{kCallSeconds, 0};
         errno = clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
         return errno == 0 ? 0 : -1;
     }, AfterResume::kFailsWithEintr, nullptr},
    {"poll", [](Blockers &b) -> long {
         pollfd readable{b.empty[0], POLLIN, 0};
         return poll(&readable, 1, kCallSeconds * 1000);
     }, AfterResume::kFailsWithEintr, nullptr},
    {"select", [](Blockers &b) -> long {
         fd_set readable;
         FD_ZERO(&readable);
         FD_SET(b.empty[0], &readable);
         timeval limit{kCallSeconds, 0};
         return select(b.empty[0] + 1, &readable, nullptr, nullptr, &limit);
     }, AfterResume::kFailsWithEintr, nullptr},
    {"epoll_wait", [](Blockers &b) -> long {
         epoll_event event{};
         return epoll_wait(b.epoll, &event, 1, kCallSeconds * 1000);
     }, AfterResume::kFailsWithEintr, nullptr},
    {"sem_timedwait", [](Blockers &b) -> long {
         const timespec until = realtime_in(kCallSeconds);
         return sem_timedwait(&b.semaphore, &until);
     }, AfterResume::kFailsWithEintr, nullptr},
    {"recv_with_time_out", [](Blockers &b) -> long {
         char byte;
         return recv(b.sockets[0], &byte, 1, 0);
     }, AfterResume::kFailsWithEintr, nullptr},
    {"sleep", [](Blockers &) -> long { return sleep(kCallSeconds); }, AfterResume::kReturnsSecondsLeft,
     nullptr},
    {"read", [](Blockers &b) -> long {
         char byte;
         return read(b.empty[0], &byte, 1);
     }, AfterResume::kGoesOn, [](Blockers &b) { EXPECT_EQ(write(b.empty[1], "x", 1), 1); }, true},
    {"write", [](Blockers &b) -> long { return write(b.full[1], "x", 1); }, AfterResume::kGoesOn,
     [](Blockers &b) {
         char block[4096];
         EXPECT_GT(read(b.full[0], block, sizeof block), 0);
     }, true},
    {"sem_wait", [](Blockers &b) -> long { return sem_wait(&b.semaphore); }, AfterResume::kGoesOn,
     [](Blockers &b) { EXPECT_EQ(sem_post(&b.semaphore), 0); }},
};

struct SuspendedCall {
    Job job;
    const CallCase *call = nullptr;
    Blockers *blockers = nullptr;
    std::atomic<long> result{0};
    std::atomic<int> error{0};
};

uint32_t make_the_call(void *pArgument)
{
    auto *suspended = static_cast<SuspendedCall *>(pArgument);
    suspended->job.runs++;
    const long result = suspended->call->call(*suspended->blockers);
    suspended->error = errno;
    suspended->result = result;
    suspended->job.returned = true;
    return 0;
}

void suspension_inside_a_call(const CallCase &c)
{
    Blockers blockers;
    SuspendedCall suspended;
    suspended.call = &c;
    suspended.blockers = &blockers;
    TOSHandle thread = make_thread(suspended.job, 0, make_the_call);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return suspended.job.runs.load() == 1; }));
    std::this_thread::sleep_for(milliseconds(200));  // blocked in the call by now
    ASSERT_EQ(OSThread_Suspend(thread), 0);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(suspended.job.returned);  // held, whatever the call does next
    const auto resumed = Clock::now();
    ASSERT_EQ(OSThread_Resume(thread), 0);
    switch (c.after) {
    case AfterResume::kFailsWithEintr:
        ASSERT_TRUE(becomes_true([&] { return suspended.job.returned.load(); }));
        EXPECT_EQ(suspended.result.load(), -1);
        EXPECT_EQ(suspended.error.load(), EINTR) << strerror(suspended.error.load());
        break;
    case AfterResume::kReturnsSecondsLeft:
        ASSERT_TRUE(becomes_true([&] { return suspended.job.returned.load(); }));
        EXPECT_GT(suspended.result.load(), 0);
        EXPECT_LE(suspended.result.load(), kCallSeconds);
        break;
    case AfterResume::kGoesOn:
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_FALSE(suspended.job.returned) << "returned " << suspended.result.load() << ", "
                                             << strerror(suspended.error.load());
        c.let_through(blockers);
        ASSERT_TRUE(becomes_true([&] { return suspended.job.returned.load(); }));
        EXPECT_GE(suspended.result.load(), 0) << strerror(suspended.error.load());
        break;
    }
    EXPECT_LT(vxtest::elapsed_ms(resumed), kCallSeconds * 1000 / 2);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

class ThreadSuspendedCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(ThreadSuspendedCall, ReturnsAfterTheResumeAsTheHeaderSays)
{
    if (vxtest::kThreadSanitizer && GetParam().handler_deferred_by_thread_sanitizer)
        GTEST_SKIP() << kSanitizerDefersTheHandler;
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, suspension_inside_a_call(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadSuspendedCall, ::testing::ValuesIn(kCallCases),
                         [](const ::testing::TestParamInfo<CallCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- terminate, cancel and release (children under a time limit) ----

void thread_ending_within_the_grace_is_not_cancelled()
{
    Job job;
    const auto since = Clock::now();  // the end's, not the start's
    job.end_at = since + milliseconds(300);
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_Terminate(thread), 0);
    const double waited = vxtest::elapsed_ms(since);
    EXPECT_GE(waited, 250);  // the grace lasts until the end...
    EXPECT_LT(waited, 750);  // ...and no longer
    EXPECT_TRUE(job.returned);
    EXPECT_FALSE(job.unwound);
    EXPECT_EQ(OSThread_Terminate(thread), 0);  // identifier kept: no -1
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(ThreadTerminate, ThreadEndingWithinTheGraceIsNotCancelled)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, thread_ending_within_the_grace_is_not_cancelled());
}

void suspended_thread_is_resumed_before_the_grace()
{
    Job job;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));
    ASSERT_EQ(OSThread_Suspend(thread), 0);
    uint32_t held_at = 0;
    ASSERT_TRUE(stops_counting(job, held_at));
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(job.count.load(), held_at);
    job.finish = true;  // only a resumed thread can see this
    EXPECT_EQ(OSThread_Terminate(thread), 0);
    EXPECT_TRUE(job.returned);
    EXPECT_FALSE(job.unwound);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(ThreadTerminate, SuspendedThreadIsResumedBeforeTheGrace)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, suspended_thread_is_resumed_before_the_grace());
}

void cancelled_thread_shows_its_end()
{
    Job job;
    job.exit_code = 3;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));
    const auto since = Clock::now();
    EXPECT_EQ(OSThread_Terminate(thread), 0);
    EXPECT_GE(vxtest::elapsed_ms(since), 1000);
    EXPECT_EQ(OSThread_Terminate(thread), -1);
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, kForever, &code), 0);
    EXPECT_EQ(code, kUntouched);  // the last run was cancelled: no code
    EXPECT_TRUE(job.unwound);
    EXPECT_FALSE(job.returned);

    job.end_at = Clock::now() + kEndsAfterWaitBegins;
    ASSERT_EQ(OSThread_Start(thread), 0);  // the record can run again
    EXPECT_EQ(OSThread_WaitFor(thread, kForever, &code), 0);
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(job.runs.load(), 2);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(ThreadTerminate, CancelledThreadShowsItsEndAndCanStartAgain)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, cancelled_thread_shows_its_end());
}

void release_right_after_cancel_leaves_the_record_to_the_thread()
{
    Job job;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));
    EXPECT_EQ(OSThread_Terminate(thread), 0);
    const auto since = Clock::now();
    EXPECT_EQ(OSThread_Release(&thread), 0);  // no identifier: no second grace
    EXPECT_LT(vxtest::elapsed_ms(since), 500);
    EXPECT_EQ(thread, nullptr);
    // The thread's cleanup writes the record after the release; under
    // AddressSanitizer a freed record stops the child before the thread is gone.
    EXPECT_TRUE(thread_gone(job.tid));
    EXPECT_TRUE(job.unwound);
}

TEST(ThreadRelease, RightAfterACancelLeavesTheRecordToTheThread)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, release_right_after_cancel_leaves_the_record_to_the_thread());
}

// A supervisor cancelled in Terminate's or Release's grace leaves the
// record as it was: the worker runs on under its handle.
struct GraceSupervisor {
    TOSHandle worker = nullptr;
    bool releases = false;
    std::atomic<bool> waiting{false};
};

// The grace's sleep is cancelled asynchronously; AddressSanitizer does not
// see that unwinding, and the poisoned frames it leaves would be reported
// when the thread ends.
void forget_unwound_frames(void *)
{
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    void *stack = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        (void)pthread_attr_getstack(&attr, &stack, &size);
        (void)pthread_attr_destroy(&attr);
        ASAN_UNPOISON_MEMORY_REGION(stack, size);
    }
#endif
}

void *end_the_worker(void *pSupervisor)
{
    auto *supervisor = static_cast<GraceSupervisor *>(pSupervisor);
    supervisor->waiting = true;
    pthread_cleanup_push(forget_unwound_frames, nullptr);
    if (supervisor->releases)
        (void)OSThread_Release(&supervisor->worker);
    else
        (void)OSThread_Terminate(supervisor->worker);
    pthread_cleanup_pop(0);
    return nullptr;
}

void supervisor_cancelled_in_the_grace(bool releases)
{
    Job job;
    job.exit_code = 4;
    GraceSupervisor supervisor;
    supervisor.worker = make_thread(job);
    supervisor.releases = releases;
    ASSERT_EQ(OSThread_Start(supervisor.worker), 0);
    ASSERT_TRUE(counts_soon(job));
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, end_the_worker, &supervisor), 0);
    ASSERT_TRUE(becomes_true([&] { return supervisor.waiting.load(); }));
    std::this_thread::sleep_for(milliseconds(200));  // in the grace
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    ASSERT_NE(supervisor.worker, nullptr);  // a cancelled Release gave up nothing
    EXPECT_TRUE(counts_soon(job));
    EXPECT_FALSE(job.unwound);
    expect_controlled_to_its_end(supervisor.worker, job);
    EXPECT_EQ(OSThread_Release(&supervisor.worker), 0);
}

TEST(ThreadTerminate, SupervisorCancelledInTheGraceLeavesTheRecordAsItWas)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, supervisor_cancelled_in_the_grace(false));
}

TEST(ThreadRelease, SupervisorCancelledInTheGraceLeavesTheHandleValid)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, supervisor_cancelled_in_the_grace(true));
}

// Where the C library's unwinder cannot be loaded, a cancel would abort the
// process inside pthread_cancel: Terminate refuses instead, and the thread
// goes on. A fresh child, so that the library looks for the unwinder anew.
void terminate_without_the_unwinder_lets_the_thread_go_on()
{
    vxtest::hide_unwinder = true;
    Job job;
    job.exit_code = 17;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));
    const auto since = Clock::now();
    EXPECT_EQ(OSThread_Terminate(thread), -1);
    EXPECT_GE(vxtest::elapsed_ms(since), 1000);  // the grace came first
    EXPECT_TRUE(counts_soon(job));
    EXPECT_FALSE(job.unwound);
    EXPECT_EQ(OSThread_Terminate(thread), -1);  // the identifier stays
    // Released while it runs: refused, and the handle still controls it.
    const TOSHandle kept = thread;
    EXPECT_EQ(OSThread_Release(&thread), -1);
    EXPECT_EQ(thread, kept);
    EXPECT_TRUE(counts_soon(job));
    EXPECT_EQ(OSThread_SetPriority(thread, 10), 0);
    EXPECT_EQ(OSThread_GetPriority(thread), 10u);
    job.finish = true;
    uint32_t code = 0;
    EXPECT_EQ(OSThread_WaitFor(thread, 5000, &code), 0);
    EXPECT_EQ(code, 17u);
    EXPECT_TRUE(thread_gone(job.tid));
    EXPECT_TRUE(job.returned);
    EXPECT_FALSE(job.unwound);
    // Once it has ended, the same handle releases as any other.
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_EQ(thread, nullptr);
}

TEST(ThreadTerminate, WithoutTheUnwinderRefusesAndTheThreadGoesOn)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, terminate_without_the_unwinder_lets_the_thread_go_on());
}

// The same in a root file system that holds the dynamic loader, the C
// library, libvantrix and a C program alone, as a device's may: nothing
// loads the unwinder behind the library's back there.
struct RootCase {
    const char *name;
    bool with_unwinder;
    const char *expected;  // the probe's line (tests/support/terminate_probe.c)
};

std::ostream &operator<<(std::ostream &out, const RootCase &c)
{
    return out << c.name;
}

const RootCase kRootCases[] = {
    {"WithoutTheUnwinderTheThreadGoesOn", false,
     "terminate -1 runs_on 1 wait 0 code 5 release -1 handle_kept 1 released_ran_on 1 release_after_end 0"},
    {"WithTheUnwinderTheThreadIsCancelled", true,
     "terminate 0 runs_on 0 wait 0 code 99 release 0 handle_kept 0 released_ran_on 0 release_after_end 0"},
};

// The files that the loader maps to start `program`, as it lists them.
std::vector<std::string> files_loaded_by(const std::string &program)
{
    std::vector<std::string> files;
    FILE *listing = popen(("LD_TRACE_LOADED_OBJECTS=1 " + program).c_str(), "r");
    if (listing == nullptr)
        return files;
    char line[512];
    while (fgets(line, sizeof line, listing) != nullptr) {
        std::string text(line);
        const size_t arrow = text.find("=> /");
        const size_t start = arrow != std::string::npos ? arrow + 3 : text.find_first_not_of(" \t");
        if (start == std::string::npos || text[start] != '/')
            continue;
        files.push_back(text.substr(start, text.find(" (", start) - start));
    }
    pclose(listing);
    return files;
}

std::string unwinder_file()
{
    void *unwinder = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NOLOAD);
    void *symbol = unwinder != nullptr ? dlsym(unwinder, "_Unwind_ForcedUnwind") : nullptr;
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

// Copies `file` to the same path under `root`; returns its directory there.
std::string copy_into_root(const std::filesystem::path &root, const std::string &file)
{
    namespace fs = std::filesystem;
    const fs::path inside = fs::path(file).lexically_normal();
    fs::create_directories(root / inside.parent_path().relative_path());
    fs::copy_file(fs::canonical(file), root / inside.relative_path(), fs::copy_options::overwrite_existing);
    return inside.parent_path().string();
}

constexpr int kChrootRefused = 77;

struct RootRun {
    int status = -1;
    std::string output;
};

// Runs `program` changed into `root`, for 30 s at most.
RootRun run_in_root(const std::string &root, const std::string &program, const std::string &library_path)
{
    RootRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (chroot(root.c_str()) != 0 || chdir("/") != 0)
            _exit(kChrootRefused);
        setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    char block[512];
    for (;;) {
        pollfd readable{out[0], POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
        if (left <= 0 || poll(&readable, 1, left) <= 0) {
            kill(child, SIGKILL);
            break;
        }
        const ssize_t got = read(out[0], block, sizeof block);
        if (got <= 0)
            break;
        run.output.append(block, static_cast<size_t>(got));
    }
    close(out[0]);
    waitpid(child, &run.status, 0);
    return run;
}

class ThreadTerminateInABareRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(ThreadTerminateInABareRoot, NeverTakesTheProcessDown)
{
    const RootCase &c = GetParam();
    if (vxtest::under_emulation())
        GTEST_SKIP() << "qemu-user runs outside the root: an emulated program cannot start inside it";
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "valgrind, which follows the child, is not inside the root: the probe cannot start there";
    if (geteuid() != 0)
        GTEST_SKIP() << "changing the root directory needs root";
    const std::string probe = VANTRIX_TERMINATE_PROBE;
    std::vector<std::string> files = files_loaded_by(probe);
    ASSERT_FALSE(files.empty()) << "the loader listed nothing for " << probe;
    for (const std::string &file : files) {
        if (file.find("libgcc_s") != std::string::npos || file.find("libstdc++") != std::string::npos)
            GTEST_SKIP() << "the library's own dependencies bring the unwinder (" << file
                         << ", a sanitizer runtime): no root without it";
    }
    if (c.with_unwinder) {
        files.push_back(unwinder_file());
        ASSERT_FALSE(files.back().empty()) << "no libgcc_s.so.1 in this process to copy";
    }
    char made[] = "/tmp/vantrix-root-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::filesystem::path root(made);
    std::string library_path;
    for (const std::string &file : files)
        library_path += copy_into_root(root, file) + ":";
    copy_into_root(root, probe);
    const RootRun run = run_in_root(root.string(), probe, library_path);
    std::filesystem::remove_all(root);
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == kChrootRefused)
        GTEST_SKIP() << "chroot is refused here (a container without CAP_SYS_CHROOT)";
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << ", output:\n" << run.output;
    EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadTerminateInABareRoot, ::testing::ValuesIn(kRootCases),
                         [](const ::testing::TestParamInfo<RootCase> &info) {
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

// ---- priority ----------------------------------------------------------

struct Scheduling {
    int policy;
    int priority;
};

Scheduling scheduling_of(pid_t tid)
{
    sched_param param{};
    EXPECT_EQ(sched_getparam(tid, &param), 0);
    return {sched_getscheduler(tid), param.sched_priority};
}

::testing::AssertionResult scheduled_as(pid_t tid, int policy, int priority)
{
    const Scheduling s = scheduling_of(tid);
    if (s.policy == policy && s.priority == priority)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "thread " << tid << " has policy " << s.policy
                                         << " priority " << s.priority;
}

bool realtime_refused()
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

TEST(ThreadPriority, ReachesTheSchedulerForItsThreadAlone)
{
    if (realtime_refused())
        GTEST_SKIP() << "the scheduler refuses real-time policies here (no CAP_SYS_NICE, a "
                        "container without it, or emulation)";
    const pid_t caller = static_cast<pid_t>(vantrix::kernel_thread_id());
    const Scheduling caller_before = scheduling_of(caller);
    Job rr, fifo, plain;
    TOSHandle rr_thread = make_thread(rr, 200);
    TOSHandle fifo_thread = make_thread(fifo, 0);
    TOSHandle plain_thread = make_thread(plain, 0);

    // No thread yet: the record alone changes, not the caller.
    EXPECT_EQ(OSThread_SetPriority(fifo_thread, 240), 0);
    EXPECT_TRUE(scheduled_as(caller, caller_before.policy, caller_before.priority));

    ASSERT_EQ(OSThread_Start(rr_thread), 0);
    ASSERT_EQ(OSThread_Start(fifo_thread), 0);
    ASSERT_EQ(OSThread_Start(plain_thread), 0);
    ASSERT_TRUE(becomes_true([&] { return rr.tid && fifo.tid && plain.tid; }));
    EXPECT_TRUE(scheduled_as(rr.tid, SCHED_RR, 72));
    EXPECT_TRUE(scheduled_as(fifo.tid, SCHED_FIFO, 92));
    EXPECT_TRUE(scheduled_as(plain.tid, SCHED_OTHER, 0));
    EXPECT_TRUE(scheduled_as(caller, caller_before.policy, caller_before.priority));

    EXPECT_EQ(OSThread_SetPriority(rr_thread, 100), 0);
    EXPECT_EQ(OSThread_GetPriority(rr_thread), 100u);
    EXPECT_TRUE(scheduled_as(rr.tid, SCHED_OTHER, 0));
    EXPECT_TRUE(scheduled_as(fifo.tid, SCHED_FIFO, 92));

    finish_and_release(rr_thread, rr);
    finish_and_release(fifo_thread, fifo);
    finish_and_release(plain_thread, plain);
}

void priority_without_privilege_stays_in_the_record()
{
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    if (geteuid() == 0) {  // otherwise the privilege is missing already
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    Job job;
    TOSHandle thread = make_thread(job, 200);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
    EXPECT_EQ(OSThread_GetPriority(thread), 200u);
    EXPECT_TRUE(scheduled_as(job.tid, SCHED_OTHER, 0));
    EXPECT_EQ(OSThread_SetPriority(thread, 230), 0);
    EXPECT_EQ(OSThread_GetPriority(thread), 230u);
    EXPECT_TRUE(scheduled_as(job.tid, SCHED_OTHER, 0));
    finish_and_release(thread, job);
}

TEST(ThreadPriority, WithoutPrivilegeTheRecordStillTakesTheValue)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, priority_without_privilege_stays_in_the_record());
}

// A thread's own view of its scheduling, taken on request. The kernel is
// asked each time: glibc's pthread_getschedparam keeps what it read first.
struct SchedulingProbe {
    std::atomic<uint32_t> asked{0}, answered{0};
    std::atomic<int> policy{-1}, priority{-1};
    std::atomic<bool> finish{false};
};

uint32_t report_own_scheduling(void *pArgument)
{
    auto *probe = static_cast<SchedulingProbe *>(pArgument);
    while (!probe->finish.load()) {
        const uint32_t asked = probe->asked.load();
        if (asked != probe->answered.load()) {
            sched_param param{};
            (void)sched_getparam(0, &param);
            probe->policy = sched_getscheduler(0);
            probe->priority = param.sched_priority;
            probe->answered = asked;
        }
        usleep(1000);
    }
    return 0;
}

::testing::AssertionResult runs_as(SchedulingProbe &probe, int policy, int priority)
{
    const uint32_t asked = probe.asked.fetch_add(1) + 1;
    if (!becomes_true([&] { return probe.answered.load() == asked; }))
        return ::testing::AssertionFailure() << "the thread did not answer";
    if (probe.policy.load() == policy && probe.priority.load() == priority)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the thread runs with policy " << probe.policy.load()
                                         << " priority " << probe.priority.load();
}

// The normal band is the normal class whoever starts or sets it: a worker
// started by a first-in-first-out supervisor, or set by one, runs normal.
void normal_band_from_a_real_time_thread()
{
    std::thread supervisor([] {
        sched_param param{};
        param.sched_priority = 10;
        ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param), 0);
        for (const uint32_t priority : {0u, 57u, 58u, 120u, 175u}) {
            SCOPED_TRACE(::testing::Message() << "priority " << priority);
            SchedulingProbe probe;
            TOSThreadParam thread_param{};
            thread_param.pArgument = &probe;
            thread_param.dwPriority = priority;
            thread_param.pfnEntry = report_own_scheduling;
            TOSHandle thread = nullptr;
            ASSERT_EQ(OSThread_Initial(&thread, &thread_param), 0);
            ASSERT_EQ(OSThread_Start(thread), 0);
            EXPECT_TRUE(runs_as(probe, SCHED_OTHER, 0)) << "at Start";
            EXPECT_EQ(OSThread_SetPriority(thread, 240), 0);
            EXPECT_TRUE(runs_as(probe, SCHED_FIFO, 92));
            EXPECT_EQ(OSThread_SetPriority(thread, priority), 0);
            EXPECT_EQ(OSThread_GetPriority(thread), priority);
            EXPECT_TRUE(runs_as(probe, SCHED_OTHER, 0)) << "after SetPriority";
            probe.finish = true;
            EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
            EXPECT_EQ(OSThread_Release(&thread), 0);
        }
    });
    supervisor.join();
}

TEST(ThreadPriority, NormalBandIsTheNormalClassFromARealTimeThread)
{
    if (realtime_refused())
        GTEST_SKIP() << "the scheduler refuses real-time policies here (no CAP_SYS_NICE, a "
                        "container without it, or emulation)";
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, normal_band_from_a_real_time_thread());
}

// Holds the calling thread's scheduler calls in the kernel until the
// listener it returns lets each go on (a seccomp user notification): a
// SetPriority stands between its read of the thread id and its call for as
// long as the test likes. -1 where seccomp refuses.
int hold_scheduler_calls_of_this_thread()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setscheduler, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// The thread whose id a SetPriority has read does not exit before that
// SetPriority's scheduler call, so the id cannot name another thread by then.
void thread_outlives_a_set_priority_in_flight()
{
    Job job;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));
    std::atomic<int> listener{-2};
    std::thread controller([&] {
        listener = hold_scheduler_calls_of_this_thread();
        if (listener.load() >= 0) {
            EXPECT_EQ(OSThread_SetPriority(thread, 10), 0);
        }
    });
    ASSERT_TRUE(becomes_true([&] { return listener.load() != -2; }));
    if (listener.load() < 0) {
        controller.join();
        FAIL() << "seccomp refuses a listener: " << strerror(errno);
    }
    seccomp_notif held{};
    ASSERT_EQ(ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_RECV, &held), 0);
    EXPECT_EQ(static_cast<uint32_t>(held.data.args[0]), job.tid.load());
    job.finish = true;
    ASSERT_TRUE(becomes_true([&] { return job.returned.load(); }));
    std::this_thread::sleep_for(milliseconds(200));
    const std::string task = "/proc/self/task/" + std::to_string(job.tid.load());
    EXPECT_EQ(access(task.c_str(), F_OK), 0) << "the thread exited while SetPriority held its id";
    seccomp_notif_resp go_on{};
    go_on.id = held.id;
    go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    EXPECT_EQ(ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_SEND, &go_on), 0);
    controller.join();
    EXPECT_TRUE(thread_gone(job.tid));
    EXPECT_EQ(OSThread_Release(&thread), 0);
    (void)close(listener.load());
}

TEST(ThreadPriority, ThreadOutlivesASetPriorityInFlight)
{
    if (vxtest::under_emulation())
        GTEST_SKIP() << "qemu-user installs no seccomp filter for the emulated program";
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "valgrind does not pass the seccomp call on to the kernel";
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, thread_outlives_a_set_priority_in_flight());
}

// ---- stack size ----------------------------------------------------------

// Where the stack runs out below the entry's frame, and what the threads
// library reports of it.
struct StackProbe {
    size_t requested = 0;
    size_t touch = 0;  // bytes the entry writes on its stack, 0 for none
    std::atomic<size_t> usable{0}, reported{0};
    std::atomic<bool> touched{false};
};

__attribute__((noinline)) void write_stack(size_t bytes)
{
    volatile char *block = static_cast<volatile char *>(alloca(bytes));
    for (size_t i = 0; i < bytes; i += 512)
        block[i] = 1;
    block[bytes - 1] = 1;
}

uint32_t measure_stack(void *pArgument)
{
    auto *probe = static_cast<StackProbe *>(pArgument);
    pthread_attr_t attr;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        (void)pthread_attr_getstack(&attr, &low, &size);
        (void)pthread_attr_destroy(&attr);
    }
    char here = 0;
    probe->reported = size;
    probe->usable = static_cast<size_t>(&here - static_cast<char *>(low));
    if (probe->touch != 0 && probe->usable.load() > probe->touch) {
        write_stack(probe->touch);
        probe->touched = true;
    }
    return 0;
}

size_t default_stack_size()
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        (void)pthread_attr_getstacksize(&attr, &size);
        (void)pthread_attr_destroy(&attr);
    }
    return size;
}

// Room for the entry's own frames and write_stack's.
constexpr size_t kFrameMargin = 2048;

void run_stack_probe(StackProbe &probe)
{
    TOSThreadParam param{};
    param.dwStackSize = static_cast<uint32_t>(probe.requested);
    param.pArgument = &probe;
    param.pfnEntry = measure_stack;
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

void granted_stack_is_usable(size_t requested)
{
    StackProbe probe;
    probe.requested = requested;
    probe.touch = requested - kFrameMargin;
    run_stack_probe(probe);
    EXPECT_GE(probe.usable.load(), requested) << "usable below the entry";
    EXPECT_TRUE(probe.touched.load());
    EXPECT_LT(probe.reported.load(), default_stack_size()) << "the default, not the size asked for";
}

TEST(ThreadStack, GrantedSizeIsUsableBelowTheEntry)
{
    if (vxtest::kThreadSanitizer)
        GTEST_SKIP() << "ThreadSanitizer's per-thread state is thread-local storage of some hundred "
                        "kilobytes, which the threads library places in each thread's stack";
    for (const size_t requested : {size_t{PTHREAD_STACK_MIN}, size_t{256 * 1024}, size_t{1024 * 1024}}) {
        SCOPED_TRACE(::testing::Message() << requested << " bytes");
        VX_EXPECT_FINISHES_WITHIN(kChildSeconds, granted_stack_is_usable(requested));
    }
}

TEST(ThreadStack, SizeBelowTheMinimumTakesTheDefault)
{
    const size_t default_size = default_stack_size();
    ASSERT_GT(default_size, 0u);
    for (const size_t requested : {size_t{0}, size_t{1}, size_t{PTHREAD_STACK_MIN} - 1}) {
        SCOPED_TRACE(::testing::Message() << requested << " bytes");
        StackProbe probe;
        probe.requested = requested;
        run_stack_probe(probe);
        EXPECT_GE(probe.reported.load(), default_size);
    }
}

// On a 32-bit target the largest request and the reserve overflow size_t:
// no such stack can be mapped, so Start fails instead of creating a small one.
TEST(ThreadStack, LargestRequestOnA32BitTargetFailsToStart)
{
    if (sizeof(size_t) > sizeof(uint32_t))
        GTEST_SKIP() << "size_t holds the request and the reserve here";
    StackProbe probe;
    TOSThreadParam param{};
    param.dwStackSize = 0xFFFFFFFFu;
    param.pArgument = &probe;
    param.pfnEntry = measure_stack;
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    EXPECT_EQ(OSThread_Start(thread), -1);
    EXPECT_EQ(OSThread_WaitFor(thread, 0, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// ---- fork ----------------------------------------------------------------

// A record copied into a fork child describes a thread that does not exist
// there: it reads as ended, no call reaches the parent's thread, and Start
// runs it anew in the child. The parent's thread runs on untouched.
void copied_record_reads_ended_in_a_fork_child()
{
    Job job;
    job.exit_code = 6;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));
    const Scheduling before = scheduling_of(job.tid);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(kChildSeconds);
        _exit(vxtest::run_reporting_failures([&] {
            const auto since = Clock::now();
            uint32_t code = kUntouched;
            EXPECT_EQ(OSThread_WaitFor(thread, 0, &code), 0);
            EXPECT_EQ(code, kUntouched);  // that run never returned
            EXPECT_EQ(OSThread_Suspend(thread), -1);
            EXPECT_EQ(OSThread_Resume(thread), -1);
            EXPECT_EQ(OSThread_SetPriority(thread, 240), 0);
            EXPECT_EQ(OSThread_Terminate(thread), 0);
            EXPECT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
            EXPECT_LT(vxtest::elapsed_ms(since), 500);
            // ThreadSanitizer stops a child of a threaded process that starts a
            // thread, and qemu-user fails its own assertion there.
            if (!vxtest::kThreadSanitizer && !vxtest::under_emulation()) {
                job.finish = false;
                job.end_at = Clock::now() + kEndsAfterWaitBegins;
                ASSERT_EQ(OSThread_Start(thread), 0);
                EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
                EXPECT_EQ(code, 6u);
                EXPECT_EQ(job.runs.load(), 2);
            }
            EXPECT_EQ(OSThread_Release(&thread), 0);
        }));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_TRUE(counts_soon(job));
    EXPECT_TRUE(scheduled_as(job.tid, before.policy, before.priority));
    EXPECT_EQ(job.runs.load(), 1);
    finish_and_release(thread, job);
}

TEST(ThreadFork, CopiedRecordReadsEndedInTheChildAndStartsAnew)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, copied_record_reads_ended_in_a_fork_child());
}

// The thread that forks goes on in the child: its own record stays running
// and controllable there.
struct ForkingJob {
    std::atomic<int> child_status{-1};
};

uint32_t fork_and_check_own_record(void *pArgument)
{
    auto *job = static_cast<ForkingJob *>(pArgument);
    TOSHandle own = OSThread_GetCurrentHandle();
    const pid_t child = fork();
    if (child == 0) {
        alarm(kChildSeconds);
        _exit(vxtest::run_reporting_failures([&] {
            EXPECT_EQ(OSThread_WaitFor(own, 0, nullptr), -1);  // still running: it is this thread
            EXPECT_EQ(OSThread_Resume(own), 0);
            EXPECT_EQ(OSThread_SetPriority(own, 10), 0);
            EXPECT_EQ(OSThread_Start(own), -1);
        }));
    }
    int status = -1;
    if (child > 0 && waitpid(child, &status, 0) == child)
        job->child_status = status;
    return 0;
}

void forking_thread_keeps_its_record_running_in_the_child()
{
    ForkingJob job;
    TOSThreadParam param{};
    param.pArgument = &job;
    param.pfnEntry = fork_and_check_own_record;
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    EXPECT_EQ(job.child_status.load(), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(ThreadFork, ForkingThreadKeepsItsOwnRecordRunningInTheChild)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, forking_thread_keeps_its_record_running_in_the_child());
}

// ---- sleeps and periods ------------------------------------------------

// Moves the monotonic clock that the library and the test read ahead by a
// chosen amount, and the instants of monotonic sleeps back by as much, so
// that the tick count can be made to wrap while real time runs as usual.
std::atomic<int64_t> g_monotonic_shift_ns{0};

template <class Fn>
Fn real_time_call(const char *plain, const char *time64)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, sizeof(time_t) > sizeof(long) ? time64 : plain));
}

timespec shifted(timespec at, int64_t ns)
{
    const int64_t total = static_cast<int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec + ns;
    at.tv_sec = static_cast<time_t>(total / 1000000000);
    at.tv_nsec = static_cast<long>(total % 1000000000);
    return at;
}

} // namespace

// With a 64-bit time_t on a 32-bit target these define the time64 entries,
// which the header's declarations name.
extern "C" int clock_gettime(clockid_t clock, timespec *at) noexcept
{
    using Fn = int (*)(clockid_t, timespec *);
    static const Fn real = real_time_call<Fn>("clock_gettime", "__clock_gettime64");
    const int rc = real(clock, at);
    const int64_t shift = g_monotonic_shift_ns.load(std::memory_order_relaxed);
    if (rc == 0 && clock == CLOCK_MONOTONIC && shift != 0)
        *at = shifted(*at, shift);
    return rc;
}

// A cancel unwinds through this frame from inside the real call, unseen by
// AddressSanitizer: no redzones of its own, which would stay poisoned.
extern "C" __attribute__((no_sanitize("address"))) int clock_nanosleep(clockid_t clock, int flags,
                                                                      const timespec *request, timespec *remain)
{
    using Fn = int (*)(clockid_t, int, const timespec *, timespec *);
    static const Fn real = real_time_call<Fn>("clock_nanosleep", "__clock_nanosleep_time64");
    const int64_t shift = g_monotonic_shift_ns.load(std::memory_order_relaxed);
    if (clock == CLOCK_MONOTONIC && (flags & TIMER_ABSTIME) != 0 && shift != 0) {
        const timespec unshifted = shifted(*request, -shift);
        return real(clock, flags, &unshifted, remain);
    }
    return real(clock, flags, request, remain);
}

namespace {

// Sets the shift so that the tick count reads `tick` now; undone on exit.
struct TickCountAt {
    explicit TickCountAt(uint32_t tick)
    {
        const uint32_t ahead = tick - OSTime_GetTickCount();
        g_monotonic_shift_ns = static_cast<int64_t>(ahead) * 1000000;
    }
    ~TickCountAt() { g_monotonic_shift_ns = 0; }
};

struct SleepCase {
    const char *name;
    uint32_t ms;
};

std::ostream &operator<<(std::ostream &out, const SleepCase &c)
{
    return out << c.name;
}

const SleepCase kSleepCases[] = {{"OneMillisecond", 1}, {"TwentyMilliseconds", 20}, {"HalfASecond", 500}};

class ThreadSleep : public ::testing::TestWithParam<SleepCase> {};

TEST_P(ThreadSleep, LastsAtLeastAsLongOnTheMonotonicClockAndOnTheTickCount)
{
    const uint32_t ms = GetParam().ms;
    const uint32_t tick_before = OSTime_GetTickCount();
    const auto before = Clock::now();
    EXPECT_EQ(OSThread_Sleep(ms), 0);
    const double slept = vxtest::elapsed_ms(before);
    EXPECT_GE(OSTime_GetTickCount() - tick_before, ms);
    EXPECT_GE(slept, ms);
    EXPECT_LT(slept, ms + 2000.0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ThreadSleep, ::testing::ValuesIn(kSleepCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadSleep, ZeroYieldsAndReturnsZero)
{
    EXPECT_EQ(OSThread_Sleep(0), 0);
}

TEST(ThreadTickCount, FollowsTheMonotonicClockInMilliseconds)
{
    timespec at{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &at), 0);
    const uint64_t before = static_cast<uint64_t>(at.tv_sec) * 1000 + static_cast<uint64_t>(at.tv_nsec) / 1000000;
    const uint32_t tick = OSTime_GetTickCount();
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &at), 0);
    const uint64_t after = static_cast<uint64_t>(at.tv_sec) * 1000 + static_cast<uint64_t>(at.tv_nsec) / 1000000;
    EXPECT_GE(tick - static_cast<uint32_t>(before), 0u);
    EXPECT_LE(tick - static_cast<uint32_t>(before), static_cast<uint32_t>(after - before));
}

TEST(ThreadTickCount, WrapsToZeroAfterTwoToTheThirtyTwoMilliseconds)
{
    TickCountAt near_the_end(0xFFFFFFFFu - 20);
    const uint32_t before = OSTime_GetTickCount();
    EXPECT_GE(before, 0xFFFFFFFFu - 25);
    EXPECT_EQ(OSThread_Sleep(50), 0);
    const uint32_t after = OSTime_GetTickCount();
    EXPECT_LT(after, 0x10000000u) << "wrapped";
    EXPECT_GE(after - before, 50u);
}

// A thread of the test's own, signalled every few milliseconds by a handler
// that does nothing: each signal cuts clock_nanosleep short.
void count_signal(int)
{
}

TEST(ThreadSleep, SignalsBetweenDoNotEndItEarly)
{
    struct sigaction action{};
    action.sa_handler = count_signal;
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    std::atomic<bool> asleep{false}, done{false};
    double slept = 0;
    std::thread sleeper([&] {
        asleep = true;
        const auto before = Clock::now();
        OSThread_Sleep(300);
        slept = vxtest::elapsed_ms(before);
        done = true;
    });
    ASSERT_TRUE(becomes_true([&] { return asleep.load(); }));
    int signals = 0;
    while (!done.load() && signals < 1000) {
        (void)pthread_kill(sleeper.native_handle(), SIGUSR1);
        ++signals;
        std::this_thread::sleep_for(milliseconds(5));
    }
    sleeper.join();
    signal(SIGUSR1, SIG_DFL);
    EXPECT_GT(signals, 10);
    EXPECT_GE(slept, 300.0);
    EXPECT_LT(slept, 300.0 + 5000.0);
}

// A library thread that sleeps once and reports how long.
struct Sleeper {
    uint32_t ms = 0;
    std::atomic<bool> asleep{false};
    std::atomic<bool> woke{false};
    std::atomic<double> slept{0};
};

uint32_t sleep_once(void *pArgument)
{
    auto *sleeper = static_cast<Sleeper *>(pArgument);
    const auto before = Clock::now();
    sleeper->asleep = true;
    (void)OSThread_Sleep(sleeper->ms);
    sleeper->slept = vxtest::elapsed_ms(before);
    sleeper->woke = true;
    return 0;
}

struct HeldSleepCase {
    const char *name;
    uint32_t sleep_ms;
    uint32_t suspend_after_ms;
    uint32_t hold_ms;
};

std::ostream &operator<<(std::ostream &out, const HeldSleepCase &c)
{
    return out << c.name;
}

// A suspension inside the sleep: the sleep goes on to its end after the
// resume; one that outlasts it ends it at the resume.
const HeldSleepCase kHeldSleepCases[] = {
    {"SuspendedInsideTheSleep", 400, 50, 100},
    {"SuspendedPastTheSleepsEnd", 200, 50, 400},
};

class ThreadSleepSuspended : public ::testing::TestWithParam<HeldSleepCase> {};

void sleep_across_a_suspension(const HeldSleepCase &c)
{
    Sleeper sleeper;
    sleeper.ms = c.sleep_ms;
    TOSThreadParam param{};
    param.pArgument = &sleeper;
    param.pfnEntry = sleep_once;
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return sleeper.asleep.load(); }));
    const auto asleep_at = Clock::now();
    std::this_thread::sleep_for(milliseconds(c.suspend_after_ms));
    ASSERT_EQ(OSThread_Suspend(thread), 0);
    std::this_thread::sleep_for(milliseconds(c.hold_ms));
    EXPECT_FALSE(sleeper.woke.load()) << "woke while suspended";
    const double resumed_after = vxtest::elapsed_ms(asleep_at);
    ASSERT_EQ(OSThread_Resume(thread), 0);
    ASSERT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    // Never woken while held, never before its end.
    const double at_least = std::max<double>(resumed_after, c.sleep_ms);
    EXPECT_GE(sleeper.slept.load() + 1.0, at_least);
    EXPECT_GE(sleeper.slept.load(), static_cast<double>(c.sleep_ms));
    EXPECT_LT(sleeper.slept.load(), at_least + 5000.0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST_P(ThreadSleepSuspended, LastsAtLeastAsLongAsAsked)
{
    if (vxtest::kThreadSanitizer)
        GTEST_SKIP() << kSanitizerDefersTheHandler;
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, sleep_across_a_suspension(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadSleepSuspended, ::testing::ValuesIn(kHeldSleepCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Both forms of the sleep and the yield of 0 end a cancelled thread.
struct CancelledSleepCase {
    const char *name;
    void (*sleep)();
};

std::ostream &operator<<(std::ostream &out, const CancelledSleepCase &c)
{
    return out << c.name;
}

const CancelledSleepCase kCancelledSleepCases[] = {
    {"Sleep", [] { OSThread_Sleep(60000); }},
    {"SleepUntil",
     [] {
         uint32_t wake = OSTime_GetTickCount();
         OSThread_SleepUntil(&wake, 60000);
     }},
    {"SleepOfZero",
     [] {
         for (;;)
             OSThread_Sleep(0);
     }},
};

class ThreadSleepCancelled : public ::testing::TestWithParam<CancelledSleepCase> {};

TEST_P(ThreadSleepCancelled, IsACancellationPoint)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, {
        std::atomic<bool> started{false};
        std::atomic<bool> returned{false};
        std::thread sleeper([&] {
            started = true;
            GetParam().sleep();
            returned = true;
        });
        ASSERT_TRUE(becomes_true([&] { return started.load(); }));
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_EQ(pthread_cancel(sleeper.native_handle()), 0);
        sleeper.join();
        EXPECT_FALSE(returned.load());
    });
}

INSTANTIATE_TEST_SUITE_P(Forms, ThreadSleepCancelled, ::testing::ValuesIn(kCancelledSleepCases),
                         [](const auto &info) { return std::string(info.param.name); });

// 1000 periods: the wake ticks advance by exactly the period, and the time
// taken, measured from the start, is never less than 1000 periods and not
// much more, whatever any single period's lateness.
void run_periods(uint32_t start_tick, uint32_t period, uint32_t periods)
{
    TickCountAt ticks(start_tick);
    uint32_t wake = OSTime_GetTickCount();
    const uint32_t first = wake;
    const auto start = Clock::now();
    uint32_t overruns = 0;
    for (uint32_t i = 0; i < periods; ++i) {
        if (OSThread_SleepUntil(&wake, period) != 0)
            ++overruns;
    }
    const double taken = vxtest::elapsed_ms(start);
    EXPECT_EQ(wake - first, period * periods);
    EXPECT_GE(OSTime_GetTickCount() - first, period * periods);
    EXPECT_GE(taken + 1.0, static_cast<double>(period * periods)) << overruns << " overruns";
    EXPECT_LT(taken, period * periods + 3000.0) << overruns << " overruns";
}

struct PeriodCase {
    const char *name;
    uint32_t start_tick;
    uint32_t period;
    uint32_t periods;
};

std::ostream &operator<<(std::ostream &out, const PeriodCase &c)
{
    return out << c.name;
}

const PeriodCase kPeriodCases[] = {
    {"ThousandPeriodsOfTwoMilliseconds", 1000, 2, 1000},
    // The wakes step over the wrap of the tick count.
    {"AcrossTheWrapOfTheTickCount", 0xFFFFFFFFu - 150, 10, 30},
};

class ThreadSleepUntil : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(ThreadSleepUntil, KeepsItsPeriodWithoutDriftFromTheStart)
{
    const PeriodCase &c = GetParam();
    run_periods(c.start_tick, c.period, c.periods);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadSleepUntil, ::testing::ValuesIn(kPeriodCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Late by five and a half periods: the next five calls answer -1 at once,
// each advancing the wake by one period; the sixth sleeps to its moment.
TEST(ThreadSleepUntil, OverrunAnswersMinusOneAndStillAdvancesThePeriod)
{
    constexpr uint32_t kPeriod = 200;
    TickCountAt ticks(0xFFFFFFFFu - 500);  // and across the wrap
    uint32_t wake = OSTime_GetTickCount() - 1100;
    const uint32_t late_start = wake;
    const auto before = Clock::now();
    for (uint32_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(OSThread_SleepUntil(&wake, kPeriod), -1);
        EXPECT_EQ(wake, late_start + i * kPeriod);
    }
    EXPECT_LT(vxtest::elapsed_ms(before), 100.0) << "the overruns slept";
    EXPECT_EQ(OSThread_SleepUntil(&wake, kPeriod), 0);
    EXPECT_EQ(wake, late_start + 6 * kPeriod);
    EXPECT_GE(OSTime_GetTickCount() - late_start, 6 * kPeriod);
}

// ---- names -------------------------------------------------------------

std::string comm_of(uint32_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return "<no " + path + ">";
    char text[64] = {};
    const bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    std::string name = read ? text : "";
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// The entry's own view of its name, taken at its first line.
struct NamedJob : Job {
    std::string first_comm;
};

uint32_t note_name_then_run(void *pArgument)
{
    auto *job = static_cast<NamedJob *>(pArgument);
    job->first_comm = comm_of(vantrix::kernel_thread_id());
    return run_job(job);
}

struct NameCase {
    const char *name;
    const char *given;
    const char *kept;
};

std::ostream &operator<<(std::ostream &out, const NameCase &c)
{
    return out << c.name;
}

const NameCase kNameCases[] = {
    {"Short", "sampler", "sampler"},
    {"FifteenBytes", "fifteen-bytes-x", "fifteen-bytes-x"},
    {"SixteenBytesCutToFifteen", "sixteen-bytes-xy", "sixteen-bytes-x"},
    {"LongCutToFifteen", "a-name-much-longer-than-the-kernel-keeps", "a-name-much-lon"},
    {"Empty", "", ""},
};

class ThreadSetName : public ::testing::TestWithParam<NameCase> {};

// Named before Start: the thread carries the name from its entry's first
// line, and again after a restart; renamed while it runs: at once.
TEST_P(ThreadSetName, KeepsFifteenBytesAndGivesThemAtEveryStartAndAtOnce)
{
    const NameCase &c = GetParam();
    NamedJob job;
    TOSHandle thread = make_thread(job, 0, note_name_then_run);
    ASSERT_EQ(OSThread_SetName(thread, c.given), 0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        job.finish = false;
        job.tid = 0;
        ASSERT_EQ(OSThread_Start(thread), 0);
        ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
        EXPECT_EQ(comm_of(job.tid), c.kept);
        job.finish = true;
        ASSERT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
        EXPECT_EQ(job.first_comm, c.kept);
    }
    job.finish = false;
    job.tid = 0;
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
    ASSERT_EQ(OSThread_SetName(thread, "renamed"), 0);
    EXPECT_EQ(comm_of(job.tid), "renamed");
    finish_and_release(thread, job);
}

INSTANTIATE_TEST_SUITE_P(Names, ThreadSetName, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadSetName, RecordNeverNamedGivesTheCreatorsName)
{
    NamedJob job;
    TOSHandle thread = make_thread(job, 0, note_name_then_run);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
    EXPECT_EQ(comm_of(job.tid), comm_of(vantrix::kernel_thread_id()));
    finish_and_release(thread, job);
}

TEST(ThreadSetName, ThreadNamesItselfThroughItsOwnHandle)
{
    struct Self {
        std::atomic<uint32_t> tid{0};
        int32_t rc = -1;
    } self;
    TOSThreadParam param{};
    param.pArgument = &self;
    param.pfnEntry = [](void *pArgument) -> uint32_t {
        auto *s = static_cast<Self *>(pArgument);
        s->rc = OSThread_SetName(OSThread_GetCurrentHandle(), "myself");
        s->tid = vantrix::kernel_thread_id();
        while (comm_of(s->tid) == "myself")
            usleep(1000);
        return 0;
    };
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return self.tid.load() != 0; }));
    EXPECT_EQ(self.rc, 0);
    EXPECT_EQ(comm_of(self.tid), "myself");
    ASSERT_EQ(OSThread_SetName(thread, "released"), 0);
    EXPECT_TRUE(ends_soon(thread));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// ---- a chosen grace ----------------------------------------------------

struct GraceCase {
    const char *name;
    uint32_t grace_ms;
    int ends_after_ms;  // the job's own end; -1 never
    bool cancelled;
};

std::ostream &operator<<(std::ostream &out, const GraceCase &c)
{
    return out << c.name;
}

const GraceCase kGraceCases[] = {
    // Thread ends set well apart from the graces, so that a wrong grace
    // changes whether the thread is cancelled, not only when.
    {"ZeroCancelsAtOnce", 0, 500, true},
    {"ZeroCancelsAThreadThatNeverEnds", 0, -1, true},
    {"ThreadEndingWithinTheGraceIsNotCancelled", 2000, 100, false},
    {"ThreadEndingAfterTheGraceIsCancelled", 200, 800, true},
    {"ThreadOutlastingTheGraceIsCancelledAfterIt", 200, -1, true},
};

class ThreadTerminateWithin : public ::testing::TestWithParam<GraceCase> {};

void terminate_within_grace(const GraceCase &c)
{
    Job job;
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(counts_soon(job));
    if (c.ends_after_ms >= 0)
        job.end_at = Clock::now() + milliseconds(c.ends_after_ms);
    const auto before = Clock::now();
    EXPECT_EQ(OSThread_TerminateWithin(thread, c.grace_ms), 0);
    const double took = vxtest::elapsed_ms(before);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    EXPECT_EQ(job.returned.load(), !c.cancelled);
    if (c.cancelled) {
        EXPECT_GE(took + 1.0, static_cast<double>(c.grace_ms));
    }
    // Zero waits for nothing: the thread is cancelled before its own end.
    if (c.cancelled && c.grace_ms == 0 && c.ends_after_ms > 0) {
        EXPECT_LT(took, static_cast<double>(c.ends_after_ms));
    }
    EXPECT_EQ(OSThread_TerminateWithin(thread, 0), c.cancelled ? -1 : 0) << "after the end";
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST_P(ThreadTerminateWithin, CancelsOnlyAfterTheChosenGrace)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, terminate_within_grace(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Graces, ThreadTerminateWithin, ::testing::ValuesIn(kGraceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadTerminateWithin, RecordNeverStartedIsRefused)
{
    Job job;
    TOSHandle thread = make_thread(job);
    EXPECT_EQ(OSThread_TerminateWithin(thread, 0), -1);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

using ThreadDeathTest = ::testing::Test;

TEST(ThreadDeathTest, SetPriorityAbove255Stops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Job job;
    TOSHandle thread = make_thread(job);
    EXPECT_DEATH(OSThread_SetPriority(thread, 256),
                 vxtest::assertion_report("osthread", "OSThread_SetPriority", "dwPriority <= 255"));
    EXPECT_EQ(OSThread_GetPriority(thread), 0u);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// Handed to pthread_create directly, the start routine finds no start token
// in the record (never started, or its run has ended) and stops.
void *run_start_routine_directly(TOSHandle thread)
{
    pthread_t plain;
    if (pthread_create(&plain, nullptr, OSThread_ThreadProc, thread) != 0)
        return nullptr;
    void *result = nullptr;
    (void)pthread_join(plain, &result);
    return result;
}

TEST(ThreadDeathTest, StartRoutineNotStartedByStartStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string no_token = vxtest::assertion_report("osthread", "OSThread_ThreadProc", "prepared_by_start");
    Job job;
    TOSHandle thread = make_thread(job);
    EXPECT_DEATH(run_start_routine_directly(thread), no_token);
    ASSERT_EQ(OSThread_Start(thread), 0);
    job.finish = true;
    ASSERT_TRUE(ends_soon(thread));
    EXPECT_DEATH(run_start_routine_directly(thread), no_token);
    EXPECT_DEATH(run_start_routine_directly(nullptr),
                 vxtest::assertion_report("osthread", "OSThread_ThreadProc", "pThreadInfo"));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

struct NullThreadCall {
    const char *function;
    void (*call)();
};

std::ostream &operator<<(std::ostream &out, const NullThreadCall &c)
{
    return out << c.function;
}

// Start refuses a null handle with -1 and Release accepts one; every other
// call that takes a handle stops.
const NullThreadCall kNullThreadCalls[] = {
    {"OSThread_Terminate", [] { OSThread_Terminate(nullptr); }},
    {"OSThread_Suspend", [] { OSThread_Suspend(nullptr); }},
    {"OSThread_Resume", [] { OSThread_Resume(nullptr); }},
    {"OSThread_SetPriority", [] { OSThread_SetPriority(nullptr, 10); }},
    {"OSThread_GetPriority", [] { OSThread_GetPriority(nullptr); }},
    {"OSThread_WaitFor", [] { OSThread_WaitFor(nullptr, 0, nullptr); }},
    {"OSThread_SetName", [] { OSThread_SetName(nullptr, "name"); }},
    {"OSThread_TerminateWithin", [] { OSThread_TerminateWithin(nullptr, 0); }},
};

class ThreadNullHandleDeathTest : public ::testing::TestWithParam<NullThreadCall> {};

TEST_P(ThreadNullHandleDeathTest, StopsWithTheReportNamingTheHandle)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().call(), vxtest::assertion_report("osthread", GetParam().function, "hObject"));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, ThreadNullHandleDeathTest, ::testing::ValuesIn(kNullThreadCalls),
                         [](const ::testing::TestParamInfo<NullThreadCall> &info) {
                             return std::string(info.param.function);
                         });

} // namespace
