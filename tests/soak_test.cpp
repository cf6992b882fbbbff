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

#include "emulation.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks stay resident in the quarantine (256 MiB by default), which
// the resident-size check would read as growth.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr int kDefaultSeconds = 60;
// Beyond the run itself: start, the stop phases, the checks.
constexpr int kWindDownSeconds = 120;
// No thread of the soak goes this long without progress unless a call hangs.
constexpr int kStuckSeconds = 30;
constexpr uint32_t kEndWaitMs = 20000;
constexpr uint32_t kUnwritten = 0xDEADBEEFu;
constexpr uint32_t kWorkerExitCode = 0x50AC;

// Growth allowed from the start of the run to its end. The sanitizers keep
// freed blocks in quarantine, which they fill within the first seconds and
// then hold; beyond that, resident size may grow only by what the run's
// thread starts cost the process without the library (calibrated below), so
// the margins follow the run's length.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRssMarginKb = 96 * 1024;
constexpr long kRssRunningGrowthKb = 32 * 1024;
#else
constexpr long kRssMarginKb = 16 * 1024;
constexpr long kRssRunningGrowthKb = 16 * 1024;
#endif
// The sanitizers keep some state for every thread that ever ran, also after
// it ended; plain detached pthreads show how much. A thread start of the
// soak may cost up to this many times that.
constexpr int kCalibrationThreads = 20000;
constexpr double kPerThreadSlack = 1.5;
constexpr long kThreadMargin = 1;
constexpr long kDescriptorMargin = 0;

int env_int(const char *name, int fallback)
{
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    return atoi(text);
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---- faults and the report descriptor -----------------------------------

std::atomic<int> g_faults{0};
// Standard output of the soak itself; the library's start lines go to /dev/null.
int g_report_fd = STDERR_FILENO;

void write_line(int fd, const char *prefix, const char *format, va_list args)
{
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    dprintf(fd, "%s%s\n", prefix, line);
}

__attribute__((format(printf, 1, 2))) void report(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(g_report_fd, "soak: ", format, args);
    va_end(args);
}

// Printed at once to standard error, which the parent shows when the child
// fails: a later hang then still leaves the first broken invariant on record.
__attribute__((format(printf, 1, 2))) void fault(const char *format, ...)
{
    if (g_faults.fetch_add(1) >= 50)
        return;
    va_list args;
    va_start(args, format);
    write_line(STDERR_FILENO, "soak fault: ", format, args);
    va_end(args);
}

// ---- small helpers -------------------------------------------------------

uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Printed at the start; VANTRIX_SOAK_SEED repeats each thread's choices
// (not the interleaving).
uint64_t g_seed = 0;

class Random {
public:
    // `stream` tells the threads apart under one seed.
    explicit Random(uint64_t stream) : state_(mix64(g_seed ^ mix64(stream))) {}
    uint32_t next() { return static_cast<uint32_t>(mix64(state_++) >> 32); }
    uint32_t below(uint32_t bound) { return next() % bound; }
    bool one_in(uint32_t n) { return below(n) == 0; }

private:
    uint64_t state_;
};

void pause_us(uint32_t us)
{
    if (us == 0)
        (void)OSThread_Yield();
    else
        usleep(us);
}

// ---- progress watch ------------------------------------------------------

// What a thread of the soak is doing and since when; nullptr while idle.
struct Beat {
    std::atomic<const char *> doing{nullptr};
    std::atomic<int64_t> since_ms{0};

    // Release and acquire: whoever sees the new `doing` sees its time.
    void mark(const char *what)
    {
        since_ms.store(now_ms(), std::memory_order_relaxed);
        doing.store(what, std::memory_order_release);
    }
    void rest() { doing.store(nullptr, std::memory_order_relaxed); }
};

struct Watched {
    std::string who;
    Beat *beat;
};

class Watchdog {
public:
    explicit Watchdog(std::vector<Watched> watched) : watched_(std::move(watched)), thread_([this] { watch(); }) {}
    ~Watchdog()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void watch()
    {
        while (!stop_) {
            usleep(200 * 1000);
            const int64_t now = now_ms();
            bool stuck = false;
            for (const Watched &w : watched_) {
                const char *doing = w.beat->doing.load(std::memory_order_acquire);
                const int64_t ms = now - w.beat->since_ms.load(std::memory_order_relaxed);
                if (doing != nullptr && ms > kStuckSeconds * 1000) {
                    dprintf(STDERR_FILENO, "soak fault: %s made no progress for %lld ms in: %s\n", w.who.c_str(),
                            static_cast<long long>(ms), doing);
                    stuck = true;
                }
            }
            if (stuck)
                _exit(3);
        }
    }

    std::vector<Watched> watched_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- resources from /proc/self -------------------------------------------

struct Resources {
    long rss_kb = -1;
    long threads = -1;
    long descriptors = -1;
};

long status_field(const char *key)
{
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t length = strlen(key);
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, key, length) == 0)
            value = atol(line + length);
    fclose(status);
    return value;
}

long open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    long count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1; // the directory's own
}

Resources read_resources()
{
    return Resources{status_field("VmRSS:"), status_field("Threads:"), open_descriptors()};
}

void report_resources(const char *when, const Resources &r)
{
    report("%s: rss %ld kB, %ld threads, %ld open descriptors", when, r.rss_kb, r.threads, r.descriptors);
}

// Detached threads leave the kernel a moment after their records read ended.
Resources settled_resources(const Resources &start)
{
    Resources now = read_resources();
    for (int i = 0; i < 100 && now.threads > start.threads + kThreadMargin; ++i) {
        usleep(50 * 1000);
        now = read_resources();
    }
    return now;
}

// Under the user-mode emulator /proc/self is the emulator's, whose code
// cache grows with every new thread: its resident size says nothing of ours.
bool resident_size_is_ours()
{
    return !vxtest::under_emulation();
}

// Successful OSThread_Start calls of the soak so far.
std::atomic<uint64_t> g_thread_starts{0};

bool start_counted(TOSHandle thread)
{
    if (OSThread_Start(thread) != 0)
        return false;
    g_thread_starts.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Starts and ends `count` plain detached pthreads that return at once, in
// batches.
void start_plain_threads(int count)
{
    static std::atomic<int> running{0};
    constexpr int kBatch = 64;
    for (int made = 0; made < count; made += kBatch) {
        for (int i = 0; i < kBatch; ++i) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            pthread_t thread;
            running.fetch_add(1);
            if (pthread_create(&thread, &attr, [](void *) -> void * { running.fetch_sub(1); return nullptr; },
                               nullptr) != 0)
                running.fetch_sub(1);
            pthread_attr_destroy(&attr);
        }
        while (running.load() != 0)
            usleep(100);
    }
    for (int i = 0; i < 100 && status_field("Threads:") > 1; ++i)
        usleep(10 * 1000);
}

// Resident kB that one more started and ended thread leaves behind in this
// build without the library. The first thousands fill caches (stacks, the
// sanitizer's first blocks) that the soak's warm-up fills too: not counted;
// of two measured rounds the smaller, which is the least disturbed.
double resident_kb_per_thread()
{
    start_plain_threads(kCalibrationThreads);
    double least = 0;
    for (int round = 0; round < 2; ++round) {
        const long before = status_field("VmRSS:");
        start_plain_threads(kCalibrationThreads);
        const long grown = std::max(0L, status_field("VmRSS:") - before);
        const double per_thread = static_cast<double>(grown) / kCalibrationThreads;
        least = round == 0 ? per_thread : std::min(least, per_thread);
    }
    return least;
}

