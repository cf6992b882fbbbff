// Fixed-size elements handed by address: the cycle get empty, put filled,
// get filled, put empty on one thread, and producers feeding consumers,
// against two queues of addresses (free and filled) of moodycamel's, of a
// condition-variable ring, and of the bounded peers (TBB, boost with a
// sem_t, a sequence-numbered ring).
#include "alloc_counter.h"
#include "bench_support.h"
#include "queue_peers.h"

#include <vantrix.h>

#include <atomic>
#include <thread>

namespace {

// There are never more than 64 addresses in circulation, so a queue with this capacity can hold
// them all and a put does not have to wait for room.
constexpr uint32_t kElements = 64;
constexpr uint32_t kElementSize = 64;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
// Divides evenly by every pair count used below: 16 producers put 12500 elements each, which makes
// exactly 200000.
constexpr uint64_t kElementsPerRun = 200000;

struct Payload {
    uint64_t sequence;
    uint64_t stop;
};

// This pool and AddressPool offer the same member functions without a common base, so the
// benchmark templates accept either. A null error() means the pool is usable; both templates ask
// before touching an element.
class LibraryPool {
public:
    LibraryPool()
    {
        // The result of the call is not looked at. error() judges by handle_ instead, which is why
        // that member must start as null.
        const TOSConstQueueParam param{kElements, kElementSize, 6, nullptr, 0};
        OSConstQueue_Initial(&handle_, &param);
    }
    ~LibraryPool() { OSConstQueue_Release(&handle_); }
    const char *error() const { return handle_ ? nullptr : "OSConstQueue_Initial failed"; }
    void *get_empty() { return OSConstQueue_GetElementFromEmptyQueue(handle_, kWaitForever); }
    void put_filled(void *element) { OSConstQueue_PutElementToFilledQueue(handle_, element); }
    void *get_filled() { return OSConstQueue_GetElementFromFilledQueue(handle_, kWaitForever); }
    void put_empty(void *element) { OSConstQueue_PutElementToEmptyQueue(handle_, element); }

private:
    TOSHandle handle_ = nullptr;
};

// The user's alternative: one block of elements and two queues of their
// addresses, the free one filled at creation.
template <typename AddressQueue>
class AddressPool {
public:
    AddressPool() : storage_(kElements * kElementSize)
    {
        // Element i starts at byte i * 64, so element 2 is at 128 and the last at 4032 of 4096.
        // The block is never resized afterwards, which keeps the queued addresses valid.
        for (uint32_t i = 0; i < kElements; ++i)
            free_.push(&storage_[i * kElementSize]);
    }
    const char *error() const { return nullptr; }
    void *get_empty() { return free_.pop(); }
    void put_filled(void *element) { filled_.push(element); }
    void *get_filled() { return filled_.pop(); }
    void put_empty(void *element) { free_.push(element); }

private:
    std::vector<unsigned char> storage_;
    AddressQueue free_, filled_;
};

class RingOfAddresses {
public:
    void push(void *address) { ring_.push(address); }
    void *pop()
    {
        void *address = nullptr;
        ring_.pop(address);
        return address;
    }

private:
    bench::CondvarRing<void *> ring_{kElements};
};

// Addresses in a peer of queue_peers.h that holds every element.
template <typename Peer>
class PeerOfAddresses {
public:
    void push(void *address) { peer_.push(address); }
    void *pop()
    {
        void *address = nullptr;
        peer_.pop(address);
        return address;
    }

private:
    Peer peer_{kElements};
};

#if VANTRIX_BENCH_HAVE_MOODYCAMEL
class MoodycamelOfAddresses {
public:
    void push(void *address) { queue_.enqueue(address); }
    void *pop()
    {
        void *address = nullptr;
        queue_.wait_dequeue(address);
        return address;
    }

private:
    // For this queue the argument is a starting reservation and not a bound: enqueue never waits
    // for room and may allocate instead.
    moodycamel::BlockingConcurrentQueue<void *> queue_{kElements};
};
#endif

// Only one element is out at a time. The filled queue is empty before each put, so get_filled
// returns the element just put there, and neither get has to wait as long as no address is lost.
template <typename Pool>
void cycle(benchmark::State &state)
{
    Pool pool;
    if (const char *error = pool.error()) {
        state.SkipWithError(error);
        return;
    }
    bench::Watchdog watchdog("Cycle");
    // Taken after the pool and the watchdog are built, because creating the storage and starting a
    // thread allocate and would be charged to the loop.
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state) {
        void *element = pool.get_empty();
        static_cast<Payload *>(element)->sequence = 1;
        pool.put_filled(element);
        element = pool.get_filled();
        benchmark::DoNotOptimize(static_cast<Payload *>(element)->sequence);
        pool.put_empty(element);
    }
    // Comes before facts.report, which adds counters to the state and may allocate in doing so.
    allocations.report(state);
    facts.report(state);
}

