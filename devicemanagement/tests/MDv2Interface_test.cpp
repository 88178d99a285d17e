// The second managed-device interface against a recording IPC object: the
// bytes of its requests, notifications and answers (fixtures written by
// hand from the protocol's layout), the validation of responses, the
// registry of manager-command handlers and the end of subscriptions.

#include <gtest/gtest.h>

#include <boost/optional/optional_io.hpp>
#include <boost/uuid/uuid.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicemanagement/MDv2/CommandHandling/ManagerCommand.h"
#include "devicemanagement/MDv2/InterProcess/ManagedDeviceInterfaceIpc.h"
#include "devicemanagement/MDv2/ManagedDeviceIpcFacade.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/HexBytes.h"
#include "foundation/testing/SeededUuid.h"
#include "ipc/testing/RecordingInterProcess.h"

namespace
{

using MDv2::InterProcess::ManagedDeviceInterfaceIpc;
using qvbcommand::BCommand;
using Sent = qvtesting::RecordingInterProcess::Sent;

using qvtesting::SeededUuid;

// Writes two upper-case digits and a space per byte, with a space after the last byte too.
// Literals compared directly with this result need that trailing space, as in "0A 0B 0C ". The
// result also goes back into HexBytes when a fixture splices in an id.
std::string Hex(const std::uint8_t* data, std::size_t size)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
    {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
        text += ' ';
    }
    return text;
}

// An empty array is dumped with size 0, so it gives an empty string. The outer-data cases further
// down rely on that.
std::string Hex(const qvstd::ByteArray& bytes)
{
    return Hex(bytes.Data(), bytes.IsEmpty() ? 0 : bytes.size());
}

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    return Hex(bytes.data(), bytes.size());
}

// Dumps the sixteen bytes in storage order, which is also the order the fixtures use on the wire.
// A registration id made at run time can therefore be pasted into hand-written request and
// notification bytes.
std::string Hex(const boost::uuids::uuid& id)
{
    return Hex(id.data, id.size());
}

// The command as it would go out, without the IPC layer's own numbering.
qvstd::ByteArray WireForm(BCommand command)
{
    // The command is a by-value copy, so the recorded one keeps its number. The parameter count in
    // the serialized form drops with the removal, and the count byte in each fixture is the count
    // without the number.
    command.RemoveParam(qvbcommand::ParamId::CommandNumber);
    return command.Serialize();
}

BCommand Parse(const std::vector<std::uint8_t>& bytes)
{
    BCommand command;
    command.Deserialize(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return command;
}

// Parameter 1 holds the function number in requests, responses and notifications alike; parameter
// 2 tells those three apart (0, 1 and 2). Matching on the function alone is enough for recorded
// commands here, because the tests look at what the interface sent.
std::uint32_t FunctionOf(const BCommand& command)
{
    return command.GetParamUInt32(1).second;
}

// Gives each test its own recorder, facade and interface. Creating the interface already sends
// commands, so the fixture notes their ids and how many there were, and the tests then look only
// at what came later.
class MDv2InterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
        m_facade = std::make_shared<MDv2::ManagedDeviceIpcFacade>(m_ipc);
        m_interface = ManagedDeviceInterfaceIpc::Create(m_facade);
        // Create has sent its subscriptions by the time it returns: the state one first, then the
        // data one, each with its own id in parameter 100. The order matters here, since the ids
        // are told apart by position alone. The destruction test compares them with the ids being
        // ended.
        m_stateId = m_ipc->SentCommands().at(0).command.GetParamUuid(100).second;
        m_dataId = m_ipc->SentCommands().at(1).command.GetParamUuid(100).second;
        m_sentBefore = m_ipc->SentCommands().size();
    }

    // Leaves out the commands that Create sent, so index 0 is the first command the test itself
    // caused. Both iterators come from the one local copy, which keeps them a valid range.
    std::vector<Sent> NewSent() const
    {
        const auto all = m_ipc->SentCommands();
        return {all.begin() + static_cast<std::ptrdiff_t>(m_sentBefore), all.end()};
    }

    // Hands a received command to the registered IPC handler.
    bool Deliver(const BCommand& command)
    {
        // The interface is expected to have exactly one IPC registration, whatever number of
        // command handlers it serves, so entry 0 is the right one. A test that adds a second
        // registration has to pick the handler itself, as the adaptor test does.
        const auto registrations = m_ipc->Registrations();
        EXPECT_EQ(registrations.size(), 1u);
        const auto handler = registrations.at(0).handler.Lock();
        // The handler gets its own copy of the command. The result is its word on whether it took
        // the command; a handler that can no longer be locked counts as not taken.
        return handler ? handler->HandleIpcCommand(std::make_shared<BCommand>(command)) : false;
    }

    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc;
    std::shared_ptr<MDv2::ManagedDeviceIpcFacade> m_facade;
    std::shared_ptr<ManagedDeviceInterfaceIpc> m_interface;
    boost::uuids::uuid m_stateId{};
    boost::uuids::uuid m_dataId{};
    // Number of commands recorded once Create has returned; NewSent starts behind them.
    std::size_t m_sentBefore = 0;
};

