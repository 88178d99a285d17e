// Notifications to a manager: through the second managed-device protocol a
// command 190/18 whose wrapped key and cipher text the manager's side
// (python3-cryptography, independent of the C++ code) unwraps and decrypts
// with its private key; through the control-center link an encrypted
// packet (function 11).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "devicemanagement/MDv2/ManagedDeviceIpcFacade.h"
#include "devicemanagement/testing/ManagedDevicePeer.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "ipc/testing/SenderTestChannels.h"
#include "monitoring/qvpelmoramonitoring/SendNotificationToSessionFactory.h"

namespace
{

using qvbcommand::BCommand;
using qvtesting::ToHexText;

// Fills the id with consecutive values from the seed, so Uuid(0x30) holds the bytes 30, 31 and so
// on up to 3F. Different seeds give different ids, and a swapped argument shows in a comparison.
boost::uuids::uuid Uuid(unsigned char seed)
{
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < id.size(); ++i)
    {
        id.data[i] = static_cast<unsigned char>(seed + i);
    }
    return id;
}

// Copies by length, so zero bytes inside keys and cipher text survive. An empty array gives an
// empty string without its data pointer being touched.
std::string Bytes(const qvstd::ByteArray& array)
{
    return array.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(array.Data()), array.size());
}

// Fixture that puts recorders in place of the IPC link and the secure network. A sender's requests
// stay in m_ipc until a test replies through Answer, and finished MDv2 commands land in m_network.
// The test thread thus decides when each look-up completes.
class SessionNotifications : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_manager = qvtesting::RunManagedDevicePeer("account");
        // A fatal failure in SetUp keeps the test body from running, so the later at("private")
        // and at("public") calls find their entries.
        ASSERT_TRUE(m_manager.count("private") && m_manager.count("public")) << "python3-cryptography peer failed";
        m_interface = MDv2::InterProcess::ManagedDeviceInterfaceIpc::Create(
            std::make_shared<MDv2::ManagedDeviceIpcFacade>(m_ipc));
        m_link =
            qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation::Create([ipc = m_ipc] { return ipc; });
        m_factory =
            std::make_shared<qvpelmoramonitoring::SendNotificationToSessionFactory>(m_interface, m_network, m_link);
    }

    // Answers the latest MDv2 request of `function` with this reply value.
    bool Answer(std::uint32_t function, const std::string& replyValue)
    {
        // A local copy, because the callback below can send the next request while this loop is
        // still on its iterator: the reply to function 3 leads to the request for function 5.
        const auto sent = m_ipc->SentCommands();
        // Newest first: several senders of one test share the recorder, and an older request with
        // the same function number may already have been answered.
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        {
            if (it->command.GetCommandType() == 137 && it->command.GetParamUInt32(1).second == function)
            {
                BCommand response(137, 1, nullptr);
                response.SetParamUInt32(1, function);
                response.SetParamUInt32(2, 1);
                response.SetParamData(100, replyValue.data(), replyValue.size());
                // Runs on the calling thread, so whatever the callback does itself is done when
                // Answer returns. The request stays recorded and is still counted by RequestsOf.
                it->callback(response, qvclientbase::BCommandCallback::OK);
                return true;
            }
        }
        return false;
    }

    // Counts answered and open requests alike, which lets a test prove that no further look-up was
    // made.
    std::size_t RequestsOf(std::uint32_t function) const
    {
        std::size_t count = 0;
        for (const auto& s : m_ipc->SentCommands())
        {
            count += s.command.GetCommandType() == 137 && s.command.GetParamUInt32(1).second == function ? 1 : 0;
        }
        return count;
    }

    // The mapping reply written by hand: account 4711 for the manager.
    static std::string OneMapping()
    {
        // The explicit length is needed because the data contains zero bytes; without it the
        // string would end after the fourth byte.
        return std::string(
            "\x01\x01\x01\x0F\x00\x00\x00\x0B\x00\x00\x00"
            "\x01\x01\x02\x04\x00\x00\x00\x67\x12\x00\x00",
            22);
    }

    std::map<std::string, std::string> m_manager;
    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    std::shared_ptr<qvtesting::RecordingSecureNetwork> m_network =
        std::make_shared<qvtesting::RecordingSecureNetwork>();
    std::shared_ptr<MDv2::InterProcess::ManagedDeviceInterfaceIpc> m_interface;
    // The fixture has to own the link, since the factory keeps only a weak reference to it.
    std::shared_ptr<qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation> m_link;
    std::shared_ptr<qvpelmoramonitoring::SendNotificationToSessionFactory> m_factory;
};

