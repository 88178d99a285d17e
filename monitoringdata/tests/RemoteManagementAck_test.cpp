/*
 * Follows an acknowledgement through the monitoring layer: CreateAck packs a result code and an
 * optional serialized command into one command of type 37, class 18, and AckWrapper takes it apart
 * again and hands an error code and a command to its callback. The error categories that give such
 * codes their texts and the byte form of the online state are tested beside it. The last test goes
 * through the hooks that RegisterIpcHooks installs, so that the IPC layer reaches the same
 * categories and the same unwrapping. Those hooks are global state, which the fixture clears after
 * its test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvclientbase/CategoryParseError.h"
#include "ipc/qvpelmoracommon/AckUnwrapper.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvmonitoringlayer/MonitoringOnlineState.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace
{

using qvbcommand::BCommand;

// What a callback was given. The counter tells a callback that never ran from one that ran with
// success, because a default error code also has the value 0.
struct Outcome
{
    int calls = 0;
    boost::system::error_code error;
    BCommand command;
};

// The callback holds a reference, so the Outcome must outlive it. Both arguments are copied into
// the Outcome, which lets a test examine them after the wrapper has returned.
RemoteManagementHelper::AckWrapper::Callback Recorder(Outcome& outcome)
{
    return [&outcome](const boost::system::error_code& error, const BCommand& command) {
        ++outcome.calls;
        outcome.error = error;
        outcome.command = command;
    };
}

TEST(MonitoringErrorCategories, MessagesAndDefaults)
{
    const auto& rm = qvmonitoringlayer::GetErrorCategory();
    const auto& md = qvproviderapi::ManagedDeviceV1::GetErrorCategory();
    EXPECT_STREQ(rm.name(), "RemoteManagement");
    EXPECT_STREQ(md.name(), "ManagedDevice");

    struct Case
    {
        const boost::system::error_category* category;
        int value;
        const char* message;
    };
    // Values without a text of their own fall back to a default that carries the number, whether
    // they are gaps such as 44 or negative. The two categories word it differently: 1 gives
    // "unknown error: 1" in the first, 9 gives "unknown error 9" without a colon in the second.
    const Case cases[] = {
        {&rm, 0, "Success"},
        {&rm, 1, "unknown error: 1"},
        {&rm, 8, "Invalid payload"},
        {&rm, 40, "Check result already exists"},
        {&rm, 44, "unknown error: 44"},
        {&rm, 51, "V1 installation for this device is not allowed"},
        {&rm, -3, "unknown error: -3"},
        {&md, 0, "Success"},
        {&md, 9, "unknown error 9"},
        {&md, 13, "unknown error 13"},
        {&md, 16, "IPC not available"},
        {&md, 21, "Administrator verification required"},
        {&md, -1, "unknown error -1"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.category->message(c.value), c.message) << c.category->name() << " " << c.value;
    }

    EXPECT_FALSE(qvmonitoringlayer::make_error_code(0).failed());
    EXPECT_FALSE(qvproviderapi::ManagedDeviceV1::make_error_code(0).failed());
    EXPECT_TRUE(qvmonitoringlayer::make_error_code(8).failed());
    // Comparing addresses demands that each call of the accessor gives the same object, not an
    // equal copy.
    EXPECT_EQ(&qvmonitoringlayer::make_error_code(8).category(), &rm);
    // No equivalences with generic conditions.
    EXPECT_FALSE(qvmonitoringlayer::make_error_code(11) == boost::system::errc::permission_denied);
}

// The same content on each call, so that a test can compare an unwrapped command with it by
// serialized bytes.
BCommand Payload()
{
    BCommand payload(61, 18, nullptr);
    payload.SetParamUtf8String(1, "check result");
    return payload;
}

TEST(AckWrapper, UnwrapsEveryKindOfAnswer)
{
    const BCommand payload = Payload();
    // Read as a command, these bytes announce nine parameters and end right after the first
    // parameter number.
    const qvstd::ByteArray garbage = qvstd::ByteArray::FromString("\x05\x09\x01");

    BCommand ackOkWithPayload = RemoteManagementHelper::CreateAck(0, payload.Serialize());
    BCommand ackRefused = RemoteManagementHelper::CreateAck(40, {});
    BCommand ackGarbage = RemoteManagementHelper::CreateAck(0, garbage);
    // Parameter 1, the result, is left out; only the payload in parameter 2 is there.
    BCommand ackNoResult(37, 18, nullptr);
    ackNoResult.SetParamByteArray(2, payload.Serialize());
    BCommand ackWrongWidth(37, 18, nullptr);
    // The result is read as four bytes, so this one-byte 9 must not surface as error 9.
    ackWrongWidth.SetParamUInt8(1, 9);
    BCommand otherCommand(38, 18, nullptr);
    // Type and class must both match: 37 marks an acknowledgement only within class 18.
    BCommand ackOfOtherClass(37, 4, nullptr);

    const boost::system::error_code transportFailure = qvsecurenetwork::SecureNetworkErrorCode::MakeErrorCode(5);
    const auto rm = [](int value) { return qvmonitoringlayer::make_error_code(value); };

    struct Case
    {
        const char* name;
        boost::system::error_code error;
        const BCommand* answer;
        boost::system::error_code expectedError;
        // False demands a default command in the callback, not just any other one.
        bool expectPayload;
        // Null demands that nothing at all is logged, not merely that no particular line appears.
        const wchar_t* expectedLog;
    };
    // In the last row the answer does carry a good payload, yet the callback must get an empty
    // command: after a transport failure the answer is not used.
    const Case cases[] = {
        {"ok with payload", {}, &ackOkWithPayload, rm(0), true, nullptr},
        {"refused, no payload", {}, &ackRefused, rm(40), false, nullptr},
        {"payload does not parse", {}, &ackGarbage, rm(8), false, L"deserialize of payload failed"},
        {"result missing counts as 0", {}, &ackNoResult, rm(0), true, nullptr},
        {"result of wrong width counts as 0", {}, &ackWrongWidth, rm(0), false, nullptr},
        {"not an acknowledgement", {}, &otherCommand, rm(8), false, L"Invalid payload: CC=18 CT=38"},
        {"acknowledgement type of another class", {}, &ackOfOtherClass, rm(8), false, L"Invalid payload: CC=4 CT=37"},
        {"transport failure passes on", transportFailure, &ackOkWithPayload, transportFailure, false, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        Outcome outcome;
        RemoteManagementHelper::AckWrapper wrapper(Recorder(outcome));
        wrapper(c.error, *c.answer);
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.error, c.expectedError);
        // Success has to carry the layer's category as well. A default error code has the value 0
        // too, but belongs to the system category.
        EXPECT_EQ(&outcome.error.category(), &c.expectedError.category());
        if (c.expectPayload)
        {
            EXPECT_EQ(outcome.command.Serialize(), payload.Serialize());
        }
        else
        {
            // A default command has no parameters, whereas one built with a type and a class
            // already counts parameter 254 for the class.
            EXPECT_EQ(outcome.command.GetCommandType(), 0);
            EXPECT_EQ(outcome.command.GetParamCount(), 0u);
        }
        if (c.expectedLog != nullptr)
        {
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.expectedLog)) << sink.Dump();
        }
        else
        {
            EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
        }
    }
}

TEST(AckWrapper, EmptyCallbackDoesNothing)
{
    qvtesting::CapturingLogSink sink;
    RemoteManagementHelper::AckWrapper wrapper{RemoteManagementHelper::AckWrapper::Callback()};
    // With a callback, an answer of type 38 is logged as an invalid payload. The silent sink
    // therefore shows that an empty callback ends the call before the answer is judged.
    wrapper({}, BCommand(38, 18, nullptr));
    EXPECT_EQ(sink.Size(), 0u);
}

TEST(CreateAck, ResultOnlyOrWithSharedPayload)
{
    const BCommand noPayload = RemoteManagementHelper::CreateAck(-7, {});
    EXPECT_EQ(noPayload.GetCommandType(), 37);
    EXPECT_EQ(noPayload.GetCommandClass(), 18);
    // The pair is the width found and the value; -7 shows that the sign survives the four bytes.
    EXPECT_EQ(noPayload.GetParamInt32(1), std::make_pair(std::size_t{4}, std::int32_t{-7}));
    EXPECT_FALSE(noPayload.HasParam(2));
    // Parameters 1 and 254 (the class).
    EXPECT_EQ(noPayload.GetParamCount(), 2u);

    const qvstd::ByteArray payload = Payload().Serialize();
    ASSERT_GT(payload.size(), 8u);
    const BCommand withPayload = RemoteManagementHelper::CreateAck(0, payload);
    // Parameter 2 refers to the caller's bytes instead of holding a copy of them.
    EXPECT_TRUE(withPayload.GetParamByteArray(2).SharesBlockWith(payload));
}

TEST(MonitoringOnlineState, BytesAndText)
{
    const qvmonitoringlayer::MonitoringOnlineState state{true, 5};
    EXPECT_EQ(qvmonitoringlayer::ToString(state), "Online: 1, Supported Features: 5");
    EXPECT_EQ(qvmonitoringlayer::ToString({false, 0}), "Online: 0, Supported Features: 0");

    // 57, 3 parameters: 1 = 01, 2 = 05 00 00 00, 254 = 18.
    const std::vector<unsigned char> expected = {0x39, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x02, 0x04, 0x00, 0x00,
                                                 0x00, 0x05, 0x00, 0x00, 0x00, 0xFE, 0x01, 0x00, 0x00, 0x00, 0x12};
    // Each parameter is its number, a four-byte length with the low byte first, then the value.
    // The feature value 5 thus becomes 02, 04 00 00 00, 05 00 00 00.
    EXPECT_EQ(qvmonitoringlayer::ToByteArray(state).ToVector(), expected);
}

// The IPC layer reaches this layer only through what RegisterIpcHooks
// installs.
class IpcHooks : public ::testing::Test
{
protected:
    // The hooks outlive the fixture object, so without this reset later tests in the same process
    // would still find them installed.
    void TearDown() override
    {
        qvclientbase::SetManagedDeviceErrorCategory(nullptr);
        qvclientbase::SetRemoteManagementErrorCategory(nullptr);
        qvpelmoracommon::InterProcess::SetAckUnwrapper({});
    }
};

TEST_F(IpcHooks, CategoryNamesAndAckUnwrappingReachThisLayer)
{
    // Cleared here too, so that the two throws below do not depend on which tests ran before. A
    // null category makes its name unknown to the parser.
    qvclientbase::SetManagedDeviceErrorCategory(nullptr);
    qvclientbase::SetRemoteManagementErrorCategory(nullptr);
    EXPECT_THROW(qvclientbase::ParseCategoryName("ManagedDevice"), qvclientbase::CategoryParseError);
    EXPECT_THROW(qvclientbase::ParseCategoryName("RemoteManagement"), qvclientbase::CategoryParseError);

    RemoteManagementHelper::RegisterIpcHooks();
    EXPECT_EQ(&qvclientbase::ParseCategoryName("ManagedDevice"), &qvproviderapi::ManagedDeviceV1::GetErrorCategory());
    const boost::system::error_code parsed = qvclientbase::MakeErrorCodeFromCategoryName("ManagedDevice", 16);
    EXPECT_EQ(parsed, qvproviderapi::ManagedDeviceV1::make_error_code(16));
    EXPECT_EQ(parsed.message(), "IPC not available");
    // The monitoring side's refusal as the main daemon names it in an
    // acknowledgement: the same category, compared by identity.
    const boost::system::error_code refusal = qvclientbase::MakeErrorCodeFromCategoryName("RemoteManagement", 3);
    EXPECT_EQ(refusal, qvmonitoringlayer::make_error_code(3));
    EXPECT_EQ(&refusal.category(), &qvmonitoringlayer::GetErrorCategory());

    Outcome outcome;
    const auto unwrap = qvpelmoracommon::InterProcess::GetAckUnwrapper();
    // The installed unwrapper does the work of AckWrapper: it turns result 42 into an error code
    // of this layer before it calls the recorder.
    unwrap(Recorder(outcome), {}, RemoteManagementHelper::CreateAck(42, {}));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, qvmonitoringlayer::make_error_code(42));
}

}  // namespace
