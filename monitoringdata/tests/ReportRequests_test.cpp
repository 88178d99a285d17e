// The one-shot requests: the commands they build, what they log, and that
// each completes exactly once, also without an answer.

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fstream>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/testing/InMemoryIpcSettings.h"
#include "ipc/testing/SenderTestChannels.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResult.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/qvpelmoramonitoring/ReportDeleteDiscoveryData.h"
#include "monitoringdata/qvpelmoramonitoring/ReportIPAddress.h"
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodes.h"
#include "monitoringdata/qvpelmoramonitoring/ReportNetworkNodesFactory.h"
#include "monitoringdata/qvpelmoramonitoring/ReportUpdateResult.h"
#include "monitoringdata/qvpelmoramonitoring/RequestIPAddress.h"
#include "monitoringdata/tests/StoreTestSupport.h"
#include "settings/qvsettings/CustomStorageTextfileConfiguration.h"
#include "settings/qvsettings/StorageTextfile.h"

namespace
{

using namespace qvpelmoramonitoring;
using qvproviderapi::MonitoringData::CheckResult;
namespace pt = boost::posix_time;
constexpr int kInfo = qvapplog::LogLevel::Info;
constexpr int kError = qvapplog::LogLevel::Error;

// Requests run here without network or clock: the sender keeps each command until the test answers
// it, and the timers expire only when the test fires them. The three minutes in the context
// therefore never pass in real time.
class ReportRequestTest : public testing::Test
{
protected:
    // A stored callback or a pending timer can hold a request, and that request was given this
    // very sender and these timers. Emptying both keeps an unanswered request from living on after
    // its test.
    void TearDown() override
    {
        timers->CancelAll();
        sender->sent.clear();
    }
    ReportRequestContext Context() { return {sender, timers, pt::minutes(3)}; }

    std::shared_ptr<storetest::CapturingSender> sender = std::make_shared<storetest::CapturingSender>();
    std::shared_ptr<storetest::FakeTimerFactory> timers = std::make_shared<storetest::FakeTimerFactory>();
};

// Builds a result whose identifier ends in n and is otherwise zero, so Result(2) appears in the
// log as 00000000-0000-0000-0000-000000000002. Calls with the same n give the same identifier,
// which lets a callback compare against a fresh Result(2).
CheckResult Result(unsigned char n)
{
    boost::uuids::uuid id{};
    id.data[15] = n;
    boost::uuids::uuid check{};
    check.data[0] = 7;
    return CheckResult(id, {}, 1, pt::ptime(boost::gregorian::date(2024, 1, 31)), check, check, pt::ptime(), 0, {});
}

TEST_F(ReportRequestTest, CheckResultReportCarriesPredecessorOnlyWhenGivenAndAlwaysItsOptions)
{
    struct Case
    {
        const char* name;
        std::optional<CheckResult> previous;
        std::uint32_t options;
    };
    // The first row pairs a missing predecessor with options 0, because the two are treated
    // differently: the predecessor's parameter disappears, while a zero option is still sent.
    const Case cases[] = {{"no predecessor, options 0", std::nullopt, 0}, {"with predecessor", Result(1), 2}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        sender->sent.clear();
        // Goes back to 0 together with the emptied list, so that AnswerNext takes the command of
        // this case and not a position left over from the last one.
        sender->answered = 0;
        // The returned value is dropped on purpose: the report has to run without the caller
        // keeping it.
        ReportCheckResultFactory(Context()).Create(Result(2), c.previous, c.options,
                                                   [](const boost::uuids::uuid&, const boost::system::error_code&) {});
        ASSERT_EQ(sender->sent.size(), 1u) << "the factory starts the report";
        const auto& command = sender->sent[0].command;
        EXPECT_EQ(command.GetCommandType(), 61);
        EXPECT_EQ(command.GetCommandClass(), 18);
        EXPECT_TRUE(command.HasParam(1));
        EXPECT_EQ(command.HasParam(2), c.previous.has_value());
        // The width of four proves that the parameter is present, which the value alone would not
        // do for options 0.
        EXPECT_EQ(command.GetParamUInt32(3), std::make_pair(std::size_t{4}, c.options));
        // Completes the report before the next case empties the list, so no time-out of this case
        // stays pending.
        sender->AnswerNext({});
    }
}

TEST_F(ReportRequestTest, CheckResultOutcomesAreLoggedAndHandedOnExactlyOnce)
{
    struct Case
    {
        const char* name;
        bool answer;  // else the time-out fires
        boost::system::error_code error;
        int level;
        const wchar_t* line;
    };
    // The success row spells out the whole function signature that precedes the message. The
    // failure rows match only the end of the line, where the error stands as category name and
    // value, as in "RemoteManagement:1".
    const Case cases[] = {
        {"success",
         true,
         {},
         kInfo,
         L"void qvpelmoramonitoring::ReportCheckResult::HandleResponse(const boost::system::error_code&, "
         L"const "
         L"qvbcommand::BCommand&): CheckResult 00000000-0000-0000-0000-000000000002 successfully reported."},
        {"refused", true, qvmonitoringlayer::make_error_code(1), kError,
         L"): Reporting CheckResult 00000000-0000-0000-0000-000000000002 failed, Error: RemoteManagement:1"},
        {"time-out", false, qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout), kError,
         L"failed, Error: RCommand:1"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        qvtesting::CapturingLogSink sink;
        // A list rather than a single value, so that a second completion would show up as a second
        // entry.
        std::vector<boost::system::error_code> outcomes;
        sender->sent.clear();
        sender->answered = 0;
        {
            // No owner keeps the request: the answer still reaches it.
            auto report = std::make_shared<ReportCheckResult>(
                Context(), Result(2), std::nullopt, 0,
                [&](const boost::uuids::uuid& id, const boost::system::error_code& error) {
                    EXPECT_EQ(id, Result(2).GetCheckResultID());
                    outcomes.push_back(error);
                });
            // When the block ends, the local pointer is gone, and only what Start handed to the
            // sender and the timers can still hold the report.
            report->Start();
        }
        if (c.answer)
        {
            sender->AnswerNext(c.error);
            // Zero timers fired means that the answer removed the time-out; a timer left behind
            // would complete the report a second time.
            EXPECT_EQ(timers->FireAll(), 0u) << "the answer cancels the time-out";
        }
        else
        {
            // The time-out completes the report first. The success answer that follows must then
            // be ignored, or outcomes would hold two entries, the second without an error.
            EXPECT_EQ(timers->FireAll(), 1u);
            sender->AnswerNext({});  // too late
        }
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0], c.error);
        EXPECT_TRUE(sink.Contains(c.level, c.line)) << sink.Texts().size();
    }
}

