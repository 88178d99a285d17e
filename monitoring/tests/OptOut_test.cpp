// Device opt-out: the setting "OptOutDevice" against a real settings object,
// a recording relay whose sends the tests complete, and recording statistics
// and decision-data sinks.

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "monitoring/qvoptout/NoStatisticsOptOutSink.h"
#include "monitoring/qvoptout/OptOutManager.h"
#include "settings/qvsettings/Settings.h"

namespace
{

using qvoptout::OptOutManager;
namespace Flag = qvsettings::PropertyFlag;

// The tests drive an opt-out manager through a setting or a direct SetOptOut call and watch what
// comes out at its collaborators. A send is parked here together with its callback, and nothing
// answers it until a test plays the answer through Complete. Only then can the result reach the
// caller's callback, the decision data and the statistics, so each stage can be checked
// separately. The fixture shares one settings object between test and manager: values written
// before Start form the starting state, later writes act as live changes.
class FakeSecureNetwork final : public qvsecurenetwork::ISecureNetwork
{
public:
    struct Sent
    {
        std::int64_t destination;
        qvbcommand::BCommand command;
        Callback callback;
    };

    void SendCommand(qvbrumletid::MagicBrumletID, const qvbcommand::BCommand&, Callback) override
    {
        // Only a command to a numeric device id is an expected route. The other send overloads
        // record a failure that does not abort, so the test runs on and its later checks still
        // report.
        ADD_FAILURE() << "sent to a brumlet id";
    }
    void SendCommand(const std::int64_t& deviceId, const qvbcommand::BCommand& command, Callback callback) override
    {
        // Device id and command are copied because they arrive as references that may not outlive
        // the call. The callback is stored without being run, which keeps the answer strictly
        // later than the send.
        sent.push_back({deviceId, command, std::move(callback)});
    }
    void SendData(qvbrumletid::MagicBrumletID, std::int32_t, const qvstd::ByteArray&, Callback) override
    {
        ADD_FAILURE() << "raw data sent";
    }
    void SendData(const std::int64_t&, std::int32_t, const qvstd::ByteArray&, Callback) override
    {
        ADD_FAILURE() << "raw data sent";
    }
    void Send(const std::int64_t&, std::int32_t, const qvstd::ByteArray&, Callback,
              const qvsecurenetwork::ContextMap&) override
    {
        ADD_FAILURE() << "raw payload sent";
    }
    std::shared_ptr<qvinterprocessbase::NetworkCallbackHandle> RegisterBCommandCallback(std::uint8_t,
                                                                                        DataCallback) override
    {
        return nullptr;
    }

    // Completes the oldest pending send.
    void Complete(const boost::system::error_code& error, const qvbcommand::BCommand& answer)
    {
        // A fatal assertion in a helper returns from the helper only. It keeps front() off an
        // empty vector, but the calling test carries on after it.
        ASSERT_FALSE(sent.empty());
        // The entry is moved out and erased before its callback runs. A callback that sends again
        // would push into the same vector, and a reallocation would invalidate a reference to the
        // element being called.
        Sent first = std::move(sent.front());
        sent.erase(sent.begin());
        first.callback(error, answer);
    }

    std::vector<Sent> sent;
};

class RecordingHub final : public qvconfiguration::IConfigurationHub
{
public:
    void HandleIPCResponse(const qvbcommand::BCommandPtr&) override {}
    void HandleIPCConnect() override {}
    void RegisterForFeature(qvconfiguration::FeatureID, qvconfiguration::RegisteredCallback,
                            qvconfiguration::FeatureDataCallback) override
    {
    }
    // The whole map is kept for each call, so a test can check both how often decision data was
    // set and that no extra key came along.
    void SetDecisionDataValue(const qvconfiguration::DecisionValueMap& values) override { decisions.push_back(values); }
    void ClearDecisionDataValue(const std::vector<std::uint32_t>&) override {}
    void SendToConfigurationHandler(qvbcommand::BCommand&, qvclientbase::BCommandCallback::Function) override {}