double g_kb_per_thread = 0;

// A margin plus what `starts` thread starts may cost.
long margin_for(long base_kb, uint64_t starts)
{
    return base_kb + static_cast<long>(static_cast<double>(starts) * g_kb_per_thread * kPerThreadSlack);
}

void check_growth(const Resources &start, const Resources &end)
{
    const long margin = margin_for(kRssMarginKb, g_thread_starts.load());
    if (resident_size_is_ours() && end.rss_kb - start.rss_kb > margin)
        fault("resident size grew by %ld kB from start to end (margin %ld kB for %llu thread starts)",
              end.rss_kb - start.rss_kb, margin, static_cast<unsigned long long>(g_thread_starts.load()));
    if (end.threads - start.threads > kThreadMargin)
        fault("thread count grew by %ld (margin %ld)", end.threads - start.threads, kThreadMargin);
    if (end.descriptors - start.descriptors > kDescriptorMargin)
        fault("open descriptors grew by %ld (margin %ld)", end.descriptors - start.descriptors, kDescriptorMargin);
}

// Between a reading once every thread has warmed up and one at the end of
// the run, with the same threads running.
void check_running_growth(const Resources &warm, const Resources &last, uint64_t starts)
{
    const long margin = margin_for(kRssRunningGrowthKb, starts);
    if (resident_size_is_ours() && last.rss_kb - warm.rss_kb > margin)
        fault("resident size grew by %ld kB while the run went on (margin %ld kB for %llu thread starts)",
              last.rss_kb - warm.rss_kb, margin, static_cast<unsigned long long>(starts));
}

// ---- the run's phases ----------------------------------------------------

// Controllers (suspension, churn, termination) stop first, then producers,
// then consumers once they find nothing more to take.
enum Phase : int { kRunning, kStopControllers, kStopProducers, kDrain };
std::atomic<int> g_phase{kRunning};

bool phase_reached(Phase phase)
{
    return g_phase.load(std::memory_order_acquire) >= phase;
}

// ---- sequence-checked payloads -------------------------------------------

constexpr int kProducers = 2;
constexpr uint32_t kUrgent = 1;

// 16 bytes: one message of the message queue, the head of every element.
struct Payload {
    uint32_t producer;
    uint32_t seq;
    uint32_t flags;
    uint32_t check;
};
static_assert(sizeof(Payload) == 16, "a payload is one message");

uint32_t check_of(uint32_t producer, uint32_t seq, uint32_t flags)
{
    return static_cast<uint32_t>(mix64((uint64_t{producer} << 40) ^ (uint64_t{flags} << 32) ^ seq));
}

Payload payload_of(uint32_t producer, uint32_t seq, uint32_t flags)
{
    return Payload{producer, seq, flags, check_of(producer, seq, flags)};
}

bool intact(const Payload &p)
{
    return p.check == check_of(p.producer, p.seq, p.flags);
}

// Count and hash-sum of the sequence numbers of one producer: a loss and a
// duplication that kept both equal would need a 64-bit collision.
struct Ledger {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> hash{0};

    void add(uint32_t producer, uint32_t seq)
    {
        count.fetch_add(1, std::memory_order_relaxed);
        hash.fetch_add(mix64((uint64_t{producer} << 32) | seq), std::memory_order_relaxed);
    }
};

// What one consumer has taken from each producer so far: from a first-in
// first-out queue, one consumer takes each producer's messages in rising order.
struct Reader {
    std::array<int64_t, kProducers> last;
    Reader() { last.fill(-1); }
};

class SequenceBook {
public:
    explicit SequenceBook(const char *queue) : queue_(queue) {}

    void sent(uint32_t producer, uint32_t seq) { sent_[producer].add(producer, seq); }

    // Urgent messages overtake: exempt from order, not from the count.
    bool received(Reader &reader, const Payload &p)
    {
        if (p.producer >= kProducers || !intact(p)) {
            fault("%s: corrupted payload (producer %u, seq %u, flags %u, check %08x)", queue_, p.producer,
                  p.seq, p.flags, p.check);
            return false;
        }
        if ((p.flags & kUrgent) == 0) {
            if (static_cast<int64_t>(p.seq) <= reader.last[p.producer])
                fault("%s: producer %u's seq %u came after seq %lld (reordered or duplicated)", queue_,
                      p.producer, p.seq, static_cast<long long>(reader.last[p.producer]));
            reader.last[p.producer] = p.seq;
        }
        received_[p.producer].add(p.producer, p.seq);
        return true;
    }

    void verify() const
    {
        for (int p = 0; p < kProducers; ++p) {
            const uint64_t sent = sent_[p].count.load(), got = received_[p].count.load();
            if (sent != got || sent_[p].hash.load() != received_[p].hash.load())
                fault("%s: producer %d sent %llu and %llu were received (%s)", queue_, p,
                      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got),
                      sent == got ? "same count, other sequence numbers" : "lost or duplicated");
        }
    }

    uint64_t total() const { return sent_[0].count.load() + sent_[1].count.load(); }

private:
    const char *queue_;
    std::array<Ledger, kProducers> sent_;
    std::array<Ledger, kProducers> received_;
};

// ---- workers -------------------------------------------------------------

class Family;

enum class Role { kController, kProducer, kConsumer };

struct Worker {
    std::string name;
    Family *family;
    int index;          // within its family
    Role role;
    bool suspendable;   // a busy worker the suspender may hold
    uint32_t priority;  // normal policies only: 0..175
    std::string while_held; // what the suspender does while it holds this worker
    Beat beat;
    TOSHandle thread = nullptr;
};

class Family {
public:
    virtual ~Family() = default;
    virtual const char *name() const = 0;
    // The body of worker `w` of this family, until its phase ends.
    virtual void work(Worker &w) = 0;
    // Calls that never wait, made while one of the family's workers is held:
    // they must return, since a held thread holds no internal lock.
    virtual void probe(Random &random) = 0;
    // After every worker has ended: the family's accounting is exact.
    virtual void verify() = 0;
    virtual std::string summary() const = 0;
};

// A family whose object a victim of termination waits on while the
// family's own workers keep using it: its accounting must come out exact
// all the same.
class BusyWaitTarget {
public:
    virtual ~BusyWaitTarget() = default;
    virtual const char *busy_wait_name() const = 0;
    // Takes without time limit, accounting for every take, until cancelled.
    virtual void take_until_cancelled() = 0;
};

uint32_t run_worker(void *argument)
{
    Worker &w = *static_cast<Worker *>(argument);
    if (OSThread_GetCurrentHandle() != w.thread)
        fault("%s: OSThread_GetCurrentHandle is not the worker's handle", w.name.c_str());
    w.family->work(w);
    w.beat.rest();
    return kWorkerExitCode;
}

bool stop_for(const Worker &w)
{
    switch (w.role) {
    case Role::kController:
        return phase_reached(kStopControllers);
    case Role::kProducer:
        return phase_reached(kStopProducers);
    case Role::kConsumer:
        return phase_reached(kDrain);
    }
    return true;
}

// ---- message queue -------------------------------------------------------

class MessageQueueFamily : public Family, public BusyWaitTarget {
public:
    MessageQueueFamily()
    {
        if (OSMsgQueue_Initial(&queue_, kCapacity) != 0)
            fault("message queue: Initial failed");
    }
    ~MessageQueueFamily() override { OSMsgQueue_Release(&queue_); }
    const char *name() const override { return "message queue"; }

