/*
 * Tests a counting semaphore, the arithmetic that turns a time-out into an absolute deadline, and
 * the time-outs of events. The binary defines its own gettimeofday and clock_gettime, which call
 * the C library's and set the time of day back an hour while a shared flag is raised; one test
 * uses them to show that a wait ignores that clock. Elapsed time is taken from the steady clock,
 * which the flag leaves alone. Tests that could hang run in a child with a time limit.
 */
#include <vantrix.h>

#include "fault_malloc.h"
#include "osdeadline.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <thread>
#include <vector>

// The time of day, as this binary sees it, can run an hour behind; the
// monotonic clock is never touched.
namespace {
std::atomic<bool> wall_clock_behind{false};
constexpr time_t kHour = 3600;

// glibc on 32-bit cores with a 64-bit time_t exports the time64 entry under
// its own name, and the headers bind the definitions below to it.
constexpr bool kTime64Names = sizeof(time_t) > sizeof(long);
// Where time_t and long are both 8 bytes, the plain names are chosen. With 8 against 4, the plain
// functions would fill structures with 32-bit seconds, so the time64 names are needed.
constexpr const char *kRealGetTimeOfDay = kTime64Names ? "__gettimeofday64" : "gettimeofday";
constexpr const char *kRealClockGetTime = kTime64Names ? "__clock_gettime64" : "clock_gettime";
} // namespace

extern "C" int gettimeofday(struct timeval *tv, void *tz)
{
    using Fn = int (*)(struct timeval *, void *);
    // RTLD_NEXT searches past this object; a default search could find this very function and
    // recurse without end. The address is looked up once, even if several threads arrive together.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, kRealGetTimeOfDay));
    const int rc = real(tv, tz);
    if (rc == 0 && wall_clock_behind)
        tv->tv_sec -= kHour;
    return rc;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    using Fn = int (*)(clockid_t, struct timespec *);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, kRealClockGetTime));
    const int rc = real(clock, ts);
    // Other clocks pass through unchanged. steady_clock reads CLOCK_MONOTONIC, so the tests' own
    // measurements hold while the flag is raised.
    if (rc == 0 && clock == CLOCK_REALTIME && wall_clock_behind)
        ts->tv_sec -= kHour;
    return rc;
}

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;

struct DeadlineCase {
    uint32_t timeout_ms;
    int64_t now_s, now_ns;
    int64_t deadline_s, deadline_ns;
};

TEST(SemaphoreDeadline, FormsTheAbsoluteTimeOfAnyTimeout)
{
    // By hand, 1500 ms after 10 s 900000000 ns is 11 s and 1400000000 ns, which carries to 12 s
    // 400000000 ns. 0xFFFFFFFF is an ordinary number of milliseconds here, although
    // OSSemaphore_Get takes it as a wait without limit.
    const DeadlineCase cases[] = {
        {1500, 10, 900000000, 12, 400000000},
        {1024, 0, 0, 1, 24000000},
        {0xFFFFFFFEu, 0, 0, 4294967, 294000000},
        {1, 0, 999999999, 1, 999999},
        {999, 7, 500000000, 8, 499000000},
        {0, 3, 999999999, 3, 999999999},
        {1023, 100, 0, 101, 23000000},
        {0xFFFFFFFEu, 5, 999999999, 4294973, 293999999},     // the longest bounded wait, carried once
        {0xFFFFFFFFu, 0, 1, 4294967, 295000001},
        {1000, 4102444800, 999999999, 4102444801, 999999999},  // a clock past 2^32 seconds
        {1, 0, 999000000, 1, 0},                             // a sum of exactly 10^9 ns carries
        {250, 9, 750000000, 10, 0},
        {0xFFFFFFFEu, 6, 706000000, 4294974, 0},
    };
    for (const DeadlineCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.timeout_ms << " ms after " << c.now_s << " s " << c.now_ns << " ns");
        timespec now{};
        now.tv_sec = static_cast<time_t>(c.now_s);
        now.tv_nsec = static_cast<long>(c.now_ns);
        const timespec deadline = vantrix::deadline_after(now, c.timeout_ms);
        EXPECT_EQ(static_cast<int64_t>(deadline.tv_sec), c.deadline_s);
        EXPECT_EQ(static_cast<int64_t>(deadline.tv_nsec), c.deadline_ns);
    }
    // Spread over the whole range of time-outs and nanoseconds, against the sum in nanoseconds.
    uint32_t timeout = 1;
    // Unsigned wrap-around gives the same spread of 32-bit values on each run. The first time-out
    // is 1015568748 ms, which also yields 15568748 as the starting nanoseconds.
    for (int i = 0; i < 4096; ++i) {
        timeout = timeout * 1664525u + 1013904223u;
        timespec now{};
        now.tv_sec = static_cast<time_t>(1000 + i);
        now.tv_nsec = static_cast<long>(timeout % 1000000000u);
        const int64_t expected = (int64_t{1000} + i) * 1000000000 + now.tv_nsec + int64_t{timeout} * 1000000;
        const timespec deadline = vantrix::deadline_after(now, timeout);
        ASSERT_EQ(static_cast<int64_t>(deadline.tv_sec) * 1000000000 + deadline.tv_nsec, expected) << timeout;
        // The sum alone would accept a missing carry, such as 1 s 1500000000 ns for 2 s 500000000
        // ns. Timed waits reject nanoseconds of 10^9 or more.
        ASSERT_LT(deadline.tv_nsec, 1000000000L) << timeout;
    }
}