    std::vector<qvconfiguration::DecisionValueMap> decisions;
};

class RecordingStatistics final : public qvoptout::IStatisticsOptOutSink
{
public:
    // Repeats are kept in order: two reports of 0 read as {0, 0}, not as one state.
    void SetOptOutState(std::int32_t state) override { states.push_back(state); }
    std::vector<std::int32_t> states;
};

// Without a value the result parameter is left out altogether, which is a different answer from a
// result of 0. OptOutAnswer(0) is a success, OptOutAnswer(std::nullopt) an answer the manager has
// to treat as failed.
qvbcommand::BCommand OptOutAnswer(std::optional<std::int32_t> result)
{
    qvbcommand::BCommand answer(2, OptOutManager::kCommandClass, nullptr);
    if (result)
    {
        answer.SetParamInt32(OptOutManager::kParamAnswerResult, *result);
    }
    return answer;
}

class OptOutTest : public ::testing::Test
{
protected:
    // The defaults describe a device that has not opted out and knows neither id, since 0 counts
    // as no id. A test that needs another starting state overwrites these before calling Start.
    OptOutTest()
        : log(qvapplog::LogLevel::Debug),
          settings(std::make_shared<qvsettings::Settings>(L"1.0", Flag::ScopeMachine,
                                                          qvsettings::Settings::ConverterList{}, false, 4, nullptr))
    {
        settings->RegisterProperty(L"OptOutDevice", qvsettings::PropertyValue(false), 0x1060000609ull);
        settings->RegisterProperty(L"ClientIdOfSession", qvsettings::PropertyValue(0), 0x240000204ull);
        settings->RegisterProperty(L"ClientID", qvsettings::PropertyValue(0), 0x240000001ull);
    }

    // The caller has to hold the returned pointer for as long as the manager should react: once it
    // is released, setting changes are no longer followed.
    std::shared_ptr<OptOutManager> Start() { return OptOutManager::Create(statistics, network, settings, hub); }

    // Declared first, so it is constructed before the settings and destroyed after them, and it
    // captures during their whole life.
    qvtesting::CapturingLogSink log;
    std::shared_ptr<qvsettings::Settings> settings;
    std::shared_ptr<FakeSecureNetwork> network = std::make_shared<FakeSecureNetwork>();
    std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
    std::shared_ptr<RecordingStatistics> statistics = std::make_shared<RecordingStatistics>();
};

TEST_F(OptOutTest, OptedInAtStartOnlyInformsTheStatistics)
{
    const auto manager = Start();
    EXPECT_TRUE(network->sent.empty());
    EXPECT_EQ(std::vector<std::int32_t>{0}, statistics->states);
    EXPECT_TRUE(hub->decisions.empty());
    // The result line is logged although nothing was sent: without an opt-out there is no answer
    // to wait for, and the result 0 is reported locally.
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Warning, L"OptOutManager::[]ResultCB: Send message result 0"))
        << log.Dump();
}

// The value passed in is not sent as it is: 1 travels as kind 0 and 2 as kind 1 in parameter 4,
// while 7 leaves that parameter out. Parameter 3 carries the session's id in each case.
TEST_F(OptOutTest, CommandCarriesSessionClientIdAndKind)
{
    struct Case
    {
        const char* name;
        qvoptout::IOptOutManager::OptOutValue value;
        std::optional<std::uint32_t> kind;
    };
    const Case cases[] = {
        {"opt out", 1, 0u},
        {"second kind", 2, 1u},
        {"other value has no kind", 7, std::nullopt},
    };
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(4242));
    const auto manager = Start();
    for (const auto& c : cases)
    {
        // The commands of earlier cases are never answered. Clearing drops them with their
        // callbacks unrun, so front() below is this case's command, and it also shows that an
        // unanswered command does not hold up the next one.
        network->sent.clear();
        manager->SetOptOut(c.value, [](int) {});
        ASSERT_EQ(1u, network->sent.size()) << c.name;
        const auto& sent = network->sent.front();
        EXPECT_EQ(OptOutManager::kDestination, sent.destination) << c.name;
        EXPECT_EQ(1, sent.command.GetCommandType()) << c.name;
        EXPECT_EQ(125, sent.command.GetCommandClass()) << c.name;
        const auto clientId = sent.command.GetParamUInt32(3);
        EXPECT_EQ(4u, clientId.first) << c.name;
        EXPECT_EQ(4242u, clientId.second) << c.name;
        const auto kind = sent.command.GetParamUInt32(4);
        if (c.kind)
        {
            EXPECT_EQ(4u, kind.first) << c.name;
            EXPECT_EQ(*c.kind, kind.second) << c.name;
        }
        else
        {
            // Absence is checked with HasParam and not by reading a 0, because 0 is a real kind,
            // the one sent for value 1.
            EXPECT_FALSE(sent.command.HasParam(4)) << c.name;
        }
    }
}

