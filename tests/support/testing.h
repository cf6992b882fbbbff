// Shared test helpers: bounded runs of cases that could hang (and what they
// were stuck in), the sanitizer in force, and whether valgrind runs them.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

namespace vxtest {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// The definition that a test binary's own stand-in for `name` hides.
template <class Fn>
Fn next_definition(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// A time call's: with a 64-bit time_t on a 32-bit target, its time64 entry,
// which the header's declaration names.
template <class Fn>
Fn next_time_definition(const char *plain, const char *time64)
{
    return next_definition<Fn>(sizeof(time_t) > sizeof(long) ? time64 : plain);
}

// Whether the binary runs under valgrind, which follows the bounded cases'
// children too (scripts/run-tests). A case that valgrind cannot serve skips
// with its reason. A build without valgrind's header runs under it only by
// hand, and then such a case may fail.
inline bool under_valgrind()
{
#ifdef RUNNING_ON_VALGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

inline double elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A threaded stress of a queue: how many producers and consumers.
struct StressCase {
    const char *name;
    int producers;
    int consumers;
};

inline std::ostream &operator<<(std::ostream &out, const StressCase &c)
{
    return out << c.name;
}

// The pattern of the C library's assertion report for `expression` in
// `function` of src/<module>.cpp: the path must read src/..., not the build
// machine's, and the expression must be the exact text.
inline std::string assertion_report(const char *module, const char *function, const char *expression)
{
    std::string escaped;
    for (const char *c = expression; *c != '\0'; ++c) {
        if (std::string("\\.[]{}()*+?|^$").find(*c) != std::string::npos)
            escaped += '\\';
        escaped += *c;
    }
    return std::string(": src/") + module + "\\.cpp:[0-9]+: " + function + ": Assertion `" + escaped + "' failed";
}

// GoogleTest's death-test child prints no test events, so a
// bounded child reports its own failures on standard error, which the
// parent shows when the child fails. Returns the exit code for the child.
template <typename Body>
int run_reporting_failures(Body &&body)
{
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        body();
    }
    int failures = 0;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult &result = results.GetTestPartResult(i);
        if (result.failed()) {
            ++failures;
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                         result.line_number(), result.message());
        }
    }
    return failures == 0 ? 0 : 1;
}

// What a thread of a bounded case is about to do: the case marks each call
// before it makes it, and when its time runs out the child names, for each
// step it watches, the call it was stuck in.
struct Step {
    const char *who;
    std::atomic<const char *> what{nullptr};
    void mark(const char *call) { what.store(call, std::memory_order_relaxed); }
};

constexpr int kMostWatchedSteps = 8;
inline std::atomic<Step *> watched_steps[kMostWatchedSteps];

// Named in the report if the child's time runs out (the step must outlive it).
inline void watch(Step &step)
{
    for (std::atomic<Step *> &slot : watched_steps) {
        Step *none = nullptr;
        if (slot.compare_exchange_strong(none, &step))
            return;
    }
}

inline void write_text(const char *text)
{
    if (text != nullptr)
        (void)!write(STDERR_FILENO, text, strlen(text));
}

// SIGALRM in a bounded child: names the watched calls, then ends the child
// by the signal as before.
inline void report_time_out(int)
{
    write_text("the bounded case ran out of time\n");
    for (std::atomic<Step *> &slot : watched_steps) {
        const Step *step = slot.load();
        if (step == nullptr)
            continue;
        write_text(step->who);
        write_text(" was in: ");
        const char *what = step->what.load(std::memory_order_relaxed);
        write_text(what != nullptr ? what : "none of its marked calls yet");
        write_text("\n");
    }
    signal(SIGALRM, SIG_DFL);
    raise(SIGALRM);
}

} // namespace vxtest

// Runs the statement in a child process that SIGALRM ends after `seconds`:
// a hang fails the test instead of stopping the run, and names the calls of
// the steps that the statement watches. The child exits 0 only when no
// assertion failed in it.
#define VX_EXPECT_FINISHES_WITHIN(seconds, ...)                        \
    do {                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                \
        auto vx_bounded_body = [&]() { __VA_ARGS__; };                 \
        EXPECT_EXIT(                                                   \
            {                                                          \
                signal(SIGALRM, vxtest::report_time_out);              \
                alarm(seconds);                                        \
                _exit(vxtest::run_reporting_failures(vx_bounded_body)); \
            },                                                         \
            ::testing::ExitedWithCode(0), "");                         \
    } while (0)