// A test calls make before it uses sem_, and TearDown releases the handle. The ASSERT in make ends
// only make, not the test that called it.
class SemaphoreTest : public ::testing::Test {
protected:
    void make(uint32_t initial, uint32_t maximum) { ASSERT_EQ(OSSemaphore_Initial(&sem_, initial, maximum), 0); }
    void TearDown() override { EXPECT_EQ(OSSemaphore_Release(&sem_), 0); }

    // Time-out 0 does not sleep, so the results show how many units were left: a count of 2 and
    // three takes give 0, 0, -1.
    std::vector<int32_t> take_without_waiting(int times)
    {
        std::vector<int32_t> results;
        for (int i = 0; i < times; ++i)
            results.push_back(OSSemaphore_Get(sem_, 0));
        return results;
    }

    TOSHandle sem_ = nullptr;
};

TEST_F(SemaphoreTest, UnitsAreTakenUntilTheCountIsZero)
{
    make(2, 5);
    EXPECT_EQ(take_without_waiting(3), (std::vector<int32_t>{0, 0, -1}));
}

// The post reports 0 although the count stays at 2; the third take shows that no extra unit was
// stored.
TEST_F(SemaphoreTest, PostAtTheMaximumIsAbsorbed)
{
    make(2, 2);
    EXPECT_EQ(OSSemaphore_Post(sem_), 0);
    EXPECT_EQ(take_without_waiting(3), (std::vector<int32_t>{0, 0, -1}));
}

TEST_F(SemaphoreTest, MaximumZeroNeverYieldsAUnit)
{
    make(0, 0);
    EXPECT_EQ(OSSemaphore_Post(sem_), 0);
    EXPECT_EQ(OSSemaphore_Get(sem_, 0), -1);
    EXPECT_EQ(OSSemaphore_Get(sem_, 20), -1);
}

// The count as posts and takes leave it; reading it takes nothing.
TEST_F(SemaphoreTest, GetCountReadsTheUnitsWithoutTakingOne)
{
    make(2, 3);
    // A null op only reads the count. The counts run 2, 2, 1, 2, 3, 3, 2, as the maximum of 3
    // absorbs the last post.
    struct Step {
        const char *what;
        int32_t (*op)(TOSHandle);
        uint32_t count;
    };
    const Step steps[] = {
        {"as created", nullptr, 2},
        {"read again", nullptr, 2},
        {"a take", [](TOSHandle h) { return OSSemaphore_Get(h, 0); }, 1},
        {"a post", OSSemaphore_Post, 2},
        {"a post to the maximum", OSSemaphore_Post, 3},
        {"a post absorbed", OSSemaphore_Post, 3},
        {"a take", [](TOSHandle h) { return OSSemaphore_Get(h, 0); }, 2},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.op != nullptr) {
            EXPECT_EQ(step.op(sem_), 0);
        }
        EXPECT_EQ(OSSemaphore_GetCount(sem_), step.count);
    }
    EXPECT_EQ(take_without_waiting(3), (std::vector<int32_t>{0, 0, -1}));
    EXPECT_EQ(OSSemaphore_GetCount(sem_), 0u);
}