// An opt-out is recorded only when the send had no error and the answer carries result 0. A result
// of 5 is handed on to the caller unchanged, while a failed send and an answer without a result
// both end as 1.
TEST_F(OptOutTest, AnswersDecideWhatIsRecorded)
{
    struct Case
    {
        const char* name;
        boost::system::error_code error;
        std::optional<std::int32_t> answer;
        int expected;
        bool recorded;
        // Read only for cases that are not recorded, so the success case can leave it null.
        const wchar_t* line;
        int level;
    };
    const auto refused = boost::system::errc::make_error_code(boost::system::errc::connection_refused);
    const Case cases[] = {
        {"success", {}, 0, 0, true, nullptr, 0},
        {"refused by the main daemon",
         {},
         5,
         5,
         false,
         L"OptOutManager::SendCommand: Send message result 5",
         qvapplog::LogLevel::Warning},
        {"send failed", refused, std::nullopt, 1, false, L"OptOutManager::SendCommand: Send message failed",
         qvapplog::LogLevel::Error},
        {"answer without result",
         {},
         std::nullopt,
         1,
         false,
         L"OptOutManager::SendCommand: Send message failed",
         qvapplog::LogLevel::Error},
    };
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(7));
    const auto manager = Start();
    for (const auto& c : cases)
    {
        // The sinks collect over the whole test, and Start has already reported state 0 to the
        // statistics. Without clearing, a leftover entry would count towards this case.
        hub->decisions.clear();
        statistics->states.clear();
        log.Clear();
        std::vector<int> results;
        manager->SetOptOut(1, [&results](int result) { results.push_back(result); });
        ASSERT_EQ(1u, network->sent.size()) << c.name;
        // The caller must not hear a result before the answer is in; an early success would be
        // reported for a command that may still be refused.
        EXPECT_TRUE(results.empty()) << c.name;
        // This also removes the entry from the relay, which lets the next case again expect
        // exactly one pending send.
        network->Complete(c.error, OptOutAnswer(c.answer));
        EXPECT_EQ(std::vector<int>{c.expected}, results) << c.name;
        if (c.recorded)
        {
            ASSERT_EQ(1u, hub->decisions.size()) << c.name;
            // The value given to SetOptOut, 1, is stored under key 34, and the comparison of whole
            // maps rules out other keys.
            const qvconfiguration::DecisionValueMap expected{{34u, std::int32_t{1}}};
            EXPECT_EQ(expected, hub->decisions.front()) << c.name;
            EXPECT_EQ(std::vector<std::int32_t>{1}, statistics->states) << c.name;
        }
        else
        {
            EXPECT_TRUE(hub->decisions.empty()) << c.name;
            EXPECT_TRUE(statistics->states.empty()) << c.name;
            EXPECT_TRUE(log.Contains(c.level, c.line)) << c.name << "\n" << log.Dump();
        }
    }
}

TEST_F(OptOutTest, WaitsForTheSessionClientId)
{
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    const auto manager = Start();
    EXPECT_TRUE(network->sent.empty());

    // Rewriting "no id" keeps waiting.
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(0));
    EXPECT_TRUE(network->sent.empty());

    // The first usable id releases the held command. It carries that id, 99, and kind 0, so the
    // setting being true has the same effect as SetOptOut(1).
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(99));
    ASSERT_EQ(1u, network->sent.size());
    EXPECT_EQ(99u, network->sent.front().command.GetParamUInt32(3).second);
    EXPECT_EQ(0u, network->sent.front().command.GetParamUInt32(4).second);

    // The waiting observer is gone once the command went out.
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(100));
    EXPECT_EQ(1u, network->sent.size());

    network->Complete({}, OptOutAnswer(0));
    EXPECT_EQ(1u, hub->decisions.size());
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Warning, L"OptOutManager::[]ResultCB: Send message result 0"));
}

