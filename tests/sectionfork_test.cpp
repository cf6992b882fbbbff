// Sections across fork: in the child the forking thread holds exactly the
// sections it held in the parent (it enters them again, leaves them, and
// its last Leave frees them), including through the pthread_atfork idiom
// (take the locks in prepare, leave them in parent and child); a section
// that another thread of the parent held stays held in the child.
#include <vantrix.h>

#include "csection.h"
#include "osmutex.h"
#include "realtime.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using vxtest::soon;

uint32_t word_of(TOSHandle section)
{
    return vantrix::section_lock(section)->word.load();
}

// Runs `in_child` in a fork child under a time limit; its failures are the
// child's exit status.
template <typename Body>
void expect_in_child(Body in_child)
{
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(vxtest::run_reporting_failures(in_child));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fork child's status " << status;
}

// The forking thread holds `section` with `entries` entries: it enters once
// more, leaves every entry, and the last Leave frees the section.
void expect_held_with(TOSHandle section, int entries)
{
    EXPECT_EQ(OSCriticalSection_TryEnter(section), 1);
    EXPECT_EQ(OSCriticalSection_EnterWithin(section, 50), 0);
    EXPECT_EQ(OSCriticalSection_Enter(section), 0);
    for (int leave = 0; leave < entries + 3; ++leave) {
        EXPECT_NE(word_of(section), 0u) << "freed before its last Leave, at Leave " << leave;
        EXPECT_EQ(OSCriticalSection_Leave(section), 0) << "Leave " << leave;
    }
    EXPECT_EQ(word_of(section), 0u) << "still held after its last Leave";
    EXPECT_EQ(OSCriticalSection_Leave(section), EPERM);
}

// Free, and usable by the thread: entered, left, free again.
void expect_free(TOSHandle section)
{
    EXPECT_EQ(word_of(section), 0u);
    EXPECT_EQ(OSCriticalSection_EnterWithin(section, 50), 0);
    EXPECT_EQ(OSCriticalSection_Leave(section), 0);
    EXPECT_EQ(word_of(section), 0u);
}

struct ForkCase {
    const char *name;
    int entries;      // the forking thread's entries at the fork
    bool sleeper;     // a thread of the parent sleeps on the section meanwhile
};

std::ostream &operator<<(std::ostream &out, const ForkCase &c)
{
    return out << c.name;
}

const ForkCase kForkCases[] = {
    {"EnteredOnce", 1, false},
    {"EnteredThreeTimes", 3, false},
    // The parent's sleeper is not in the child: the child may release the
    // section once it left it.
    {"WithAWaiterInTheParent", 1, true},
};

void run_fork(const ForkCase &c)
{
    TOSHandle section = nullptr;
    ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
    for (int entry = 0; entry < c.entries; ++entry)
        ASSERT_EQ(OSCriticalSection_Enter(section), 0);
    std::atomic<bool> through{false};
    std::thread waiter;
    if (c.sleeper) {
        waiter = std::thread([&] {
            EXPECT_EQ(OSCriticalSection_Enter(section), 0);
            through = true;
            EXPECT_EQ(OSCriticalSection_Leave(section), 0);
        });
        ASSERT_TRUE(soon([&] { return vantrix::section_lock(section)->sleepers.load() == 1; }, "the waiter's sleep"));
    }
    expect_in_child([&] {
        expect_held_with(section, c.entries);
        expect_free(section);
        EXPECT_EQ(OSCriticalSection_Release(&section), 0);
    });
    // The parent is as it was.
    for (int entry = 0; entry < c.entries; ++entry)
        EXPECT_EQ(OSCriticalSection_Leave(section), 0);
    if (c.sleeper) {
        waiter.join();
        EXPECT_TRUE(through);
    }
    expect_free(section);
    EXPECT_EQ(OSCriticalSection_Release(&section), 0);
}

