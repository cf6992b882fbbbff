// Suspend at the end of a thread's run, and the library's look at the
// kernel's pending signals. A Suspend of a run that has ended, or is in its
// last steps, sends nothing and answers -1; one whose thread ends while it
// waits for the answer answers -1 as soon as the run is over, not after its
// bound; and where /proc gives a thread's status without its SigPnd line,
// a withdrawn request keeps its signal counted, so that no second one is
// queued beside it.
//
// The test binary stands in for pthread_setspecific (which holds a thread
// in its last steps, after it stopped taking the suspension signal) and
// open (which gives a status without SigPnd).
#include <vantrix.h>

#include "emulation.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>

namespace {

constexpr unsigned kChildSeconds = 60;
constexpr uint32_t kLongWait = 30000;
constexpr uint32_t kExitCode = 5;

int suspension_signal()
{
    return SIGRTMIN + 4;
}

using vxtest::next_definition;

// pthread_setspecific with NULL in this thread: the run's last steps.
std::atomic<pthread_t> g_hold_ending_thread{};
std::atomic<bool> g_ending_armed{false};
std::atomic<bool> g_ending_held{false};
std::atomic<bool> g_ending_let_go{false};

// open of a thread's status under /proc/self/task gives one without SigPnd.
std::atomic<bool> g_status_without_pending{false};
std::atomic<int> g_status_reads{0};

bool is_task_status(const char *path)
{
    const char prefix[] = "/proc/self/task/";
    const char suffix[] = "/status";
    const size_t length = strlen(path);
    return strncmp(path, prefix, sizeof prefix - 1) == 0 && length > sizeof suffix - 1 &&
           strcmp(path + length - (sizeof suffix - 1), suffix) == 0;
}

// A read end that yields a status as the kernel writes one, but for SigPnd.
int status_without_pending()
{
    static const char kStatus[] = "Name:\tworker\nState:\tS (sleeping)\nShdPnd:\t0000000000000000\n"
                                  "SigBlk:\tffffffffffffffff\nSigIgn:\t0000000000000000\n";
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    (void)!write(ends[1], kStatus, sizeof kStatus - 1);
    (void)close(ends[1]);
    return ends[0];
}

} // namespace

namespace {

using SetSpecificFn = int (*)(pthread_key_t, const void *);
// Resolved at start: the threads library and a sanitizer's runtime call it
// in a new thread before that thread may run a guarded initialisation.
const SetSpecificFn g_real_setspecific = next_definition<SetSpecificFn>("pthread_setspecific");

} // namespace

// Not instrumented: ThreadSanitizer's runtime calls it while it sets up a
// thread, before it can follow the thread's accesses.
extern "C" __attribute__((no_sanitize("thread"))) int pthread_setspecific(pthread_key_t key,
                                                                         const void *value) noexcept
{
    const SetSpecificFn real =
        g_real_setspecific != nullptr ? g_real_setspecific : next_definition<SetSpecificFn>("pthread_setspecific");
    if (value == nullptr && g_ending_armed.load() && pthread_equal(pthread_self(), g_hold_ending_thread.load())) {
        g_ending_armed = false;
        g_ending_held = true;
        while (!g_ending_let_go.load())
            usleep(100);
    }
    return real(key, value);
}

// With a 64-bit file offset on a 32-bit target this defines open64, the
// name the library's call binds to there.
extern "C" int open(const char *path, int flags, ...)
{
    static const auto real = next_definition<int (*)(const char *, int, ...)>(
        sizeof(off_t) > sizeof(long) ? "open64" : "open");
    if (g_status_without_pending.load() && is_task_status(path)) {
        ++g_status_reads;
        return status_without_pending();
    }
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    return real(path, flags, mode);
}

namespace {

struct Worker {
    std::atomic<bool> begun{false};
    std::atomic<bool> finish{false};
    std::atomic<bool> block_signal{false};
    std::atomic<bool> end_when_signal_pending{false};
    std::atomic<bool> count_queued{false};
    std::atomic<int> queued{-1};
    std::atomic<pthread_t> self{};
};

bool suspension_signal_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, suspension_signal()) == 1;
}

// Takes every queued instance of the blocked suspension signal.
int take_queued_signals()
{
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, suspension_signal());
    const timespec none{};
    int taken = 0;
    while (sigtimedwait(&only, nullptr, &none) == suspension_signal())
        ++taken;
    return taken;
}

