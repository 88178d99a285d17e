// Managed-device packets encrypted by an independent implementation
// (python3-cryptography, tests/data/managed_device_peer.py) for the stored
// account, relayed in the main daemon's packet form: decrypted and
// delivered, or refused without anything delivered and without key or
// payload bytes in the log. Also the key answer of GetKey.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"
#include "devicemanagement/testing/ManagedDevicePeer.h"
#include "foundation/qvencrypt/ICryptoKey.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "tests/support/StandinControlCenter.h"

namespace
{

using qvbcommand::BCommand;
using qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation;
using AccountInfo = ControlCenterIPCImplementation::AccountInfo;
using CallbackData = ControlCenterIPCImplementation::CallbackData;

using qvtesting::FromHexText;
using qvtesting::ToHexText;

// An empty array yields an empty string without its data pointer being used, so the string
// constructor only sees a pointer with bytes behind it.
std::string TextOf(const qvstd::ByteArray& array)
{
    return array.IsEmpty() ? std::string() : std::string(reinterpret_cast<const char*>(array.Data()), array.size());
}

// Both keys are kept as hex digits, the form in which the public key goes onto the peer's command
// line. Empty strings mean that the peer gave no such value.
struct Account
{
    std::string privateHex;
    std::string publicHex;
};

Account NewAccount()
{
    // A value the peer did not print becomes an empty string instead of an exception from at(), so
    // that the assertions in SetUp() can report the failure with a readable message.
    const auto values = qvtesting::RunManagedDevicePeer("account");
    return {values.count("private") ? ToHexText(values.at("private")) : "",
            values.count("public") ? ToHexText(values.at("public")) : ""};
}

class ManagedDevicePackets : public ::testing::Test
{
protected:
    // The peer makes the two key pairs once for the whole suite. Tests may share them because they
    // only read them; what a test changes is built anew in SetUp().
    static void SetUpTestSuite()
    {
        s_account = NewAccount();
        // This second account is never installed in the link. It supplies packets that are well
        // formed but encrypted for somebody else, and a public key to be sent as an answer.
        s_other = NewAccount();
    }

    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test goes on with
        // empty keys.
        ASSERT_FALSE(s_account.privateHex.empty()) << "python3-cryptography peer failed";
        ASSERT_FALSE(s_other.publicHex.empty());
        // The lambda holds its own reference to the recorder, so the link sends into the same
        // object whose commands LastAckError() reads.
        m_link = ControlCenterIPCImplementation::Create([ipc = m_ipc] { return ipc; });
        m_account = std::make_shared<AccountInfo>();
        // These two values have to match what Packet() writes into the record by default (7 and
        // 9). The refusal of another account value is provoked by passing 10 there.
        m_account->accountId = 7;
        m_account->accountValue = 9;
        m_account->signatureKeyPacked =
            qvstd::SecretByteArray(qvstd::ByteArray::FromString(FromHexText(s_account.privateHex)));
        m_link->SetAccountSource([account = m_account] { return account; });
        // The class comes first here, 18 and then 5, while the BCommand constructor takes the type
        // first: BCommand(5, 18, nullptr) is the command that reaches this callback.
        m_connection = m_link->RegisterManagedDeviceCallback(
            18, 5, [this](const CallbackData& data) { m_delivered.push_back(data); });
    }

    // A packet for `publicHex` carrying `plaintext`.
    static std::pair<std::string, std::string> Encrypt(const std::string& publicHex, const std::string& plaintext)
    {
        // An empty plaintext would have empty hex digits and leave the peer's command one word
        // short, so a quoted empty word is passed in its place.
        auto values = qvtesting::RunManagedDevicePeer("packet " + publicHex + " " +
                                                      (plaintext.empty() ? std::string("\"\"") : ToHexText(plaintext)));
        return {values["key"], values["cipher"]};
    }

