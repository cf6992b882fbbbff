// Fixed-size elements handed by address: the cycle get empty, put filled,
// get filled, put empty on one thread, and a producer feeding a consumer,
// against two queues of addresses (free and filled) of moodycamel's and of
// a condition-variable ring.
#include "alloc_counter.h"
#include "bench_support.h"
#include "queue_peers.h"

#include <vantrix.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint32_t kElements = 64;
constexpr uint32_t kElementSize = 64;
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr uint64_t kElementsPerRun = 200000;

struct Payload {
    uint64_t sequence;
    uint64_t stop;
};

class LibraryPool {
public:
    LibraryPool()
    {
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
    moodycamel::BlockingConcurrentQueue<void *> queue_{kElements};
};
#endif

template <typename Pool>
void cycle(benchmark::State &state)
{
    Pool pool;
    if (const char *error = pool.error()) {
        state.SkipWithError(error);
        return;
    }
    bench::Watchdog watchdog("Cycle");
    const bench::AllocationCount allocations;
    for (auto _ : state) {
        void *element = pool.get_empty();
        static_cast<Payload *>(element)->sequence = 1;
        pool.put_filled(element);
        element = pool.get_filled();
        benchmark::DoNotOptimize(static_cast<Payload *>(element)->sequence);
        pool.put_empty(element);
    }
    allocations.report(state);
}

void produce(void *element, uint64_t sequence, bool stop)
{
    auto *payload = static_cast<Payload *>(element);
    payload->sequence = sequence;
    payload->stop = stop;
}

// One run: the producer fills kElementsPerRun elements and one stop element;
// the consumer counts the elements in sequence.
template <typename Pool>
uint64_t feed_consumer(Pool &pool)
{
    uint64_t in_sequence = 0;
    std::thread consumer([&] {
        for (;;) {
            void *element = pool.get_filled();
            const Payload payload = *static_cast<Payload *>(element);
            pool.put_empty(element);
            if (payload.stop)
                break;
            in_sequence += payload.sequence == in_sequence;
        }
    });
    for (uint64_t i = 0; i <= kElementsPerRun; ++i) {
        void *element = pool.get_empty();
        produce(element, i, i == kElementsPerRun);
        pool.put_filled(element);
    }
    consumer.join();
    return in_sequence;
}

template <typename Pool>
void producer_consumer(benchmark::State &state)
{
    Pool pool;
    if (const char *error = pool.error()) {
        state.SkipWithError(error);
        return;
    }
    bench::Watchdog watchdog("ProducerConsumer");
    for (auto _ : state) {
        if (feed_consumer(pool) != kElementsPerRun) {
            state.SkipWithError("elements lost or out of order");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElementsPerRun));
}

BENCHMARK_TEMPLATE(cycle, LibraryPool)->Name("Cycle/library");
#if VANTRIX_BENCH_HAVE_MOODYCAMEL
BENCHMARK_TEMPLATE(cycle, AddressPool<MoodycamelOfAddresses>)->Name("Cycle/moodycamel");
#endif
BENCHMARK_TEMPLATE(cycle, AddressPool<RingOfAddresses>)->Name("Cycle/condvar_ring");

BENCHMARK_TEMPLATE(producer_consumer, LibraryPool)
    ->Name("ProducerConsumer/library")->UseRealTime()->MinTime(0.3);
#if VANTRIX_BENCH_HAVE_MOODYCAMEL
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<MoodycamelOfAddresses>)
    ->Name("ProducerConsumer/moodycamel")->UseRealTime()->MinTime(0.3);
#endif
BENCHMARK_TEMPLATE(producer_consumer, AddressPool<RingOfAddresses>)
    ->Name("ProducerConsumer/condvar_ring")->UseRealTime()->MinTime(0.3);

} // namespace

BENCHMARK_MAIN();
