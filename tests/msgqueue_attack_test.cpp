// The message queue under attack: orders that only show across threads
// (first in, first out across senders, urgent messages at the head, newest
// first), refusals and empty finds that must be exact, the counters carried
// across their wrap at 2^32, cancellation and suspension at random moments
// of a wait, and real-time threads among normal ones. Every threaded case
// runs in a bounded child: a lost wake-up fails it, never hangs the run.
#include <vantrix.h>

#include "emulation.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kForever = 0xFFFFFFFFu;

// A process confined to one processor runs its threads in turn, beside
// the other cases of the pass that share the processor with it.
bool one_processor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
}

bool slow_target()
{
    return vxtest::kThreadSanitizer || vxtest::under_emulation() || vxtest::under_valgrind() || one_processor();
}

class Queue {
public:
    explicit Queue(uint32_t capacity) { EXPECT_EQ(OSMsgQueue_Initial(&handle_, capacity), 0); }
    ~Queue() { EXPECT_EQ(OSMsgQueue_Release(&handle_), 0); }
    TOSHandle get() const { return handle_; }

private:
    TOSHandle handle_ = nullptr;
};

// A message names its sender, its sequence number and kind, and what the
// other two senders had sent when it was sent: the sends that returned
// before it began, which every order below is stated against.
constexpr int kSenders = 3;
constexpr uint32_t kUrgentBit = 1u << 23;
constexpr uint32_t kSeqMask = kUrgentBit - 1;

struct Wire {
    uint32_t id; // sender << 24 | urgent bit | sequence
    uint32_t before[2];
    uint32_t check;
};
static_assert(sizeof(Wire) == 16, "a message is 16 bytes");

uint32_t check_of(const Wire &w)
{
    return (w.id * 0x9E3779B9u) ^ (w.before[0] << 7) ^ (w.before[1] * 31u) ^ 0xA5A5A5A5u;
}

Wire wire_of(int sender, uint32_t sequence, bool urgent, const uint32_t before[2])
{
    Wire w{uint32_t(sender) << 24 | (urgent ? kUrgentBit : 0) | sequence, {before[0], before[1]}, 0};
    w.check = check_of(w);
    return w;
}

bool well_formed(const Wire &w)
{
    return w.check == check_of(w) && (w.id >> 24) < kSenders;
}

int sender_of(const Wire &w) { return int(w.id >> 24); }
uint32_t sequence_of(const Wire &w) { return w.id & kSeqMask; }
bool urgent(const Wire &w) { return (w.id & kUrgentBit) != 0; }

// The other senders of `sender`, in the order of Wire::before.
int other(int sender, int which)
{
    return (sender + 1 + which) % kSenders;
}

// ---- the counters carried to their wrap ------------------------------------

// The queue's counters, messages in and out and what each end last read of
// the other's, grow by one with every message; nothing else in the record
// does. Found as the words that grew by exactly the messages passed, they
// are moved together, keeping every difference, to `before_wrap` messages
// short of 2^32. The queue must be empty and idle.
bool carry_counters_near_wrap(TOSHandle queue, uint32_t capacity, uint32_t before_wrap)
{
    const Wire zero{};
    Wire out{};
    auto *words = static_cast<uint32_t *>(queue);
    const size_t count = malloc_usable_size(queue) / sizeof(uint32_t);
    auto pass = [&](uint32_t rounds) {
        bool all = true;
        for (uint32_t r = 0; r < rounds; ++r) {
            for (uint32_t i = 0; i < capacity; ++i)
                all = OSMsgQueue_Send(queue, &zero) == 0 && all;
            for (uint32_t i = 0; i < capacity; ++i)
                all = OSMsgQueue_Receive(queue, &out, 0) == 0 && all;
        }
        return all;
    };
    constexpr uint32_t kRounds = 3;
    if (!pass(kRounds)) {
        ADD_FAILURE() << "a send or receive of an idle queue failed";
        return false;
    }
    std::vector<uint32_t> first(words, words + count);
    if (!pass(kRounds)) {
        ADD_FAILURE() << "a send or receive of an idle queue failed";
        return false;
    }
    const uint32_t grown = kRounds * capacity;
    const uint32_t passed = 2 * kRounds * capacity;
    const uint32_t shift = 0u - before_wrap - passed;
    int moved = 0;
    for (size_t i = 0; i < count; ++i)
        if (words[i] - first[i] == grown && words[i] <= passed) {
            words[i] += shift;
            ++moved;
        }
    EXPECT_EQ(moved, 4) << "messages in and out, and each end's look at the other's";
    EXPECT_EQ(OSMsgQueue_GetElementCount(queue), 0u);
    return moved == 4;
}

// ---- one receiver: the orders across senders ---------------------------

struct OrderCase {
    const char *name;
    uint32_t capacity;
    uint32_t before_wrap; // 0: counters from 0
};

std::ostream &operator<<(std::ostream &out, const OrderCase &c)
{
    return out << c.name;
}

class MsgQueueOrderAttack : public ::testing::TestWithParam<OrderCase> {};

