// The counting semaphore and the event with exact unit accounting, and
// critical sections guarding aligned blocks.
#pragma once

#include <vantrix.h>

#include "harness.h"

#include <string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// ---- counting semaphore --------------------------------------------------

// The maximum is never reached, so no post is absorbed:
// units posted = units taken + units left.
class SemaphoreFamily : public Family, public BusyWaitTarget {
public:
    SemaphoreFamily()
    {
        // The count starts at 0, as posted_ does, so verify() needs no starting term. A failed
        // Initial only records a fault; the constructor still completes.
        if (OSSemaphore_Initial(&semaphore_, 0, 0x7FFFFFFF) != 0)
            fault("semaphore: Initial failed");
    }
    ~SemaphoreFamily() override { OSSemaphore_Release(&semaphore_); }
    const char *name() const override { return "semaphore"; }

    void work(Worker &w) override
    {
        // The base 0x400 gives this family random streams of its own under the common seed, and
        // the index tells its workers apart.
        Random random(0x400 + w.index);
        if (w.role == Role::kProducer)
            post(w, random);
        else
            take(w, random);
    }

    void probe(Random &) override
    {
        // A timeout of 0 keeps the probe from waiting. The unit goes straight back, so both
        // counters rise by one and the balance that verify() checks stays as it was.
        if (OSSemaphore_Get(semaphore_, 0) == 0) {
            taken_.fetch_add(1);
            posted_.fetch_add(1);
            OSSemaphore_Post(semaphore_);
        }
    }

    void verify() override
    {
        // Counting the units left means taking them, so this empties the semaphore and suits a
        // single call after the workers have ended. With 10 units posted and 7 taken, the loop
        // must succeed exactly 3 times.
        uint64_t left = 0;
        while (OSSemaphore_Get(semaphore_, 0) == 0)
            ++left;
        if (posted_.load() != taken_.load() + left)
            fault("semaphore: %llu units posted, %llu taken, %llu left",
                  static_cast<unsigned long long>(posted_.load()), static_cast<unsigned long long>(taken_.load()),
                  static_cast<unsigned long long>(left));
    }

    std::string summary() const override { return std::to_string(posted_.load()) + " units"; }

    const char *busy_wait_name() const override { return "OSSemaphore_Get on the busy semaphore"; }
    void take_until_cancelled() override
    {
        // There is no exit here: the loop runs until the thread is cancelled. Its takes go into
        // the same counter as those of the family's own takers, or verify() would miss these
        // units.
        for (;;)
            if (OSSemaphore_Get(semaphore_, kForever) == 0)
                taken_.fetch_add(1);
    }

private:
    // In bursts with pauses, so that takers find it empty and wait.
    void post(Worker &w, Random &random)
    {
        while (!stop_for(w)) {
            w.beat.mark("OSSemaphore_Post");
            // One to four units per burst. The phase is looked at only between bursts, so a burst
            // once begun is posted and counted in full.
            for (uint32_t burst = 1 + random.below(4); burst > 0; --burst) {
                posted_.fetch_add(1);
                OSSemaphore_Post(semaphore_);
            }
            pause_us(random.below(200));
        }
    }

    void take(Worker &w, Random &random)
    {
        for (;;) {
            w.beat.mark("OSSemaphore_Get");
            // One call in four polls and the others wait with a limit, so the loop keeps coming
            // back to mark its progress. The phase is asked only after a Get that failed, so a
            // taker goes on while units are on offer.
            if (OSSemaphore_Get(semaphore_, random.one_in(4) ? 0 : 10) == 0)
                taken_.fetch_add(1);
            else if (stop_for(w))
                return;
        }
    }

    TOSHandle semaphore_ = nullptr;
    // Atomic because the workers and probe() add to these from different threads; they are
    // compared only in verify().
    std::atomic<uint64_t> posted_{0};
    std::atomic<uint64_t> taken_{0};
};

// ---- event ---------------------------------------------------------------