// A waiter that sleeps for a unit is not a unit: the count stays 0, and a
// post that wakes it leaves 0 once it has taken it.
TEST_F(SemaphoreTest, GetCountOfASemaphoreWithASleepingTakerIsZero)
{
    make(0, 1);
    VX_EXPECT_FINISHES_WITHIN(20, {
        std::thread taker([&] { EXPECT_EQ(OSSemaphore_Get(sem_, 10000), 0); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(OSSemaphore_GetCount(sem_), 0u);
        EXPECT_EQ(OSSemaphore_Post(sem_), 0);
        taker.join();
        EXPECT_EQ(OSSemaphore_GetCount(sem_), 0u);
    });
}

TEST_F(SemaphoreTest, BoundedWaitEndsAtOnceWhenAPostArrives)
{
    make(0, 1);
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        OSSemaphore_Post(sem_);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OSSemaphore_Get(sem_, 20000), 0);
    EXPECT_LT(vxtest::elapsed_ms(start), 10000);
    poster.join();
    EXPECT_EQ(OSSemaphore_Get(sem_, 0), -1);
}

// Deadlines must not follow the time of day, which the library itself may set.
TEST(SemaphoreTimedWait, IgnoresTheTimeOfDay)
{
    TOSHandle sem = nullptr;
    ASSERT_EQ(OSSemaphore_Initial(&sem, 0, 1), 0);
    // A deadline formed from the shifted time but measured against the kernel's own clock would
    // lie an hour in the past, and the wait would end at once instead of after 200 ms.
    wall_clock_behind = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OSSemaphore_Get(sem, 200), -1);
    const double elapsed = vxtest::elapsed_ms(start);
    wall_clock_behind = false;
    EXPECT_GE(elapsed, 200);
    EXPECT_LT(elapsed, 5000);
    OSSemaphore_Release(&sem);
}

TEST(SemaphoreUnlimitedWait, WaitsUntilAPostHoweverLong)
{
    // Were 0xFFFFFFFF narrowed to -1 or turned into a deadline already past, the waiter would
    // return within the 300 ms during which the flag must stay false.
    VX_EXPECT_FINISHES_WITHIN(20, {
        TOSHandle sem = nullptr;
        ASSERT_EQ(OSSemaphore_Initial(&sem, 0, 1), 0);
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            EXPECT_EQ(OSSemaphore_Get(sem, kForever), 0);
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(returned);
        OSSemaphore_Post(sem);
        waiter.join();
        EXPECT_TRUE(returned);
        OSSemaphore_Release(&sem);
    });
}

// Every family that waits with a time-out: each ends no earlier than asked.
struct TimeoutCase {
    const char *name;
    // These functions stand for one family, so a single test body serves semaphores and events.
    // create must leave the object in a state in which a wait cannot succeed.
    int32_t (*create)(TOSHandle *);
    int32_t (*wait)(TOSHandle, uint32_t);
    int32_t (*release)(TOSHandle *);
    uint32_t timeout_ms;
};

std::ostream &operator<<(std::ostream &out, const TimeoutCase &c)
{
    return out << c.name << " " << c.timeout_ms << " ms";
}

int32_t create_empty_semaphore(TOSHandle *h) { return OSSemaphore_Initial(h, 0, 4); }
int32_t create_reset_event(TOSHandle *h) { return OSEvent_Initial(h, 0); }

class TimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutTest, EndsNoEarlierThanAsked)
{
    const TimeoutCase &c = GetParam();
    TOSHandle h = nullptr;
    ASSERT_EQ(c.create(&h), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.wait(h, c.timeout_ms), -1);
    const double elapsed = vxtest::elapsed_ms(start);
    EXPECT_GE(elapsed, c.timeout_ms);
    EXPECT_LT(elapsed, c.timeout_ms * 10.0 + 2000);
    EXPECT_EQ(c.release(&h), 0);
}