    void work(Worker &w) override
    {
        Random random(0x100 + w.index);
        if (w.role == Role::kProducer)
            produce(w, random);
        else
            consume(w, random);
    }

    void probe(Random &random) override
    {
        Payload p;
        if (OSMsgQueue_Peek(queue_, &p) == 0 && !intact(p))
            fault("message queue: Peek copied a corrupted message");
        if (random.one_in(2) && OSMsgQueue_Receive(queue_, &p, 0) == 0)
            book_.received(probe_reader_, p);
        if (OSMsgQueue_GetElementCount(queue_) > kCapacity)
            fault("message queue: more messages than its capacity");
    }

    void verify() override
    {
        Payload p;
        if (OSMsgQueue_Receive(queue_, &p, 0) == 0)
            fault("message queue: a message was left after the consumers drained it");
        book_.verify();
    }

    std::string summary() const override { return std::to_string(book_.total()) + " messages"; }

    const char *busy_wait_name() const override { return "OSMsgQueue_Receive on the busy message queue"; }
    void take_until_cancelled() override
    {
        Reader reader;
        for (;;) {
            Payload p;
            if (OSMsgQueue_Receive(queue_, &p, kForever) == 0)
                book_.received(reader, p);
        }
    }

private:
    static constexpr uint32_t kCapacity = 8;

    void produce(Worker &w, Random &random)
    {
        uint32_t seq = 0;
        while (!stop_for(w)) {
            w.beat.mark("OSMsgQueue_Send");
            const uint32_t flags = random.one_in(16) ? kUrgent : 0;
            const Payload p = payload_of(w.index, seq, flags);
            const int32_t rc = (flags & kUrgent) ? OSMsgQueue_SendUrgent(queue_, &p) : OSMsgQueue_Send(queue_, &p);
            if (rc == 0)
                book_.sent(w.index, seq++);
            else
                pause_us(random.below(50));
        }
    }

    void consume(Worker &w, Random &random)
    {
        Reader reader;
        for (;;) {
            w.beat.mark("OSMsgQueue_Receive");
            Payload p;
            if (OSMsgQueue_Receive(queue_, &p, random.one_in(4) ? 0 : 20) == 0) {
                book_.received(reader, p);
            } else if (stop_for(w)) {
                return;
            }
            if (random.one_in(64) && OSMsgQueue_Peek(queue_, &p) == 0 && !intact(p))
                fault("message queue: Peek copied a corrupted message");
        }
    }

    TOSHandle queue_ = nullptr;
    SequenceBook book_{"message queue"};
    Reader probe_reader_;
};

// ---- fixed-size element queue --------------------------------------------

class ElementQueueFamily : public Family, public BusyWaitTarget {
public:
    ElementQueueFamily()
    {
        TOSConstQueueParam param{};
        param.dwElementCount = kElements;
        param.dwElementSize = sizeof(Payload);
        param.dwAlignBits = 4;
        if (OSConstQueue_Initial(&queue_, &param) != 0)
            fault("element queue: Initial failed");
    }
    ~ElementQueueFamily() override { OSConstQueue_Release(&queue_); }
    const char *name() const override { return "element queue"; }

    void work(Worker &w) override
    {
        Random random(0x200 + w.index);
        if (w.role == Role::kProducer)
            produce(w, random);
        else
            consume(w, random);
    }

    void probe(Random &random) override
    {
        Payload p;
        if (OSConstQueue_PeekFilledElement(queue_, &p) == 0 && !intact(p))
            fault("element queue: Peek copied a corrupted element");
        if (random.one_in(2)) {
            if (void *element = OSConstQueue_GetElementFromFilledQueue(queue_, 0))
                take(probe_reader_, element);
        } else if (void *element = OSConstQueue_GetElementFromEmptyQueue(queue_, 0)) {
            OSConstQueue_PutElementToEmptyQueue(queue_, element);
        }
    }

    void verify() override
    {
        if (OSConstQueue_GetElementFromFilledQueue(queue_, 0) != nullptr)
            fault("element queue: an element was left after the consumers drained it");
        // Every element is free again, and no more than those.
        std::vector<void *> free_elements;
        while (void *element = OSConstQueue_GetElementFromEmptyQueue(queue_, 0))
            free_elements.push_back(element);
        if (free_elements.size() != kElements)
            fault("element queue: %zu free elements at the end, not %u", free_elements.size(), kElements);
        for (void *element : free_elements)
            OSConstQueue_PutElementToEmptyQueue(queue_, element);
        book_.verify();
    }

    std::string summary() const override { return std::to_string(book_.total()) + " elements"; }

    const char *busy_wait_name() const override
    {
        return "OSConstQueue_GetElementFromFilledQueue on the busy element queue";
    }
    void take_until_cancelled() override
    {
        Reader reader;
        for (;;)
            if (void *element = OSConstQueue_GetElementFromFilledQueue(queue_, kForever))
                take(reader, element);
    }

private:
    static constexpr uint32_t kElements = 8;

    void produce(Worker &w, Random &random)
    {
        uint32_t seq = 0;
        while (!stop_for(w)) {
            w.beat.mark("OSConstQueue_GetElementFromEmptyQueue");
            void *element = OSConstQueue_GetElementFromEmptyQueue(queue_, random.one_in(4) ? 0 : 20);
            if (element == nullptr)
                continue;
            if (reinterpret_cast<uintptr_t>(element) % 16 != 0)
                fault("element queue: element %p is not aligned to 16", element);
            const Payload p = payload_of(w.index, seq, 0);
            std::memcpy(element, &p, sizeof p);
            w.beat.mark("OSConstQueue_PutElementToFilledQueue");
            OSConstQueue_PutElementToFilledQueue(queue_, element);
            book_.sent(w.index, seq++);
        }
    }

    void consume(Worker &w, Random &random)
    {
        Reader reader;
        for (;;) {
            w.beat.mark("OSConstQueue_GetElementFromFilledQueue");
            void *element = OSConstQueue_GetElementFromFilledQueue(queue_, random.one_in(4) ? 0 : 20);
            if (element != nullptr)
                take(reader, element);
            else if (stop_for(w))
                return;
            Payload p;
            if (random.one_in(64) && OSConstQueue_PeekFilledElement(queue_, &p) == 0 && !intact(p))
                fault("element queue: Peek copied a corrupted element");
        }
    }

    // Poisoned on the way back: a stale reread shows as a corrupted payload.
    void take(Reader &reader, void *element)
    {
        Payload p;
        std::memcpy(&p, element, sizeof p);
        book_.received(reader, p);
        std::memset(element, 0xEE, sizeof p);
        OSConstQueue_PutElementToEmptyQueue(queue_, element);
    }

    TOSHandle queue_ = nullptr;
    SequenceBook book_{"element queue"};
    Reader probe_reader_;
};

// ---- variable-size element queue -----------------------------------------

class VarQueueFamily : public Family {
public:
    VarQueueFamily()
    {
        TOSVarQueueParam param{};
        param.dwBufferSize = 1024;
        param.dwElementCount = kElementCount;
        param.dwAlignBits = 2;
        if (OSVarQueue_Initial(&queue_, &param) != 0)
            fault("variable-size queue: Initial failed");
    }
    ~VarQueueFamily() override { OSVarQueue_Release(&queue_); }
    const char *name() const override { return "variable-size queue"; }

    void work(Worker &w) override
    {
        Random random(0x300 + w.index);
        if (w.role == Role::kProducer)
            produce(w, random);
        else
            consume(w, random);
    }

