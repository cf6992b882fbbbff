// Records without a thread, the current handle, and Start: its line, one
// thread for concurrent starts, a cancel that reaches the starter; and the
// misuses that stop: a null handle, a start routine that Start did not run.
#include <vantrix.h>

#include "fault_malloc.h"
#include "library_threads.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vxtest;

// Takes thread records through creation, start, wait, restart and release, and checks what each
// call returns. A Job links a test to its worker: the test sets how and when the entry ends, and
// reads back the run count and the handle the entry saw. The flags that delay or refuse thread
// creation are global, so each is set around a single Start and cleared straight after it. For the
// cancellation tests, standard output is swapped for a pipe that can hold Start inside its write.
// The environment registered here is set up before the first test runs and belongs to googletest
// from then on.
const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

// ---- records without a thread ----------------------------------------

TEST(ThreadLifecycle, InitialClampsThePriorityAndReleaseAcceptsNull)
{
    Job job;
    // A priority of 300 reads back as 255, the top of the range, while the 17 set below is kept as
    // it is.
    TOSHandle thread = make_thread(job, 300);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(OSThread_GetPriority(thread), 255u);
    EXPECT_EQ(OSThread_SetPriority(thread, 17), 0);
    EXPECT_EQ(OSThread_GetPriority(thread), 17u);
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    // Two different nulls: here the handle variable exists but was emptied by the first Release,
    // while the call with nullptr has no variable to empty.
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
    // Never dereferenced. It only has to differ from null and from a real record, so that a failed
    // call which wrote to the handle would show.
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
    // Initial makes a single allocation, so there is one failing run to check. Another allocation
    // added to it would change this count.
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
    // The wait has no time limit, yet it returns 0 at once because there is no run to wait for.
    // The exit code keeps its marker, so a caller can't take 0 as proof that a code was written.
    EXPECT_EQ(OSThread_WaitFor(thread, kForever, &code), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_LT(vxtest::elapsed_ms(since), 400);
    EXPECT_EQ(code, kUntouched);
}

TEST(ThreadCurrentHandle, IsTheRecordInsideItsThreadAndNullElsewhere)
{
    EXPECT_EQ(OSThread_GetCurrentHandle(), nullptr);
    // Starts non-null so that the null found after the join must have come from the other thread's
    // call.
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
    // A new key may get the index the destroyed one had. With a non-null value stored under it, a
    // lookup that still used the old index would return &job instead of null.
    pthread_key_t squatter;
    ASSERT_EQ(pthread_key_create(&squatter, nullptr), 0);
    ASSERT_EQ(pthread_setspecific(squatter, &job), 0);
    EXPECT_EQ(OSThread_GetCurrentHandle(), nullptr);
    EXPECT_EQ(pthread_key_delete(squatter), 0);
    // The key is shared by the whole process, so it has to exist again before later tests start
    // threads.
    OSThread_KeyCreate();
}

std::atomic<int32_t> g_first_resume{-2};  // no answer yet

// The answer is stored before the run is counted, so a test that has seen runs reach 1 also sees
// the answer and not the initial -2.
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
    // Widens the gap between the new thread's first instruction and the creator storing its
    // identifier. An entry that didn't wait for the identifier would then call Resume on an
    // incomplete record.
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
    // Empties the buffer first, so that text printed earlier can't end up in the captured output
    // compared below.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OSThread_Start(nullptr), -1);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_Start(thread), -1);  // running: no line
    // Set only after the start, so the job is still running when the first wait begins and that
    // wait really has to block.
    job.end_at = Clock::now() + kEndsAfterWaitBegins;
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
    EXPECT_EQ(code, 7u);
    code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, 0, &code), 0);
    EXPECT_EQ(code, 7u);  // ended before the wait: written all the same

    // The refused start gets past the checks and prints its line before thread creation fails. It
    // returns -1 and leaves the record ready for another start.
    g_refuse_library_threads = true;
    EXPECT_EQ(OSThread_Start(thread), -1);
    g_refuse_library_threads = false;
    EXPECT_EQ(OSThread_Terminate(thread), -1);  // back to not started
    EXPECT_EQ(OSThread_Suspend(thread), -1);

    job.exit_code = 8;
    job.end_at = Clock::now() + kEndsAfterWaitBegins;
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
    // Two runs from three printed lines: the refused start never reached the entry.
    EXPECT_EQ(job.runs.load(), 2);
    EXPECT_EQ(code, 8u);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // One line each for the first start, the refused one and the restart. The null handle and the
    // start of a running thread add none.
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
        // Cleared before the starters are let go, so the winner's thread keeps running until all
        // of them have answered. If it ended sooner, a late starter could rightly start the record
        // again and created would reach 2.
        job.finish = false;
        std::atomic<bool> go{false};
        std::atomic<int> created{0};
        std::vector<std::thread> starters;
        for (int i = 0; i < kStarters; ++i)
            starters.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                // Adds 1 for a start that returned 0 and nothing for one that was refused.
                created += OSThread_Start(thread) == 0;
            });
        go = true;
        for (std::thread &starter : starters)
            starter.join();
        EXPECT_EQ(created.load(), 1);
        job.finish = true;
        ASSERT_TRUE(ends_soon(thread));
        // The same job serves all rounds, so its count is cumulative: after round 3 it must be 3.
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