// The first notification needs two replies, the account mapping (function 3) and then the
// manager's public key (function 5), before a command reaches the network.
TEST_F(SessionNotifications, MDv2NotificationDecryptsWithTheManagersKey)
{
    const auto sender = m_factory->CreateMDv2Sender(Uuid(0x30), 987654321, 5);
    BCommand notification(61, 18, nullptr);
    notification.SetParamUtf8String(1, "check now done");
    sender->SendNotificationToSession(notification);
    ASSERT_TRUE(Answer(3, OneMapping()));
    // The key request names the manager.
    EXPECT_EQ(Bytes(m_ipc->SentCommands().back().command.GetParamByteArray(100)),
              std::string(reinterpret_cast<const char*>(Uuid(0x30).data), 16));
    ASSERT_TRUE(Answer(5, m_manager.at("public")));

    ASSERT_EQ(m_network->sends.size(), 1u);
    // Refers into the recorder's list, so it is read only before the second notification adds to
    // that list.
    const auto& sent = m_network->sends[0];
    EXPECT_EQ(sent.deviceId, 987654321);
    const BCommand& command = sent.command;
    EXPECT_EQ(command.GetCommandType(), 190);
    EXPECT_EQ(command.GetCommandClass(), 18);
    EXPECT_EQ(command.GetParamUuid(1).second, Uuid(0x30));
    EXPECT_EQ(command.GetParamUInt32(2).second, 4711u);
    EXPECT_EQ(command.GetParamUInt32(3).second, 5u);
    EXPECT_EQ(command.GetParamInt32(5).second, 4);
    EXPECT_EQ(command.GetParamInt32(6).second, 4);
    // The peer takes its arguments as one text line, so the binary values go over as hex, in the
    // order private key, wrapped key (parameter 4), cipher text (parameter 7).
    const auto plain = qvtesting::RunManagedDevicePeer("unwrap " + ToHexText(m_manager.at("private")) + " " +
                                                       ToHexText(Bytes(command.GetParamByteArray(4))) + " " +
                                                       ToHexText(Bytes(command.GetParamByteArray(7))));
    ASSERT_TRUE(plain.count("plain"));
    // The plain text is the whole serialised notification, not just its text parameter. Comparing
    // hex keeps a failure message readable.
    EXPECT_EQ(ToHexText(plain.at("plain")), ToHexText(Bytes(notification.Serialize())));

    // A second notification goes out at once, without a new look-up.
    sender->SendNotificationToSession(notification);
    EXPECT_EQ(m_network->sends.size(), 2u);
    EXPECT_EQ(RequestsOf(3), 1u);
    EXPECT_EQ(RequestsOf(5), 1u);
}

