// The stand-in main daemon against hand-written golden frames and a raw
// client socket, so it is anchored to the formats rather than to the
// project's own client code.

#include "tests/support/StandinMainDaemon.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef CRYPTOPP_ENABLE_NAMESPACE_WEAK
// Must be set before md5.h is included: Crypto++ only offers the name CryptoPP::Weak, which Md5
// below uses, when this macro is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#endif
#include <cryptopp/md5.h>

#include "foundation/testing/HexBytes.h"
#include "ipc/qvinterprocessbase/IpcAuthSettings.h"

namespace
{

using Bytes = std::vector<std::uint8_t>;
using qvbcommand::BCommand;
using qvstandin::AuthFault;
using qvstandin::AuthState;
using qvstandin::StandinMainDaemon;
using qvstandin::StandinOptions;

// A fixture file: hex byte pairs, "XX" for a byte of any value, '#' starts
// a comment line. Wildcards come back as nullopt.
std::vector<std::optional<std::uint8_t>> LoadPattern(const std::string& name)
{
    // EXPECT_TRUE does not stop the function, so a fixture that cannot be opened is reported and
    // then yields an empty pattern. ASSERT macros are not possible here, since they need a
    // function that returns void.
    std::ifstream file(std::string(QV_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(file.good()) << name;
    std::vector<std::optional<std::uint8_t>> pattern;
    std::string line;
    while (std::getline(file, line))
    {
        // A '#' counts only in the first column. After bytes on the same line it would reach
        // std::stoul, which throws on it.
        if (!line.empty() && line[0] == '#')
        {
            continue;
        }
        std::istringstream tokens(line);
        std::string token;
        while (tokens >> token)
        {
            if (token == "XX")
            {
                pattern.emplace_back(std::nullopt);
            }
            else
            {
                pattern.emplace_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
            }
        }
    }
    return pattern;
}

// For fixtures that are sent or compared byte for byte, so each byte must be known. A wildcard
// fails the test but is still filled in as 0, which keeps the frame's length and the offsets of
// the bytes after it.
Bytes LoadFrame(const std::string& name)
{
    Bytes bytes;
    for (const auto& byte : LoadPattern(name))
    {
        EXPECT_TRUE(byte.has_value()) << name << " holds wildcards";
        bytes.push_back(byte.value_or(0));
    }
    return bytes;
}

::testing::AssertionResult Matches(const std::vector<std::optional<std::uint8_t>>& pattern, const Bytes& bytes)
{
    // The sizes must agree before the loop, which indexes the pattern by positions in the bytes. A
    // short read therefore shows up as a size mismatch.
    if (pattern.size() != bytes.size())
    {
        return ::testing::AssertionFailure() << "size " << bytes.size() << ", expected " << pattern.size();
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        if (pattern[i] && *pattern[i] != bytes[i])
        {
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int(bytes[i]) << ", expected " << int(*pattern[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// The digest covers first followed by second, and the order matters: the handshake hashes the
// challenge and then the constant. AuthenticationHasTheKnownAnswers shows the daemon refusing the
// reverse.
Bytes Md5(const Bytes& first, const qvstd::SecretByteArray& second)
{
    CryptoPP::Weak::MD5 hash;
    hash.Update(first.data(), first.size());
    hash.Update(second.Data(), second.Size());
    Bytes digest(16);
    hash.Final(digest.data());
    return digest;
}

// A plain client socket with bounded blocking calls.
class RawClient
{
public:
    // Uses the throwing overload of connect, so a daemon that does not listen on the port ends the
    // test with an exception at once.
    explicit RawClient(std::uint16_t port) : m_socket(m_io)
    {
        m_socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    }

    // boost::asio::write goes on until the whole buffer is sent, or throws; a frame is not left
    // half written without notice.
    void Write(const Bytes& bytes) { boost::asio::write(m_socket, boost::asio::buffer(bytes)); }

    // Returns fewer than count bytes when the peer closes, an error occurs or nothing arrives
    // within the poll's time limit, so callers check the size or compare whole frames. The limit
    // applies to each wait and not to the call as a whole.
    Bytes Read(std::size_t count)
    {
        Bytes bytes;
        while (bytes.size() < count && Readable())
        {
            std::uint8_t buffer[512];
            boost::system::error_code error;
            // The request is capped at what is still missing, so bytes of a following frame stay
            // in the socket for the next Read. Tests that read two frames in a row rely on this.
            const std::size_t n =
                m_socket.read_some(boost::asio::buffer(buffer, std::min(sizeof(buffer), count - bytes.size())), error);
            if (error)
            {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        return bytes;
    }

    // True only if the connection has ended, by an orderly close or by an error such as a reset. A
    // byte still unread makes it false, so read all expected data first. Silence until the time
    // limit is false as well.
    bool SeesEnd()
    {
        if (!Readable())
        {
            return false;
        }
        std::uint8_t byte;
        boost::system::error_code error;
        return m_socket.read_some(boost::asio::buffer(&byte, 1), error) == 0 && error;
    }

private:
    // Waits up to ten seconds. poll also returns 1 when the peer hangs up or the socket fails, so
    // the end of the connection counts as readable and the read_some that follows reports it. A
    // timeout gives 0 and a failed poll -1, both false.
    bool Readable()
    {
        pollfd entry{m_socket.native_handle(), POLLIN, 0};
        return ::poll(&entry, 1, 10000) == 1;
    }

    // Declared before the socket because members are initialised in this order and the socket is
    // constructed from the io_context; destruction runs in reverse.
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
};

// Runs the client's side of the handshake by hand; returns the daemon's reply.
Bytes Handshake(RawClient& client, const qvinterprocessbase::IpcAuthSettings& auth)
{
    // Does not wait for the daemon's verdict on the answer: callers follow up with
    // WaitForAuthState before they rely on the connection. The constants come from the caller, so
    // a test can answer with a wrong one.
    const Bytes challengeFrame = LoadFrame("auth_challenge.frame.hex");
    client.Write(challengeFrame);
    // 58 bytes are 8 of header and a payload of 50: type and parameter count (2), two parameters
    // of 5 + 16 bytes each, and the closing parameter 0xFE of 5 + 1.
    const Bytes reply = client.Read(58);
    EXPECT_TRUE(Matches(LoadPattern("auth_reply.frame.template"), reply));
    // The slices below reach up to byte 52, so a short reply must not get past this point.
    if (reply.size() != 58)
    {
        return reply;
    }
    // A value of the first parameter starts at 15: 8 bytes of header, 2 of type and count, then 1
    // of parameter id and 4 of length. It ends at 31, where the reply's second parameter begins,
    // whose value starts 5 bytes later at 36.
    const Bytes clientChallenge(challengeFrame.begin() + 15, challengeFrame.begin() + 31);
    const Bytes daemonChallenge(reply.begin() + 15, reply.begin() + 31);
    const Bytes daemonAnswer(reply.begin() + 36, reply.begin() + 52);
    // Each side proves itself on the other's challenge: the daemon's digest is over the client's
    // challenge and the service constant, the client's below over the daemon's challenge and the
    // client constant.
    EXPECT_EQ(daemonAnswer, Md5(clientChallenge, auth.serviceAnswerConstant));

    // Everything in front of the digest: the length 0x1D is 29, made up of type and count (2),
    // parameter 0x0A with its length (5), the digest (16) and the closing parameter (6). The type
    // 0x2D is 45.
    Bytes answerFrame = {0x08, 0x00, 0x01, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x2D, 0x02, 0x0A, 0x10, 0x00, 0x00, 0x00};
    const Bytes answer = Md5(daemonChallenge, auth.clientAnswerConstant);
    answerFrame.insert(answerFrame.end(), answer.begin(), answer.end());
    // Parameter 0xFE, one byte long, carries the command class, here 1.
    answerFrame.insert(answerFrame.end(), {0xFE, 0x01, 0x00, 0x00, 0x00, 0x01});
    client.Write(answerFrame);
    return reply;
}

TEST(StandinMainDaemon, AuthenticatesAHandWrittenClientAndAnswersItsRequest)
{
    StandinMainDaemon daemon;
    daemon.SetDefaultAnswer(StandinMainDaemon::AnswerEveryRequest());
    RawClient client(daemon.Port());
    Handshake(client, qvinterprocessbase::IpcAuthSettings::Defaults());
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Authenticated)) << daemon.GetRefusalReason();

    client.Write(LoadFrame("request_numbered.frame.hex"));
    const Bytes expected = LoadFrame("answer_numbered.frame.hex");
    EXPECT_EQ(client.Read(expected.size()), expected);

    client.Write(LoadFrame("request_class18_type61.frame.hex"));
    // The numbered request has already arrived, so the predicate has to pass it over; only the
    // second request goes without parameter 255.
    const auto received = daemon.WaitForCommand([](const BCommand& c) { return !c.HasParam(255); });
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->ToString(), L"CC=18 CT=61");
    // Two requests and no more: the client's challenge and answer are not recorded as received
    // commands.
    EXPECT_EQ(daemon.GetReceivedCommands().size(), 2u);
}

// Known answers, computed with python3's hashlib outside this code base:
//   C = 00 01 .. 0F (auth_challenge.frame.hex), D = 10 11 .. 1F
//   A = E1 97 A7 DB 4F 9E 92 88 B3 07 19 5F A3 0B 94 0E
//   B = 63 F8 05 96 52 E8 D4 81 40 6F EA AF E4 F6 3F A2
//   hashlib.md5(C + A).hexdigest() == "a7ef503bf3681a0911589daf6139830e"
//   hashlib.md5(D + B).hexdigest() == "f00eb9cce0f7b84295fa108d06b0a3c6"
//   hashlib.md5(B + D).hexdigest() == "61503793b83bd1e101a93988b15eeb7f"
TEST(StandinMainDaemon, AuthenticationHasTheKnownAnswers)
{
    const struct
    {
        const char* name;
        const char* clientDigest;
        bool accepted;
    } cases[] = {
        {"challenge then constant", "F0 0E B9 CC E0 F7 B8 42 95 FA 10 8D 06 B0 A3 C6", true},
        {"constant then challenge", "61 50 37 93 B8 3B D1 E1 01 A9 39 88 B1 5E EB 7F", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        StandinOptions options;
        // A fixed challenge in place of one the test cannot foresee makes the whole reply
        // predictable, so it is compared in full, and lets the client digests be constants worked
        // out beforehand.
        options.daemonChallenge = std::array<std::uint8_t, 16>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                                               0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
        StandinMainDaemon daemon(options);
        RawClient client(daemon.Port());
        client.Write(LoadFrame("auth_challenge.frame.hex"));
        EXPECT_EQ(qvtesting::ToHex(client.Read(58)),
                  "08 00 01 00 32 00 00 00 2D 03 "
                  "09 10 00 00 00 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "
                  "0A 10 00 00 00 A7 EF 50 3B F3 68 1A 09 11 58 9D AF 61 39 83 0E "
                  "FE 01 00 00 00 01");
        client.Write(qvtesting::HexBytes(std::string("08 00 01 00 1D 00 00 00 2D 02 0A 10 00 00 00 ") + c.clientDigest +
                                         " FE 01 00 00 00 01"));
        if (c.accepted)
        {
            EXPECT_TRUE(daemon.WaitForAuthState(AuthState::Authenticated)) << daemon.GetRefusalReason();
        }
        else
        {
            // A refusal is visible on both sides: in the daemon's state and as the end of the
            // client's connection.
            EXPECT_TRUE(daemon.WaitForAuthState(AuthState::Refused));
            EXPECT_TRUE(client.SeesEnd());
        }
    }
}

TEST(StandinMainDaemon, ScriptedAnswersGoOutAsFrames)
{
    StandinMainDaemon daemon;
    // SetAnswer takes the class first and then the type, while the BCommand constructor takes the
    // type first: both 18, 61 here and 61, 18 below mean CC=18 CT=61.
    daemon.SetAnswer(18, 61, [](const BCommand&) {
        return std::vector<BCommand>{BCommand(61, 18, nullptr), BCommand(7)};
    });
    RawClient client(daemon.Port());
    Handshake(client, qvinterprocessbase::IpcAuthSettings::Defaults());
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Authenticated));
    client.Write(LoadFrame("request_class18_type61.frame.hex"));
    // The first scripted answer has the same type and class as the request and no parameters of
    // its own, so the request's fixture serves as its expected bytes. The second, BCommand(7), has
    // no class and so no 0xFE parameter: its payload is just 07 00.
    Bytes expected = LoadFrame("request_class18_type61.frame.hex");
    expected.insert(expected.end(), {0x08, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00});
    EXPECT_EQ(client.Read(expected.size()), expected);

    // Unscripted commands are recorded but not answered.
    client.Write(Bytes{0x08, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05, 0x00});
    ASSERT_TRUE(daemon.WaitForCommand([](const BCommand& c) { return c.GetCommandType() == 5; }).has_value());
}

TEST(StandinMainDaemon, RefusesClientsThatBreakTheHandshake)
{
    struct Case
    {
        const char* name;
        Bytes first;
        const char* reason;
    };
    // The three cases fail at different points. The 15-byte challenge is a well-formed frame, as
    // its length 0x1C is 28 = 2 + 5 + 15 + 6, so it is decoded and refused for its content. The
    // bad header starts with 0x09 where the other frames have 0x08, and is refused before there is
    // a command to name.
    const Case cases[] = {
        {"a command before the challenge", LoadFrame("request_class18_type61.frame.hex"),
         "expected the client's challenge, got CC=18 CT=61"},
        {"a challenge of 15 bytes",
         {0x08, 0x00, 0x01, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x2D, 0x02, 0x09, 0x0F, 0x00, 0x00, 0x00, 0,    1,    2,
          3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   0xFE, 0x01, 0x00, 0x00, 0x00, 0x01},
         "expected the client's challenge, got CC=1 CT=45"},
        {"a bad header", {0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, "frame refused"},
    };
    for (const Case& c : cases)
    {
        // A new daemon for each case, so that the state and the reason of one refusal cannot
        // satisfy the checks of the next.
        StandinMainDaemon daemon;
        RawClient client(daemon.Port());
        client.Write(c.first);
        ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Refused)) << c.name;
        EXPECT_EQ(daemon.GetRefusalReason(), c.reason) << c.name;
        EXPECT_TRUE(client.SeesEnd()) << c.name;
        EXPECT_TRUE(daemon.WaitForDisconnect()) << c.name;
    }
}

TEST(StandinMainDaemon, RefusesAWrongClientAnswer)
{
    StandinMainDaemon daemon;
    RawClient client(daemon.Port());
    auto wrong = qvinterprocessbase::IpcAuthSettings::Defaults();
    const Bytes other(16, 0x42);
    // Only the client's constant is replaced. The service constant stays at its default, so the
    // check of the daemon's answer inside Handshake still holds and the client's digest is the one
    // thing wrong.
    wrong.clientAnswerConstant = qvstd::SecretByteArray(qvstd::ByteArray(other.data(), other.size()));
    Handshake(client, wrong);
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Refused));
    EXPECT_EQ(daemon.GetRefusalReason(), "wrong client answer");
    EXPECT_TRUE(client.SeesEnd());
}

TEST(StandinMainDaemon, ScriptedFaultsShapeTheReply)
{
    const auto defaults = qvinterprocessbase::IpcAuthSettings::Defaults();
    {
        // Each fault has its own scope, so the client and the daemon are gone before the next pair
        // is set up.
        StandinOptions options;
        options.authFault = AuthFault::WrongLength;
        StandinMainDaemon daemon(options);
        RawClient client(daemon.Port());
        client.Write(LoadFrame("auth_challenge.frame.hex"));
        // One byte less than the regular 58, since the digest is cut to 15 bytes; asking for 58
        // would wait out the time limit.
        const Bytes reply = client.Read(57);
        ASSERT_EQ(reply.size(), 57u);
        EXPECT_EQ(reply[4], 0x31);   // payload one byte shorter
        EXPECT_EQ(reply[31], 0x0A);  // parameter 10 ...
        EXPECT_EQ(reply[32], 0x0F);  // ... of 15 bytes
    }
    {
        StandinOptions options;
        options.authFault = AuthFault::NonAuthCommandFirst;
        StandinMainDaemon daemon(options);
        RawClient client(daemon.Port());
        client.Write(LoadFrame("auth_challenge.frame.hex"));
        // The extra command comes first, 16 bytes long, and the regular reply follows it
        // unchanged.
        EXPECT_EQ(client.Read(16), LoadFrame("request_class18_type61.frame.hex"));
        EXPECT_TRUE(Matches(LoadPattern("auth_reply.frame.template"), client.Read(58)));
    }
    {
        StandinOptions options;
        options.authFault = AuthFault::WrongDigest;
        StandinMainDaemon daemon(options);
        RawClient client(daemon.Port());
        const Bytes challengeFrame = LoadFrame("auth_challenge.frame.hex");
        client.Write(challengeFrame);
        const Bytes reply = client.Read(58);
        // The layout is still correct, since the template leaves the digest open; only the
        // comparison with the computed digest tells this fault apart.
        ASSERT_TRUE(Matches(LoadPattern("auth_reply.frame.template"), reply));
        const Bytes clientChallenge(challengeFrame.begin() + 15, challengeFrame.begin() + 31);
        EXPECT_NE(Bytes(reply.begin() + 36, reply.begin() + 52), Md5(clientChallenge, defaults.serviceAnswerConstant));
    }
}

TEST(StandinMainDaemon, SendsRawBytesAndDropsTheConnectionOnRequest)
{
    StandinMainDaemon daemon;
    // Before a client has connected there is nobody to send to, and Send reports that by returning
    // false.
    EXPECT_FALSE(daemon.Send(BCommand(1)));
    RawClient client(daemon.Port());
    Handshake(client, qvinterprocessbase::IpcAuthSettings::Defaults());
    ASSERT_TRUE(daemon.WaitForAuthState(AuthState::Authenticated));
    // The bytes go out as they are, without a header: three sent, three received. Reading them all
    // leaves the next Read at the start of a proper frame.
    ASSERT_TRUE(daemon.SendRaw({0x09, 0x00, 0xFF}));
    EXPECT_EQ(client.Read(3), (Bytes{0x09, 0x00, 0xFF}));
    ASSERT_TRUE(daemon.Send(BCommand(61, 18, nullptr)));
    EXPECT_EQ(client.Read(16), LoadFrame("request_class18_type61.frame.hex"));
    daemon.DropConnection();
    EXPECT_TRUE(client.SeesEnd());
    EXPECT_TRUE(daemon.WaitForDisconnect());
    // Counts connections accepted so far, not those open now, so it is still 1 after the drop.
    EXPECT_EQ(daemon.GetConnectionCount(), 1u);
}

}  // namespace
