// The three queues, each filled by two producers and emptied by two
// consumers with sequence-checked payloads: nothing lost, duplicated,
// corrupted or reordered.
#pragma once

#include <vantrix.h>

#include "harness.h"

#include <string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- sequence-checked payloads -------------------------------------------

constexpr int kProducers = 2;
// A bit in Payload::flags. Only the message queue's producers set it; the other two queues send
// flags 0, so all their elements are checked for order.
constexpr uint32_t kUrgent = 1;

// 16 bytes: one message of the message queue, the head of every element.
struct Payload {
    uint32_t producer;
    uint32_t seq;
    uint32_t flags;
    uint32_t check;
};
// The message calls get a bare pointer and no size, so a payload of another length would not be
// noticed at the call.
static_assert(sizeof(Payload) == 16, "a payload is one message");

uint32_t check_of(uint32_t producer, uint32_t seq, uint32_t flags)
{
    // Each field has its own bits before hashing: seq in the low 32, flags from bit 32, producer
    // from bit 40. Producer 1, flags 1, seq 5 gives 0x10100000005. Flags above 255 would run into
    // the producer's bits. The check keeps the low 32 bits of the hash.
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
        // Relaxed order is enough: no addition is lost, and the totals are compared only after the
        // workers have ended. The sum does not depend on the order of arrival, so several
        // consumers can add to one ledger.
        count.fetch_add(1, std::memory_order_relaxed);
        hash.fetch_add(mix64((uint64_t{producer} << 32) | seq), std::memory_order_relaxed);
    }
};

// What one consumer has taken from each producer so far: from a first-in
// first-out queue, one consumer takes each producer's messages in rising order.
struct Reader {
    // Starts at -1 because the first sequence number is 0 and must count as later. The signed
    // 64-bit type holds -1 as well as every 32-bit sequence number. Nothing guards this array, so
    // each consuming thread needs a Reader of its own.
    std::array<int64_t, kProducers> last;
    Reader() { last.fill(-1); }
};

// Compares what producers sent with what consumers received, per producer. The ledgers are shared
// by all threads, while the order check works on the caller's Reader.
class SequenceBook {
public:
    // Keeps only the pointer, so the name must outlive the book; the families pass string
    // literals.
    explicit SequenceBook(const char *queue) : queue_(queue) {}

    void sent(uint32_t producer, uint32_t seq) { sent_[producer].add(producer, seq); }

    // Urgent messages overtake: exempt from order, not from the count.
    bool received(Reader &reader, const Payload &p)
    {
        // The producer is tested first because it indexes the arrays below. A corrupted payload is
        // reported and not counted, so verify() will also find its producer's received count
        // short.
        if (p.producer >= kProducers || !intact(p)) {
            fault("%s: corrupted payload (producer %u, seq %u, flags %u, check %08x)", queue_, p.producer,
                  p.seq, p.flags, p.check);
            return false;
        }
        if ((p.flags & kUrgent) == 0) {
            // An equal number means a duplicate, a smaller one a reordering. Gaps are normal,
            // since the other consumer may have taken the numbers between: 0, 3, 4 passes, while
            // 0, 3, 2 is reported at 2.
            if (static_cast<int64_t>(p.seq) <= reader.last[p.producer])
                fault("%s: producer %u's seq %u came after seq %lld (reordered or duplicated)", queue_,
                      p.producer, p.seq, static_cast<long long>(reader.last[p.producer]));
            reader.last[p.producer] = p.seq;
        }
        // A message out of order is still counted, so an ordering fault alone does not also show
        // up as a loss.
        received_[p.producer].add(p.producer, p.seq);
        return true;
    }

    void verify() const
    {
        for (int p = 0; p < kProducers; ++p) {
            // The hash sums catch what the counts cannot: if seq 4 is lost and seq 5 arrives
            // twice, the counts agree but the sums differ.
            const uint64_t sent = sent_[p].count.load(), got = received_[p].count.load();
            if (sent != got || sent_[p].hash.load() != received_[p].hash.load())
                fault("%s: producer %d sent %llu and %llu were received (%s)", queue_, p,
                      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(got),
                      sent == got ? "same count, other sequence numbers" : "lost or duplicated");
        }
    }

