// Sleeps, the tick count and periods: lengths on both clocks, a wrapping
// tick count, signals, suspensions and cancels during a sleep, and
// SleepUntil's period without drift.
#include <vantrix.h>

#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace vxtest;

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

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
    TOSHandle thread = make_thread(sleep_once, &sleeper);
    ASSERT_NE(thread, nullptr);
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

} // namespace
