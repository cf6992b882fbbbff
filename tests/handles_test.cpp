// Misuse of a handle or a pointer stops at once with the assertion report
// that names it, the module and the call, instead of a crash somewhere
// inside or a result that reads as success: a null handle, a handle of
// another family or of a released object, a Release while a thread still
// waits, a null out-parameter.
#include "vantrix.h"

#include "emulation.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

namespace {

// Passed wherever a table row needs a message or an element pointer. It lives at file scope
// because most tables hold plain function pointers, and only a lambda that captures nothing
// converts to one. In the rows that must stop, the value just has to be non-null; in the waiter
// rows it is the message really sent and received.
uint8_t g_buffer[64];
// A valid place for the size that OSVarQueue_GetElementFromFilledQueue reports, so that the handle
// is the one argument that row gets wrong.
uint32_t g_size;

// ---------------------------------------------------------------- objects

enum class Family { kCriticalSection, kSemaphore, kEvent, kMsgQueue, kConstQueue, kVarQueue, kThread, kEventFlags };

// These words also become part of generated test names, which googletest limits to letters, digits
// and underscores. A new family's name must keep to that.
const char *name_of(Family family)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when a family is added. The return after the switch serves a value that matches no
    // enumerator.
    switch (family) {
    case Family::kCriticalSection: return "CriticalSection";
    case Family::kSemaphore: return "Semaphore";
    case Family::kEvent: return "Event";
    case Family::kMsgQueue: return "MsgQueue";
    case Family::kConstQueue: return "ConstQueue";
    case Family::kVarQueue: return "VarQueue";
    case Family::kThread: return "Thread";
    case Family::kEventFlags: return "EventFlags";
    }
    return "?";
}

// The entry given to thread records, which need one to be created. No case here starts such a
// record, so the body matters just as a valid function address.
uint32_t return_at_once(void *)
{
    return 0;
}

// A fresh object of the family: a one-element fixed-size queue, a small
// variable-size one, a thread record that has not been started.
TOSHandle make(Family family)
{
    // Both start as failures: a family with no branch below leaves -1 in the result, and the check
    // at the end reports it by name.
    TOSHandle handle = nullptr;
    int32_t result = -1;
    switch (family) {
    case Family::kCriticalSection: result = OSCriticalSection_Initial(&handle); break;
    // The semaphore has to start with nothing to take, since the waiter case relies on a Get
    // without limit going to sleep until a Post.
    case Family::kSemaphore: result = OSSemaphore_Initial(&handle, 0, 1); break;
    // Starts unset, for the same reason: a wait on a fresh event must block, and a Get with a wait
    // of 0 must give -1.
    case Family::kEvent: result = OSEvent_Initial(&handle, 0); break;
    // The capacity of 4 is tied to the MsgQueueSendWithin case, which fills the queue with four
    // sends so that the fifth blocks. Change both together.
    case Family::kMsgQueue: result = OSMsgQueue_Initial(&handle, 4); break;
    case Family::kConstQueue: {
        // With a single element, taking it once empties the empty side. The ConstQueueEmptySide
        // case depends on that to make the second taker wait.
        const TOSConstQueueParam param = {1, 16, 2, nullptr, 0};
        result = OSConstQueue_Initial(&handle, &param);
        break;
    }
    case Family::kVarQueue: {
        const TOSVarQueueParam param = {256, 4, 0, 2};
        result = OSVarQueue_Initial(&handle, &param);
        break;
    }
    case Family::kThread: {
        // Value-initialised, so each field but the entry is zero or null.
        TOSThreadParam param{};
        param.pfnEntry = return_at_once;
        result = OSThread_Initial(&handle, &param);
        break;
    }
    case Family::kEventFlags: result = OSEventFlags_Initial(&handle); break;
    }
    // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and so does not
    // compile in a function that returns one. After a failure the caller still gets whatever the
    // handle holds.
    EXPECT_EQ(result, 0) << name_of(family);
    return handle;
}

// Picks the Release that matches the family and passes on the address of the caller's slot, so the
// slot is set to null as with a direct call. The result is the library's own; -1 is for a value
// that matches no enumerator.
int32_t release(Family family, TOSHandle *handle)
{
    switch (family) {
    case Family::kCriticalSection: return OSCriticalSection_Release(handle);
    case Family::kSemaphore: return OSSemaphore_Release(handle);
    case Family::kEvent: return OSEvent_Release(handle);
    case Family::kMsgQueue: return OSMsgQueue_Release(handle);
    case Family::kConstQueue: return OSConstQueue_Release(handle);
    case Family::kVarQueue: return OSVarQueue_Release(handle);
    case Family::kThread: return OSThread_Release(handle);
    case Family::kEventFlags: return OSEventFlags_Release(handle);
    }
    return -1;
}

// A sanitizer that watches freed memory reports the read of a released
// record before the library's own check can.
std::string report_or_use_after_free(const std::string &report)
{
#if defined(__SANITIZE_ADDRESS__)
    // The result is used as a regular expression. The parentheses keep the alternation together,
    // so a report R becomes (R|heap-use-after-free) and a death with either message passes.
    return "(" + report + "|heap-use-after-free)";
#else
    return report;
#endif
}

// ---------------------------------------------------------------- null handle

struct NullHandleCase {
    // One row per call. The function name is matched in the report and also names the generated
    // test, so it may appear in the table once.
    const char *function;
    const char *module;
    std::function<void()> call;
    // The checked expression as the report prints it. The default lets nearly all rows leave it
    // out; OSVarQueue_ClearElements overrides it because its parameter is called pThis.
    const char *expression = "hObject";
};

// googletest prints a parameter with this operator when it lists or reports a test. Without it the
// output would be a dump of the struct's bytes.
std::ostream &operator<<(std::ostream &out, const NullHandleCase &c)
{
    return out << c.function;
}