    // Names both producers by index, so it must change together with kProducers.
    uint64_t total() const { return sent_[0].count.load() + sent_[1].count.load(); }

private:
    const char *queue_;
    std::array<Ledger, kProducers> sent_;
    std::array<Ledger, kProducers> received_;
};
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
        // Peek leaves the message in the queue, so it is checked but not entered in the book.
        Payload p;
        if (OSMsgQueue_Peek(queue_, &p) == 0 && !intact(p))
            fault("message queue: Peek copied a corrupted message");
        // This really removes a message, so it must be booked like a consumer's take. It uses the
        // probe's own reader, as the consumers' readers are local to their threads.
        if (random.one_in(2) && OSMsgQueue_Receive(queue_, &p, 0) == 0)
            book_.received(probe_reader_, p);
        if (OSMsgQueue_GetElementCount(queue_) > kCapacity)
            fault("message queue: more messages than its capacity");
    }

    void verify() override
    {
        Payload p;
        // Consumers leave only after a failed receive in the drain phase, so nothing may be left
        // here. The leftover check comes before the book, which would show the same message as
        // lost.
        if (OSMsgQueue_Receive(queue_, &p, 0) == 0)
            fault("message queue: a message was left after the consumers drained it");
        book_.verify();
    }

    std::string summary() const override { return std::to_string(book_.total()) + " messages"; }

    const char *busy_wait_name() const override { return "OSMsgQueue_Receive on the busy message queue"; }
    void take_until_cancelled() override
    {
        // A fresh reader accepts any sequence number first, so joining a queue in mid-run raises
        // no ordering fault.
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
            // About one message in 16 is urgent. The flag travels inside the payload and under its
            // check, so the receiver can tell which messages to exempt from the order check.
            const Payload p = payload_of(w.index, seq, flags);
            const int32_t rc = (flags & kUrgent) ? OSMsgQueue_SendUrgent(queue_, &p) : OSMsgQueue_Send(queue_, &p);
            // The sequence number advances only when the send succeeded, so the numbers sent have
            // no gaps. A refused number is tried again, with newly drawn flags. The worker's index
            // goes into the book as the producer and must therefore be below kProducers.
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
            // The phase is asked only after a failed receive, so a consumer does not leave
            // straight after a message. The limited wait brings it back to the phase check even
            // when no more messages come.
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
        // Four bits mean 2^4 = 16 bytes, the alignment that produce() checks on every element.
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
            // A filled element taken here goes through take(), which books it and returns it to
            // the free side. Dropping it would show up both as a lost payload and as a missing
            // free element.
            if (void *element = OSConstQueue_GetElementFromFilledQueue(queue_, 0))
                take(probe_reader_, element);
        } else if (void *element = OSConstQueue_GetElementFromEmptyQueue(queue_, 0)) {
            // Returned unused to the side it came from, so no payload is booked and the number of
            // free elements is unchanged.
            OSConstQueue_PutElementToEmptyQueue(queue_, element);
        }
    }

    void verify() override
    {
        if (OSConstQueue_GetElementFromFilledQueue(queue_, 0) != nullptr)
            fault("element queue: an element was left after the consumers drained it");
        // Every element is free again, and no more than those.
        std::vector<void *> free_elements;
        // The elements are held until the loop ends. Giving each one back at once would let the
        // queue hand it out again, and the loop would not finish.
        while (void *element = OSConstQueue_GetElementFromEmptyQueue(queue_, 0))
            free_elements.push_back(element);
        // Fewer than 8 means that some element was never given back; more means that one was given
        // back twice or handed out twice.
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
            // The phase is looked at only at the top of the loop, before an element is taken, so a
            // stopping producer never leaves with one in hand.
            void *element = OSConstQueue_GetElementFromEmptyQueue(queue_, random.one_in(4) ? 0 : 20);
            if (element == nullptr)
                continue;
            if (reinterpret_cast<uintptr_t>(element) % 16 != 0)
                fault("element queue: element %p is not aligned to 16", element);
            const Payload p = payload_of(w.index, seq, 0);
            std::memcpy(element, &p, sizeof p);
            w.beat.mark("OSConstQueue_PutElementToFilledQueue");
            // From here on a consumer may own, poison and recycle the element, so the producer
            // must not touch it again; the booking below needs only the sequence number.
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
        // The copy comes first, because the element is overwritten next and, once given back,
        // belongs to whichever producer gets it.
        std::memcpy(&p, element, sizeof p);
        book_.received(reader, p);
        // Done while the element is still owned. If it were read again without a new payload, the
        // producer field would be 0xEEEEEEEE, which received() rejects as out of range.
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
        // Either limit can be the one that refuses a request: 16 elements of the smallest size, 16
        // bytes, need 256 bytes, while 16 of the largest, 79 bytes, would need 1264, more than the
        // buffer has.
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
        // This call takes no timeout. Its null result just means that there is nothing to take,
        // which is no fault here.
        uint32_t size = 0;
        if (void *element = OSVarQueue_GetElementFromFilledQueue(queue_, &size))
            take(probe_reader_, element, size);
    }

    void verify() override
    {
        uint32_t size = 0;
        if (OSVarQueue_GetElementFromFilledQueue(queue_, &size) != nullptr)
            fault("variable-size queue: an element was left after the consumers drained it");
        // Once all is drained, every element must be back on the empty side. One that was taken
        // and not returned would leave the empty count at 15.
        if (OSVarQueue_GetFilledQueueCount(queue_) != 0 ||
            OSVarQueue_GetEmptyQueueCount(queue_) != static_cast<int32_t>(kElementCount))
            fault("variable-size queue: counts %d filled, %d empty at the end, not 0 and %u",
                  OSVarQueue_GetFilledQueueCount(queue_), OSVarQueue_GetEmptyQueueCount(queue_), kElementCount);
        book_.verify();
    }

    std::string summary() const override { return std::to_string(book_.total()) + " elements"; }

