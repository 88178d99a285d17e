// The control-center link against a recording IPC object: the commands it
// builds, the dispatch of received ones, the request and send-callback
// tables, packet callbacks and their acknowledgements, and every way a
// waiting callback ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/uuid.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"
#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/testing/SeededUuid.h"
#include "ipc/qvbcommand/IntegerParam.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvrcmd/RCmdAck.h"
#include "ipc/testing/ManualTimerFactory.h"
#include "ipc/testing/RecordingInterProcess.h"
#include "monitoringdata/qvproviderapi/ManagedDeviceV1ErrorCategory.h"

namespace
{

using qvbcommand::BCommand;
using qvinterprocessbase::IInterProcessBase;
using qvinterprocessbase::DeviceManagement::ControlCenterIPCImplementation;
using AccountInfo = ControlCenterIPCImplementation::AccountInfo;
using CallbackData = ControlCenterIPCImplementation::CallbackData;

// The two arguments of one send-callback call, copied because the callback receives them as
// references that need not outlive the call.
struct LinkOutcome
{
    boost::system::error_code error;
    BCommand answer;
};

using qvtesting::SeededUuid;

// The parameter ids a command carries, without those from 240 up. The tests below read 255 as a
// command's own number and write 250 as the number being answered, so leaving that range out lets
// a set such as {1, 2, 3} describe the function's parameters alone.
std::set<unsigned> ParamIds(const BCommand& command)
{
    std::set<unsigned> ids;
    for (const auto& [id, value] : command.GetParams())
    {
        if (id < 240)
        {
            ids.insert(id);
        }
    }
    return ids;
}

// A command as the main daemon would send it: type 71, class 1, function number in parameter 1.
// The caller adds the parameters of that function.
BCommand ControlCenter(std::int32_t function)
{
    BCommand command(71, 1, nullptr);
    command.SetParamInt32(1, function);
    return command;
}

// The link under test reaches its IPC object through a function that reads m_current at each call.
// A test can therefore take the object away with m_current.reset() and give it back later, while
// m_ipc keeps the recording alive for inspection.
class ControlCenterLink : public testing::Test
{
protected:
    std::vector<qvtesting::RecordingInterProcess::Sent> Sent() const { return m_ipc->SentCommands(); }
    // With nothing sent this gives an empty command, so a test that reads a parameter from it
    // fails on its expectation instead of calling back() on an empty vector.
    BCommand LastSent() const
    {
        const auto sent = Sent();
        return sent.empty() ? BCommand() : sent.back().command;
    }
    // The returned callback holds a reference to the vector, so the vector must still exist
    // whenever the link calls it.
    ControlCenterIPCImplementation::SendCallback Record(std::vector<LinkOutcome>& outcomes)
    {
        return [&outcomes](const boost::system::error_code& error, const BCommand& answer) {
            outcomes.push_back({error, answer});
        };
    }
    // Function 6 for a record carrying `command` (and `inner` when given).
    static BCommand Packet(const std::optional<BCommand>& command, const std::optional<BCommand>& inner,
                           std::uint32_t ackId, const boost::uuids::uuid& callbackId)
    {
        // The record is itself a serialised command. Its sender is fixed at 11, which is where the
        // "first:11" expected by the dispatch test comes from.
        BCommand record(1, 17, nullptr);
        record.SetParamUInt32(1, 11);
        // Left out entirely when not given, so that a test can also deliver a record that names no
        // command.
        if (command)
        {
            record.SetParamByteArray(2, command->Serialize());
        }
        if (inner)
        {
            record.SetParamByteArray(4, inner->Serialize());
        }
        BCommand packet = ControlCenter(6);
        packet.SetParamByteArray(2, record.Serialize());
        // With 0 here no acknowledgement is wanted; any other number is the id under which the
        // link must send one back.
        packet.SetParamUInt32(3, ackId);
        packet.SetParamUuid(4, callbackId);
        return packet;
    }
    // Registers and returns the callback id the registration carried.
    boost::uuids::uuid Register(std::uint8_t commandClass, std::uint8_t commandType,
                                ControlCenterIPCImplementation::PacketCallback callback,
                                ControlCenterIPCImplementation::HandlePtr& handle)
    {
        // The handle goes out through the parameter because the registration lasts only as long as
        // the handle: a test that let it go here would have its callback released before the first
        // packet.
        handle = m_link->RegisterPacketCallback(commandClass, commandType, std::move(callback));
        // The registration must be the last command sent at this point, since its parameter 4 is
        // the only place where the test can learn the new callback id.
        return LastSent().GetParamUuid(4).second;
    }

