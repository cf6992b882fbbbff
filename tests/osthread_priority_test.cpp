// Priorities on the library's 0..255 scale as the scheduler sees them, with
// and without the privilege (a priority above 255 stops), and the stack a
// thread is given.
#include <vantrix.h>

#include "emulation.h"
#include "osplatform.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <alloca.h>
#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace vxtest;

// Follows a priority from the library's scale to the kernel: first through scheduling_for alone,
// then on live threads whose policy is read back by thread id or by the thread itself. The record
// and the scheduler are checked apart, since the record takes a value that the scheduler may
// refuse. Another test holds a scheduler call in the kernel to see that its target thread stays
// alive meanwhile. The stack tests start a probe thread that measures, and on request writes, the
// room below its entry. Tests that need real-time rights or a seccomp listener skip where the
// environment is known to lack them.
const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

// ---- pure arithmetic ---------------------------------------------------

TEST(ThreadPriorityScale, BoundariesMapOntoPoliciesAndPriorities)
{
    struct Case {
        uint32_t priority;
        int policy, sched_priority;
    };
    // The cases sit on both sides of each band's edge: 175 and 176, 225 and 226. Within a
    // real-time band two steps of the scale make one step of the scheduler's: 200 gives 60 + 24 /
    // 2 = 72, and 255 gives 85 + 29 / 2 = 99, rounded down.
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

// ---- priority ----------------------------------------------------------

bool realtime_refused()
{
    return realtime_refusal(SCHED_RR) != 0;
}

TEST(ThreadPriority, ReachesTheSchedulerForItsThreadAlone)
{
    if (realtime_refused())
        GTEST_SKIP() << "the scheduler refuses real-time policies here (no CAP_SYS_NICE, a "
                        "container without it, or emulation)";
    // The caller's scheduling is noted first because the scheduler calls take thread id 0 to mean
    // the calling thread. A SetPriority on a record without a thread could otherwise change the
    // caller unnoticed.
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
    // The ids are filled in by the threads themselves, and the checks below need them to ask the
    // kernel about each one.
    ASSERT_TRUE(becomes_true([&] { return rr.tid && fifo.tid && plain.tid; }));
    EXPECT_TRUE(scheduled_as(rr.tid, SCHED_RR, 72));
    // 240 was set before Start and gives 85 + 14 / 2 = 92, so Start must use the record's latest
    // value and not the 0 it was made with.
    EXPECT_TRUE(scheduled_as(fifo.tid, SCHED_FIFO, 92));
    EXPECT_TRUE(scheduled_as(plain.tid, SCHED_OTHER, 0));
    EXPECT_TRUE(scheduled_as(caller, caller_before.policy, caller_before.priority));

    // Crosses from the round-robin band to the normal one while the thread runs; the
    // first-in-first-out thread must keep its 92.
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
    // Linux lets an unprivileged process take real-time priorities up to RLIMIT_RTPRIO, so giving
    // up root alone might not be enough for a refusal.
    const rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &none), 0);
    if (geteuid() == 0) {  // otherwise the privilege is missing already
        // The group goes first: once the user id is no longer root, the process may not change its
        // group this way.
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
    }
    Job job;
    TOSHandle thread = make_thread(job, 200);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
    // Start succeeds and the record keeps 200 although the kernel runs the thread in the normal
    // class. The same holds for 230 set on the running thread below.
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
    // A request is a new number in asked, and the answer is the same number in answered. The asker
    // must be a single thread, as a second request could overtake the first and leave its number
    // unanswered.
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
            // Stored last: whoever sees this number also sees the policy and priority that belong
            // to it.
            probe->answered = asked;
        }
        usleep(1000);
    }
    return 0;
}

