/*
 * Drives a bounded queue of 16-byte messages through its C interface, first from one thread and
 * then from several. Small helpers build each message from a number and pass it through an
 * unaligned buffer, so tests compare whole messages. Random operations are checked against a
 * double-ended queue that serves as the model. Tests in which a fault would leave a thread waiting
 * for ever run in a child with a time limit. The stress tests send self-checking records and judge
 * them after the threads have been joined.
 */
#include <vantrix.h>

#include "fault_malloc.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Msg = std::array<uint8_t, 16>;

// Repeats the value in all four 32-bit words: msg_of(7) is four words of 7, so a copy that mixes
// two different messages equals neither.
Msg msg_of(uint32_t value)
{
    Msg msg{};
    for (size_t i = 0; i < msg.size(); i += 4)
        std::memcpy(msg.data() + i, &value, 4);
    return msg;
}

// Owns one handle for the length of a test. The constructor uses EXPECT because the ASSERT macros
// return a value-less return, which a constructor does not allow. Threads that use get() must be
// joined before this object ends.
class Queue {
public:
    explicit Queue(uint32_t capacity) { EXPECT_EQ(OSMsgQueue_Initial(&handle_, capacity), 0); }
    ~Queue() { OSMsgQueue_Release(&handle_); }
    TOSHandle get() const { return handle_; }

private:
    TOSHandle handle_ = nullptr;
};

// Messages go through buffers one byte off any alignment.
struct Unaligned {
    // The array starts on a 16-byte boundary, so at() is odd for certain. The message takes bytes
    // 1 to 16; byte 0 and bytes 17 to 32 are guards.
    alignas(16) uint8_t bytes[17 + 16];
    uint8_t *at() { return bytes + 1; }
};

// The buffer dies on return, so a later receive that finds the message shows that the queue kept
// its own copy. The result is 0 when queued and -1 when refused.
int32_t send(TOSHandle queue, uint32_t value, bool urgent = false)
{
    Unaligned buffer;
    const Msg msg = msg_of(value);
    std::memcpy(buffer.at(), msg.data(), msg.size());
    return urgent ? OSMsgQueue_SendUrgent(queue, buffer.at()) : OSMsgQueue_Send(queue, buffer.at());
}

// The 0xEE fill gives a failed receive that wrote nothing a definite return value. A caller that
// passes no result pointer learns of a failure only by comparing the message. Time-out 0 does not
// wait.
Msg receive(TOSHandle queue, uint32_t timeout = 0, int32_t *result = nullptr)
{
    Unaligned buffer;
    std::memset(buffer.bytes, 0xEE, sizeof buffer.bytes);
    const int32_t rc = OSMsgQueue_Receive(queue, buffer.at(), timeout);
    if (result != nullptr)
        *result = rc;
    Msg msg;
    std::memcpy(msg.data(), buffer.at(), msg.size());
    return msg;
}