// The other arguments are ones the call could accept, so the null handle is what stops it. The
// waits are 0 or 10 rather than unlimited: a call that failed to stop should come back soon and be
// reported as not having died, instead of hanging the child.
const NullHandleCase kNullHandleCases[] = {
    {"OSCriticalSection_Enter", "csection", [] { OSCriticalSection_Enter(nullptr); }},
    {"OSCriticalSection_Leave", "csection", [] { OSCriticalSection_Leave(nullptr); }},
    {"OSCriticalSection_TryEnter", "csection", [] { OSCriticalSection_TryEnter(nullptr); }},
    {"OSCriticalSection_EnterWithin", "csection", [] { OSCriticalSection_EnterWithin(nullptr, 10); }},
    {"OSSemaphore_Get", "ossema", [] { OSSemaphore_Get(nullptr, 0); }},
    {"OSSemaphore_Post", "ossema", [] { OSSemaphore_Post(nullptr); }},
    {"OSEvent_Set", "vantrix", [] { OSEvent_Set(nullptr); }},
    {"OSEvent_Reset", "vantrix", [] { OSEvent_Reset(nullptr); }},
    {"OSEvent_WaitFor", "vantrix", [] { OSEvent_WaitFor(nullptr, 10); }},
    {"OSMsgQueue_Send", "osmqueue", [] { OSMsgQueue_Send(nullptr, g_buffer); }},
    {"OSMsgQueue_SendUrgent", "osmqueue", [] { OSMsgQueue_SendUrgent(nullptr, g_buffer); }},
    {"OSMsgQueue_Receive", "osmqueue", [] { OSMsgQueue_Receive(nullptr, g_buffer, 0); }},
    {"OSMsgQueue_Peek", "osmqueue", [] { OSMsgQueue_Peek(nullptr, g_buffer); }},
    {"OSMsgQueue_GetElementCount", "osmqueue", [] { OSMsgQueue_GetElementCount(nullptr); }},
    {"OSMsgQueue_SendWithin", "osmqueue", [] { OSMsgQueue_SendWithin(nullptr, g_buffer, 10); }},
    {"OSConstQueue_GetElementFromEmptyQueue", "oscqueue", [] { OSConstQueue_GetElementFromEmptyQueue(nullptr, 0); }},
    {"OSConstQueue_PutElementToFilledQueue", "oscqueue", [] { OSConstQueue_PutElementToFilledQueue(nullptr, g_buffer); }},
    {"OSConstQueue_GetElementFromFilledQueue", "oscqueue", [] { OSConstQueue_GetElementFromFilledQueue(nullptr, 0); }},
    {"OSConstQueue_PeekFilledElement", "oscqueue", [] { OSConstQueue_PeekFilledElement(nullptr, g_buffer); }},
    {"OSConstQueue_PutElementToEmptyQueue", "oscqueue", [] { OSConstQueue_PutElementToEmptyQueue(nullptr, g_buffer); }},
    {"OSConstQueue_ClearElement", "oscqueue", [] { OSConstQueue_ClearElement(nullptr); }},
    {"OSVarQueue_GetElementFromEmptyQueue", "osvqueue", [] { OSVarQueue_GetElementFromEmptyQueue(nullptr, 4); }},
    {"OSVarQueue_PutElementToFilledQueue", "osvqueue", [] { OSVarQueue_PutElementToFilledQueue(nullptr, g_buffer); }},
    {"OSVarQueue_GetElementFromFilledQueue", "osvqueue", [] { OSVarQueue_GetElementFromFilledQueue(nullptr, &g_size); }},
    {"OSVarQueue_PutElementToEmptyQueue", "osvqueue", [] { OSVarQueue_PutElementToEmptyQueue(nullptr, g_buffer); }},
    {"OSVarQueue_ClearElements", "osvqueue", [] { OSVarQueue_ClearElements(nullptr); }, "pThis"},
    {"OSVarQueue_GetEmptyQueueCount", "osvqueue", [] { OSVarQueue_GetEmptyQueueCount(nullptr); }},
    {"OSVarQueue_GetFilledQueueCount", "osvqueue", [] { OSVarQueue_GetFilledQueueCount(nullptr); }},
    {"OSSemaphore_GetCount", "ossema", [] { OSSemaphore_GetCount(nullptr); }},
    {"OSEventFlags_Set", "oseventflags", [] { OSEventFlags_Set(nullptr, 1); }},
    {"OSEventFlags_Clear", "oseventflags", [] { OSEventFlags_Clear(nullptr, 1); }},
    {"OSEventFlags_Get", "oseventflags", [] { OSEventFlags_Get(nullptr); }},
    {"OSEventFlags_WaitFor", "oseventflags", [] { OSEventFlags_WaitFor(nullptr, 1, 0, 10, nullptr); }},
};

class NullHandleDeathTest : public ::testing::TestWithParam<NullHandleCase> {};

TEST_P(NullHandleDeathTest, StopsWithTheReportNamingTheHandle)
{
    // In this style googletest runs the test binary again for the child and goes straight to this
    // test, instead of carrying on in a plain fork. A fork copies just the calling thread, so
    // locks held by others would stay held in the child. The code before EXPECT_DEATH therefore
    // runs in the parent and again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NullHandleCase &c = GetParam();
    // Passes when the child dies and its error output matches the pattern. A crash inside the
    // library would also be a death, but without the report naming module, function and expression
    // it fails the test.
    EXPECT_DEATH(c.call(), vxtest::assertion_report(c.module, c.function, c.expression));
}

// The function name serves as the test's suffix. It is a C identifier, so it fits googletest's
// rule for names.
INSTANTIATE_TEST_SUITE_P(EveryCall, NullHandleDeathTest, ::testing::ValuesIn(kNullHandleCases),
                         [](const auto &info) { return std::string(info.param.function); });

// ---------------------------------------------------------------- wrong family

// Every call that takes a handle, given one of another family. Each family
// stands in for another several times over the table.
struct WrongFamilyCase {
    // The family in `given` is what gets built; `call` then hands it to a function of another
    // family. The function, module and expression are the three parts expected in the report.
    const char *function;
    const char *module;
    const char *expression;
    Family given;
    // A plain function pointer: the handle comes in as an argument, so the lambdas need no
    // captures.
    void (*call)(TOSHandle);
};

std::ostream &operator<<(std::ostream &out, const WrongFamilyCase &c)
{
    return out << c.function << " given a " << name_of(c.given);
}

// The texts the library's checks print for a handle of the wrong family, shared by this table and
// the one for released handles. Rows for a Release write theirs out, since that check names
// *phObject, the handle behind the address.
constexpr const char *kIsCriticalSection = "hObject is a critical section";
constexpr const char *kIsSemaphore = "hObject is a semaphore";
constexpr const char *kIsEvent = "hObject is an event";
constexpr const char *kIsMsgQueue = "hObject is a message queue";
constexpr const char *kIsConstQueue = "hObject is a fixed-size element queue";
constexpr const char *kIsVarQueue = "hObject is a variable-size element queue";
constexpr const char *kIsThread = "hObject is a thread";
constexpr const char *kIsEventFlags = "hObject is an event flags object";

using F = Family;

