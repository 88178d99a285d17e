// The command sender: the logged-in gate, the choice of channel, and the
// failure line of its answer wrapper.

#include "ipc/qvpelmoracommon/IPCCommandSender.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvinterprocessbase/IpcProperties.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "ipc/testing/InMemoryIpcSettings.h"
#include "ipc/testing/SenderTestChannels.h"

namespace
{

using qvbcommand::BCommand;
using qvpelmoracommon::InterProcess::IPCCommandSender;
using qvtesting::SenderTestChannels;
namespace SN = qvsecurenetwork::SecureNetworkErrorCode;

// The call count separates "not answered yet" from an answer with a default error, which would
// look like success.
struct SenderOutcome
{
    int calls = 0;
    boost::system::error_code error;
    BCommand command;
};

// The callback keeps a reference, so `outcome` has to outlive every call, including those the
// dispatcher makes later.
qvpelmoracommon::InterProcess::AnswerCallback SenderRecorder(SenderOutcome& outcome)
{
    return [&outcome](const boost::system::error_code& error, const BCommand& command) {
        ++outcome.calls;
        outcome.error = error;
        outcome.command = command;
    };
}

// Builds a new command each time; the tests compare its serialized bytes with those of the command
// that reached the channel or the callback.
BCommand Report()
{
    BCommand report(61, 18, nullptr);
    report.SetParamUtf8String(1, "check result");
    return report;
}

// The members are initialised in the order they are declared, so the settings and channels have to
// stand before the sender that is built from them.
class CommandSender : public testing::Test
{
protected:
    std::shared_ptr<qvtesting::InMemoryIpcSettings> m_settings = std::make_shared<qvtesting::InMemoryIpcSettings>();
    SenderTestChannels m_channels;
    std::shared_ptr<IPCCommandSender> m_sender = std::make_shared<IPCCommandSender>(m_settings, m_channels.Channels());
};

TEST_F(CommandSender, NotLoggedInWithoutCallbackDoesNothing)
{
    qvtesting::CapturingLogSink sink;
    m_settings->Set(L"Is_Logged_In", false);
    m_sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, Report(), {});
    // Runs whatever was posted, so the checks below also cover work that would only have happened
    // later.
    m_channels.dispatcher->RunAll();
    EXPECT_TRUE(m_channels.relay->sends.empty());
    EXPECT_TRUE(m_channels.controlCenterSends.empty());
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST_F(CommandSender, NotLoggedInAnswersLaterWithTheUnsentCommand)
{
    m_settings->Set(L"Is_Logged_In", false);
    // Type 2 would choose the relay; that nothing is sent there shows the login check comes first.
    m_settings->Set(L"MonitoringInstallationType", 2);
    SenderOutcome outcome;
    m_sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, Report(), SenderRecorder(outcome));
    // The answer must not come from inside the send call. It is only posted, and the caller hears
    // of it when the dispatcher runs.
    EXPECT_EQ(outcome.calls, 0);
    m_channels.dispatcher->RunAll();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, SN::MakeErrorCode(SN::ConnectionError));
    // The callback gets back the command that was not sent, not an empty one.
    EXPECT_EQ(outcome.command.Serialize(), Report().Serialize());
    EXPECT_TRUE(m_channels.relay->sends.empty());
}

// Only type 2 goes to the relay, and every other value, -1 included, to the control center. The
// setting changes between calls on the same sender, and the final 2 after -1 shows that it is read
// each time: the six calls end as two relayed and four to the control center.
TEST_F(CommandSender, ChoosesTheChannelByInstallationTypeOnEveryCall)
{
    m_settings->Set(L"Is_Logged_In", true);
    const std::int32_t types[] = {0, 1, 2, 3, -1, 2};
    std::size_t relayed = 0;
    std::size_t controlCenter = 0;
    for (const std::int32_t type : types)
    {
        SCOPED_TRACE(type);
        m_settings->Set(L"MonitoringInstallationType", type);
        // The largest 32-bit id, 0xFFFFFFFF, would turn into -1 if it passed through a signed
        // 32-bit type on its way to the relay's wider device id.
        m_sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID{4294967295u}, Report(), {});
        (type == 2 ? relayed : controlCenter)++;
        ASSERT_EQ(m_channels.relay->sends.size(), relayed);
        ASSERT_EQ(m_channels.controlCenterSends.size(), controlCenter);
    }
    // Zero-extended, not -1.
    EXPECT_EQ(m_channels.relay->sends[0].deviceId, 4294967295LL);
    EXPECT_EQ(m_channels.relay->sends[0].command.Serialize(), Report().Serialize());
    EXPECT_EQ(m_channels.controlCenterSends[0].destination, 4294967295u);
    // Without a callback the channel gets no wrapper.
    EXPECT_FALSE(m_channels.relay->sends[0].callback);
}

TEST_F(CommandSender, AFailedAnswerIsLoggedAndHandedOn)
{
    qvtesting::CapturingLogSink sink;
    m_settings->Set(L"Is_Logged_In", true);
    m_settings->Set(L"MonitoringInstallationType", 2);
    SenderOutcome outcome;
    m_sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, Report(), SenderRecorder(outcome));
    ASSERT_EQ(m_channels.relay->sends.size(), 1u);
    // The test plays the channel here and calls the wrapper the sender gave it. The wrapper writes
    // the log line and passes the same error to the caller's callback.
    m_channels.relay->sends[0].callback(SN::MakeErrorCode(SN::Timeout), BCommand());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, SN::MakeErrorCode(SN::Timeout));
    // The end of the line is the category name and the error value, here 8 for Timeout.
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error,
                              L"IPCCommandSender::SendBCommandToProvider(): Sending BCommand failed with error "
                              L"SecureNetwork:8"));

    // A success writes no line.
    sink.Clear();
    m_sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, Report(), SenderRecorder(outcome));
    // The relay keeps its earlier sends, so the second one has index 1, and the shared outcome
    // counts on to 2.
    m_channels.relay->sends[1].callback(SN::MakeErrorCode(SN::Success), BCommand(37, 18, nullptr));
    EXPECT_EQ(outcome.calls, 2);
    EXPECT_EQ(sink.Size(), 0u) << sink.Dump();
}

TEST_F(CommandSender, TheControlCenterStandInAnswersAtOnce)
{
    // The product's control-center channel before managed-device management
    // is installed: "IPC not available" at once.
    m_settings->Set(L"Is_Logged_In", true);
    // Built without channels, the sender uses its own defaults. The installation type is not set
    // in this test, and the error expected below is the control center's, not the relay's.
    auto sender = std::make_shared<IPCCommandSender>(m_settings);
    SenderOutcome outcome;
    sender->SendBCommandToProvider(qvbrumletid::MagicBrumletID::MonitoringData, Report(), SenderRecorder(outcome));
    // The count is already 1 although no dispatcher has run, so unlike the answer for a missing
    // login this one comes during the call.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.error, qvinterprocessbase::DeviceManagement::IpcNotAvailableError());
    EXPECT_TRUE(outcome.error.failed());
}

}  // namespace