    std::shared_ptr<qvtesting::RecordingInterProcess> m_ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    std::shared_ptr<IInterProcessBase> m_current = m_ipc;
    std::shared_ptr<qvtesting::ManualTimerFactory> m_timers = qvtesting::ManualTimerFactory::Create();
    // Declared last, so it is created after the members its lambda and its timers depend on, and
    // destroyed before them.
    std::shared_ptr<ControlCenterIPCImplementation> m_link =
        ControlCenterIPCImplementation::Create([this] { return m_current; }, m_timers);
};

// Runs a table of calls and checks the whole envelope of what each one sends: function number, set
// of parameters, time-out, callback, connection flag and administrator verification. AddOwner,
// DeleteAllManagers and GetKey are not in the table; the tests on owner requests and key requests
// further down cover them.
TEST_F(ControlCenterLink, BuildsEachFunctionWithItsParameters)
{
    auto account = std::make_shared<AccountInfo>();
    account->accountId = 5;
    const BCommand inner(61, 18, nullptr);
    const auto noop = [](const boost::system::error_code&, const BCommand&) {};
    struct Case
    {
        const char* name;
        std::function<void()> call;
        std::int32_t function;
        // The exact set, so an optional parameter that is written although its argument was empty
        // fails as well as one that is missing. SendPacket without callback and account must give
        // {1, 2, 3}, with both {1, 2, 3, 4, 5}.
        std::set<unsigned> params;
        bool onlyIfConnected;
        IInterProcessBase::AdminVerification verification;
        // Waits for an answering function, at most the request time-out.
        bool waits = false;
    };
    const auto none = IInterProcessBase::AdminVerification_None;
    const std::vector<Case> cases = {
        {"packet, bare", [&] { m_link->SendPacket(11, inner, {}, nullptr); }, 3, {1, 2, 3}, true, none},
        {"packet, callback and account",
         [&] { m_link->SendPacket(11, inner, noop, account); },
         3,
         {1, 2, 3, 4, 5},
         true,
         none},
        {"packet to account",
         [&] { m_link->SendPacketToAccount(9, inner, noop, 3, account); },
         4,
         {1, 2, 3, 4, 5, 6},
         true,
         none},
        {"packet to account, bare",
         [&] { m_link->SendPacketToAccount(9, inner, {}, 3, nullptr); },
         4,
         {1, 2, 3, 5},
         true,
         none},
        {"packet with reply",
         [&] {
             // Only the reply callback makes this function wait. With it the command carries a
             // reply id in parameter 6 and a time-out; in the bare case below, both are gone
             // together with the send-callback id.
             m_link->SendPacketWithReply(
                 9, inner, account, [](auto&&, bool) {}, noop);
         },
         9,
         {1, 2, 3, 4, 5, 6},
         true,
         none,
         true},
        {"packet with reply, bare",
         [&] { m_link->SendPacketWithReply(9, inner, account, {}, {}); },
         9,
         {1, 2, 3, 4},
         true,
         none},
        {"encrypted packet",
         [&] { m_link->SendEncryptedPacket(9, 1, 2, SeededUuid(3), inner, noop); },
         11,
         {1, 2, 3, 4, 5, 6, 7},
         true,
         none},
        {"encrypted packet, bare",
         [&] { m_link->SendEncryptedPacket(9, 1, 2, SeededUuid(3), inner, {}); },
         11,
         {1, 2, 3, 4, 5, 6},
         true,
         none},
        {"function 7",
         [&] { m_link->SendFunction7(1, 2); },
         7,
         {1, 2, 3},
         false,
         IInterProcessBase::AdminVerification_Required},
        {"function 15", [&] { m_link->SendFunction15(1, 2); }, 15, {1, 2, 3}, false, none},
        {"function 13", [&] { m_link->RequestFunction13(SeededUuid(1), {}); }, 13, {1, 2, 3}, false, none, true},
        {"function 16", [&] { m_link->RequestFunction16({}); }, 16, {1, 2}, false, none, true},
        {"function 17", [&] { m_link->RequestFunction17(true, {}); }, 17, {1, 2, 3}, false, none, true},
        {"registration",
         [&] {
             // Dropping the handle at once sends a second command, the release. The loop below
             // looks at the first command after the call, which is still the registration.
             auto handle = m_link->RegisterPacketCallback(18, 5, [](const CallbackData&) {});
             handle.reset();
         },
         1,
         {1, 2, 3, 4},
         false,
         none},
    };
    for (const Case& c : cases)
    {
        // The recording grows over the whole table, so the position before the call marks where
        // this case's commands begin.
        const std::size_t before = Sent().size();
        c.call();
        const auto sent = Sent();
        ASSERT_GT(sent.size(), before) << c.name;
        const auto& first = sent[before];
        EXPECT_EQ(first.command.GetCommandType(), 71) << c.name;
        EXPECT_EQ(first.command.GetCommandClass(), 1) << c.name;
        EXPECT_EQ(first.command.GetParamInt32(1).second, c.function) << c.name;
        EXPECT_EQ(ParamIds(first.command), c.params) << c.name;
        EXPECT_EQ(first.destinationMask, 1u) << c.name;
        // A call that waits for an answering function gives the IPC layer 180 seconds and a
        // callback; one that does not wait passes 0 and no callback. The two must go together, as
        // the callback is how the link learns of the time-out.
        EXPECT_EQ(first.timeoutSeconds, c.waits ? 180u : 0u) << c.name;
        EXPECT_EQ(static_cast<bool>(first.callback), c.waits) << c.name;
        EXPECT_EQ(first.onlyIfConnected, c.onlyIfConnected) << c.name;
        EXPECT_EQ(first.adminVerification, c.verification) << c.name;
    }
}

// Checks the stored form of values, not just their presence: integer widths at the 32-bit border,
// a negative value in an unsigned parameter, and the functions whose parameter order differs from
// the order of their arguments.
TEST_F(ControlCenterLink, ParameterFormsAndOrders)
{
    const BCommand inner(61, 18, nullptr);
    // The largest 32-bit destination. SendPacket stores it as a plain uint32, so it takes 4 bytes
    // and must not come back as a negative number.
    m_link->SendPacket(4294967295u, inner, {}, nullptr);
    BCommand packet = LastSent();
    EXPECT_EQ(packet.GetParamByteArray(2).size(), 4u);
    EXPECT_EQ(packet.GetParamUInt32(2).second, 4294967295u);
    EXPECT_EQ(packet.GetParamByteArray(3), inner.Serialize());

    const struct
    {
        std::int64_t destination;
        // Both sides of the border: 4294967295 still fits into 32 unsigned bits and takes 4 bytes,
        // 4294967296 is one more and takes 8.
        std::size_t width;
    } widths[] = {{4294967295LL, 4}, {4294967296LL, 8}};
    for (const auto& w : widths)
    {
        // The value -1 is stored as an unsigned 32-bit number with the same bits, so it is read
        // back as 0xFFFFFFFF.
        m_link->SendPacketToAccount(w.destination, inner, {}, -1, nullptr);
        packet = LastSent();
        EXPECT_EQ(packet.GetParamByteArray(2).size(), w.width) << w.destination;
        EXPECT_EQ(qvbcommand::GetParamOptionalInteger(packet.GetParamByteArray(2)), w.destination);
        EXPECT_EQ(packet.GetParamUInt32(5).second, 0xFFFFFFFFu);
        // Here the command is parameter 2 and the destination parameter 3, the other way round
        // than in the other packet functions. Swapping the two ids would put the integer where the
        // main daemon looks for a serialised command.
        m_link->SendEncryptedPacket(w.destination, 7, 8, SeededUuid(4), inner, {});
        packet = LastSent();
        EXPECT_EQ(packet.GetParamByteArray(3).size(), w.width) << w.destination;
        EXPECT_EQ(packet.GetParamByteArray(2), inner.Serialize());
        EXPECT_EQ(packet.GetParamUInt32(4).second, 7u);
        EXPECT_EQ(packet.GetParamUInt32(5).second, 8u);
        EXPECT_EQ(packet.GetParamUuid(6).second, SeededUuid(4));
    }

    m_link->SendFunction7(1, 2);
    packet = LastSent();
    EXPECT_EQ(packet.GetParamUInt32(2).second, 1u);
    EXPECT_EQ(packet.GetParamUInt32(3).second, 2u);
    // The arguments (1, 2) leave as parameter 2 = 2 and parameter 3 = 1, while SendFunction7 just
    // above keeps them in order. The crossed numbering in cc_unknown15 is intended to be kept.
    m_link->SendFunction15(1, 2);
    packet = LastSent();
    EXPECT_EQ(packet.GetParamUInt32(2).second, 2u);
    EXPECT_EQ(packet.GetParamUInt32(3).second, 1u);

    ControlCenterIPCImplementation::HandlePtr handle;
    Register(
        200, 31, [](const CallbackData&) {}, handle);
    packet = LastSent();
    // The command type takes a single byte although the class beside it is a uint32; class 200
    // also shows that values above 127 are read back unchanged.
    EXPECT_EQ(packet.GetParamByteArray(3).size(), 1u);
    EXPECT_EQ(packet.GetParamUInt8(3).second, 31);
    EXPECT_EQ(packet.GetParamUInt32(2).second, 200u);
    EXPECT_EQ(packet.GetParamByteArray(4).size(), 16u);
}

// SendPacket and SendEncryptedPacket draw their ids from the same counter, so the second one gets
// 2 although it is the first of its kind. Only the parameter that holds the id differs: 4 for the
// one, 7 for the other.
TEST_F(ControlCenterLink, SendCallbackIdsCountFromOne)
{
    std::vector<LinkOutcome> outcomes;
    m_link->SendPacket(11, BCommand(61, 18, nullptr), Record(outcomes), nullptr);
    EXPECT_EQ(LastSent().GetParamUInt32(4).second, 1u);
    m_link->SendEncryptedPacket(11, 0, 0, SeededUuid(0), BCommand(61, 18, nullptr), Record(outcomes));
    EXPECT_EQ(LastSent().GetParamUInt32(7).second, 2u);
    EXPECT_EQ(m_link->PendingSendCallbacks(), 2u);
    EXPECT_TRUE(outcomes.empty());
}

// A command whose function the link does not receive must leave one trace, an error line with the
// number that was read, and must not cause any command to be sent.
TEST_F(ControlCenterLink, UnknownFunctionsAreLoggedWithTheNumberAsRead)
{
    struct Case
    {
        const char* name;
        std::function<void(BCommand&)> parameter1;
        const wchar_t* line;
    };
    const std::vector<Case> cases = {
        {"absent", [](BCommand& c) { c.RemoveParam(1); }, L"Received Unexpected packed with function 0"},
        {"three bytes", [](BCommand& c) { c.SetParamData(1, "\x05\x00\x00", 3); },
         L"Received Unexpected packed with function 0"},
        {"unknown", [](BCommand& c) { c.SetParamInt32(1, 99); }, L"Received Unexpected packed with function 99"},
        {"sent-only", [](BCommand& c) { c.SetParamInt32(1, 3); }, L"Received Unexpected packed with function 3"},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        BCommand command = ControlCenter(0);
        c.parameter1(command);
        m_link->HandleIpcCommand(command);
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.line)) << c.name << sink.Dump();
        EXPECT_TRUE(Sent().empty()) << c.name;
    }
}

