// Every call that takes an object's handle stops on a null one with the
// assertion report that names the handle, the module and the call, instead
// of a crash somewhere inside.
#include "vantrix.h"

#include "testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

struct NullHandleCase {
    const char *function;
    const char *module;
    std::function<void()> call;
    const char *expression = "hObject";
};

std::ostream &operator<<(std::ostream &out, const NullHandleCase &c)
{
    return out << c.function;
}

uint8_t g_buffer[64];
uint32_t g_size;

const NullHandleCase kNullHandleCases[] = {
    {"OSCriticalSection_Enter", "csection", [] { OSCriticalSection_Enter(nullptr); }},
    {"OSCriticalSection_Leave", "csection", [] { OSCriticalSection_Leave(nullptr); }},
    {"OSCriticalSection_TryEnter", "csection", [] { OSCriticalSection_TryEnter(nullptr); }},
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
};

class NullHandleDeathTest : public ::testing::TestWithParam<NullHandleCase> {};

TEST_P(NullHandleDeathTest, StopsWithTheReportNamingTheHandle)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NullHandleCase &c = GetParam();
    EXPECT_DEATH(c.call(), vxtest::assertion_report(c.module, c.function, c.expression));
}

INSTANTIATE_TEST_SUITE_P(EveryCall, NullHandleDeathTest, ::testing::ValuesIn(kNullHandleCases),
                         [](const auto &info) { return std::string(info.param.function); });

} // namespace