// One token passes between two events, each waited for by two workers:
// whoever takes it from one event sets the other. A set event never sees
// a second set, so no set is lost: per event, sets = takes + left set, and
// exactly one token is left at the end (set, or kept by a worker that stopped).
class EventFamily : public Family, public BusyWaitTarget {
public:
    EventFamily()
    {
        // Event 0 starts set and event 1 clear, which puts the single token into play.
        for (int i = 0; i < 2; ++i)
            if (OSEvent_Initial(&events_[i], i == 0) != 0)
                fault("event: Initial failed");
        // The initial state counts as a set. Without this the first take from event 0 would put
        // takes_[0] one ahead of sets_[0].
        sets_[0] = 1;
    }
    ~EventFamily() override
    {
        for (TOSHandle &event : events_)
            OSEvent_Release(&event);
    }
    const char *name() const override { return "event"; }

    void work(Worker &w) override
    {
        Random random(0x500 + w.index);
        // Even workers wait on event 0 and odd ones on event 1. Both kinds must exist, or the
        // token would come to rest in an event that no worker waits for.
        const int mine = w.index % 2, other = 1 - mine;
        for (;;) {
            if (stop_for(w))
                return;
            w.beat.mark("OSEvent_WaitFor");
            if (OSEvent_WaitFor(events_[mine], random.one_in(4) ? 0 : 10) != 0)
                continue;
            takes_[mine].fetch_add(1);
            // The phase may have ended during the wait. The token in hand is then recorded in
            // kept_ instead of being passed on, so that verify() still finds it.
            if (stop_for(w)) {
                kept_.fetch_add(1);
                return;
            }
            pause_us(random.below(20));
            sets_[other].fetch_add(1);
            w.beat.mark("OSEvent_Set");
            OSEvent_Set(events_[other]);
        }
    }

    void probe(Random &random) override
    {
        const int i = random.below(2);
        // Reset returning 0 means that the event was set, so it serves as a take that does not
        // wait. The token goes back into the same event, and that event's takes and sets both rise
        // by one.
        if (OSEvent_Reset(events_[i]) == 0) {
            takes_[i].fetch_add(1);
            sets_[i].fetch_add(1);
            OSEvent_Set(events_[i]);
        }
    }

    void verify() override
    {
        uint64_t tokens = kept_.load();
        for (int i = 0; i < 2; ++i) {
            // Reset also clears the event, so this check suits one call only. If the run ended
            // after a single pass from event 0, sets are 1 and 1, takes 1 and 0, left 0 and 1:
            // both events balance and one token is found.
            const uint64_t left = OSEvent_Reset(events_[i]) == 0 ? 1 : 0;
            tokens += left;
            if (sets_[i].load() != takes_[i].load() + left)
                fault("event %d: set %llu times, taken %llu times, %llu left set", i,
                      static_cast<unsigned long long>(sets_[i].load()),
                      static_cast<unsigned long long>(takes_[i].load()), static_cast<unsigned long long>(left));
        }
        // Adding up both events' balances leaves kept plus left equal to 1, so a wrong total comes
        // with a fault for at least one event and tells in which direction the accounting went
        // off.
        if (tokens != 1)
            fault("event: %llu tokens at the end, not 1 (%s)", static_cast<unsigned long long>(tokens),
                  tokens == 0 ? "a set was lost" : "one set let more than one waiter through");
    }

    std::string summary() const override
    {
        return std::to_string(takes_[0].load() + takes_[1].load()) + " token passes";
    }

    // Passes the token on without a cancellation point between take and set.
    const char *busy_wait_name() const override { return "OSEvent_WaitFor on the busy event"; }
    void take_until_cancelled() override
    {
        for (;;) {
            // Competes with the even workers for event 0 and hands the token to the odd ones, just
            // as work() does, but without ever keeping it.
            if (OSEvent_WaitFor(events_[0], kForever) != 0)
                continue;
            takes_[0].fetch_add(1);
            sets_[1].fetch_add(1);
            OSEvent_Set(events_[1]);
        }
    }

private:
    std::array<TOSHandle, 2> events_{};
    std::array<std::atomic<uint64_t>, 2> sets_{};
    std::array<std::atomic<uint64_t>, 2> takes_{};
    std::atomic<uint64_t> kept_{0};
};

// ---- critical section and aligned memory ---------------------------------