// Sends a packet, then plays back function 5 for its id with varying contents. Whatever the
// contents, the callback must run exactly once and nothing may stay pending.
TEST_F(ControlCenterLink, OutcomesCompleteTheirSendCallbackOnce)
{
    const BCommand answerCommand(37, 18, nullptr);
    struct Case
    {
        const char* name;
        std::function<void(BCommand&)> fill;
        boost::system::error_code expected;
        bool answer;
        const wchar_t* line;
    };
    const std::vector<Case> cases = {
        {"success ignores the category",
         [&](BCommand& c) {
             // With the value 0 the category is not looked at, so a name that could not be
             // resolved does no harm and the answer still arrives.
             c.SetParamInt32(3, 0);
             c.SetParamUtf8String(4, "nonsense");
             c.SetParamByteArray(5, answerCommand.Serialize());
         },
         {},
         true,
         nullptr},
        {"known category",
         [](BCommand& c) {
             c.SetParamInt32(3, 4);
             c.SetParamUtf8String(4, "RCommand");
         },
         qvrcmd::MakeErrorCode(4), false, nullptr},
        {"unknown category",
         [](BCommand& c) {
             c.SetParamInt32(3, 4);
             c.SetParamUtf8String(4, "NoSuchCategory");
         },
         qvproviderapi::ManagedDeviceV1::make_error_code(8), false,
         L"IPCCallbackMap::HandleSendCallback(): Caught CategoryParseError-Exception. exception: "},
        {"answer that does not parse",
         [](BCommand& c) {
             c.SetParamInt32(3, 0);
             // Two bytes that do not form a command. The outcome itself says success, yet the
             // callback gets error 8 (InvalidResponse), because the sender could not use the
             // answer.
             c.SetParamData(5, "\x01\x05", 2);
         },
         qvproviderapi::ManagedDeviceV1::make_error_code(8), false,
         L"IPCCallbackMap::HandleSendCallback(): Could not deserialize innerBcmd"},
    };
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        std::vector<LinkOutcome> outcomes;
        m_link->SendPacket(11, BCommand(61, 18, nullptr), Record(outcomes), nullptr);
        const std::uint32_t id = LastSent().GetParamUInt32(4).second;
        BCommand outcome = ControlCenter(5);
        outcome.SetParamUInt32(2, id);
        c.fill(outcome);
        m_link->HandleIpcCommand(outcome);
        // The same outcome a second time: the id was removed by the first one, so this must be
        // ignored.
        m_link->HandleIpcCommand(outcome);
        ASSERT_EQ(outcomes.size(), 1u) << c.name;
        EXPECT_EQ(outcomes[0].error, c.expected) << c.name << " " << outcomes[0].error.message();
        // An empty command has type 0, which is how the test tells that no answer was passed on;
        // the real answer has type 37.
        EXPECT_EQ(outcomes[0].answer.GetCommandType(), c.answer ? 37 : 0) << c.name;
        if (c.line != nullptr)
        {
            EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, c.line)) << c.name << sink.Dump();
        }
        EXPECT_EQ(m_link->PendingSendCallbacks(), 0u) << c.name;
    }
}

// Whether the IPC object is gone or merely refuses to send, a caller must hear of it during the
// call itself. Otherwise a callback would be stored for a packet that never left and would wait
// for an outcome that cannot come.
TEST_F(ControlCenterLink, WithoutALinkEveryCallbackCompletesAtOnce)
{
    const auto ipcNotAvailable = qvproviderapi::ManagedDeviceV1::make_error_code(16);
    struct Case
    {
        const char* name;
        std::function<void()> breakLink;
    };
    const std::vector<Case> cases = {
        {"no IPC object", [&] { m_current.reset(); }},
        {"main daemon not connected", [&] { m_ipc->RefuseSends(true); }},
    };
    for (const Case& c : cases)
    {
        // Restores a working link first, because the cases share one fixture and each breaks it in
        // its own way.
        m_current = m_ipc;
        m_ipc->RefuseSends(false);
        c.breakLink();
        std::vector<LinkOutcome> outcomes;
        m_link->SendPacket(11, BCommand(61, 18, nullptr), Record(outcomes), nullptr);
        m_link->SendPacketToAccount(11, BCommand(61, 18, nullptr), Record(outcomes), 0, nullptr);
        m_link->SendEncryptedPacket(11, 0, 0, SeededUuid(1), BCommand(61, 18, nullptr), Record(outcomes));
        int replies = 0;
        // Two callbacks hang on this one call, and both must end: the reply callback with an
        // account object and false, the send callback with the same error as the other functions.
        m_link->SendPacketWithReply(
            11, BCommand(61, 18, nullptr), std::make_shared<AccountInfo>(),
            [&](const std::shared_ptr<AccountInfo>& account, bool flag) {
                ++replies;
                EXPECT_TRUE(account);
                EXPECT_FALSE(flag);
            },
            Record(outcomes));
        // One outcome from each of the four sending functions; a larger number would mean that a
        // callback had been called twice.
        ASSERT_EQ(outcomes.size(), 4u) << c.name;
        for (const LinkOutcome& o : outcomes)
        {
            EXPECT_EQ(o.error, ipcNotAvailable) << c.name;
            EXPECT_EQ(o.answer.GetCommandType(), 0) << c.name;
        }
        EXPECT_EQ(replies, 1) << c.name;

        // Optional values, since a failed request reports 0 or false: an empty optional shows that
        // the callback was not called at all, which a plain variable could not tell apart.
        std::optional<std::uint32_t> value;
        std::optional<bool> flag16;
        std::optional<std::pair<bool, std::uint32_t>> result17;
        m_link->RequestFunction13(SeededUuid(2), [&](std::uint32_t v) { value = v; });
        m_link->RequestFunction16([&](bool v) { flag16 = v; });
        m_link->RequestFunction17(true, [&](bool ok, std::uint32_t code) { result17 = std::make_pair(ok, code); });
        EXPECT_EQ(value, 0u) << c.name;
        EXPECT_EQ(flag16, false) << c.name;
        EXPECT_EQ(result17, std::make_pair(false, 16u)) << c.name;

        int called = 0;
        // A refused registration gives an empty handle and leaves no entry behind. An entry
        // without a handle would have no owner to remove it.
        EXPECT_FALSE(m_link->RegisterPacketCallback(18, 5, [&](const CallbackData&) { ++called; })) << c.name;
        EXPECT_EQ(m_link->PacketCallbackEntries(), 0u) << c.name;
        EXPECT_EQ(m_link->PendingSendCallbacks(), 0u) << c.name;
    }
}

// Function 9 needs an account, so a null one is refused before anything is sent. Both callbacks
// still run once, so the caller sees the same pattern as with a broken link, but with error 4 in
// place of 16.
TEST_F(ControlCenterLink, SendPacketWithReplyWithoutAccountIsRefused)
{
    std::vector<LinkOutcome> outcomes;
    int replies = 0;
    m_link->SendPacketWithReply(
        11, BCommand(61, 18, nullptr), nullptr, [&](const std::shared_ptr<AccountInfo>&, bool) { ++replies; },
        Record(outcomes));
    EXPECT_TRUE(Sent().empty());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].error, qvproviderapi::ManagedDeviceV1::make_error_code(4));
    EXPECT_EQ(replies, 1);
}

