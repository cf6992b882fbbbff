// Helpers shared by the benchmark binaries: the library and its peers run in
// one process, each benchmark named "<scenario>/<contender>" so that the
// report pairs them.
#ifndef VANTRIX_BENCH_SUPPORT_H
#define VANTRIX_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// The waits being measured are the untimed ones a user would write; a
// scenario that outlives this limit has lost a wake-up or a message.
constexpr auto kScenarioLimit = std::chrono::seconds(60);

// Ends the process, naming the scenario, if it is still alive when the limit
// passes: a lost wake-up becomes a failed run, never a hung one.
class Watchdog {
public:
    explicit Watchdog(const char *scenario) : scenario_(scenario), thread_([this] { watch(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        wakeup_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

private:
    void watch()
    {
        std::unique_lock<std::mutex> guard(lock_);
        if (!wakeup_.wait_for(guard, kScenarioLimit, [this] { return done_; })) {
            std::fprintf(stderr, "%s: no end after %lld s, a wake-up or a message was lost\n",
                         scenario_, static_cast<long long>(kScenarioLimit.count()));
            std::_Exit(3);
        }
    }

    const char *scenario_;
    std::mutex lock_;
    std::condition_variable wakeup_;
    bool done_ = false;
    std::thread thread_;
};

inline int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The processors this process may run on, in order, read once before any
// benchmark pins a thread (a pinned thread's own mask names one processor).
inline std::vector<int> read_allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

inline const std::vector<int> kAllowedCpus = read_allowed_cpus();

inline const std::vector<int> &allowed_cpus()
{
    return kAllowedCpus;
}

// Pins the calling thread to the index-th allowed processor; false on a
// one-processor machine, where the threads share it unpinned.
inline bool pin_to_nth_cpu(size_t index)
{
    const std::vector<int> &cpus = allowed_cpus();
    if (cpus.size() < 2)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[index % cpus.size()], &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// A std::thread's attribute cannot carry affinity, so the benchmark thread's
// own pinning is undone here once a scenario is over.
inline void unpin()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : allowed_cpus())
        CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

} // namespace bench

#endif
