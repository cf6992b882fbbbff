// Suspend and Resume: only the target halts, a resume that overtakes its
// suspend is not lost, a thread deaf to the signal is reported, and a
// thread held inside a call returns from it after the resume.
#include <vantrix.h>

#include "emulation.h"
#include "library_threads.h"
#include "osplatform.h"
#include "ossuspend.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace vxtest;

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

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
    ASSERT_TRUE(starts_counting(thread, job));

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

} // namespace