// Sender 0 sends at the tail and retries; sender 1 waits for room with
// SendWithin under time-outs from 0 to none; sender 2 sends urgently and
// normally by turns. One receiver takes with time-outs from 0 to none, and
// a bystander peeks and counts. Afterwards:
// - every message arrived once;
// - a normal message arrived after every message whose send had returned
//   before it began (first in, first out across senders, and urgent ones
//   ahead of it);
// - an urgent message U arrived before every message N that had returned
//   before U began and that a receive begun after U returned took: U was
//   at the head when it returned, so newest urgent first;
// - a peek showed a message nobody had taken before it began, intact;
// - every count read lay within 0..capacity.
void run_order_attack(const OrderCase &c)
{
    const uint32_t per_sender = slow_target() ? 3000 : 30000;
    Queue queue(c.capacity);
    if (c.before_wrap != 0 && !carry_counters_near_wrap(queue.get(), c.capacity, c.before_wrap))
        return;
    std::atomic<uint32_t> returned[kSenders] = {};
    std::atomic<uint32_t> reception{0}; // the reception the receiver is at
    std::atomic<uint32_t> taken{0};     // receptions that have returned
    std::vector<uint32_t> reception_when_returned(per_sender, 0); // sender 2's
    std::atomic<bool> failed{false};

    auto snapshot = [&](int sender, uint32_t before[2]) {
        for (int k = 0; k < 2; ++k)
            before[k] = returned[other(sender, k)].load();
    };
    std::vector<std::thread> senders;
    senders.emplace_back([&] {
        for (uint32_t s = 0; s < per_sender && !failed; ++s) {
            uint32_t before[2];
            snapshot(0, before);
            const Wire w = wire_of(0, s, false, before);
            while (OSMsgQueue_Send(queue.get(), &w) != 0 && !failed)
                std::this_thread::yield();
            returned[0].store(s + 1);
        }
    });
    senders.emplace_back([&] {
        static constexpr uint32_t kTimeouts[] = {0, 1, 3, kForever, 2, kForever};
        uint32_t turn = 0;
        for (uint32_t s = 0; s < per_sender && !failed; ++s) {
            uint32_t before[2];
            snapshot(1, before);
            const Wire w = wire_of(1, s, false, before);
            while (OSMsgQueue_SendWithin(queue.get(), &w, kTimeouts[turn++ % 6]) != 0 && !failed) {
            }
            returned[1].store(s + 1);
        }
    });
    senders.emplace_back([&] {
        for (uint32_t s = 0; s < per_sender && !failed; ++s) {
            uint32_t before[2];
            snapshot(2, before);
            const bool is_urgent = s % 2 == 0;
            const Wire w = wire_of(2, s, is_urgent, before);
            while ((is_urgent ? OSMsgQueue_SendUrgent(queue.get(), &w) : OSMsgQueue_Send(queue.get(), &w)) != 0 &&
                   !failed)
                std::this_thread::yield();
            returned[2].store(s + 1);
            reception_when_returned[s] = reception.load();
        }
    });

    const uint32_t total = kSenders * per_sender;
    std::vector<Wire> log;
    log.reserve(total);
    std::thread receiver([&] {
        static constexpr uint32_t kTimeouts[] = {0, kForever, 1, 0, 20, kForever};
        uint32_t turn = 0;
        while (log.size() < total && !failed) {
            reception.store(uint32_t(log.size()));
            Wire w{};
            if (OSMsgQueue_Receive(queue.get(), &w, kTimeouts[turn++ % 6]) != 0)
                continue;
            log.push_back(w);
            taken.store(uint32_t(log.size()));
        }
    });

    struct Peeked {
        Wire wire;
        uint32_t taken_before;
    };
    std::vector<Peeked> peeks;
    peeks.reserve(1 << 16);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> bad_counts{0};
    std::thread bystander([&] {
        while (!done) {
            const uint32_t before = taken.load();
            Wire w{};
            if (OSMsgQueue_Peek(queue.get(), &w) == 0 && peeks.size() < peeks.capacity())
                peeks.push_back({w, before});
            if (OSMsgQueue_GetElementCount(queue.get()) > c.capacity)
                ++bad_counts;
            std::this_thread::yield();
        }
    });

    for (auto &t : senders)
        t.join();
    receiver.join();
    done = true;
    bystander.join();
    ASSERT_EQ(log.size(), total);
    EXPECT_EQ(OSMsgQueue_GetElementCount(queue.get()), 0u);
    EXPECT_EQ(bad_counts.load(), 0u) << "a count read outside 0.." << c.capacity;

    // Where each message arrived.
    std::vector<std::vector<int64_t>> at(kSenders, std::vector<int64_t>(per_sender, -1));
    for (size_t p = 0; p < log.size(); ++p) {
        const Wire &w = log[p];
        ASSERT_TRUE(well_formed(w)) << "reception " << p;
        ASSERT_LT(sequence_of(w), per_sender);
        ASSERT_EQ(at[sender_of(w)][sequence_of(w)], -1) << "a duplicate at " << p;
        at[sender_of(w)][sequence_of(w)] = int64_t(p);
    }
    // latest[k][n]: the last arrival among sender k's first n messages.
    std::vector<std::vector<int64_t>> latest(kSenders, std::vector<int64_t>(per_sender + 1, -1));
    for (int k = 0; k < kSenders; ++k)
        for (uint32_t n = 0; n < per_sender; ++n)
            latest[k][n + 1] = std::max(latest[k][n], at[k][n]);

    auto returned_before = [&](const Wire &later, const Wire &earlier) {
        const int k = sender_of(later);
        const int j = sender_of(earlier);
        if (j == k)
            return sequence_of(earlier) < sequence_of(later);
        const int which = other(k, 0) == j ? 0 : 1;
        return sequence_of(earlier) < later.before[which];
    };
    int faults = 0;
    for (size_t p = 0; p < log.size() && faults < 5; ++p) {
        const Wire &w = log[p];
        const int k = sender_of(w);
        if (!urgent(w)) {
            int64_t last = latest[k][sequence_of(w)];
            for (int which = 0; which < 2; ++which)
                last = std::max(last, latest[other(k, which)][w.before[which]]);
            if (last > int64_t(p)) {
                ++faults;
                ADD_FAILURE() << "normal message " << k << "/" << sequence_of(w) << " arrived at " << p
                              << ", before a message whose send had returned before it began (at " << last << ")";
            }
            continue;
        }
        const uint32_t r = reception_when_returned[sequence_of(w)];
        for (size_t q = size_t(r) + 1; q < p; ++q)
            if (returned_before(w, log[q])) {
                ++faults;
                ADD_FAILURE() << "urgent message " << sequence_of(w) << " arrived at " << p << ", after "
                              << sender_of(log[q]) << "/" << sequence_of(log[q]) << " (at " << q
                              << "), sent before it and taken by a receive begun after it returned";
                break;
            }
    }
    for (const Peeked &peek : peeks) {
        ASSERT_TRUE(well_formed(peek.wire)) << "a torn peek";
        const int64_t arrived = at[sender_of(peek.wire)][sequence_of(peek.wire)];
        ASSERT_GE(arrived, int64_t(peek.taken_before)) << "a peek showed a message taken before it began";
    }
}