// Sets both fields each time because elements are reused: one that carried a stop in the previous
// run still has it set when it comes back from the free queue.
void produce(void *element, uint64_t sequence, bool stop)
{
    auto *payload = static_cast<Payload *>(element);
    payload->sequence = sequence;
    payload->stop = stop;
}

// Each consumer's count, on a line of its own.
struct alignas(64) ConsumerCount {
    std::atomic<uint64_t> elements{0};
    std::atomic<bool> in_order{true};
};

// The counts are read one after another while consumers may still be adding. Each only grows, so
// the sum can lag behind the truth but not run ahead of it.
uint64_t total(const std::vector<ConsumerCount> &counts)
{
    uint64_t sum = 0;
    for (const auto &count : counts)
        sum += count.elements.load(std::memory_order_relaxed);
    return sum;
}

// One run: n producers fill kElementsPerRun elements between them, n
// consumers count them; once all are counted, one stop element per consumer
// (moodycamel keeps no order between producers, so an earlier stop could
// overtake elements). With one of each the consumer also checks the order.
template <typename Pool>
uint64_t feed_consumers(Pool &pool, int n, bench::RowFacts &facts)
{
    const uint64_t share = kElementsPerRun / n;
    // Sized once, before any thread starts, since each consumer keeps a reference to its own
    // entry.
    std::vector<ConsumerCount> counts(n);
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < n; ++c)
        consumers.emplace_back([&pool, &facts, n, &count = counts[c]] {
            facts.note();
            uint64_t mine = 0;
            bool in_order = true;
            for (;;) {
                void *element = pool.get_filled();
                // Copied before the element goes back: after put_empty a producer may already be
                // overwriting it.
                const Payload payload = *static_cast<Payload *>(element);
                pool.put_empty(element);
                // Tested after put_empty, so stop elements return to the free queue too and the
                // next run finds the pool complete.
                if (payload.stop)
                    break;
                // With one producer the sequence must equal the number counted so far: 0 first,
                // then 1. With more, each producer numbers from 0 and no single order exists to
                // check. Once false, the flag stays false.
                in_order = in_order && (n > 1 || payload.sequence == mine);
                count.in_order.store(in_order, std::memory_order_relaxed);
                // A plain store is enough because this consumer is the only writer of its count.
                count.elements.store(++mine, std::memory_order_relaxed);
            }
            facts.note();
        });
    for (int p = 0; p < n; ++p)
        producers.emplace_back([&] {
            facts.note();
            for (uint64_t i = 0; i < share; ++i) {
                void *element = pool.get_empty();
                produce(element, i, false);
                pool.put_filled(element);
            }
            facts.note();
        });
    for (auto &producer : producers)
        producer.join();
    // A lost element keeps this loop going until the caller's watchdog ends the process. The sleep
    // lies within the timed run.
    while (total(counts) < share * n)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    // Each consumer leaves at its first stop, so n stops reach n consumers.
    for (int c = 0; c < n; ++c) {
        void *element = pool.get_empty();
        produce(element, 0, true);
        pool.put_filled(element);
    }
    bool in_order = true;
    for (int c = 0; c < n; ++c) {
        // Joining first makes the relaxed loads that follow see the consumer's final values.
        consumers[c].join();
        in_order = in_order && counts[c].in_order.load(std::memory_order_relaxed);
    }
    // The total is taken again because a duplicate could arrive after the wait ended. The result
    // is a verdict, either kElementsPerRun or 0, and not the number counted.
    return in_order && total(counts) == share * n ? kElementsPerRun : 0;
}