TEST_F(MDv2InterfaceTest, CreateSubscribesAndRegistersForType137)
{
    const auto sent = m_ipc->SentCommands();
    ASSERT_EQ(sent.size(), 2u);
    // These are the functions whose notifications arrive later: 13 for state and 21 for data. They
    // appear as 0D and 15 in the notification fixtures.
    EXPECT_EQ(FunctionOf(sent[0].command), 13u);
    EXPECT_EQ(FunctionOf(sent[1].command), 21u);
    for (const Sent& s : sent)
    {
        EXPECT_EQ(s.destinationMask, 1u);
        // Subscriptions go out without a callback and with timeout 0, whereas the requests checked
        // in the next test carry a callback and 180 seconds.
        EXPECT_FALSE(s.callback);
        EXPECT_EQ(s.timeoutSeconds, 0u);
    }
    // The ids must differ, because ending a subscription names nothing but its id.
    EXPECT_NE(m_stateId, m_dataId);
    const auto registrations = m_ipc->Registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].commandClass, 1);
    EXPECT_EQ(registrations[0].types, std::set<std::uint8_t>{137});
    EXPECT_EQ(registrations[0].handler.GetPriority(), 4);
}

TEST_F(MDv2InterfaceTest, RequestBytesFollowTheLayout)
{
    // In the expected bytes a command is its type, its parameter count, then for each parameter an
    // id byte, a four-byte little-endian length and the data. Here parameter 100 has length 0x14 =
    // 20: a four-byte record length of 16 plus the 16 bytes of the UUID. The seed 0x00 gives a
    // UUID that counts up from 00 to 0F.
    m_interface->GetManagerMappings({SeededUuid(0x00)}, [](const auto&) {});
    m_interface->SetDeviceFlags(
        MDv2::DeviceFlagSet().Set(MDv2::DeviceFlags::RMMonitoringInstalled).Set(MDv2::DeviceFlags::BackupInstalled),
        std::nullopt, [] {});
    m_interface->GetManagerMappings({}, [](const auto&) {});
    const auto sent = NewSent();
    ASSERT_EQ(sent.size(), 3u);
    // type 137 | 4 params | function 3 | type 0 (request) | 100: one UUID in
    // a record list | 254: class 1.
    EXPECT_EQ(Hex(WireForm(sent[0].command)),
              Hex(qvtesting::HexBytes("89 04"
                                      "| 01 04000000 03000000"
                                      "| 02 04000000 00000000"
                                      "| 64 14000000 10000000 000102030405060708090A0B0C0D0E0F"
                                      "| FE 01000000 01")));
    // Flags 0 and 9: bit 0 of the first byte and bit 1 of the second; no 101.
    EXPECT_EQ(Hex(WireForm(sent[1].command)), Hex(qvtesting::HexBytes("89 04"
                                                                      "| 01 04000000 12000000"
                                                                      "| 02 04000000 00000000"
                                                                      "| 64 02000000 0102"
                                                                      "| FE 01000000 01")));
    // An empty list leaves its parameter out.
    EXPECT_EQ(Hex(WireForm(sent[2].command)), Hex(qvtesting::HexBytes("89 03"
                                                                      "| 01 04000000 03000000"
                                                                      "| 02 04000000 00000000"
                                                                      "| FE 01000000 01")));
    for (const Sent& s : sent)
    {
        // Each of the three calls expects a response, so each has a callback and the long timeout,
        // including the one with the empty list.
        EXPECT_TRUE(s.callback);
        EXPECT_EQ(s.timeoutSeconds, 180u);
        EXPECT_EQ(s.adminVerification, qvinterprocessbase::IInterProcessBase::AdminVerification_None);
    }
}

TEST_F(MDv2InterfaceTest, ResponseBytesDecodeIntoMappings)
{
    // The optional tells a callback that never ran from one that ran with an empty list.
    std::optional<std::vector<MDv2::ManagerMapping>> received;
    m_interface->GetManagerMappings({SeededUuid(0x40)}, [&](const auto& mappings) { received = mappings; });
    const auto sent = NewSent();
    ASSERT_EQ(sent.size(), 1u);
    // A response of function 3: the reply value is a command whose
    // parameter 1 lists one mapping item (account 42, manager id 40..4F,
    // first number -2).
    const BCommand response = Parse(qvtesting::HexBytes(
        "89 04"
        "| 01 04000000 03000000"
        "| 02 04000000 01000000"
        "| 64 34000000"
        "    01 01 | 01 2D000000 | 29000000"
        "       01 03 | 01 04000000 FEFFFFFF | 02 04000000 2A000000 | 04 10000000 404142434445464748494A4B4C4D4E4F"
        "| FE 01000000 01"));
    // The lengths nest and must be changed together. The item is 2 + 9 + 9 + 21 = 41 bytes (29),
    // its record is 4 + 41 = 45 (2D), and parameter 100 is 2 + 5 + 45 = 52 (34). The first number
    // FEFFFFFF is 0xFFFFFFFE read little-endian, which is -2 as a signed value.
    sent[0].callback(response, qvclientbase::BCommandCallback::OK);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), 1u);
    EXPECT_EQ((*received)[0].firstNumber, -2);
    EXPECT_EQ((*received)[0].accountId, 42u);
    // The item carries parameters 1, 2 and 4 only. Fields without a parameter, such as this one
    // and value64, come out as 0 and don't make the item invalid.
    EXPECT_EQ((*received)[0].thirdNumber, 0u);
    EXPECT_EQ((*received)[0].managerId, SeededUuid(0x40));
    EXPECT_EQ((*received)[0].value64, 0u);
}