// Release rows pass the address of the lambda's own parameter. That is a genuine handle slot, so
// the check on the address lets it through and the check on the family is the one that stops. No
// semaphore row is given an event, because those calls accept one. A function may appear twice, as
// OSEvent_Set does, as long as the given family differs, for the pair makes the test's name.
const WrongFamilyCase kWrongFamilyCases[] = {
    {"OSCriticalSection_Enter", "csection", kIsCriticalSection, F::kSemaphore, [](TOSHandle h) { OSCriticalSection_Enter(h); }},
    {"OSCriticalSection_Leave", "csection", kIsCriticalSection, F::kMsgQueue, [](TOSHandle h) { OSCriticalSection_Leave(h); }},
    {"OSCriticalSection_TryEnter", "csection", kIsCriticalSection, F::kThread, [](TOSHandle h) { OSCriticalSection_TryEnter(h); }},
    {"OSCriticalSection_EnterWithin", "csection", kIsCriticalSection, F::kVarQueue, [](TOSHandle h) { OSCriticalSection_EnterWithin(h, 10); }},
    {"OSCriticalSection_Release", "csection", "*phObject is a critical section", F::kEvent, [](TOSHandle h) { OSCriticalSection_Release(&h); }},
    {"OSSemaphore_Get", "ossema", kIsSemaphore, F::kMsgQueue, [](TOSHandle h) { OSSemaphore_Get(h, 0); }},
    {"OSSemaphore_Post", "ossema", kIsSemaphore, F::kCriticalSection, [](TOSHandle h) { OSSemaphore_Post(h); }},
    {"OSSemaphore_Release", "ossema", "*phObject is a semaphore", F::kConstQueue, [](TOSHandle h) { OSSemaphore_Release(&h); }},
    // A semaphore is no event: its sets would add up.
    {"OSEvent_Set", "vantrix", kIsEvent, F::kSemaphore, [](TOSHandle h) { OSEvent_Set(h); }},
    {"OSEvent_Reset", "vantrix", kIsEvent, F::kSemaphore, [](TOSHandle h) { OSEvent_Reset(h); }},
    {"OSEvent_WaitFor", "vantrix", kIsEvent, F::kMsgQueue, [](TOSHandle h) { OSEvent_WaitFor(h, 10); }},
    {"OSEvent_Release", "vantrix", "*phObject is an event", F::kSemaphore, [](TOSHandle h) { OSEvent_Release(&h); }},
    {"OSMsgQueue_Send", "osmqueue", kIsMsgQueue, F::kSemaphore, [](TOSHandle h) { OSMsgQueue_Send(h, g_buffer); }},
    {"OSMsgQueue_SendUrgent", "osmqueue", kIsMsgQueue, F::kConstQueue, [](TOSHandle h) { OSMsgQueue_SendUrgent(h, g_buffer); }},
    {"OSMsgQueue_Receive", "osmqueue", kIsMsgQueue, F::kVarQueue, [](TOSHandle h) { OSMsgQueue_Receive(h, g_buffer, 0); }},
    {"OSMsgQueue_Peek", "osmqueue", kIsMsgQueue, F::kEvent, [](TOSHandle h) { OSMsgQueue_Peek(h, g_buffer); }},
    {"OSMsgQueue_GetElementCount", "osmqueue", kIsMsgQueue, F::kThread, [](TOSHandle h) { OSMsgQueue_GetElementCount(h); }},
    {"OSMsgQueue_SendWithin", "osmqueue", kIsMsgQueue, F::kCriticalSection, [](TOSHandle h) { OSMsgQueue_SendWithin(h, g_buffer, 10); }},
    {"OSMsgQueue_Release", "osmqueue", "*phObject is a message queue", F::kVarQueue, [](TOSHandle h) { OSMsgQueue_Release(&h); }},
    {"OSConstQueue_GetElementFromEmptyQueue", "oscqueue", kIsConstQueue, F::kThread, [](TOSHandle h) { OSConstQueue_GetElementFromEmptyQueue(h, 0); }},
    {"OSConstQueue_PutElementToFilledQueue", "oscqueue", kIsConstQueue, F::kVarQueue, [](TOSHandle h) { OSConstQueue_PutElementToFilledQueue(h, g_buffer); }},
    {"OSConstQueue_GetElementFromFilledQueue", "oscqueue", kIsConstQueue, F::kMsgQueue, [](TOSHandle h) { OSConstQueue_GetElementFromFilledQueue(h, 0); }},
    {"OSConstQueue_PeekFilledElement", "oscqueue", kIsConstQueue, F::kSemaphore, [](TOSHandle h) { OSConstQueue_PeekFilledElement(h, g_buffer); }},
    {"OSConstQueue_PutElementToEmptyQueue", "oscqueue", kIsConstQueue, F::kCriticalSection, [](TOSHandle h) { OSConstQueue_PutElementToEmptyQueue(h, g_buffer); }},
    {"OSConstQueue_ClearElement", "oscqueue", kIsConstQueue, F::kEvent, [](TOSHandle h) { OSConstQueue_ClearElement(h); }},
    {"OSConstQueue_Release", "oscqueue", "*phObject is a fixed-size element queue", F::kMsgQueue, [](TOSHandle h) { OSConstQueue_Release(&h); }},
    {"OSVarQueue_GetElementFromEmptyQueue", "osvqueue", kIsVarQueue, F::kConstQueue, [](TOSHandle h) { OSVarQueue_GetElementFromEmptyQueue(h, 4); }},
    {"OSVarQueue_PutElementToFilledQueue", "osvqueue", kIsVarQueue, F::kThread, [](TOSHandle h) { OSVarQueue_PutElementToFilledQueue(h, g_buffer); }},
    {"OSVarQueue_GetElementFromFilledQueue", "osvqueue", kIsVarQueue, F::kSemaphore, [](TOSHandle h) { OSVarQueue_GetElementFromFilledQueue(h, &g_size); }},
    {"OSVarQueue_PutElementToEmptyQueue", "osvqueue", kIsVarQueue, F::kMsgQueue, [](TOSHandle h) { OSVarQueue_PutElementToEmptyQueue(h, g_buffer); }},
    {"OSVarQueue_ClearElements", "osvqueue", kIsVarQueue, F::kConstQueue, [](TOSHandle h) { OSVarQueue_ClearElements(h); }},
    {"OSVarQueue_GetEmptyQueueCount", "osvqueue", kIsVarQueue, F::kCriticalSection, [](TOSHandle h) { OSVarQueue_GetEmptyQueueCount(h); }},
    {"OSVarQueue_GetFilledQueueCount", "osvqueue", kIsVarQueue, F::kEvent, [](TOSHandle h) { OSVarQueue_GetFilledQueueCount(h); }},
    {"OSVarQueue_Release", "osvqueue", "*phObject is a variable-size element queue", F::kThread, [](TOSHandle h) { OSVarQueue_Release(&h); }},
    {"OSThread_Release", "osthread", "*phObject is a thread", F::kCriticalSection, [](TOSHandle h) { OSThread_Release(&h); }},
    {"OSThread_Start", "osthread", kIsThread, F::kMsgQueue, [](TOSHandle h) { OSThread_Start(h); }},
    {"OSThread_ThreadProc", "osthread", "pThreadInfo is a thread", F::kSemaphore, [](TOSHandle h) { OSThread_ThreadProc(h); }},
    {"OSThread_Terminate", "osthread", kIsThread, F::kVarQueue, [](TOSHandle h) { OSThread_Terminate(h); }},
    {"OSThread_Suspend", "osthread", kIsThread, F::kSemaphore, [](TOSHandle h) { OSThread_Suspend(h); }},
    {"OSThread_Resume", "osthread", kIsThread, F::kConstQueue, [](TOSHandle h) { OSThread_Resume(h); }},
    {"OSThread_SetPriority", "osthread", kIsThread, F::kEvent, [](TOSHandle h) { OSThread_SetPriority(h, 10); }},
    {"OSThread_GetPriority", "osthread", kIsThread, F::kCriticalSection, [](TOSHandle h) { OSThread_GetPriority(h); }},
    {"OSThread_WaitFor", "osthread", kIsThread, F::kMsgQueue, [](TOSHandle h) { OSThread_WaitFor(h, 0, nullptr); }},
    {"OSThread_SetName", "osthread", kIsThread, F::kSemaphore, [](TOSHandle h) { OSThread_SetName(h, "name"); }},
    {"OSThread_TerminateWithin", "osthread", kIsThread, F::kEvent, [](TOSHandle h) { OSThread_TerminateWithin(h, 0); }},
    {"OSSemaphore_GetCount", "ossema", kIsSemaphore, F::kEventFlags, [](TOSHandle h) { OSSemaphore_GetCount(h); }},
    // Event flags are no event, nor the other way round.
    {"OSEventFlags_Set", "oseventflags", kIsEventFlags, F::kEvent, [](TOSHandle h) { OSEventFlags_Set(h, 1); }},
    {"OSEventFlags_Clear", "oseventflags", kIsEventFlags, F::kSemaphore, [](TOSHandle h) { OSEventFlags_Clear(h, 1); }},
    {"OSEventFlags_Get", "oseventflags", kIsEventFlags, F::kThread, [](TOSHandle h) { OSEventFlags_Get(h); }},
    {"OSEventFlags_WaitFor", "oseventflags", kIsEventFlags, F::kMsgQueue, [](TOSHandle h) { OSEventFlags_WaitFor(h, 1, 0, 10, nullptr); }},
    {"OSEventFlags_Release", "oseventflags", "*phObject is an event flags object", F::kVarQueue, [](TOSHandle h) { OSEventFlags_Release(&h); }},
    {"OSEvent_Set", "vantrix", kIsEvent, F::kEventFlags, [](TOSHandle h) { OSEvent_Set(h); }},
    {"OSThread_SetStack", "osthread", kIsThread, F::kVarQueue, [](TOSHandle h) { OSThread_SetStack(h, nullptr, 0); }},
    {"OSTimer_Start", "ostimer", "hObject is a timer", F::kThread, [](TOSHandle h) { OSTimer_Start(h, 1); }},
    {"OSTimer_Release", "ostimer", "*phObject is a timer", F::kSemaphore, [](TOSHandle h) { OSTimer_Release(&h); }},
};