private:
    static constexpr uint32_t kElementCount = 16;

    // The expected byte depends on sequence number, producer and offset, cut to 8 bits: seq 3 of
    // producer 1 has 21 + 1 + 16 = 38 at offset 16. The next seq differs by 7 at the same offset,
    // so bytes left from its neighbour do not match.
    static uint8_t pattern(const Payload &p, uint32_t i) { return static_cast<uint8_t>(p.seq * 7 + p.producer + i); }

    void produce(Worker &w, Random &random)
    {
        uint32_t seq = 0;
        while (!stop_for(w)) {
            w.beat.mark("OSVarQueue_GetElementFromEmptyQueue");
            // Sizes run from 16 to 79 bytes: always a whole payload, then 0 to 63 pattern bytes.
            // take() repeats these bounds and must change with them.
            const uint32_t size = sizeof(Payload) + random.below(64);
            auto *element = static_cast<uint8_t *>(OSVarQueue_GetElementFromEmptyQueue(queue_, size));
            // A refusal is normal when the queue is full. The call takes no timeout, so the pause
            // keeps the loop from spinning.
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
            // Only now does the sequence number advance, so a refused allocation uses up no
            // number.
            book_.sent(w.index, seq++);
        }
    }

    void consume(Worker &w, Random &random)
    {
        Reader reader;
        for (;;) {
            w.beat.mark("OSVarQueue_GetElementFromFilledQueue");
            uint32_t size = 0;
            // An empty queue ends the loop only in the drain phase; before that the consumer
            // pauses for up to 99 microseconds and asks again.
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
        // The pattern is computed from the payload's own fields, so it is compared only if the
        // payload itself is intact.
        if (book_.received(reader, p)) {
            if (size < sizeof p || size >= sizeof p + 64)
                fault("variable-size queue: producer %u's seq %u reads size %u", p.producer, p.seq, size);
            // The second bound holds even when the size was just reported as wrong: a size of 5000
            // would still have only bytes 16 to 79 compared.
            for (uint32_t i = sizeof p; i < size && i < sizeof p + 64; ++i)
                if (bytes[i] != pattern(p, i)) {
                    fault("variable-size queue: producer %u's seq %u corrupted at byte %u", p.producer, p.seq, i);
                    // One report per element is enough, as a shifted or overwritten element would
                    // usually fail at many bytes.
                    break;
                }
        }
        // Reached for corrupted elements too, so a bad payload does not also cost the queue an
        // element and upset the final counts.
        if (OSVarQueue_PutElementToEmptyQueue(queue_, element) != 0)
            fault("variable-size queue: giving back a taken element was refused");
    }

    TOSHandle queue_ = nullptr;
    SequenceBook book_{"variable-size queue"};
    Reader probe_reader_;
};

} // namespace