// range(0) producers feeding as many consumers.
template <typename Pool>
void producer_consumer(benchmark::State &state)
{
    // One pool serves all iterations, so each run must leave every element in the free queue.
    Pool pool;
    if (const char *error = pool.error()) {
        state.SkipWithError(error);
        return;
    }
    const int n = static_cast<int>(state.range(0));
    // The limit covers all iterations of this call together, not each run.
    bench::Watchdog watchdog("ProducerConsumer");
    bench::RowFacts facts;
    for (auto _ : state) {
        if (feed_consumers(pool, n, facts) != kElementsPerRun) {
            state.SkipWithError("elements lost or out of order");
            return;
        }
    }
    facts.report(state);
    // Dividing and multiplying by n repeats the rounding of share, so only elements really sent
    // are counted.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kElementsPerRun / n * n)));
}

void pairs(benchmark::internal::Benchmark *b)
{
    // Real time, because the work happens in other threads while the measuring thread mostly joins
    // and sleeps.
    b->ArgName("pairs")->UseRealTime()->MinTime(0.3);
    for (int n : {1, 2, 4, 8, 16})
        b->Arg(n);
}

BENCHMARK_TEMPLATE(cycle, LibraryPool)->Name("Cycle/library");
#if VANTRIX_BENCH_HAVE_MOODYCAMEL
BENCHMARK_TEMPLATE(cycle, AddressPool<MoodycamelOfAddresses>)->Name("Cycle/moodycamel");
#endif
BENCHMARK_TEMPLATE(cycle, AddressPool<RingOfAddresses>)->Name("Cycle/condvar_ring");
#if VANTRIX_BENCH_HAVE_TBB
BENCHMARK_TEMPLATE(cycle, AddressPool<PeerOfAddresses<bench::TbbBounded<void *, false>>>)->Name("Cycle/tbb_try_push");
BENCHMARK_TEMPLATE(cycle, AddressPool<PeerOfAddresses<bench::TbbBounded<void *, true>>>)->Name("Cycle/tbb_push");
#endif
#if VANTRIX_BENCH_HAVE_BOOST
BENCHMARK_TEMPLATE(cycle, AddressPool<PeerOfAddresses<bench::BoostWithSemaphore<void *>>>)->Name("Cycle/boost_sem");
#endif
BENCHMARK_TEMPLATE(cycle, AddressPool<PeerOfAddresses<bench::SequenceRing<void *>>>)->Name("Cycle/sequence_ring");

BENCHMARK_TEMPLATE(producer_consumer, LibraryPool)->Name("ProducerConsumer/library")->Apply(pairs);
#if VANTRIX_BENCH_HAVE_MOODYCAMEL
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<MoodycamelOfAddresses>)
    ->Name("ProducerConsumer/moodycamel")->Apply(pairs);
#endif
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<RingOfAddresses>)
    ->Name("ProducerConsumer/condvar_ring")->Apply(pairs);
#if VANTRIX_BENCH_HAVE_TBB
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<PeerOfAddresses<bench::TbbBounded<void *, false>>>)
    ->Name("ProducerConsumer/tbb_try_push")->Apply(pairs);
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<PeerOfAddresses<bench::TbbBounded<void *, true>>>)
    ->Name("ProducerConsumer/tbb_push")->Apply(pairs);
#endif
#if VANTRIX_BENCH_HAVE_BOOST
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<PeerOfAddresses<bench::BoostWithSemaphore<void *>>>)
    ->Name("ProducerConsumer/boost_sem")->Apply(pairs);
#endif
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<PeerOfAddresses<bench::SequenceRing<void *>>>)
    ->Name("ProducerConsumer/sequence_ring")->Apply(pairs);

} // namespace

BENCHMARK_MAIN();
