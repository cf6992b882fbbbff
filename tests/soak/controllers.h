// The controllers: thread start/end churn, termination of workers that
// wait on the families' objects, and suspension of busy workers.
#pragma once

#include <vantrix.h>

#include "harness.h"
#include "queues.h"
#include "resources.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// ---- thread start/end churn ----------------------------------------------

// Short-lived threads on a few records, each started again as soon as it
// has ended; some are suspended and resumed right after their start. Every
// successful Start runs the entry exactly once.
class ChurnFamily : public Family {
public:
    ChurnFamily()
    {
        for (Slot &slot : slots_) {
            TOSThreadParam param{};
            param.pArgument = &slot;
            param.dwPriority = static_cast<uint32_t>(&slot - slots_.data()) * 50;
            param.pfnEntry = run_once;
            if (OSThread_Initial(&slot.thread, &param) != 0)
                fault("churn: OSThread_Initial failed");
        }
    }
    ~ChurnFamily() override
    {
        for (Slot &slot : slots_)
            OSThread_Release(&slot.thread);
    }
    const char *name() const override { return "thread churn"; }

    void work(Worker &w) override
    {
        Random random(0x800 + w.index);
        for (uint64_t round = 0; !stop_for(w); ++round) {
            Slot &slot = slots_[random.below(kSlots)];
            w.beat.mark("OSThread_Start");
            if (!start_counted(slot.thread)) {
                pause_us(random.below(200));
                continue;
            }
            starts_.fetch_add(1);
            // Some thousand starts a second: more only measures how the
            // sanitizers' per-thread bookkeeping grows.
            pause_us(random.below(1000));
            if (random.one_in(8))
                hold_briefly(w, slot, random);
            if (round % 32 == 0)
                wait_for_end(w, slot);
        }
        for (Slot &slot : slots_)
            wait_for_end(w, slot);
    }

    void probe(Random &) override {}

    void verify() override
    {
        uint64_t runs = 0;
        for (const Slot &slot : slots_)
            runs += slot.runs.load();
        if (runs != starts_.load())
            fault("churn: %llu successful starts ran the entry %llu times",
                  static_cast<unsigned long long>(starts_.load()), static_cast<unsigned long long>(runs));
    }

    std::string summary() const override { return std::to_string(starts_.load()) + " thread starts"; }

private:
    static constexpr size_t kSlots = 4;

    struct Slot {
        TOSHandle thread = nullptr;
        std::atomic<uint32_t> runs{0};
    };

    static uint32_t run_once(void *argument)
    {
        Slot &slot = *static_cast<Slot *>(argument);
        if (OSThread_GetCurrentHandle() != slot.thread)
            fault("churn: OSThread_GetCurrentHandle is not the record's handle");
        TOSDateTime dt;
        OSTime_TimerToDateTime(slot.runs.load(), &dt);
        return slot.runs.fetch_add(1) + 1;
    }

    // A suspension may land before the thread is ready or after it ended.
    static void hold_briefly(Worker &w, Slot &slot, Random &random)
    {
        w.beat.mark("OSThread_Suspend of a starting thread");
        const int32_t rc = OSThread_Suspend(slot.thread);
        if (rc != 0 && rc != -1)
            fault("churn: Suspend of a starting thread gave %d", rc);
        pause_us(random.below(500));
        w.beat.mark("OSThread_Resume of a starting thread");
        (void)OSThread_Resume(slot.thread);
    }

    // The exit code, where WaitFor writes it, is the number of the last run.
    static void wait_for_end(Worker &w, Slot &slot)
    {
        w.beat.mark("OSThread_WaitFor of a churn thread");
        uint32_t code = kUnwritten;
        if (OSThread_WaitFor(slot.thread, kEndWaitMs, &code) != 0)
            fault("churn: a short-lived thread did not end within %u ms", kEndWaitMs);
        else if (code != kUnwritten && code != slot.runs.load())
            fault("churn: exit code %u after run %u", code, slot.runs.load());
    }

    std::array<Slot, kSlots> slots_;
    std::atomic<uint64_t> starts_{0};
};