TEST_P(MsgQueueOrderAttack, OneReceiverSeesEveryOrderAcrossSenders)
{
    const OrderCase c = GetParam();
    VX_EXPECT_FINISHES_WITHIN(240, run_order_attack(c));
}

INSTANTIATE_TEST_SUITE_P(Rings, MsgQueueOrderAttack,
                         ::testing::Values(OrderCase{"One", 1, 0}, OrderCase{"Three", 3, 0},
                                           OrderCase{"Eight", 8, 0}, OrderCase{"OneAcrossTheWrap", 1, 5000},
                                           OrderCase{"ThreeAcrossTheWrap", 3, 5000}),
                         [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

// Three receivers: a receive begun after another had returned a normal
// message never returns an older normal message of the same sender (first
// in, first out across receivers); every message arrives exactly once.
TEST(MsgQueueReceiversAttack, NeverTakeAnOlderMessageThanOneAlreadyReturned)
{
    VX_EXPECT_FINISHES_WITHIN(240, {
        const uint32_t per_sender = slow_target() ? 3000 : 30000;
        constexpr uint32_t kCapacity = 3;
        Queue queue(kCapacity);
        // Per sender: 1 + the highest normal sequence number a receive has returned.
        std::atomic<uint32_t> newest_returned[kSenders] = {};
        std::vector<std::vector<uint8_t>> arrivals(kSenders, std::vector<uint8_t>(per_sender, 0));
        std::atomic<uint32_t> received{0};
        std::atomic<uint32_t> older{0};
        const uint32_t none[2] = {0, 0};
        std::vector<std::thread> threads;
        for (int k = 0; k < kSenders; ++k)
            threads.emplace_back([&, k] {
                for (uint32_t s = 0; s < per_sender; ++s) {
                    const bool is_urgent = k == 2 && s % 3 == 0;
                    const Wire w = wire_of(k, s, is_urgent, none);
                    if (k == 1) {
                        while (OSMsgQueue_SendWithin(queue.get(), &w, s % 2 == 0 ? kForever : 1) != 0) {
                        }
                        continue;
                    }
                    while ((is_urgent ? OSMsgQueue_SendUrgent(queue.get(), &w) : OSMsgQueue_Send(queue.get(), &w)) != 0)
                        std::this_thread::yield();
                }
            });
        const uint32_t total = kSenders * per_sender;
        for (int r = 0; r < 3; ++r)
            threads.emplace_back([&, r] {
                static constexpr uint32_t kTimeouts[] = {0, 5, 50, 1};
                uint32_t turn = r;
                while (received.load() < total) {
                    uint32_t before[kSenders];
                    for (int k = 0; k < kSenders; ++k)
                        before[k] = newest_returned[k].load();
                    Wire w{};
                    if (OSMsgQueue_Receive(queue.get(), &w, kTimeouts[turn++ % 4]) != 0)
                        continue;
                    received.fetch_add(1);
                    if (!well_formed(w) || sequence_of(w) >= per_sender) {
                        older.fetch_add(1000000);
                        continue;
                    }
                    const int k = sender_of(w);
                    const uint32_t s = sequence_of(w);
                    ++arrivals[k][s]; // one receiver per message, or a duplicate shows below
                    if (urgent(w))
                        continue;
                    if (s + 1 <= before[k])
                        older.fetch_add(1);
                    uint32_t seen = newest_returned[k].load();
                    while (s + 1 > seen && !newest_returned[k].compare_exchange_weak(seen, s + 1)) {
                    }
                }
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(older.load(), 0u) << "receives that returned an older message than one returned before they began";
        for (int k = 0; k < kSenders; ++k)
            for (uint32_t s = 0; s < per_sender; ++s)
                ASSERT_EQ(arrivals[k][s], 1) << "message " << k << "/" << s;
    });
}

// ---- refusals and empty finds are exact ------------------------------------

struct ExactCase {
    const char *name;
    uint32_t capacity;
    uint32_t before_wrap;
};

std::ostream &operator<<(std::ostream &out, const ExactCase &c)
{
    return out << c.name;
}

class MsgQueueExactAttack : public ::testing::TestWithParam<ExactCase> {};

// Two senders, three receivers that take without waiting: the count during
// a send is at most the successes (and the other sender's one send under
// way) less the receptions that had returned before it began, so a refusal
// below the capacity shows. Then
// one receiver, three senders: the count during a receive is at least the
// sends returned before it began less its own receptions, so an empty find
// above 0 shows.
TEST_P(MsgQueueExactAttack, OnlyAFullQueueRefusesAndOnlyAnEmptyOneIsFoundEmpty)
{
    const ExactCase c = GetParam();
    VX_EXPECT_FINISHES_WITHIN(120, {
        const uint32_t rounds = slow_target() ? 20000 : 200000;
        Queue queue(c.capacity);
        if (c.before_wrap != 0 && !carry_counters_near_wrap(queue.get(), c.capacity, c.before_wrap))
            return;
        const Wire msg = wire_of(0, 0, false, std::array<uint32_t, 2>{}.data());
        {
            std::atomic<uint32_t> received{0};
            std::atomic<bool> stop{false};
            std::vector<std::thread> receivers;
            for (int r = 0; r < 3; ++r)
                receivers.emplace_back([&] {
                    Wire w{};
                    while (!stop)
                        if (OSMsgQueue_Receive(queue.get(), &w, 0) == 0)
                            received.fetch_add(1);
                });
            // Two senders: during a call of one, the other may have one send
            // under way that its count does not show yet.
            std::atomic<uint32_t> sent{0};
            std::atomic<uint32_t> wrong{0};
            auto send_and_check = [&](uint32_t first) {
                for (uint32_t i = first; i < rounds; i += 2) {
                    const uint32_t taken_before = received.load();
                    const int32_t rc = i % 3 == 2 ? OSMsgQueue_SendUrgent(queue.get(), &msg)
                                                  : OSMsgQueue_Send(queue.get(), &msg);
                    if (rc == 0)
                        sent.fetch_add(1);
                    else if (int32_t(sent.load() + 1 - taken_before) < int32_t(c.capacity))
                        wrong.fetch_add(1);
                }
            };
            std::thread second(send_and_check, 1);
            send_and_check(0);
            second.join();
            stop = true;
            for (auto &t : receivers)
                t.join();
            EXPECT_EQ(wrong.load(), 0u) << "sends refused by a queue that never held its capacity";
            Wire w{};
            while (OSMsgQueue_Receive(queue.get(), &w, 0) == 0)
                received.fetch_add(1);
            EXPECT_EQ(received.load(), sent.load());
        }
        {
            std::atomic<uint32_t> sent{0};
            std::atomic<bool> stop{false};
            std::vector<std::thread> senders;
            for (int s = 0; s < 3; ++s)
                senders.emplace_back([&, s] {
                    while (!stop) {
                        const int32_t rc = s == 2 ? OSMsgQueue_SendUrgent(queue.get(), &msg)
                                                  : OSMsgQueue_Send(queue.get(), &msg);
                        if (rc == 0)
                            sent.fetch_add(1);
                        else
                            std::this_thread::yield();
                    }
                });
            uint32_t received = 0;
            uint32_t wrong = 0;
            for (uint32_t i = 0; i < rounds; ++i) {
                const uint32_t sent_before = sent.load();
                Wire w{};
                if (OSMsgQueue_Receive(queue.get(), &w, 0) == 0)
                    ++received;
                else if (int32_t(sent_before - received) > 0)
                    ++wrong;
            }
            stop = true;
            for (auto &t : senders)
                t.join();
            EXPECT_EQ(wrong, 0u) << "receives that found a queue empty that never was";
            Wire w{};
            while (OSMsgQueue_Receive(queue.get(), &w, 0) == 0)
                ++received;
            EXPECT_EQ(received, sent.load());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Rings, MsgQueueExactAttack,
                         ::testing::Values(ExactCase{"One", 1, 0}, ExactCase{"Two", 2, 0},
                                           ExactCase{"Four", 4, 0}, ExactCase{"FourAcrossTheWrap", 4, 1000}),
                         [](const ::testing::TestParamInfo<ExactCase> &info) { return std::string(info.param.name); });

// ---- the wrap, one thread ------------------------------------------------

// The queue set 3 messages short of the wrap behaves as a bounded deque
// (normal sends at the tail, urgent ones at the head) through the wrap:
// refusals when full only, the count, peeks and receptions as a model says.
TEST(MsgQueueWrapAttack, BehavesAsABoundedDequeAcrossTheCountersWrap)
{
    for (uint32_t capacity : {1u, 2u, 5u}) {
        SCOPED_TRACE(capacity);
        Queue queue(capacity);
        ASSERT_TRUE(carry_counters_near_wrap(queue.get(), capacity, 3));
        std::deque<uint32_t> model;
        std::mt19937 random(capacity);
        const uint32_t none[2] = {0, 0};
        for (uint32_t step = 0; step < 400; ++step) {
            const uint32_t action = random() % 4;
            if (action < 2) {
                const bool is_urgent = action == 1;
                const Wire w = wire_of(0, step, is_urgent, none);
                const int32_t rc = is_urgent ? OSMsgQueue_SendUrgent(queue.get(), &w) : OSMsgQueue_Send(queue.get(), &w);
                ASSERT_EQ(rc, model.size() < capacity ? 0 : -1) << "step " << step;
                if (rc == 0)
                    is_urgent ? model.push_front(w.id) : model.push_back(w.id);
            } else {
                Wire w{};
                const int32_t rc = action == 2 ? OSMsgQueue_Peek(queue.get(), &w) : OSMsgQueue_Receive(queue.get(), &w, 0);
                ASSERT_EQ(rc, model.empty() ? -1 : 0) << "step " << step;
                if (rc == 0) {
                    ASSERT_EQ(w.id, model.front()) << "step " << step;
                    if (action == 3)
                        model.pop_front();
                }
            }
            ASSERT_EQ(OSMsgQueue_GetElementCount(queue.get()), model.size()) << "step " << step;
        }
    }
}

// Waits across the wrap: a receiver asleep while messages in read 2^32 - 1
// is woken by the send that carries them to 0, and a bounded sender asleep
// on a full queue by the receive that carries messages out to 0.
TEST(MsgQueueWrapAttack, WaitsEndAcrossTheWrap)
{
    VX_EXPECT_FINISHES_WITHIN(30, {
        Queue queue(1);
        ASSERT_TRUE(carry_counters_near_wrap(queue.get(), 1, 1));
        const uint32_t none[2] = {0, 0};
        const Wire a = wire_of(0, 1, false, none);
        const Wire b = wire_of(0, 2, false, none);
        std::atomic<bool> got{false};
        std::thread receiver([&] {
            Wire w{};
            EXPECT_EQ(OSMsgQueue_Receive(queue.get(), &w, kForever), 0);
            EXPECT_EQ(w.id, a.id);
            got = true;
        });
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_EQ(OSMsgQueue_Send(queue.get(), &a), 0);
        receiver.join();
        ASSERT_TRUE(got);
        // Messages in and out now read 0; fill, then wait for room.
        ASSERT_EQ(OSMsgQueue_Send(queue.get(), &a), 0);
        std::thread sender([&] { EXPECT_EQ(OSMsgQueue_SendWithin(queue.get(), &b, kForever), 0); });
        std::this_thread::sleep_for(milliseconds(50));
        Wire w{};
        ASSERT_EQ(OSMsgQueue_Receive(queue.get(), &w, 0), 0);
        EXPECT_EQ(w.id, a.id);
        sender.join();
        ASSERT_EQ(OSMsgQueue_Receive(queue.get(), &w, 1000), 0);
        EXPECT_EQ(w.id, b.id);
    });
}

// ---- cancellation at random moments ----------------------------------------

using vxtest::becomes_true;

// A fault found while threads still run on the queue: reported at once and
// the bounded child ended, since returning would leave them on a queue
// about to be released.
[[noreturn]] void fail_now(const std::string &what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    _exit(1);
}

// Suspends a library thread. ThreadSanitizer runs a signal handler only at
// its interceptors, which a thread looping inside the library may not reach
// within the answer's bound: such a refusal is no fault of the queue.
bool suspended(TOSHandle thread)
{
    const int32_t rc = OSThread_Suspend(thread);
    if (rc == ETIMEDOUT && vxtest::kThreadSanitizer)
        return false;
    if (rc != 0)
        fail_now("the suspension was refused: " + std::to_string(rc));
    return true;
}

// A waiter (receiver or bounded sender) that loops on the queue without
// limit and counts what it moved; its only cancellation point is the wait.
struct Waiter {
    TOSHandle queue = nullptr;
    bool sends = false;
    std::atomic<uint32_t> moved{0};
    pthread_t thread{};

    static void *run(void *pWaiter)
    {
        auto *self = static_cast<Waiter *>(pWaiter);
        const uint32_t none[2] = {0, 0};
        for (uint32_t s = 0;; ++s) {
            Wire w = wire_of(1, s & kSeqMask, false, none);
            const int32_t rc = self->sends ? OSMsgQueue_SendWithin(self->queue, &w, kForever)
                                           : OSMsgQueue_Receive(self->queue, &w, kForever);
            if (rc == 0)
                self->moved.fetch_add(1);
            if (!self->sends && w.id == 0xFFFFFFFFu)
                return nullptr;
        }
    }
    void start(TOSHandle q, bool is_sender)
    {
        queue = q;
        sends = is_sender;
        ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
    }
};

struct CancelCase {
    const char *name;
    bool senders; // bounded senders on a full queue, else receivers on an empty one
};

std::ostream &operator<<(std::ostream &out, const CancelCase &c)
{
    return out << c.name;
}

class MsgQueueCancelAttack : public ::testing::TestWithParam<CancelCase> {};

// Each round a unit comes (a message for the receivers, room for the
// senders) while a victim and a witness wait, and the victim is cancelled
// at a random moment around it. Whatever the moment, the unit is not lost:
// the victim took it, or the witness does within the bound; nothing is
// counted twice; and the queue is left as a time-out would leave it, so
// that its release finds nobody waiting.
TEST_P(MsgQueueCancelAttack, CancelledWaitersLeaveTheQueueAsATimeOutWould)
{
    const CancelCase c = GetParam();
    VX_EXPECT_FINISHES_WITHIN(180, {
        const int rounds = slow_target() ? 60 : 400;
        TOSHandle queue = nullptr;
        ASSERT_EQ(OSMsgQueue_Initial(&queue, 1), 0);
        const uint32_t none[2] = {0, 0};
        const Wire fill = wire_of(0, 0, false, none);
        if (c.senders) {
            ASSERT_EQ(OSMsgQueue_Send(queue, &fill), 0);
        }
        Waiter witness;
        witness.start(queue, c.senders);
        std::mt19937 random(7);
        uint32_t victims_moved = 0;
        uint32_t units = 0; // messages sent, or messages taken, by this thread
        for (int round = 0; round < rounds; ++round) {
            Waiter victim;
            victim.start(queue, c.senders);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            Wire w{};
            const int32_t given = c.senders ? OSMsgQueue_Receive(queue, &w, 1000) : OSMsgQueue_Send(queue, &fill);
            ASSERT_EQ(given, 0) << "round " << round;
            ++units;
            const uint32_t delay_us = random() % 4 == 0 ? 0 : random() % 200;
            if (delay_us != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ASSERT_EQ(pthread_cancel(victim.thread), 0);
            ASSERT_EQ(pthread_join(victim.thread, nullptr), 0);
            victims_moved += victim.moved.load();
            // The unit is the victim's, or the witness's within the bound (its
            // count goes up just after its call returns).
            ASSERT_TRUE(becomes_true([&] { return victims_moved + witness.moved.load() >= units; }))
                << "round " << round << ": a unit stayed beside a waiting witness";
            ASSERT_EQ(victims_moved + witness.moved.load(), units) << "round " << round;
            ASSERT_EQ(OSMsgQueue_GetElementCount(queue), c.senders ? 1u : 0u) << "round " << round;
        }
        // Stop the witness; both ends must then be empty of waiters.
        if (c.senders) {
            ASSERT_EQ(pthread_cancel(witness.thread), 0);
        } else {
            const Wire stop{0xFFFFFFFFu, {0, 0}, 0};
            ASSERT_EQ(OSMsgQueue_Send(queue, &stop), 0);
        }
        ASSERT_EQ(pthread_join(witness.thread, nullptr), 0);
        EXPECT_EQ(OSMsgQueue_Release(&queue), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Waits, MsgQueueCancelAttack,
                         ::testing::Values(CancelCase{"Receivers", false}, CancelCase{"BoundedSenders", true}),
                         [](const ::testing::TestParamInfo<CancelCase> &info) { return std::string(info.param.name); });

// ---- suspension at random moments ----------------------------------------

class ThreadKey : public ::testing::Environment {
public:
    void SetUp() override { OSThread_KeyCreate(); }
    void TearDown() override { EXPECT_EQ(OSThread_KeyDestroy(), 0); }
};

const ::testing::Environment *const kThreadKey = ::testing::AddGlobalTestEnvironment(new ThreadKey);

// A library thread (only those can be suspended) that makes one kind of
// call on a queue in a loop, or every kind by turns.
enum class Calls { Send, SendUrgent, SendWithin, Receive, ByTurns };

struct Looper {
    TOSHandle queue = nullptr;
    Calls calls = Calls::ByTurns;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> rounds{0}; // calls made
    std::atomic<uint32_t> done{0};   // calls that moved a message
    std::atomic<bool> exited{false};
    TOSHandle thread = nullptr;

    int32_t call(Calls what, Wire *w)
    {
        switch (what) {
        case Calls::Send: return OSMsgQueue_Send(queue, w);
        case Calls::SendUrgent: return OSMsgQueue_SendUrgent(queue, w);
        case Calls::SendWithin: return OSMsgQueue_SendWithin(queue, w, 2);
        case Calls::Receive: return OSMsgQueue_Receive(queue, w, calls == Calls::ByTurns ? 2 : kForever);
        default: return -1;
        }
    }
    static uint32_t run(void *pLooper)
    {
        auto *self = static_cast<Looper *>(pLooper);
        const uint32_t none[2] = {0, 0};
        Wire w = wire_of(2, 0, false, none);
        while (!self->stop.load()) {
            const Calls what =
                self->calls == Calls::ByTurns ? static_cast<Calls>(self->rounds.load() % 4) : self->calls;
            if (self->call(what, &w) == 0)
                self->done.fetch_add(1);
            self->rounds.fetch_add(1);
        }
        self->exited = true;
        return 0;
    }
    void start(TOSHandle q, Calls what)
    {
        queue = q;
        calls = what;
        TOSThreadParam param{};
        param.dwStackSize = 256 * 1024;
        param.pArgument = this;
        param.pfnEntry = run;
        ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
        ASSERT_EQ(OSThread_Start(thread), 0);
    }
    void finish()
    {
        stop = true;
        EXPECT_EQ(OSThread_Resume(thread), 0);
        EXPECT_EQ(OSThread_WaitFor(thread, 20000, nullptr), 0);
        EXPECT_EQ(OSThread_Release(&thread), 0);
    }
};

// Two library threads make every kind of call by turns on a queue of one
// slot; one of the two is held at random moments. While it is held, the
// other one keeps going (it holds no lock), and a receiver that waits gets
// what a sender then sends.
TEST(MsgQueueSuspendAttack, AThreadHeldAnywhereInACallStallsNobody)
{
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "memcheck runs one thread at a time";
    VX_EXPECT_FINISHES_WITHIN(180, {
        const int rounds = slow_target() ? 40 : 300;
        Queue queue(1);
        Looper movers[2];
        for (Looper &m : movers)
            m.start(queue.get(), Calls::ByTurns);
        std::mt19937 random(11);
        const uint32_t none[2] = {0, 0};
        const Wire w = wire_of(0, 0, false, none);
        for (int round = 0; round < rounds; ++round) {
            Looper &held = movers[round % 2];
            Looper &other = movers[1 - round % 2];
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
            if (!suspended(held.thread))
                continue;
            const uint32_t from = other.rounds.load();
            if (!becomes_true([&] { return other.rounds.load() > from + 3; }))
                fail_now("round " + std::to_string(round) + ": the other mover stalled beside a held one");
            // Empty the queue, then a waiting receiver must get what comes.
            Wire got{};
            while (OSMsgQueue_Receive(queue.get(), &got, 0) == 0) {
            }
            std::atomic<bool> received{false};
            std::thread receiver([&] {
                Wire x{};
                received = OSMsgQueue_Receive(queue.get(), &x, 5000) == 0;
            });
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
            std::thread sender([&] {
                for (int i = 0; i < 5000 && !received; ++i)
                    if (OSMsgQueue_Send(queue.get(), &w) != 0)
                        std::this_thread::sleep_for(milliseconds(1));
            });
            receiver.join();
            sender.join();
            EXPECT_TRUE(received) << "round " << round << ": a receiver waited out beside sends";
            if (OSThread_Resume(held.thread) != 0)
                fail_now("round " + std::to_string(round) + ": the resume was refused");
        }
        for (Looper &m : movers)
            m.finish();
    });
}

struct HeldCase {
    const char *name;
    Calls calls;
};

std::ostream &operator<<(std::ostream &out, const HeldCase &c)
{
    return out << c.name;
}

class MsgQueueHeldAttack : public ::testing::TestWithParam<HeldCase> {};

// A sender held at a random moment has woken the receiver of what it sent:
// the queue empties while it is held, the receiver asleep without limit.
// A receiver held at a random moment, often just after a message came for
// it, has taken it or passed its wake-up on to the other receiver: the
// queue empties while it is held, with nothing more sent.
TEST_P(MsgQueueHeldAttack, AHeldCallHasWokenOrPassedOnItsTaker)
{
    const HeldCase c = GetParam();
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "memcheck runs one thread at a time";
    // ThreadSanitizer runs a handler only once the thread leaves its system
    // call, and a receive without limit may never leave its sleep.
    if (vxtest::kThreadSanitizer && c.calls == Calls::Receive)
        GTEST_SKIP() << "ThreadSanitizer defers the suspension signal of a thread asleep without limit";
    VX_EXPECT_FINISHES_WITHIN(180, {
        const int rounds = slow_target() ? 100 : 1000;
        Queue queue(4);
        std::atomic<bool> stop{false};
        std::atomic<bool> receiver_exited{false};
        std::thread receiver([&] {
            Wire w{};
            while (!stop.load())
                (void)OSMsgQueue_Receive(queue.get(), &w, kForever);
            receiver_exited = true;
        });
        Looper held;
        held.start(queue.get(), c.calls);
        std::mt19937 random(5);
        const uint32_t none[2] = {0, 0};
        const Wire w = wire_of(0, 0, false, none);
        for (int round = 0; round < rounds; ++round) {
            if (c.calls == Calls::Receive) // give the held receiver something to be woken for
                (void)OSMsgQueue_Send(queue.get(), &w);
            // Often at once: the hold then meets a receiver just woken.
            const uint32_t delay_us = random() % 3 == 0 ? 0 : random() % 100;
            if (delay_us != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            if (!suspended(held.thread))
                continue;
            if (!becomes_true([&] { return OSMsgQueue_GetElementCount(queue.get()) == 0; }))
                fail_now("round " + std::to_string(round) + ": a message stayed beside a sleeping receiver while " +
                         c.name + " was held");
            if (OSThread_Resume(held.thread) != 0)
                fail_now("round " + std::to_string(round) + ": the resume was refused");
        }
        // Both receivers may wait without limit: messages until both are out.
        held.stop = true;
        stop = true;
        const Wire last = wire_of(0, 1, false, none);
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!(held.exited.load() && receiver_exited.load()) && Clock::now() < until) {
            (void)OSMsgQueue_Send(queue.get(), &last);
            std::this_thread::sleep_for(milliseconds(1));
        }
        if (!(held.exited.load() && receiver_exited.load()))
            fail_now("a receiver never ended");
        receiver.join();
        EXPECT_EQ(OSThread_WaitFor(held.thread, 20000, nullptr), 0);
        EXPECT_EQ(OSThread_Release(&held.thread), 0);
        EXPECT_GT(held.done.load(), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Calls, MsgQueueHeldAttack,
                         ::testing::Values(HeldCase{"Send", Calls::Send}, HeldCase{"SendUrgent", Calls::SendUrgent},
                                           HeldCase{"SendWithin", Calls::SendWithin},
                                           HeldCase{"Receive", Calls::Receive}),
                         [](const ::testing::TestParamInfo<HeldCase> &info) { return std::string(info.param.name); });

// ---- real-time and normal threads, pinned and unpinned ---------------------

struct RealTimeCase {
    const char *name;
    bool pinned; // every thread on one CPU
};

std::ostream &operator<<(std::ostream &out, const RealTimeCase &c)
{
    return out << c.name;
}

class MsgQueueRealTimeAttack : public ::testing::TestWithParam<RealTimeCase> {};

bool become_real_time(int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

void pin_to_first_cpu()
{
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// First-in-first-out receivers and bounded senders that only block, beside
// normal senders and receivers that retry: every message arrives once and
// the run ends. Real-time threads never spin here: they wait without limit.
TEST_P(MsgQueueRealTimeAttack, RealTimeWaitersAmongNormalThreadsLoseNothing)
{
    const RealTimeCase c = GetParam();
    if (vxtest::under_emulation() || vxtest::under_valgrind())
        GTEST_SKIP() << "needs the host's scheduler";
    VX_EXPECT_FINISHES_WITHIN(120, {
        std::atomic<bool> refused{false};
        std::thread probe([&] { refused = !become_real_time(10); });
        probe.join();
        if (refused) {
            std::fprintf(stderr, "no real-time priority here: the case checks the normal threads only\n");
        }
        const uint32_t per_sender = vxtest::kThreadSanitizer ? 2000 : 20000;
        Queue queue(2);
        std::atomic<uint32_t> received{0};
        std::vector<std::vector<uint8_t>> seen(4, std::vector<uint8_t>(per_sender, 0));
        std::atomic<uint32_t> duplicates{0};
        auto note = [&](const Wire &w) {
            uint8_t &slot = seen[sender_of(w)][sequence_of(w)];
            if (__atomic_fetch_add(&slot, 1, __ATOMIC_RELAXED) != 0)
                ++duplicates;
            received.fetch_add(1);
        };
        const uint32_t total = 2 * per_sender;
        std::vector<std::thread> threads;
        const uint32_t none[2] = {0, 0};
        // Receivers: one real-time (blocks without limit), one normal (polls).
        threads.emplace_back([&] {
            if (c.pinned)
                pin_to_first_cpu();
            (void)become_real_time(20);
            Wire w{};
            while (received.load() < total)
                if (OSMsgQueue_Receive(queue.get(), &w, kForever) == 0 && w.id != 0xFFFFFFFFu)
                    note(w);
        });
        threads.emplace_back([&] {
            if (c.pinned)
                pin_to_first_cpu();
            Wire w{};
            while (received.load() < total)
                if (OSMsgQueue_Receive(queue.get(), &w, 1) == 0 && w.id != 0xFFFFFFFFu)
                    note(w);
        });
        // Senders: one real-time that waits for room without limit, one normal that retries.
        threads.emplace_back([&] {
            if (c.pinned)
                pin_to_first_cpu();
            (void)become_real_time(15);
            for (uint32_t s = 0; s < per_sender; ++s) {
                const Wire w = wire_of(0, s, false, none);
                ASSERT_EQ(OSMsgQueue_SendWithin(queue.get(), &w, kForever), 0);
            }
        });
        threads.emplace_back([&] {
            if (c.pinned)
                pin_to_first_cpu();
            for (uint32_t s = 0; s < per_sender; ++s) {
                const Wire w = wire_of(1, s, s % 5 == 0, none);
                while ((s % 5 == 0 ? OSMsgQueue_SendUrgent(queue.get(), &w) : OSMsgQueue_Send(queue.get(), &w)) != 0)
                    std::this_thread::yield();
            }
        });
        // The last senders are done once everything arrived; the real-time
        // receiver may still wait: a stop message ends it.
        threads[2].join();
        threads[3].join();
        ASSERT_TRUE(becomes_true([&] { return received.load() >= total; }, milliseconds(20000)));
        const Wire stop{0xFFFFFFFFu, {0, 0}, 0};
        while (OSMsgQueue_Send(queue.get(), &stop) != 0)
            std::this_thread::yield();
        threads[0].join();
        threads[1].join();
        EXPECT_EQ(duplicates.load(), 0u);
        EXPECT_EQ(received.load(), total);
    });
}

INSTANTIATE_TEST_SUITE_P(Placements, MsgQueueRealTimeAttack,
                         ::testing::Values(RealTimeCase{"Unpinned", false}, RealTimeCase{"PinnedToOneCpu", true}),
                         [](const ::testing::TestParamInfo<RealTimeCase> &info) { return std::string(info.param.name); });

// ---- a suspension after a cancelled wait -----------------------------------

std::atomic<bool> g_in_cleanup{false};
std::atomic<uint32_t> g_cleanup_ticks{0};
std::atomic<bool> g_cleanup_may_end{false};
pthread_t g_receiver_thread{};
std::atomic<bool> g_receiver_known{false};

// The application's own cleanup, run by the cancel once the library's
// frames are left: application code, where a suspension holds at once.
void tick_in_cleanup(void *)
{
    g_in_cleanup = true;
    while (!g_cleanup_may_end.load()) {
        const timespec tick{0, 1000000};
        (void)nanosleep(&tick, nullptr);
        g_cleanup_ticks.fetch_add(1);
    }
}

uint32_t receive_until_cancelled(void *pQueue)
{
    Wire w{};
    g_receiver_thread = pthread_self();
    g_receiver_known = true;
    pthread_cleanup_push(tick_in_cleanup, nullptr);
    (void)OSMsgQueue_Receive(static_cast<TOSHandle>(pQueue), &w, kForever);
    pthread_cleanup_pop(0);
    return 0;
}

// A library thread cancelled asleep in a receive leaves the call, and the
// library's count of calls it is in, as a return would: a suspension asked
// for while its own cleanup runs then holds it.
TEST(MsgQueueSuspendAttack, AThreadCancelledInAReceiveCanStillBeHeld)
{
    if (vxtest::under_valgrind())
        GTEST_SKIP() << "memcheck runs one thread at a time";
    VX_EXPECT_FINISHES_WITHIN(30, {
        Queue queue(1);
        TOSHandle thread = nullptr;
        TOSThreadParam param{};
        param.dwStackSize = 256 * 1024;
        param.pArgument = queue.get();
        param.pfnEntry = receive_until_cancelled;
        ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
        ASSERT_EQ(OSThread_Start(thread), 0);
        ASSERT_TRUE(becomes_true([] { return g_receiver_known.load(); }));
        std::this_thread::sleep_for(milliseconds(100)); // asleep in the receive
        ASSERT_EQ(pthread_cancel(g_receiver_thread), 0);
        ASSERT_TRUE(becomes_true([] { return g_in_cleanup.load(); }));
        ASSERT_EQ(OSThread_Suspend(thread), 0);
        std::this_thread::sleep_for(milliseconds(20));
        const uint32_t held_at = g_cleanup_ticks.load();
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_LE(g_cleanup_ticks.load(), held_at + 1) << "the suspended thread ran on in its cleanup";
        g_cleanup_may_end = true;
        EXPECT_EQ(OSThread_Resume(thread), 0);
        EXPECT_EQ(OSThread_WaitFor(thread, 20000, nullptr), 0);
        EXPECT_EQ(OSThread_Release(&thread), 0);
    });
}

} // namespace
