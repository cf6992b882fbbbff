// 16-byte messages: a send and a receive on one thread, and the throughput
// of N producers to N consumers with blocking receives, for the library's
// message queue, a condition-variable ring, moodycamel's queue, POSIX mq,
// and the bounded peers (TBB, boost with a sem_t, a sequence-numbered ring).
// Each threaded row first makes one untimed pass that checks every message
// arrives exactly once.
#include "alloc_counter.h"
#include "bench_support.h"
#include "queue_peers.h"

#include <vantrix.h>

#include <fcntl.h>
#include <mqueue.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

struct Message {
    uint64_t sequence;
    uint64_t stop;
};
static_assert(sizeof(Message) == 16, "the library's messages are 16 bytes");

constexpr uint32_t kCapacity = 1024;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr uint64_t kMessagesPerRun = 100000;

class LibraryQueue {
public:
    LibraryQueue() { OSMsgQueue_Initial(&handle_, kCapacity); }
    ~LibraryQueue() { OSMsgQueue_Release(&handle_); }
    const char *error() const { return handle_ ? nullptr : "OSMsgQueue_Initial failed"; }
    // Sends never wait in the library: a producer that finds the queue full
    // gives up the processor and tries again, as its users do.
    void send(const Message &message)
    {
        while (OSMsgQueue_Send(handle_, &message) != 0)
            sched_yield();
    }
    void receive(Message &message) { OSMsgQueue_Receive(handle_, &message, kWaitForever); }

private:
    TOSHandle handle_ = nullptr;
};

class RingQueue {
public:
    const char *error() const { return nullptr; }
    void send(const Message &message) { ring_.push(message); }
    void receive(Message &message) { ring_.pop(message); }

private:
    bench::CondvarRing<Message> ring_{kCapacity};
};

// A peer of queue_peers.h, with the library's capacity.
template <typename Peer>
class PeerQueue {
public:
    const char *error() const { return nullptr; }
    void send(const Message &message) { peer_.push(message); }
    void receive(Message &message) { peer_.pop(message); }

private:
    Peer peer_{kCapacity};
};

#if VANTRIX_BENCH_HAVE_MOODYCAMEL
class MoodycamelQueue {
public:
    const char *error() const { return nullptr; }
    void send(const Message &message) { queue_.enqueue(message); }
    void receive(Message &message) { queue_.wait_dequeue(message); }

private:
    moodycamel::BlockingConcurrentQueue<Message> queue_{kCapacity};
};
#endif

// The kernel caps an unprivileged queue at fs/mqueue/msg_max messages; ask
// for the library's capacity first and fall back to that cap.
long mq_message_cap()
{
    long cap = 10;
    std::ifstream("/proc/sys/fs/mqueue/msg_max") >> cap;
    return cap;
}

class PosixQueue {
public:
    PosixQueue()
    {
        static std::atomic<unsigned> serial{0};
        char name[64];
        std::snprintf(name, sizeof name, "/vantrix-bench-%d-%u", static_cast<int>(getpid()),
                      serial.fetch_add(1));
        for (long capacity : {static_cast<long>(kCapacity), mq_message_cap()}) {
            mq_attr attributes{};
            attributes.mq_maxmsg = capacity;
            attributes.mq_msgsize = sizeof(Message);
            queue_ = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, &attributes);
            if (queue_ != static_cast<mqd_t>(-1)) {
                capacity_ = capacity;
                break;
            }
        }
        if (queue_ != static_cast<mqd_t>(-1))
            mq_unlink(name);
    }
    ~PosixQueue()
    {
        if (queue_ != static_cast<mqd_t>(-1))
            mq_close(queue_);
    }
    const char *error() const
    {
        return queue_ == static_cast<mqd_t>(-1) ? "mq_open refused: POSIX message queues unavailable"
                                                : nullptr;
    }
    long capacity() const { return capacity_; }
    void send(const Message &message)
    {
        while (mq_send(queue_, reinterpret_cast<const char *>(&message), sizeof message, 0) != 0) {
        }
    }
    void receive(Message &message)
    {
        while (mq_receive(queue_, reinterpret_cast<char *>(&message), sizeof message, nullptr) !=
               static_cast<ssize_t>(sizeof message)) {
        }
    }

