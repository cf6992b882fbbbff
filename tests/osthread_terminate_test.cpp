// Terminate, cancel and release from another thread: the grace, the
// record's end, a cancelled supervisor, a process without the unwinder
// (also in a bare root file system), and a chosen grace.
#include <vantrix.h>

#include "emulation.h"
#include "hide_unwinder.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vxtest;

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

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
    ASSERT_TRUE(starts_counting(thread, job));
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
    ASSERT_TRUE(starts_counting(thread, job));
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
    ASSERT_TRUE(starts_counting(thread, job));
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
    const StackExtent stack = own_stack();
    if (stack.low != nullptr)
        ASAN_UNPOISON_MEMORY_REGION(stack.low, stack.size);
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
    ASSERT_TRUE(starts_counting(thread, job));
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
    ASSERT_TRUE(starts_counting(thread, job));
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

} // namespace
