// The queues a user would pick instead of the library's: a ring under one
// std::mutex with two condition variables, moodycamel's
// BlockingConcurrentQueue where its header is installed, and POSIX mq_*.
// The peers that keep the library's promises (a bounded capacity, one order
// across producers): TBB's concurrent_bounded_queue and
// boost::lockfree::queue (fixed-size, with a sem_t for blocking receivers)
// where installed, and a bounded ring of sequence-numbered slots written
// here as the lock-free reference (no priority inheritance, a producer
// preempted in its slot stalls the receivers behind it).
#ifndef VANTRIX_BENCH_QUEUE_PEERS_H
#define VANTRIX_BENCH_QUEUE_PEERS_H

#include <linux/futex.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#if __has_include(<concurrentqueue/blockingconcurrentqueue.h>) && !VANTRIX_BENCH_WITHOUT_MOODYCAMEL
#include <concurrentqueue/blockingconcurrentqueue.h>
#define VANTRIX_BENCH_HAVE_MOODYCAMEL 1
#else
#define VANTRIX_BENCH_HAVE_MOODYCAMEL 0
#endif

#if VANTRIX_BENCH_WITH_TBB
#include <tbb/concurrent_queue.h>
#define VANTRIX_BENCH_HAVE_TBB 1
#else
#define VANTRIX_BENCH_HAVE_TBB 0
#endif

#if __has_include(<boost/lockfree/queue.hpp>) && !VANTRIX_BENCH_WITHOUT_BOOST
#include <boost/lockfree/queue.hpp>
#define VANTRIX_BENCH_HAVE_BOOST 1
#else
#define VANTRIX_BENCH_HAVE_BOOST 0
#endif

namespace bench {

#if VANTRIX_BENCH_HAVE_TBB
// Blocking receives; sends either block (push) or, as the library's users
// do with a full queue, try and yield (try_push).
template <typename T, bool kBlockingPush>
class TbbBounded {
public:
    explicit TbbBounded(size_t capacity) { queue_.set_capacity(static_cast<std::ptrdiff_t>(capacity)); }
    void push(const T &value)
    {
        if (kBlockingPush)
            queue_.push(value);
        else
            while (!queue_.try_push(value))
                sched_yield();
    }
    void pop(T &value) { queue_.pop(value); }

private:
    tbb::concurrent_bounded_queue<T> queue_;
};
#endif

#if VANTRIX_BENCH_HAVE_BOOST
// Fixed-size: no allocation after creation. The semaphore counts the values
// a receiver may take; a full queue makes the sender yield.
template <typename T>
class BoostWithSemaphore {
public:
    explicit BoostWithSemaphore(size_t capacity) : queue_(capacity) { sem_init(&available_, 0, 0); }
    ~BoostWithSemaphore() { sem_destroy(&available_); }
    void push(const T &value)
    {
        while (!queue_.bounded_push(value))
            sched_yield();
        sem_post(&available_);
    }
    void pop(T &value)
    {
        while (sem_wait(&available_) != 0) {
        }
        while (!queue_.pop(value)) {
        }
    }

private:
    boost::lockfree::queue<T, boost::lockfree::fixed_sized<true>> queue_;
    sem_t available_;
};
#endif

// Vyukov's bounded ring: each slot's sequence number says whose turn it is;
// an end claims a slot by one compare-and-swap on its position. Receivers
// that find nothing count themselves and sleep on a futex word that every
// send raises while a receiver is counted. A full ring makes the sender
// yield.
template <typename T>
class SequenceRing {
public:
    explicit SequenceRing(size_t capacity) : mask_(round_up(capacity) - 1), slots_(new Slot[mask_ + 1])
    {
        for (size_t i = 0; i <= mask_; ++i)
            slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
    void push(const T &value)
    {
        while (!try_push(value))
            sched_yield();
        // Against a receiver that counts itself and then looks again.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) > 0) {
            signal_.fetch_add(1, std::memory_order_relaxed);
            futex(&signal_, FUTEX_WAKE_PRIVATE, 1);
        }
    }
    void pop(T &value)
    {
        for (int spin = 0; spin < 2048; ++spin) {
            if (try_pop(value))
                return;
            relax();
        }
        sleepers_.fetch_add(1, std::memory_order_relaxed);
        // Against a send that publishes and then looks at the sleepers.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (;;) {
            const uint32_t seen = signal_.load(std::memory_order_acquire);
            if (try_pop(value))
                break;
            futex(&signal_, FUTEX_WAIT_PRIVATE, seen);
        }
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    struct alignas(64) Slot {
        std::atomic<size_t> sequence;
        T value;
    };

    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        __asm__ __volatile__("yield" ::: "memory");
#endif
    }
    static size_t round_up(size_t n)
    {
        size_t power = 1;
        while (power < n)
            power *= 2;
        return power;
    }
    static void futex(std::atomic<uint32_t> *word, int op, uint32_t value)
    {
        (void)syscall(SYS_futex, static_cast<void *>(word), op, value, nullptr, nullptr, 0);
    }
    bool try_push(const T &value)
    {
        size_t position = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot &slot = slots_[position & mask_];
            const size_t sequence = slot.sequence.load(std::memory_order_acquire);
            const intptr_t lag = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position);
            if (lag == 0) {
                if (tail_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    slot.value = value;
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (lag < 0) {
                return false;
            } else {
                position = tail_.load(std::memory_order_relaxed);
            }
        }
    }
    bool try_pop(T &value)
    {
        size_t position = head_.load(std::memory_order_relaxed);
        for (;;) {
            Slot &slot = slots_[position & mask_];
            const size_t sequence = slot.sequence.load(std::memory_order_acquire);
            const intptr_t lag = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position + 1);
            if (lag == 0) {
                if (head_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    value = slot.value;
                    slot.sequence.store(position + mask_ + 1, std::memory_order_release);
                    return true;
                }
            } else if (lag < 0) {
                return false;
            } else {
                position = head_.load(std::memory_order_relaxed);
            }
        }
    }

    const size_t mask_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<uint32_t> signal_{0};
    std::atomic<uint32_t> sleepers_{0};
};

template <typename T>
class CondvarRing {
public:
    explicit CondvarRing(size_t capacity) : slots_(capacity) {}

    void push(const T &value)
    {
        std::unique_lock<std::mutex> guard(lock_);
        not_full_.wait(guard, [this] { return count_ < slots_.size(); });
        slots_[(head_ + count_) % slots_.size()] = value;
        ++count_;
        guard.unlock();
        not_empty_.notify_one();
    }

    void pop(T &value)
    {
        std::unique_lock<std::mutex> guard(lock_);
        not_empty_.wait(guard, [this] { return count_ > 0; });
        value = slots_[head_];
        head_ = (head_ + 1) % slots_.size();
        --count_;
        guard.unlock();
        not_full_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable not_empty_, not_full_;
    std::vector<T> slots_;
    size_t head_ = 0, count_ = 0;
};

} // namespace bench

#endif
