// A fork copies every thread record but runs none of the parent's threads
// but the forking one. Whatever step of a Start or of a thread's end the
// fork cuts, the child's copy of the record reads as ended, is freed by its
// Release exactly once (never before, never not at all), and starts anew.
//
// The fork is placed on a step with the test binary's own puts (Start
// writes its line between setting the running flag and creating the thread)
// and pthread_setname_np (a SetName counted as a controller holds an ended
// thread before it drops its reference), which hold the caller until the
// fork is made; a loop then forks at whatever moment comes.
#include <vantrix.h>

#include "emulation.h"
#include "fault_malloc.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ostream>

namespace {

constexpr unsigned kChildSeconds = 60;
constexpr uint32_t kLongWait = 30000;
constexpr uint32_t kExitCode = 7;
constexpr uint32_t kUntouched = 0xDEADBEEF;
constexpr char kStartLine[] = "Start thread!\r";

// A call of the library held at a step: the hook marks it held and waits
// for the test to let it go.
struct Gate {
    enum State { kOff, kArmed, kHeld, kLetGo };
    std::atomic<int> state{kOff};

    void hold_if_armed()
    {
        int armed = kArmed;
        if (!state.compare_exchange_strong(armed, kHeld))
            return;
        while (state.load() != kLetGo)
            usleep(100);
    }
    void wait_until_held() const
    {
        while (state.load() != kHeld)
            usleep(100);
    }
};

Gate g_start_line;  // held in Start, after the running flag, before the thread
Gate g_naming;      // held in SetName, counted as a controller of the thread

using vxtest::next_definition;

} // namespace

extern "C" int puts(const char *s)
{
    static const auto real = next_definition<int (*)(const char *)>("puts");
    if (strcmp(s, kStartLine) == 0)
        g_start_line.hold_if_armed();
    return real(s);
}

extern "C" int pthread_setname_np(pthread_t thread, const char *name) noexcept
{
    static const auto real = next_definition<int (*)(pthread_t, const char *)>("pthread_setname_np");
    g_naming.hold_if_armed();
    return real(thread, name);
}

namespace {

// A thread of the test's own that allocates nothing: a child forked while
// it runs has no copy of a block that only that thread (absent there) held,
// which memcheck would report lost in every child.
template <class Body>
class RawThread {
public:
    explicit RawThread(Body body) : body_(body) { EXPECT_EQ(pthread_create(&thread_, nullptr, run, this), 0); }
    void join() { EXPECT_EQ(pthread_join(thread_, nullptr), 0); }

private:
    static void *run(void *self)
    {
        static_cast<RawThread *>(self)->body_();
        return nullptr;
    }
    Body body_;
    pthread_t thread_{};
};

// The entry: returns kExitCode once let go (at once unless held).
struct Job {
    std::atomic<bool> hold{false};
    std::atomic<bool> begun{false};
    std::atomic<int> runs{0};
};

uint32_t run_job(void *pArgument)
{
    auto *job = static_cast<Job *>(pArgument);
    ++job->runs;
    job->begun = true;
    while (job->hold.load())
        usleep(100);
    return kExitCode;
}

TOSHandle make_thread(Job &job)
{
    TOSThreadParam param{};
    param.pArgument = &job;
    param.pfnEntry = run_job;
    TOSHandle thread = nullptr;
    EXPECT_EQ(OSThread_Initial(&thread, &param), 0);
    return thread;
}

// The blocks the library frees are counted where the test's allocator can
// count them (not under valgrind, whose allocator stands in for it).
bool counting_blocks()
{
    return vxtest::allocation_failures_unavailable() == nullptr;
}

// Counts the blocks allocated from now on that are not yet freed.
void count_blocks_from_now()
{
    if (counting_blocks())
        vxtest::fail_allocation_number(INT_MAX);
}

// What a child does with its copy of the record.
enum class ChildUse { kRelease, kWaitForThenRelease, kStartAnewThenRelease };

struct ForkCase {
    const char *name;
    ChildUse use;
};

std::ostream &operator<<(std::ostream &out, const ForkCase &c)
{
    return out << c.name;
}

const ForkCase kForkCases[] = {
    {"Release", ChildUse::kRelease},
    {"WaitForThenRelease", ChildUse::kWaitForThenRelease},
    {"StartAnewThenRelease", ChildUse::kStartAnewThenRelease},
};

// ThreadSanitizer stops a child of a threaded process that starts a
// thread, and qemu-user fails its own assertion there.
bool child_may_start_threads()
{
    return !vxtest::kThreadSanitizer && !vxtest::under_emulation();
}

// Whether the outstanding blocks fall to one fewer than `blocks` (the
// record's) within a few seconds: a run started anew in the child drops
// its reference just after its end, and so may free the record after the
// Release that dropped the handle's.
bool record_freed_soon(int blocks)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (vxtest::allocations_outstanding() != blocks - 1) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        usleep(1000);
    }
    return true;
}