uint32_t run_worker(void *pArgument)
{
    auto *worker = static_cast<Worker *>(pArgument);
    if (worker->block_signal.load()) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, suspension_signal());
        (void)pthread_sigmask(SIG_BLOCK, &only, nullptr);
    }
    worker->self = pthread_self();
    worker->begun = true;
    for (;;) {
        if (worker->finish.load())
            break;
        if (worker->end_when_signal_pending.load() && suspension_signal_pending())
            break;
        if (worker->count_queued.load()) {
            worker->queued = take_queued_signals();
            break;
        }
        usleep(200);
    }
    return kExitCode;
}

TOSHandle start_worker(Worker &worker)
{
    TOSThreadParam param{};
    param.pArgument = &worker;
    param.pfnEntry = run_worker;
    TOSHandle thread = nullptr;
    EXPECT_EQ(OSThread_Initial(&thread, &param), 0);
    EXPECT_EQ(OSThread_Start(thread), 0);
    while (!worker.begun.load())
        usleep(100);
    return thread;
}

void expect_ended_with_its_code(TOSHandle &thread)
{
    uint32_t code = 0;
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
    EXPECT_EQ(code, kExitCode);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// ---- a run that has ended, or is in its last steps -------------------------

enum class EndStep { kEnded, kInItsLastSteps };

struct EndedCase {
    const char *name;
    EndStep step;
};

std::ostream &operator<<(std::ostream &out, const EndedCase &c)
{
    return out << c.name;
}

const EndedCase kEndedCases[] = {
    {"RunEnded", EndStep::kEnded},
    {"RunInItsLastSteps", EndStep::kInItsLastSteps},
};

void suspend_of_an_ended_run(EndStep step)
{
    OSThread_KeyCreate();  // so the last steps clear the thread's key value
    Worker worker;
    TOSHandle thread = start_worker(worker);
    if (step == EndStep::kInItsLastSteps) {
        g_hold_ending_thread = worker.self.load();
        g_ending_armed = true;
    }
    worker.finish = true;
    if (step == EndStep::kEnded) {
        EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
    } else {
        while (!g_ending_held.load())
            usleep(100);
        EXPECT_EQ(OSThread_WaitFor(thread, 0, nullptr), -1) << "the run is still in its last steps";
    }
    const auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(OSThread_Suspend(thread), -1);
    EXPECT_LT(vxtest::elapsed_ms(since), 900.0) << "no answer was awaited";
    g_ending_let_go = true;
    expect_ended_with_its_code(thread);
    EXPECT_EQ(OSThread_KeyDestroy(), 0);
}

class SuspendAtTheEnd : public ::testing::TestWithParam<EndedCase> {};

TEST_P(SuspendAtTheEnd, AnswersMinusOneAndSendsNothing)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, suspend_of_an_ended_run(GetParam().step));
}

INSTANTIATE_TEST_SUITE_P(Steps, SuspendAtTheEnd, ::testing::ValuesIn(kEndedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a run that ends while Suspend waits for its answer --------------------

// The thread blocks the signal, so it cannot answer, and ends once the
// signal is pending: the Suspend learns that the run is over and answers -1
// then, not after its bound with ETIMEDOUT.
void thread_ends_while_suspend_waits()
{
    Worker worker;
    worker.block_signal = true;
    worker.end_when_signal_pending = true;
    TOSHandle thread = start_worker(worker);
    EXPECT_EQ(OSThread_Suspend(thread), -1);
    expect_ended_with_its_code(thread);
}

TEST(SuspendAnswer, ThreadThatEndsWhileSuspendWaitsGivesMinusOne)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, thread_ends_while_suspend_waits());
}

// ---- a status without SigPnd -----------------------------------------------

// A thread that blocks the signal never answers: each Suspend withdraws its
// request after its bound. Reading no SigPnd, the first withdrawal must
// count the signal as still queued, so the second Suspend sends none: the
// thread finds exactly one queued when it looks.
void withdrawn_requests_without_pending_mask()
{
    Worker worker;
    worker.block_signal = true;
    TOSHandle thread = start_worker(worker);
    g_status_without_pending = true;
    EXPECT_EQ(OSThread_Suspend(thread), ETIMEDOUT);
    EXPECT_EQ(OSThread_Suspend(thread), ETIMEDOUT);
    g_status_without_pending = false;
    EXPECT_GE(g_status_reads.load(), 1) << "the library looked at the thread's status";
    worker.count_queued = true;
    expect_ended_with_its_code(thread);
    EXPECT_EQ(worker.queued.load(), 1);
}

TEST(SuspendAnswer, StatusWithoutPendingMaskKeepsTheSignalCounted)
{
    if (vxtest::under_emulation())
        GTEST_SKIP() << "qemu-user keeps the guest's pending signals itself; /proc shows the host's";
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, withdrawn_requests_without_pending_mask());
}

} // namespace
