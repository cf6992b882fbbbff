// The queues a user would pick instead of the library's: a ring under one
// std::mutex with two condition variables, moodycamel's
// BlockingConcurrentQueue where its header is installed, and POSIX mq_*.
#ifndef VANTRIX_BENCH_QUEUE_PEERS_H
#define VANTRIX_BENCH_QUEUE_PEERS_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#if __has_include(<concurrentqueue/blockingconcurrentqueue.h>) && !VANTRIX_BENCH_WITHOUT_MOODYCAMEL
#include <concurrentqueue/blockingconcurrentqueue.h>
#define VANTRIX_BENCH_HAVE_MOODYCAMEL 1
#else
#define VANTRIX_BENCH_HAVE_MOODYCAMEL 0
#endif

namespace bench {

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