// Cancellation is deferred by default, so cancelling itself only leaves the request pending until
// a cancellation point. The result of Start is stored before the explicit point below, so it
// survives the thread's end and shows that Start returned.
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
    // The write end is non-blocking only while the pipe is being filled, so the loop ends when no
    // more fits. It is then made blocking again, or Start's write would fail instead of waiting.
    // The read end becomes non-blocking so that drain() returns once the pipe is empty. Flushing
    // before the swap sends earlier text to the real output.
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
    // Flushes while descriptor 1 is still the pipe, so leftover text doesn't reach the real
    // output. The saved descriptor may be closed only after it has been copied back.
    ~FullStandardOutput()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(ends[0]);
        close(ends[1]);
    }
};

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
        // The cancel is already pending when Start writes, so the write needn't block to meet it.
        if (cancel_first)
            blocked_output.drain();
        ASSERT_EQ(pthread_create(&supervisor, nullptr, start_while_cancelled, &starter), 0);
        if (!cancel_first) {
            ASSERT_TRUE(becomes_true([&] { return starter.starting.load(); }));
            std::this_thread::sleep_for(milliseconds(100));  // blocked in Start's write
            ASSERT_EQ(pthread_cancel(supervisor), 0);
            std::this_thread::sleep_for(milliseconds(50));
        }
        // Each poll empties the pipe again, which releases the blocked write. The value leaves -2
        // only once Start has returned.
        EXPECT_TRUE(becomes_true([&] {
            blocked_output.drain();
            return starter.started.load() != -2;
        }));
        void *result = nullptr;
        ASSERT_EQ(pthread_join(supervisor, &result), 0);
        // The cancel wasn't lost inside Start: it stayed pending and ended the supervisor at its
        // own cancellation point.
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

using ThreadDeathTest = ::testing::Test;

// Handed to pthread_create directly, the start routine finds no start token
// in the record (never started, or its run has ended) and stops.
void *run_start_routine_directly(TOSHandle thread)
{
    pthread_t plain;
    if (pthread_create(&plain, nullptr, OSThread_ThreadProc, thread) != 0)
        return nullptr;
    // The join keeps the caller inside the death-test statement until the start routine stops the
    // process. Without it the statement could finish first and count as having survived.
    void *result = nullptr;
    (void)pthread_join(plain, &result);
    return result;
}

TEST(ThreadDeathTest, StartRoutineNotStartedByStartStops)
{
    // This style runs the test binary again for each death check, so the child repeats the setup
    // above that check instead of forking a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string no_token = vxtest::assertion_report("osthread", "OSThread_ThreadProc", "prepared_by_start");
    Job job;
    TOSHandle thread = make_thread(job);
    EXPECT_DEATH(run_start_routine_directly(thread), no_token);
    ASSERT_EQ(OSThread_Start(thread), 0);
    job.finish = true;
    ASSERT_TRUE(ends_soon(thread));
    // The record has been started properly once, but that run used up its token, so the routine
    // stops just as it did before the first start.
    EXPECT_DEATH(run_start_routine_directly(thread), no_token);
    EXPECT_DEATH(run_start_routine_directly(nullptr),
                 vxtest::assertion_report("osthread", "OSThread_ThreadProc", "pThreadInfo"));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// The function name serves as the test's suffix and as the name expected in the report, so it must
// match the called function exactly.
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