    void probe(Random &) override
    {
        // Larger than the buffer: looked at under the queue's lock and refused.
        if (OSVarQueue_GetElementFromEmptyQueue(queue_, 4096) != nullptr)
            fault("variable-size queue: an element larger than the buffer was placed");
        uint32_t size = 0;
        if (void *element = OSVarQueue_GetElementFromFilledQueue(queue_, &size))
            take(probe_reader_, element, size);
    }

    void verify() override
    {
        uint32_t size = 0;
        if (OSVarQueue_GetElementFromFilledQueue(queue_, &size) != nullptr)
            fault("variable-size queue: an element was left after the consumers drained it");
        if (OSVarQueue_GetFilledQueueCount(queue_) != 0 ||
            OSVarQueue_GetEmptyQueueCount(queue_) != static_cast<int32_t>(kElementCount))
            fault("variable-size queue: counts %d filled, %d empty at the end, not 0 and %u",
                  OSVarQueue_GetFilledQueueCount(queue_), OSVarQueue_GetEmptyQueueCount(queue_), kElementCount);
        book_.verify();
    }

    std::string summary() const override { return std::to_string(book_.total()) + " elements"; }

private:
    static constexpr uint32_t kElementCount = 16;

    static uint8_t pattern(const Payload &p, uint32_t i) { return static_cast<uint8_t>(p.seq * 7 + p.producer + i); }

    void produce(Worker &w, Random &random)
    {
        uint32_t seq = 0;
        while (!stop_for(w)) {
            w.beat.mark("OSVarQueue_GetElementFromEmptyQueue");
            const uint32_t size = sizeof(Payload) + random.below(64);
            auto *element = static_cast<uint8_t *>(OSVarQueue_GetElementFromEmptyQueue(queue_, size));
            if (element == nullptr) {
                pause_us(random.below(100));
                continue;
            }
            if (reinterpret_cast<uintptr_t>(element) % 4 != 0)
                fault("variable-size queue: element %p is not aligned to 4", static_cast<void *>(element));
            const Payload p = payload_of(w.index, seq, 0);
            std::memcpy(element, &p, sizeof p);
            for (uint32_t i = sizeof p; i < size; ++i)
                element[i] = pattern(p, i);
            w.beat.mark("OSVarQueue_PutElementToFilledQueue");
            if (OSVarQueue_PutElementToFilledQueue(queue_, element) != 0)
                fault("variable-size queue: filling an allocated element was refused");
            book_.sent(w.index, seq++);
        }
    }

    void consume(Worker &w, Random &random)
    {
        Reader reader;
        for (;;) {
            w.beat.mark("OSVarQueue_GetElementFromFilledQueue");
            uint32_t size = 0;
            if (void *element = OSVarQueue_GetElementFromFilledQueue(queue_, &size))
                take(reader, element, size);
            else if (stop_for(w))
                return;
            else
                pause_us(random.below(100));
        }
    }

    void take(Reader &reader, void *element, uint32_t size)
    {
        const auto *bytes = static_cast<const uint8_t *>(element);
        Payload p;
        std::memcpy(&p, bytes, sizeof p);
        if (book_.received(reader, p)) {
            if (size < sizeof p || size >= sizeof p + 64)
                fault("variable-size queue: producer %u's seq %u reads size %u", p.producer, p.seq, size);
            for (uint32_t i = sizeof p; i < size && i < sizeof p + 64; ++i)
                if (bytes[i] != pattern(p, i)) {
                    fault("variable-size queue: producer %u's seq %u corrupted at byte %u", p.producer, p.seq, i);
                    break;
                }
        }
        if (OSVarQueue_PutElementToEmptyQueue(queue_, element) != 0)
            fault("variable-size queue: giving back a taken element was refused");
    }

    TOSHandle queue_ = nullptr;
    SequenceBook book_{"variable-size queue"};
    Reader probe_reader_;
};

// ---- counting semaphore --------------------------------------------------

// The maximum is never reached, so no post is absorbed:
// units posted = units taken + units left.
class SemaphoreFamily : public Family, public BusyWaitTarget {
public:
    SemaphoreFamily()
    {
        if (OSSemaphore_Initial(&semaphore_, 0, 0x7FFFFFFF) != 0)
            fault("semaphore: Initial failed");
    }
    ~SemaphoreFamily() override { OSSemaphore_Release(&semaphore_); }
    const char *name() const override { return "semaphore"; }

    void work(Worker &w) override
    {
        Random random(0x400 + w.index);
        if (w.role == Role::kProducer)
            post(w, random);
        else
            take(w, random);
    }

    void probe(Random &) override
    {
        if (OSSemaphore_Get(semaphore_, 0) == 0) {
            taken_.fetch_add(1);
            posted_.fetch_add(1);
            OSSemaphore_Post(semaphore_);
        }
    }

    void verify() override
    {
        uint64_t left = 0;
        while (OSSemaphore_Get(semaphore_, 0) == 0)
            ++left;
        if (posted_.load() != taken_.load() + left)
            fault("semaphore: %llu units posted, %llu taken, %llu left",
                  static_cast<unsigned long long>(posted_.load()), static_cast<unsigned long long>(taken_.load()),
                  static_cast<unsigned long long>(left));
    }

    std::string summary() const override { return std::to_string(posted_.load()) + " units"; }

    const char *busy_wait_name() const override { return "OSSemaphore_Get on the busy semaphore"; }
    void take_until_cancelled() override
    {
        for (;;)
            if (OSSemaphore_Get(semaphore_, kForever) == 0)
                taken_.fetch_add(1);
    }

private:
    // In bursts with pauses, so that takers find it empty and wait.
    void post(Worker &w, Random &random)
    {
        while (!stop_for(w)) {
            w.beat.mark("OSSemaphore_Post");
            for (uint32_t burst = 1 + random.below(4); burst > 0; --burst) {
                posted_.fetch_add(1);
                OSSemaphore_Post(semaphore_);
            }
            pause_us(random.below(200));
        }
    }

    void take(Worker &w, Random &random)
    {
        for (;;) {
            w.beat.mark("OSSemaphore_Get");
            if (OSSemaphore_Get(semaphore_, random.one_in(4) ? 0 : 10) == 0)
                taken_.fetch_add(1);
            else if (stop_for(w))
                return;
        }
    }

    TOSHandle semaphore_ = nullptr;
    std::atomic<uint64_t> posted_{0};
    std::atomic<uint64_t> taken_{0};
};

// ---- event ---------------------------------------------------------------

// One token passes between two events, each waited for by two workers:
// whoever takes it from one event sets the other. A set event never sees
// a second set, so no set is lost: per event, sets = takes + left set, and
// exactly one token is left at the end (set, or kept by a worker that stopped).
class EventFamily : public Family, public BusyWaitTarget {
public:
    EventFamily()
    {
        for (int i = 0; i < 2; ++i)
            if (OSEvent_Initial(&events_[i], i == 0) != 0)
                fault("event: Initial failed");
        sets_[0] = 1;
    }
    ~EventFamily() override
    {
        for (TOSHandle &event : events_)
            OSEvent_Release(&event);
    }
    const char *name() const override { return "event"; }

    void work(Worker &w) override
    {
        Random random(0x500 + w.index);
        const int mine = w.index % 2, other = 1 - mine;
        for (;;) {
            if (stop_for(w))
                return;
            w.beat.mark("OSEvent_WaitFor");
            if (OSEvent_WaitFor(events_[mine], random.one_in(4) ? 0 : 10) != 0)
                continue;
            takes_[mine].fetch_add(1);
            if (stop_for(w)) {
                kept_.fetch_add(1);
                return;
            }
            pause_us(random.below(20));
            sets_[other].fetch_add(1);
            w.beat.mark("OSEvent_Set");
            OSEvent_Set(events_[other]);
        }
    }