    // Function 6 with the record of a managed-device packet.
    static BCommand Packet(const std::string& wrappedKey, const std::string& cipher, std::int32_t accountValue = 9)
    {
        // The envelope carries only the cipher text (parameter 1) and the wrapped key (parameter
        // 5). Sender, account and reply value travel outside the encryption, in the record around
        // it.
        BCommand envelope(31, 14, nullptr);
        envelope.SetParamData(1, cipher.data(), cipher.size());
        envelope.SetParamData(5, wrappedKey.data(), wrappedKey.size());
        qvstandin::PacketRecord record;
        record.command = envelope;
        record.senderBrumletId = 4242;
        record.accountId = 7;
        record.accountValue = accountValue;
        record.replyValue = 3;
        // Value initialisation zeroes the id; setting one byte then makes it a fixed id that is
        // not nil.
        boost::uuids::uuid callbackId{};
        callbackId.data[0] = 1;
        return qvstandin::MakeControlCenterPacket(qvstandin::MakePacketRecord(record), 55, callbackId);
    }

    // Lines of the packet handling itself (the acknowledgement adds its own
    // "Not handled" line).
    static std::size_t DecryptionLines(const qvtesting::CapturingLogSink& log)
    {
        std::size_t count = 0;
        for (const std::wstring& text : log.Texts())
        {
            count += text.find(L"HandleManagedDeviceCommand") != std::wstring::npos ? 1 : 0;
        }
        return count;
    }

    // The acknowledgement's error value (function 5), -1 without one.
    std::int32_t LastAckError() const
    {
        // The search runs from the newest command backwards, so after several packets in one test
        // the latest acknowledgement is the one reported.
        const auto sent = m_ipc->SentCommands();
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
        {
            if (it->command.GetParamInt32(1).second == 5)
            {
                return it->command.GetParamInt32(3).second;
            }
        }
        return -1;
    }

    static Account s_account;
    static Account s_other;
    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    std::shared_ptr<ControlCenterIPCImplementation> m_link;
    std::shared_ptr<AccountInfo> m_account;
    qvstd::SignalConnection m_connection;
    std::vector<CallbackData> m_delivered;
};

Account ManagedDevicePackets::s_account;
Account ManagedDevicePackets::s_other;

TEST_F(ManagedDevicePackets, APacketOfTheAccountIsDecryptedAndDelivered)
{
    // Type 5 and class 18 are the pair registered in SetUp(), and 0xABCD is followed through
    // encryption, decryption and parsing to the delivered command.
    BCommand checkNow(5, 18, nullptr);
    checkNow.SetParamUInt32(1, 0xABCD);
    const auto [key, cipher] = Encrypt(s_account.publicHex, TextOf(checkNow.Serialize()));
    m_link->HandleIpcCommand(Packet(key, cipher));
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(m_delivered.size(), 1u);
    const CallbackData& data = m_delivered[0];
    ASSERT_TRUE(data.command);
    EXPECT_EQ(data.command->GetCommandClass(), 18);
    EXPECT_EQ(data.command->GetCommandType(), 5);
    EXPECT_EQ(data.command->GetParamUInt32(1).second, 0xABCDu);
    // These three come from the record, not from the decrypted command: 4242, 7 and 3 are the
    // values that Packet() set.
    EXPECT_EQ(data.senderBrumletId, 4242);
    EXPECT_EQ(data.accountId, 7);
    EXPECT_EQ(data.replyValue, 3u);
    EXPECT_FALSE(data.innerCommand);
}

