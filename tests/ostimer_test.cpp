// Software timers: periods kept on the grid of their Start, the service
// thread's priority and signals, Stop and Release from any thread (the
// callback's own included) and a Stop racing a firing, a thousand timers.
#include <vantrix.h>

#include "emulation.h"
#include "fault_malloc.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Signed and fractional: 1500 microseconds give 1.5, and the result is negative when `to` is
// before `from`.
double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A timer whose callback notes when each call began and ended.
struct Recorder {
    // Guards `begun` and `ended`, which the service thread appends to while a test may read them.
    // `work`, `restart_ms` and `timer` have no lock: they are set before a Start, while the timer
    // is stopped, or on the service thread by the callback itself.
    std::mutex mutex;
    // Entries pair up by index with `ended`: both are appended under one lock, so begun[i] and
    // ended[i] belong to the same call.
    std::vector<Clock::time_point> begun;
    std::vector<Clock::time_point> ended;
    // Raised as the last step of a call. A test that sees the count at n can rely on n entries in
    // both vectors.
    std::atomic<int> calls{0};
    std::atomic<bool> in_call{false};
    // How long each call sleeps; zero leaves the sleep out altogether.
    std::chrono::microseconds work{0};
    uint32_t restart_ms = 0; // the callback starts its timer again, after its work
    // Read by the callback only when `restart_ms` is set, so a user that keeps its handle
    // elsewhere may leave this null.
    TOSHandle timer = nullptr;

    // Runs on the service thread with the Recorder itself as the argument, so the Recorder has to
    // outlive the timer's last call.
    static void callback(void *argument)
    {
        auto *self = static_cast<Recorder *>(argument);
        self->in_call.store(true);
        // Taken before the sleep, so that it shows how late the service made the call and not how
        // long the work took.
        const Clock::time_point at = Clock::now();
        if (self->work.count() > 0)
            std::this_thread::sleep_for(self->work);
        // Comes after the work, so a Stop from another thread can already be waiting for this call
        // when the timer is armed again. The restarting cases of the race test depend on that
        // order.
        if (self->restart_ms != 0) {
            EXPECT_EQ(OSTimer_Start(self->timer, self->restart_ms), 0);
        }
        {
            // Held for the two appends alone: a reader never has to wait out the sleep of a long
            // call.
            std::lock_guard<std::mutex> lock(self->mutex);
            self->begun.push_back(at);
            self->ended.push_back(Clock::now());
        }
        self->in_call.store(false);
        // Must stay last. Tests wait on this count and then read begun[0] or begun[2]; counted
        // earlier, the entry might not be there yet.
        self->calls.fetch_add(1);
    }
    // Hands out a copy, so that the caller can walk it without the lock even if calls go on
    // appending.
    std::vector<Clock::time_point> begun_copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return begun;
    }
};

