// What a monitoring request receives through the command sender once this
// layer has installed its hooks: the unwrapped acknowledgement.

#include <gtest/gtest.h>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvclientbase/CategoryParseError.h"
#include "ipc/qvpelmoracommon/AckUnwrapper.h"
#include "ipc/qvpelmoracommon/IPCCommandSender.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "ipc/testing/InMemoryIpcSettings.h"
#include "ipc/testing/SenderTestChannels.h"
#include "monitoringdata/RemoteManagementHelper/AckWrapper.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace
{

using qvbcommand::BCommand;
namespace SN = qvsecurenetwork::SecureNetworkErrorCode;

// Installs the hooks before each test and removes them afterwards, so each test starts from the
// same state. The settings and channels belong to the fixture, and the senders built in the tests
// work on them.
class CommandSenderAck : public testing::Test
{
protected:
    void SetUp() override
    {
        RemoteManagementHelper::RegisterIpcHooks();
        m_settings->Set(L"Is_Logged_In", true);
        m_settings->Set(L"MonitoringInstallationType", 2);
    }
    void TearDown() override
    {
        // The hooks are set through free functions and would outlast the fixture. Clearing the two
        // categories and the unwrapper keeps other tests in the same program from running with
        // them.
        qvclientbase::SetManagedDeviceErrorCategory(nullptr);
        qvclientbase::SetRemoteManagementErrorCategory(nullptr);
        qvpelmoracommon::InterProcess::SetAckUnwrapper({});
    }

    // Held by shared pointer because the senders receive it too. A test can still change a value
    // before it builds its sender.
    std::shared_ptr<qvtesting::InMemoryIpcSettings> m_settings = std::make_shared<qvtesting::InMemoryIpcSettings>();
    qvtesting::SenderTestChannels m_channels;
};

TEST_F(CommandSenderAck, AnswersReachTheRequestUnwrapped)
{
    // The command that travels inside the acknowledgement. The request should get this one back,
    // not the wrapper around it.
    BCommand payload(145, 18, nullptr);
    payload.SetParamUtf8String(1, "node answer");
    const auto rm = [](int value) { return qvmonitoringlayer::make_error_code(value); };

    // channelError and answer are what the channel delivers; expected is what the request's
    // callback should see. A null log means that nothing at all may be logged.
    struct Case
    {
        const char* name;
        boost::system::error_code channelError;
        BCommand answer;
        boost::system::error_code expected;
        bool expectPayload;
        const wchar_t* log;
    };
    // Type 37 is accepted as an acknowledgement, but its parameter 2 does not hold a serialized
    // command. This reaches the failure while the payload is being read, one step later than the
    // case with type 38, which is turned away for its type.
    BCommand garbageAck(37, 18, nullptr);
    garbageAck.SetParamUtf8String(2, "not a command");
    // A refusal code is passed on unchanged, 40 in and 40 out, as an error of the monitoring
    // category. Both malformed answers end as 8 in that category and differ only in the log text.
    // On a transport failure the transport's own error wins, even though the answer beside it
    // reports 0.
    const Case cases[] = {
        {"accepted with payload", SN::MakeErrorCode(0), RemoteManagementHelper::CreateAck(0, payload.Serialize()),
         rm(0), true, nullptr},
        {"refused, no payload", SN::MakeErrorCode(0), RemoteManagementHelper::CreateAck(40, {}), rm(40), false,
         nullptr},
        {"payload does not parse", SN::MakeErrorCode(0), garbageAck, rm(8), false,
         L"RemoteManagementHelper::AckWrapper(): deserialize of payload failed"},
        {"not an acknowledgement", SN::MakeErrorCode(0), BCommand(38, 18, nullptr), rm(8), false,
         L"RemoteManagementHelper::AckWrapper(): Invalid payload: CC=18 CT=38"},
        {"transport failure", SN::MakeErrorCode(SN::Timeout), RemoteManagementHelper::CreateAck(0, {}),
         SN::MakeErrorCode(SN::Timeout), false,
         L"IPCCommandSender::SendBCommandToProvider(): Sending BCommand failed with error SecureNetwork:8"},
    };
    // One sender and one relay serve all the cases, so the list of recorded sends grows by one per
    // round and entry i belongs to case i.
    auto sender = std::make_shared<qvpelmoracommon::InterProcess::IPCCommandSender>(m_settings, m_channels.Channels());
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Created anew for each case, so that lines logged by earlier cases do not count.
        qvtesting::CapturingLogSink sink;
        int calls = 0;
        boost::system::error_code error;
        BCommand command;
        sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, BCommand(144, 18, nullptr),
                                       [&](const boost::system::error_code& e, const BCommand& a) {
                                           ++calls;
                                           error = e;
                                           command = a;
                                       });
        // Stops the test if the send was not recorded, since the next line would otherwise index
        // past the end of the list.
        ASSERT_EQ(m_channels.relay->sends.size(), i + 1);
        // The relay only records the send. Calling the stored callback plays the part of the
        // answering side.
        m_channels.relay->sends[i].callback(c.channelError, c.answer);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(error, c.expected);
        // A refusal of the monitoring service is told apart by the category.
        EXPECT_EQ(&error.category() == &qvmonitoringlayer::GetErrorCategory(),
                  &c.expected.category() == &qvmonitoringlayer::GetErrorCategory());
        if (c.expectPayload)
        {
            EXPECT_EQ(command.Serialize(), payload.Serialize());
        }
        else
        {
            // Without a usable payload the request must not see the raw answer, for example the
            // command with type 38, but one with type 0.
            EXPECT_EQ(command.GetCommandType(), 0);
        }
        if (c.log != nullptr)
        {
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.log)) << sink.Dump();
            // Exactly one line: the failure is reported once and not again by another layer.
            EXPECT_EQ(sink.Size(), 1u) << sink.Dump();
        }
        else
        {
            EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
        }
    }
}

TEST_F(CommandSenderAck, WithoutTheControlCenterTheRequestHearsIpcNotAvailable)
{
    // Replaces the value 2 from SetUp before the sender is built. This sender also gets no test
    // channels.
    m_settings->Set(L"MonitoringInstallationType", 1);
    auto sender = std::make_shared<qvpelmoracommon::InterProcess::IPCCommandSender>(m_settings);
    boost::system::error_code error;
    int calls = 0;
    sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, BCommand(61, 18, nullptr),
                                   [&](const boost::system::error_code& e, const BCommand&) {
                                       ++calls;
                                       error = e;
                                   });
    // Checked directly after the call with no channel to trigger, so the error has to arrive
    // before SendBCommandToProvider returns.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, qvproviderapi::ManagedDeviceV1::make_error_code(16));
    EXPECT_EQ(error.message(), "IPC not available");
}

}  // namespace