TEST_F(ManagedDevicePackets, PacketsThatDoNotDecryptForTheAccountAreRefused)
{
    const std::string plain = TextOf(BCommand(5, 18, nullptr).Serialize());
    const auto good = Encrypt(s_account.publicHex, plain);
    // Encrypted correctly, but with the key of the other account, so the private key installed in
    // the link cannot unwrap it.
    const auto foreign = Encrypt(s_other.publicHex, plain);
    // This one decrypts without an error to zero bytes and fails only in the parsing step, which
    // is why its expected line differs from the others.
    const auto empty = Encrypt(s_account.publicHex, "");
    std::string tampered = good.second;
    // An exclusive or with a nonzero mask changes the byte whatever its value, so the tampering
    // works for each freshly made cipher text and leaves the length as it was.
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
    std::string badKey = good.first;
    badKey[10] = static_cast<char>(badKey[10] ^ 0x80);

    struct Case
    {
        const char* name;
        BCommand packet;
        const wchar_t* line;  // null: no line at all
    };
    const std::vector<Case> cases{
        {"tampered cipher text", Packet(good.first, tampered),
         L"Could not decrypt packet from brumletid: 4242 for account 7 exception: "},
        {"key wrapped for another account", Packet(foreign.first, foreign.second),
         L"Could not decrypt packet from brumletid: 4242 for account 7 exception: "},
        {"wrapped key that does not unwrap", Packet(badKey, good.second),
         L"Could not decrypt packet from brumletid: 4242 for account 7 exception: "},
        {"empty plaintext", Packet(empty.first, empty.second),
         L"Could not parse packet from brumletid: 4242 for account 7"},
        {"packet of another account value", Packet(good.first, good.second, 10), nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so a line logged for one case cannot satisfy the search of the
        // next.
        qvtesting::CapturingLogSink log;
        m_link->HandleIpcCommand(c.packet);
        EXPECT_TRUE(m_delivered.empty());
        // Not handled: error value 4 of the "RCommand" category.
        EXPECT_EQ(LastAckError(), 4);
        bool found = c.line == nullptr;
        for (const std::wstring& text : log.Texts())
        {
            found = found || (c.line != nullptr && text.find(c.line) != std::wstring::npos);
            // Copying character by character is enough for the search, since the secrets looked
            // for are plain hex digits. A slice of 32 digits stands for 16 bytes.
            const std::string narrow(text.begin(), text.end());
            // No key or payload bytes, in any spelling.
            for (const std::string& secret : {s_account.privateHex.substr(40, 32), ToHexText(good.first).substr(0, 32),
                                              ToHexText(good.second).substr(8, 32), ToHexText(plain)})
            {
                EXPECT_EQ(narrow.find(secret), std::string::npos);
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST_F(ManagedDevicePackets, WithoutAccountOrWithoutKeyNothingIsDelivered)
{
    const auto good = Encrypt(s_account.publicHex, TextOf(BCommand(5, 18, nullptr).Serialize()));
    {
        qvtesting::CapturingLogSink log;
        // With an empty source there is no account to compare with or decrypt for. The packet is
        // still acknowledged with error value 4, but the packet handler logs nothing.
        m_link->SetAccountSource({});
        m_link->HandleIpcCommand(Packet(good.first, good.second));
        EXPECT_EQ(DecryptionLines(log), 0u);
        EXPECT_EQ(LastAckError(), 4);
    }
    {
        qvtesting::CapturingLogSink log;
        // Both account values match the packet, so handling gets as far as needing the private
        // key. Its absence then costs exactly one line.
        auto keyless = std::make_shared<AccountInfo>();
        keyless->accountId = 7;
        keyless->accountValue = 9;
        m_link->SetAccountSource([keyless] { return keyless; });
        m_link->HandleIpcCommand(Packet(good.first, good.second));
        EXPECT_EQ(DecryptionLines(log), 1u);
    }
    EXPECT_TRUE(m_delivered.empty());
}

TEST_F(ManagedDevicePackets, KeyAnswerCarriesAPackedRsaKey)
{
    struct Case
    {
        const char* name;
        std::string keyBytes;
        bool key;
        bool logged;
    };
    const std::vector<Case> cases{
        {"public key", FromHexText(s_other.publicHex), true, false},
        {"not a key", "\x08\x00\x04\x00", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        std::shared_ptr<qvencrypt::ICryptoKey> received;
        int calls = 0;
        m_link->GetKey({}, [&](const auto& key) {
            received = key;
            ++calls;
        });
        BCommand answer(71, 1, nullptr);
        answer.SetParamInt32(1, 12);
        // The answer repeats the id found in the request just sent, which ties it to the callback
        // waiting for that request.
        answer.SetParamUuid(2, m_ipc->SentCommands().back().command.GetParamUuid(2).second);
        answer.SetParamData(4, c.keyBytes.data(), c.keyBytes.size());
        m_link->HandleIpcCommand(answer);
        // The callback runs once in both cases. Bytes that are no key arrive as a null pointer, so
        // the caller is not left waiting.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(static_cast<bool>(received), c.key);
        if (received)
        {
            // Packing the received key again must give the peer's own bytes, which shows that
            // nothing was lost in parsing.
            EXPECT_EQ(ToHexText(TextOf(received->PackPublicKey())), s_other.publicHex);
        }
        EXPECT_EQ(log.Size(), c.logged ? 1u : 0u);
        if (c.logged)
        {
            EXPECT_NE(log.Texts()[0].find(L"ControlCenterIPCImplementation::HandleGetKeyCallback: Could not parse Key "
                                          L"from Command exception: "),
                      std::wstring::npos);
        }
    }
}

}  // namespace