class WrongFamilyDeathTest : public ::testing::TestWithParam<WrongFamilyCase> {};

TEST_P(WrongFamilyDeathTest, StopsWithTheReportNamingTheHandleAndItsFamily)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const WrongFamilyCase &c = GetParam();
    // The object is made inside the statement, so it exists in the child alone and the parent has
    // nothing to release.
    EXPECT_DEATH(c.call(make(c.given)), vxtest::assertion_report(c.module, c.function, c.expression));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, WrongFamilyDeathTest, ::testing::ValuesIn(kWrongFamilyCases),
                         [](const auto &info) {
                             // For example OSEvent_Set_given_Semaphore, which stays distinct from
                             // OSEvent_Set_given_EventFlags.
                             return std::string(info.param.function) + "_given_" + name_of(info.param.given);
                         });

// An event is a semaphore with a maximum of 1, and the semaphore's calls
// take it as one.
TEST(WrongFamily, AnEventServesAsASemaphoreOfMaximumOne)
{
    // Mixes the two sets of calls on one handle, so that a set made through either is seen through
    // the other.
    TOSHandle event = make(Family::kEvent);
    // Nothing is set yet, so a Get that does not wait fails.
    EXPECT_EQ(OSSemaphore_Get(event, 0), -1);
    EXPECT_EQ(OSSemaphore_Post(event), 0);
    // The second Post finds the count at its maximum. It still returns 0, as setting a set event
    // does, but adds nothing.
    EXPECT_EQ(OSSemaphore_Post(event), 0);
    // Takes the one set there is, this time through the event's call.
    EXPECT_EQ(OSEvent_WaitFor(event, 0), 0);
    // Shows that the two Posts did not add up: had the count reached 2, this Get would have
    // returned 0.
    EXPECT_EQ(OSSemaphore_Get(event, 0), -1);
    EXPECT_EQ(OSEvent_Set(event), 0);
    EXPECT_EQ(OSSemaphore_Get(event, 10), 0);
    // The semaphore's Release also takes an event and clears the caller's handle, unlike
    // OSEvent_Release given a semaphore, which stops.
    EXPECT_EQ(OSSemaphore_Release(&event), 0);
    EXPECT_EQ(event, nullptr);
}

// ---------------------------------------------------------------- handle for its address

// A Release given the handle itself where its address belongs, which C
// accepts silently (TOSHandle is a void pointer): the word there is the
// record's tag, never a handle, so the Release stops before it follows it.
// Each Release is given a handle of its own family and one of another.
struct HandleForAddressCase {
    const char *function;
    const char *module;
    Family given;
    // The library's Release itself, with no lambda around it, since the test supplies the wrong
    // argument.
    int32_t (*release)(TOSHandle *);
};

std::ostream &operator<<(std::ostream &out, const HandleForAddressCase &c)
{
    return out << c.function << " given a " << name_of(c.given) << "'s handle";
}