// ---- termination of waiting workers --------------------------------------

// Every other round a victim blocks in one library wait on an object of its
// own; it is terminated there, and the object must then work as if the wait
// had timed out: one post, send or put is taken exactly once, and nothing
// more is there. In the rounds between, the victim takes without limit from
// a busy family's object beside that family's workers, and is terminated
// wherever it is: the family's exact accounting shows any take lost to it.
class TerminationFamily : public Family {
public:
    explicit TerminationFamily(std::vector<BusyWaitTarget *> busy) : busy_(std::move(busy))
    {
        bool built = OSSemaphore_Initial(&semaphore_, 0, 1000) == 0 && OSEvent_Initial(&event_, 0) == 0 &&
                     OSMsgQueue_Initial(&messages_, 4) == 0;
        TOSConstQueueParam param{};
        param.dwElementCount = 2;
        param.dwElementSize = sizeof(Payload);
        built = built && OSConstQueue_Initial(&filled_, &param) == 0;
        param.dwElementCount = 1;
        built = built && OSConstQueue_Initial(&exhausted_, &param) == 0;
        // Its one element stays with the soak, so a take from its free ring waits.
        held_ = built ? OSConstQueue_GetElementFromEmptyQueue(exhausted_, 0) : nullptr;
        TOSThreadParam victim{};
        victim.pArgument = this;
        victim.pfnEntry = run_victim;
        if (!built || held_ == nullptr || OSThread_Initial(&victim_, &victim) != 0)
            fault("termination: setting up the waited-on objects failed");
    }
    ~TerminationFamily() override
    {
        OSThread_Release(&victim_);
        OSConstQueue_Release(&exhausted_);
        OSConstQueue_Release(&filled_);
        OSMsgQueue_Release(&messages_);
        OSEvent_Release(&event_);
        OSSemaphore_Release(&semaphore_);
    }
    const char *name() const override { return "termination of waiters"; }

    // From a random first wait, so that short runs differ in what they cover.
    void work(Worker &w) override
    {
        Random random(0xA00 + w.index);
        for (uint32_t round = random.below(2 * kWaits); !stop_for(w); ++round) {
            busy_target_ = round % 2 == 0 ? nullptr : busy_[round / 2 % busy_.size()];
            if (busy_target_ != nullptr) {
                terminate_a_busy_taker(w);
                continue;
            }
            wait_ = static_cast<Wait>(round / 2 % kWaits);
            timeout_ = round / (2 * kWaits) % 2 == 0 ? kForever : 600000;
            terminate_a_waiter(w);
        }
    }

    void probe(Random &) override {}
    void verify() override {}
    std::string summary() const override
    {
        return std::to_string(rounds_.load()) + " waiters on idle objects and " + std::to_string(busy_rounds_.load()) +
               " takers from busy ones terminated";
    }

private:
    enum Wait { kSemaphore, kEvent, kReceive, kFilledTake, kFreeTake, kWaits };

    static const char *wait_name(Wait wait)
    {
        static const char *const names[] = {"OSSemaphore_Get", "OSEvent_WaitFor", "OSMsgQueue_Receive",
                                            "OSConstQueue_GetElementFromFilledQueue",
                                            "OSConstQueue_GetElementFromEmptyQueue"};
        return names[wait];
    }

    static uint32_t run_victim(void *argument)
    {
        auto &self = *static_cast<TerminationFamily *>(argument);
        self.waiting_.store(true);
        if (self.busy_target_ != nullptr)
            self.busy_target_->take_until_cancelled();
        if (self.block())
            fault("termination: %s returned a unit that nobody posted", wait_name(self.wait_));
        return 0;
    }

