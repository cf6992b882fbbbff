// Thread names: fifteen bytes kept, given at every start and at once, the
// creator's name for a record never named, and a thread naming itself.
#include <vantrix.h>

#include "osplatform.h"
#include "testing.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>

namespace {

using namespace vxtest;

// Reads thread names back from /proc, so each check compares what the kernel holds with what
// OSThread_SetName was given. The shared entry notes its own name before it runs the common job,
// and the test reads the name again from outside by thread id while the job is still running. The
// outside read therefore waits for the job's id and comes before the job is told to finish. A last
// test turns this round: the thread names itself and then runs until the test renames it.
const ::testing::Environment *const kThreadKey =
    ::testing::AddGlobalTestEnvironment(new ThreadKeyEnvironment);

// ---- names -------------------------------------------------------------

std::string comm_of(uint32_t tid)
{
    // The id must belong to a live thread of this process. After the thread's exit the open fails
    // and the returned text holds the path, which matches no expected name and shows up in the
    // failure message.
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return "<no " + path + ">";
    char text[64] = {};
    const bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    std::string name = read ? text : "";
    // The kernel ends the name with a newline, so an empty name reads as a lone newline and comes
    // back as "".
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// The entry's own view of its name, taken at its first line.
struct NamedJob : Job {
    std::string first_comm;
};

uint32_t note_name_then_run(void *pArgument)
{
    auto *job = static_cast<NamedJob *>(pArgument);
    // Taken before run_job, so a name applied after the entry had begun would be missed here and
    // fail the test.
    job->first_comm = comm_of(vantrix::kernel_thread_id());
    return run_job(job);
}

struct NameCase {
    const char *name;
    const char *given;
    const char *kept;
};

std::ostream &operator<<(std::ostream &out, const NameCase &c)
{
    return out << c.name;
}

// "sixteen-bytes-xy" has 16 bytes and loses its final y. The empty name must stay empty and not
// fall back to the creator's name.
const NameCase kNameCases[] = {
    {"Short", "sampler", "sampler"},
    {"FifteenBytes", "fifteen-bytes-x", "fifteen-bytes-x"},
    {"SixteenBytesCutToFifteen", "sixteen-bytes-xy", "sixteen-bytes-x"},
    {"LongCutToFifteen", "a-name-much-longer-than-the-kernel-keeps", "a-name-much-lon"},
    {"Empty", "", ""},
};

class ThreadSetName : public ::testing::TestWithParam<NameCase> {};

// Named before Start: the thread carries the name from its entry's first
// line, and again after a restart; renamed while it runs: at once.
TEST_P(ThreadSetName, KeepsFifteenBytesAndGivesThemAtEveryStartAndAtOnce)
{
    const NameCase &c = GetParam();
    NamedJob job;
    TOSHandle thread = make_thread(job, 0, note_name_then_run);
    ASSERT_EQ(OSThread_SetName(thread, c.given), 0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        job.finish = false;
        // Without this reset the wait below would accept the first run's id on the second pass.
        job.tid = 0;
        ASSERT_EQ(OSThread_Start(thread), 0);
        ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
        EXPECT_EQ(comm_of(job.tid), c.kept);
        job.finish = true;
        ASSERT_EQ(OSThread_WaitFor(thread, kLongWait, nullptr), 0);
        // first_comm is a plain string the thread writes, so it is read after WaitFor has seen the
        // end.
        EXPECT_EQ(job.first_comm, c.kept);
    }
    job.finish = false;
    job.tid = 0;
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
    ASSERT_EQ(OSThread_SetName(thread, "renamed"), 0);
    // Read once without polling: the new name must be in place when SetName returns.
    EXPECT_EQ(comm_of(job.tid), "renamed");
    finish_and_release(thread, job);
}

INSTANTIATE_TEST_SUITE_P(Names, ThreadSetName, ::testing::ValuesIn(kNameCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadSetName, RecordNeverNamedGivesTheCreatorsName)
{
    NamedJob job;
    TOSHandle thread = make_thread(job, 0, note_name_then_run);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return job.tid.load() != 0; }));
    EXPECT_EQ(comm_of(job.tid), comm_of(vantrix::kernel_thread_id()));
    finish_and_release(thread, job);
}

TEST(ThreadSetName, ThreadNamesItselfThroughItsOwnHandle)
{
    struct Self {
        std::atomic<uint32_t> tid{0};
        int32_t rc = -1;
    } self;
    TOSThreadParam param{};
    param.pArgument = &self;
    param.pfnEntry = [](void *pArgument) -> uint32_t {
        auto *s = static_cast<Self *>(pArgument);
        // rc is no atomic. It is written before tid is stored, and the test reads it after seeing
        // tid set.
        s->rc = OSThread_SetName(OSThread_GetCurrentHandle(), "myself");
        s->tid = vantrix::kernel_thread_id();
        // Keeps the thread alive for the test's reads until "released" replaces the name; if
        // naming itself failed, the loop ends at once.
        while (comm_of(s->tid) == "myself")
            usleep(1000);
        return 0;
    };
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    ASSERT_TRUE(becomes_true([&] { return self.tid.load() != 0; }));
    EXPECT_EQ(self.rc, 0);
    EXPECT_EQ(comm_of(self.tid), "myself");
    ASSERT_EQ(OSThread_SetName(thread, "released"), 0);
    EXPECT_TRUE(ends_soon(thread));
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

} // namespace
