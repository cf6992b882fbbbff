// Thread records across fork: copied records read ended in the child, and
// a forking library thread keeps its own record running there.
#include <vantrix.h>

#include "emulation.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace {

using namespace vxtest;

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

// ---- fork ----------------------------------------------------------------

// A record copied into a fork child describes a thread that does not exist
// there: it reads as ended, no call reaches the parent's thread, and Start
// runs it anew in the child. The parent's thread runs on untouched.
void copied_record_reads_ended_in_a_fork_child()
{
    Job job;
    job.exit_code = 6;
    TOSHandle thread = make_thread(job);
    ASSERT_TRUE(starts_counting(thread, job));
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
    TOSHandle thread = make_thread(fork_and_check_own_record, &job);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    EXPECT_EQ(job.child_status.load(), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(ThreadFork, ForkingThreadKeepsItsOwnRecordRunningInTheChild)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, forking_thread_keeps_its_record_running_in_the_child());
}

} // namespace