// Both kinds of row expect the same report, because the address is checked before the family is.
// The timer has just a row with another family's handle, as make() builds no timer.
const HandleForAddressCase kHandleForAddressCases[] = {
    {"OSCriticalSection_Release", "csection", F::kCriticalSection, OSCriticalSection_Release},
    {"OSCriticalSection_Release", "csection", F::kThread, OSCriticalSection_Release},
    {"OSSemaphore_Release", "ossema", F::kSemaphore, OSSemaphore_Release},
    {"OSSemaphore_Release", "ossema", F::kEvent, OSSemaphore_Release},
    {"OSEvent_Release", "vantrix", F::kEvent, OSEvent_Release},
    {"OSEvent_Release", "vantrix", F::kVarQueue, OSEvent_Release},
    {"OSMsgQueue_Release", "osmqueue", F::kMsgQueue, OSMsgQueue_Release},
    {"OSMsgQueue_Release", "osmqueue", F::kCriticalSection, OSMsgQueue_Release},
    {"OSConstQueue_Release", "oscqueue", F::kConstQueue, OSConstQueue_Release},
    {"OSConstQueue_Release", "oscqueue", F::kSemaphore, OSConstQueue_Release},
    {"OSVarQueue_Release", "osvqueue", F::kVarQueue, OSVarQueue_Release},
    {"OSVarQueue_Release", "osvqueue", F::kMsgQueue, OSVarQueue_Release},
    {"OSThread_Release", "osthread", F::kThread, OSThread_Release},
    {"OSThread_Release", "osthread", F::kConstQueue, OSThread_Release},
    {"OSEventFlags_Release", "oseventflags", F::kEventFlags, OSEventFlags_Release},
    {"OSEventFlags_Release", "oseventflags", F::kSemaphore, OSEventFlags_Release},
    {"OSTimer_Release", "ostimer", F::kThread, OSTimer_Release},
};

class HandleForAddressDeathTest : public ::testing::TestWithParam<HandleForAddressCase> {};

TEST_P(HandleForAddressDeathTest, StopsWithTheReportNamingTheAddress)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HandleForAddressCase &c = GetParam();
    // make() returns a void pointer, which the cast turns into a pointer to a handle without
    // changing its value. Release thus sees the record's own address where it expects the address
    // of a variable holding it.
    EXPECT_DEATH(c.release(static_cast<TOSHandle *>(make(c.given))),
                 vxtest::assertion_report(c.module, c.function, "phObject is the address of a handle"));
}

INSTANTIATE_TEST_SUITE_P(EveryRelease, HandleForAddressDeathTest, ::testing::ValuesIn(kHandleForAddressCases),
                         [](const auto &info) {
                             // Keeps the two rows of one Release apart, as in
                             // OSEvent_Release_given_Event and OSEvent_Release_given_VarQueue.
                             return std::string(info.param.function) + "_given_" + name_of(info.param.given);
                         });

// The check never takes a real handle's address for a handle: a handle
// slot holds NULL or a record's address, wherever the slot lies (on the
// stack, in a record of the library's own, at any aligned place).
TEST(HandleForAddress, EveryRealHandleAddressIsReleased)
{
    // Lists each enumerator by hand, so a family added to the enum has to be added here as well.
    for (Family family : {F::kCriticalSection, F::kSemaphore, F::kEvent, F::kMsgQueue, F::kConstQueue,
                          F::kVarQueue, F::kThread, F::kEventFlags}) {
        SCOPED_TRACE(name_of(family));
        // The real handle sits between two null ones, so the words on both sides of its slot are
        // known.
        TOSHandle slots[3] = {nullptr, make(family), nullptr};
        for (TOSHandle &slot : slots) {
            // The first and third slots hold null: releasing a null handle through a valid address
            // succeeds and leaves it null. The middle slot releases the object.
            EXPECT_EQ(release(family, &slot), 0);
            EXPECT_EQ(slot, nullptr);
        }
    }
}

// ---------------------------------------------------------------- released

// A copy of a handle kept past its Release: the tag went with the Release,
// so the next call stops while the block is not yet given out again.
struct ReleasedCase {
    // The family to make and release, followed by the call that then gets the stale copy and the
    // report it must end in.
    Family family;
    const char *function;
    const char *module;
    const char *expression;
    void (*call)(TOSHandle);
};

std::ostream &operator<<(std::ostream &out, const ReleasedCase &c)
{
    return out << c.function << " after the " << name_of(c.family) << "'s Release";
}

// The OSMsgQueue_Release row is a second Release through another variable. The first one cleared
// its own slot, but it cannot reach copies. Test names use the function alone, so each function
// can have one row.
const ReleasedCase kReleasedCases[] = {
    {F::kCriticalSection, "OSCriticalSection_Enter", "csection", kIsCriticalSection, [](TOSHandle h) { OSCriticalSection_Enter(h); }},
    {F::kSemaphore, "OSSemaphore_Post", "ossema", kIsSemaphore, [](TOSHandle h) { OSSemaphore_Post(h); }},
    {F::kEvent, "OSEvent_Set", "vantrix", kIsEvent, [](TOSHandle h) { OSEvent_Set(h); }},
    {F::kMsgQueue, "OSMsgQueue_Send", "osmqueue", kIsMsgQueue, [](TOSHandle h) { OSMsgQueue_Send(h, g_buffer); }},
    {F::kConstQueue, "OSConstQueue_GetElementFromEmptyQueue", "oscqueue", kIsConstQueue, [](TOSHandle h) { OSConstQueue_GetElementFromEmptyQueue(h, 0); }},
    {F::kVarQueue, "OSVarQueue_GetElementFromEmptyQueue", "osvqueue", kIsVarQueue, [](TOSHandle h) { OSVarQueue_GetElementFromEmptyQueue(h, 4); }},
    {F::kThread, "OSThread_GetPriority", "osthread", kIsThread, [](TOSHandle h) { OSThread_GetPriority(h); }},
    {F::kMsgQueue, "OSMsgQueue_Release", "osmqueue", "*phObject is a message queue", [](TOSHandle h) { OSMsgQueue_Release(&h); }},
    {F::kEventFlags, "OSEventFlags_WaitFor", "oseventflags", kIsEventFlags, [](TOSHandle h) { OSEventFlags_WaitFor(h, 1, 0, 0, nullptr); }},
};

class ReleasedHandleDeathTest : public ::testing::TestWithParam<ReleasedCase> {};

TEST_P(ReleasedHandleDeathTest, StopsWithTheReportNamingTheHandle)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ReleasedCase &c = GetParam();
    // Release sets the variable it is given to null, so the old address has to be copied first;
    // calling with `handle` afterwards would test a null handle instead. The call follows the
    // Release directly, with no allocation by the test in between that could take over the block.
    EXPECT_DEATH(
        {
            TOSHandle handle = make(c.family);
            const TOSHandle copy = handle;
            release(c.family, &handle);
            c.call(copy);
        },
        report_or_use_after_free(vxtest::assertion_report(c.module, c.function, c.expression)));
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, ReleasedHandleDeathTest, ::testing::ValuesIn(kReleasedCases),
                         [](const auto &info) { return std::string(info.param.function); });

