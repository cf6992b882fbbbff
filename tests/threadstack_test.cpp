// Threads on a stack of the application's (OSThread_SetStack): the thread
// runs in that memory, every restart reuses it, the memory is free to reuse
// once the record's Release has returned, and a stack too small or
// misaligned stops the program.
#include <vantrix.h>

#include "testing.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr uint32_t kForever = 0xFFFFFFFFu;
constexpr size_t kUsable = 64 * 1024;

// The threads library keeps its thread block and static thread-local
// storage at the top of a supplied stack: within PTHREAD_STACK_MIN but for
// ThreadSanitizer's, which takes most of a megabyte.
size_t stack_minimum()
{
    constexpr size_t kSanitizerStorage = vxtest::kThreadSanitizer ? 1024 * 1024 : 0;
    return static_cast<size_t>(PTHREAD_STACK_MIN) + kSanitizerStorage;
}

// Memory of the test's, aligned as a stack must be; freed by the test.
struct Memory {
    size_t size;
    unsigned char *bytes;
    explicit Memory(size_t wanted)
        : size(wanted), bytes(static_cast<unsigned char *>(aligned_alloc(64, (wanted + 63) / 64 * 64)))
    {
    }
    ~Memory() { free(bytes); }
    bool holds(uintptr_t address) const
    {
        const uintptr_t low = reinterpret_cast<uintptr_t>(bytes);
        return address >= low && address < low + size;
    }
};

// Writes over memory that a thread has left. valgrind keeps an ended
// thread's stack marked inaccessible, heap memory or not: there the write is
// left out.
void reuse(Memory &memory, unsigned char fill)
{
    if (!vxtest::under_valgrind())
        memset(memory.bytes, fill, memory.size);
}

struct Probe {
    std::atomic<uintptr_t> local{0};
    std::atomic<int> runs{0};
    size_t touch = 0; // stack bytes the entry uses
    std::atomic<bool> stop{false};
};

uint32_t note_stack(void *argument)
{
    auto *probe = static_cast<Probe *>(argument);
    volatile unsigned char here = 0;
    probe->local.store(reinterpret_cast<uintptr_t>(&here));
    if (probe->touch != 0) {
        auto *use = static_cast<volatile unsigned char *>(__builtin_alloca(probe->touch));
        for (size_t i = 0; i < probe->touch; i += 64)
            use[i] = static_cast<unsigned char>(i);
    }
    probe->runs.fetch_add(1);
    return 7;
}

uint32_t sleep_until_stopped(void *argument)
{
    auto *probe = static_cast<Probe *>(argument);
    volatile unsigned char here = 0;
    probe->local.store(reinterpret_cast<uintptr_t>(&here));
    probe->runs.fetch_add(1);
    while (!probe->stop.load())
        OSThread_Sleep(1);
    return 0;
}

TOSHandle make_thread(Probe &probe, TOSThreadEntry entry = note_stack)
{
    TOSThreadParam param = {0, &probe, 100, 0, 0, entry};
    TOSHandle thread = nullptr;
    EXPECT_EQ(OSThread_Initial(&thread, &param), 0);
    return thread;
}

TEST(SuppliedStack, RunsInTheMemoryAndEveryRestartReusesIt)
{
    OSThread_KeyCreate();
    Memory memory(kUsable + stack_minimum());
    Probe probe;
    probe.touch = kUsable - 4096; // the usable size, less the entry's own frames
    TOSHandle thread = make_thread(probe);
    ASSERT_EQ(OSThread_SetStack(thread, memory.bytes, static_cast<uint32_t>(memory.size)), 0);
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        probe.local.store(0);
        // The restart comes straight after the end: it waits for the last
        // run's thread to have left the memory.
        ASSERT_EQ(OSThread_Start(thread), 0);
        uint32_t code = 0;
        ASSERT_EQ(OSThread_WaitFor(thread, kForever, &code), 0);
        EXPECT_EQ(code, 7u);
        EXPECT_EQ(probe.runs.load(), run);
        EXPECT_TRUE(memory.holds(probe.local.load())) << "a local of the entry lies outside the memory";
    }
    EXPECT_EQ(OSThread_Release(&thread), 0);
    reuse(memory, 0xA5); // the memory is the test's again
    OSThread_KeyDestroy();
}

TEST(SuppliedStack, NullGoesBackToTheThreadsLibrarysStacks)
{
    Memory memory(kUsable + stack_minimum());
    Probe probe;
    TOSHandle thread = make_thread(probe);
    ASSERT_EQ(OSThread_SetStack(thread, memory.bytes, static_cast<uint32_t>(memory.size)), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
    EXPECT_TRUE(memory.holds(probe.local.load()));
    ASSERT_EQ(OSThread_SetStack(thread, nullptr, 0), 0);
    reuse(memory, 0); // handed back by that SetStack
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
    EXPECT_FALSE(memory.holds(probe.local.load()));
    EXPECT_EQ(probe.runs.load(), 2);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

TEST(SuppliedStack, RefusedWhileRunningAndReleasedRunningLeavesTheMemory)
{
    Memory memory(kUsable + stack_minimum());
    Memory other(kUsable + stack_minimum());
    Probe probe;
    TOSHandle thread = make_thread(probe, sleep_until_stopped);
    ASSERT_EQ(OSThread_SetStack(thread, memory.bytes, static_cast<uint32_t>(memory.size)), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    while (probe.runs.load() == 0)
        OSThread_Sleep(1);
    EXPECT_EQ(OSThread_SetStack(thread, other.bytes, static_cast<uint32_t>(other.size)), -1);
    EXPECT_TRUE(memory.holds(probe.local.load()));
    // Released while it sleeps: cancelled after the grace, and the Release
    // returns once the thread has left the memory.
    EXPECT_EQ(OSThread_TerminateWithin(thread, 0), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
    reuse(memory, 0x5A);
    OSThread_Sleep(20);
}

TEST(SuppliedStack, AnOddSizeAtTheMinimumIsUsable)
{
    const size_t size = stack_minimum() + 16 * 1024 + 16 * 3;
    Memory memory(size);
    Probe probe;
    TOSHandle thread = make_thread(probe);
    ASSERT_EQ(OSThread_SetStack(thread, memory.bytes, static_cast<uint32_t>(size)), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
    EXPECT_TRUE(memory.holds(probe.local.load()));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

using SuppliedStackDeathTest = ::testing::Test;

TEST(SuppliedStackDeathTest, TooSmallOrMisalignedStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Memory memory(kUsable + stack_minimum());
    Probe probe;
    TOSHandle thread = make_thread(probe);
    EXPECT_DEATH(OSThread_SetStack(thread, memory.bytes, static_cast<uint32_t>(PTHREAD_STACK_MIN - 16)),
                 vxtest::assertion_report("osthread", "OSThread_SetStack", "dwSize >= PTHREAD_STACK_MIN"));
    EXPECT_DEATH(OSThread_SetStack(thread, memory.bytes + 8, static_cast<uint32_t>(memory.size - 8)),
                 vxtest::assertion_report("osthread", "OSThread_SetStack", "pStack is 16-byte aligned"));
    EXPECT_DEATH(OSThread_SetStack(nullptr, memory.bytes, static_cast<uint32_t>(memory.size)),
                 vxtest::assertion_report("osthread", "OSThread_SetStack", "hObject"));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

} // namespace
