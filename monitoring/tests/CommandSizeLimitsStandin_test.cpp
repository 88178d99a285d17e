// The limits of their own of the kinds of command the main daemon sends
// (ReceivedCommandLimits), against the service's IPC object wired as the
// service wires it, over a real loopback link to the stand-in: one table
// over every kind with a limit. A command one byte above its kind's limit
// is dropped before any handler sees it, with a line, and the link stays
// ready; one at the limit reaches its handler. Kinds without a limit of
// their own take commands far above every limit, and an ordinary setting
// still arrives afterwards. The peer check reads the real proc file system
// (the stand-in listens in this process, as root).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvprocessconnector/IpcFrame.h"
#include "monitoring/qvpelmoramonitoring/ReceivedCommandLimits.h"
#include "monitoring/testing/StandinServiceReady.h"
#include "tests/support/StandinSettingsDelivery.h"

namespace
{

using qvbcommand::BCommand;
using qvinterprocessbase::InterProcessBase;

// A parameter no handler reads.
constexpr std::uint8_t kFillerParam = 200;
// Control_TerminateProcess: its handling ends the communication, as it
// should; only its oversize case is sent.
constexpr std::uint8_t kTerminateType = 12;
// Far above every limit of its own, far below the frame limit.
constexpr std::size_t kLargeUnlimited = 8 * 1024 * 1024;

// A command of the kind whose binary form takes exactly `size` bytes.
std::vector<std::uint8_t> FrameOfSize(std::uint8_t commandClass, std::uint8_t commandType, std::size_t size)
{
    BCommand command(commandType, commandClass, nullptr);
    command.SetParamEmpty(kFillerParam);
    const std::size_t overhead = command.GetSerializedSize();
    const std::vector<std::uint8_t> filler(size - overhead, 0x5a);
    command.SetParamData(kFillerParam, filler.data(), filler.size());
    EXPECT_EQ(command.GetSerializedSize(), size);
    const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(command);
    return std::vector<std::uint8_t>(frame.begin(), frame.end());
}

std::wstring DropLine(std::uint8_t commandClass, std::uint8_t commandType)
{
    return L"dropped CC=" + std::to_wstring(commandClass) + L" CT=" + std::to_wstring(commandType) + L" of ";
}

class CommandSizeLimitsStandin : public qvtesting::StandinServiceReady
{
};

TEST_F(CommandSizeLimitsStandin, EveryKindAboveItsLimitIsDroppedAndTheLinkStays)
{
    const auto limits = qvpelmoramonitoring::ReceivedCommandLimits().GetLimits();
    // The table covers the settings delivery, the configuration hub and the
    // link's own messages.
    ASSERT_GE(limits.size(), 16u);
    const std::size_t connections = m_daemon.GetConnectionCount();
    for (const auto& [kind, limit] : limits)
    {
        const auto [commandClass, commandType] = kind;
        SCOPED_TRACE("class " + std::to_string(commandClass) + " type " + std::to_string(commandType) + " limit " +
                     std::to_string(limit));
        ASSERT_LT(limit, qvprocessconnector::kDefaultMaxPayloadLength / 8);
        {
            qvtesting::CapturingLogSink log;
            ASSERT_TRUE(SendAndWait(FrameOfSize(commandClass, commandType, limit + 1)));
            EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Error,
                                     DropLine(commandClass, commandType) + std::to_wstring(limit + 1) + L" bytes"))
                << log.Dump();
            EXPECT_EQ(m_ipc->GetState(), InterProcessBase::StateReady);
            EXPECT_EQ(m_daemon.GetConnectionCount(), connections);
        }
        if (commandType == kTerminateType && commandClass == 1)
        {
            continue;
        }
        qvtesting::CapturingLogSink log;
        ASSERT_TRUE(SendAndWait(FrameOfSize(commandClass, commandType, limit)));
        EXPECT_FALSE(log.Contains(DropLine(commandClass, commandType))) << log.Dump();
    }

    // Kinds without a limit of their own: a control-center packet, an
    // answer nobody waits for.
    for (const auto& [commandClass, commandType] : {std::pair<std::uint8_t, std::uint8_t>{1, 71}, {3, 200}})
    {
        SCOPED_TRACE("class " + std::to_string(commandClass) + " type " + std::to_string(commandType));
        qvtesting::CapturingLogSink log;
        ASSERT_TRUE(SendAndWait(FrameOfSize(commandClass, commandType, kLargeUnlimited)));
        EXPECT_FALSE(log.Contains(L"dropped CC=")) << log.Dump();
    }

    // The link carries an ordinary setting as before.
    EXPECT_EQ(m_ipc->GetState(), InterProcessBase::StateReady);
    EXPECT_EQ(m_daemon.GetConnectionCount(), connections);
    EXPECT_FALSE(m_settings->GetBool(L"Is_Logged_In"));
    const qvstd::ByteArray setting = qvprocessconnector::BuildFrame(
        qvstandin::MakeSetProperty(u"Is_Logged_In", qvstandin::BoolBytes(true), qvstandin::kFlagBool));
    ASSERT_TRUE(SendAndWait(std::vector<std::uint8_t>(setting.begin(), setting.end())));
    EXPECT_TRUE(m_settings->GetBool(L"Is_Logged_In"));
}

// A policy above its limit reaches no handler, yet the main daemon must be
// able to tell that its assignment was not taken: an addition and an update
// are each answered 97 with the policy's id and the refusal (2, above the
// limit of its kind), and what was held before stays.
TEST_F(CommandSizeLimitsStandin, APolicyAboveItsLimitIsAnsweredAsRefused)
{
    const qvstandin::Uuid id{0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xb6};
    for (const std::uint8_t type : {std::uint8_t{82}, std::uint8_t{83}})
    {
        SCOPED_TRACE("type " + std::to_string(type));
        qvstandin::SettingsContainer container;
        container.id = id;
        container.priority = 9;
        container.name = "large";
        container.entries.push_back(
            {u"Checks",
             qvstandin::Utf16Bytes(std::u16string(qvpelmoramonitoring::kPolicyLimit / sizeof(char16_t), u'x')),
             qvstandin::kFlagString, true});
        const BCommand policy = qvstandin::MakeSettingsCommand(type, qvstandin::SerializeContainer(container));
        ASSERT_GT(policy.GetSerializedSize(), qvpelmoramonitoring::kPolicyLimit);
        const qvstd::ByteArray frame = qvprocessconnector::BuildFrame(policy);
        const std::size_t answered = m_daemon.GetReceivedCommandCount();
        ASSERT_TRUE(SendAndWait(std::vector<std::uint8_t>(frame.begin(), frame.end())));
        std::vector<BCommand> refusals;
        const auto received = m_daemon.GetReceivedCommands();
        for (std::size_t i = answered; i < received.size(); ++i)
        {
            if (received[i].GetCommandClass() == 1 && received[i].GetCommandType() == 97)
            {
                refusals.push_back(received[i]);
            }
        }
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].GetParamUInt8(1).second, type);
        const auto [size, uuid] = refusals[0].GetParamUuid(2);
        ASSERT_EQ(size, 16u);
        EXPECT_TRUE(std::equal(id.begin(), id.end(), uuid.begin()));
        EXPECT_EQ(refusals[0].GetParamInt32(3), std::make_pair(std::size_t{4}, std::int32_t{2}));
        EXPECT_FALSE(m_settings->HasEnforcedDomains());
    }
    EXPECT_EQ(m_ipc->GetState(), InterProcessBase::StateReady);
}

}  // namespace