// ---------------------------------------------------------------- release while waiting

// One thread waits in the object; another releases it. The waiter is a
// thread of the test's own; the real-time one waits in the kernel's
// priority-inheriting lock call, which marks the lock's word.
struct WaiterCase {
    // Names the generated test. The function name would not do, since two queue cases share
    // OSMsgQueue_Release and others repeat in the same way.
    const char *name;
    Family family;
    const char *function;
    const char *module;
    const char *expression;
    // Brings the object to a state in which `wait` has to block, for example by filling the queue
    // or entering the section. Objects that block when fresh leave it empty.
    void (*prepare)(TOSHandle);  // by the releasing thread, before the waiter starts
    void (*wait)(TOSHandle);     // without limit, until end_wait
    // Supplies exactly what the waiter lacks, so that its call returns and its thread can be
    // joined.
    void (*end_wait)(TOSHandle);
    // When set, the waiter first switches itself to a real-time policy, and the case is skipped
    // where that cannot work.
    bool real_time = false;
};

std::ostream &operator<<(std::ostream &out, const WaiterCase &c)
{
    return out << c.name;
}

// Carries the queue's one element from `prepare` to `end_wait`, which puts it back so that the
// waiter can take it. Both are lambdas without captures, hence the global.
void *g_held_element;

// A wait of 0xFFFFFFFF has no limit, so the waiter cannot time out before the Release. The event
// flags waiter asks for both bits of 0x3 and is freed by one Set of both. The filled side of the
// fixed-size queue is freed by moving the free element across: it is taken from the empty side and
// put on the filled one.
const WaiterCase kWaiterCases[] = {
    {"SemaphoreGet", F::kSemaphore, "OSSemaphore_Release", "ossema", "no thread waits on the semaphore",
     [](TOSHandle) {}, [](TOSHandle h) { OSSemaphore_Get(h, 0xFFFFFFFF); }, [](TOSHandle h) { OSSemaphore_Post(h); }},
    {"EventWaitFor", F::kEvent, "OSEvent_Release", "vantrix", "no thread waits on the event", [](TOSHandle) {},
     [](TOSHandle h) { OSEvent_WaitFor(h, 0xFFFFFFFF); }, [](TOSHandle h) { OSEvent_Set(h); }},
    {"EventFlagsWaitFor", F::kEventFlags, "OSEventFlags_Release", "oseventflags", "no thread waits on the event flags",
     [](TOSHandle) {}, [](TOSHandle h) { OSEventFlags_WaitFor(h, 0x3, VANTRIX_FLAGS_ALL, 0xFFFFFFFF, nullptr); },
     [](TOSHandle h) { OSEventFlags_Set(h, 0x3); }},
    {"MsgQueueReceive", F::kMsgQueue, "OSMsgQueue_Release", "osmqueue", "no thread waits on the message queue",
     [](TOSHandle) {}, [](TOSHandle h) { OSMsgQueue_Receive(h, g_buffer, 0xFFFFFFFF); },
     [](TOSHandle h) { OSMsgQueue_Send(h, g_buffer); }},
    {"MsgQueueSendWithin", F::kMsgQueue, "OSMsgQueue_Release", "osmqueue", "no thread waits on the message queue",
     [](TOSHandle h) {
         // As many sends as make() gives the queue room for; with fewer, the waiter's send would
         // succeed at once and nobody would be waiting.
         for (int i = 0; i < 4; ++i)
             OSMsgQueue_Send(h, g_buffer);
     },
     [](TOSHandle h) { OSMsgQueue_SendWithin(h, g_buffer, 0xFFFFFFFF); },
     [](TOSHandle h) { OSMsgQueue_Receive(h, g_buffer, 0); }},
    {"ConstQueueEmptySide", F::kConstQueue, "OSConstQueue_Release", "oscqueue",
     "no thread waits on the fixed-size element queue",
     [](TOSHandle h) { g_held_element = OSConstQueue_GetElementFromEmptyQueue(h, 0); },
     [](TOSHandle h) { OSConstQueue_GetElementFromEmptyQueue(h, 0xFFFFFFFF); },
     [](TOSHandle h) { OSConstQueue_PutElementToEmptyQueue(h, g_held_element); }},
    {"ConstQueueFilledSide", F::kConstQueue, "OSConstQueue_Release", "oscqueue",
     "no thread waits on the fixed-size element queue", [](TOSHandle) {},
     [](TOSHandle h) { OSConstQueue_GetElementFromFilledQueue(h, 0xFFFFFFFF); },
     [](TOSHandle h) { OSConstQueue_PutElementToFilledQueue(h, OSConstQueue_GetElementFromEmptyQueue(h, 0)); }},
    // The holder releases its own section: allowed, but not with a waiter.
    {"CriticalSectionEnter", F::kCriticalSection, "OSCriticalSection_Release", "csection",
     "no thread waits to enter the critical section", [](TOSHandle h) { OSCriticalSection_Enter(h); },
     [](TOSHandle h) {
         // Blocks while the releasing thread holds the section, from `prepare` until `end_wait`
         // leaves it.
         OSCriticalSection_Enter(h);
         // Gives the section back before the thread ends. Otherwise, in the test where the wait
         // ends first, the Release would meet a section still held by a thread that is gone.
         OSCriticalSection_Leave(h);
     },
     [](TOSHandle h) { OSCriticalSection_Leave(h); }},
    {"CriticalSectionEnterRealTime", F::kCriticalSection, "OSCriticalSection_Release", "csection",
     "no thread waits to enter the critical section", [](TOSHandle h) { OSCriticalSection_Enter(h); },
     [](TOSHandle h) {
         // The same pair of calls as above; what differs is the waiter's scheduling policy, set
         // before it gets here.
         OSCriticalSection_Enter(h);
         OSCriticalSection_Leave(h);
     },
     [](TOSHandle h) { OSCriticalSection_Leave(h); }, true},
};

// Whether a thread's state reads sleeping (not running, not spinning).
bool sleeps(pid_t tid)
{
    char path[64];
    // Linux lists each thread of the process under its kernel thread id, and the stat file there
    // gives its state on one line.
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *file = std::fopen(path, "r");
    // The thread may have ended already, and its entry with it; that counts as not sleeping.
    if (file == nullptr)
        return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    // The line starts with the id and the thread's name in parentheses, and the name may itself
    // hold spaces or parentheses. The last closing one is therefore the end of the name: in "12
    // (a) b) S 1" the state is the S after the second.
    const char *end_of_name = read ? std::strrchr(line, ')') : nullptr;
    // The state follows one space after the name. S is a sleep that a signal can interrupt, as in
    // a futex wait; R (running) and D (uninterruptible) do not count. The tests run left to right,
    // so a line cut short ends them at its terminating zero.
    return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] == 'S';
}