    // True when the wait, which nothing should end but the cancel, got something.
    bool block()
    {
        Payload p;
        switch (wait_) {
        case kSemaphore:
            return OSSemaphore_Get(semaphore_, timeout_) == 0;
        case kEvent:
            return OSEvent_WaitFor(event_, timeout_) == 0;
        case kReceive:
            return OSMsgQueue_Receive(messages_, &p, timeout_) == 0;
        case kFilledTake:
            return OSConstQueue_GetElementFromFilledQueue(filled_, timeout_) != nullptr;
        case kFreeTake:
            return OSConstQueue_GetElementFromEmptyQueue(exhausted_, timeout_) != nullptr;
        case kWaits:
            break;
        }
        return false;
    }

    // False when the victim did not start or end as it should.
    bool start_and_terminate_victim(Worker &w, const char *what)
    {
        waiting_.store(false);
        w.beat.mark("OSThread_Start of a victim");
        if (!start_counted(victim_)) {
            fault("termination: the victim's record could not start again");
            return false;
        }
        while (!waiting_.load())
            usleep(1000);
        // Long enough to be inside the wait, nearly always.
        usleep(20 * 1000);
        w.beat.mark("OSThread_Terminate of a waiting victim");
        if (OSThread_Terminate(victim_) != 0)
            fault("termination: Terminate of a victim in %s failed", what);
        w.beat.mark("OSThread_WaitFor of a terminated victim");
        if (OSThread_WaitFor(victim_, kEndWaitMs, nullptr) != 0) {
            fault("termination: a victim cancelled in %s still runs after %u ms", what, kEndWaitMs);
            return false;
        }
        return true;
    }

    void terminate_a_waiter(Worker &w)
    {
        if (!start_and_terminate_victim(w, wait_name(wait_)))
            return;
        w.beat.mark(after_name(wait_));
        check_object_after_cancel();
        rounds_.fetch_add(1);
    }

    void terminate_a_busy_taker(Worker &w)
    {
        if (start_and_terminate_victim(w, busy_target_->busy_wait_name()))
            busy_rounds_.fetch_add(1);
    }

    static const char *after_name(Wait wait)
    {
        static const char *const names[] = {
            "semaphore after its waiter was terminated", "event after its waiter was terminated",
            "message queue after its receiver was terminated",
            "element queue after its consumer was terminated",
            "element queue after its producer was terminated"};
        return names[wait];
    }

    void check_object_after_cancel()
    {
        bool once = false, more = true;
        switch (wait_) {
        case kSemaphore:
            OSSemaphore_Post(semaphore_);
            once = OSSemaphore_Get(semaphore_, 5000) == 0;
            more = OSSemaphore_Get(semaphore_, 0) == 0;
            break;
        case kEvent:
            OSEvent_Set(event_);
            once = OSEvent_WaitFor(event_, 5000) == 0;
            more = OSEvent_Reset(event_) == 0;
            break;
        case kReceive:
            once = receive_once();
            more = OSMsgQueue_GetElementCount(messages_) != 0;
            break;
        case kFilledTake:
            once = take_filled_once();
            more = OSConstQueue_GetElementFromFilledQueue(filled_, 0) != nullptr;
            break;
        case kFreeTake:
            OSConstQueue_PutElementToEmptyQueue(exhausted_, held_);
            held_ = OSConstQueue_GetElementFromEmptyQueue(exhausted_, 5000);
            once = held_ != nullptr;
            more = OSConstQueue_GetElementFromEmptyQueue(exhausted_, 0) != nullptr;
            break;
        case kWaits:
            break;
        }
        if (!once || more)
            fault("termination: after a waiter in %s was terminated, one post was %s", wait_name(wait_),
                  !once ? "not taken" : "taken more than once");
    }

    bool receive_once()
    {
        const Payload sent = payload_of(0, rounds_.load(), 0);
        Payload got{};
        return OSMsgQueue_Send(messages_, &sent) == 0 && OSMsgQueue_Receive(messages_, &got, 5000) == 0 &&
               std::memcmp(&sent, &got, sizeof sent) == 0;
    }

    bool take_filled_once()
    {
        void *element = OSConstQueue_GetElementFromEmptyQueue(filled_, 0);
        if (element == nullptr)
            return false;
        OSConstQueue_PutElementToFilledQueue(filled_, element);
        void *taken = OSConstQueue_GetElementFromFilledQueue(filled_, 5000);
        if (taken != nullptr)
            OSConstQueue_PutElementToEmptyQueue(filled_, taken);
        return taken == element;
    }