private:
    mqd_t queue_ = static_cast<mqd_t>(-1);
    long capacity_ = 0;
};

template <typename Queue>
void label_capacity(benchmark::State &, const Queue &)
{
}

void label_capacity(benchmark::State &state, const PosixQueue &queue)
{
    if (queue.capacity() != kCapacity)
        state.SetLabel("capacity " + std::to_string(queue.capacity()));
}

template <typename Queue>
void send_receive(benchmark::State &state)
{
    Queue queue;
    if (const char *error = queue.error()) {
        state.SkipWithError(error);
        return;
    }
    bench::Watchdog watchdog("SendReceive");
    Message message{1, 0};
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state) {
        queue.send(message);
        queue.receive(message);
        benchmark::DoNotOptimize(message);
    }
    allocations.report(state);
    facts.report(state);
}

// Each consumer's count, on a line of its own so that counting costs no
// shared write.
struct alignas(64) ConsumerCount {
    std::atomic<uint64_t> messages{0};
};

uint64_t total(const std::vector<ConsumerCount> &counts)
{
    uint64_t sum = 0;
    for (const auto &count : counts)
        sum += count.messages.load(std::memory_order_relaxed);
    return sum;
}

// The checked pass: how often each message (producer, ordinal) arrived.
class Tally {
public:
    Tally(int producers, uint64_t share) : share_(share), arrivals_(producers * share) {}
    static uint64_t sequence_of(int producer, uint64_t ordinal) { return uint64_t(producer) << 40 | ordinal; }
    void note(uint64_t sequence)
    {
        const uint64_t index = (sequence >> 40) * share_ + (sequence & ((uint64_t{1} << 40) - 1));
        if (index < arrivals_.size())
            arrivals_[index].fetch_add(1, std::memory_order_relaxed);
        else
            strays_.fetch_add(1, std::memory_order_relaxed);
    }
    bool each_once() const
    {
        for (const auto &arrivals : arrivals_)
            if (arrivals.load(std::memory_order_relaxed) != 1)
                return false;
        return strays_.load(std::memory_order_relaxed) == 0;
    }

private:
    uint64_t share_;
    std::vector<std::atomic<uint8_t>> arrivals_;
    std::atomic<uint64_t> strays_{0};
};

// One run: every producer sends its share; once the consumers have counted
// every message, one stop message per consumer follows. Stops go last
// because a queue with one sub-queue per producer (moodycamel's) keeps no
// order between producers, so an earlier stop could overtake messages.
// With a tally, every message is noted as it arrives.
template <typename Queue>
uint64_t move_messages(Queue &queue, int producer_count, int consumer_count, uint64_t expected,
                       bench::RowFacts &facts, Tally *tally = nullptr)
{
    std::vector<ConsumerCount> counts(consumer_count);
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < consumer_count; ++c)
        consumers.emplace_back([&queue, &facts, tally, &count = counts[c]] {
            facts.note();
            uint64_t mine = 0;
            Message message{};
            for (;;) {
                queue.receive(message);
                if (message.stop)
                    break;
                if (tally != nullptr)
                    tally->note(message.sequence);
                count.messages.store(++mine, std::memory_order_relaxed);
            }
            facts.note();
        });
    for (int p = 0; p < producer_count; ++p)
        producers.emplace_back([&, p] {
            facts.note();
            for (uint64_t i = 0; i < expected / producer_count; ++i)
                queue.send(Message{Tally::sequence_of(p, i), 0});
            facts.note();
        });
    for (auto &producer : producers)
        producer.join();
    while (total(counts) < expected)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    for (int c = 0; c < consumer_count; ++c)
        queue.send(Message{0, 1});
    for (auto &consumer : consumers)
        consumer.join();
    return total(counts);
}