class LockAndMemoryFamily : public Family {
public:
    LockAndMemoryFamily()
    {
        if (OSCriticalSection_Initial(&lock_) != 0)
            fault("critical section: Initial failed");
    }
    ~LockAndMemoryFamily() override { OSCriticalSection_Release(&lock_); }
    const char *name() const override { return "critical section and memory"; }

    void work(Worker &w) override
    {
        Random random(0x600 + w.index);
        while (!stop_for(w)) {
            w.beat.mark("OSCriticalSection_Enter");
            count_under_lock(random);
            w.beat.mark("OSMem_Initial");
            use_a_block(random);
        }
    }

    // The application's own lock: a held worker may keep it, so only TryEnter.
    void probe(Random &) override
    {
        // TryEnter reports success as 1, while the other calls checked in this class report it as
        // 0.
        if (OSCriticalSection_TryEnter(lock_) == 1) {
            ++counter_;
            added_.fetch_add(1);
            OSCriticalSection_Leave(lock_);
        }
    }

    void verify() override
    {
        // The plain read without the lock relies on every worker having ended.
        if (counter_ != added_.load())
            fault("critical section: counter %llu under the lock, %llu increments made",
                  static_cast<unsigned long long>(counter_), static_cast<unsigned long long>(added_.load()));
    }

    std::string summary() const override
    {
        return std::to_string(added_.load()) + " locked increments, " + std::to_string(blocks_.load()) + " blocks";
    }

private:
    // Entered twice (it is recursive), or tried; the plain counter is only
    // consistent if the lock excludes.
    void count_under_lock(Random &random)
    {
        // Both ways in leave the lock held exactly once: TryEnter takes it once, and two Enters
        // are followed by one Leave in the last branch. That inner Leave must not free the lock,
        // since the counter update below still depends on it.
        if (random.one_in(4)) {
            if (OSCriticalSection_TryEnter(lock_) != 1)
                return;
        } else if (OSCriticalSection_Enter(lock_) != 0 || OSCriticalSection_Enter(lock_) != 0) {
            fault("critical section: Enter failed");
            return;
        } else {
            OSCriticalSection_Leave(lock_);
        }
        // The pause between read and write widens the window for a second thread. If two threads
        // got in together, both could read 5 and write 6 while added_ rose by 2, which verify()
        // would report.
        const uint64_t before = counter_;
        pause_us(random.one_in(8) ? 0 : 1);
        counter_ = before + 1;
        added_.fetch_add(1);
        if (OSCriticalSection_Leave(lock_) != 0)
            fault("critical section: Leave by the holder failed");
    }

    void use_a_block(Random &random)
    {
        // Sizes run from 0 to 2047 and exponents from 0 to 12, so alignments go from 1 to 4096
        // bytes.
        const uint32_t size = random.below(2048), bits = random.below(13);
        void *raw = nullptr, *aligned = nullptr;
        if (OSMem_Initial(&raw, &aligned, size, bits) != 0) {
            fault("memory: OSMem_Initial of %u bytes at 2^%u failed", size, bits);
            return;
        }
        const uintptr_t at = reinterpret_cast<uintptr_t>(aligned), from = reinterpret_cast<uintptr_t>(raw);
        // The aligned address must be a multiple of the alignment and less than one alignment step
        // past the raw one. For bits 4, raw 0x1008 may give 0x1010, an offset of 8. The order test
        // comes before the subtraction, which would wrap around for unsigned values.
        if (at % (uintptr_t{1} << bits) != 0 || at < from || at - from >= (uintptr_t{1} << bits))
            fault("memory: block %p aligned to %p for 2^%u", raw, aligned, bits);
        std::memset(aligned, 0x5A, size + 1);
        // The block is given back through the raw pointer, not the aligned one, and the call is
        // expected to set that pointer to null.
        OSMem_Release(&raw);
        if (raw != nullptr)
            fault("memory: OSMem_Release left the pointer set");
        blocks_.fetch_add(1);
    }

    TOSHandle lock_ = nullptr;
    uint64_t counter_ = 0; // under lock_
    // Atomic and independent of the lock, so it stays exact even if the lock lets two threads in;
    // that makes it the reference for counter_.
    std::atomic<uint64_t> added_{0};
    std::atomic<uint64_t> blocks_{0};
};

} // namespace