// Waits up to `limit_ms` for `done()`; true once it holds.
template <class Done>
bool within(double limit_ms, Done done)
{
    const Clock::time_point start = Clock::now();
    // The condition is tested before the clock, so one that already holds gives true whatever the
    // limit. It runs on the caller's thread about once per millisecond, so it should read atomics
    // or lock for itself.
    while (!done()) {
        if (ms_between(start, Clock::now()) > limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

constexpr const char *kValgrindTiming = "valgrind runs one thread at a time: the calls' lateness is its own";

TEST(TimerPeriodic, KeepsItsGridFromTheStartWithoutDrift)
{
    if (vxtest::under_valgrind())
        GTEST_SKIP() << kValgrindTiming;
    // Each call takes a quarter period: a timer that counted its period from
    // the end of a call would lose that much per period.
    constexpr uint32_t kPeriodMs = 20;
    // Fifty periods of 20 ms: long enough for a small loss per period to add up and show in the
    // phases.
    constexpr int kPeriods = 50;
    Recorder recorder;
    // 5 ms of work. Counted from the end of each call, the period would become 25 ms and the calls
    // would come at 20, 45, 70 and 95 ms: phases of 0, 5, 10 and 15, whose median fails the check
    // at the end.
    recorder.work = std::chrono::milliseconds(kPeriodMs / 4);
    ASSERT_EQ(OSTimer_Initial(&recorder.timer, Recorder::callback, &recorder, 1), 0);
    // Read before the Start, so a measured time can only be longer than the true one and a correct
    // timer is not taken for an early one.
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(OSTimer_Start(recorder.timer, kPeriodMs), 0);
    EXPECT_EQ(OSTimer_IsRunning(recorder.timer), 1);
    // 1010 ms: the extra half period puts the Stop between the moments at 1000 and 1020, clear of
    // a call that is just due.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPeriodMs * kPeriods + kPeriodMs / 2));
    ASSERT_EQ(OSTimer_Stop(recorder.timer), 0);
    // Read after Stop has returned, so every recorded call began before it and `elapsed` is a true
    // upper bound for the count below.
    const Clock::time_point stopped = Clock::now();
    EXPECT_EQ(OSTimer_IsRunning(recorder.timer), 0);

    const std::vector<Clock::time_point> begun = recorder.begun_copy();
    const double elapsed = ms_between(start, stopped);
    ASSERT_FALSE(begun.empty());
    // With 1010 ms elapsed, 1010 / 20 is cut to 50, and one more is allowed: 51 calls at most.
    EXPECT_LE(begun.size(), static_cast<size_t>(elapsed / kPeriodMs) + 1) << "never early, so never more calls";
    EXPECT_GE(begun.size(), static_cast<size_t>(kPeriods / 2)) << "generous: a loaded machine skips some";
    std::vector<double> phases;
    for (size_t i = 0; i < begun.size(); ++i) {
        const double since_start = ms_between(start, begun[i]);
        // Call 0 is due at 20 ms and call 1 at 40, hence i + 1. A skipped moment only pushes the
        // later calls further back, so this lower bound holds even when some are missing. One
        // millisecond of tolerance is given.
        EXPECT_GE(since_start, kPeriodMs * (i + 1.0) - 1.0) << "call " << i << " came before its moment";
        // The time past the last multiple of the period: 43 ms gives 43 - 20 * 2 = 3. A call
        // slightly early, at 39.5, would give 19.5 and so count as very late.
        phases.push_back(since_start - kPeriodMs * static_cast<int>(since_start / kPeriodMs));
    }
    // On the grid, every call comes shortly after a multiple of the period;
    // a drifting timer's calls wander through the whole period.
    std::nth_element(phases.begin(), phases.begin() + phases.size() / 2, phases.end());
    // The median rather than the largest, so a few calls delayed by a busy machine do not fail the
    // test, while a drift that affects the bulk of them does.
    EXPECT_LT(phases[phases.size() / 2], kPeriodMs / 4.0) << "median lateness within the period, in ms";
    EXPECT_EQ(OSTimer_Release(&recorder.timer), 0);
    EXPECT_EQ(recorder.timer, nullptr);
}

// The expected course: the first call runs from 40 to 140 ms, the moments at 80 and 120 pass
// meanwhile, one late call comes at about 140, and the next one at 160, back on the grid.
TEST(TimerPeriodic, SkipsTheMomentsAnOverrunMissedAndStaysOnTheGrid)
{
    if (vxtest::under_valgrind())
        GTEST_SKIP() << kValgrindTiming;
    // The first call lasts 2.5 periods: the moment due meanwhile is called
    // once when the service is free, the next one is skipped, and the grid
    // goes on.
    constexpr uint32_t kPeriodMs = 40;
    // Wraps a Recorder to give each call its own length. The wrapper is the timer's argument, and
    // the Recorder's callback is called by hand.
    struct Overrun {
        Recorder recorder;
        static void callback(void *argument)
        {
            auto *self = static_cast<Overrun *>(argument);
            // The count is still 0 throughout the first call, since it rises only at the end, so
            // that call alone sleeps 100 ms and the later ones not at all.
            self->recorder.work = std::chrono::milliseconds(self->recorder.calls.load() == 0 ? 100 : 0);
            Recorder::callback(&self->recorder);
        }
    } overrun;
    TOSHandle timer;
    ASSERT_EQ(OSTimer_Initial(&timer, Overrun::callback, &overrun, 1), 0);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(OSTimer_Start(timer, kPeriodMs), 0);
    // Four calls make sure that begun[2], read below, exists.
    ASSERT_TRUE(within(5000, [&] { return overrun.recorder.calls.load() >= 4; }));
    // Released before the lock below is taken. The other way round, a call waiting for the mutex
    // could keep Release waiting for that call.
    ASSERT_EQ(OSTimer_Release(&timer), 0);

    std::lock_guard<std::mutex> lock(overrun.recorder.mutex);
    const auto &begun = overrun.recorder.begun;
    const Clock::time_point long_call_end = overrun.recorder.ended[0];
    // The first moment of the grid after the long call's end.
    const double end = ms_between(start, long_call_end);
    // With the long call ending at 140 ms, 140 / 40 is cut to 3 and the next moment is 40 * 4 =
    // 160.
    const double next_moment = kPeriodMs * (static_cast<int>(end / kPeriodMs) + 1);
    int late_calls = 0;
    for (const Clock::time_point at : begun) {
        const double since_start = ms_between(start, at);
        // Counts the calls in the gap between the long call's end and the next moment, 140 to 160
        // ms in the example. A timer that caught up would make two there, for 80 and for 120.
        if (since_start >= end && since_start < next_moment)
            ++late_calls;
    }
    EXPECT_LE(late_calls, 1) << "one late call, not one per missed moment";
    // The call after the late one is at the first moment of the grid ahead.
    const double third = ms_between(start, begun[2]);
    EXPECT_GE(third, ms_between(start, long_call_end)) << "not before the late call";
    // At 161 ms the phase is 1. A grid counted anew from the late call would give 180 or later, a
    // phase of at least 20, which the check below refuses.
    const double on_grid = third - kPeriodMs * static_cast<int>(third / kPeriodMs);
    EXPECT_LT(on_grid, kPeriodMs / 2.0) << "the third call, " << third << " ms after the Start";
}

TEST(TimerOneShot, CallsOnceNoEarlierThanItsTime)
{
    struct Case {
        uint32_t ms;
    };
    // Zero is a valid time for a one-shot timer: it is called as soon as the service gets to it.
    for (const Case c : {Case{0}, Case{1}, Case{50}, Case{200}}) {
        SCOPED_TRACE(::testing::Message() << c.ms << " ms");
        Recorder recorder;
        ASSERT_EQ(OSTimer_Initial(&recorder.timer, Recorder::callback, &recorder, 0), 0);
        // Initial only creates the timer; nothing is armed until Start.
        EXPECT_EQ(OSTimer_IsRunning(recorder.timer), 0);
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(OSTimer_Start(recorder.timer, c.ms), 0);
        ASSERT_TRUE(within(c.ms + 5000.0, [&] { return recorder.calls.load() == 1; }));
        const double after = ms_between(start, recorder.begun_copy()[0]);
        EXPECT_GE(after, c.ms - 0.01);
        EXPECT_LT(after, c.ms + 2000.0);
        // Longer than the timer's own time, so a timer that wrongly repeated would be called again
        // within this wait: for 50 ms the wait is 70.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.ms + 20));
        EXPECT_EQ(recorder.calls.load(), 1) << "once";
        EXPECT_EQ(OSTimer_IsRunning(recorder.timer), 0);
        EXPECT_EQ(OSTimer_Release(&recorder.timer), 0);
    }
}

// A second Start replaces the pending moment instead of adding one. Had the 30 ms moment survived,
// begun[0] would lie near 30 and fail the bound of 150.
TEST(TimerOneShot, StartAgainMovesTheMomentAndAPeriodicZeroIsRefused)
{
    Recorder recorder;
    ASSERT_EQ(OSTimer_Initial(&recorder.timer, Recorder::callback, &recorder, 0), 0);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(OSTimer_Start(recorder.timer, 30), 0);
    ASSERT_EQ(OSTimer_Start(recorder.timer, 150), 0);
    ASSERT_TRUE(within(5000, [&] { return recorder.calls.load() == 1; }));
    EXPECT_GE(ms_between(start, recorder.begun_copy()[0]), 150.0) << "the first moment is forgotten";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.calls.load(), 1);
    EXPECT_EQ(OSTimer_Release(&recorder.timer), 0);

    TOSHandle periodic;
    ASSERT_EQ(OSTimer_Initial(&periodic, Recorder::callback, &recorder, 1), 0);
    // A periodic timer needs a period above zero. The refused Start returns -1 and leaves the
    // timer stopped, so sharing the recorder with the first timer adds no call.
    EXPECT_EQ(OSTimer_Start(periodic, 0), -1);
    EXPECT_EQ(OSTimer_IsRunning(periodic), 0);
    EXPECT_EQ(OSTimer_Release(&periodic), 0);
    // The first Release has set the handle to null, so this one passes a pointer to a null handle;
    // the line after it passes no pointer at all. Both return 0.
    EXPECT_EQ(OSTimer_Release(&periodic), 0) << "twice is harmless";
    EXPECT_EQ(OSTimer_Release(nullptr), 0);
}

// ---- calls from inside a callback -----------------------------------------

struct SelfControl {
    // What the callback does to a timer from the service thread. It must be set before the Start,
    // as it has no default.
    enum Action { kRestart, kStop, kRelease, kReleaseOther } action;
    TOSHandle timer = nullptr;
    // Used by kReleaseOther alone; Release sets it to null, which the test then checks.
    TOSHandle other = nullptr;
    std::atomic<int> calls{0};
    // -1 means that no call has noted a value yet; afterwards it holds what IsRunning gave at the
    // start of the latest call.
    std::atomic<int> running_inside{-1};
    std::atomic<int> running_after_restart{-1};
    // For kRestart the total number of calls: with 5, calls 1 to 4 start the timer again and the
    // fifth does not. For kStop it is the call that stops the timer. The two release actions
    // ignore it.
    int stop_after = 3;

    // Counted last, so that a test that sees the count sees what the call did.
    static void callback(void *argument)
    {
        auto *self = static_cast<SelfControl *>(argument);
        // The number of this call, from 1. Load and a later store are enough without an atomic
        // increment, since only the one service thread writes the count.
        const int call = self->calls.load() + 1;
        self->running_inside.store(OSTimer_IsRunning(self->timer));
        switch (self->action) {
        case kRestart:
            if (call < self->stop_after) {
                EXPECT_EQ(OSTimer_Start(self->timer, 5), 0);
                // Read while still inside the call. The service thread is busy here, so the new
                // moment cannot fire before the question is asked, and the answer should be 1.
                self->running_after_restart.store(OSTimer_IsRunning(self->timer));
            }
            break;
        case kStop:
            if (call == self->stop_after) {
                // From another thread Stop waits for the call to end; here it would be waiting for
                // itself, so it has to return at once. If it did not, the count would never reach
                // `stop_after`.
                EXPECT_EQ(OSTimer_Stop(self->timer), 0);
            }
            break;
        case kRelease: {
            // Release clears the copy only. `timer` keeps its old value, which must not be used
            // again once the call is over.
            TOSHandle own = self->timer;
            EXPECT_EQ(OSTimer_Release(&own), 0);
            EXPECT_EQ(own, nullptr);
            break;
        }
        case kReleaseOther:
            EXPECT_EQ(OSTimer_Release(&self->other), 0);
            break;
        }
        self->calls.store(call);
    }
};

// The argument is the counter itself, which must live until the timer is stopped or released.
void count_call(void *argument)
{
    static_cast<std::atomic<int> *>(argument)->fetch_add(1);
}

// Starts the timer at 5 ms and expects `calls` calls, and none after them.
void expect_calls_then_none(SelfControl &control, int32_t periodic, int calls)
{
    // A fatal failure here leaves only this helper, and the test that called it goes on with its
    // own checks.
    ASSERT_EQ(OSTimer_Initial(&control.timer, SelfControl::callback, &control, periodic), 0);
    ASSERT_EQ(OSTimer_Start(control.timer, 5), 0);
    // Waits for the exact number. With 5 ms between calls and a poll each millisecond, the count
    // is normally seen before it could move on.
    ASSERT_TRUE(within(5000, [&] { return control.calls.load() == calls; }));
    // Eight periods of 5 ms, room for any further call to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(control.calls.load(), calls) << "no call after";
}

TEST(TimerFromItsCallback, RestartRunsItAgain)
{
    SelfControl control;
    control.action = SelfControl::kRestart;
    control.stop_after = 5;
    expect_calls_then_none(control, 0, 5);
    EXPECT_EQ(control.running_after_restart.load(), 1);
    // This is the value from the last call, which no Start follows, so it shows that the timer is
    // disarmed before its callback is entered.
    EXPECT_EQ(control.running_inside.load(), 0) << "a one-shot timer is not running while called";
    EXPECT_EQ(OSTimer_IsRunning(control.timer), 0);
    EXPECT_EQ(OSTimer_Release(&control.timer), 0);
}

TEST(TimerFromItsCallback, StopEndsAPeriodicTimerAtOnce)
{
    SelfControl control;
    control.action = SelfControl::kStop;
    expect_calls_then_none(control, 1, 3);
    // Noted before the Stop in the same call, so even the third and last call reads 1.
    EXPECT_EQ(control.running_inside.load(), 1) << "periodic: armed for the next moment during the call";
    EXPECT_EQ(OSTimer_IsRunning(control.timer), 0);
    EXPECT_EQ(OSTimer_Release(&control.timer), 0);
}

// The record outlives the call and is freed by the service afterwards
// (the sanitizers see a use after that free).
TEST(TimerFromItsCallback, ReleaseOfItsOwnTimerFreesItAfterTheCall)
{
    SelfControl control;
    control.action = SelfControl::kRelease;
    // Periodic, so that a Release which freed the timer but left it armed would bring a second
    // call. The handle is not released again at the end: it is stale.
    expect_calls_then_none(control, 1, 1);
    // The service goes on serving the others.
    std::atomic<int> later{0};
    TOSHandle next;
    ASSERT_EQ(OSTimer_Initial(&next, count_call, &later, 0), 0);
    ASSERT_EQ(OSTimer_Start(next, 1), 0);
    EXPECT_TRUE(within(5000, [&] { return later.load() == 1; }));
    EXPECT_EQ(OSTimer_Release(&next), 0);
}

TEST(TimerFromItsCallback, ReleaseOfAnotherTimerFromACallback)
{
    std::atomic<int> other_calls{0};
    SelfControl control;
    control.action = SelfControl::kReleaseOther;
    // The other timer has to exist before the controlling one starts, since the callback releases
    // it through this field. At 1 ms it is called repeatedly before the 20 ms are up.
    ASSERT_EQ(OSTimer_Initial(&control.other, count_call, &other_calls, 1), 0);
    ASSERT_EQ(OSTimer_Start(control.other, 1), 0);
    ASSERT_EQ(OSTimer_Initial(&control.timer, SelfControl::callback, &control, 0), 0);
    ASSERT_EQ(OSTimer_Start(control.timer, 20), 0);
    ASSERT_TRUE(within(5000, [&] { return control.calls.load() == 1; }));
    EXPECT_EQ(control.other, nullptr);
    // Final at this point: both callbacks run on the one service thread, so the other timer was
    // not in a call when it was released.
    const int seen = other_calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(other_calls.load(), seen);
    EXPECT_EQ(OSTimer_Release(&control.timer), 0);
}

// ---- Stop and Release from other threads -------------------------------

TEST(TimerStop, WaitsForTheCallThatHasBegun)
{
    Recorder recorder;
    recorder.work = std::chrono::milliseconds(150);
    ASSERT_EQ(OSTimer_Initial(&recorder.timer, Recorder::callback, &recorder, 0), 0);
    ASSERT_EQ(OSTimer_Start(recorder.timer, 1), 0);
    // Stop must come during the call; an earlier one would cancel the moment and have nothing to
    // wait for.
    ASSERT_TRUE(within(5000, [&] { return recorder.in_call.load(); }));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(OSTimer_Stop(recorder.timer), 0);
    EXPECT_FALSE(recorder.in_call.load()) << "Stop returned during the call";
    EXPECT_EQ(recorder.calls.load(), 1);
    // The call sleeps 150 ms and is noticed soon after it begins, so most of that is left when
    // Stop comes. 50 leaves a wide margin and still rules out a Stop that does not wait.
    EXPECT_GE(ms_between(start, Clock::now()), 50.0);
    EXPECT_EQ(OSTimer_Release(&recorder.timer), 0);
}

// A Stop cancelled while it waits for the call has stopped the timer and
// left the service's lock and count as they were: the service goes on.
TEST(TimerStop, CancelledWhileItWaitsLeavesTheTimerStopped)
{
    // The call lasts 300 ms and the cancel comes after 50, while Stop is still waiting. The time
    // limit turns a hang into a failure: a lock left held would block the calls that follow. At
    // the end the count must pass calls + 1, that is, two new calls, which shows that the timer is
    // periodic again.
    VX_EXPECT_FINISHES_WITHIN(30, {
        Recorder recorder;
        recorder.work = std::chrono::milliseconds(300);
        ASSERT_EQ(OSTimer_Initial(&recorder.timer, Recorder::callback, &recorder, 1), 0);
        ASSERT_EQ(OSTimer_Start(recorder.timer, 1), 0);
        ASSERT_TRUE(within(5000, [&] { return recorder.in_call.load(); }));
        struct Stopper {
            TOSHandle timer;
            // Stays false if the thread is cancelled inside Stop. True would mean that Stop had
            // come back before the cancel, and the test had not reached the wait it is about.
            std::atomic<bool> returned{false};
            static void *run(void *argument)
            {
                auto *self = static_cast<Stopper *>(argument);
                (void)OSTimer_Stop(self->timer);
                self->returned.store(true);
                return nullptr;
            }
        } stopper{recorder.timer};
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, Stopper::run, &stopper), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(pthread_cancel(thread), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        EXPECT_FALSE(stopper.returned.load()) << "the Stop was not in its wait";
        EXPECT_EQ(OSTimer_IsRunning(recorder.timer), 0);
        ASSERT_TRUE(within(5000, [&] { return !recorder.in_call.load(); }));
        const int calls = recorder.calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(recorder.calls.load(), calls) << "stopped by the cancelled Stop";
        recorder.work = std::chrono::microseconds(0);
        ASSERT_EQ(OSTimer_Start(recorder.timer, 1), 0);
        EXPECT_TRUE(within(5000, [&] { return recorder.calls.load() > calls + 1; }));
        EXPECT_EQ(OSTimer_Stop(recorder.timer), 0);
        EXPECT_EQ(OSTimer_Release(&recorder.timer), 0);
    });
}

// A firing is taken while Stop comes: whichever wins, no call runs once
// Stop has returned, and none comes later.
struct RaceCase {
    // Becomes the end of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char *name;
    bool periodic;
    bool release;        // Release instead of Stop
    uint32_t restart_ms; // the callback starts its timer again
};

// Lets GoogleTest print the case by its name in a failure, where it would otherwise dump the bytes
// of the struct.
std::ostream &operator<<(std::ostream &out, const RaceCase &c)
{
    return out << c.name;
}

class TimerStopRaceTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(TimerStopRaceTest, NoCallRunsOnceStopHasReturned)
{
    const RaceCase c = GetParam();
    // Under valgrind 20 rounds still reach delays from 500 to 1203 microseconds, on both sides of
    // the firing at 1000.
    const int rounds = vxtest::under_valgrind() ? 20 : 200;
    int late = 0;
    for (int round = 0; round < rounds; ++round) {
        Recorder recorder;
        // Keeps each call open for a while, so that a fair share of the Stops land inside one.
        recorder.work = std::chrono::microseconds(200);
        recorder.restart_ms = c.restart_ms;
        ASSERT_EQ(OSTimer_Initial(&recorder.timer, Recorder::callback, &recorder, c.periodic ? 1 : 0), 0);
        ASSERT_EQ(OSTimer_Start(recorder.timer, 1), 0);
        // Sweeps the Stop across the firing: the delay goes from 500 to 500 + 37 * 26 = 1462
        // microseconds, while the timer is due at about 1000 and its call lasts 200. Round 0 stops
        // before it, round 14 at 1018 aims into the call, round 26 after it.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 37 * (round % 27)));
        ASSERT_EQ(c.release ? OSTimer_Release(&recorder.timer) : OSTimer_Stop(recorder.timer), 0);
        // Both values are taken right after the return. A call still open, or one that is counted
        // later, then shows up in the comparison below.
        const bool in_call = recorder.in_call.load();
        const int calls = recorder.calls.load();
        // Asked only after a Stop, since Release has set the handle to null. It catches a restart
        // from the callback that outlived the Stop.
        if (!c.release && OSTimer_IsRunning(recorder.timer) != 0)
            ++late;
        // Three times the 1 ms period or restart, so a timer still armed would have called by
        // then.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (in_call || recorder.calls.load() != calls)
            ++late;
        // After a Stop this frees the timer, which must be gone before the round's Recorder is;
        // after a Release the handle is null and nothing is left to do.
        ASSERT_EQ(OSTimer_Release(&recorder.timer), 0);
    }
    EXPECT_EQ(late, 0) << "rounds with a call after Stop returned";
}

// The values are name, periodic, release and restart_ms, in that order.
const RaceCase kRaceCases[] = {
    {"OneShotStop", false, false, 0},
    {"PeriodicStop", true, false, 0},
    {"PeriodicRelease", true, true, 0},
    // The call that Stop waits out starts the timer again: Stop still wins.
    {"RestartingOneShotStop", false, false, 1},
    {"RestartingOneShotRelease", false, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Timers, TimerStopRaceTest, ::testing::ValuesIn(kRaceCases),
                         [](const ::testing::TestParamInfo<RaceCase> &info) { return info.param.name; });

// ---- many timers --------------------------------------------------------

struct Slot {
    std::atomic<int> calls{0};
    // `started` and `ms` are plain fields: the test writes them before the Start and the callback
    // only reads them.
    Clock::time_point started;
    uint32_t ms = 0;
    std::atomic<bool> early{false};
};

void note_slot(void *argument)
{
    auto *slot = static_cast<Slot *>(argument);
    // `started` is read just before the Start, so the measured time errs on the long side and a
    // correct timer does not look early. The test with periodic timers leaves `ms` at 0 and looks
    // at the counts alone.
    if (ms_between(slot->started, Clock::now()) < slot->ms - 0.01)
        slot->early.store(true);
    slot->calls.fetch_add(1);
}

TEST(TimerMany, AThousandTimersEachCallOnceInTime)
{
    constexpr int kTimers = 1000;
    // Sized once and never grown: the timers hold pointers to the slots, and a Slot, having
    // atomics, can be neither copied nor moved.
    std::vector<Slot> slots(kTimers);
    std::vector<TOSHandle> timers(kTimers, nullptr);
    for (int i = 0; i < kTimers; ++i)
        ASSERT_EQ(OSTimer_Initial(&timers[i], note_slot, &slots[i], 0), 0);
    for (int i = 0; i < kTimers; ++i) {
        // 37 and 200 share no factor, so each time from 0 to 199 comes up five times in a
        // thousand. The order is scattered, 0, 37, 74, 111, 148, 185, 22, so the service gets
        // moments out of order and several of equal length.
        slots[i].ms = static_cast<uint32_t>((i * 37) % 200);
        slots[i].started = Clock::now();
        ASSERT_EQ(OSTimer_Start(timers[i], slots[i].ms), 0);
    }
    const auto all_called = [&] {
        // At least one rather than exactly one: a timer called twice ends the wait too and is then
        // reported by `twice`.
        return std::all_of(slots.begin(), slots.end(), [](const Slot &s) { return s.calls.load() >= 1; });
    };
    EXPECT_TRUE(within(20000, all_called));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int twice = 0, early = 0;
    for (const Slot &slot : slots) {
        twice += slot.calls.load() > 1;
        early += slot.early.load();
    }
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(early, 0);
    for (TOSHandle &timer : timers)
        EXPECT_EQ(OSTimer_Release(&timer), 0);
}

TEST(TimerMany, AThousandPeriodicTimersStoppedFromManyThreads)
{
    constexpr int kTimers = 1000, kThreads = 4;
    std::vector<Slot> slots(kTimers);
    std::vector<TOSHandle> timers(kTimers, nullptr);
    for (int i = 0; i < kTimers; ++i) {
        ASSERT_EQ(OSTimer_Initial(&timers[i], note_slot, &slots[i], 1), 0);
        // Periods from 5 to 24 ms, so timers of different periods keep coming due together.
        ASSERT_EQ(OSTimer_Start(timers[i], 5 + i % 20), 0);
    }
    EXPECT_TRUE(within(20000, [&] {
        return std::all_of(slots.begin(), slots.end(), [](const Slot &s) { return s.calls.load() >= 1; });
    })) << "timers never called";
    std::vector<std::thread> stoppers;
    // `t` is captured by value because the loop changes it while the threads already run; the
    // vectors are shared by reference.
    for (int t = 0; t < kThreads; ++t)
        stoppers.emplace_back([&, t] {
            // Each thread takes every fourth timer, thread 1 for example 1, 5, 9, so each timer is
            // stopped by exactly one thread and no two threads use the same handle.
            for (int i = t; i < kTimers; i += kThreads)
                EXPECT_EQ(OSTimer_Stop(timers[i]), 0);
        });
    for (std::thread &thread : stoppers)
        thread.join();
    // Read after the joins, when every Stop has returned, so none of the counts may move from here
    // on.
    std::vector<int> seen(kTimers);
    for (int i = 0; i < kTimers; ++i)
        seen[i] = slots[i].calls.load();
    // More than twice the longest period of 24 ms: any timer still armed would be called in this
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int moved = 0;
    for (int i = 0; i < kTimers; ++i) {
        moved += slots[i].calls.load() != seen[i];
        EXPECT_EQ(OSTimer_Release(&timers[i]), 0);
    }
    EXPECT_EQ(moved, 0) << "timers called after their Stop";
}

// ---- the service thread ---------------------------------------------------

struct ServiceView {
    // Raised last by the callback. The plain fields below are read by the test only after it has
    // seen the new count and while the one-shot timer is not running.
    std::atomic<int> calls{0};
    int policy = -1;
    int priority = -1;
    bool sigint_blocked = false;
    // 16 bytes is the most that PR_GET_NAME writes, the ending zero included.
    char name[16] = {};
    pid_t tid = 0;
};

void look_at_service(void *argument)
{
    auto *view = static_cast<ServiceView *>(argument);
    // The kernel's view: the threads library keeps its own copy.
    sched_param param{};
    // A pid of 0 means the calling thread, which is the service thread here.
    view->policy = static_cast<int>(syscall(SYS_sched_getscheduler, 0));
    (void)syscall(SYS_sched_getparam, 0, &param);
    view->priority = param.sched_priority;
    sigset_t mask;
    (void)pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // With no new set given, pthread_sigmask changes nothing and only reports the mask. SIGINT
    // serves as the sample for all signals.
    view->sigint_blocked = sigismember(&mask, SIGINT) == 1;
    (void)prctl(PR_GET_NAME, view->name);
    // The kernel's thread id, which lets the test tell the service from its own thread and see
    // that later calls come from the same one.
    view->tid = static_cast<pid_t>(syscall(SYS_gettid));
    view->calls.fetch_add(1);
}

bool real_time_allowed()
{
    return vxtest::realtime_refusal(SCHED_FIFO) == 0;
}

// In a child of its own: the service's priority is the process's, and the
// first timer of the process starts the service.
TEST(TimerService, RunsAtTheChosenPriorityWithEverySignalBlocked)
{
    if (!real_time_allowed())
        GTEST_SKIP() << "no privilege for the real-time classes";
    // One one-shot timer is started three times and each call looks at the service anew: 240 gives
    // 240 / 2 - 28 = 92 in SCHED_FIFO, 200 gives 72 in SCHED_RR, and 100 falls in the normal
    // class, where no priority is compared. The thread id stays the same, so a change of priority
    // applies to the running service.
    VX_EXPECT_FINISHES_WITHIN(20, {
        ASSERT_EQ(OSTimer_SetServicePriority(240), 0); // first in first out at 92, before the first timer
        ServiceView view;
        TOSHandle timer;
        ASSERT_EQ(OSTimer_Initial(&timer, look_at_service, &view, 0), 0);
        ASSERT_EQ(OSTimer_Start(timer, 1), 0);
        ASSERT_TRUE(within(5000, [&] { return view.calls.load() == 1; }));
        EXPECT_EQ(view.policy, SCHED_FIFO);
        EXPECT_EQ(view.priority, 240 / 2 - 28);
        EXPECT_TRUE(view.sigint_blocked);
        EXPECT_STREQ(view.name, "vantrix-timers");
        EXPECT_NE(view.tid, static_cast<pid_t>(syscall(SYS_gettid)));
        const pid_t service = view.tid;

        ASSERT_EQ(OSTimer_SetServicePriority(200), 0); // after: round robin at 72
        ASSERT_EQ(OSTimer_Start(timer, 1), 0);
        ASSERT_TRUE(within(5000, [&] { return view.calls.load() == 2; }));
        EXPECT_EQ(view.policy, SCHED_RR);
        EXPECT_EQ(view.priority, 200 / 2 - 28);
        ASSERT_EQ(OSTimer_SetServicePriority(100), 0);
        ASSERT_EQ(OSTimer_Start(timer, 1), 0);
        ASSERT_TRUE(within(5000, [&] { return view.calls.load() == 3; }));
        EXPECT_EQ(view.policy, SCHED_OTHER);
        EXPECT_EQ(view.tid, service) << "one service thread";
        EXPECT_EQ(OSTimer_Release(&timer), 0);
    });
}

TEST(TimerService, StartsInTheNormalClassByDefault)
{
    // No priority is set in this block, so the service starts with its default.
    VX_EXPECT_FINISHES_WITHIN(20, {
        ServiceView view;
        TOSHandle timer;
        ASSERT_EQ(OSTimer_Initial(&timer, look_at_service, &view, 0), 0);
        ASSERT_EQ(OSTimer_Start(timer, 1), 0);
        ASSERT_TRUE(within(5000, [&] { return view.calls.load() == 1; }));
        EXPECT_EQ(view.policy, SCHED_OTHER);
        EXPECT_EQ(OSTimer_Release(&timer), 0);
    });
}

TEST(TimerService, HeapExhaustionInInitialGivesTwo)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    // The handle starts as a non-null value, so that finding it null proves the failed Initial
    // cleared it. Nothing may stay allocated after the failure, and the same handle must then
    // work. The service exists from that successful Initial on, which is why a further one has a
    // single allocation to fail. The last Start shows that the service still runs.
    VX_EXPECT_FINISHES_WITHIN(20, {
        // The first Initial of the process: its record first, then the
        // service, whose thread keeps what it allocates.
        std::atomic<int> calls{0};
        TOSHandle timer = reinterpret_cast<TOSHandle>(0x1);
        vxtest::fail_allocation_number(1);
        EXPECT_EQ(OSTimer_Initial(&timer, count_call, &calls, 0), 2);
        EXPECT_TRUE(vxtest::allocation_failure_happened());
        EXPECT_EQ(vxtest::allocations_outstanding(), 0);
        vxtest::stop_failing_allocations();
        EXPECT_EQ(timer, nullptr);
        ASSERT_EQ(OSTimer_Initial(&timer, count_call, &calls, 0), 0);
        // Every later one allocates its record alone.
        EXPECT_EQ(vxtest::expect_heap_exhaustion_gives_two(
                      [&](TOSHandle *handle) { return OSTimer_Initial(handle, count_call, &calls, 0); },
                      [](TOSHandle *handle) { return OSTimer_Release(handle); }),
                  1);
        ASSERT_EQ(OSTimer_Start(timer, 1), 0);
        EXPECT_TRUE(within(5000, [&] { return calls.load() == 1; }));
        EXPECT_EQ(OSTimer_Release(&timer), 0);
    });
}

// The child of a fork has no service: its copies of the timers are stopped,
// and a Start there starts a service of its own.
TEST(TimerService, ForkChildGetsStoppedTimersAndAServiceOnStart)
{
    VX_EXPECT_FINISHES_WITHIN(20, {
        std::atomic<int> calls{0};
        TOSHandle timer;
        ASSERT_EQ(OSTimer_Initial(&timer, count_call, &calls, 1), 0);
        ASSERT_EQ(OSTimer_Start(timer, 5), 0);
        ASSERT_TRUE(within(5000, [&] { return calls.load() >= 2; }));
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // The count as copied by the fork. The child's memory is its own, so calls in the
            // parent do not move it.
            const int before = calls.load();
            bool fine = OSTimer_IsRunning(timer) == 0;
            // Six periods of 5 ms, in which a timer that still ran in the child would have
            // counted.
            usleep(30000);
            fine = fine && calls.load() == before;
            // ThreadSanitizer refuses to start a thread in the child of a
            // process with threads, and qemu-user fails to.
            if (!vxtest::kThreadSanitizer && !vxtest::under_emulation()) {
                // Two further calls are wanted, as one alone would not show that the timer
                // repeats. Once `fine` is false, the rest is not tried.
                fine = fine && OSTimer_Start(timer, 5) == 0 &&
                       within(5000, [&] { return calls.load() >= before + 2; });
                fine = fine && OSTimer_Stop(timer) == 0;
            }
            // Releases the child's copy only; the parent checks afterwards that its own timer
            // still runs.
            fine = fine && OSTimer_Release(&timer) == 0;
            // The exit status carries the result, since a failed expectation in the child would
            // not reach the parent's report. _exit also leaves out the exit handlers and the
            // flushing of buffers copied from the parent.
            _exit(fine ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(OSTimer_IsRunning(timer), 1) << "the parent's timer goes on";
        EXPECT_EQ(OSTimer_Release(&timer), 0);
    });
}

// ---- misuse ----------------------------------------------------------------

using TimerDeathTest = ::testing::Test;

TEST(TimerDeathTest, PreconditionsStopWithTheirReports)
{
    // Runs each death test in a freshly started copy of the program instead of a bare fork, which
    // is unreliable when threads such as the timer service are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TOSHandle timer = nullptr;
    EXPECT_DEATH(OSTimer_Initial(&timer, nullptr, nullptr, 0),
                 vxtest::assertion_report("ostimer", "OSTimer_Initial", "pfnCallback"));
    EXPECT_DEATH(OSTimer_Initial(nullptr, count_call, nullptr, 0),
                 vxtest::assertion_report("ostimer", "OSTimer_Initial", "phObject"));
    // 256 is the first value above the range.
    EXPECT_DEATH(OSTimer_SetServicePriority(256),
                 vxtest::assertion_report("ostimer", "OSTimer_SetServicePriority", "dwPriority <= 255"));
    // A null handle ends the process here, while Release accepts one.
    EXPECT_DEATH(OSTimer_Start(nullptr, 1), vxtest::assertion_report("ostimer", "OSTimer_Start", "hObject"));
    TOSHandle event = nullptr;
    // A live object of another kind: the handle is valid, so only a check of its type can stop the
    // calls below.
    ASSERT_EQ(OSEvent_Initial(&event, 0), 0);
    EXPECT_DEATH(OSTimer_Stop(event), vxtest::assertion_report("ostimer", "OSTimer_Stop", "hObject is a timer"));
    EXPECT_DEATH(OSTimer_IsRunning(event),
                 vxtest::assertion_report("ostimer", "OSTimer_IsRunning", "hObject is a timer"));
    EXPECT_DEATH(OSTimer_Release(&event),
                 vxtest::assertion_report("ostimer", "OSTimer_Release", "*phObject is a timer"));
    // The Release expected to die ran in another process, so the event still exists here and has
    // to be freed by its own function.
    EXPECT_EQ(OSEvent_Release(&event), 0);
}

} // namespace