TEST_F(ReportRequestTest, AnUnownedRequestFailsToStart)
{
    // An object on the stack has no shared owner, so Start cannot obtain the shared pointer that
    // keeps a running request alive, and it throws instead of continuing.
    ReportCheckResult report(Context(), Result(1), std::nullopt, 0, nullptr);
    EXPECT_THROW(report.Start(), std::bad_weak_ptr);
}

TEST_F(ReportRequestTest, NodeReportMapsEveryAddressOfTheBatch)
{
    using NodeList = std::vector<qvproviderapi::MonitoringData::NetworkNode>;
    NodeList nodes;
    for (int n = 1; n <= 3; ++n)
    {
        nodes.emplace_back(qvproviderapi::RMMonitoringCommands::EnumTypes::NNT_Printer,
                           boost::asio::ip::make_address("10.0.0." + std::to_string(n)), pt::ptime(), "", "", "", "",
                           pt::seconds(0), true, qvstd::ByteArray());
    }
    // The callback writes to these by reference, so they are declared before the report and
    // outlive it.
    ProcessedAddressMap results;
    boost::system::error_code outcome;
    int calls = 0;
    auto report = ReportNetworkNodesFactory(Context()).Create(
        nodes, [&](const ProcessedAddressMap& map, const boost::system::error_code& error) {
            results = map;
            outcome = error;
            ++calls;
        });
    EXPECT_TRUE(sender->sent.empty()) << "the factory does not start it";
    report->Start();
    ASSERT_EQ(sender->sent.size(), 1u);

    // The answer is nested: a command of type 149 holds an address and its result for one node,
    // and the command of type 148 carries a list of such records in serialized form.
    qvbcommand::BCommand record(149, 18, nullptr);
    record.SetParamUtf8String(1, "10.0.0.2");
    record.SetParamUInt32(2, 1);
    qvbcommand::BCommand answer(148, 18, nullptr);
    answer.SetParamVectorOfByteArray(1, {record.Serialize()});
    qvtesting::CapturingLogSink sink;
    sender->AnswerNext({}, answer);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(outcome);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results.at(boost::asio::ip::make_address("10.0.0.1")), 4u);
    EXPECT_EQ(results.at(boost::asio::ip::make_address("10.0.0.2")), 1u);
    EXPECT_TRUE(sink.Contains(kInfo, L"ReportNetworkNodes::HandleResponse(): 3 network nodes successfully reported."));
    EXPECT_EQ(sink.Count(L"was not processed"), 2u);

    // Any other answer is an invalid payload.
    report = ReportNetworkNodesFactory(Context()).Create(
        nodes, [&](const ProcessedAddressMap& map, const boost::system::error_code& error) {
            results = map;
            outcome = error;
        });
    report->Start();
    // Transport succeeds here, but type 5 is not the expected 148, so the error comes from judging
    // the answer and not from the sender.
    sender->AnswerNext({}, qvbcommand::BCommand(5, 18, nullptr));
    EXPECT_EQ(outcome, qvmonitoringlayer::make_error_code(8));
    // The callback still gets a map with an entry for each of the three nodes, so a caller can
    // look up its addresses after a failure too.
    EXPECT_EQ(results.size(), 3u);
    EXPECT_TRUE(sink.Contains(kError, L"ReportNetworkNodes::HandleResponse(): Invalid payload: CC=18 CT=5"));
}