// Three senders fail at successive stages: no mapping, an empty key, an unusable key. They share
// one recorder, so the single check at the end covers all three.
TEST_F(SessionNotifications, MDv2WithoutMappingOrKeySendsNothing)
{
    {
        qvtesting::CapturingLogSink log;
        const auto sender = m_factory->CreateMDv2Sender(Uuid(0x30), 1, 0);
        sender->SendNotificationToSession(BCommand(61, 18, nullptr));
        ASSERT_TRUE(Answer(3, std::string("\x01\x00", 2)));
        // Holds only while this block comes first, because the later blocks do request a key and
        // the count covers the whole test.
        EXPECT_EQ(RequestsOf(5), 0u);
        EXPECT_EQ(log.Size(), 0u);
    }
    {
        qvtesting::CapturingLogSink log;
        const auto sender = m_factory->CreateMDv2Sender(Uuid(0x30), 1, 0);
        sender->SendNotificationToSession(BCommand(61, 18, nullptr));
        ASSERT_TRUE(Answer(3, OneMapping()));
        ASSERT_TRUE(Answer(5, ""));
        ASSERT_EQ(log.Size(), 1u);
        EXPECT_NE(log.Texts()[0].find(L"Missing accountId and managerKey for MDv2 notification"), std::wstring::npos);
    }
    {
        // A key that is no RSA public key: logged without its bytes.
        qvtesting::CapturingLogSink log;
        const auto sender = m_factory->CreateMDv2Sender(Uuid(0x30), 1, 0);
        sender->SendNotificationToSession(BCommand(61, 18, nullptr));
        ASSERT_TRUE(Answer(3, OneMapping()));
        ASSERT_TRUE(Answer(5, m_manager.at("private")));
        ASSERT_EQ(log.Size(), 1u);
        EXPECT_NE(log.Texts()[0].find(L"Could not encrypt MDv2 notification"), std::wstring::npos);
        const std::wstring text = log.Texts()[0];
        // Takes 24 hex digits, that is 12 key bytes starting at byte 20, as a sample that must not
        // turn up in the log text.
        const std::string hex = ToHexText(m_manager.at("private")).substr(40, 24);
        EXPECT_EQ(std::string(text.begin(), text.end()).find(hex), std::string::npos);
    }
    EXPECT_TRUE(m_network->sends.empty());
}

TEST_F(SessionNotifications, MDv1NotificationGoesThroughTheControlCenterLink)
{
    // Each argument has its own value so that a mix-up shows: they arrive in parameters 3, 4, 5
    // and 6 in this order. The first needs more than 32 bits, which would expose a truncation.
    const auto sender = m_factory->CreateMDv1Sender(0x1122334455LL, 42, 3, Uuid(0x50));
    BCommand notification(61, 18, nullptr);
    sender->SendNotificationToSession(notification);
    const auto sent = m_ipc->SentCommands();
    ASSERT_FALSE(sent.empty());
    const BCommand& packet = sent.back().command;
    EXPECT_EQ(packet.GetCommandType(), 71);
    EXPECT_EQ(packet.GetParamInt32(1).second, 11);
    EXPECT_EQ(Bytes(packet.GetParamByteArray(2)), Bytes(notification.Serialize()));
    EXPECT_EQ(packet.GetParamUInt64(3).second, 0x1122334455u);
    EXPECT_EQ(packet.GetParamUInt32(4).second, 42u);
    EXPECT_EQ(packet.GetParamUInt32(5).second, 3u);
    EXPECT_EQ(packet.GetParamUuid(6).second, Uuid(0x50));
    EXPECT_TRUE(packet.HasParam(7));

    // Without the link nothing is sent.
    const std::size_t before = m_ipc->SentCommands().size();
    // The link is a temporary that dies at the end of this statement, so the sender created next
    // finds no link.
    const auto orphan = std::make_shared<qvpelmoramonitoring::SendNotificationToSessionFactory>(
        m_interface, m_network,
        qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation::Create([ipc = m_ipc] { return ipc; }));
    auto lonely = orphan->CreateMDv1Sender(1, 2, 3, Uuid(0x50));
    // The factory holds its link weakly: once the link is gone, so is the send.
    const std::size_t after = m_ipc->SentCommands().size();
    lonely->SendNotificationToSession(notification);
    EXPECT_EQ(m_ipc->SentCommands().size(), after);
    // Creating the factory and the sender must not send anything either.
    EXPECT_EQ(after, before);
}

}  // namespace
