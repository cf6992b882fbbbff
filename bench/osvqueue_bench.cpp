// Variable-size elements carved from one buffer: the cycle get empty, put
// filled, get filled, put empty over a spread of sizes, against a minimal
// ring of the same kind under one std::mutex.
#include "alloc_counter.h"
#include "bench_support.h"

#include <vantrix.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kElements = 64;
constexpr uint32_t kMaxElementSize = 256;
constexpr uint32_t kAlignBits = 3;
constexpr uint32_t kSizes[] = {8, 24, 200, 16, 64, 256, 40, 120, 8, 96, 32, 180, 12, 72, 144, 48};
constexpr size_t kSizeCount = sizeof kSizes / sizeof kSizes[0];

class LibraryRing {
public:
    LibraryRing()
    {
        const TOSVarQueueParam param{0, kElements, kMaxElementSize, kAlignBits};
        OSVarQueue_Initial(&handle_, &param);
    }
    ~LibraryRing() { OSVarQueue_Release(&handle_); }
    const char *error() const { return handle_ ? nullptr : "OSVarQueue_Initial failed"; }
    void *get_empty(uint32_t size) { return OSVarQueue_GetElementFromEmptyQueue(handle_, size); }
    void put_filled(void *element) { OSVarQueue_PutElementToFilledQueue(handle_, element); }
    void *get_filled(uint32_t *size) { return OSVarQueue_GetElementFromFilledQueue(handle_, size); }
    void put_empty(void *element) { OSVarQueue_PutElementToEmptyQueue(handle_, element); }

private:
    TOSHandle handle_ = nullptr;
};

// The least a user would write for the same job: elements behind an 8-byte
// header, placed behind the newest one or at the start (a skip header marks
// the unused end), taken in placement order, given back in any order.
class MinimalRing {
public:
    MinimalRing() : buffer_(kElements * (kHeader + kMaxElementSize) + kHeader) {}
    const char *error() const { return nullptr; }

    void *get_empty(uint32_t size)
    {
        const uint32_t need = kHeader + round_up(size);
        std::lock_guard<std::mutex> guard(lock_);
        const uint32_t at = place_locked(need);
        if (at == kNowhere)
            return nullptr;
        header(at) = Header{size, kWriting};
        write_ = wrap(at + need);
        ++out_;
        ++pending_;
        return &buffer_[at + kHeader];
    }

    void put_filled(void *element)
    {
        std::lock_guard<std::mutex> guard(lock_);
        header_of(element).state = kFilled;
    }

    void *get_filled(uint32_t *size)
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (pending_ == 0)
            return nullptr;
        if (header(next_).state == kSkip)
            next_ = 0;
        Header &head = header(next_);
        if (head.state != kFilled)
            return nullptr;
        head.state = kTaken;
        *size = head.size;
        void *element = &buffer_[next_ + kHeader];
        next_ = wrap(next_ + kHeader + round_up(head.size));
        --pending_;
        return element;
    }

    void put_empty(void *element)
    {
        std::lock_guard<std::mutex> guard(lock_);
        header_of(element).state = kFree;
        while (out_ > 0) {
            if (header(oldest_).state == kSkip) {
                oldest_ = 0;
                continue;
            }
            if (header(oldest_).state != kFree)
                break;
            oldest_ = wrap(oldest_ + kHeader + round_up(header(oldest_).size));
            --out_;
        }
    }

private:
    struct Header {
        uint32_t size;
        uint32_t state;
    };
    enum : uint32_t { kWriting, kFilled, kTaken, kFree, kSkip };
    static constexpr uint32_t kHeader = sizeof(Header);
    static constexpr uint32_t kNowhere = 0xFFFFFFFFu;

    static uint32_t round_up(uint32_t size) { return (size + kHeader - 1) & ~(kHeader - 1); }
    uint32_t capacity() const { return static_cast<uint32_t>(buffer_.size()); }
    uint32_t wrap(uint32_t at) const { return at == capacity() ? 0 : at; }
    Header &header(uint32_t at) { return *reinterpret_cast<Header *>(&buffer_[at]); }
    Header &header_of(void *element)
    {
        return *reinterpret_cast<Header *>(static_cast<unsigned char *>(element) - kHeader);
    }

    // Where an element of need bytes goes, keeping write_ off oldest_ so
    // that equal positions always mean an empty ring.
    uint32_t place_locked(uint32_t need)
    {
        if (out_ == 0) {
            write_ = oldest_ = next_ = 0;
            return need <= capacity() ? 0 : kNowhere;
        }
        if (write_ == oldest_)
            return kNowhere;
        if (write_ < oldest_)
            return write_ + need < oldest_ ? write_ : kNowhere;
        if (need <= capacity() - write_)
            return write_;
        if (need >= oldest_)
            return kNowhere;
        header(write_) = Header{0, kSkip};
        return 0;
    }

    std::mutex lock_;
    std::vector<unsigned char> buffer_;
    uint32_t write_ = 0, oldest_ = 0, next_ = 0;
    uint32_t out_ = 0, pending_ = 0;
};

// Elements kept filled ahead of the one in the cycle, so that placement
// walks round the buffer and wraps instead of always finding it empty.
constexpr size_t kBacklog = 8;

template <typename Ring>
bool fill(Ring &ring, uint32_t size)
{
    void *element = ring.get_empty(size);
    if (element == nullptr)
        return false;
    std::memset(element, 0x5A, size);
    ring.put_filled(element);
    return true;
}

template <typename Ring>
bool take_and_free(Ring &ring, uint32_t expected_size)
{
    uint32_t size = 0;
    void *element = ring.get_filled(&size);
    if (element == nullptr || size != expected_size)
        return false;
    benchmark::DoNotOptimize(*static_cast<unsigned char *>(element));
    ring.put_empty(element);
    return true;
}

template <typename Ring>
void cycle(benchmark::State &state)
{
    Ring ring;
    if (const char *error = ring.error()) {
        state.SkipWithError(error);
        return;
    }
    size_t placed = 0, taken = 0;
    while (placed < kBacklog)
        fill(ring, kSizes[placed++ % kSizeCount]);
    const bench::AllocationCount allocations;
    bench::RowFacts facts;
    for (auto _ : state) {
        if (!fill(ring, kSizes[placed++ % kSizeCount])) {
            state.SkipWithError("no room for one more element");
            return;
        }
        if (!take_and_free(ring, kSizes[taken++ % kSizeCount])) {
            state.SkipWithError("the oldest filled element did not come back");
            return;
        }
    }
    allocations.report(state);
    facts.report(state);
}

BENCHMARK_TEMPLATE(cycle, LibraryRing)->Name("VarCycle/library");
BENCHMARK_TEMPLATE(cycle, MinimalRing)->Name("VarCycle/minimal_ring");

} // namespace

BENCHMARK_MAIN();