// Until the thread has slept for three looks in a row, 10 s at most.
bool asleep_soon(const std::atomic<pid_t> &tid)
{
    // One look could catch the thread in a brief sleep on its way to the wait, so the sleep has to
    // last over several looks.
    int in_a_row = 0;
    for (int look = 0; look < 1000 && in_a_row < 3; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Zero means the waiter has not yet stored its id. Any look that finds it awake starts the
        // count again: asleep, awake, asleep, asleep, asleep ends the loop at the fifth look.
        in_a_row = tid.load() != 0 && sleeps(tid.load()) ? in_a_row + 1 : 0;
    }
    // True if the loop stopped on the third sleep in a row, false if the looks ran out.
    return in_a_row == 3;
}

bool make_real_time()
{
    sched_param param{};
    // 1 is the lowest SCHED_FIFO priority on Linux, and already ranks above ordinary threads.
    param.sched_priority = 1;
    // Changes the calling thread alone, so the waiter has to call this itself. The function
    // returns an error number rather than setting errno, and 0 is success.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// Empty when a real-time waiter can sleep in the kernel's inheriting lock here.
std::string why_no_real_time_waiter()
{
    if (vxtest::under_emulation())
        return "qemu-user does not give the kernel's priority-inheriting lock call";
    // Zero means that no thread owns the lock, so the call below has nothing to unlock.
    uint32_t word = 0;
    // A probe without side effects: a kernel that has the operation refuses it because the caller
    // does not own the lock, while one without it answers ENOSYS. Any other error therefore still
    // means that the operation exists.
    if (syscall(SYS_futex, &word, FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) != 0 && errno == ENOSYS)
        return "the kernel has no priority-inheriting futexes";
    bool granted = false;
    // Tried on a thread of its own, so the real-time policy ends with that thread and the test's
    // main thread keeps its ordinary one.
    std::thread probe([&] { granted = make_real_time(); });
    // The join puts the probe's write to `granted` before the read below, which is why a plain
    // bool is enough.
    probe.join();
    return granted ? "" : "the scheduler refuses SCHED_FIFO here (needs root or CAP_SYS_NICE)";
}

// Starts the waiter; once it sleeps, releases the object (or first ends
// the wait when `end_first`), and returns the Release's result.
int32_t release_with_waiter(const WaiterCase &c, bool end_first)
{
    TOSHandle handle = make(c.family);
    // Runs on the thread that later calls Release. For the critical section this makes the
    // releasing thread the holder, as those cases require.
    c.prepare(handle);
    // Zero until the waiter stores its id; asleep_soon takes that as not asleep yet.
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        // Comes before the id is published, so a sleep seen by asleep_soon is that of a thread
        // already given its priority, with just the wait left to do.
        if (c.real_time && !make_real_time())
            ADD_FAILURE() << "no real-time priority";
        // The kernel's thread id, which names the directory under /proc; pthread_self() gives a
        // different kind of value.
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        c.wait(handle);
    });
    // Without this wait the Release could run before the waiter reached the object, find nobody
    // there and succeed.
    EXPECT_TRUE(asleep_soon(tid)) << "the waiter did not go to sleep";
    if (end_first) {
        // The join comes after the wait is ended and before the Release, so by then the waiter has
        // left the object altogether. Ending the wait alone would leave it possibly still on its
        // way out.
        c.end_wait(handle);
        waiter.join();
    }
    // With a waiter still inside, this is where the child is expected to stop with the report.
    const int32_t result = release(c.family, &handle);
    // Reached with a live waiter if the Release did return. Destroying a std::thread that is still
    // joinable ends the process, which would look like a death; detaching lets the function
    // return, so the test reports that the statement did not die.
    if (!end_first)
        waiter.detach();
    return result;
}

class ReleaseWithWaiterDeathTest : public ::testing::TestWithParam<WaiterCase> {};