TEST_F(ReportRequestTest, DeleteReportReadsItsResultCode)
{
    struct Case
    {
        const char* name;
        qvbcommand::BCommand answer;
        boost::system::error_code error;
        std::uint32_t code;
    };
    qvbcommand::BCommand withCode(172, 18, nullptr);
    withCode.SetParamUInt32(1, 1);
    // A reply of type 172 without its parameter counts as code 0 and is no error. A default
    // command is not such a reply at all, and gives error 8 with code 0.
    const Case cases[] = {
        {"code 1", withCode, {}, 1},
        {"no parameter", qvbcommand::BCommand(172, 18, nullptr), {}, 0},
        {"no payload", qvbcommand::BCommand(), qvmonitoringlayer::make_error_code(8), 0},
    };
    // One object serves all three cases: Start may be called again once the previous answer has
    // arrived.
    auto request = std::make_shared<ReportDeleteDiscoveryData>(Context());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // The lambda refers to variables of this loop pass, so the answer has to come before the
        // pass ends.
        request->Start([&](const boost::system::error_code& error, std::uint32_t code) {
            ++calls;
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(code, c.code);
        });
        // The list is not emptied between the cases, so the command just sent is the last one,
        // while AnswerNext moves on through the list in order.
        EXPECT_EQ(sender->sent.back().command.GetCommandType(), 171);
        sender->AnswerNext({}, c.answer);
        EXPECT_EQ(calls, 1);
    }
}

TEST_F(ReportRequestTest, IpAddressReportRefusesTheUnspecifiedAddress)
{
    int calls = 0;
    qvtesting::CapturingLogSink sink;
    // A default address is the unspecified 0.0.0.0. Start refuses it with a log line only: nothing
    // is sent and the callback is not called, so a caller must not wait for it in this case.
    std::make_shared<ReportIPAddress>(Context(), boost::asio::ip::address(), [&](const boost::system::error_code&) {
        ++calls;
    })->Start();
    EXPECT_TRUE(sender->sent.empty());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(sink.Contains(kError, L"ReportIPAddress::Start(): unspecified IP address"));

    // The counter is still 0 here, so the single call checked below can only come from this second
    // report.
    std::make_shared<ReportIPAddress>(Context(), boost::asio::ip::make_address("2001:db8::5"),
                                      [&](const boost::system::error_code&) { ++calls; })
        ->Start();
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(sender->sent[0].command.GetCommandType(), 119);
    EXPECT_EQ(sender->sent[0].command.GetParamUtf8String(1).second, "2001:db8::5");
    sender->AnswerNext({});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sink.Contains(kInfo, L"ReportIPAddress::HandleResponse(): IP address succesfully reported"));
}