TEST(MsgQueueTest, UrgentMessagesGoAheadNewestFirst)
{
    Queue queue(8);
    // The values run from A = 1 to C = 5. The queue grows from A B to U1 A B, then U2 U1 A B, and
    // C still goes to the tail behind them all.
    enum : uint32_t { A = 1, B, U1, U2, C };
    ASSERT_EQ(send(queue.get(), A), 0);
    ASSERT_EQ(send(queue.get(), B), 0);
    ASSERT_EQ(send(queue.get(), U1, true), 0);
    ASSERT_EQ(send(queue.get(), U2, true), 0);
    ASSERT_EQ(send(queue.get(), C), 0);
    for (uint32_t expected : {U2, U1, A, B, C}) {
        SCOPED_TRACE(expected);
        int32_t result = -1;
        EXPECT_EQ(receive(queue.get(), 0, &result), msg_of(expected));
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(OSMsgQueue_GetElementCount(queue.get()), 0u);
}

// With one slot, head and tail share the same storage, so a refused send that wrote before it
// checked for room would turn the 7 into an 8 or a 9.
TEST(MsgQueueTest, FullQueueRefusesBothSendsAndKeepsItsHead)
{
    Queue queue(1);
    ASSERT_EQ(send(queue.get(), 7), 0);
    EXPECT_EQ(send(queue.get(), 8), -1);
    EXPECT_EQ(send(queue.get(), 9, true), -1);
    Msg head{};
    EXPECT_EQ(OSMsgQueue_Peek(queue.get(), head.data()), 0);
    EXPECT_EQ(head, msg_of(7));
    EXPECT_EQ(OSMsgQueue_GetElementCount(queue.get()), 1u);
    EXPECT_EQ(receive(queue.get()), msg_of(7));
    EXPECT_EQ(send(queue.get(), 8), 0);
    EXPECT_EQ(receive(queue.get()), msg_of(8));
}

// A refused send leaves both ends' locks as it found them: another thread
// then peeks, receives and sends at once. (The refusing thread itself would
// pass a lock it kept, which is recursive, so only another thread shows it.)
void refused_sends_keep_no_lock()
{
    Queue queue(1);
    ASSERT_EQ(send(queue.get(), 7), 0);
    EXPECT_EQ(send(queue.get(), 9, true), -1);
    EXPECT_EQ(send(queue.get(), 8), -1);
    // The urgent 10 fills the slot that the receive of 7 freed, which is why 11 is refused. After
    // the join, the main thread's receive needs the locks that this thread used.
    std::thread other([&] {
        Msg head{};
        EXPECT_EQ(OSMsgQueue_Peek(queue.get(), head.data()), 0);
        EXPECT_EQ(head, msg_of(7));
        int32_t result = -1;
        EXPECT_EQ(receive(queue.get(), 0, &result), msg_of(7));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(send(queue.get(), 10, true), 0);
        EXPECT_EQ(send(queue.get(), 11), -1);
    });
    other.join();
    EXPECT_EQ(receive(queue.get()), msg_of(10));
}

TEST(MsgQueueTest, RefusedSendsKeepNoLockForAnotherThread)
{
    VX_EXPECT_FINISHES_WITHIN(30, refused_sends_keep_no_lock());
}

// Random sends, urgent sends, peeks and receives around a small ring, each
// checked against a double-ended queue: wrapping from either end.
TEST(MsgQueueTest, BehavesAsABoundedDequeThroughEveryWrap)
{
    constexpr uint32_t kCapacity = 5;
    Queue queue(kCapacity);
    std::deque<Msg> model;
    // The seed is fixed and the C++ standard defines the generator's output, so a failing step can
    // be reached again with the same operations.
    std::mt19937 random(20240607);
    for (uint32_t step = 0; step < 5000; ++step) {
        SCOPED_TRACE(step);
        const Msg msg = msg_of(step);
        Msg out{};
        // Half the draws send, a quarter peek and a quarter receive. Sends outnumber receives two
        // to one, so the queue is often full and refusals are tested too.
        switch (random() % 4) {
        case 0:
        case 1: {
            const bool urgent = random() % 2 == 0;
            const bool room = model.size() < kCapacity;
            ASSERT_EQ(send(queue.get(), step, urgent), room ? 0 : -1);
            if (room && urgent)
                model.push_front(msg);
            else if (room)
                model.push_back(msg);
            break;
        }
        case 2:
            ASSERT_EQ(OSMsgQueue_Peek(queue.get(), out.data()), model.empty() ? -1 : 0);
            if (!model.empty()) {
                ASSERT_EQ(out, model.front());
            }
            break;
        default: {
            int32_t result = 0;
            out = receive(queue.get(), 0, &result);
            ASSERT_EQ(result, model.empty() ? -1 : 0);
            if (!model.empty()) {
                ASSERT_EQ(out, model.front());
                model.pop_front();
            }
        }
        }
        ASSERT_EQ(OSMsgQueue_GetElementCount(queue.get()), model.size());
    }
}

// A queue without slots is full and empty at once: each send is refused, and a receive waits out
// its 20 ms because no message can come.
TEST(MsgQueueTest, ZeroCapacityRefusesEverySendAndPeek)
{
    Queue queue(0);
    Msg out{};
    EXPECT_EQ(send(queue.get(), 1), -1);
    EXPECT_EQ(send(queue.get(), 1, true), -1);
    EXPECT_EQ(OSMsgQueue_Peek(queue.get(), out.data()), -1);
    int32_t result = 0;
    const auto start = std::chrono::steady_clock::now();
    receive(queue.get(), 20, &result);
    EXPECT_EQ(result, -1);
    EXPECT_GE(vxtest::elapsed_ms(start), 20.0);
}

// The lower bound is the time-out itself, since a wait may not end early. The upper bound leaves
// room for a loaded machine and catches only a wait that runs on far too long.
struct TimeoutCase {
    uint32_t timeout_ms;
    double at_least_ms;
    double at_most_ms;
};

std::ostream &operator<<(std::ostream &out, const TimeoutCase &c)
{
    return out << "time-out " << c.timeout_ms << " ms";
}

class MsgQueueTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

// Calls the library directly, because the receive helper hides its buffer. All 33 bytes must still
// be 0xEE, the guards included.
TEST_P(MsgQueueTimeoutTest, ReceiveOnEmptyQueueWaitsItOutAndWritesNothing)
{
    const TimeoutCase c = GetParam();
    Queue queue(4);
    Unaligned buffer;
    std::memset(buffer.bytes, 0xEE, sizeof buffer.bytes);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OSMsgQueue_Receive(queue.get(), buffer.at(), c.timeout_ms), -1);
    const double waited = vxtest::elapsed_ms(start);
    EXPECT_GE(waited, c.at_least_ms);
    EXPECT_LE(waited, c.at_most_ms);
    for (uint8_t byte : buffer.bytes)
        ASSERT_EQ(byte, 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Bounds, MsgQueueTimeoutTest,
                         ::testing::Values(TimeoutCase{0, 0.0, 1000.0}, TimeoutCase{50, 50.0, 2500.0}));

TEST(MsgQueueTest, WaitingReceiveReturnsAsSoonAsAMessageArrives)
{
    Queue queue(4);
    int32_t result = -1;
    Msg got{};
    double waited = 0;
    // The clock starts inside the thread, so creating the thread does not count. The captured
    // variables need no lock, because the main thread reads them only after the join.
    std::thread receiver([&] {
        const auto start = std::chrono::steady_clock::now();
        got = receive(queue.get(), 10000, &result);
        waited = vxtest::elapsed_ms(start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(send(queue.get(), 42), 0);
    receiver.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got, msg_of(42));
    // Half the time-out: a receiver that missed its wake-up and found the message only at the end
    // of its 10000 ms would fail here.
    EXPECT_LT(waited, 5000.0);
}

// Receivers asleep without limit on an empty queue; each kind of send must
// change what they sleep on and wake one of them, so that every receiver
// returns with one message. A lost wake-up would hang the child.
void every_kind_of_send_wakes_a_sleeping_receiver()
{
    struct Kind {
        const char *name;
        int32_t (*send)(TOSHandle, uint32_t);
    };
    const Kind kinds[] = {
        {"Send", [](TOSHandle q, uint32_t v) { return send(q, v); }},
        {"SendUrgent", [](TOSHandle q, uint32_t v) { return send(q, v, true); }},
        {"SendWithin", [](TOSHandle q, uint32_t v) {
             Unaligned buffer;
             const Msg msg = msg_of(v);
             std::memcpy(buffer.at(), msg.data(), msg.size());
             return OSMsgQueue_SendWithin(q, buffer.at(), 0);
         }},
    };
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        Queue queue(4);
        constexpr int kReceivers = 2;
        std::atomic<int> received{0};
        std::vector<std::thread> receivers;
        for (int r = 0; r < kReceivers; ++r)
            receivers.emplace_back([&] {
                int32_t result = -1;
                (void)receive(queue.get(), 0xFFFFFFFFu, &result);
                if (result == 0)
                    ++received;
            });
        // Both receivers should be asleep before the first send, since one that came later would
        // find its message without needing a wake-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (int r = 0; r < kReceivers; ++r) {
            ASSERT_EQ(kind.send(queue.get(), 7 + r), 0);
            // Lets the woken receiver take its message, so that the next send again meets an empty
            // queue with a sleeper on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (std::thread &receiver : receivers)
            receiver.join();
        EXPECT_EQ(received.load(), kReceivers);
        EXPECT_EQ(OSMsgQueue_GetElementCount(queue.get()), 0u);
    }
}

TEST(MsgQueueTest, EveryKindOfSendWakesASleepingReceiver)
{
    VX_EXPECT_FINISHES_WITHIN(30, every_kind_of_send_wakes_a_sleeping_receiver());
}

// ---- bounded send ---------------------------------------------------------

int32_t send_within(TOSHandle queue, uint32_t value, uint32_t timeout)
{
    Unaligned buffer;
    const Msg msg = msg_of(value);
    std::memcpy(buffer.at(), msg.data(), msg.size());
    return OSMsgQueue_SendWithin(queue, buffer.at(), timeout);
}

struct SendWithinCase {
    const char *name;
    uint32_t capacity;
    uint32_t timeout_ms;
};

std::ostream &operator<<(std::ostream &out, const SendWithinCase &c)
{
    return out << c.name;
}

const SendWithinCase kSendWithinCases[] = {
    {"FullWithoutWaiting", 2, 0},
    {"FullForFiftyMilliseconds", 2, 50},
    {"CapacityZeroForFiftyMilliseconds", 0, 50},
};

class MsgQueueSendWithinTimeout : public ::testing::TestWithParam<SendWithinCase> {};

// Still full after the time-out: -1 no earlier, and the queue as it was.
TEST_P(MsgQueueSendWithinTimeout, FullQueueRefusesAfterTheTimeOutAndChangesNothing)
{
    const SendWithinCase c = GetParam();
    Queue queue(c.capacity);
    // Fills the slots with 10, 11 and so on. For capacity 0 both loops do nothing, and the queue
    // counts as full from the start.
    for (uint32_t i = 0; i < c.capacity; ++i)
        ASSERT_EQ(send(queue.get(), 10 + i), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_within(queue.get(), 99, c.timeout_ms), -1);
    const double waited = vxtest::elapsed_ms(start);
    EXPECT_GE(waited, static_cast<double>(c.timeout_ms));
    EXPECT_LE(waited, c.timeout_ms + 2500.0);
    EXPECT_EQ(OSMsgQueue_GetElementCount(queue.get()), c.capacity);
    for (uint32_t i = 0; i < c.capacity; ++i)
        EXPECT_EQ(receive(queue.get()), msg_of(10 + i));
}

INSTANTIATE_TEST_SUITE_P(Bounds, MsgQueueSendWithinTimeout, ::testing::ValuesIn(kSendWithinCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MsgQueueTest, SendWithinWithRoomQueuesAtTheTailAtOnce)
{
    Queue queue(4);
    ASSERT_EQ(send(queue.get(), 1), 0);
    // The remainder tells the messages apart: 0 gives 2, 50 gives 3 and 0xFFFFFFFF gives 5. With
    // the 1 sent before, they fill the four slots, so the 9 below is refused. Even the unlimited
    // time-out returns at once while there is room.
    for (uint32_t timeout : {0u, 50u, 0xFFFFFFFFu})
        EXPECT_EQ(send_within(queue.get(), 2 + timeout % 7, timeout), 0);
    EXPECT_EQ(send_within(queue.get(), 9, 0), -1);
    EXPECT_EQ(receive(queue.get()), msg_of(1));
    EXPECT_EQ(receive(queue.get()), msg_of(2));
}

// A sender waits on a full queue; a receive frees a slot and wakes it; its
// message goes in at the tail, behind those that were waiting.
void waiting_send_is_woken_by_a_receive()
{
    for (uint32_t timeout : {10000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(timeout);
        Queue queue(2);
        ASSERT_EQ(send(queue.get(), 1), 0);
        ASSERT_EQ(send(queue.get(), 2), 0);
        // 1 is neither success nor refusal, so it means the sender has not returned yet.
        std::atomic<int32_t> result{1};
        std::thread sender([&] { result = send_within(queue.get(), 3, timeout); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(result.load(), 1) << "sent into a full queue";
        EXPECT_EQ(receive(queue.get()), msg_of(1));
        // Only after the join is 3 surely in the queue, which has gone from 1, 2 to 2 and then to
        // 2, 3.
        sender.join();
        EXPECT_EQ(result.load(), 0);
        EXPECT_EQ(receive(queue.get()), msg_of(2));
        EXPECT_EQ(receive(queue.get()), msg_of(3));
    }
}

TEST(MsgQueueTest, WaitingSendIsWokenByAReceive)
{
    VX_EXPECT_FINISHES_WITHIN(30, waiting_send_is_woken_by_a_receive());
}

// Senders that wait without limit on a queue of one slot, receivers that
// wait too: every message arrives once, each sender's in order. A wake-up
// lost between a receive and a waiting sender would hang the child.
void bounded_sends_lose_nothing()
{
    constexpr uint32_t kSenders = 4, kPerSender = 3000;
    Queue queue(1);
    std::vector<std::thread> threads;
    for (uint32_t sender = 0; sender < kSenders; ++sender) {
        threads.emplace_back([&, sender] {
            for (uint32_t i = 0; i < kPerSender; ++i) {
                // Every third message waits without limit, the others 1 or 2 ms: i = 3 waits for
                // ever, i = 4 waits 1 ms, i = 5 waits 2 ms. A short wait can expire just as a slot
                // comes free.
                const uint32_t timeout = i % 3 == 0 ? 0xFFFFFFFFu : 1 + i % 2;
                // The upper half carries the sender, the lower half the number, which stays below
                // 3000 and fits 16 bits: sender 2, message 5 is 0x20005. Retrying is right only if
                // the failed call queued nothing; a duplicate would break the order check.
                while (send_within(queue.get(), sender << 16 | i, timeout) != 0) {
                }
            }
        });
    }
    std::vector<uint32_t> next(kSenders, 0);
    std::atomic<uint32_t> received{0};
    std::atomic<bool> out_of_order{false};
    // Held over both the receive and the check. Without it, two receivers could take messages 5
    // and 6 in order but check them in reverse. It also guards the plain vector next.
    std::mutex order;
    for (int receiver = 0; receiver < 2; ++receiver) {
        threads.emplace_back([&] {
            while (received.load() < kSenders * kPerSender) {
                int32_t rc = -1;
                std::lock_guard<std::mutex> one_at_a_time(order);
                // The 20 ms limit lets a receiver leave when the other one took the last message
                // after this one had read the total as incomplete.
                const Msg msg = receive(queue.get(), 20, &rc);
                if (rc != 0)
                    continue;
                uint32_t value = 0;
                std::memcpy(&value, msg.data(), 4);
                // The sender is tested first, so a corrupt value cannot index past next. The
                // expected number goes up even on a mismatch.
                if (value >> 16 >= kSenders || (value & 0xFFFF) != next[value >> 16]++)
                    out_of_order = true;
                received.fetch_add(1);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_FALSE(out_of_order.load());
    EXPECT_EQ(received.load(), kSenders * kPerSender);
    EXPECT_EQ(OSMsgQueue_GetElementCount(queue.get()), 0u);
}

TEST(MsgQueueStress, BoundedSendsWokenByReceivesLoseNothing)
{
    VX_EXPECT_FINISHES_WITHIN(60, bounded_sends_lose_nothing());
}

TEST(MsgQueueLifecycle, ReleaseNullsTheHandleAndAcceptsNullTwice)
{
    TOSHandle queue = nullptr;
    ASSERT_EQ(OSMsgQueue_Initial(&queue, 3), 0);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(send(queue, 1), 0);
    EXPECT_EQ(OSMsgQueue_Release(&queue), 0);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(OSMsgQueue_Release(&queue), 0);
    EXPECT_EQ(OSMsgQueue_Release(nullptr), 0);
}

TEST(MsgQueueLifecycle, CapacityBeyondThirtyTwoBitsIsRefusedWithTwo)
{
    // At 16 bytes a message, 0x10000000 slots need exactly 2^32 bytes, the first size that would
    // wrap to 0 in 32 bits. The largest capacity would wrap to 0xFFFFFFF0.
    for (uint32_t capacity : {0x10000000u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(capacity);
        TOSHandle queue = reinterpret_cast<TOSHandle>(0x1);
        EXPECT_EQ(OSMsgQueue_Initial(&queue, capacity), 2);
        EXPECT_EQ(queue, nullptr);
    }
}

TEST(MsgQueueLifecycle, HeapExhaustionGivesTwoAndLeaksNothing)
{
    VX_REQUIRE_ALLOCATION_FAILURES();
    TOSHandle queue = reinterpret_cast<TOSHandle>(0x1);
    const int allocations = vxtest::for_each_allocation_failure(
        [&] { return OSMsgQueue_Initial(&queue, 4); },
        [&](int n, int result, int leaked) {
            SCOPED_TRACE(n);
            EXPECT_EQ(result, 2);
            // Without the record the handle is left as it was; after it, null.
            EXPECT_EQ(queue, n == 1 ? reinterpret_cast<TOSHandle>(0x1) : nullptr);
            EXPECT_EQ(leaked, 0);
        },
        [&] { OSMsgQueue_Release(&queue); });
    // An allocation added to Initial changes this count, and the n == 1 rule above then has to be
    // looked at again.
    EXPECT_EQ(allocations, 2); // record and slots, lock
}

// Producers and consumers at once, with a bystander peeking and counting.
// Every message names its producer and sequence number; the last producer
// sends urgently, so only the others' order is promised.
using vxtest::StressCase;

class MsgQueueStressTest : public ::testing::TestWithParam<StressCase> {};

constexpr uint32_t kStop = 0xFFFFFFFFu;

struct Wire {
    uint32_t producer, sequence, check, spare;
};

// The last two words follow from the first two, which exposes a record pieced together from two
// messages. Producer 1, sequence 2 gives check 0x9E3779B9 ^ 2 = 0x9E3779BB and spare 0xFFFFFFFD.
Wire wire_of(uint32_t producer, uint32_t sequence)
{
    return Wire{producer, sequence, producer * 0x9E3779B9u ^ sequence, ~sequence};
}

// A stop message fails this test, as its spare word is 0 and not the complement of its sequence,
// so callers must sort it out first.
bool well_formed(const Wire &w)
{
    const Wire expected = wire_of(w.producer, w.sequence);
    return w.check == expected.check && w.spare == expected.spare;
}

// A receive that is interrupted between taking a message and lowering the
// count must not have given its room back yet: a send in that gap would
// lift the count above the capacity. A signal whose handler sleeps holds
// the receiver at random points of its receive, while senders fill the
// one slot at once and read the count after each send.
std::atomic<int> g_pause_us{0};

// Interrupts the receiver in the middle of whatever it is doing. nanosleep may be called from a
// handler but can set errno, which the interrupted code might be about to read, so the old value
// is put back.
void pause_in_handler(int)
{
    const int saved = errno;
    const timespec pause{0, long{g_pause_us.load(std::memory_order_relaxed)} * 1000};
    (void)nanosleep(&pause, nullptr);
    errno = saved;
}

// Signals hit the one receiver while two senders compete for the single slot. A count of 2 read
// after a successful send is the failure; highest keeps the largest seen. At least one receive
// must succeed, or nothing was tested.
TEST(MsgQueueTest, CountStaysWithinCapacityWhenAReceiveIsHeldAnywhere)
{
    VX_EXPECT_FINISHES_WITHIN(60, {
        constexpr uint32_t kCapacity = 1;
        Queue queue(kCapacity);
        struct sigaction action{};
        action.sa_handler = pause_in_handler;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
        g_pause_us = vxtest::kThreadSanitizer ? 200 : 30;
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> highest{0};
        std::atomic<uint32_t> receives{0};
        std::thread receiver([&] {
            Wire w{};
            while (!stop)
                if (OSMsgQueue_Receive(queue.get(), &w, 10) == 0)
                    ++receives;
        });
        std::vector<std::thread> senders;
        for (uint32_t p = 0; p < 2; ++p)
            senders.emplace_back([&, p] {
                for (uint32_t s = 0; !stop; ++s) {
                    const Wire w = wire_of(p, s);
                    if (OSMsgQueue_Send(queue.get(), &w) != 0) {
                        std::this_thread::yield();
                        continue;
                    }
                    const uint32_t count = OSMsgQueue_GetElementCount(queue.get());
                    uint32_t seen = highest.load();
                    // Raises highest without a lock. A failed exchange reloads seen, so the loop
                    // ends once this thread has stored its count or another has stored one at
                    // least as large.
                    while (count > seen && !highest.compare_exchange_weak(seen, count)) {
                    }
                }
            });
        const int interruptions = vxtest::kThreadSanitizer ? 2000 : 20000;
        for (int i = 0; i < interruptions && highest <= kCapacity; ++i) {
            (void)pthread_kill(receiver.native_handle(), SIGUSR1);
            // SIGUSR1 is blocked while its own handler runs, so signals that arrive meanwhile
            // merge into one. The receiver cannot have ended yet, because stop is set only after
            // this loop.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        stop = true;
        for (auto &t : senders)
            t.join();
        receiver.join();
        EXPECT_LE(highest.load(), kCapacity);
        EXPECT_GT(receives.load(), 0u);
    });
}

// Producers retry until each message is in, and consumers collect what they take. Loss, duplicates
// and order are judged from those collections once all threads are joined.
TEST_P(MsgQueueStressTest, NothingLostDuplicatedOrReordered)
{
    // A deadlock would hang the threads: bounded in a child.
    VX_EXPECT_FINISHES_WITHIN(60, {
        const StressCase c = GetParam();
        const uint32_t per_producer = vxtest::kThreadSanitizer ? 2000 : 20000;
        constexpr uint32_t kCapacity = 8;
        Queue queue(kCapacity);
        std::atomic<bool> failed{false};
        std::atomic<bool> consumers_done{false};

        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p)
            producers.emplace_back([&, p] {
                const bool urgent = p == c.producers - 1;
                // Both loops look at failed: once a consumer has given up, the queue may stay
                // full, and a producer that kept retrying could never be joined.
                for (uint32_t s = 0; s < per_producer && !failed; ++s) {
                    const Wire w = wire_of(p, s);
                    while (!failed && (urgent ? OSMsgQueue_SendUrgent(queue.get(), &w) : OSMsgQueue_Send(queue.get(), &w)) != 0)
                        std::this_thread::yield();
                }
            });

        std::vector<std::vector<Wire>> received(c.consumers);
        std::vector<std::thread> consumers;
        for (int k = 0; k < c.consumers; ++k)
            consumers.emplace_back([&, k] {
                for (;;) {
                    Wire w{};
                    if (OSMsgQueue_Receive(queue.get(), &w, 5000) != 0) {
                        failed = true;
                        return;
                    }
                    // Stops go through the ordinary send after the producers are joined, so they
                    // lie behind all real messages. Each consumer takes one and leaves, so there
                    // are as many stops as consumers.
                    if (w.producer == kStop)
                        return;
                    received[k].push_back(w);
                }
            });

        std::atomic<uint32_t> malformed_peeks{0};
        std::atomic<uint32_t> count_above_capacity{0};
        std::thread bystander([&] {
            while (!consumers_done) {
                Wire w{};
                if (OSMsgQueue_Peek(queue.get(), &w) == 0 && w.producer != kStop && !well_formed(w))
                    ++malformed_peeks;
                if (OSMsgQueue_GetElementCount(queue.get()) > kCapacity)
                    ++count_above_capacity;
                std::this_thread::yield();
            }
        });

        for (auto &t : producers)
            t.join();
        const Wire stop{kStop, 0, 0, 0};
        for (int k = 0; k < c.consumers; ++k)
            while (!failed && OSMsgQueue_Send(queue.get(), &stop) != 0)
                std::this_thread::yield();
        for (auto &t : consumers)
            t.join();
        consumers_done = true;
        bystander.join();

        ASSERT_FALSE(failed) << "a consumer waited 5 s for a message";
        EXPECT_EQ(malformed_peeks, 0u);
        EXPECT_EQ(count_above_capacity, 0u);
        std::vector<std::vector<uint8_t>> seen(c.producers, std::vector<uint8_t>(per_producer, 0));
        for (int k = 0; k < c.consumers; ++k) {
            // Kept per consumer, since only the order in which one consumer takes messages is
            // known. It is signed and starts at -1, so that sequence 0 counts as a rise.
            std::vector<int64_t> last(c.producers, -1);
            for (const Wire &w : received[k]) {
                ASSERT_TRUE(well_formed(w));
                ASSERT_LT(w.producer, uint32_t(c.producers));
                ASSERT_LT(w.sequence, per_producer);
                ++seen[w.producer][w.sequence];
                // Sequences have only to rise, not by one, because other consumers take messages
                // in between. The urgent producer is left out: its message 6 goes ahead of a
                // waiting 5.
                if (int(w.producer) != c.producers - 1) {
                    ASSERT_GT(int64_t{w.sequence}, last[w.producer]) << "producer " << w.producer;
                    last[w.producer] = w.sequence;
                }
            }
        }
        for (int p = 0; p < c.producers; ++p)
            for (uint32_t s = 0; s < per_producer; ++s)
                ASSERT_EQ(seen[p][s], 1) << "producer " << p << " message " << s;
    });
}

INSTANTIATE_TEST_SUITE_P(Threads, MsgQueueStressTest,
                         ::testing::Values(StressCase{"OneConsumer", 4, 1}, StressCase{"FourConsumers", 4, 4}),
                         [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.name); });

} // namespace
