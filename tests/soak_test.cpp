// Every family at once, from library threads, for a bounded time: queues
// with sequence-checked payloads, semaphores and events with exact unit
// accounting, critical sections and aligned blocks, time conversions, thread
// start/end churn, suspension of busy workers and termination of waiting
// ones. A fault is printed as soon as it is seen, naming the invariant; a
// call that stops making progress is named by a watchdog before it exits.
//
// VANTRIX_SOAK_SECONDS sets the length (default 60);
// VANTRIX_SOAK_TERMINATE_WAITERS=0 leaves out the termination of waiters.
#include <vantrix.h>

#include "soak/calendar.h"
#include "soak/controllers.h"
#include "soak/counts.h"
#include "soak/harness.h"
#include "soak/queues.h"
#include "soak/resources.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks stay resident in the quarantine (256 MiB by default), which
// the resident-size check would read as growth.
extern "C" const char *__asan_default_options()
{
    // The sanitizer's runtime asks for this string as it starts; options given in the ASAN_OPTIONS
    // environment variable still override it.
    return "quarantine_size_mb=16";
}
#endif

namespace {

// ---- the run -------------------------------------------------------------

bool terminate_waiters()
{
    return env_int("VANTRIX_SOAK_TERMINATE_WAITERS", 1) != 0;
}

// Owns the families and the workers that exercise them. Construction only initialises the threads,
// run() starts them and sees them end, and destruction releases their handles, so run() belongs
// between the two, once.
class Soak {
public:
    // Makes 26 workers: four for each of the first five families, two for locks and memory, one
    // for time and one for each of the three controllers; 25 when waiters are not terminated.
    Soak()
    {
        auto *messages = adopt(new MessageQueueFamily);
        auto *elements = adopt(new ElementQueueFamily);
        auto *pieces = adopt(new VarQueueFamily);
        auto *units = adopt(new SemaphoreFamily);
        auto *tokens = adopt(new EventFamily);
        for (Family *family : std::initializer_list<Family *>{messages, elements, pieces, units})
            add_two_and_two(family);
        // All four are consumers, so they are stopped in the last phase, with the queues'
        // consumers.
        for (int i = 0; i < 4; ++i)
            add(tokens, Role::kConsumer, i, true);
        Family *locks = adopt(new LockAndMemoryFamily);
        add(locks, Role::kProducer, 0, true);
        add(locks, Role::kProducer, 1, true);
        add(adopt(new TimeFamily), Role::kProducer, 0, true);
        add(adopt(new ChurnFamily), Role::kController, 0, false);
        add(adopt(new SuspensionFamily(workers_)), Role::kController, 0, false);
        if (terminate_waiters())
            add(adopt(new TerminationFamily({messages, elements, units, tokens})), Role::kController, 0, false);
    }

    ~Soak()
    {
        for (auto &worker : workers_)
            OSThread_Release(&worker->thread);
    }

    // The beats are handed out by address: each worker is a heap object of its own, so its beat
    // stays put, but a worker added after this call would go unwatched.
    std::vector<Watched> watched()
    {
        std::vector<Watched> list{{"the test's main thread", &main_beat_}};
        for (auto &worker : workers_)
            list.push_back({worker->name, &worker->beat});
        return list;
    }

    void run(int seconds)
    {
        report("%zu library threads for %d s over %zu families, seed %llu%s%s", workers_.size(), seconds,
               families_.size(), static_cast<unsigned long long>(g_seed),
               terminate_waiters() ? "" : ", waiters not terminated",
               resident_size_is_ours() ? "" : ", resident size the emulator's and not checked");
        for (auto &worker : workers_)
            if (!start_counted(worker->thread))
                fault("%s: OSThread_Start failed", worker->name.c_str());
        // The warm-up counts as part of the run, as both sleeps are measured from the same start.
        const int64_t start = now_ms(), end = start + int64_t{seconds} * 1000;
        // A quarter of the run, at most two seconds: 4 s warm up for 1000 ms, 60 s for 2000 ms
        // rather than 15000.
        sleep_until(start + std::min<int64_t>(seconds * 250, 2000));
        const Resources warm = read_resources();
        const uint64_t starts_when_warm = g_thread_starts.load();
        report_resources("warmed up", warm);
        sleep_until(end);
        // Read before any worker is told to stop, so that it compares with the warm reading.
        const Resources last = read_resources();
        report_resources("last moment of the run", last);
        check_running_growth(warm, last, g_thread_starts.load() - starts_when_warm);
        // Controllers end first, so that none still acts on the other workers while those wind
        // down; producers next, so that consumers drain what nobody adds to any more. The
        // accounting is checked only after all three.
        stop(kStopControllers, Role::kController);
        stop(kStopProducers, Role::kProducer);
        stop(kDrain, Role::kConsumer);
        main_beat_.mark("checking each family's accounting");
        for (auto &family : families_) {
            family->verify();
            report("%s: %s", family->name(), family->summary().c_str());
        }
        main_beat_.rest();
    }

private:
    static void sleep_until(int64_t ms)
    {
        while (now_ms() < ms)
            usleep(50 * 1000);
    }