// In the child: the copy reads as ended (the exit code only of a run that
// returned), starts anew, and its Release frees it, exactly once.
void use_copy_in_child(TOSHandle thread, Job &job, ChildUse use, uint32_t copied_exit_code)
{
    const int blocks = vxtest::allocations_outstanding();
    const auto since = std::chrono::steady_clock::now();
    if (use != ChildUse::kRelease) {
        uint32_t code = kUntouched;
        EXPECT_EQ(OSThread_WaitFor(thread, 0, &code), 0);
        EXPECT_EQ(code, copied_exit_code);
        EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
        EXPECT_LT(vxtest::elapsed_ms(since), 5000.0);
    }
    if (use == ChildUse::kStartAnewThenRelease && child_may_start_threads()) {
        const int runs = job.runs.load();
        job.hold = false;
        ASSERT_EQ(OSThread_Start(thread), 0);
        uint32_t code = kUntouched;
        EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
        EXPECT_EQ(code, kExitCode);
        EXPECT_EQ(job.runs.load(), runs + 1);
    }
    EXPECT_EQ(OSThread_Release(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    if (counting_blocks()) {
        EXPECT_TRUE(record_freed_soon(blocks)) << "the record is freed once, by the Release or the run's end";
    }
}

// Forks now; the child uses its copy and exits; the parent gets its status.
int fork_and_use_copy(TOSHandle thread, Job &job, ChildUse use, uint32_t copied_exit_code)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(kChildSeconds);
        _exit(vxtest::run_reporting_failures([&] { use_copy_in_child(thread, job, use, copied_exit_code); }));
    }
    int status = -1;
    EXPECT_NE(child, -1);
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

void expect_child_succeeded(int status)
{
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// ---- a fork inside Start -------------------------------------------------

// The record is running (its flag set) but has no thread yet, and so no
// thread's reference: the child's copy holds the handle's alone.
void fork_inside_start(ChildUse use)
{
    Job job;
    count_blocks_from_now();
    TOSHandle thread = make_thread(job);
    g_start_line.state = Gate::kArmed;
    std::atomic<int32_t> started{-2};
    RawThread starter([&] { started = OSThread_Start(thread); });
    g_start_line.wait_until_held();
    const int status = fork_and_use_copy(thread, job, use, kUntouched);
    g_start_line.state = Gate::kLetGo;
    starter.join();
    vxtest::stop_failing_allocations();
    expect_child_succeeded(status);
    EXPECT_EQ(started.load(), 0);
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
    EXPECT_EQ(code, kExitCode);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

class ForkInsideStart : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkInsideStart, ChildsCopyReadsEndedAndIsFreedOnceByItsRelease)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, fork_inside_start(GetParam().use));
}

INSTANTIATE_TEST_SUITE_P(EveryUse, ForkInsideStart, ::testing::ValuesIn(kForkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a fork inside a thread's end ------------------------------------------

// The run has returned and cleared its flag, but its thread still holds its
// reference: it waits for a controller (a SetName held in the naming call)
// before it drops it. The child's copy must not keep that reference.
void fork_inside_the_end(ChildUse use)
{
    Job job;
    job.hold = true;
    count_blocks_from_now();
    TOSHandle thread = make_thread(job);
    ASSERT_EQ(OSThread_Start(thread), 0);
    while (!job.begun.load())
        usleep(100);
    g_naming.state = Gate::kArmed;
    RawThread controller([&] { (void)OSThread_SetName(thread, "held"); });
    g_naming.wait_until_held();
    job.hold = false;
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
    EXPECT_EQ(code, kExitCode);
    const int status = fork_and_use_copy(thread, job, use, kExitCode);
    g_naming.state = Gate::kLetGo;
    controller.join();
    vxtest::stop_failing_allocations();
    expect_child_succeeded(status);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

class ForkInsideTheEnd : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkInsideTheEnd, ChildsCopyReadsEndedAndIsFreedOnceByItsRelease)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, fork_inside_the_end(GetParam().use));
}

INSTANTIATE_TEST_SUITE_P(EveryUse, ForkInsideTheEnd, ::testing::ValuesIn(kForkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- forks at any moment ---------------------------------------------------

// One thread starts and waits for a record over and over while the main
// thread forks; each child waits for its copy and releases it. The child
// starts no thread here: the parent's thread may hold the C library's
// standard output lock at the fork, which no child could take again.
void forks_across_start_and_end(int forks)
{
    Job job;
    TOSHandle thread = make_thread(job);
    std::atomic<bool> stop{false};
    RawThread restarter([&] {
        while (!stop.load()) {
            EXPECT_EQ(OSThread_Start(thread), 0);
            EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
        }
    });
    for (int i = 0; i < forks; ++i) {
        SCOPED_TRACE(::testing::Message() << "fork " << i);
        const ChildUse use = i % 2 == 0 ? ChildUse::kRelease : ChildUse::kWaitForThenRelease;
        const pid_t child = fork();
        if (child == 0) {
            alarm(kChildSeconds);
            _exit(vxtest::run_reporting_failures([&] {
                uint32_t code = kUntouched;
                if (use == ChildUse::kWaitForThenRelease) {
                    EXPECT_EQ(OSThread_WaitFor(thread, kLongWait, &code), 0);
                    EXPECT_TRUE(code == kUntouched || code == kExitCode) << code;
                }
                EXPECT_EQ(OSThread_Release(&thread), 0);
            }));
        }
        int status = -1;
        ASSERT_NE(child, -1);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        expect_child_succeeded(status);
    }
    stop = true;
    restarter.join();
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(ForkAnyMoment, ChildsCopiesReadEndedAndRelease)
{
    const int forks = vxtest::under_valgrind() ? 20 : vxtest::under_emulation() ? 50 : 300;
    VX_EXPECT_FINISHES_WITHIN(100, forks_across_start_and_end(forks));
}

} // namespace