TEST_F(MDv2InterfaceTest, InvalidResponsesGiveTheDefaultAndOneLine)
{
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // A valid response here has function 17 (11000000) in four bytes, type 1 and class 1. The
    // first four cases each break one of these rules: the width of the function, the type, the
    // function number, the class. The last has no parameters at all.
    const std::vector<Case> cases{
        {"function in 8 bytes", qvtesting::HexBytes("89 03 | 01 08000000 1100000000000000 | 02 04000000 01000000 | "
                                                    "FE 01000000 01")},
        {"notification instead of response",
         qvtesting::HexBytes("89 04 | 01 04000000 11000000 | 02 04000000 02000000 | 64 10000000 "
                             "000102030405060708090A0B0C0D0E0F | FE 01000000 01")},
        {"other function", qvtesting::HexBytes("89 03 | 01 04000000 10000000 | 02 04000000 01000000 | "
                                               "FE 01000000 01")},
        {"other class", qvtesting::HexBytes("89 03 | 01 04000000 11000000 | 02 04000000 01000000 | "
                                            "FE 01000000 02")},
        {"cancelled (empty command)", qvtesting::HexBytes("00 00")},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The sink is created anew for each case, so the count of one line below refers to this
        // case alone.
        qvtesting::CapturingLogSink log;
        std::optional<MDv2::ManagementId> received;
        // Commands pile up in the recorder over the loop, so the position is noted before the call
        // and used to find this case's request.
        const std::size_t before = m_ipc->SentCommands().size();
        m_interface->GetManagementId([&](const MDv2::ManagementId& id) { received = id; });
        const Sent sent = m_ipc->SentCommands().at(before);
        // The status passed is OK in every case, so the rejection can only come from checking the
        // command's content.
        sent.callback(Parse(c.bytes), qvclientbase::BCommandCallback::OK);
        ASSERT_TRUE(received);
        // The caller is still called back after an invalid response and gets a nil id. It is not
        // left waiting, and the log line is the only sign that the response was rejected.
        EXPECT_TRUE(received->value.is_nil());
        const auto texts = log.Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(L"ManagedDeviceInterfaceIpc::AsyncInvokeIpcRequest(): Received invalid response "
                                L"command: CC="),
                  std::wstring::npos);
    }
    // A valid response without parameter 100: the decoder's empty result.
    std::optional<MDv2::IManagedDeviceInterface::AssignmentResultCode> code;
    const std::size_t before = m_ipc->SentCommands().size();
    m_interface->AssignDevice(qvstd::ByteArray(), [&](auto value) { code = value; });
    const Sent sent = m_ipc->SentCommands().at(before);
    // An empty byte array is sent as parameter 100 with length 0, unlike an empty manager list,
    // which leaves the parameter out. Both the length and the presence are checked, because a
    // length of 0 alone might not show the difference.
    EXPECT_EQ(sent.command.GetParamData(100).second, 0u);
    EXPECT_TRUE(sent.command.HasParam(100));
    // Function 14 (0E), type 1 and class 1 make this a valid response, so it passes the check and
    // reaches the decoder. With no parameter 100 to read, the result code is 0.
    sent.callback(Parse(qvtesting::HexBytes("89 03 | 01 04000000 0E000000 | 02 04000000 01000000 | FE 01000000 01")),
                  qvclientbase::BCommandCallback::OK);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