    void probe(Random &random) override
    {
        const int i = random.below(2);
        if (OSEvent_Reset(events_[i]) == 0) {
            takes_[i].fetch_add(1);
            sets_[i].fetch_add(1);
            OSEvent_Set(events_[i]);
        }
    }

    void verify() override
    {
        uint64_t tokens = kept_.load();
        for (int i = 0; i < 2; ++i) {
            const uint64_t left = OSEvent_Reset(events_[i]) == 0 ? 1 : 0;
            tokens += left;
            if (sets_[i].load() != takes_[i].load() + left)
                fault("event %d: set %llu times, taken %llu times, %llu left set", i,
                      static_cast<unsigned long long>(sets_[i].load()),
                      static_cast<unsigned long long>(takes_[i].load()), static_cast<unsigned long long>(left));
        }
        if (tokens != 1)
            fault("event: %llu tokens at the end, not 1 (%s)", static_cast<unsigned long long>(tokens),
                  tokens == 0 ? "a set was lost" : "one set let more than one waiter through");
    }

    std::string summary() const override
    {
        return std::to_string(takes_[0].load() + takes_[1].load()) + " token passes";
    }

    // Passes the token on without a cancellation point between take and set.
    const char *busy_wait_name() const override { return "OSEvent_WaitFor on the busy event"; }
    void take_until_cancelled() override
    {
        for (;;) {
            if (OSEvent_WaitFor(events_[0], kForever) != 0)
                continue;
            takes_[0].fetch_add(1);
            sets_[1].fetch_add(1);
            OSEvent_Set(events_[1]);
        }
    }

private:
    std::array<TOSHandle, 2> events_{};
    std::array<std::atomic<uint64_t>, 2> sets_{};
    std::array<std::atomic<uint64_t>, 2> takes_{};
    std::atomic<uint64_t> kept_{0};
};

// ---- critical section and aligned memory ---------------------------------

class LockAndMemoryFamily : public Family {
public:
    LockAndMemoryFamily()
    {
        if (OSCriticalSection_Initial(&lock_) != 0)
            fault("critical section: Initial failed");
    }
    ~LockAndMemoryFamily() override { OSCriticalSection_Release(&lock_); }
    const char *name() const override { return "critical section and memory"; }

    void work(Worker &w) override
    {
        Random random(0x600 + w.index);
        while (!stop_for(w)) {
            w.beat.mark("OSCriticalSection_Enter");
            count_under_lock(random);
            w.beat.mark("OSMem_Initial");
            use_a_block(random);
        }
    }

    // The application's own lock: a held worker may keep it, so only TryEnter.
    void probe(Random &) override
    {
        if (OSCriticalSection_TryEnter(lock_) == 1) {
            ++counter_;
            added_.fetch_add(1);
            OSCriticalSection_Leave(lock_);
        }
    }

    void verify() override
    {
        if (counter_ != added_.load())
            fault("critical section: counter %llu under the lock, %llu increments made",
                  static_cast<unsigned long long>(counter_), static_cast<unsigned long long>(added_.load()));
    }

    std::string summary() const override
    {
        return std::to_string(added_.load()) + " locked increments, " + std::to_string(blocks_.load()) + " blocks";
    }

private:
    // Entered twice (it is recursive), or tried; the plain counter is only
    // consistent if the lock excludes.
    void count_under_lock(Random &random)
    {
        if (random.one_in(4)) {
            if (OSCriticalSection_TryEnter(lock_) != 1)
                return;
        } else if (OSCriticalSection_Enter(lock_) != 0 || OSCriticalSection_Enter(lock_) != 0) {
            fault("critical section: Enter failed");
            return;
        } else {
            OSCriticalSection_Leave(lock_);
        }
        const uint64_t before = counter_;
        pause_us(random.one_in(8) ? 0 : 1);
        counter_ = before + 1;
        added_.fetch_add(1);
        if (OSCriticalSection_Leave(lock_) != 0)
            fault("critical section: Leave by the holder failed");
    }

    void use_a_block(Random &random)
    {
        const uint32_t size = random.below(2048), bits = random.below(13);
        void *raw = nullptr, *aligned = nullptr;
        if (OSMem_Initial(&raw, &aligned, size, bits) != 0) {
            fault("memory: OSMem_Initial of %u bytes at 2^%u failed", size, bits);
            return;
        }
        const uintptr_t at = reinterpret_cast<uintptr_t>(aligned), from = reinterpret_cast<uintptr_t>(raw);
        if (at % (uintptr_t{1} << bits) != 0 || at < from || at - from >= (uintptr_t{1} << bits))
            fault("memory: block %p aligned to %p for 2^%u", raw, aligned, bits);
        std::memset(aligned, 0x5A, size + 1);
        OSMem_Release(&raw);
        if (raw != nullptr)
            fault("memory: OSMem_Release left the pointer set");
        blocks_.fetch_add(1);
    }

    TOSHandle lock_ = nullptr;
    uint64_t counter_ = 0; // under lock_
    std::atomic<uint64_t> added_{0};
    std::atomic<uint64_t> blocks_{0};
};

// ---- time conversions ----------------------------------------------------

constexpr uint32_t kLastRecordTimer = 4291747199;  // 2105-12-31 23:59:59

// Days since 1970-01-01 of a proleptic Gregorian date; the day may run past
// its month.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day)
{
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468 + day - 1;
}

TOSDateTime civil_from_timer(uint32_t timer)
{
    const int64_t days = timer / 86400, seconds = timer % 86400;
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2);
    TOSDateTime dt{};
    dt.wYear = static_cast<uint16_t>(year);
    dt.wMonth = static_cast<uint16_t>(month);
    dt.wMonthDay = static_cast<uint16_t>(day);
    dt.wWeekDay = static_cast<uint16_t>((days + 4) % 7);
    dt.wHour = static_cast<uint16_t>(seconds / 3600);
    dt.wMinute = static_cast<uint16_t>(seconds / 60 % 60);
    dt.wSecond = static_cast<uint16_t>(seconds % 60);
    return dt;
}

bool same_record(const TOSDateTime &a, const TOSDateTime &b)
{
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wMonthDay == b.wMonthDay && a.wWeekDay == b.wWeekDay &&
           a.wHour == b.wHour && a.wMinute == b.wMinute && a.wSecond == b.wSecond;
}

class TimeFamily : public Family {
public:
    const char *name() const override { return "time"; }

    void work(Worker &w) override
    {
        Random random(0x700 + w.index);
        while (!stop_for(w)) {
            w.beat.mark("OSTime_TimerToDateTime");
            timer_round_trip(random.next());
            w.beat.mark("OSTime_DateTimeToTimer");
            record_round_trip(random);
            if (random.one_in(64)) {
                w.beat.mark("OSTime_GetTimer");
                read_clock();
            }
            if (random.one_in(1024)) {
                w.beat.mark("OSTime_SetTimeZone");
                set_and_read_zone(random);
                zones_.fetch_add(1);
            }
            conversions_.fetch_add(1);
        }
    }