TEST_F(OptOutTest, OptingBackInWhileWaitingForTheIdCallsTheOptOutOff)
{
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    const auto manager = Start();
    EXPECT_TRUE(network->sent.empty());
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(false));
    // The id arrives after the opt-out was withdrawn. If the earlier wait were still active, this
    // write would send a command against the current setting.
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(99));
    EXPECT_TRUE(network->sent.empty());
    // Opting out again waits anew and goes out once.
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(0));
    // The id was put back to 0 just before; with 99 still set, the opt-out would go out at once
    // and there would be no second wait to test.
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    EXPECT_TRUE(network->sent.empty());
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(7));
    ASSERT_EQ(1u, network->sent.size());
    EXPECT_EQ(7u, network->sent.front().command.GetParamUInt32(3).second);
}

// The property is signed but the command's parameter is not: -5 would go out as 4294967291. A mere
// test for non-zero would let it through, so only an id above 0 may end the wait.
TEST_F(OptOutTest, ANegativeSessionClientIdIsNoId)
{
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(-5));
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    const auto manager = Start();
    EXPECT_TRUE(network->sent.empty());
    // This is a real change of value, unlike writing -5 again, and still must not release the
    // command.
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(-6));
    EXPECT_TRUE(network->sent.empty());
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(12));
    ASSERT_EQ(1u, network->sent.size());
    EXPECT_EQ(12u, network->sent.front().command.GetParamUInt32(3).second);
}

// Either id is enough to end the wait, but the two are not interchangeable: the machine's 55
// permits the send and does not replace the session's 0 in parameter 3.
TEST_F(OptOutTest, MachineClientIdIsEnoughToSendAtOnce)
{
    settings->SetValue(L"ClientID", qvsettings::PropertyValue(55));
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    const auto manager = Start();
    ASSERT_EQ(1u, network->sent.size());
    // The command names the session's id, which is still unknown.
    EXPECT_EQ(0u, network->sent.front().command.GetParamUInt32(3).second);
}

TEST_F(OptOutTest, SettingChangesAreFollowedUntilReleased)
{
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(3));
    auto manager = Start();
    EXPECT_EQ(std::vector<std::int32_t>{0}, statistics->states);

    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    ASSERT_EQ(1u, network->sent.size());

    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(false));
    // Opting back in is reported to the statistics at once and sends no command. The second 0
    // comes from this change; the opt-out before it added no 1 because its answer is still
    // pending.
    EXPECT_EQ((std::vector<std::int32_t>{0, 0}), statistics->states);
    EXPECT_EQ(1u, network->sent.size());

    // An answer arriving after release is dropped, and no observer remains.
    manager.reset();
    // The parked callback outlives the manager, so it has to notice that its owner is gone instead
    // of using it.
    network->Complete({}, OptOutAnswer(0));
    EXPECT_TRUE(hub->decisions.empty());
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    EXPECT_TRUE(network->sent.empty());
}

// The wait for an id must neither keep the manager alive nor fire after it: id 12 would otherwise
// release the held opt-out.
TEST_F(OptOutTest, PendingWaitEndsWithTheManager)
{
    settings->SetValue(L"OptOutDevice", qvsettings::PropertyValue(true));
    auto manager = Start();
    manager.reset();
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(12));
    EXPECT_TRUE(network->sent.empty());
}

TEST_F(OptOutTest, GoneSettingsStopEverything)
{
    // Constructed directly, not through Create, so that the settings can disappear before Init
    // runs. This relies on the manager not owning the settings: the reset below releases the
    // fixture's reference, and Init has to find them gone.
    auto manager = std::make_shared<OptOutManager>(statistics, network, settings, hub);
    settings.reset();
    EXPECT_FALSE(manager->Init());
    bool called = false;
    manager->SetOptOut(1, [&called](int) { called = true; });
    // With the settings gone the callback is not called at all, unlike with a missing relay, where
    // the caller does get a failure result.
    EXPECT_FALSE(called);
    EXPECT_TRUE(network->sent.empty());
}

TEST_F(OptOutTest, MissingRelayReportsFailure)
{
    settings->SetValue(L"ClientIdOfSession", qvsettings::PropertyValue(3));
    const auto manager =
        OptOutManager::Create(std::make_shared<qvoptout::NoStatisticsOptOutSink>(), nullptr, settings, nullptr);
    std::vector<int> results;
    // No relay means no later answer, so the failure has to be delivered within this call. The hub
    // is null as well, which this path has to tolerate.
    manager->SetOptOut(1, [&results](int result) { results.push_back(result); });
    EXPECT_EQ(std::vector<int>{OptOutManager::kSendFailed}, results);
}

}  // namespace