// Goes one layer below the previous test: the response itself is valid and only the reply value in
// parameter 100 is malformed or incomplete. Bytes that can't be read as a command give one log
// line, while a list that is merely absent gives an empty result and no line.
TEST_F(MDv2InterfaceTest, MalformedReplyValuesAreLoggedAndEmpty)
{
    struct Case
    {
        const char* name;
        std::uint32_t function;
        std::vector<std::uint8_t> replyValue;
        const wchar_t* line;  // null: no line
        // Number of entries the callback must receive; it is called in each case, with an empty
        // list where decoding fails.
        std::size_t items;
    };
    // "01 05" announces five parameters and then ends. In the second case the record has length 1
    // and holds FF, so the outer command can be read but its item can't. Details are read from
    // parameter 2, so the same kind of list in parameter 1 goes unseen. In the good item, 0E = 14
    // is the record length (4) plus the item (2 + 5 + 3 = 10).
    const std::vector<Case> cases{
        {"mappings not a command", 3, qvtesting::HexBytes("01 05"), L"DeserializeManagerMappings: invalid mapping data",
         0},
        {"mapping item not a command", 3, qvtesting::HexBytes("01 01 | 01 05000000 | 01000000 FF"),
         L"DeserializeManagerMappings: invalid mapping", 0},
        {"mapping list missing", 3, qvtesting::HexBytes("01 00"), nullptr, 0},
        {"details in parameter 1", 4, qvtesting::HexBytes("01 01 | 01 06000000 | 02000000 01 00"), nullptr, 0},
        {"details item", 4, qvtesting::HexBytes("01 01 | 02 0E000000 | 0A000000 01 01 | 06 03000000 \"abc\""), nullptr,
         1},
        {"details not a command", 4, qvtesting::HexBytes("FF"), L"DeserializeManagerDetails: invalid details data", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        std::optional<std::size_t> items;
        std::wstring firstText;
        const std::size_t before = m_ipc->SentCommands().size();
        if (c.function == 3)
        {
            m_interface->GetManagerMappings({SeededUuid(1)}, [&](const auto& list) { items = list.size(); });
        }
        else
        {
            m_interface->GetManagerDetails({SeededUuid(1)}, [&](const auto& list) {
                items = list.size();
                if (!list.empty())
                {
                    firstText = list[0].firstText;
                }
            });
        }
        // The constructor takes the type first and the class second, the reverse of
        // RegisterCommandHandler, which takes class and then type. The function is set to the one
        // just requested, so the response passes validation and only replyValue is under test.
        BCommand response(137, 1, nullptr);
        response.SetParamUInt32(1, c.function);
        response.SetParamUInt32(2, 1);
        response.SetParamData(100, c.replyValue.data(), c.replyValue.size());
        m_ipc->SentCommands().at(before).callback(response, qvclientbase::BCommandCallback::OK);
        ASSERT_TRUE(items);
        EXPECT_EQ(*items, c.items);
        const auto texts = log.Texts();
        if (c.line)
        {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_NE(texts[0].find(c.line), std::wstring::npos) << std::string(texts[0].begin(), texts[0].end());
        }
        else
        {
            EXPECT_TRUE(texts.empty());
        }
        // Only the "details item" case gets here. It shows that parameter 6 of an item ends up in
        // firstText.
        if (c.items == 1 && c.function == 4)
        {
            EXPECT_EQ(firstText, L"abc");
        }
    }
}

// ---- manager commands ---------------------------------------------------------

class MDv2ManagerCommandTest : public MDv2InterfaceTest
{
protected:
    // The registration id the last function-15 request carried.
    boost::uuids::uuid LastRegistrationId() const
    {
        // Searches from the end, because a test may register several times and wants the latest
        // id. Without a function-15 request the result is a nil id. The local copy keeps the
        // reverse iterators valid during the loop.
        const auto all = m_ipc->SentCommands();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
        {
            if (FunctionOf(it->command) == 15)
            {
                return it->command.GetParamUuid(100).second;
            }
        }
        return {};
    }

    // A manager command written by hand: function 15, type 2, command id
    // 70.., the registration, check now (class 18 type 5), manager 80..,
    // device 0x01020304, session 7.
    static std::vector<std::uint8_t> CheckNowNotification(const boost::uuids::uuid& registration)
    {
        // The nine parameters are 1, 2, 100 to 105 and 254. Parameter 102 holds a whole command of
        // 8 bytes: type 05, count 01, then FE with length 1 and value 12. The device id 04030201
        // is little-endian for 0x01020304. Anyone who adds a parameter must raise the count byte
        // 09 as well.
        return qvtesting::HexBytes(
            "89 09"
            "| 01 04000000 0F000000"
            "| 02 04000000 02000000"
            "| 64 10000000 707172737475767778797A7B7C7D7E7F"
            "| 65 10000000 " +
            Hex(registration) +
            "| 66 08000000 05 01 FE 01000000 12"
            "| 67 10000000 808182838485868788898A8B8C8D8E8F"
            "| 68 04000000 04030201"
            "| 69 04000000 07000000"
            "| FE 01000000 01");
    }

    // Built on NewSent, so indexes and counts start with the test's own commands and leave out the
    // subscriptions from Create.
    std::vector<BCommand> SentOfFunction(std::uint32_t function) const
    {
        std::vector<BCommand> result;
        for (const Sent& s : NewSent())
        {
            if (FunctionOf(s.command) == function)
            {
                result.push_back(s.command);
            }
        }
        return result;
    }
};

TEST_F(MDv2ManagerCommandTest, RegistrationBytesAndDispatchWithGoldenAnswer)
{
    std::vector<std::shared_ptr<MDv2::CommandHandling::IManagerCommand>> received;
    const auto connection =
        m_interface->RegisterCommandHandler(18, 5, {}, [&](const auto& command) { received.push_back(command); });
    const boost::uuids::uuid registration = LastRegistrationId();
    ASSERT_FALSE(registration.is_nil());
    // Function 15 request: registration id, class 18, type 5, no rights.
    EXPECT_EQ(Hex(WireForm(SentOfFunction(15).at(0))), Hex(qvtesting::HexBytes("89 06"
                                                                               "| 01 04000000 0F000000"
                                                                               "| 02 04000000 00000000"
                                                                               "| 64 10000000 " +
                                                                               Hex(registration) +
                                                                               "| 65 01000000 12"
                                                                               "| 66 01000000 05"
                                                                               "| FE 01000000 01")));

    // The registration id in parameter 101 ties the notification to the handler. It has to be the
    // id just sent, as a handler under another id isn't called.
    EXPECT_TRUE(Deliver(Parse(CheckNowNotification(registration))));
    ASSERT_EQ(received.size(), 1u);
    const auto& command = *received[0];
    EXPECT_EQ(command.GetCommand().GetCommandClass(), 18);
    EXPECT_EQ(command.GetCommand().GetCommandType(), 5);
    EXPECT_EQ(command.GetManagerId(), SeededUuid(0x80));
    EXPECT_EQ(command.GetSenderDeviceId(), 0x01020304u);
    ASSERT_TRUE(command.GetSenderSessionId());
    EXPECT_EQ(*command.GetSenderSessionId(), 7u);

    // An acknowledgement of type 37, class 18, result 0 goes back in the
    // envelope of type 50, class 84 with result 0.
    BCommand ack(37, 18, nullptr);
    // The acknowledgement becomes parameter 2 of the envelope. Its 2 + 9 + 6 = 17 bytes give the
    // length 11, and the envelope is 2 + 9 + 5 + 17 + 6 = 39 bytes, hence 27 for parameter 101.
    ack.SetParamInt32(1, 0);
    received[0]->Reply(ack);
    // A command takes one answer. The second call sends nothing, so there is still a single
    // function-16 request below, and it holds result 0 and not 5.
    received[0]->ReplyError(5);  // the first answer stands
    const auto answers = SentOfFunction(16);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Hex(WireForm(answers[0])), Hex(qvtesting::HexBytes("89 05"
                                                                 "| 01 04000000 10000000"
                                                                 "| 02 04000000 00000000"
                                                                 "| 64 10000000 707172737475767778797A7B7C7D7E7F"
                                                                 "| 65 27000000"
                                                                 "    32 03 | 01 04000000 00000000"
                                                                 "    | 02 11000000 25 02 01 04000000 00000000 FE "
                                                                 "01000000 12"
                                                                 "    | FE 01000000 54"
                                                                 "| FE 01000000 01")));
    // The answer is the last command sent at this point. It goes out without a callback, so no
    // response to it is awaited.
    EXPECT_FALSE(m_ipc->SentCommands().back().callback);
}

