/*
 * Checks that an acknowledgement runs its completion callback once: at the first Acknowledge, or,
 * if none came, when the last reference is dropped, with result 6 and an empty answer. The life
 * cycle tests create one, answer or drop it, and count the calls, through AckRecorder or a plain
 * counter. The last two tests check how results become error codes and codes become messages.
 * Results and codes are numbered differently: result 6 is code 4.
 */
#include "ipc/qvrcmd/RCmdAck.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvstd/ByteArray.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvrcmd/ErrorCategory.h"

namespace
{

using qvrcmd::RCmdAck;
using qvrcmd::RCmdAckContent;

struct AckRecorder
{
    std::vector<RCmdAckContent> calls;

    RCmdAck::Callback Callback()
    {
        // The callback holds a bare pointer to the recorder, so the recorder has to outlive the
        // acknowledgement; the tests declare it first for that reason.
        return [this](RCmdAckContent& content) {
            // Share keeps a handle on the same block, which lets a test ask whether the answer was
            // passed on without a copy.
            calls.push_back(RCmdAckContent{content.result, qvstd::ByteArray::Share(content.answer)});
        };
    }
};

TEST(RCmdAck, ReleasedUnansweredCompletesOnceAsNotHandled)
{
    AckRecorder recorder;
    // The returned pointer is not kept, so the object dies at the end of this statement and the
    // callback has run before the next line.
    RCmdAck::Create(recorder.Callback());
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].result, 6);
    EXPECT_TRUE(recorder.calls[0].answer.IsEmpty());

    const auto ec = qvrcmd::MakeErrorCodeFromAckResult(recorder.calls[0].result);
    EXPECT_EQ(ec.value(), 4);
    EXPECT_EQ(ec.message(), "Command not handled by receiver");
    EXPECT_TRUE(ec.failed());
}

TEST(RCmdAck, LastOfSeveralReferencesCompletes)
{
    AckRecorder recorder;
    auto ack = RCmdAck::Create(recorder.Callback());
    auto second = ack;
    ack.reset();
    EXPECT_TRUE(recorder.calls.empty()) << "still held by a handler";
    second.reset();
    EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST(RCmdAck, AcknowledgeCompletesOnceWithTheAnswer)
{
    AckRecorder recorder;
    qvbcommand::BCommand answer(61, 18, nullptr);
    // 19 is the length of the text without its terminator.
    answer.SetParamData(1, "a long answer value", 19);
    const qvstd::ByteArray serialised = answer.Serialize();

    auto ack = RCmdAck::Create(recorder.Callback());
    ack->Acknowledge(serialised, 1);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].result, 1);
    EXPECT_TRUE(recorder.calls[0].answer.SharesBlockWith(serialised)) << "the answer is handed on, not copied";
    qvbcommand::BCommand parsed;
    EXPECT_TRUE(parsed.TryDeserialize(recorder.calls[0].answer));
    EXPECT_EQ(parsed.GetCommandClass(), 18);

    // A second acknowledgement and the release run nothing more.
    ack->Acknowledge(qvstd::ByteArray(), 5);
    EXPECT_EQ(ack->GetContent().result, 5) << "the content is still overwritten";
    ack.reset();
    EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST(RCmdAck, CallbackThatReentersDoesNotRunTwice)
{
    int calls = 0;
    // Declared before Create and captured by reference, so the callback sees the finished pointer
    // when it runs. Its call to Acknowledge arrives while the outer one is still under way, so the
    // callback has to count as used before it is run, not after; otherwise the two would call each
    // other without end.
    std::shared_ptr<RCmdAck> ack;
    ack = RCmdAck::Create([&](RCmdAckContent&) {
        ++calls;
        ack->Acknowledge(qvstd::ByteArray(), 1);
    });
    ack->Acknowledge(qvstd::ByteArray(), 1);
    ack.reset();
    EXPECT_EQ(calls, 1);
}