    // Takes ownership and returns the pointer in its own type, which the constructor goes on
    // using; it stays valid because families_ never drops an element.
    template <class F>
    F *adopt(F *family)
    {
        families_.emplace_back(family);
        return family;
    }

    // Two workers that put in and two that take out.
    void add_two_and_two(Family *family)
    {
        add(family, Role::kProducer, 0, true);
        add(family, Role::kProducer, 1, true);
        add(family, Role::kConsumer, 2, true);
        add(family, Role::kConsumer, 3, true);
    }

    void add(Family *family, Role role, int index, bool suspendable)
    {
        auto worker = std::make_unique<Worker>();
        // Indexed by the role's value, so the names must keep the order of Role's enumerators.
        static const char *const roles[] = {"controller", "producer", "consumer"};
        worker->name = std::string(family->name()) + " " + roles[static_cast<int>(role)] + " " + std::to_string(index);
        worker->family = family;
        worker->while_held = std::string("calls that never wait on the ") + family->name() + " while " +
                             worker->name + " is held";
        worker->index = index;
        worker->role = role;
        worker->suspendable = suspendable;
        // Spreads the workers over 0 to 175: 0, 37, 74, 111, 148, then 185 % 176 = 9. As 37 and
        // 176 share no factor, the first 176 workers all differ.
        worker->priority = static_cast<uint32_t>(workers_.size() * 37 % 176);
        TOSThreadParam param{};
        // The thread keeps this bare pointer; moving the unique_ptr into workers_ below leaves the
        // Worker where it is.
        param.pArgument = worker.get();
        param.dwPriority = worker->priority;
        param.pfnEntry = run_worker;
        if (OSThread_Initial(&worker->thread, &param) != 0)
            fault("%s: OSThread_Initial failed", worker->name.c_str());
        workers_.push_back(std::move(worker));
    }

    // Announces the phase once, then waits for the role's workers one after another, each for up
    // to kEndWaitMs.
    void stop(Phase phase, Role role)
    {
        g_phase.store(phase, std::memory_order_release);
        for (auto &worker : workers_) {
            if (worker->role != role)
                continue;
            main_beat_.mark("OSThread_WaitFor of a worker told to stop");
            // Stays as it is if the wait succeeds without storing an exit code; the code is then
            // not judged.
            uint32_t code = kUnwritten;
            if (OSThread_WaitFor(worker->thread, kEndWaitMs, &code) != 0)
                fault("%s: still running %u ms after it was told to stop, for %lld ms in: %s", worker->name.c_str(),
                      kEndWaitMs, static_cast<long long>(now_ms() - worker->beat.since_ms.load()),
                      worker->beat.doing.load() ? worker->beat.doing.load() : "its own code");
            else if (code != kUnwritten && code != kWorkerExitCode)
                fault("%s: exit code %u, not %u", worker->name.c_str(), code, kWorkerExitCode);
        }
    }

    // Declared before workers_ and so destroyed after them, since workers point to their families.
    std::vector<std::unique_ptr<Family>> families_;
    std::vector<std::unique_ptr<Worker>> workers_;
    Beat main_beat_;
};

// The library prints a line per thread start; the soak's own report goes to
// the original standard output.
void divert_standard_output()
{
    // Text still buffered would otherwise be written to /dev/null after the switch.
    fflush(stdout);
    g_report_fd = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

// Output is diverted first, as report() needs g_report_fd. The plain-thread measurement comes
// before any library thread exists, because it waits for the process to be down to one thread.
void soak(int seconds)
{
    divert_standard_output();
    g_seed = static_cast<uint64_t>(env_int("VANTRIX_SOAK_SEED", static_cast<int>(now_ms() % 1000000)));
    if (resident_size_is_ours()) {
        g_kb_per_thread = resident_kb_per_thread();
        report("a plain detached thread leaves %.3f kB resident", g_kb_per_thread);
    }
    OSThread_KeyCreate();
    {
        // The block ends the watchdog before the Soak whose beats it reads, and both before the
        // key is destroyed.
        Soak soak;
        Watchdog watchdog(soak.watched());
        // Taken with the workers initialised but not started, and matched by a reading before they
        // are released, so their own records don't count as growth.
        const Resources start = read_resources();
        report_resources("start", start);
        soak.run(seconds);
        const Resources end = settled_resources(start);
        report_resources("end", end);
        check_growth(start, end);
    }
    EXPECT_EQ(OSThread_KeyDestroy(), 0);
    EXPECT_EQ(g_faults.load(), 0) << "faults are listed above as \"soak fault:\"";
}

TEST(Soak, EveryFamilyAtOnceKeepsItsInvariants)
{
    const int seconds = env_int("VANTRIX_SOAK_SECONDS", kDefaultSeconds);
    ASSERT_GT(seconds, 0);
    // The allowance beyond the run has to cover the measurement before it as well as the stopping
    // and settling after it.
    VX_EXPECT_FINISHES_WITHIN(seconds + kWindDownSeconds, soak(seconds));
}

} // namespace