    // The clock reading takes the zone lock once a second, the zone reading every time.
    void probe(Random &) override
    {
        read_clock();
        (void)OSTime_GetTimeZone();
    }
    void verify() override {}
    std::string summary() const override
    {
        return std::to_string(conversions_.load()) + " conversion pairs, " + std::to_string(zones_.load()) +
               " zones set";
    }

private:
    static void timer_round_trip(uint32_t timer)
    {
        TOSDateTime dt;
        OSTime_TimerToDateTime(timer, &dt);
        const TOSDateTime expected = civil_from_timer(timer);
        if (!same_record(dt, expected)) {
            fault("time: %u converts to %u-%u-%u (weekday %u) %u:%u:%u", timer, dt.wYear, dt.wMonth, dt.wMonthDay,
                  dt.wWeekDay, dt.wHour, dt.wMinute, dt.wSecond);
            return;
        }
        const uint32_t back = OSTime_DateTimeToTimer(&dt);
        if (timer <= kLastRecordTimer) {
            if (back != timer)
                fault("time: %u converts back to %u", timer, back);
        } else if (dt.wYear != 2105 || back != expected_timer(2105, dt.wMonth, dt.wMonthDay, dt)) {
            fault("time: %u (after 2105) converts back to %u with year %u, not clamped to 2105", timer, back,
                  dt.wYear);
        }
    }

    // A record with any year, and any day up to 31 in any month.
    static void record_round_trip(Random &random)
    {
        TOSDateTime dt{};
        dt.wYear = static_cast<uint16_t>(1960 + random.below(156));
        dt.wMonth = static_cast<uint16_t>(1 + random.below(12));
        dt.wMonthDay = static_cast<uint16_t>(1 + random.below(31));
        dt.wWeekDay = static_cast<uint16_t>(random.below(7));
        dt.wHour = static_cast<uint16_t>(random.below(24));
        dt.wMinute = static_cast<uint16_t>(random.below(60));
        dt.wSecond = static_cast<uint16_t>(random.below(60));
        const uint16_t clamped = dt.wYear < 1970 ? 1970 : dt.wYear > 2105 ? 2105 : dt.wYear;
        const uint32_t expected = expected_timer(clamped, dt.wMonth, dt.wMonthDay, dt);
        const TOSDateTime given = dt;
        const uint32_t timer = OSTime_DateTimeToTimer(&dt);
        if (timer != expected || dt.wYear != clamped)
            fault("time: %u-%u-%u %u:%u:%u converts to %u with year %u stored, not %u and %u", given.wYear,
                  given.wMonth, given.wMonthDay, given.wHour, given.wMinute, given.wSecond, timer, dt.wYear,
                  expected, clamped);
    }

    static uint32_t expected_timer(uint16_t year, uint16_t month, uint16_t day, const TOSDateTime &dt)
    {
        return static_cast<uint32_t>(days_from_civil(year, month, day) * 86400 + dt.wHour * 3600 + dt.wMinute * 60 +
                                     dt.wSecond);
    }

    // Quarter hours only: the C library keeps every TZ text it was ever given.
    static void set_and_read_zone(Random &random)
    {
        const int32_t offset = (static_cast<int32_t>(random.below(191)) - 95) * 900;
        if (OSTime_SetTimeZone(offset) != 0)
            fault("time: SetTimeZone(%d) refused", offset);
        else if (OSTime_GetTimeZone() != offset)
            fault("time: GetTimeZone gives %d after SetTimeZone(%d)", OSTime_GetTimeZone(), offset);
    }

    static void read_clock()
    {
        uint32_t timer = 0, fraction = 0;
        OSTime_GetTimer(&timer, &fraction);
        if (fraction > 976)
            fault("time: clock fraction %u above 976", fraction);
    }

    std::atomic<uint64_t> conversions_{0};
    std::atomic<uint64_t> zones_{0};
};

// ---- thread start/end churn ----------------------------------------------

// Short-lived threads on a few records, each started again as soon as it
// has ended; some are suspended and resumed right after their start. Every
// successful Start runs the entry exactly once.
class ChurnFamily : public Family {
public:
    ChurnFamily()
    {
        for (Slot &slot : slots_) {
            TOSThreadParam param{};
            param.pArgument = &slot;
            param.dwPriority = static_cast<uint32_t>(&slot - slots_.data()) * 50;
            param.pfnEntry = run_once;
            if (OSThread_Initial(&slot.thread, &param) != 0)
                fault("churn: OSThread_Initial failed");
        }
    }
    ~ChurnFamily() override
    {
        for (Slot &slot : slots_)
            OSThread_Release(&slot.thread);
    }
    const char *name() const override { return "thread churn"; }

    void work(Worker &w) override
    {
        Random random(0x800 + w.index);
        for (uint64_t round = 0; !stop_for(w); ++round) {
            Slot &slot = slots_[random.below(kSlots)];
            w.beat.mark("OSThread_Start");
            if (!start_counted(slot.thread)) {
                pause_us(random.below(200));
                continue;
            }
            starts_.fetch_add(1);
            // Some thousand starts a second: more only measures how the
            // sanitizers' per-thread bookkeeping grows.
            pause_us(random.below(1000));
            if (random.one_in(8))
                hold_briefly(w, slot, random);
            if (round % 32 == 0)
                wait_for_end(w, slot);
        }
        for (Slot &slot : slots_)
            wait_for_end(w, slot);
    }

    void probe(Random &) override {}

    void verify() override
    {
        uint64_t runs = 0;
        for (const Slot &slot : slots_)
            runs += slot.runs.load();
        if (runs != starts_.load())
            fault("churn: %llu successful starts ran the entry %llu times",
                  static_cast<unsigned long long>(starts_.load()), static_cast<unsigned long long>(runs));
    }

    std::string summary() const override { return std::to_string(starts_.load()) + " thread starts"; }

private:
    static constexpr size_t kSlots = 4;

    struct Slot {
        TOSHandle thread = nullptr;
        std::atomic<uint32_t> runs{0};
    };

    static uint32_t run_once(void *argument)
    {
        Slot &slot = *static_cast<Slot *>(argument);
        if (OSThread_GetCurrentHandle() != slot.thread)
            fault("churn: OSThread_GetCurrentHandle is not the record's handle");
        TOSDateTime dt;
        OSTime_TimerToDateTime(slot.runs.load(), &dt);
        return slot.runs.fetch_add(1) + 1;
    }

    // A suspension may land before the thread is ready or after it ended.
    static void hold_briefly(Worker &w, Slot &slot, Random &random)
    {
        w.beat.mark("OSThread_Suspend of a starting thread");
        const int32_t rc = OSThread_Suspend(slot.thread);
        if (rc != 0 && rc != -1)
            fault("churn: Suspend of a starting thread gave %d", rc);
        pause_us(random.below(500));
        w.beat.mark("OSThread_Resume of a starting thread");
        (void)OSThread_Resume(slot.thread);
    }

    // The exit code, where WaitFor writes it, is the number of the last run.
    static void wait_for_end(Worker &w, Slot &slot)
    {
        w.beat.mark("OSThread_WaitFor of a churn thread");
        uint32_t code = kUnwritten;
        if (OSThread_WaitFor(slot.thread, kEndWaitMs, &code) != 0)
            fault("churn: a short-lived thread did not end within %u ms", kEndWaitMs);
        else if (code != kUnwritten && code != slot.runs.load())
            fault("churn: exit code %u after run %u", code, slot.runs.load());
    }

    std::array<Slot, kSlots> slots_;
    std::atomic<uint64_t> starts_{0};
};

// ---- termination of waiting workers --------------------------------------