class ForkingThreadTest : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkingThreadTest, HoldsInTheChildWhatItHeldInTheParent)
{
    VX_EXPECT_FINISHES_WITHIN(30, run_fork(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, ForkingThreadTest, ::testing::ValuesIn(kForkCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the pthread_atfork idiom ---------------------------------------------

TOSHandle g_first = nullptr, g_second = nullptr;
int g_prepare_results = -1;

void take_both()
{
    g_prepare_results = OSCriticalSection_Enter(g_first) | OSCriticalSection_Enter(g_second);
}

int g_parent_results = -1, g_child_results = -1;

void leave_both_in_parent()
{
    g_parent_results = OSCriticalSection_Leave(g_second) | OSCriticalSection_Leave(g_first);
}

void leave_both_in_child()
{
    g_child_results = OSCriticalSection_Leave(g_second) | OSCriticalSection_Leave(g_first);
}

// The handlers stay registered for good: this runs in a child of the test.
// The application registers them before or after its first entry.
void run_atfork_idiom(bool registered_first)
{
    ASSERT_EQ(OSCriticalSection_Initial(&g_first), 0);
    ASSERT_EQ(OSCriticalSection_Initial(&g_second), 0);
    if (registered_first) {
        ASSERT_EQ(pthread_atfork(take_both, leave_both_in_parent, leave_both_in_child), 0);
    }
    expect_free(g_first);
    if (!registered_first) {
        ASSERT_EQ(pthread_atfork(take_both, leave_both_in_parent, leave_both_in_child), 0);
    }
    // Another thread uses the sections before and after the fork.
    std::thread other([] {
        for (int round = 0; round < 200; ++round) {
            EXPECT_EQ(OSCriticalSection_Enter(g_first), 0);
            EXPECT_EQ(OSCriticalSection_Enter(g_second), 0);
            EXPECT_EQ(OSCriticalSection_Leave(g_second), 0);
            EXPECT_EQ(OSCriticalSection_Leave(g_first), 0);
            usleep(100);
        }
    });
    usleep(5000);
    expect_in_child([] {
        EXPECT_EQ(g_prepare_results, 0);
        EXPECT_EQ(g_child_results, 0) << "the child's Leave of the sections its prepare handler took";
        expect_free(g_first);
        expect_free(g_second);
    });
    EXPECT_EQ(g_parent_results, 0);
    other.join();
    expect_free(g_first);
    expect_free(g_second);
}

class AtforkIdiom : public ::testing::TestWithParam<bool> {};

TEST_P(AtforkIdiom, SectionsTakenInPrepareAreLeftInParentAndChild)
{
    VX_EXPECT_FINISHES_WITHIN(30, run_atfork_idiom(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Handlers, AtforkIdiom, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "RegisteredBeforeTheFirstEntry" : "RegisteredAfterTheFirstEntry");
});

// ---- a section of another thread of the parent ----------------------------

TEST(SectionOfAnotherParentThread, StaysHeldInTheChild)
{
    VX_EXPECT_FINISHES_WITHIN(30, {
        TOSHandle section = nullptr;
        ASSERT_EQ(OSCriticalSection_Initial(&section), 0);
        std::atomic<bool> entered{false}, leave{false};
        std::thread owner([&] {
            EXPECT_EQ(OSCriticalSection_Enter(section), 0);
            entered = true;
            while (!leave)
                usleep(1000);
            EXPECT_EQ(OSCriticalSection_Leave(section), 0);
        });
        ASSERT_TRUE(soon([&] { return entered.load(); }, "the owner's entry"));
        expect_in_child([&] {
            EXPECT_EQ(OSCriticalSection_TryEnter(section), 0);
            EXPECT_EQ(OSCriticalSection_EnterWithin(section, 50), -1);
            EXPECT_EQ(OSCriticalSection_Leave(section), EPERM);
        });
        leave = true;
        owner.join();
        expect_free(section);
        EXPECT_EQ(OSCriticalSection_Release(&section), 0);
    });
}

} // namespace