// Four requests wait side by side, and each answer must find its own by request id. The answers
// are delivered in two rounds to show that the first one ends the wait and the second finds
// nothing.
TEST_F(ControlCenterLink, RequestAnswersReachTheirCallbackOnce)
{
    std::vector<std::uint32_t> values;
    m_link->RequestFunction13(SeededUuid(1), [&](std::uint32_t v) { values.push_back(v); });
    // Each id has to be fetched before the next request goes out, because LastSent always shows
    // the newest command.
    const boost::uuids::uuid id13 = LastSent().GetParamUuid(2).second;
    EXPECT_EQ(LastSent().GetParamUuid(3).second, SeededUuid(1));
    std::vector<bool> flags;
    m_link->RequestFunction16([&](bool v) { flags.push_back(v); });
    const boost::uuids::uuid id16 = LastSent().GetParamUuid(2).second;
    std::vector<std::pair<bool, std::uint32_t>> results;
    m_link->RequestFunction17(false, [&](bool ok, std::uint32_t code) { results.emplace_back(ok, code); });
    const boost::uuids::uuid id17 = LastSent().GetParamUuid(2).second;
    EXPECT_EQ(LastSent().GetParamBool(3).second, false);
    std::vector<std::uint32_t> accounts;
    auto account = std::make_shared<AccountInfo>();
    m_link->SendPacketWithReply(5, BCommand(61, 18, nullptr), account,
                                [&](const std::shared_ptr<AccountInfo>& a, bool flag) {
                                    // 999 stands for a missing account, so that a null pointer
                                    // shows up as a wrong number in the list instead of crashing
                                    // the test.
                                    accounts.push_back(a ? a->accountId : 999);
                                    flags.push_back(flag);
                                },
                                {});
    const boost::uuids::uuid replyId = LastSent().GetParamUuid(6).second;

    // Clearing leaves waiting requests alone.
    m_link->ClearCallbacks();

    BCommand answer13 = ControlCenter(13);
    answer13.SetParamUuid(2, id13);
    answer13.SetParamUInt32(4, 77);
    BCommand answer16 = ControlCenter(16);
    answer16.SetParamUuid(2, id16);
    answer16.SetParamBool(3, true);
    BCommand answer17 = ControlCenter(17);
    answer17.SetParamUuid(2, id17);
    answer17.SetParamBool(4, true);
    AccountInfo received;
    received.accountId = 31;
    qvstd::ByteArray receivedBytes;
    AccountInfo::Serialize(received, receivedBytes);
    BCommand answer10 = ControlCenter(10);
    answer10.SetParamUuid(3, replyId);
    answer10.SetParamByteArray(2, receivedBytes);
    answer10.SetParamBool(4, true);
    // An answer under an id that nobody waits for. Its function number is that of a waiting
    // request, so matching by function instead of by id would deliver its value 1.
    BCommand stranger = ControlCenter(13);
    stranger.SetParamUuid(2, SeededUuid(99));
    stranger.SetParamUInt32(4, 1);
    for (int round = 0; round < 2; ++round)
    {
        for (const BCommand* c : {&answer13, &answer16, &answer17, &answer10, &stranger})
        {
            m_link->HandleIpcCommand(*c);
        }
    }
    EXPECT_EQ(values, std::vector<std::uint32_t>{77});
    // Both the callback of function 16 and the reply callback write here, hence two entries: one
    // from answer16 and one from answer10.
    EXPECT_EQ(flags, (std::vector<bool>{true, true}));
    EXPECT_EQ(results, (std::vector<std::pair<bool, std::uint32_t>>{{true, 8u}}));
    EXPECT_EQ(accounts, std::vector<std::uint32_t>{31});
}