TEST_F(ReportRequestTest, IpAddressRequestReadsTheAnswer)
{
    struct Case
    {
        const char* name;
        boost::system::error_code error;
        std::optional<std::uint32_t> status;
        std::string text;
        std::string expected;
        const wchar_t* logged;
    };
    const Case cases[] = {
        {"IPv6", {}, 1, "2001:db8::1", "2001:db8::1", nullptr},
        {"IPv4", {}, 1, "192.0.2.7", "192.0.2.7", nullptr},
        {"unparsable", {}, 1, "not an address", "0.0.0.0", L"Unable to parse ip address"},
        {"all zeros", {}, 1, "0.0.0.0", "0.0.0.0", nullptr},
        {"not found", {}, 2, "", "0.0.0.0", L"Unable to obtain external ip address, Error: 2"},
        {"no status", {}, std::nullopt, "", "0.0.0.0", L"Unable to obtain external ip address, Error: 0"},
        {"odd status", {}, 9, "", "0.0.0.0", L"Unexpected error code, Error: 9"},
        {"failure", qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::NoRoute), std::nullopt, "", "0.0.0.0",
         L"Requesting IP failed, Error: RCommand:2"},
    };
    auto settings = std::make_shared<qvtesting::InMemoryIpcSettings>();
    // The request checks this setting in Start and sends only when it is true.
    settings->Set(L"Is_Logged_In", true);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so that the command is found at index 0 each time.
        auto network = std::make_shared<qvtesting::RecordingSecureNetwork>();
        std::vector<boost::asio::ip::address> results;
        qvtesting::CapturingLogSink sink;
        // The temporary pointer is gone after this statement. The recorded callback invoked below
        // must keep what it needs to deliver the result.
        std::make_shared<RequestIPAddress>([&](const boost::asio::ip::address& a) { results.push_back(a); }, network,
                                           settings, timers)
            ->Start();
        ASSERT_EQ(network->sends.size(), 1u);
        EXPECT_EQ(network->sends[0].deviceId, 47);
        EXPECT_EQ(network->sends[0].command.GetCommandType(), 1);
        EXPECT_EQ(network->sends[0].command.GetCommandClass(), 54);
        qvbcommand::BCommand answer(2, 54, nullptr);
        // Without a status the parameter is left out altogether, which is different from sending a
        // 0.
        if (c.status)
        {
            answer.SetParamUInt32(2, *c.status);
        }
        answer.SetParamUtf8String(1, c.text);
        network->sends[0].callback(c.error, answer);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].to_string(), c.expected);
        // A null entry leaves the log unchecked; it does not demand silence.
        if (c.logged)
        {
            EXPECT_TRUE(sink.Contains(kError, c.logged));
        }
    }

    // Not logged in: completes inside Start with nothing sent.
    settings->Set(L"Is_Logged_In", false);
    auto network = std::make_shared<qvtesting::RecordingSecureNetwork>();
    int calls = 0;
    std::make_shared<RequestIPAddress>(
        [&](const boost::asio::ip::address& a) {
            EXPECT_TRUE(a.is_unspecified());
            ++calls;
        },
        network, settings, timers)
        ->Start();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(network->sends.empty());
}

// Each Start here is made on a new report object, yet the reports respect each other's flight. The
// in-flight state therefore spans objects, and a test has to answer or time out what it sent, or a
// later start would be held back.
class UpdateResultTest : public ReportRequestTest
{
protected:
    // The argument is ignored: each call opens the same settings file for reading and writing.
    // Test and report use separate storage objects, so a value passes between them only through
    // that file.
    std::shared_ptr<qvsettings::IStorage> Storage(bool)
    {
        return std::make_shared<qvsettings::StorageTextfile>(
            qvsettings::CustomStorageTextfileConfiguration((folder.Path() / "settings.conf").string(), 5),
            qvsettings::StorageTextfile::ModeReadWrite, L"Monitoring\\", NoKey());
    }
    static qvsettings::StorageEncryptionSettings NoKey()
    {
        qvsettings::StorageEncryptionSettings settings;
        settings.builtInKeyFile = std::string();
        return settings;
    }
    // The storage callback captures the fixture, so a report must not use it after the fixture is
    // gone.
    std::shared_ptr<ReportUpdateResult> Make()
    {
        return std::make_shared<ReportUpdateResult>(Context(), L"15.2.7", [this](bool ro) { return Storage(ro); });
    }