TEST(RCmdAck, WithoutCallbackItStillKeepsTheAnswerAndLogsNothing)
{
    // A sender that wants no completion passes no callback; the handler's
    // answer must still be readable and neither acknowledging nor dropping
    // may fail or complain.
    qvtesting::CapturingLogSink sink;
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03};
    // Covers both ways to pass no callback, one made from null and one made by default. The loop
    // variable is a copy, since the elements of an initializer list are const and could not be
    // moved from.
    for (RCmdAck::Callback empty : {RCmdAck::Callback(nullptr), RCmdAck::Callback()})
    {
        auto ack = RCmdAck::Create(std::move(empty));
        EXPECT_EQ(ack->GetContent().result, qvrcmd::AckResult::NotHandled);
        ack->Acknowledge(qvstd::ByteArray(bytes, sizeof(bytes)), 1);
        EXPECT_EQ(ack->GetContent().result, 1);
        // The size is asserted first, so that memcmp does not read past a shorter answer.
        ASSERT_EQ(ack->GetContent().answer.size(), sizeof(bytes));
        EXPECT_EQ(std::memcmp(ack->GetContent().answer.Data(), bytes, sizeof(bytes)), 0);
        ack.reset();
        // Dropped at once without an answer, the path on which the destructor would otherwise have
        // run the callback.
        RCmdAck::Create(RCmdAck::Callback());
    }
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST(RCmdAck, ThrowingCallbackOnReleaseIsLoggedNotFatal)
{
    qvtesting::CapturingLogSink sink;
    int calls = 0;
    // The callback throws from within the destructor here. An exception that leaves a destructor
    // ends the process by default, so it has to be caught there and logged.
    RCmdAck::Create([&](RCmdAckContent&) {
        ++calls;
        throw std::runtime_error("handler gone wrong");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Critical, L"RCmdAck::~RCmdAck(): completion callback threw"))
        << sink.Dump();

    // From Acknowledge the exception reaches the caller, and the callback has
    // still run only once.
    calls = 0;
    auto ack = RCmdAck::Create([&](RCmdAckContent&) {
        ++calls;
        throw std::runtime_error("again");
    });
    EXPECT_THROW(ack->Acknowledge(qvstd::ByteArray(), 1), std::runtime_error);
    // The callback counts as used although it threw, so the release does not run it again.
    ack.reset();
    EXPECT_EQ(calls, 1);
}

TEST(RCommandCategory, AckResultsMapToCodes)
{
    struct Case
    {
        int result;
        int code;
        const char* message;
    };
    // Results 1 to 4 give the code one below, 5 stays 5, 6 gives 4 and 8 gives 6. The others
    // tried, 0, 7, 9 and -1, fall back to 5, so an unknown result is a failure and not taken for
    // success.
    const Case cases[] = {
        {1, 0, "Success"},       {2, 1, "Timeout"},        {3, 2, "No route"},
        {4, 3, "Cancel"},        {5, 5, "Unknown error"},  {6, 4, "Command not handled by receiver"},
        {7, 5, "Unknown error"}, {8, 6, "No Keepalive"},   {0, 5, "Unknown error"},
        {9, 5, "Unknown error"}, {-1, 5, "Unknown error"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("result " + std::to_string(c.result));
        const auto ec = qvrcmd::MakeErrorCodeFromAckResult(c.result);
        EXPECT_EQ(ec.value(), c.code);
        EXPECT_EQ(ec.message(), c.message);
        // Compares addresses, as the category is meant to be a single object.
        EXPECT_EQ(&ec.category(), &qvrcmd::GetErrorCategory());
        EXPECT_EQ(ec.failed(), c.code != 0);
        EXPECT_EQ(static_cast<bool>(ec), c.code != 0);
    }
}

TEST(RCommandCategory, NameAndMessages)
{
    const auto& category = qvrcmd::GetErrorCategory();
    EXPECT_STREQ(category.name(), "RCommand");
    EXPECT_EQ(&category, &qvrcmd::GetErrorCategory()) << "one process-wide instance";
    struct Case
    {
        int code;
        const char* message;
    };
    // Code 5 has a message of its own without a number; codes outside 0 to 6 carry theirs, so 7
    // reads "Unknown error 7".
    const Case cases[] = {
        {0, "Success"},
        {1, "Timeout"},
        {2, "No route"},
        {3, "Cancel"},
        {4, "Command not handled by receiver"},
        {5, "Unknown error"},
        {6, "No Keepalive"},
        {7, "Unknown error 7"},
        {-1, "Unknown error -1"},
        {1000, "Unknown error 1000"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(category.message(c.code), c.message) << c.code;
        EXPECT_EQ(qvrcmd::MakeErrorCode(c.code).message(), c.message) << c.code;
    }
    // Zero alone stands for success here; a code without a known meaning, such as 7, still counts
    // as failed.
    EXPECT_FALSE(qvrcmd::MakeErrorCode(0).failed());
    EXPECT_TRUE(qvrcmd::MakeErrorCode(7).failed());
}

}  // namespace