// One broken key must not cost the rest of the account. The unreadable signature key is logged and
// left out, while the account id and the MAC key arrive and are later written out again unchanged.
TEST_F(ControlCenterLink, AnAccountKeyThatCannotBeBuiltIsNotPassedOn)
{
    // The account of function 10 as the main daemon sends it: a signature
    // key of four stray bytes, a MAC key packed by hand (header 8, 4 data
    // bytes, flags 2, type 7).
    const unsigned char macBytes[] = {8, 0, 4, 0, 2, 0, 7, 0, 0xC1, 0xC2, 0xC3, 0xC4};
    const qvstd::ByteArray mac = qvstd::ByteArray::FromBytes(macBytes, sizeof macBytes);
    const unsigned char strayBytes[] = {0x30, 0x82, 5, 5};
    BCommand record(1, 17, nullptr);
    record.SetParamUInt32(1, 31);
    record.SetParamByteArray(5, qvstd::ByteArray::FromBytes(strayBytes, sizeof strayBytes));
    record.SetParamByteArray(7, mac);

    qvtesting::CapturingLogSink log;
    std::shared_ptr<AccountInfo> received;
    m_link->SendPacketWithReply(5, BCommand(61, 18, nullptr), std::make_shared<AccountInfo>(),
                                [&](const std::shared_ptr<AccountInfo>& a, bool) { received = a; }, {});
    BCommand answer10 = ControlCenter(10);
    // The answer is matched by the reply id in parameter 6 of the request, which function 10
    // carries in its parameter 3.
    answer10.SetParamUuid(3, LastSent().GetParamUuid(6).second);
    answer10.SetParamByteArray(2, record.Serialize());
    answer10.SetParamBool(4, true);
    m_link->HandleIpcCommand(answer10);
    ASSERT_TRUE(received);
    // Exactly one line: the key is tried once on receipt. Sending the account again happens later
    // in this test and is not part of this count.
    EXPECT_EQ(log.Count(L"ControlCenterImplementationInterface::AccountInfo::Deserialize : could not deserialize "
                        L"signatureKey exception: "),
              1u)
        << log.Dump();

    // Each function that carries the account writes it without the key.
    struct Case
    {
        const char* name;
        std::function<void()> send;
        // The parameter that holds the account is a different one in each function: 5, 6 and 4.
        std::uint8_t accountParam;
    };
    const BCommand inner(61, 18, nullptr);
    const std::vector<Case> cases = {
        {"function 3", [&] { m_link->SendPacket(11, inner, {}, received); }, 5},
        {"function 4", [&] { m_link->SendPacketToAccount(11, inner, {}, 1, received); }, 6},
        {"function 9", [&] { m_link->SendPacketWithReply(11, inner, received, {}, {}); }, 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.send();
        const qvstd::ByteArray bytes = LastSent().GetParamByteArray(c.accountParam);
        BCommand written;
        ASSERT_TRUE(written.TryDeserialize(bytes));
        EXPECT_EQ(written.GetParamUInt32(1).second, 31u);
        // Parameter 5 must be absent rather than empty, and must not hold the four stray bytes:
        // passing them on would hand the same unusable key to the next receiver.
        EXPECT_FALSE(written.HasParam(5));
        EXPECT_EQ(written.GetParamByteArray(7), mac);
    }
}

// Clearing touches two tables. Waiting send callbacks end with error 16 in the order of their ids,
// and packet callbacks stop receiving, even though their handles are still held.
TEST_F(ControlCenterLink, ClearCallbacksCompletesWaitingSendsInIdOrder)
{
    std::vector<std::uint32_t> order;
    std::vector<boost::system::error_code> errors;
    for (int i = 0; i < 3; ++i)
    {
        m_link->SendPacket(
            11, BCommand(61, 18, nullptr),
            [&, i](const boost::system::error_code& error, const BCommand&) {
                order.push_back(static_cast<std::uint32_t>(i + 1));
                errors.push_back(error);
            },
            nullptr);
    }
    int delivered = 0;
    ControlCenterIPCImplementation::HandlePtr handle;
    const boost::uuids::uuid callbackId = Register(
        18, 5, [&](const CallbackData&) { ++delivered; }, handle);

    m_link->ClearCallbacks();
    // The order follows from the std::map keyed by id, which Clear walks from the lowest id to the
    // highest.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3}));
    for (const auto& error : errors)
    {
        EXPECT_EQ(error, qvproviderapi::ManagedDeviceV1::make_error_code(16));
    }
    BCommand outcome = ControlCenter(5);
    // An outcome for id 2 that arrives after the clearing. Its entry is gone, so the list must
    // stay at three.
    outcome.SetParamUInt32(2, 2);
    outcome.SetParamInt32(3, 0);
    m_link->HandleIpcCommand(outcome);
    EXPECT_EQ(order.size(), 3u);

    // The handle is still alive here, so the packet is ignored because of the clearing and not
    // because the registration was released.
    m_link->HandleIpcCommand(Packet(BCommand(5, 18, nullptr), std::nullopt, 0, callbackId));
    EXPECT_EQ(delivered, 0);
    // The counter goes on.
    m_link->SendPacket(
        11, BCommand(61, 18, nullptr), [](auto&&, auto&&) {}, nullptr);
    // Three ids were used, so the next is 4. Starting at 1 again would let a late outcome of a
    // cleared packet complete the callback of a new one.
    EXPECT_EQ(LastSent().GetParamUInt32(4).second, 4u);
}

// Two registrations for the same command, class 18 type 5, differ only in their callback id. A
// packet must name the right id and also carry the registered command; either one alone is not
// enough.
TEST_F(ControlCenterLink, PacketsReachOnlyTheRegistrationTheyAddress)
{
    std::vector<std::string> calls;
    ControlCenterIPCImplementation::HandlePtr first;
    ControlCenterIPCImplementation::HandlePtr second;
    const auto firstId = Register(
        18, 5, [&](const CallbackData& d) { calls.push_back("first:" + std::to_string(d.sender)); }, first);
    const auto secondId = Register(
        18, 5, [&](const CallbackData&) { calls.push_back("second"); }, second);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_NE(firstId, secondId);
    EXPECT_EQ(m_link->PacketCallbackEntries(), 2u);

    struct Case
    {
        const char* name;
        std::optional<BCommand> command;
        std::optional<BCommand> inner;
        boost::uuids::uuid callbackId;
        std::vector<std::string> expected;
    };
    // When an inner command is present, it alone is compared with the registration: 99/3 outside
    // with 5/18 inside is delivered, and so is 31/14 outside with 5/18 inside. Without an inner
    // command the outer one counts, so 31/14 and 6/18 match nothing.
    const std::vector<Case> cases = {
        {"plain command", BCommand(5, 18, nullptr), std::nullopt, firstId, {"first:11"}},
        {"other registration", BCommand(5, 18, nullptr), std::nullopt, secondId, {"second"}},
        {"inner command decides", BCommand(99, 3, nullptr), BCommand(5, 18, nullptr), firstId, {"first:11"}},
        {"inner command inside a managed-device packet",
         BCommand(31, 14, nullptr),
         BCommand(5, 18, nullptr),
         secondId,
         {"second"}},
        {"managed-device packet without inner command", BCommand(31, 14, nullptr), std::nullopt, firstId, {}},
        {"wrong type", BCommand(6, 18, nullptr), std::nullopt, firstId, {}},
        {"unknown callback id", BCommand(5, 18, nullptr), std::nullopt, SeededUuid(77), {}},
        {"no command at all", std::nullopt, std::nullopt, firstId, {}},
    };
    for (const Case& c : cases)
    {
        // The callbacks of both registrations write to the same list, so it is emptied for each
        // case.
        calls.clear();
        m_link->HandleIpcCommand(Packet(c.command, c.inner, 0, c.callbackId));
        EXPECT_EQ(calls, c.expected) << c.name;
    }
    // No acknowledgement was asked for, so none went back.
    for (const auto& sent : Sent())
    {
        EXPECT_NE(sent.command.GetParamInt32(1).second, 5);
    }
}

// A packet with a nonzero acknowledgement id must be answered by exactly one function 5, whether
// the handler acknowledges, stays silent or does not exist. The table fixes how each result of the
// handler becomes an error value.
TEST_F(ControlCenterLink, AcknowledgementsGoBackAsFunction5)
{
    qvstd::ByteArray answerBytes = BCommand(37, 18, nullptr).Serialize();
    struct Case
    {
        const char* name;
        // The result numbers are not the error values. Success 1 becomes 0, and 2, 3 and 4 become
        // 1, 2 and 3; but 6 becomes 4 and 8 becomes 6, while 5, 7 and the unknown 99 all become 5.
        std::optional<std::int32_t> result;  // none: the handler does not acknowledge
        bool registered;
        std::int32_t errorValue;
        bool withAnswer;
    };
    const std::vector<Case> cases = {
        {"acknowledged with success", 1, true, 0, true},
        {"time-out", 2, true, 1, true},
        {"no route", 3, true, 2, true},
        {"cancel", 4, true, 3, true},
        {"other error", 5, true, 5, true},
        {"explicitly not handled", 6, true, 4, true},
        {"other error 2", 7, true, 5, true},
        {"no keepalive", 8, true, 6, true},
        {"unknown result", 99, true, 5, true},
        {"handler does not acknowledge", std::nullopt, true, 4, false},
        {"nobody registered", std::nullopt, false, 4, false},
    };
    std::uint32_t ackId = 40;
    for (const Case& c : cases)
    {
        qvtesting::CapturingLogSink sink;
        // A new id for each case, starting at 41, so an acknowledgement left over from an earlier
        // case could not pass for this one.
        ++ackId;
        ControlCenterIPCImplementation::HandlePtr handle;
        // Nobody registers this id; it stays in use only for the case without a registration.
        boost::uuids::uuid callbackId = SeededUuid(50);
        if (c.registered)
        {
            callbackId = Register(
                18, 5,
                [&](const CallbackData& d) {
                    ASSERT_TRUE(d.ack);
                    if (c.result)
                    {
                        d.ack->Acknowledge(answerBytes, *c.result);
                    }
                },
                handle);
        }
        // Taken after the registration, so that only commands caused by the packet itself count.
        // The release sent when the handle ends comes after the checks of the same round.
        const std::size_t before = Sent().size();
        m_link->HandleIpcCommand(Packet(BCommand(5, 18, nullptr), std::nullopt, ackId, callbackId));
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), before + 1) << c.name;
        const BCommand& ack = sent.back().command;
        EXPECT_EQ(ack.GetParamInt32(1).second, 5) << c.name;
        EXPECT_EQ(ack.GetParamUInt32(2).second, ackId) << c.name;
        EXPECT_EQ(ack.GetParamInt32(3).second, c.errorValue) << c.name;
        // The category name goes along only with a nonzero value, which matches the reading side:
        // HandleSendCallback ignores the category when the value is 0.
        EXPECT_EQ(ack.HasParam(4), c.errorValue != 0) << c.name;
        if (c.errorValue != 0)
        {
            EXPECT_EQ(ack.GetParamUtf8String(4).second, "RCommand") << c.name;
        }
        EXPECT_EQ(ack.HasParam(5), c.withAnswer) << c.name;
        // Unlike the packets themselves, which are sent only over an existing connection, an
        // acknowledgement does not ask for that.
        EXPECT_FALSE(sent.back().onlyIfConnected) << c.name;
        // The warning belongs to both forms of "not handled": no result at all, and the explicit
        // result 6. Other failures are sent back without it.
        const bool notHandled = !c.result || *c.result == 6;
        EXPECT_EQ(sink.Contains(qvapplog::LogLevel::Warning,
                                L"ControlCenterIPCImplementation::HandlePacketAck(): Not handled, CallbackID: {"),
                  notHandled)
            << c.name << sink.Dump();
    }
}