std::vector<TimeoutCase> timeout_cases()
{
    std::vector<TimeoutCase> cases;
    for (uint32_t ms : {0u, 1u, 50u, 100u, 1100u}) {
        cases.push_back({"semaphore", create_empty_semaphore, OSSemaphore_Get, OSSemaphore_Release, ms});
        cases.push_back({"event", create_reset_event, OSEvent_WaitFor, OSEvent_Release, ms});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Waits, TimeoutTest, ::testing::ValuesIn(timeout_cases()));

// The maximum equals the total number of posts, so no post can be absorbed and the takers can
// reach the total only if every unit arrives.
TEST(SemaphoreConcurrency, ManyPostersAndTakersLoseAndDuplicateNoUnit)
{
    // A lost unit would leave the takers looping: bounded in a child.
    VX_EXPECT_FINISHES_WITHIN(60, {
        constexpr int kPosters = 4, kTakers = 4, kPostsEach = vxtest::kThreadSanitizer ? 2000 : 20000;
        constexpr int kTotal = kPosters * kPostsEach;
        TOSHandle sem = nullptr;
        ASSERT_EQ(OSSemaphore_Initial(&sem, 0, kTotal), 0);
        std::atomic<int> taken{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kTakers; ++t)
            threads.emplace_back([&, t] {
                // One time-out for each of the four takers, indexed by t, so immediate, short and
                // long waits compete. Another taker would need another entry.
                const uint32_t timeouts[] = {0, 1, 10, 1000};
                while (taken.load() < kTotal)
                    if (OSSemaphore_Get(sem, timeouts[t]) == 0)
                        taken.fetch_add(1);
            });
        for (int p = 0; p < kPosters; ++p)
            threads.emplace_back([&] {
                for (int i = 0; i < kPostsEach; ++i)
                    OSSemaphore_Post(sem);
            });
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(taken.load(), kTotal);
        EXPECT_EQ(OSSemaphore_Get(sem, 0), -1);
        OSSemaphore_Release(&sem);
    });
}

// A post may wake a timed waiter just as its deadline passes: the unit must
// then reach the waiter without limit instead of stranding beside it. Posts
// land around the hasty waiter's deadline, so some rounds hit the race.
TEST(SemaphoreConcurrency, WakeUpMeantForAWaiterThatGivesUpIsPassedOn)
{
    VX_EXPECT_FINISHES_WITHIN(30, {
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(round);
            TOSHandle sem = nullptr;
            ASSERT_EQ(OSSemaphore_Initial(&sem, 0, 1), 0);
            int32_t hasty_result = 0, patient_result = -1;
            std::thread hasty([&] { hasty_result = OSSemaphore_Get(sem, 20); });
            std::thread patient([&] { patient_result = OSSemaphore_Get(sem, kForever); });
            // Moves the post from 19 ms in the first round to 20.95 ms in the last, in steps of
            // 0.05 ms, across the hasty waiter's 20 ms.
            std::this_thread::sleep_for(std::chrono::microseconds(19000 + 50 * round));
            OSSemaphore_Post(sem);
            hasty.join();
            // If the hasty waiter timed out, the single unit must reach the patient one. If it
            // won, the maximum of 1 does not absorb the second post, because the first unit is
            // already taken. The join before this makes hasty_result final.
            if (hasty_result == 0)
                OSSemaphore_Post(sem); // the hasty one won the unit: one more for the patient
            patient.join();
            EXPECT_EQ(patient_result, 0);
            EXPECT_EQ(OSSemaphore_Get(sem, 0), -1);
            OSSemaphore_Release(&sem);
        }
    });
}

TEST(SemaphoreLifecycle, ReleaseNullsTheHandleAndAcceptsNullTwice)
{
    TOSHandle sem = nullptr;
    ASSERT_EQ(OSSemaphore_Initial(&sem, 1, 1), 0);
    EXPECT_EQ(OSSemaphore_Release(&sem), 0);
    EXPECT_EQ(sem, nullptr);
    EXPECT_EQ(OSSemaphore_Release(&sem), 0);
    EXPECT_EQ(OSSemaphore_Release(nullptr), 0);
}

TEST(SemaphoreLifecycle, HeapExhaustionGivesTwoAndANullHandle)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    // Fixes the two counts so that the helper can call it with a handle alone. A single allocation
    // is expected.
    const auto initial = [](TOSHandle *h) { return OSSemaphore_Initial(h, 0, 3); };
    EXPECT_EQ(vxtest::expect_heap_exhaustion_gives_two(initial, OSSemaphore_Release), 1);
}

TEST(SemaphoreDeathTest, InitialCountAboveTheMaximumStops)
{
    // The threadsafe style runs the binary afresh for the child instead of going on from a plain
    // fork, which matters once a process has had threads. GoogleTest restores flags after each
    // test, so each death test sets it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TOSHandle sem = nullptr;
    EXPECT_DEATH(OSSemaphore_Initial(&sem, 3, 2),
                 vxtest::assertion_report("ossema", "OSSemaphore_Initial", "dwInitCount <= dwMaxCount"));
    // An initial count equal to the maximum is accepted. The call that died ran in the child, so
    // sem is still null here.
    ASSERT_EQ(OSSemaphore_Initial(&sem, 2, 2), 0);
    OSSemaphore_Release(&sem);
}

TEST(SemaphoreDeathTest, NullHandleStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Release accepts null, but these calls stop the program, and the report must name the
    // function and the failed condition.
    EXPECT_DEATH(OSSemaphore_Get(nullptr, 0), vxtest::assertion_report("ossema", "OSSemaphore_Get", "hObject"));
    EXPECT_DEATH(OSSemaphore_Post(nullptr), vxtest::assertion_report("ossema", "OSSemaphore_Post", "hObject"));
}

} // namespace