::testing::AssertionResult runs_as(SchedulingProbe &probe, int policy, int priority)
{
    // fetch_add returns the old value, so the first request is 0 + 1 = 1 and waits until answered
    // is 1. An answer left from an earlier request cannot match.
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
        // A new thread inherits its creator's scheduling by default. With the supervisor at
        // first-in-first-out 10, a Start that left the normal band unset would give a worker
        // running with that policy.
        ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &param), 0);
        for (const uint32_t priority : {0u, 57u, 58u, 120u, 175u}) {
            SCOPED_TRACE(::testing::Message() << "priority " << priority);
            SchedulingProbe probe;
            TOSHandle thread = make_thread(report_own_scheduling, &probe, priority);
            ASSERT_NE(thread, nullptr);
            ASSERT_EQ(OSThread_Start(thread), 0);
            EXPECT_TRUE(runs_as(probe, SCHED_OTHER, 0)) << "at Start";
            // The detour through 240 makes the return to the normal band a real change, so the
            // last check cannot pass on the state left by Start.
            EXPECT_EQ(OSThread_SetPriority(thread, 240), 0);
            EXPECT_TRUE(runs_as(probe, SCHED_FIFO, 92));
            EXPECT_EQ(OSThread_SetPriority(thread, priority), 0);
            EXPECT_EQ(OSThread_GetPriority(thread), priority);
            EXPECT_TRUE(runs_as(probe, SCHED_OTHER, 0)) << "after SetPriority";
            // The probe lives in this loop pass and the thread reads it until finish is set, so
            // the thread must have ended before the pass does.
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
    // Loads the system call number and compares it. On sched_setscheduler the jump skips nothing
    // and reaches the notification; on another number it skips one instruction and reaches the
    // allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setscheduler, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel demands this before a thread without CAP_SYS_ADMIN may install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    // Without the thread-sync flag the filter binds the calling thread, so the test's main thread
    // can still make scheduler calls. The new-listener flag makes the call return the descriptor
    // on which held calls arrive.
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// The thread whose id a SetPriority has read does not exit before that
// SetPriority's scheduler call, so the id cannot name another thread by then.
void thread_outlives_a_set_priority_in_flight()
{
    Job job;
    TOSHandle thread = make_thread(job);
    ASSERT_TRUE(starts_counting(thread, job));
    // -2 means not yet tried and -1 refused; from 0 up it is the listener. The controller stores
    // it before calling SetPriority, since it then blocks in the kernel until this thread answers.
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
    // The kernel wants this structure zeroed before it fills it in.
    seccomp_notif held{};
    // Blocks until the controller's scheduler call arrives. From here SetPriority has read the
    // thread id but its call has not taken effect.
    ASSERT_EQ(ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_RECV, &held), 0);
    EXPECT_EQ(static_cast<uint32_t>(held.data.args[0]), job.tid.load());
    // The entry is let go while the call is held. returned shows that the job is done, and the
    // pause after it gives the thread time to exit if nothing held it back.
    job.finish = true;
    ASSERT_TRUE(becomes_true([&] { return job.returned.load(); }));
    std::this_thread::sleep_for(milliseconds(200));
    const std::string task = "/proc/self/task/" + std::to_string(job.tid.load());
    // The task directory exists as long as the kernel thread does, so its absence would mean the
    // id was free to be used again.
    EXPECT_EQ(access(task.c_str(), F_OK), 0) << "the thread exited while SetPriority held its id";
    seccomp_notif_resp go_on{};
    go_on.id = held.id;
    // Lets the kernel carry out the held call as it was made. The reply's error and value must be
    // zero with this flag, which the initialiser sees to.
    go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    EXPECT_EQ(ioctl(listener.load(), SECCOMP_IOCTL_NOTIF_SEND, &go_on), 0);
    // Joining before the reply above would wait forever, as the controller is still inside the
    // held call. Once it is through, the thread must exit as well.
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

// Kept out of line so that the block has a frame of its own, given back on return. bytes must not
// be 0, since the last write goes to bytes - 1.
__attribute__((noinline)) void write_stack(size_t bytes)
{
    volatile char *block = static_cast<volatile char *>(alloca(bytes));
    // Steps of 512 bytes are shorter than a page, so no page of the block is passed over; volatile
    // keeps the compiler from dropping writes that nobody reads.
    for (size_t i = 0; i < bytes; i += 512)
        block[i] = 1;
    block[bytes - 1] = 1;
}

uint32_t measure_stack(void *pArgument)
{
    auto *probe = static_cast<StackProbe *>(pArgument);
    const StackExtent stack = own_stack();
    char here = 0;
    probe->reported = stack.size;
    // The stack grows downwards, so the distance from a local variable to the low end is what the
    // entry has left. With low at 0x10000 and the variable at 0x14000 that is 0x4000, or 16384
    // bytes.
    probe->usable = static_cast<size_t>(&here - stack.low);
    // Writing past the low end would crash the process. With too little room touched stays false,
    // and the test reports that instead.
    if (probe->touch != 0 && probe->usable.load() > probe->touch) {
        write_stack(probe->touch);
        probe->touched = true;
    }
    return 0;
}

size_t default_stack_size()
{
    // Asks for the library's current default instead of assuming a figure. If the query fails the
    // result is 0, which the test of small sizes rejects before using it.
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
    // The probe is shared by address, so it must stay in place until WaitFor has seen the thread
    // end. Its results are read after that.
    TOSHandle thread = make_thread(measure_stack, &probe, 0, static_cast<uint32_t>(probe.requested));
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

void granted_stack_is_usable(size_t requested)
{
    StackProbe probe;
    probe.requested = requested;
    // For a request of 262144 bytes the entry writes 260096 and leaves 2048 for the frames around
    // the block.
    probe.touch = requested - kFrameMargin;
    run_stack_probe(probe);
    // The full request must be left below the entry, so what the thread uses above it has to come
    // on top of the size asked for.
    EXPECT_GE(probe.usable.load(), requested) << "usable below the entry";
    EXPECT_TRUE(probe.touched.load());
    // A Start that ignored the size would pass the checks above with a large default stack. This
    // bound needs a default well above the largest request, as 8 MiB is above 1 MiB.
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
    // No size, the smallest one and the last below the minimum. touch stays 0, so the thread
    // measures its stack without writing a block.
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
    // With a 64-bit size_t the sum does not wrap, so the case cannot arise.
    if (sizeof(size_t) > sizeof(uint32_t))
        GTEST_SKIP() << "size_t holds the request and the reserve here";
    StackProbe probe;
    TOSHandle thread = make_thread(measure_stack, &probe, 0, 0xFFFFFFFFu);
    ASSERT_NE(thread, nullptr);
    // After the failed Start the record must read as ended, so that a wait with no timeout answers
    // at once and Release succeeds.
    EXPECT_EQ(OSThread_Start(thread), -1);
    EXPECT_EQ(OSThread_WaitFor(thread, 0, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

using ThreadDeathTest = ::testing::Test;

TEST(ThreadDeathTest, SetPriorityAbove255Stops)
{
    // This style runs the test program afresh for the dying child instead of going on from a bare
    // fork, which suits a process that may hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Job job;
    TOSHandle thread = make_thread(job);
    EXPECT_DEATH(OSThread_SetPriority(thread, 256),
                 vxtest::assertion_report("osthread", "OSThread_SetPriority", "dwPriority <= 255"));
    // The stopping call ran in the child process, so the record here still has the 0 it was made
    // with and can be released.
    EXPECT_EQ(OSThread_GetPriority(thread), 0u);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

} // namespace