TEST_P(ReleaseWithWaiterDeathTest, StopsWithTheReportThatAThreadStillWaits)
{
    // Matters here in particular, since the statement starts a thread in the child and the check
    // for real-time support may have run one in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const WaiterCase &c = GetParam();
    if (c.real_time) {
        // Checked before the death test, because a waiter that could not get its priority would
        // make the child fail for a reason that has nothing to do with the Release.
        const std::string why = why_no_real_time_waiter();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    // With false the wait is left running, so the Release meets a thread asleep inside the object.
    EXPECT_DEATH(release_with_waiter(c, false), vxtest::assertion_report(c.module, c.function, c.expression));
}

// The check counts waiters, not past waits: once the wait has ended, the
// object releases as usual.
TEST_P(ReleaseWithWaiterDeathTest, ReleasesOnceTheWaitHasEnded)
{
    const WaiterCase &c = GetParam();
    if (c.real_time) {
        const std::string why = why_no_real_time_waiter();
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    // The wait for the waiter to fall asleep takes about 10 s at most, which fits well within the
    // limit of 30. The limit is there for the join, which would hang if `end_wait` failed to wake
    // the waiter.
    VX_EXPECT_FINISHES_WITHIN(30, EXPECT_EQ(release_with_waiter(c, true), 0));
}

// Runs both tests of the suite for each row, so a new row needs a working `end_wait` as well as
// the text of its report.
INSTANTIATE_TEST_SUITE_P(EveryObject, ReleaseWithWaiterDeathTest, ::testing::ValuesIn(kWaiterCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReleaseWithWaiter, TheHolderMayReleaseItsOwnSectionWithNobodyWaiting)
{
    TOSHandle section = make(Family::kCriticalSection);
    ASSERT_EQ(OSCriticalSection_Enter(section), 0);
    // The same thread enters a second time without blocking, so the section is held twice when it
    // is released.
    ASSERT_EQ(OSCriticalSection_Enter(section), 0);
    // No Leave comes first: being held by the releasing thread, even twice over, does not stop the
    // Release. What stops it is another thread waiting to enter.
    EXPECT_EQ(OSCriticalSection_Release(&section), 0);
    EXPECT_EQ(section, nullptr);
}

// ---------------------------------------------------------------- null out-parameters

struct NullPointerCase {
    const char *function;
    const char *module;
    // The name of the null parameter, which is what the report prints for these checks. It also
    // tells apart two rows of one function in the test names.
    const char *expression;
    // Calls that take no handle ignore the object, but the field still needs a family that make()
    // can build.
    Family object;  // made first, for calls that take a handle
    void (*call)(TOSHandle);
};

std::ostream &operator<<(std::ostream &out, const NullPointerCase &c)
{
    return out << c.function << " with a null " << c.expression;
}

// Valid parameters at file scope, where lambdas without captures can use them. They leave the null
// pointer as the one thing wrong with the call.
const TOSConstQueueParam kConstParam = {1, 16, 2, nullptr, 0};
const TOSVarQueueParam kVarParam = {256, 4, 0, 2};
const TOSThreadParam kThreadParam = {0, nullptr, 0, 0, 0, return_at_once};
// Non-null places for the out-parameter that is not under test, such as the handle in a row whose
// parameter block is null.
TOSHandle g_handle;
void *g_pointer;

// Several rows call a fresh, empty queue, as OSMsgQueue_Receive and OSConstQueue_PeekFilledElement
// do. There would be nothing to copy out, yet the report is still expected: the pointer is checked
// whatever the queue holds, so a misuse does not stay hidden until a message arrives.
const NullPointerCase kNullPointerCases[] = {
    {"OSCriticalSection_Initial", "csection", "phObject", F::kSemaphore, [](TOSHandle) { OSCriticalSection_Initial(nullptr); }},
    {"OSSemaphore_Initial", "ossema", "phObject", F::kEvent, [](TOSHandle) { OSSemaphore_Initial(nullptr, 0, 1); }},
    {"OSEvent_Initial", "vantrix", "phObject", F::kSemaphore, [](TOSHandle) { OSEvent_Initial(nullptr, 1); }},
    {"OSMem_Initial", "vantrix", "ppRawMem", F::kSemaphore, [](TOSHandle) { OSMem_Initial(nullptr, &g_pointer, 8, 2); }},
    {"OSMem_Initial", "vantrix", "ppAlignedMem", F::kSemaphore, [](TOSHandle) { OSMem_Initial(&g_pointer, nullptr, 8, 2); }},
    {"OSMsgQueue_Initial", "osmqueue", "phObject", F::kSemaphore, [](TOSHandle) { OSMsgQueue_Initial(nullptr, 4); }},
    {"OSConstQueue_Initial", "oscqueue", "phObject", F::kSemaphore, [](TOSHandle) { OSConstQueue_Initial(nullptr, &kConstParam); }},
    {"OSConstQueue_Initial", "oscqueue", "pParam", F::kSemaphore, [](TOSHandle) { OSConstQueue_Initial(&g_handle, nullptr); }},
    {"OSVarQueue_Initial", "osvqueue", "phObject", F::kSemaphore, [](TOSHandle) { OSVarQueue_Initial(nullptr, &kVarParam); }},
    {"OSVarQueue_Initial", "osvqueue", "pParam", F::kSemaphore, [](TOSHandle) { OSVarQueue_Initial(&g_handle, nullptr); }},
    {"OSThread_Initial", "osthread", "phObject", F::kSemaphore, [](TOSHandle) { OSThread_Initial(nullptr, &kThreadParam); }},
    {"OSThread_Initial", "osthread", "pThreadParam", F::kSemaphore, [](TOSHandle) { OSThread_Initial(&g_handle, nullptr); }},
    {"OSMsgQueue_Send", "osmqueue", "pMsg", F::kMsgQueue, [](TOSHandle h) { OSMsgQueue_Send(h, nullptr); }},
    {"OSMsgQueue_SendUrgent", "osmqueue", "pMsg", F::kMsgQueue, [](TOSHandle h) { OSMsgQueue_SendUrgent(h, nullptr); }},
    {"OSMsgQueue_Receive", "osmqueue", "pMsg", F::kMsgQueue, [](TOSHandle h) { OSMsgQueue_Receive(h, nullptr, 0); }},
    {"OSMsgQueue_Peek", "osmqueue", "pMsg", F::kMsgQueue, [](TOSHandle h) { OSMsgQueue_Peek(h, nullptr); }},
    {"OSMsgQueue_SendWithin", "osmqueue", "pMsg", F::kMsgQueue, [](TOSHandle h) { OSMsgQueue_SendWithin(h, nullptr, 0); }},
    {"OSThread_SetName", "osthread", "pszName", F::kThread, [](TOSHandle h) { OSThread_SetName(h, nullptr); }},
    {"OSThread_SleepUntil", "osthread", "pdwPreviousWake", F::kSemaphore, [](TOSHandle) { OSThread_SleepUntil(nullptr, 10); }},
    {"OSConstQueue_PeekFilledElement", "oscqueue", "pDest", F::kConstQueue, [](TOSHandle h) { OSConstQueue_PeekFilledElement(h, nullptr); }},
    {"OSVarQueue_GetElementFromFilledQueue", "osvqueue", "pdwSize", F::kVarQueue, [](TOSHandle h) { OSVarQueue_GetElementFromFilledQueue(h, nullptr); }},
    {"OSTime_TimerToDateTime", "ostime", "pOSdt", F::kSemaphore, [](TOSHandle) { OSTime_TimerToDateTime(0, nullptr); }},
    {"OSTime_DateTimeToTimer", "ostime", "pOSdt", F::kSemaphore, [](TOSHandle) { OSTime_DateTimeToTimer(nullptr); }},
    {"OSTime_GetDateTime", "ostime", "pOSdt", F::kSemaphore, [](TOSHandle) { OSTime_GetDateTime(nullptr); }},
    // Stops before the clock is touched.
    {"OSTime_SetDateTime", "ostime", "pOSdt", F::kSemaphore, [](TOSHandle) { OSTime_SetDateTime(nullptr); }},
};

class NullPointerDeathTest : public ::testing::TestWithParam<NullPointerCase> {};

TEST_P(NullPointerDeathTest, StopsWithTheReportNamingTheParameter)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NullPointerCase &c = GetParam();
    // The object is built in the child even for calls that take no handle, which keeps a single
    // form of call for the whole table.
    EXPECT_DEATH(c.call(make(c.object)), vxtest::assertion_report(c.module, c.function, c.expression));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, NullPointerDeathTest, ::testing::ValuesIn(kNullPointerCases),
                         [](const auto &info) {
                             // For example OSMem_Initial_ppRawMem and OSMem_Initial_ppAlignedMem,
                             // one for each pointer that function needs.
                             return std::string(info.param.function) + "_" + info.param.expression;
                         });

// The pointers that stay optional.
TEST(NullPointer, WaitForsExitCodeAndTheTimersPointersMayBeNull)
{
    TOSHandle thread = make(Family::kThread);
    // The record was not started, so it reads as ended: even a wait of 0 succeeds, and no exit
    // code is asked for.
    EXPECT_EQ(OSThread_WaitFor(thread, 0, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
    // Gives no result to compare here; the test is that the call returns with both pointers null
    // instead of stopping.
    OSTime_GetTimer(nullptr, nullptr);
}

} // namespace
