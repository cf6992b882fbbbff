// Helpers shared by the benchmark binaries: the library and its peers run in
// one process, each benchmark named "<scenario>/<contender>" so that the
// report pairs them.
#ifndef VANTRIX_BENCH_SUPPORT_H
#define VANTRIX_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// glibc's locks and stdio skip the bus lock while a process has a single
// thread, which flatters every peer built on them: an application always has
// more. This thread sleeps for the whole run so that every row, the
// single-threaded ones too, is measured as an application would run it.
class Companion {
public:
    Companion()
    {
        std::thread([] {
            for (;;)
                pause();
        }).detach();
    }
};

inline const Companion kCompanion;

// The threads alive in the process, as the kernel counts them; read without
// allocating, since it runs beside the allocation counts.
inline int thread_count()
{
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return 0;
    text[length] = '\0';
    const char *field = std::strstr(text, "\nThreads:");
    return field ? std::atoi(field + sizeof "\nThreads:" - 1) : 0;
}

// What a row states about itself: the most threads seen alive in the process
// and the processors its measuring threads ran on (a bit per processor).
// Every thread that does the row's work notes itself once placed and at its
// end; report() notes the reporting thread.
class RowFacts {
public:
    void note()
    {
        const int cpu = sched_getcpu();
        if (cpu >= 0 && cpu < 64)
            cpus_.fetch_or(uint64_t{1} << cpu, std::memory_order_relaxed);
        const int threads = thread_count();
        int seen = threads_.load(std::memory_order_relaxed);
        while (threads > seen && !threads_.compare_exchange_weak(seen, threads, std::memory_order_relaxed)) {
        }
    }
    void report(benchmark::State &state)
    {
        note();
        state.counters["threads"] = threads_.load(std::memory_order_relaxed);
        state.counters["cpus"] = static_cast<double>(cpus_.load(std::memory_order_relaxed));
    }

private:
    std::atomic<uint64_t> cpus_{0};
    std::atomic<int> threads_{0};
};

} // namespace bench

#endif