TEST_F(MDv2ManagerCommandTest, AReceivedCommandHasNoOuterCommandAndItsOwnBytes)
{
    std::shared_ptr<MDv2::CommandHandling::IManagerCommand> kept;
    auto connection = m_interface->RegisterCommandHandler(18, 5, {}, [&](const auto& command) { kept = command; });
    Deliver(Parse(CheckNowNotification(LastRegistrationId())));
    // The outer command and the raw bytes are offered only by the internal interface, so the cast
    // is needed to reach them.
    const auto internal = std::dynamic_pointer_cast<MDv2::CommandHandling::IManagerCommandInternal>(kept);
    ASSERT_TRUE(internal);
    // Parameter 102 of the notification, as it came.
    EXPECT_EQ(Hex(internal->GetSerializedCommand()), Hex(qvtesting::HexBytes("05 01 FE 01000000 12")));
    // A command that came as a notification has no outer command; the getters then give an empty
    // command, 0 and empty data and don't fail.
    EXPECT_EQ(internal->GetOuterCommand().GetParamCount(), 0u);
    EXPECT_EQ(internal->GetOuterNumber(), 0);
    EXPECT_TRUE(internal->GetOuterData().IsEmpty());
    // Its own values, not the (absent) outer ones.
    EXPECT_EQ(internal->GetManagerId(), SeededUuid(0x80));
    EXPECT_EQ(internal->GetSenderSessionId(), boost::optional<unsigned int>(7u));
}

