// The line that every OSThread_Start writes on standard output: on by
// default, and off and on again for the whole process at the application's
// word.
#include <vantrix.h>

#include "threads.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using vxtest::kForever;
using vxtest::kStartLine;

const ::testing::Environment *const kThreadKey = ::testing::AddGlobalTestEnvironment(new vxtest::ThreadKeyEnvironment);

uint32_t returns_at_once(void *)
{
    return 0;
}

// Starts one library thread and waits for its end.
void start_one()
{
    TOSThreadParam param{};
    param.pfnEntry = returns_at_once;
    TOSHandle thread = nullptr;
    ASSERT_EQ(OSThread_Initial(&thread, &param), 0);
    ASSERT_EQ(OSThread_Start(thread), 0);
    EXPECT_EQ(OSThread_WaitFor(thread, kForever, nullptr), 0);
    EXPECT_EQ(OSThread_Release(&thread), 0);
}

// What `body` writes on standard output, which goes to a file meanwhile.
template <class Body>
std::string standard_output_of(Body body)
{
    (void)fflush(stdout);
    FILE *capture = tmpfile();
    EXPECT_NE(capture, nullptr);
    const int saved = dup(STDOUT_FILENO);
    EXPECT_GE(dup2(fileno(capture), STDOUT_FILENO), 0);
    body();
    (void)fflush(stdout);
    EXPECT_GE(dup2(saved, STDOUT_FILENO), 0);
    (void)close(saved);
    std::string text;
    rewind(capture);
    for (int c = fgetc(capture); c != EOF; c = fgetc(capture))
        text += static_cast<char>(c);
    (void)fclose(capture);
    return text;
}

std::string lines(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += kStartLine;
    return text;
}

// First in this binary: nothing has turned it off yet.
TEST(StartLine, IsWrittenByDefault)
{
    EXPECT_EQ(standard_output_of([] { start_one(); }), lines(1));
}

struct SwitchCase {
    const char *name;
    std::vector<int32_t> switches; // before the starts, in order
    int starts;
    int lines;
};

// The last switch decides, for every start after it; any nonzero value is on.
TEST(StartLine, FollowsTheLastSwitch)
{
    const SwitchCase cases[] = {
        {"off", {0}, 2, 0},
        {"off twice", {0, 0}, 1, 0},
        {"off then on", {0, 1}, 2, 2},
        {"on by any nonzero value", {0, -7}, 1, 1},
        {"on when on", {1}, 1, 1},
    };
    for (const SwitchCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t enabled : c.switches)
            OSLibrary_SetStartLine(enabled);
        EXPECT_EQ(standard_output_of([&] {
                      for (int i = 0; i < c.starts; ++i)
                          start_one();
                  }),
                  lines(c.lines));
    }
    OSLibrary_SetStartLine(1);
}

// Turned off, it stays off for starts from every thread of the process; a
// switch made while another thread starts threads is safe, and each start
// writes a whole line or none.
TEST(StartLine, HoldsForTheWholeProcess)
{
    OSLibrary_SetStartLine(0);
    EXPECT_EQ(standard_output_of([] {
                  std::thread other([] { start_one(); });
                  other.join();
              }),
              "");
    const std::string text = standard_output_of([] {
        std::atomic<bool> done{false};
        std::thread switcher([&] {
            for (int i = 0; !done.load(); ++i) {
                OSLibrary_SetStartLine(i & 1);
                usleep(100);
            }
        });
        for (int i = 0; i < 20; ++i)
            start_one();
        done = true;
        switcher.join();
    });
    EXPECT_LE(text.size(), lines(20).size());
    EXPECT_EQ(text.size() % (sizeof kStartLine - 1), 0u);
    EXPECT_EQ(text, lines(static_cast<int>(text.size() / (sizeof kStartLine - 1))));
    OSLibrary_SetStartLine(1);
}

} // namespace