    TOSHandle semaphore_ = nullptr, event_ = nullptr, messages_ = nullptr, filled_ = nullptr, exhausted_ = nullptr;
    void *held_ = nullptr;
    TOSHandle victim_ = nullptr;
    const std::vector<BusyWaitTarget *> busy_;
    // Written by the controller before each Start, read by that run's victim.
    BusyWaitTarget *busy_target_ = nullptr;
    Wait wait_ = kSemaphore;
    uint32_t timeout_ = kForever;
    std::atomic<bool> waiting_{false};
    std::atomic<uint64_t> rounds_{0};
    std::atomic<uint64_t> busy_rounds_{0};
};

// ---- suspension of busy workers ------------------------------------------

// Holds one busy worker (sometimes twice over, or two at once) at random
// moments; while it is held, its family's calls that never wait must
// return, since a held thread holds no lock internal to a library object.
class SuspensionFamily : public Family {
public:
    explicit SuspensionFamily(const std::vector<std::unique_ptr<Worker>> &workers) : workers_(workers) {}
    const char *name() const override { return "suspension"; }

    void work(Worker &w) override
    {
        Random random(0x900 + w.index);
        std::vector<Worker *> busy;
        for (const auto &worker : workers_)
            if (worker->suspendable)
                busy.push_back(worker.get());
        while (!stop_for(w)) {
            Worker &first = *busy[random.below(busy.size())];
            Worker &second = *busy[random.below(busy.size())];
            const bool both = &first != &second && random.one_in(4);
            hold(w, first, random);
            if (both)
                hold(w, second, random);
            pause_us(random.below(1000));
            probe_while_held(w, first, random);
            if (both)
                probe_while_held(w, second, random);
            w.beat.mark("OSThread_Resume");
            release(first);
            if (both)
                release(second);
            if (random.one_in(16))
                reprioritise(first, random);
            pause_us(random.below(2000));
        }
    }

    void probe(Random &) override {}
    void verify() override {}
    std::string summary() const override
    {
        return std::to_string(holds_.load()) + " suspensions, " + std::to_string(unanswered_.load()) +
               " unanswered under ThreadSanitizer";
    }

private:
    void hold(Worker &w, Worker &target, Random &random)
    {
        w.beat.mark("OSThread_Suspend");
        int32_t rc = OSThread_Suspend(target.thread);
        if (rc == 0 && random.one_in(4))
            rc = OSThread_Suspend(target.thread);
        // ThreadSanitizer delivers a signal to a thread asleep in a system
        // call it does not know (the library's futex waits) only once the
        // call returns, so there a Suspend may go unanswered in time.
        if (rc == ETIMEDOUT && vxtest::kThreadSanitizer) {
            unanswered_.fetch_add(1);
            return;
        }
        if (rc != 0)
            fault("suspension: Suspend of busy worker %s gave %d", target.name.c_str(), rc);
        holds_.fetch_add(1);
    }

    static void probe_while_held(Worker &w, Worker &target, Random &random)
    {
        w.beat.mark(target.while_held.c_str());
        target.family->probe(random);
    }

    static void release(Worker &target)
    {
        const int32_t rc = OSThread_Resume(target.thread);
        if (rc != 0)
            fault("suspension: Resume of busy worker %s gave %d", target.name.c_str(), rc);
    }

    static void reprioritise(Worker &target, Random &random)
    {
        const uint32_t priority = random.below(176);
        OSThread_SetPriority(target.thread, priority);
        if (OSThread_GetPriority(target.thread) != priority)
            fault("suspension: %s reads priority %u after it was set to %u", target.name.c_str(),
                  OSThread_GetPriority(target.thread), priority);
    }

    const std::vector<std::unique_ptr<Worker>> &workers_;
    std::atomic<uint64_t> holds_{0};
    std::atomic<uint64_t> unanswered_{0};
};

} // namespace