// Builds ManagerCommand directly, since a received one has no outer command. A nil manager id and
// a session of 0 count as not given, and only then are parameters 1 and 5 of the outer command
// used. Parameter 4 gives the outer number and parameter 3 the outer data in any case.
TEST(ManagerCommandOuterCommand, OwnValuesComeFirstTheOuterCommandFillsTheGaps)
{
    BCommand outer(71, 1, nullptr);
    outer.SetParamUuid(1, SeededUuid(0x40));
    outer.SetParamInt32(4, -12);
    outer.SetParamByteArray(3, qvstd::ByteArray(qvtesting::HexBytes("0A 0B 0C")));
    outer.SetParamUInt32(5, 99);
    BCommand shortSession(71, 1, nullptr);
    // Writes the session as one byte where a 32-bit value is expected. The expected result is no
    // session at all, not 3.
    shortSession.SetParamUInt8(5, 3);
    struct Case
    {
        const char* name;
        boost::uuids::uuid managerId;
        std::uint32_t session;
        BCommand outer;
        boost::uuids::uuid expectedManager;
        boost::optional<unsigned int> expectedSession;
        std::int32_t expectedNumber;
        std::string expectedData;
    };
    // With own values 0x80 and 7, the outer 0x40 and 99 are ignored; with nil and 0, those two are
    // used. The outer number -12 and the data are the same in both cases, because there are no own
    // values that could come before them.
    const Case cases[] = {
        {"own values", SeededUuid(0x80), 7, outer, SeededUuid(0x80), 7u, -12, "0A 0B 0C "},
        {"outer values", {}, 0, outer, SeededUuid(0x40), 99u, -12, "0A 0B 0C "},
        {"no outer command", {}, 0, BCommand(), {}, boost::none, 0, ""},
        {"session of the wrong width", {}, 0, shortSession, {}, boost::none, 0, ""},
    };
    for (const Case& c : cases)
    {
        const auto command = std::make_shared<MDv2::CommandHandling::ManagerCommand>(
            BCommand(5, 18, nullptr), nullptr, 4711, c.managerId, c.session, c.outer);
        EXPECT_EQ(command->GetManagerId(), c.expectedManager) << c.name;
        EXPECT_EQ(command->GetSenderSessionId(), c.expectedSession) << c.name;
        // The device id has no counterpart in the outer command, so 4711 comes back in each case.
        EXPECT_EQ(command->GetSenderDeviceId(), 4711u) << c.name;
        EXPECT_EQ(command->GetOuterNumber(), c.expectedNumber) << c.name;
        EXPECT_EQ(Hex(command->GetOuterData()), c.expectedData) << c.name;
        EXPECT_EQ(command->GetOuterCommand().GetParamCount(), c.outer.GetParamCount()) << c.name;
        // The command's own bytes don't depend on the outer command: type 5, one parameter, class
        // 18 (12).
        EXPECT_EQ(Hex(command->GetSerializedCommand()), "05 01 FE 01 00 00 00 12 ") << c.name;
    }
}

TEST_F(MDv2ManagerCommandTest, RepliesAndUnansweredCommands)
{
    std::shared_ptr<MDv2::CommandHandling::IManagerCommand> kept;
    // The handler is registered for type 124, yet the notification carries a command of type 5 and
    // still arrives. Dispatch goes by the registration id; the class and type of the inner command
    // aren't compared with those of the registration.
    auto connection = m_interface->RegisterCommandHandler(18, 124, {}, [&](const auto& command) { kept = command; });
    const boost::uuids::uuid registration = LastRegistrationId();

    // An envelope already: sent unchanged.
    Deliver(Parse(CheckNowNotification(registration)));
    ASSERT_TRUE(kept);
    // Type 50 with class 84 marks a command as an envelope already. Reply passes it on as it is,
    // while the type-37 acknowledgement in the golden test gets wrapped.
    BCommand envelope(50, 84, nullptr);
    envelope.SetParamInt32(1, 39);
    kept->Reply(envelope);
    EXPECT_EQ(Hex(SentOfFunction(16).back().GetParamByteArray(101)), Hex(envelope.Serialize()));

    // ReplyError: the envelope without parameter 2.
    kept.reset();
    // The notification is delivered again because each answer needs a command object of its own;
    // the previous one has used up its answer.
    Deliver(Parse(CheckNowNotification(registration)));
    kept->ReplyError(39);
    EXPECT_EQ(Hex(SentOfFunction(16).back().GetParamByteArray(101)),
              Hex(qvtesting::HexBytes("32 02 | 01 04000000 27000000 | FE 01000000 54")));

    // Dropped without an answer: answered without data.
    kept.reset();
    Deliver(Parse(CheckNowNotification(registration)));
    // Counted after delivery and before the last reference goes, so the one additional answer can
    // only come from releasing the command.
    const std::size_t before = SentOfFunction(16).size();
    kept.reset();
    const auto answers = SentOfFunction(16);
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_TRUE(answers.back().HasParam(101));
    // "Without data" means that parameter 101 is present with length 0, not that it is missing.
    EXPECT_EQ(answers.back().GetParamData(101).second, 0u);
}

TEST_F(MDv2ManagerCommandTest, BadManagerCommandsAreAnsweredWithoutData)
{
    int calls = 0;
    const auto connection = m_interface->RegisterCommandHandler(18, 5, {}, [&](const auto&) { ++calls; });
    const boost::uuids::uuid registration = LastRegistrationId();
    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool logged;
    };
    // The second case has no parameter 102. In the third it is 4 bytes long and breaks off inside
    // the inner parameter's length field: after FE only one of the four length bytes is left. An
    // unknown registration id isn't logged, while an unreadable inner command is.
    const std::vector<Case> cases{
        {"unknown registration", CheckNowNotification(SeededUuid(0xA0)), false},
        {"no inner command",
         qvtesting::HexBytes("89 05 | 01 04000000 0F000000 | 02 04000000 02000000 | 64 10000000 "
                             "707172737475767778797A7B7C7D7E7F | 65 10000000 " +
                             Hex(registration) + "| FE 01000000 01"),
         true},
        {"truncated inner command",
         qvtesting::HexBytes("89 06 | 01 04000000 0F000000 | 02 04000000 02000000 | 64 10000000 "
                             "707172737475767778797A7B7C7D7E7F | 65 10000000 " +
                             Hex(registration) + "| 66 04000000 05 01 FE 01 | FE 01000000 01"),
         true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        const std::size_t before = SentOfFunction(16).size();
        // Even a bad command counts as taken, and it is answered at once.
        EXPECT_TRUE(Deliver(Parse(c.bytes)));
        const auto answers = SentOfFunction(16);
        ASSERT_EQ(answers.size(), before + 1);
        // The answer repeats the command id from parameter 100 of the notification (70 to 7F),
        // which is what links it to the command.
        EXPECT_EQ(Hex(answers.back().GetParamByteArray(100)), Hex(SeededUuid(0x70)));
        EXPECT_TRUE(answers.back().HasParam(101));
        EXPECT_EQ(answers.back().GetParamData(101).second, 0u);
        EXPECT_EQ(log.Size(), c.logged ? 1u : 0u);
    }
    // In none of the cases may the handler run, not even where the registration id is right.
    EXPECT_EQ(calls, 0);
    // Responses and other functions are not taken.
    EXPECT_FALSE(
        Deliver(Parse(qvtesting::HexBytes("89 03 | 01 04000000 0F000000 | 02 04000000 01000000 | "
                                          "FE 01000000 01"))));
}