// The automatic "not handled" answer must not go out as soon as the handler returns. As long as a
// copy of the packet data is held, the acknowledgement stays open and can be given later.
TEST_F(ControlCenterLink, AHandlerMayKeepThePacketAndAnswerLater)
{
    std::optional<CallbackData> kept;
    ControlCenterIPCImplementation::HandlePtr handle;
    const auto callbackId = Register(
        18, 5, [&](const CallbackData& d) { kept = d; }, handle);
    const std::size_t before = Sent().size();
    m_link->HandleIpcCommand(Packet(BCommand(5, 18, nullptr), std::nullopt, 7, callbackId));
    // The handler has returned, yet nothing was sent, because the copy in kept still holds the
    // acknowledgement object.
    EXPECT_EQ(Sent().size(), before);
    ASSERT_TRUE(kept && kept->ack);
    kept->ack->Acknowledge(qvstd::ByteArray(), 1);
    ASSERT_EQ(Sent().size(), before + 1);
    EXPECT_EQ(LastSent().GetParamInt32(3).second, 0);
    // Letting go of the last copy after it has been answered must not send a second, negative
    // acknowledgement.
    kept.reset();
    EXPECT_EQ(Sent().size(), before + 1);
}

// The packet wants an acknowledgement and nobody is registered, so the link has to send "not
// handled" but finds no IPC object. It must log an error and carry on instead of using a null
// pointer.
TEST_F(ControlCenterLink, AnAcknowledgementWithoutIpcObjectIsLoggedAndDropped)
{
    qvtesting::CapturingLogSink sink;
    m_current.reset();
    m_link->HandleIpcCommand(Packet(BCommand(5, 18, nullptr), std::nullopt, 3, SeededUuid(1)));
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error,
                              L"ControlCenterIPCImplementation::HandlePacketAck(): IPC pointer is not initialized"));
}

// Releasing removes the local entry the first time, but the command to the main daemon goes out at
// each call and once more when the handle is destroyed. Repeated releases must therefore be
// harmless on this side.
TEST_F(ControlCenterLink, AReleasedRegistrationIsGoneAndSaysSoAtEveryReleaseAndAtItsEnd)
{
    qvtesting::CapturingLogSink sink;
    int delivered = 0;
    ControlCenterIPCImplementation::HandlePtr handle;
    const auto callbackId = Register(
        18, 124, [&](const CallbackData&) { ++delivered; }, handle);
    ASSERT_TRUE(handle);
    EXPECT_EQ(m_link->PacketCallbackEntries(), 1u);
    EXPECT_TRUE(
        sink.Contains(qvapplog::LogLevel::Verbose,
                      L"qvclientbase::ControlCenterCallbackHandle created (Command Type: 124, Command Class: 18"));

    handle->Release();
    handle->Release();
    // Gone already while the handle object still exists: the entry is tied to the release, not to
    // the handle's end.
    EXPECT_EQ(m_link->PacketCallbackEntries(), 0u);
    m_link->HandleIpcCommand(Packet(BCommand(124, 18, nullptr), std::nullopt, 0, callbackId));
    EXPECT_EQ(delivered, 0);
    handle.reset();

    int releases = 0;
    for (const auto& sent : Sent())
    {
        if (sent.command.GetParamInt32(1).second == 14)
        {
            ++releases;
            // A release repeats class, type and callback id under the same parameter ids as the
            // registration, which lets the receiver find the entry it belongs to.
            EXPECT_EQ(sent.command.GetParamUInt8(3).second, 124);
            EXPECT_EQ(sent.command.GetParamUInt32(2).second, 18u);
            EXPECT_EQ(sent.command.GetParamUuid(4).second, callbackId);
        }
    }
    // Two releases and the destruction.
    EXPECT_EQ(releases, 3);
    EXPECT_TRUE(sink.Contains(L"qvclientbase::ControlCenterCallbackHandle destroyed (Command Type: 124"));
}

// Without an IPC object the main daemon cannot be told of the release, so it may go on sending
// packets for the old id. The local entry must be removed all the same, as the callback may refer
// to things its owner has since destroyed.
TEST_F(ControlCenterLink, ARegistrationDroppedWithoutIpcObjectStillStopsItsCallback)
{
    qvtesting::CapturingLogSink sink;
    int delivered = 0;
    ControlCenterIPCImplementation::HandlePtr handle;
    const auto callbackId = Register(
        18, 103, [&](const CallbackData&) { ++delivered; }, handle);
    m_current.reset();
    const std::size_t before = Sent().size();
    handle.reset();
    EXPECT_EQ(Sent().size(), before);
    EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Verbose,
                              L"ControlCenterCallbackHandle::ControlCenterCallbackHandle ipcBase is NULL"));
    // The link is back and a packet for the old registration arrives; it must not reach the
    // callback.
    m_current = m_ipc;
    m_link->HandleIpcCommand(Packet(BCommand(103, 18, nullptr), std::nullopt, 0, callbackId));
    EXPECT_EQ(delivered, 0);
}