// range(0) producers to range(1) consumers.
template <typename Queue>
void throughput(benchmark::State &state)
{
    Queue queue;
    if (const char *error = queue.error()) {
        state.SkipWithError(error);
        return;
    }
    label_capacity(state, queue);
    const int producers = static_cast<int>(state.range(0));
    const int consumers = static_cast<int>(state.range(1));
    const uint64_t expected = kMessagesPerRun / producers * producers;
    // A lost message leaves the run waiting for its count: the watchdog ends it.
    bench::Watchdog watchdog("Throughput");
    bench::RowFacts facts;
    Tally tally(producers, expected / producers);
    if (move_messages(queue, producers, consumers, expected, facts, &tally) != expected || !tally.each_once()) {
        state.SkipWithError("a message was lost, duplicated or invented");
        return;
    }
    for (auto _ : state) {
        if (move_messages(queue, producers, consumers, expected, facts) != expected) {
            state.SkipWithError("more messages came out than went in");
            return;
        }
    }
    facts.report(state);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * expected));
}

// N producers to N consumers, and the device's usual shape: many producers,
// one consumer.
void pairs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"producers", "consumers"})->UseRealTime()->MinTime(0.3);
    for (int n : {1, 2, 4, 8, 16})
        b->Args({n, n});
    for (int n : {4, 8})
        b->Args({n, 1});
}

BENCHMARK_TEMPLATE(send_receive, LibraryQueue)->Name("SendReceive/library");
BENCHMARK_TEMPLATE(send_receive, RingQueue)->Name("SendReceive/condvar_ring");
#if VANTRIX_BENCH_HAVE_MOODYCAMEL
BENCHMARK_TEMPLATE(send_receive, MoodycamelQueue)->Name("SendReceive/moodycamel");
#endif
BENCHMARK_TEMPLATE(send_receive, PosixQueue)->Name("SendReceive/mq");
#if VANTRIX_BENCH_HAVE_TBB
BENCHMARK_TEMPLATE(send_receive, PeerQueue<bench::TbbBounded<Message, false>>)->Name("SendReceive/tbb_try_push");
BENCHMARK_TEMPLATE(send_receive, PeerQueue<bench::TbbBounded<Message, true>>)->Name("SendReceive/tbb_push");
#endif
#if VANTRIX_BENCH_HAVE_BOOST
BENCHMARK_TEMPLATE(send_receive, PeerQueue<bench::BoostWithSemaphore<Message>>)->Name("SendReceive/boost_sem");
#endif
BENCHMARK_TEMPLATE(send_receive, PeerQueue<bench::SequenceRing<Message>>)->Name("SendReceive/sequence_ring");

BENCHMARK_TEMPLATE(throughput, LibraryQueue)->Name("Throughput/library")->Apply(pairs);
BENCHMARK_TEMPLATE(throughput, RingQueue)->Name("Throughput/condvar_ring")->Apply(pairs);
#if VANTRIX_BENCH_HAVE_MOODYCAMEL
BENCHMARK_TEMPLATE(throughput, MoodycamelQueue)->Name("Throughput/moodycamel")->Apply(pairs);
#endif
BENCHMARK_TEMPLATE(throughput, PosixQueue)->Name("Throughput/mq")->Apply(pairs);
#if VANTRIX_BENCH_HAVE_TBB
BENCHMARK_TEMPLATE(throughput, PeerQueue<bench::TbbBounded<Message, false>>)
    ->Name("Throughput/tbb_try_push")->Apply(pairs);
BENCHMARK_TEMPLATE(throughput, PeerQueue<bench::TbbBounded<Message, true>>)->Name("Throughput/tbb_push")->Apply(pairs);
#endif
#if VANTRIX_BENCH_HAVE_BOOST
BENCHMARK_TEMPLATE(throughput, PeerQueue<bench::BoostWithSemaphore<Message>>)
    ->Name("Throughput/boost_sem")->Apply(pairs);
#endif
BENCHMARK_TEMPLATE(throughput, PeerQueue<bench::SequenceRing<Message>>)
    ->Name("Throughput/sequence_ring")->Apply(pairs);

} // namespace

BENCHMARK_MAIN();