    // Each test has its own fixture object and with it its own folder object, so the tests do not
    // hand stored results to one another.
    storetest::TempFolder folder;
};

TEST_F(UpdateResultTest, NothingStoredSendsNothingAndResultZeroEndsAtOnce)
{
    qvtesting::CapturingLogSink sink;
    Make()->Start();
    EXPECT_TRUE(sender->sent.empty());

    // Result 0 is logged with the build version but not sent. It must also leave no flight open,
    // which the explicit start further down relies on.
    Storage(false)->SaveInt(L"UpdateResult", 0);
    Make()->Start();
    EXPECT_TRUE(sender->sent.empty());
    EXPECT_TRUE(sink.Contains(kInfo, L"UpdateResult: 0, BuildVersion: 15.2.7, ErrorMessage: "));

    // Nothing is in flight after result 0: an explicit result goes out.
    Make()->Start(3, L"disk full");
    ASSERT_EQ(sender->sent.size(), 1u);
    const auto& command = sender->sent[0].command;
    EXPECT_EQ(command.GetCommandType(), 53);
    EXPECT_EQ(command.GetParamUInt32(1).second, 3u);
    EXPECT_EQ(command.GetParamString(2).second, L"15.2.7");
    EXPECT_EQ(command.GetParamString(3).second, L"disk full");
    // No additional information is stored yet, so the parameter is missing and not sent as an
    // empty text.
    EXPECT_FALSE(command.HasParam(4));
    // Ends the flight. Without an answer the next start would only wait and the second command
    // would not appear. A refusal does this just as a success would.
    sender->AnswerNext(qvmonitoringlayer::make_error_code(1));

    // A stored but empty text has to be treated like one that was never stored.
    Storage(false)->SaveString(L"AdditionalUpdateInformation", L"");
    Make()->Start(3, L"");
    ASSERT_EQ(sender->sent.size(), 2u);
    EXPECT_FALSE(sender->sent[1].command.HasParam(4)) << "empty additional information";
    sender->AnswerNext(qvmonitoringlayer::make_error_code(1));
}

TEST_F(UpdateResultTest, OneReportInFlightAndTheFlagClearsAfterEveryAnswer)
{
    Storage(false)->SaveInt(L"UpdateResult", 4);
    Storage(false)->SaveString(L"AdditionalUpdateInformation", L"from 15.1");
    // The first call sends, and the second finds a flight open. It is remembered and not dropped,
    // as the answer below shows.
    Make()->Start();
    Make()->Start();
    ASSERT_EQ(sender->sent.size(), 1u) << "two starts in a row send one command";
    EXPECT_EQ(sender->sent[0].command.GetParamUtf8String(4).second, "from 15.1");

    // The failure closes the first flight, and the waiting start goes out before AnswerNext
    // returns. The stored result stays in place, because the report has not been accepted yet.
    sender->AnswerNext(qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout));
    ASSERT_EQ(sender->sent.size(), 2u) << "the start during the flight follows the failure";
    EXPECT_TRUE(Storage(true)->LoadInt(L"UpdateResult"));

    // Success removes the stored value, so the same result is not reported again by a later start.
    sender->AnswerNext({});
    EXPECT_FALSE(Storage(true)->LoadInt(L"UpdateResult")) << "a taken report removes the value";

    // The flight ended with the success: a later result of the same run goes out.
    Storage(false)->SaveInt(L"UpdateResult", 6);
    Make()->Start();
    ASSERT_EQ(sender->sent.size(), 3u);
    EXPECT_EQ(sender->sent[2].command.GetParamUInt32(1).second, 6u);

    // An answer that never comes ends with the time-out, which clears the flight.
    EXPECT_EQ(timers->FireAll(), 1u);
    // The time-out left the stored 6 in place, so this start finds a result to send and becomes
    // the fourth command.
    Make()->Start();
    EXPECT_EQ(sender->sent.size(), 4u);
    // Two answers are needed: the first goes to the third command, which has already timed out,
    // and only the second reaches the fourth and ends its flight.
    sender->AnswerNext({});
    sender->AnswerNext({});
    EXPECT_EQ(ReportUpdateResult::CheckForUpdates(), nullptr);
}

}  // namespace