// Every other round a victim blocks in one library wait on an object of its
// own; it is terminated there, and the object must then work as if the wait
// had timed out: one post, send or put is taken exactly once, and nothing
// more is there. In the rounds between, the victim takes without limit from
// a busy family's object beside that family's workers, and is terminated
// wherever it is: the family's exact accounting shows any take lost to it.
class TerminationFamily : public Family {
public:
    explicit TerminationFamily(std::vector<BusyWaitTarget *> busy) : busy_(std::move(busy))
    {
        bool built = OSSemaphore_Initial(&semaphore_, 0, 1000) == 0 && OSEvent_Initial(&event_, 0) == 0 &&
                     OSMsgQueue_Initial(&messages_, 4) == 0;
        TOSConstQueueParam param{};
        param.dwElementCount = 2;
        param.dwElementSize = sizeof(Payload);
        built = built && OSConstQueue_Initial(&filled_, &param) == 0;
        param.dwElementCount = 1;
        built = built && OSConstQueue_Initial(&exhausted_, &param) == 0;
        // Its one element stays with the soak, so a take from its free ring waits.
        held_ = built ? OSConstQueue_GetElementFromEmptyQueue(exhausted_, 0) : nullptr;
        TOSThreadParam victim{};
        victim.pArgument = this;
        victim.pfnEntry = run_victim;
        if (!built || held_ == nullptr || OSThread_Initial(&victim_, &victim) != 0)
            fault("termination: setting up the waited-on objects failed");
    }
    ~TerminationFamily() override
    {
        OSThread_Release(&victim_);
        OSConstQueue_Release(&exhausted_);
        OSConstQueue_Release(&filled_);
        OSMsgQueue_Release(&messages_);
        OSEvent_Release(&event_);
        OSSemaphore_Release(&semaphore_);
    }
    const char *name() const override { return "termination of waiters"; }

    // From a random first wait, so that short runs differ in what they cover.
    void work(Worker &w) override
    {
        Random random(0xA00 + w.index);
        for (uint32_t round = random.below(2 * kWaits); !stop_for(w); ++round) {
            busy_target_ = round % 2 == 0 ? nullptr : busy_[round / 2 % busy_.size()];
            if (busy_target_ != nullptr) {
                terminate_a_busy_taker(w);
                continue;
            }
            wait_ = static_cast<Wait>(round / 2 % kWaits);
            timeout_ = round / (2 * kWaits) % 2 == 0 ? kForever : 600000;
            terminate_a_waiter(w);
        }
    }

    void probe(Random &) override {}
    void verify() override {}
    std::string summary() const override
    {
        return std::to_string(rounds_.load()) + " waiters on idle objects and " + std::to_string(busy_rounds_.load()) +
               " takers from busy ones terminated";
    }

private:
    enum Wait { kSemaphore, kEvent, kReceive, kFilledTake, kFreeTake, kWaits };

    static const char *wait_name(Wait wait)
    {
        static const char *const names[] = {"OSSemaphore_Get", "OSEvent_WaitFor", "OSMsgQueue_Receive",
                                            "OSConstQueue_GetElementFromFilledQueue",
                                            "OSConstQueue_GetElementFromEmptyQueue"};
        return names[wait];
    }

    static uint32_t run_victim(void *argument)
    {
        auto &self = *static_cast<TerminationFamily *>(argument);
        self.waiting_.store(true);
        if (self.busy_target_ != nullptr)
            self.busy_target_->take_until_cancelled();
        if (self.block())
            fault("termination: %s returned a unit that nobody posted", wait_name(self.wait_));
        return 0;
    }

    // True when the wait, which nothing should end but the cancel, got something.
    bool block()
    {
        Payload p;
        switch (wait_) {
        case kSemaphore:
            return OSSemaphore_Get(semaphore_, timeout_) == 0;
        case kEvent:
            return OSEvent_WaitFor(event_, timeout_) == 0;
        case kReceive:
            return OSMsgQueue_Receive(messages_, &p, timeout_) == 0;
        case kFilledTake:
            return OSConstQueue_GetElementFromFilledQueue(filled_, timeout_) != nullptr;
        case kFreeTake:
            return OSConstQueue_GetElementFromEmptyQueue(exhausted_, timeout_) != nullptr;
        case kWaits:
            break;
        }
        return false;
    }

    // False when the victim did not start or end as it should.
    bool start_and_terminate_victim(Worker &w, const char *what)
    {
        waiting_.store(false);
        w.beat.mark("OSThread_Start of a victim");
        if (!start_counted(victim_)) {
            fault("termination: the victim's record could not start again");
            return false;
        }
        while (!waiting_.load())
            usleep(1000);
        // Long enough to be inside the wait, nearly always.
        usleep(20 * 1000);
        w.beat.mark("OSThread_Terminate of a waiting victim");
        if (OSThread_Terminate(victim_) != 0)
            fault("termination: Terminate of a victim in %s failed", what);
        w.beat.mark("OSThread_WaitFor of a terminated victim");
        if (OSThread_WaitFor(victim_, kEndWaitMs, nullptr) != 0) {
            fault("termination: a victim cancelled in %s still runs after %u ms", what, kEndWaitMs);
            return false;
        }
        return true;
    }

    void terminate_a_waiter(Worker &w)
    {
        if (!start_and_terminate_victim(w, wait_name(wait_)))
            return;
        w.beat.mark(after_name(wait_));
        check_object_after_cancel();
        rounds_.fetch_add(1);
    }

    void terminate_a_busy_taker(Worker &w)
    {
        if (start_and_terminate_victim(w, busy_target_->busy_wait_name()))
            busy_rounds_.fetch_add(1);
    }

    static const char *after_name(Wait wait)
    {
        static const char *const names[] = {
            "semaphore after its waiter was terminated", "event after its waiter was terminated",
            "message queue after its receiver was terminated",
            "element queue after its consumer was terminated",
            "element queue after its producer was terminated"};
        return names[wait];
    }

    void check_object_after_cancel()
    {
        bool once = false, more = true;
        switch (wait_) {
        case kSemaphore:
            OSSemaphore_Post(semaphore_);
            once = OSSemaphore_Get(semaphore_, 5000) == 0;
            more = OSSemaphore_Get(semaphore_, 0) == 0;
            break;
        case kEvent:
            OSEvent_Set(event_);
            once = OSEvent_WaitFor(event_, 5000) == 0;
            more = OSEvent_Reset(event_) == 0;
            break;
        case kReceive:
            once = receive_once();
            more = OSMsgQueue_GetElementCount(messages_) != 0;
            break;
        case kFilledTake:
            once = take_filled_once();
            more = OSConstQueue_GetElementFromFilledQueue(filled_, 0) != nullptr;
            break;
        case kFreeTake:
            OSConstQueue_PutElementToEmptyQueue(exhausted_, held_);
            held_ = OSConstQueue_GetElementFromEmptyQueue(exhausted_, 5000);
            once = held_ != nullptr;
            more = OSConstQueue_GetElementFromEmptyQueue(exhausted_, 0) != nullptr;
            break;
        case kWaits:
            break;
        }
        if (!once || more)
            fault("termination: after a waiter in %s was terminated, one post was %s", wait_name(wait_),
                  !once ? "not taken" : "taken more than once");
    }

    bool receive_once()
    {
        const Payload sent = payload_of(0, rounds_.load(), 0);
        Payload got{};
        return OSMsgQueue_Send(messages_, &sent) == 0 && OSMsgQueue_Receive(messages_, &got, 5000) == 0 &&
               std::memcmp(&sent, &got, sizeof sent) == 0;
    }