TEST_F(MDv2ManagerCommandTest, RegistryKeysAreClassTypeAndRightsInOrder)
{
    int first = 0;
    int second = 0;
    const auto a =
        m_interface->RegisterCommandHandler(18, 5, {"manager/*", "sharedstate/*"}, [&](const auto&) { ++first; });
    const auto b =
        m_interface->RegisterCommandHandler(18, 5, {"manager/*", "sharedstate/*"}, [&](const auto&) { ++second; });
    // Both handlers have the same class, type and rights in the same order, so the second joins
    // the existing registration and sends nothing.
    EXPECT_EQ(SentOfFunction(15).size(), 1u);
    const boost::uuids::uuid registration = LastRegistrationId();
    EXPECT_EQ(Hex(SentOfFunction(15).at(0).GetParamByteArray(103)),
              Hex(qvtesting::HexBytes("09000000 \"manager/*\" 0D000000 \"sharedstate/*\"")));
    Deliver(Parse(CheckNowNotification(registration)));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // Two handlers received the command and neither replied, yet it is answered once: the answer
    // belongs to the command, not to the handler.
    EXPECT_EQ(SentOfFunction(16).size(), 1u);

    // The same rights in another order make a new key, and so does an empty list. With the shared
    // one that makes three registrations for four handlers.
    const auto c = m_interface->RegisterCommandHandler(18, 5, {"sharedstate/*", "manager/*"}, [](const auto&) {});
    const auto d = m_interface->RegisterCommandHandler(18, 5, {}, [](const auto&) {});
    EXPECT_EQ(SentOfFunction(15).size(), 3u);
    EXPECT_EQ(m_interface->RegistrationCount(), 3u);
}

