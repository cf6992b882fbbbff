// A cancel that acts inside a library call unwinds through the library's
// frames on every target: the application's cleanup handler and C++
// destructor above the call both run, the inner one first, and then the
// thread's record ends as after any cancel. Where the library's frames
// carried no unwind tables (32-bit ARM compilers emit none unless asked),
// the unwinding stopped at the first of them and jumped to the library's
// own cleanup, skipping both. Each case runs in a child under a time limit:
// a cancel that the unwinding loses would otherwise hang the run.
#include <vantrix.h>

#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;

using vxtest::kChildSeconds;
using vxtest::kForever;
using vxtest::kUntouched;
// Long enough, even under emulation, for the thread to be asleep in its call.
constexpr milliseconds kIntoTheCall{150};

const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new vxtest::ThreadKeyEnvironment);

// The objects a call may wait on, none of which is ever given, and the
// event that the thread sets as it makes the call.
struct Objects {
    TOSHandle semaphore = nullptr, event = nullptr, queue = nullptr, calling = nullptr;
    Objects()
    {
        EXPECT_EQ(OSSemaphore_Initial(&semaphore, 0, 1), 0);
        EXPECT_EQ(OSEvent_Initial(&event, 0), 0);
        EXPECT_EQ(OSMsgQueue_Initial(&queue, 4), 0);
        EXPECT_EQ(OSEvent_Initial(&calling, 0), 0);
    }
    ~Objects()
    {
        EXPECT_EQ(OSSemaphore_Release(&semaphore), 0);
        EXPECT_EQ(OSEvent_Release(&event), 0);
        EXPECT_EQ(OSMsgQueue_Release(&queue), 0);
        EXPECT_EQ(OSEvent_Release(&calling), 0);
    }
};

// What the cancelled thread shows: the step at which each cleanup ran.
struct Unwinding {
    const Objects *objects = nullptr;
    void (*call)(const Objects &) = nullptr;
    std::atomic<int> steps{0};
    std::atomic<int> handler_step{0}, destructor_step{0};
    std::atomic<bool> returned{false};
};

struct Witness {
    Unwinding *unwinding;
    ~Witness() { unwinding->destructor_step = ++unwinding->steps; }
};

void note_handler(void *pUnwinding)
{
    auto *unwinding = static_cast<Unwinding *>(pUnwinding);
    unwinding->handler_step = ++unwinding->steps;
}

// A frame of its own between the destructor's and the library's.
__attribute__((noinline)) void call_under_a_handler(Unwinding *unwinding)
{
    pthread_cleanup_push(note_handler, unwinding);
    (void)OSEvent_Set(unwinding->objects->calling);
    unwinding->call(*unwinding->objects);
    unwinding->returned = true;
    pthread_cleanup_pop(0);
}

uint32_t hold_and_call(void *pUnwinding)
{
    auto *unwinding = static_cast<Unwinding *>(pUnwinding);
    const Witness witness{unwinding};
    call_under_a_handler(unwinding);
    return 0;
}

void *hold_and_call_in_own_thread(void *pUnwinding)
{
    (void)hold_and_call(pUnwinding);
    return nullptr;
}

::testing::AssertionResult both_ran_inner_first(const Unwinding &unwinding)
{
    if (unwinding.returned.load())
        return ::testing::AssertionFailure() << "the call returned";
    if (unwinding.handler_step.load() == 1 && unwinding.destructor_step.load() == 2)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "cleanup handler at step " << unwinding.handler_step.load()
                                         << ", destructor at step " << unwinding.destructor_step.load()
                                         << " (0: did not run)";
}

struct CancelCase {
    const char *name;
    void (*call)(const Objects &);  // never returns by itself
    bool ends_itself;                // else a supervisor cancels it in the call
};

std::ostream &operator<<(std::ostream &out, const CancelCase &c)
{
    return out << c.name;
}

const CancelCase kCancelCases[] = {
    {"SemaphoreGet", [](const Objects &o) { (void)OSSemaphore_Get(o.semaphore, kForever); }, false},
    {"SemaphoreGetWithTimeOut", [](const Objects &o) { (void)OSSemaphore_Get(o.semaphore, 60000); }, false},
    {"EventWaitFor", [](const Objects &o) { (void)OSEvent_WaitFor(o.event, kForever); }, false},
    {"MsgQueueReceive", [](const Objects &o) {
         uint8_t message[16];
         (void)OSMsgQueue_Receive(o.queue, message, kForever);
     }, false},
    {"Sleep", [](const Objects &) { (void)OSThread_Sleep(60000); }, false},
    {"SleepUntil", [](const Objects &) {
         uint32_t wake = OSTime_GetTickCount();
         (void)OSThread_SleepUntil(&wake, 60000);
     }, false},
    {"TerminateWithinOfItself", [](const Objects &) {
         (void)OSThread_TerminateWithin(OSThread_GetCurrentHandle(), 0);
     }, true},
    {"TerminateOfItself", [](const Objects &) { (void)OSThread_Terminate(OSThread_GetCurrentHandle()); }, true},
};

void library_thread_cancelled_in_the_call(const CancelCase &c)
{
    const Objects objects;
    Unwinding unwinding;
    unwinding.objects = &objects;
    unwinding.call = c.call;
    TOSThreadParam param{};
    param.pArgument = &unwinding;
    param.pfnEntry = hold_and_call;
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_EQ(OSEvent_WaitFor(objects.calling, 10000), 0);
    if (!c.ends_itself) {
        std::this_thread::sleep_for(kIntoTheCall);
        EXPECT_EQ(OSThread_TerminateWithin(thread, 0), 0);
    }
    uint32_t code = kUntouched;
    EXPECT_EQ(OSThread_WaitFor(thread, 10000, &code), 0);
    EXPECT_EQ(code, kUntouched) << "the entry returned";
    EXPECT_TRUE(both_ran_inner_first(unwinding));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

class CancelUnwinding : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelUnwinding, RunsTheHandlerAndTheDestructorAboveTheCall)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, library_thread_cancelled_in_the_call(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Calls, CancelUnwinding, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase> &info) {
                             return std::string(info.param.name);
                         });

// The same in a thread of the application's own, cancelled by the threads
// library: no frame of the library's start routine lies above it.
void own_thread_cancelled_in_a_wait()
{
    const Objects objects;
    Unwinding unwinding;
    unwinding.objects = &objects;
    unwinding.call = kCancelCases[0].call;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, hold_and_call_in_own_thread, &unwinding), 0);
    ASSERT_EQ(OSEvent_WaitFor(objects.calling, 10000), 0);
    std::this_thread::sleep_for(kIntoTheCall);
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(both_ran_inner_first(unwinding));
}

TEST(CancelUnwinding, InAThreadOfTheApplicationRunsBothToo)
{
    VX_EXPECT_FINISHES_WITHIN(kChildSeconds, own_thread_cancelled_in_a_wait());
}

} // namespace