    bool take_filled_once()
    {
        void *element = OSConstQueue_GetElementFromEmptyQueue(filled_, 0);
        if (element == nullptr)
            return false;
        OSConstQueue_PutElementToFilledQueue(filled_, element);
        void *taken = OSConstQueue_GetElementFromFilledQueue(filled_, 5000);
        if (taken != nullptr)
            OSConstQueue_PutElementToEmptyQueue(filled_, taken);
        return taken == element;
    }

    TOSHandle semaphore_ = nullptr, event_ = nullptr, messages_ = nullptr, filled_ = nullptr, exhausted_ = nullptr;
    void *held_ = nullptr;
    TOSHandle victim_ = nullptr;
    const std::vector<BusyWaitTarget *> busy_;
    // Written by the controller before each Start, read by that run's victim.
    BusyWaitTarget *busy_target_ = nullptr;
    Wait wait_ = kSemaphore;
    uint32_t timeout_ = kForever;
    std::atomic<bool> waiting_{false};
    std::atomic<uint64_t> rounds_{0};
    std::atomic<uint64_t> busy_rounds_{0};
};

// ---- suspension of busy workers ------------------------------------------

// Holds one busy worker (sometimes twice over, or two at once) at random
// moments; while it is held, its family's calls that never wait must
// return, since a held thread holds no lock internal to a library object.
class SuspensionFamily : public Family {
public:
    explicit SuspensionFamily(const std::vector<std::unique_ptr<Worker>> &workers) : workers_(workers) {}
    const char *name() const override { return "suspension"; }

    void work(Worker &w) override
    {
        Random random(0x900 + w.index);
        std::vector<Worker *> busy;
        for (const auto &worker : workers_)
            if (worker->suspendable)
                busy.push_back(worker.get());
        while (!stop_for(w)) {
            Worker &first = *busy[random.below(busy.size())];
            Worker &second = *busy[random.below(busy.size())];
            const bool both = &first != &second && random.one_in(4);
            hold(w, first, random);
            if (both)
                hold(w, second, random);
            pause_us(random.below(1000));
            probe_while_held(w, first, random);
            if (both)
                probe_while_held(w, second, random);
            w.beat.mark("OSThread_Resume");
            release(first);
            if (both)
                release(second);
            if (random.one_in(16))
                reprioritise(first, random);
            pause_us(random.below(2000));
        }
    }

    void probe(Random &) override {}
    void verify() override {}
    std::string summary() const override
    {
        return std::to_string(holds_.load()) + " suspensions, " + std::to_string(unanswered_.load()) +
               " unanswered under ThreadSanitizer";
    }

private:
    void hold(Worker &w, Worker &target, Random &random)
    {
        w.beat.mark("OSThread_Suspend");
        int32_t rc = OSThread_Suspend(target.thread);
        if (rc == 0 && random.one_in(4))
            rc = OSThread_Suspend(target.thread);
        // ThreadSanitizer delivers a signal to a thread asleep in a system
        // call it does not know (the library's futex waits) only once the
        // call returns, so there a Suspend may go unanswered in time.
        if (rc == ETIMEDOUT && vxtest::kThreadSanitizer) {
            unanswered_.fetch_add(1);
            return;
        }
        if (rc != 0)
            fault("suspension: Suspend of busy worker %s gave %d", target.name.c_str(), rc);
        holds_.fetch_add(1);
    }

    static void probe_while_held(Worker &w, Worker &target, Random &random)
    {
        w.beat.mark(target.while_held.c_str());
        target.family->probe(random);
    }

    static void release(Worker &target)
    {
        const int32_t rc = OSThread_Resume(target.thread);
        if (rc != 0)
            fault("suspension: Resume of busy worker %s gave %d", target.name.c_str(), rc);
    }

    static void reprioritise(Worker &target, Random &random)
    {
        const uint32_t priority = random.below(176);
        OSThread_SetPriority(target.thread, priority);
        if (OSThread_GetPriority(target.thread) != priority)
            fault("suspension: %s reads priority %u after it was set to %u", target.name.c_str(),
                  OSThread_GetPriority(target.thread), priority);
    }

    const std::vector<std::unique_ptr<Worker>> &workers_;
    std::atomic<uint64_t> holds_{0};
    std::atomic<uint64_t> unanswered_{0};
};

// ---- the run -------------------------------------------------------------

bool terminate_waiters()
{
    return env_int("VANTRIX_SOAK_TERMINATE_WAITERS", 1) != 0;
}

class Soak {
public:
    Soak()
    {
        auto *messages = adopt(new MessageQueueFamily);
        auto *elements = adopt(new ElementQueueFamily);
        auto *pieces = adopt(new VarQueueFamily);
        auto *units = adopt(new SemaphoreFamily);
        auto *tokens = adopt(new EventFamily);
        for (Family *family : std::initializer_list<Family *>{messages, elements, pieces, units})
            add_two_and_two(family);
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
        const int64_t start = now_ms(), end = start + int64_t{seconds} * 1000;
        sleep_until(start + std::min<int64_t>(seconds * 250, 2000));
        const Resources warm = read_resources();
        const uint64_t starts_when_warm = g_thread_starts.load();
        report_resources("warmed up", warm);
        sleep_until(end);
        const Resources last = read_resources();
        report_resources("last moment of the run", last);
        check_running_growth(warm, last, g_thread_starts.load() - starts_when_warm);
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
        static const char *const roles[] = {"controller", "producer", "consumer"};
        worker->name = std::string(family->name()) + " " + roles[static_cast<int>(role)] + " " + std::to_string(index);
        worker->family = family;
        worker->while_held = std::string("calls that never wait on the ") + family->name() + " while " +
                             worker->name + " is held";
        worker->index = index;
        worker->role = role;
        worker->suspendable = suspendable;
        worker->priority = static_cast<uint32_t>(workers_.size() * 37 % 176);
        TOSThreadParam param{};
        param.pArgument = worker.get();
        param.dwPriority = worker->priority;
        param.pfnEntry = run_worker;
        if (OSThread_Initial(&worker->thread, &param) != 0)
            fault("%s: OSThread_Initial failed", worker->name.c_str());
        workers_.push_back(std::move(worker));
    }

    void stop(Phase phase, Role role)
    {
        g_phase.store(phase, std::memory_order_release);
        for (auto &worker : workers_) {
            if (worker->role != role)
                continue;
            main_beat_.mark("OSThread_WaitFor of a worker told to stop");
            uint32_t code = kUnwritten;
            if (OSThread_WaitFor(worker->thread, kEndWaitMs, &code) != 0)
                fault("%s: still running %u ms after it was told to stop, for %lld ms in: %s", worker->name.c_str(),
                      kEndWaitMs, static_cast<long long>(now_ms() - worker->beat.since_ms.load()),
                      worker->beat.doing.load() ? worker->beat.doing.load() : "its own code");
            else if (code != kUnwritten && code != kWorkerExitCode)
                fault("%s: exit code %u, not %u", worker->name.c_str(), code, kWorkerExitCode);
        }
    }

    std::vector<std::unique_ptr<Family>> families_;
    std::vector<std::unique_ptr<Worker>> workers_;
    Beat main_beat_;
};

// The library prints a line per thread start; the soak's own report goes to
// the original standard output.
void divert_standard_output()
{
    fflush(stdout);
    g_report_fd = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
}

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
        Soak soak;
        Watchdog watchdog(soak.watched());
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
    VX_EXPECT_FINISHES_WITHIN(seconds + kWindDownSeconds, soak(seconds));
}

} // namespace