TEST_F(MDv2ManagerCommandTest, RegistrationWithoutHandlersEndsAtItsNextCommand)
{
    // FAIL turns any call of the disconnected handler into a test failure.
    auto connection = m_interface->RegisterCommandHandler(18, 5, {}, [](const auto&) { FAIL(); });
    const boost::uuids::uuid registration = LastRegistrationId();
    connection.Disconnect();
    // Disconnecting sends nothing by itself. The registration stays in place until a command for
    // it finds no handler, which leaves time for a new handler to join it.
    EXPECT_TRUE(SentOfFunction(1).empty());

    Deliver(Parse(CheckNowNotification(registration)));
    const auto ended = SentOfFunction(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(Hex(WireForm(ended[0])), Hex(qvtesting::HexBytes("89 04 | 01 04000000 01000000 | 02 04000000 00000000 | "
                                                               "64 10000000 " +
                                                               Hex(registration) + "| FE 01000000 01")));
    // The command that ends the registration is answered as well, so its sender gets a reply
    // although nobody handled it.
    EXPECT_EQ(SentOfFunction(16).size(), 1u);
    EXPECT_EQ(m_interface->RegistrationCount(), 0u);

    const auto again = m_interface->RegisterCommandHandler(18, 5, {}, [](const auto&) {});
    EXPECT_EQ(SentOfFunction(15).size(), 2u);
    // Once ended, an id isn't used again: the same class, type and rights now send a second
    // function-15 request with a new id.
    EXPECT_NE(LastRegistrationId(), registration);
}

TEST_F(MDv2ManagerCommandTest, ACommandWhileAHandlerJoinsItsRegistrationReachesTheHandler)
{
    // The renewal at link-up: the old handler goes, the new one joins the
    // registration that still exists. A manager command for it arrives on
    // the dispatch thread just as the registry has been updated.
    auto old = m_interface->RegisterCommandHandler(18, 5, {}, [](const auto&) { FAIL(); });
    const boost::uuids::uuid registration = LastRegistrationId();
    // From here on the registration has no handler, so a command would end it, as the previous
    // test shows. The new handler has to count as joined before the command is dispatched.
    old.Disconnect();
    int received = 0;
    // The hook runs inside the next RegisterCommandHandler call, so the command arrives before
    // that call has returned. That reproduces the race on a single thread and without timing. The
    // hook removes itself first, so the command is delivered once.
    m_interface->SetRegistryUpdatedHook([&] {
        m_interface->SetRegistryUpdatedHook({});
        Deliver(Parse(CheckNowNotification(registration)));
    });
    const auto renewed = m_interface->RegisterCommandHandler(18, 5, {}, [&](const auto&) { ++received; });

    // The nested command reached the new handler. Had the registration still looked empty, there
    // would be a function-1 request and a count of 0 here.
    EXPECT_EQ(received, 1);
    EXPECT_TRUE(SentOfFunction(1).empty());
    EXPECT_EQ(m_interface->RegistrationCount(), 1u);
    // The registration goes on serving the new handler; nothing registers
    // anew.
    Deliver(Parse(CheckNowNotification(registration)));
    EXPECT_EQ(received, 2);
    EXPECT_EQ(SentOfFunction(15).size(), 1u);
    EXPECT_TRUE(SentOfFunction(1).empty());
}

TEST_F(MDv2ManagerCommandTest, NotificationsReachTheirHandlers)
{
    int states = 0;
    std::string data;
    const auto s = m_interface->RegisterStateHandler([&] { ++states; });
    // The bytes are copied into the string inside the handler, since it is only given a reference
    // to them.
    const auto d = m_interface->RegisterDataHandler(
        [&](const qvstd::ByteArray& bytes) { data.assign(reinterpret_cast<const char*>(bytes.Data()), bytes.size()); });
    EXPECT_TRUE(
        Deliver(Parse(qvtesting::HexBytes("89 03 | 01 04000000 0D000000 | 02 04000000 02000000 | "
                                          "FE 01000000 01"))));
    EXPECT_TRUE(
        Deliver(Parse(qvtesting::HexBytes("89 04 | 01 04000000 15000000 | 02 04000000 02000000 | "
                                          "64 04000000 \"data\" | FE 01000000 01"))));
    // The state notification carries no data and only triggers its handler; the data notification
    // brings its bytes in parameter 100. Each handler reacts to its own function, so states stays
    // at 1 after the second notification.
    EXPECT_EQ(states, 1);
    EXPECT_EQ(data, "data");
}

TEST_F(MDv2ManagerCommandTest, DestructionEndsRegistrationsThenDataThenState)
{
    const auto connection = m_interface->RegisterCommandHandler(18, 5, {}, [](const auto&) {});
    const boost::uuids::uuid registration = LastRegistrationId();
    const auto before = m_ipc->SentCommands().size();
    // The fixture's pointer must be the last owner, or the destructor wouldn't run here. The
    // facade and the recorder are still held by the fixture, so the closing requests can be sent
    // and seen.
    m_interface.reset();
    const auto all = m_ipc->SentCommands();
    ASSERT_EQ(all.size(), before + 3);
    // Function 1 ends whatever parameter 100 names, so the order can only be read from the ids. It
    // is the reverse of their creation: the command registration, then data, then state.
    EXPECT_EQ(all[before].command.GetParamUuid(100).second, registration);
    EXPECT_EQ(all[before + 1].command.GetParamUuid(100).second, m_dataId);
    EXPECT_EQ(all[before + 2].command.GetParamUuid(100).second, m_stateId);
    for (std::size_t i = before; i < all.size(); ++i)
    {
        EXPECT_EQ(FunctionOf(all[i].command), 1u);
    }
}

TEST(MDv2Facade, WithoutIpcObjectNothingIsSentOrRegistered)
{
    auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    const auto facade = std::make_shared<MDv2::ManagedDeviceIpcFacade>(ipc);
    const auto interface = ManagedDeviceInterfaceIpc::Create(facade);
    const auto handler = ipc->Registrations().at(0).handler;
    // Drops the last reference, which also shows that the facade doesn't keep the IPC object
    // alive.
    ipc.reset();
    bool called = false;
    interface->GetModuleState([&](const auto&) { called = true; });
    // With no IPC object the callback isn't called at all. That differs from an invalid response,
    // where it is called with a default value.
    EXPECT_FALSE(called);
    EXPECT_EQ(facade->RegisterCommandHandler(1, {137}, interface), nullptr);
}

TEST(MDv2Facade, AdaptorAnswersFalseOnceTheTargetIsGone)
{
    const auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    const auto facade = std::make_shared<MDv2::ManagedDeviceIpcFacade>(ipc);
    auto interface = ManagedDeviceInterfaceIpc::Create(facade);
    // Hold the registration while the interface goes.
    const auto handle = facade->RegisterCommandHandler(1, {137}, interface);
    // Create made the first registration, so the last entry is the one added here. Lock gives a
    // strong reference to the adaptor, which keeps the adaptor alive but not the interface behind
    // it.
    const auto adaptor = ipc->Registrations().back().handler.Lock();
    ASSERT_TRUE(adaptor);
    interface.reset();
    // The adaptor has to notice that its target is gone and answer false, which tells the caller
    // that the command wasn't taken.
    EXPECT_FALSE(adaptor->HandleIpcCommand(std::make_shared<BCommand>(137, 1, nullptr)));
}

}  // namespace