// Requests that change ownership need administrator verification, and a refusal must be told apart
// from other failures: AccessDenied gives 21 and a log line, while a time-out or cancellation
// gives 7.
TEST_F(ControlCenterLink, OwnerRequestsLeaveWithTheAdministratorProofAndEndOnce)
{
    using Result = qvclientbase::BCommandCallback::CallbackResult;
    struct Case
    {
        const char* name;
        bool addOwner;
        Result result;
        std::pair<bool, std::uint32_t> expected;
        const wchar_t* line;
    };
    const std::vector<Case> cases{
        {"AddOwner refused: verification failed",
         true,
         qvclientbase::BCommandCallback::AccessDenied,
         {false, 21u},
         L"ControlCenterIPCImplementation::AddOwner: admin verification failed"},
        {"AddOwner timed out", true, qvclientbase::BCommandCallback::TimeOut, {false, 7u}, nullptr},
        {"DeleteAllManagers cancelled", false, qvclientbase::BCommandCallback::Canceled, {false, 7u}, nullptr},
        {"DeleteAllManagers refused",
         false,
         qvclientbase::BCommandCallback::AccessDenied,
         {false, 21u},
         L"ControlCenterIPCImplementation::DeleteAllManagers: admin verification failed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink log;
        std::vector<std::pair<bool, std::uint32_t>> results;
        const auto callback = [&](bool ok, std::uint32_t code) { results.emplace_back(ok, code); };
        const std::size_t before = Sent().size();
        if (c.addOwner)
        {
            // The second argument is negative to show that parameter 3 is stored as a signed
            // number. The null key means that parameter 5 is left out, which is why the expected
            // set below has no 5.
            m_link->AddOwner(1, -2, 3, nullptr, callback);
        }
        else
        {
            m_link->DeleteAllManagers(callback);
        }
        const auto sent = Sent();
        ASSERT_EQ(sent.size(), before + 1);
        const auto& request = sent.back();
        EXPECT_EQ(request.adminVerification, IInterProcessBase::AdminVerification_Required);
        EXPECT_EQ(request.timeoutSeconds, 180u);
        ASSERT_TRUE(request.callback);
        if (c.addOwner)
        {
            EXPECT_EQ(ParamIds(request.command), (std::set<unsigned>{1, 2, 3, 4, 6}));
            EXPECT_EQ(request.command.GetParamInt32(1).second, 2);
            EXPECT_EQ(request.command.GetParamInt32(3).second, -2);
        }
        else
        {
            EXPECT_EQ(ParamIds(request.command), (std::set<unsigned>{1, 2}));
        }
        // The IPC layer delivered the command: nothing yet.
        request.callback(BCommand(), qvclientbase::BCommandCallback::OK);
        EXPECT_TRUE(results.empty());
        // The same callback is called a second time, now with the failure. This works because OK
        // with a plain command only reported delivery and left the request waiting.
        request.callback(BCommand(), c.result);
        EXPECT_EQ(results, (std::vector<std::pair<bool, std::uint32_t>>{c.expected}));
        // A late answer finds nothing waiting.
        BCommand late(71, 1, nullptr);
        // The two functions number their answer differently: AddOwner has the request id in 6 and
        // success in 7, DeleteAllManagers has them in 2 and 3.
        late.SetParamInt32(1, c.addOwner ? 2 : 8);
        late.SetParamUuid(c.addOwner ? 6 : 2, request.command.GetParamUuid(c.addOwner ? 6 : 2).second);
        late.SetParamBool(c.addOwner ? 7 : 3, true);
        m_link->HandleIpcCommand(late);
        EXPECT_EQ(results.size(), 1u);
        // Starts as true when the case expects no line, so those cases do not depend on the log at
        // all.
        bool logged = c.line == nullptr;
        for (const std::wstring& text : log.Texts())
        {
            logged = logged || (c.line != nullptr && text.find(c.line) != std::wstring::npos);
        }
        EXPECT_TRUE(logged);
    }

    // Answered: the callback gets the answer's values.
    std::vector<std::pair<bool, std::uint32_t>> results;
    m_link->AddOwner(1, 2, 3, nullptr, [&](bool ok, std::uint32_t code) { results.emplace_back(ok, code); });
    BCommand answer(71, 1, nullptr);
    answer.SetParamInt32(1, 2);
    // The answer is matched by the request id copied from the request; with any other id the
    // callback would not run.
    answer.SetParamUuid(6, Sent().back().command.GetParamUuid(6).second);
    answer.SetParamBool(7, true);
    answer.SetParamUInt32(8, 0);
    m_link->HandleIpcCommand(answer);
    EXPECT_EQ(results, (std::vector<std::pair<bool, std::uint32_t>>{{true, 0u}}));
    EXPECT_FALSE(m_link->OtherSideOperation());
    m_link->IgnoredOperation();
}

// Checks three ways in which a wait can end without an answer: time-out, cancellation and the link
// going down. In each, the callback gets its failure values once, and later events for the same
// request are ignored.
TEST_F(ControlCenterLink, WaitingRequestsEndOnceOnTimeOutStopOrLinkDrop)
{
    // What each waiting request's callback received, as text.
    std::vector<std::string> outcomes;
    const auto start = [&](int which) {
        switch (which)
        {
            case 13:
                m_link->RequestFunction13(SeededUuid(1),
                                          [&](std::uint32_t v) { outcomes.push_back("13:" + std::to_string(v)); });
                break;
            case 16:
                m_link->RequestFunction16([&](bool v) { outcomes.push_back("16:" + std::to_string(v)); });
                break;
            case 17:
                m_link->RequestFunction17(true, [&](bool ok, std::uint32_t code) {
                    outcomes.push_back("17:" + std::to_string(ok) + "," + std::to_string(code));
                });
                break;
            // Covers function 9, whose answer comes back as function 10; hence the prefix "10" in
            // the text.
            default:
                m_link->SendPacketWithReply(
                    9, BCommand(61, 18, nullptr), std::make_shared<AccountInfo>(),
                    [&](const std::shared_ptr<AccountInfo>& a, bool flag) {
                        // The text "10:1,0" means that an account object was passed, with id 0,
                        // and that the flag was false. A null account would give "10:0,0".
                        outcomes.push_back("10:" + std::to_string(a && a->accountId == 0) + "," + std::to_string(flag));
                    },
                    {});
                break;
        }
    };
    struct Case
    {
        qvclientbase::BCommandCallback::CallbackResult result;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {qvclientbase::BCommandCallback::TimeOut, {"13:0", "16:0", "17:0,7", "10:1,0"}},
        {qvclientbase::BCommandCallback::Canceled, {"13:0", "16:0", "17:0,16", "10:1,0"}},
    };
    for (const Case& c : cases)
    {
        outcomes.clear();
        for (const int which : {13, 16, 17, 10})
        {
            start(which);
            const auto request = Sent().back();
            EXPECT_EQ(request.timeoutSeconds, 180u);
            ASSERT_TRUE(request.callback);
            request.callback(BCommand(), c.result);
            // A late answer finds nothing.
            request.callback(BCommand(), c.result);
        }
        EXPECT_EQ(outcomes, c.expected);
    }

    // A link drop ends every waiting request as not connected, once.
    outcomes.clear();
    for (const int which : {13, 16, 17, 10})
    {
        start(which);
    }
    std::vector<std::pair<bool, std::uint32_t>> owners;
    m_link->AddOwner(1, 2, 3, nullptr, [&](bool ok, std::uint32_t code) { owners.emplace_back(ok, code); });
    m_link->DeleteAllManagers([&](bool ok, std::uint32_t code) { owners.emplace_back(ok, code); });
    int keys = 0;
    m_link->GetKey(SeededUuid(2), [&](const auto& key) {
        EXPECT_FALSE(key);
        ++keys;
    });
    // A copy taken before the requests are ended, so that their IPC callbacks can be called
    // afterwards.
    const auto sent = Sent();
    m_link->EndWaitingRequests();
    // The second call finds nothing waiting any more and must not call a callback again.
    m_link->EndWaitingRequests();
    // Sorted because this test does not care in which order the requests end, only that each ends
    // once.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"10:1,0", "13:0", "16:0", "17:0,16"}));
    EXPECT_EQ(owners, (std::vector<std::pair<bool, std::uint32_t>>{{false, 16u}, {false, 16u}}));
    EXPECT_EQ(keys, 1);
    // Their time-outs later find nothing.
    for (const auto& request : sent)
    {
        if (request.callback)
        {
            // Plays the time-outs that the IPC layer may still report for requests already ended
            // by the link drop. The counts below must not change.
            request.callback(BCommand(), qvclientbase::BCommandCallback::TimeOut);
        }
    }
    EXPECT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(owners.size(), 2u);
    EXPECT_EQ(keys, 1);
}

// Once a plain answer arrives, the IPC layer no longer watches the deadline. The link therefore
// needs a timer of its own, or a request whose real answer never comes would wait for ever.
TEST_F(ControlCenterLink, EveryWaitingRequestOutlivesAPlainAnswerUntilItsDeadline)
{
    std::vector<std::string> outcomes;
    const auto result = [&](const char* name) {
        return [&outcomes, name](bool ok, std::uint32_t code) {
            outcomes.push_back(std::string(name) + ":" + std::to_string(ok) + "," + std::to_string(code));
        };
    };
    struct Case
    {
        std::function<void()> start;
        // The text after the deadline is the ordinary time-out result, so a caller cannot tell
        // which of the two deadlines ended the request.
        std::string timedOut;
    };
    const std::vector<Case> cases{
        {[&] { m_link->AddOwner(1, 2, 3, nullptr, result("2")); }, "2:0,7"},
        {[&] { m_link->DeleteAllManagers(result("8")); }, "8:0,7"},
        {[&] {
             m_link->SendPacketWithReply(9, BCommand(61, 18, nullptr), std::make_shared<AccountInfo>(),
                                         [&](const std::shared_ptr<AccountInfo>&, bool flag) {
                                             outcomes.push_back("10:" + std::to_string(flag));
                                         },
                                         {});
         },
         "10:0"},
        {[&] {
             m_link->GetKey(SeededUuid(1), [&](const auto& key) { outcomes.push_back(key ? "12:key" : "12:none"); });
         },
         "12:none"},
        {[&] {
             m_link->RequestFunction13(SeededUuid(1),
                                       [&](std::uint32_t v) { outcomes.push_back("13:" + std::to_string(v)); });
         },
         "13:0"},
        {[&] { m_link->RequestFunction16([&](bool v) { outcomes.push_back("16:" + std::to_string(v)); }); }, "16:0"},
        {[&] { m_link->RequestFunction17(true, result("17")); }, "17:0,7"},
    };
    for (const Case& c : cases)
    {
        outcomes.clear();
        // Taken before the request starts, so the timer's end can be compared with a lower bound:
        // start time plus 180 seconds.
        const auto before = boost::posix_time::microsec_clock::universal_time();
        c.start();
        const auto request = Sent().back();
        ASSERT_TRUE(request.callback);
        // The IPC layer hands the request's callback the main daemon's plain
        // answer (same type and class, parameter 250 = the request's
        // number) and forgets it, with its time-out.
        BCommand plain(71, 1, nullptr);
        // Parameter 255 holds the number of the request, and the answer names it in 250. The
        // command has no function number, so it cannot be mistaken for the real answer.
        plain.SetParamUInt32(250, request.command.GetParamUInt32(255).second);
        request.callback(plain, qvclientbase::BCommandCallback::OK);
        EXPECT_TRUE(outcomes.empty()) << c.timedOut;
        std::vector<std::shared_ptr<qvtesting::ManualTimer>> pending;
        for (const auto& timer : m_timers->LiveTimers())
        {
            if (timer->IsPending())
            {
                pending.push_back(timer);
            }
        }
        // Exactly one: this request's own timer. Those of the earlier cases have fired by now and
        // are no longer pending.
        ASSERT_EQ(pending.size(), 1u) << c.timedOut;
        EXPECT_GE(pending[0]->ExpiresAt(), before + boost::posix_time::seconds(180)) << c.timedOut;
        EXPECT_TRUE(pending[0]->Fire());
        EXPECT_EQ(outcomes, std::vector<std::string>{c.timedOut});
    }
}

// A request may fail while its command still waits in the send queue. It must then be taken out of
// the queue, or the main daemon would later carry out something whose caller has already been told
// that it failed.
TEST_F(ControlCenterLink, ARequestThatFailsIsWithdrawnFromTheSendQueue)
{
    std::vector<std::string> outcomes;
    m_link->RequestFunction17(true, [&](bool ok, std::uint32_t code) {
        outcomes.push_back("17:" + std::to_string(ok) + "," + std::to_string(code));
    });
    const auto timedOut = Sent().back();
    m_link->RequestFunction16([&](bool v) { outcomes.push_back("16:" + std::to_string(v)); });
    const auto dropped16 = Sent().back();
    m_link->RequestFunction13(SeededUuid(1), [&](std::uint32_t v) { outcomes.push_back("13:" + std::to_string(v)); });
    const auto dropped13 = Sent().back();
    const auto number = [](const qvtesting::RecordingInterProcess::Sent& sent) {
        return sent.command.GetParamUInt32(255).second;
    };
    // All three still wait in the send queue for a link.
    m_ipc->SetQueued({number(timedOut), number(dropped16), number(dropped13)});

    // Ends only function 17, with code 7; the two others go on waiting until EndWaitingRequests.
    timedOut.callback(BCommand(), qvclientbase::BCommandCallback::TimeOut);
    m_link->EndWaitingRequests();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"17:0,7", "13:0", "16:0"}));
    auto withdrawn = m_ipc->WithdrawnCommands();
    // The order of withdrawal is not checked, only that each of the three numbers was withdrawn
    // exactly once.
    std::sort(withdrawn.begin(), withdrawn.end());
    std::vector<std::uint32_t> expected{number(timedOut), number(dropped16), number(dropped13)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(withdrawn, expected);
}

