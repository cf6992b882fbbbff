// The message queue under attack: orders that only show across threads
// (first in, first out across senders, urgent messages at the head, newest
// first), refusals and empty finds that must be exact, the counters carried
// across their wrap at 2^32, cancellation and suspension at random moments
// of a wait, and real-time threads among normal ones. Every threaded case
// runs in a bounded child: a lost wake-up fails it, never hangs the run.
#include <vantrix.h>

#include "emulation.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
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

bool slow_target()
{
    return vxtest::kThreadSanitizer || vxtest::under_emulation() || vxtest::under_valgrind();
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

// One sender, three receivers that take without waiting: the count during
// a send is at most the sender's successes less the receptions that had
// returned before it began, so a refusal below the capacity shows. Then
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
            uint32_t sent = 0;
            uint32_t wrong = 0;
            for (uint32_t i = 0; i < rounds; ++i) {
                const uint32_t taken_before = received.load();
                const int32_t rc =
                    i % 3 == 2 ? OSMsgQueue_SendUrgent(queue.get(), &msg) : OSMsgQueue_Send(queue.get(), &msg);
                if (rc == 0)
                    ++sent;
                else if (int32_t(sent - taken_before) < int32_t(c.capacity))
                    ++wrong;
            }
            stop = true;
            for (auto &t : receivers)
                t.join();
            EXPECT_EQ(wrong, 0u) << "sends refused by a queue that never held its capacity";
            Wire w{};
            while (OSMsgQueue_Receive(queue.get(), &w, 0) == 0)
                received.fetch_add(1);
            EXPECT_EQ(received.load(), sent);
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
                                           ExactCase{"TwoAcrossTheWrap", 2, 1000}),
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

} // namespace
