// The client's side of the mutual authentication against known answers: a
// fixed challenge on each side, the constants the programs ship with, and
// digests computed outside this code base, so a wrong parameter id or a
// wrong order of challenge and constant in the hash cannot pass.
//
// The digests were computed with python3's hashlib (and checked with
// md5sum):
//   C = 00 01 .. 0F (the client's challenge), D = 10 11 .. 1F (the daemon's)
//   A = E1 97 A7 DB 4F 9E 92 88 B3 07 19 5F A3 0B 94 0E
//   B = 63 F8 05 96 52 E8 D4 81 40 6F EA AF E4 F6 3F A2
//   hashlib.md5(C + A).hexdigest() == "a7ef503bf3681a0911589daf6139830e"
//   hashlib.md5(D + B).hexdigest() == "f00eb9cce0f7b84295fa108d06b0a3c6"
//   hashlib.md5(A + C).hexdigest() == "059ec332f671145dded61c8946af1247"

#include <gtest/gtest.h>

#include <string>

#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/TcpSocketFactory.h"
#include "foundation/testing/HexBytes.h"
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"
#include "ipc/qvinterprocessbase/IpcAuthentication.h"
#include "ipc/qvprocessconnector/IpcFrame.h"
#include "ipc/qvprocessconnector/TcpProcessConnector.h"

namespace
{

using qvbcommand::BCommand;
using qvinterprocessbase::IpcAuthentication;
using qvprocessconnector::IProcessConnector;
using qvtesting::HexArray;
using qvtesting::HexBytes;
using qvtesting::ToHex;

constexpr const char* kClientChallenge = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
constexpr const char* kDaemonChallenge = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F";
constexpr const char* kDigestCA = "A7 EF 50 3B F3 68 1A 09 11 58 9D AF 61 39 83 0E";
constexpr const char* kDigestDB = "F0 0E B9 CC E0 F7 B8 42 95 FA 10 8D 06 B0 A3 C6";
constexpr const char* kDigestAC = "05 9E C3 32 F6 71 14 5D DE D6 1C 89 46 AF 12 47";

// Frame header (size 8, 1, payload length), then the command: type 45, the
// parameter count, each parameter as id, 32-bit length and bytes, the class
// last as parameter 254.
std::string DaemonReplyPayload(const std::string& digest)
{
    return std::string("2D 03 09 10 00 00 00 ") + kDaemonChallenge + " 0A 10 00 00 00 " + digest + " FE 01 00 00 00 01";
}

class AuthenticationKnownAnswer : public testing::Test
{
protected:
    std::shared_ptr<qvprocessconnector::TcpProcessConnector> Connector()
    {
        return qvprocessconnector::TcpProcessConnector::Create(
            [](std::weak_ptr<qvprocessconnector::ProcessConnector>, IProcessConnector::EventFuncError) {},
            m_sockets.CreateSocket(), *m_pool, {});
    }

    // The client's challenge command, its random challenge replaced by C in
    // the connector that keeps it.
    void StartWithKnownChallenge(qvprocessconnector::ProcessConnector& connector)
    {
        const BCommand challenge = IpcAuthentication::StartAuthentication(connector);
        const std::string frame = ToHex(qvprocessconnector::BuildFrame(challenge));
        const std::string random = ToHex(challenge.GetParamByteArray(9));
        EXPECT_EQ(frame, "08 00 01 00 1D 00 00 00 2D 02 09 10 00 00 00 " + random + " FE 01 00 00 00 01");
        connector.GetAuthMd5().Restart();
        const qvstd::ByteArray known = HexArray(kClientChallenge);
        connector.GetAuthMd5().Update(known.Data(), known.size());
    }

    void TearDown() override { m_pool->Stop(); }

    std::unique_ptr<qvasyncwrapper::BasicIOService> m_pool =
        qvasyncwrapper::CreateIOService(1, {}, std::chrono::milliseconds(2000));
    qvasyncwrapper::TcpSocketFactory m_sockets{*m_pool->GetIOContext()};
};

TEST_F(AuthenticationKnownAnswer, BothCommandsHaveTheKnownBytes)
{
    const auto connector = Connector();
    StartWithKnownChallenge(*connector);
    BCommand daemonReply;
    ASSERT_TRUE(daemonReply.TryDeserialize(HexArray(DaemonReplyPayload(kDigestCA))));

    BCommand answer;
    ASSERT_EQ(IpcAuthentication::CheckServiceAnswer(*connector, daemonReply,
                                                    qvinterprocessbase::IpcAuthSettings::Defaults(), answer),
              IpcAuthentication::Verdict::Accepted);
    EXPECT_EQ(ToHex(qvprocessconnector::BuildFrame(answer)),
              std::string("08 00 01 00 1D 00 00 00 2D 02 0A 10 00 00 00 ") + kDigestDB + " FE 01 00 00 00 01");
    EXPECT_EQ(
        ToHex(IpcAuthentication::ComputeAnswer(HexBytes(kDaemonChallenge).data(), 16,
                                               qvinterprocessbase::IpcAuthSettings::Defaults().clientAnswerConstant)),
        kDigestDB);
}

TEST_F(AuthenticationKnownAnswer, DaemonAnswersOfAnotherFormAreRefused)
{
    const struct
    {
        const char* name;
        std::string payload;
    } cases[] = {
        {"constant before challenge", DaemonReplyPayload(kDigestAC)},
        // The digest under the challenge's id and the challenge under the
        // answer's.
        {"ids swapped", std::string("2D 03 09 10 00 00 00 ") + kDigestCA + " 0A 10 00 00 00 " + kDaemonChallenge +
                            " FE 01 00 00 00 01"},
        {"no challenge of the daemon", std::string("2D 02 0A 10 00 00 00 ") + kDigestCA + " FE 01 00 00 00 01"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto connector = Connector();
        StartWithKnownChallenge(*connector);
        BCommand daemonReply;
        ASSERT_TRUE(daemonReply.TryDeserialize(HexArray(c.payload)));
        BCommand answer;
        EXPECT_EQ(IpcAuthentication::CheckServiceAnswer(*connector, daemonReply,
                                                        qvinterprocessbase::IpcAuthSettings::Defaults(), answer),
                  IpcAuthentication::Verdict::InvalidResponse);
    }
}

}  // namespace