// The real answer can arrive by two routes: as the argument of the request's IPC callback or as an
// ordinary received command. Either must work, and the one that comes second must find nothing
// waiting.
TEST_F(ControlCenterLink, AnAnswerHandedToTheRequestsCallbackIsDispatched)
{
    std::vector<std::uint32_t> values;
    m_link->RequestFunction13(SeededUuid(1), [&](std::uint32_t v) { values.push_back(v); });
    const auto request = Sent().back();
    BCommand answer = ControlCenter(13);
    answer.SetParamUuid(2, request.command.GetParamUuid(2).second);
    answer.SetParamUInt32(4, 5);
    // The result is OK as with a plain answer, but this command carries function 13 and the
    // request id, so it is dispatched instead of merely starting the longer wait.
    request.callback(answer, qvclientbase::BCommandCallback::OK);
    // Delivered as a command too: still once.
    m_link->HandleIpcCommand(answer);
    EXPECT_EQ(values, std::vector<std::uint32_t>{5});
}

// GetKey has no error value to report, so each kind of failure appears to the caller as an empty
// key, delivered once.
TEST_F(ControlCenterLink, KeyRequestsEndOnTimeOutOrLinkDrop)
{
    for (const auto result : {qvclientbase::BCommandCallback::TimeOut, qvclientbase::BCommandCallback::Canceled})
    {
        int keys = 0;
        m_link->GetKey(SeededUuid(1), [&](const auto& key) {
            EXPECT_FALSE(key);
            ++keys;
        });
        const auto request = Sent().back();
        EXPECT_EQ(request.command.GetParamInt32(1).second, 12);
        EXPECT_EQ(request.timeoutSeconds, 180u);
        // Delivery alone does not end the request; the key count must still be 0.
        request.callback(BCommand(), qvclientbase::BCommandCallback::OK);
        EXPECT_EQ(keys, 0);
        request.callback(BCommand(), result);
        EXPECT_EQ(keys, 1);
    }
    // An answer without parameter 4: an empty key and no log line.
    qvtesting::CapturingLogSink log;
    int keys = 0;
    m_link->GetKey(SeededUuid(2), [&](const auto& key) {
        EXPECT_FALSE(key);
        ++keys;
    });
    BCommand answer(71, 1, nullptr);
    answer.SetParamInt32(1, 12);
    answer.SetParamUuid(2, Sent().back().command.GetParamUuid(2).second);
    m_link->HandleIpcCommand(answer);
    EXPECT_EQ(keys, 1);
    // An answer that contains no key is a regular result, not a malformed one, so it must not be
    // logged.
    EXPECT_EQ(log.Size(), 0u);
}

}  // namespace

namespace
{

// Sends and receives an account with recognisable key bytes, over a working and over a refusing
// link, and searches each captured log line for them.
TEST(ControlCenterLinkSecrets, AccountsAndKeysNeverReachTheLog)
{
    qvtesting::CapturingLogSink sink(0);
    auto ipc = std::make_shared<qvtesting::RecordingInterProcess>();
    const auto link = ControlCenterIPCImplementation::Create([ipc] { return ipc; });
    auto account = std::make_shared<AccountInfo>();
    account->signatureKeyPacked = qvstd::SecretByteArray(qvstd::ByteArray::FromString("SECRETKEYBYTES"));
    account->macKeyPacked = qvstd::ByteArray::FromString("SECRETMACBYTES");
    link->SendPacket(
        11, BCommand(61, 18, nullptr), [](auto&&, auto&&) {}, account);
    link->SendPacketToAccount(11, BCommand(61, 18, nullptr), {}, 1, account);
    link->SendPacketWithReply(11, BCommand(61, 18, nullptr), account, [](auto&&, bool) {}, {});
    // From here on sending fails, which takes the error path; its log lines are searched as well.
    ipc->RefuseSends(true);
    link->SendPacket(
        11, BCommand(61, 18, nullptr), [](auto&&, auto&&) {}, account);
    BCommand reply(71, 1, nullptr);
    reply.SetParamInt32(1, 10);
    qvstd::ByteArray bytes;
    AccountInfo::Serialize(*account, bytes);
    reply.SetParamByteArray(2, bytes);
    // The reply carries no reply id that anyone waits for, so this also covers what is logged
    // about an answer that finds no request.
    link->HandleIpcCommand(reply);
    for (const std::wstring& line : sink.Texts())
    {
        EXPECT_EQ(line.find(L"SECRET"), std::wstring::npos) << qvstd::WideToUtf8(line);
        // The same bytes written as hex digits: S is 53, E 45, C 43, R 52, E 45 and T 54. This
        // catches a key that was logged as a hex dump.
        EXPECT_EQ(line.find(L"534543524554"), std::wstring::npos) << qvstd::WideToUtf8(line);
    }
    // Makes sure the search was not empty of meaning: the three sends before the refusal did go
    // out, and the refused fourth one was not recorded.
    EXPECT_EQ(ipc->SentCommands().size(), 3u);
}

}  // namespace
