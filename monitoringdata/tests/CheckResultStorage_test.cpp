// The check-result store as a state machine: what it stores, what it sends,
// how each outcome moves it on, and what reaches its file.

#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "ipc/qvrcmd/ErrorCategory.h"
#include "ipc/qvsecurenetwork/SecureNetworkErrorCode.h"
#include "monitoringdata/qvmonitoringlayer/ErrorCategory.h"
#include "monitoringdata/qvpelmoramonitoring/CheckResultStorageJson.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
using qvproviderapi::MonitoringData::CheckResult;
namespace pt = boost::posix_time;

boost::uuids::uuid Uuid(unsigned char n, unsigned char kind = 0)
{
    boost::uuids::uuid id{};
    id.data[0] = kind;
    id.data[15] = n;
    id.data[6] = 0x40;
    return id;
}

// The check result carried in a 61/18 report (parameter 1) and whether the
// predecessor (parameter 2) came along.
qvbcommand::BCommand Inner(const qvbcommand::BCommand& report, std::uint8_t param)
{
    qvbcommand::BCommand inner;
    EXPECT_TRUE(inner.TryDeserialize(report.GetParamByteArray(param)));
    return inner;
}
boost::uuids::uuid ReportedId(const qvbcommand::BCommand& report)
{
    return Inner(report, 1).GetParamUuid(1).second;
}

// Lets a test deliver an answer at the moment a result, already stored, is
// about to be sent: what an I/O worker does while the check's thread is
// between the two steps.
class StoreWithAHook : public CheckResultStorage
{
public:
    using CheckResultStorage::CheckResultStorage;
    void SendReport(const CheckResult& result, qvproviderapi::MonitoringData::CheckResultReportOptions options) override
    {
        if (auto hook = std::exchange(beforeNextSend, nullptr))
        {
            hook();
        }
        CheckResultStorage::SendReport(result, options);
    }
    std::function<void()> beforeNextSend;
};

class CheckResultStoreTest : public testing::Test
{
protected:
    void Make(bool registered, boost::filesystem::path directory = {},
              std::size_t backgroundSaveFrom = kDefaultBackgroundSaveFrom,
              std::shared_ptr<qvasyncwrapper::IDispatcher> loader = nullptr)
    {
        if (directory.empty())
        {
            directory = folder.Path();
        }
        settings = storetest::MakeRegistrationSettings(registered);
        auto factory =
            std::make_shared<ReportCheckResultFactory>(ReportRequestContext{sender, requestTimers, pt::minutes(3)});
        hooked = std::make_shared<StoreWithAHook>(dispatcher, factory, settings, directory.wstring(), retryTimers,
                                                  pt::minutes(5), backgroundSaveFrom, OutcomeSaveBounds{},
                                                  std::move(loader));
        store = hooked;
        dispatcher->Post([this] { store->Initialize(pt::hours(30 * 24), pt::hours(100 * 24)); });
        dispatcher->RunAll();
    }

    // A result of policy check `check` created `secondsAgo` before now.
    CheckResult Result(unsigned char n, unsigned char check, std::uint32_t state)
    {
        return CheckResult(Uuid(n, 1), boost::uuids::uuid{}, state, m_now - pt::seconds(3600) + pt::seconds(n),
                           Uuid(check, 2), Uuid(1, 3), pt::ptime(), 0, qvstd::ByteArray());
    }

    std::optional<StoredCheckResult> Stored(unsigned char n) const
    {
        for (const auto& entry : store->GetStoredResults())
        {
            if (entry.result.GetCheckResultID() == Uuid(n, 1))
            {
                return entry;
            }
        }
        return std::nullopt;
    }

    void TearDown() override
    {
        requestTimers->CancelAll();
        retryTimers->CancelAll();
        // Unanswered callbacks hold their requests, which hold the sender.
        sender->sent.clear();
    }

    void SetRegistered(bool value)
    {
        settings->SetValue(kMonitoringServiceRegisteredKey, value);
        dispatcher->RunAll();
    }

    const pt::ptime m_now = pt::second_clock::universal_time();
    storetest::TempFolder folder;
    std::shared_ptr<storetest::ManualDispatcher> dispatcher = std::make_shared<storetest::ManualDispatcher>();
    std::shared_ptr<storetest::CapturingSender> sender = std::make_shared<storetest::CapturingSender>();
    std::shared_ptr<storetest::FakeTimerFactory> requestTimers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<storetest::FakeTimerFactory> retryTimers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<qvsettings::Settings> settings;
    std::shared_ptr<CheckResultStorage> store;
    std::shared_ptr<StoreWithAHook> hooked;
};

TEST_F(CheckResultStoreTest, UnchangedStatesAreDroppedUnlessForcedAndChangesLinkThePredecessor)
{
    Make(false);
    store->HandleCheckResult(Result(1, 7, 1), false, 0);
    store->HandleCheckResult(Result(2, 7, 1), false, 0);  // same state: dropped
    store->HandleCheckResult(Result(3, 7, 1), true, 0);   // forced: kept, linked
    store->HandleCheckResult(Result(4, 7, 2), false, 0);  // change: linked to the forced one
    store->HandleCheckResult(Result(5, 8, 2), false, 0);  // other check: no predecessor
    store->HandleCheckResult(Result(6, 7, 1), false, qvproviderapi::MonitoringData::kReportOptionDoNotLinkPrevious);

    EXPECT_FALSE(Stored(2));
    ASSERT_TRUE(Stored(1) && Stored(3) && Stored(4) && Stored(5) && Stored(6));
    EXPECT_TRUE(Stored(1)->result.GetPreviousResultID().is_nil());
    EXPECT_EQ(Stored(3)->result.GetPreviousResultID(), Uuid(1, 1));
    EXPECT_EQ(Stored(4)->result.GetPreviousResultID(), Uuid(3, 1));
    EXPECT_TRUE(Stored(5)->result.GetPreviousResultID().is_nil());
    EXPECT_TRUE(Stored(6)->result.GetPreviousResultID().is_nil());
    EXPECT_EQ(Stored(6)->reportOptions, qvproviderapi::MonitoringData::kReportOptionDoNotLinkPrevious);
    for (const auto& entry : store->GetStoredResults())
    {
        EXPECT_EQ(entry.reportState, CheckResultPending);
    }
    EXPECT_TRUE(sender->sent.empty()) << "nothing is sent while not registered";
}

TEST_F(CheckResultStoreTest, RegistrationStartsTheBacklogOldestFirstOneAtATime)
{
    Make(false);
    store->HandleCheckResult(Result(3, 9, 1), false, 0);
    store->HandleCheckResult(Result(1, 7, 1), false, 0);
    store->HandleCheckResult(Result(2, 8, 2), false, 0);
    dispatcher->RunAll();
    ASSERT_TRUE(sender->sent.empty());

    SetRegistered(true);
    ASSERT_EQ(sender->sent.size(), 1u) << "one report in flight";
    EXPECT_EQ(ReportedId(sender->sent[0].command), Uuid(3, 1));
    EXPECT_EQ(sender->sent[0].destination, qvbrumletid::MagicBrumletID::MonitoringData);

    // A new result while one is in flight waits its turn. The order is the
    // order the results were made in, whatever their dates say.
    store->HandleCheckResult(Result(4, 10, 1), false, 0);
    ASSERT_EQ(sender->sent.size(), 1u);

    const std::vector<unsigned char> order{3, 1, 2, 4};
    for (std::size_t i = 0; i < order.size(); ++i)
    {
        ASSERT_EQ(sender->sent.size(), i + 1);
        EXPECT_EQ(ReportedId(sender->sent[i].command), Uuid(order[i], 1)) << "report " << i;
        sender->AnswerNext({});
        EXPECT_LE(dispatcher->Pending(), 1u) << "the outcomes share one save";
    }
    EXPECT_EQ(sender->sent.size(), 4u);
    dispatcher->RunAll();
    std::size_t reported = 0;
    ASSERT_TRUE(JsonToCheckResultStorage(
        storetest::ReadText(store->GetFilePath()),
        [&](const CheckResult&, CheckResultReportState state, std::uint32_t) {
            reported += state == CheckResultReported;
        },
        [](const boost::uuids::uuid&) {}, [](const std::pair<boost::uuids::uuid, std::int32_t>&) {}));
    EXPECT_EQ(reported, 4u);
}

TEST_F(CheckResultStoreTest, EachOutcomeClassSetsItsStateAndDecidesWhetherTheNextFollows)
{
    struct Case
    {
        const char* name;
        boost::system::error_code error;
        bool timeOut;  // no answer: the request's own time-out fires
        CheckResultReportState state;
        bool nextFollows;
    };
    const Case cases[] = {
        {"success", {}, false, CheckResultReported, true},
        {"already exists", qvmonitoringlayer::make_error_code(40), false, CheckResultReported, true},
        {"refused", qvmonitoringlayer::make_error_code(1), false, CheckResultFailed, true},
        {"invalid payload", qvmonitoringlayer::make_error_code(8), false, CheckResultFailed, true},
        {"transport time-out", qvrcmd::MakeErrorCode(qvrcmd::ErrorCategory::Timeout), false, CheckResultPending, false},
        {"not logged in", qvsecurenetwork::SecureNetworkErrorCode::MakeErrorCode(5), false, CheckResultPending, false},
        {"no answer at all", {}, true, CheckResultPending, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        sender = std::make_shared<storetest::CapturingSender>();
        requestTimers = std::make_shared<storetest::FakeTimerFactory>();
        retryTimers = std::make_shared<storetest::FakeTimerFactory>();
        const auto directory = folder.Path() / std::to_string(&c - cases);
        boost::filesystem::create_directories(directory);
        Make(true, directory);
        store->HandleCheckResult(Result(1, 7, 1), false, 0);
        store->HandleCheckResult(Result(2, 8, 1), false, 0);
        ASSERT_EQ(sender->sent.size(), 1u);
        if (c.timeOut)
        {
            ASSERT_EQ(requestTimers->FireAll(), 1u);
        }
        else
        {
            sender->AnswerNext(c.error);
        }
        EXPECT_EQ(Stored(1)->reportState, c.state);
        EXPECT_EQ(sender->sent.size(), c.nextFollows ? 2u : 1u);
        if (!c.nextFollows)
        {
            // The slow tick resends the oldest pending result.
            ASSERT_EQ(retryTimers->PendingCount(), 1u);
            retryTimers->FireAll();
            dispatcher->RunAll();
            ASSERT_EQ(sender->sent.size(), 2u);
            EXPECT_EQ(ReportedId(sender->sent[1].command), Uuid(1, 1));
        }
        if (c.timeOut)
        {
            // The late answer of the timed-out request changes nothing.
            sender->sent[0].callback({}, qvbcommand::BCommand());
            EXPECT_EQ(Stored(1)->reportState, CheckResultPending);
            EXPECT_EQ(sender->sent.size(), 2u);
        }
    }
}

TEST_F(CheckResultStoreTest, AResultSettledBeforeItsOwnSendGoesOutOnce)
{
    Make(true);
    store->HandleCheckResult(Result(1, 7, 1), false, 0);
    ASSERT_EQ(sender->sent.size(), 1u);
    // Result 2 is stored; before its thread sends it, the answer to 1
    // arrives, the chain sends 2, and 2 is answered as well.
    hooked->beforeNextSend = [this] {
        sender->AnswerNext({});
        ASSERT_EQ(sender->sent.size(), 2u);
        sender->AnswerNext({});
    };
    store->HandleCheckResult(Result(2, 8, 1), false, 0);
    dispatcher->RunAll();

    std::size_t sentOf2 = 0;
    for (const auto& sent : sender->sent)
    {
        sentOf2 += ReportedId(sent.command) == Uuid(2, 1);
    }
    EXPECT_EQ(sentOf2, 1u);
    EXPECT_EQ(Stored(2)->reportState, CheckResultReported);

    // The slot is free again for the next result.
    store->HandleCheckResult(Result(3, 9, 1), false, 0);
    ASSERT_EQ(sender->sent.size(), 3u);
    EXPECT_EQ(ReportedId(sender->sent[2].command), Uuid(3, 1));
}

// What a crash in the middle of a drain leaves in the file: the refusal is
// there, while the accepted outcome may still wait for the chain's end.
TEST_F(CheckResultStoreTest, ARefusalDuringADrainIsWrittenAtOnce)
{
    Make(false);
    for (unsigned char n = 1; n <= 3; ++n)
    {
        store->HandleCheckResult(Result(n, n, 1), false, 0);
    }
    dispatcher->RunAll();
    SetRegistered(true);
    ASSERT_EQ(sender->sent.size(), 1u);
    sender->AnswerNext(qvmonitoringlayer::make_error_code(1));  // 1 refused; 2 goes out
    sender->AnswerNext({});                                     // 2 accepted; 3 goes out
    ASSERT_EQ(sender->sent.size(), 3u);
    dispatcher->RunAll();

    std::map<boost::uuids::uuid, CheckResultReportState> inFile;
    ASSERT_TRUE(JsonToCheckResultStorage(
        storetest::ReadText(store->GetFilePath()),
        [&](const CheckResult& result, CheckResultReportState state, std::uint32_t) {
            inFile[result.GetCheckResultID()] = state;
        },
        [](const boost::uuids::uuid&) {}, [](const std::pair<boost::uuids::uuid, std::int32_t>&) {}));
    EXPECT_EQ(inFile.at(Uuid(1, 1)), CheckResultFailed);
    EXPECT_EQ(inFile.at(Uuid(3, 1)), CheckResultPending);
}

TEST_F(CheckResultStoreTest, ThePredecessorTravelsOnlyWhileStored)
{
    // A stored file whose pending result names a predecessor that is gone.
    const std::string text = CheckResultStorageToJson(
        {StoredCheckResult{CheckResult(Uuid(5, 1), Uuid(99, 1), 2, m_now - pt::minutes(5), Uuid(7, 2), Uuid(1, 3),
                                       pt::ptime(), 0, qvstd::ByteArray()),
                           CheckResultPending, 0}},
        {});
    std::ofstream(folder.Path() / kCheckResultStorageFileName) << text;
    Make(true);
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_TRUE(sender->sent[0].command.HasParam(1));
    EXPECT_FALSE(sender->sent[0].command.HasParam(2));
    EXPECT_EQ(sender->sent[0].command.GetParamUInt32(3).second, 0u);
    sender->AnswerNext({});

    store->HandleCheckResult(Result(6, 7, 1), false, 2);
    ASSERT_EQ(sender->sent.size(), 2u);
    ASSERT_TRUE(sender->sent[1].command.HasParam(2));
    EXPECT_EQ(Inner(sender->sent[1].command, 2).GetParamUuid(1).second, Uuid(5, 1));
    EXPECT_EQ(Inner(sender->sent[1].command, 1).GetParamUuid(9).second, Uuid(5, 1));
    EXPECT_EQ(sender->sent[1].command.GetParamUInt32(3).second, 2u);
}

TEST_F(CheckResultStoreTest, ChangesOfOneTurnShareOneWriteAndPolicyDataIsSaved)
{
    Make(false);
    for (unsigned char n = 1; n <= 50; ++n)
    {
        store->HandleCheckResult(Result(n, n, 1), false, 0);
    }
    BasicPolicyData policy;
    policy.PolicyVersionID = Uuid(9, 4);
    policy.PolicyChecks[Uuid(1, 2)] = 5;
    store->SetLastPolicyData(policy);
    EXPECT_FALSE(boost::filesystem::exists(store->GetFilePath()));
    EXPECT_EQ(dispatcher->Pending(), 1u) << "one save for the whole turn";
    dispatcher->RunAll();

    std::size_t loaded = 0;
    BasicPolicyData read;
    ASSERT_TRUE(JsonToCheckResultStorage(
        storetest::ReadText(store->GetFilePath()),
        [&](const CheckResult&, CheckResultReportState, std::uint32_t) { ++loaded; },
        [&](const boost::uuids::uuid& id) { read.PolicyVersionID = id; },
        [&](const std::pair<boost::uuids::uuid, std::int32_t>& check) { read.PolicyChecks.insert(check); }));
    EXPECT_EQ(loaded, 50u);
    EXPECT_EQ(read, policy);
    EXPECT_EQ(store->GetLastPolicyData(), policy);
    EXPECT_EQ((boost::filesystem::status(store->GetFilePath()).permissions() & 0777), 0600);
}

TEST_F(CheckResultStoreTest, AFailedWriteStaysDirtyAndIsRetriedOnTheTick)
{
    Make(false);
    // A non-empty folder where the file should be: the rename must fail.
    boost::filesystem::create_directories(store->GetFilePath() / "blocker");
    store->HandleCheckResult(Result(1, 7, 1), false, 0);
    {
        qvtesting::CapturingLogSink sink;
        dispatcher->RunAll();
        EXPECT_TRUE(sink.Contains(qvapplog::LogLevel::Error, L"StoreFile::Write(): writing"));
    }
    ASSERT_EQ(retryTimers->PendingCount(), 1u);
    boost::filesystem::remove_all(store->GetFilePath());
    retryTimers->FireAll();
    dispatcher->RunAll();
    EXPECT_NE(storetest::ReadText(store->GetFilePath()).find("CheckResultID"), std::string::npos);
}

TEST_F(CheckResultStoreTest, AfterShutdownLateAnswersAndQueuedSavesChangeNothing)
{
    Make(true);
    store->HandleCheckResult(Result(1, 7, 1), false, 0);
    ASSERT_EQ(sender->sent.size(), 1u);
    store->Shutdown();
    const std::string written = storetest::ReadText(store->GetFilePath());
    ASSERT_NE(written.find("\"ReportState\" : 0"), std::string::npos);

    sender->AnswerNext({});
    store->HandleCheckResult(Result(2, 8, 1), false, 0);
    dispatcher->RunAll();
    EXPECT_EQ(Stored(1)->reportState, CheckResultPending);
    EXPECT_FALSE(Stored(2));
    EXPECT_EQ(storetest::ReadText(store->GetFilePath()), written);
    EXPECT_EQ(sender->sent.size(), 1u);
}

// The store's file system is full when the daemon stops: the results the
// file already holds are safe, the ones since then are not, and the log
// says how many.
TEST_F(CheckResultStoreTest, AStopOnAFullDiskSaysHowManyPendingResultsWereNotSaved)
{
    const std::string small = (folder.Path() / "small").string();
    ASSERT_TRUE(boost::filesystem::create_directory(small));
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        if (!qvostest::MountSmallFileSystem(small, 256 * 1024))
        {
            return qvostest::kNoMount;
        }
        Make(false, small);
        for (unsigned char n = 1; n <= 3; ++n)
        {
            store->HandleCheckResult(Result(n, 7, n % 2 + 1), false, 0);
        }
        dispatcher->RunAll();
        const std::string filler = qvostest::FillFileSystem(small);
        for (unsigned char n = 4; n <= 5; ++n)
        {
            store->HandleCheckResult(Result(n, 8, n % 2 + 1), false, 0);
        }
        dispatcher->RunAll();
        qvtesting::CapturingLogSink sink;
        store->Shutdown();
        qvostest::Report(reportFd, sink.Dump());
        ::unlink(filler.c_str());
        return 0;
    });
    if (child.Exited(qvostest::kNoMount))
    {
        GTEST_SKIP() << "no mount namespace for a small file system";
    }
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_NE(child.report.find("2 pending results could not be saved at the stop"), std::string::npos) << child.report;
}

TEST_F(CheckResultStoreTest, PruningAloneDoesNotRewriteTheFile)
{
    const pt::ptime old = m_now - pt::hours(400 * 24);
    std::vector<StoredCheckResult> entries;
    for (unsigned char n = 1; n <= 3; ++n)
    {
        entries.push_back({CheckResult(Uuid(n, 1), {}, n, old + pt::minutes(n), Uuid(7, 2), Uuid(1, 3), pt::ptime(), 0,
                                       qvstd::ByteArray()),
                           CheckResultReported, 0});
    }
    const std::string text = CheckResultStorageToJson(entries, {});
    std::ofstream(folder.Path() / kCheckResultStorageFileName) << text;
    Make(false);
    store->Save();
    EXPECT_EQ(store->GetStoredResults().size(), 1u) << "the newest of the check stays";
    EXPECT_EQ(storetest::ReadText(store->GetFilePath()), text);
}

TEST_F(CheckResultStoreTest, AnUnknownLoadedReportStateIsSentAsPending)
{
    std::string text = CheckResultStorageToJson({StoredCheckResult{Result(1, 7, 1), CheckResultPending, 0}}, {});
    const auto at = text.find("\"ReportState\" : 0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 17, "\"ReportState\" : 7");
    std::ofstream(folder.Path() / kCheckResultStorageFileName) << text;
    qvtesting::CapturingLogSink sink;
    Make(true);
    EXPECT_TRUE(sink.Contains(L"unknown ReportState 7"));
    ASSERT_EQ(sender->sent.size(), 1u);
    sender->AnswerNext({});
    EXPECT_EQ(Stored(1)->reportState, CheckResultReported);
}

// The wall clock steps (forward a day, corrected, back an hour) while a
// check's state changes, and the store restarts in between: every change is
// reported exactly once, linked to the result it follows, and no result
// that repeats the last state goes out.
TEST_F(CheckResultStoreTest, ClockStepsNeitherHideNorRepeatChangesAcrossARestart)
{
    Make(true);
    pt::ptime clock = m_now;
    unsigned char next = 1;
    // Made now by the injected clock; the id tells the order they were made.
    const auto make = [&](std::uint32_t state) {
        const unsigned char n = next++;
        store->HandleCheckResult(CheckResult(Uuid(n, 1), {}, state, clock, Uuid(7, 2), Uuid(1, 3), pt::ptime(), 0, {}),
                                 false, 0);
        while (sender->Unanswered() > 0)
        {
            sender->AnswerNext({});
        }
        dispatcher->RunAll();
        return n;
    };
    struct Step
    {
        const char* what;
        pt::time_duration move;
        std::uint32_t state;
        bool reported;
        unsigned char previous;  // 0: none
        bool restartBefore;
    };
    const Step steps[] = {
        {"first result", {}, 1, true, 0, false},
        {"a day ahead: a change", pt::hours(24), 2, true, 1, false},
        {"corrected: a change", -pt::hours(24) + pt::minutes(1), 1, true, 2, false},
        {"the same state again", pt::minutes(1), 1, false, 0, false},
        {"an hour back: a change", -pt::hours(1), 2, true, 3, false},
        {"after a restart, the same state", pt::minutes(1), 2, false, 0, true},
        {"after a restart, a change", pt::minutes(1), 1, true, 5, false},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        if (step.restartBefore)
        {
            store->Shutdown();
            dispatcher->RunAll();
            Make(true);
        }
        clock += step.move;
        const std::size_t sentBefore = sender->sent.size();
        const unsigned char n = make(step.state);
        if (!step.reported)
        {
            EXPECT_FALSE(Stored(n));
            EXPECT_EQ(sender->sent.size(), sentBefore);
            continue;
        }
        ASSERT_EQ(sender->sent.size(), sentBefore + 1) << "reported exactly once";
        const auto& report = sender->sent.back().command;
        EXPECT_EQ(ReportedId(report), Uuid(n, 1));
        const auto previous = Inner(report, 1).GetParamUuid(9);
        if (step.previous == 0)
        {
            EXPECT_EQ(previous.first, 0u);
        }
        else
        {
            EXPECT_EQ(previous.second, Uuid(step.previous, 1));
        }
    }
}

// Stores written off the strand (here from the first result on): every
// result and every outcome reaches the file, a snapshot waiting at the stop
// is not lost, and the file reads back as it was written.
TEST_F(CheckResultStoreTest, WritesOffTheStrandLoseNothing)
{
    Make(false, {}, 1);
    const auto fileStates = [this] {
        std::map<boost::uuids::uuid, CheckResultReportState> states;
        JsonToCheckResultStorage(
            storetest::ReadText(store->GetFilePath()),
            [&](const CheckResult& result, CheckResultReportState state, std::uint32_t) {
                states[result.GetCheckResultID()] = state;
            },
            [](const boost::uuids::uuid&) {}, [](const std::pair<boost::uuids::uuid, std::int32_t>&) {});
        return states;
    };
    for (unsigned char n = 1; n <= 40; ++n)
    {
        store->HandleCheckResult(Result(n, n % 4, n % 3), true, 0);
        dispatcher->RunAll();
    }
    store->Flush();
    auto states = fileStates();
    ASSERT_EQ(states.size(), 40u);

    // Outcomes change the text of results already written.
    SetRegistered(true);
    for (int i = 0; i < 10; ++i)
    {
        sender->AnswerNext(i % 2 == 0 ? boost::system::error_code{} : qvmonitoringlayer::make_error_code(1));
    }
    dispatcher->RunAll();
    store->Flush();
    states = fileStates();
    std::size_t reported = 0, failed = 0;
    for (const auto& [id, state] : states)
    {
        reported += state == CheckResultReported;
        failed += state == CheckResultFailed;
    }
    EXPECT_EQ(reported, 5u);
    EXPECT_EQ(failed, 5u);

    // A result whose save is still waiting when the stop comes.
    store->HandleCheckResult(Result(41, 9, 1), false, 0);
    dispatcher->RunAll();
    store->HandleCheckResult(Result(42, 10, 1), false, 0);
    store->Shutdown();
    states = fileStates();
    EXPECT_EQ(states.size(), 42u);
    EXPECT_EQ(states.count(Uuid(42, 1)), 1u);
    dispatcher->RunAll();

    // Read back by a fresh store: the same results in the same order.
    const auto before = store->GetStoredResults();
    Make(false);
    const auto after = store->GetStoredResults();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
    {
        EXPECT_EQ(after[i].result, before[i].result) << i;
        EXPECT_EQ(after[i].reportState, before[i].reportState) << i;
    }
}

// A stop right after a write off the strand ended well, with nothing
// changed since: the write's completion waits on the executor, where the
// stop runs, and comes only after it. The stop must still know the file
// holds everything: nothing counted lost (which would end the daemon with
// a failure status) and the outcomes the write held gone from the record.
TEST_F(CheckResultStoreTest, AStopRightAfterAWriteOffTheStrandCountsNothingLost)
{
    for (const bool withOutcome : {false, true})
    {
        SCOPED_TRACE(withOutcome ? "an outcome in the record" : "no outcome");
        storetest::TempFolder here;
        Make(false, here.Path(), 1);
        store->HandleCheckResult(Result(1, 7, 1), false, 0);
        store->HandleCheckResult(Result(2, 8, 1), false, 0);
        dispatcher->RunAll();
        store->Flush();
        if (withOutcome)
        {
            SetRegistered(true);
            sender->AnswerNext({});
            dispatcher->RunAll();
        }
        store->HandleCheckResult(Result(3, 9, 1), false, 0);
        dispatcher->RunAll();
        // Its write ends; its completion is left waiting on the executor.
        store->Flush();
        store->Shutdown();
        const StoreBacklog backlog = store->GetBacklog();
        EXPECT_FALSE(backlog.fileBehind);
        EXPECT_EQ(backlog.pendingResults, 0u);
        EXPECT_FALSE(boost::filesystem::exists(here.Path() / kCheckResultOutcomesFileName));
        dispatcher->RunAll();
        EXPECT_FALSE(store->GetBacklog().fileBehind);
        requestTimers->CancelAll();
        retryTimers->CancelAll();
        sender->sent.clear();
        Make(false, here.Path());
        EXPECT_EQ(store->GetStoredResults().size(), 3u);
        ASSERT_TRUE(Stored(1).has_value());
        EXPECT_EQ(Stored(1)->reportState, withOutcome ? CheckResultReported : CheckResultPending);
        store->Shutdown();
    }
}

// With a loader the file is read there, not on the executor (the
// controller's strand). Until it is loaded nothing is sent or written and
// the policy data waits; results handed in meanwhile are compared with the
// file's and entered after them, and policy data given meanwhile is newer
// than the file's. The lines the end-to-end kill test reads
// name each result's place in the order and the last one each finished
// write holds.
TEST_F(CheckResultStoreTest, ALoaderReadsTheFileOffTheExecutorAndResultsWaitForIt)
{
    BasicPolicyData policy;
    policy.PolicyVersionID = Uuid(9, 4);
    policy.PolicyChecks[Uuid(7, 2)] = 5;
    Make(false);
    store->HandleCheckResult(Result(1, 7, 1), false, 0);
    store->HandleCheckResult(Result(2, 8, 2), false, 0);
    store->SetLastPolicyData(policy);
    store->Shutdown();
    const std::string before = storetest::ReadText(store->GetFilePath());
    ASSERT_NE(before.find("CheckResultID"), std::string::npos);

    qvtesting::CapturingLogSink log;
    const auto loader = std::make_shared<storetest::ManualDispatcher>();
    Make(true, {}, kDefaultBackgroundSaveFrom, loader);
    bool loaded = false;
    dispatcher->Post([&] { store->WhenLoaded([&] { loaded = dispatcher->RunningInThisThread(); }); });
    dispatcher->RunAll();
    EXPECT_EQ(loader->Pending(), 1u);
    EXPECT_TRUE(store->GetStoredResults().empty()) << "read on the executor";
    EXPECT_EQ(store->GetLastPolicyData(), BasicPolicyData());

    // 3 repeats the state of 1, the latest of its check in the file: dropped
    // once that is known. 4 changes the state of 2's check.
    store->HandleCheckResult(Result(3, 7, 1), false, 0);
    store->HandleCheckResult(Result(4, 8, 1), false, 0);
    // Newer than the file's.
    BasicPolicyData newer;
    newer.PolicyVersionID = Uuid(10, 4);
    store->SetLastPolicyData(newer);
    store->Save();
    dispatcher->RunAll();
    EXPECT_EQ(storetest::ReadText(store->GetFilePath()), before) << "written before the load";
    EXPECT_TRUE(sender->sent.empty()) << "sent before the load";
    EXPECT_FALSE(loaded);

    loader->RunAll();
    dispatcher->RunAll();
    EXPECT_TRUE(loaded) << "not told, or not on the executor";
    EXPECT_EQ(store->GetLastPolicyData(), newer);
    std::vector<boost::uuids::uuid> order;
    for (const auto& entry : store->GetStoredResults())
    {
        order.push_back(entry.result.GetCheckResultID());
    }
    EXPECT_EQ(order, (std::vector<boost::uuids::uuid>{Uuid(1, 1), Uuid(2, 1), Uuid(4, 1)}));
    ASSERT_TRUE(Stored(4));
    EXPECT_EQ(Stored(4)->result.GetPreviousResultID(), Uuid(2, 1));
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_EQ(ReportedId(sender->sent[0].command), Uuid(1, 1)) << "the oldest goes first";

    std::vector<boost::uuids::uuid> inFile;
    BasicPolicyData policyInFile;
    ASSERT_TRUE(JsonToCheckResultStorage(
        storetest::ReadText(store->GetFilePath()),
        [&](const CheckResult& result, CheckResultReportState, std::uint32_t) {
            inFile.push_back(result.GetCheckResultID());
        },
        [&](const boost::uuids::uuid& id) { policyInFile.PolicyVersionID = id; },
        [&](const std::pair<boost::uuids::uuid, std::int32_t>& check) { policyInFile.PolicyChecks.insert(check); }));
    EXPECT_EQ(inFile, order);
    EXPECT_EQ(policyInFile, newer);
    EXPECT_TRUE(log.Contains(L"CheckResult CheckResultID: " + qvstd::Utf8ToWide(boost::uuids::to_string(Uuid(4, 1))) +
                             L", PreviousResultID: " + qvstd::Utf8ToWide(boost::uuids::to_string(Uuid(2, 1)))))
        << log.Dump();
    EXPECT_TRUE(log.Contains(L", entered as number 3")) << log.Dump();
    EXPECT_FALSE(log.Contains(L", entered as number 4")) << "the repeated state was entered";
    EXPECT_TRUE(log.Contains(qvapplog::LogLevel::Debug,
                             L"CheckResultStorage.json written: 3 results, the last entered as number 3"))
        << log.Dump();
    store->Shutdown();
}

// A stop before the load: the file stays as it was when nothing waits for
// it; what waits (a result, policy data) is kept with what the file holds,
// the stop loading it itself.
TEST_F(CheckResultStoreTest, AStopBeforeTheLoadKeepsTheFileAndWhatWaitedForIt)
{
    BasicPolicyData policy;
    policy.PolicyVersionID = Uuid(9, 4);
    policy.PolicyChecks[Uuid(7, 2)] = 5;
    BasicPolicyData newer;
    newer.PolicyVersionID = Uuid(10, 4);
    Make(false);
    store->HandleCheckResult(Result(1, 7, 1), false, 0);
    store->HandleCheckResult(Result(2, 8, 2), false, 0);
    store->SetLastPolicyData(policy);
    store->Shutdown();
    const std::string before = storetest::ReadText(store->GetFilePath());

    struct Case
    {
        const char* name;
        bool resultWaits;
        bool policyWaits;
    };
    const Case cases[] = {
        {"nothing waits", false, false},
        {"a result waits", true, false},
        {"policy data waits", false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ofstream(store->GetFilePath().string(), std::ios::binary | std::ios::trunc) << before;
        const auto loader = std::make_shared<storetest::ManualDispatcher>();
        Make(false, {}, kDefaultBackgroundSaveFrom, loader);
        bool told = false;
        store->WhenLoaded([&] { told = true; });
        if (c.resultWaits)
        {
            store->HandleCheckResult(Result(5, 8, 1), false, 0);
        }
        if (c.policyWaits)
        {
            store->SetLastPolicyData(newer);
        }
        store->Shutdown();
        dispatcher->RunAll();
        loader->RunAll();
        dispatcher->RunAll();
        EXPECT_FALSE(told) << "told after the stop";

        std::vector<std::pair<boost::uuids::uuid, boost::uuids::uuid>> inFile;
        BasicPolicyData policyInFile;
        const std::string after = storetest::ReadText(store->GetFilePath());
        ASSERT_TRUE(JsonToCheckResultStorage(
            after,
            [&](const CheckResult& result, CheckResultReportState, std::uint32_t) {
                inFile.emplace_back(result.GetCheckResultID(), result.GetPreviousResultID());
            },
            [&](const boost::uuids::uuid& id) { policyInFile.PolicyVersionID = id; },
            [&](const std::pair<boost::uuids::uuid, std::int32_t>& check) {
                policyInFile.PolicyChecks.insert(check);
            }));
        if (!c.resultWaits && !c.policyWaits)
        {
            EXPECT_EQ(after, before);
            EXPECT_TRUE(store->GetStoredResults().empty()) << "loaded after the stop";
            continue;
        }
        std::vector<std::pair<boost::uuids::uuid, boost::uuids::uuid>> expected{{Uuid(1, 1), {}}, {Uuid(2, 1), {}}};
        if (c.resultWaits)
        {
            expected.emplace_back(Uuid(5, 1), Uuid(2, 1));
        }
        EXPECT_EQ(inFile, expected);
        EXPECT_EQ(policyInFile, c.policyWaits ? newer : policy);
    }
}

// Results handed in by a check's thread while the loader's thread loads:
// every one is kept, after the file's, in the order they came.
TEST_F(CheckResultStoreTest, ResultsHandedInDuringTheLoadKeepTheirOrder)
{
    Make(false);
    for (unsigned char n = 1; n <= 100; ++n)
    {
        store->HandleCheckResult(Result(n, n, 1), false, 0);
    }
    store->Shutdown();

    const auto loader = std::make_shared<storetest::ManualDispatcher>();
    Make(false, {}, kDefaultBackgroundSaveFrom, loader);
    std::atomic<bool> go{false};
    std::thread loading([&] {
        while (!go)
        {
            std::this_thread::yield();
        }
        loader->RunAll();
    });
    go = true;
    // Forced, and each of a check of its own: none is dropped.
    for (unsigned char n = 101; n <= 250; ++n)
    {
        store->HandleCheckResult(Result(n, n, 1), true, 0);
    }
    loading.join();
    dispatcher->RunAll();
    const auto stored = store->GetStoredResults();
    ASSERT_EQ(stored.size(), 250u);
    for (std::size_t i = 0; i < stored.size(); ++i)
    {
        EXPECT_EQ(stored[i].result.GetCheckResultID(), Uuid(static_cast<unsigned char>(i + 1), 1)) << i;
    }
    store->Shutdown();
    std::size_t inFile = 0;
    ASSERT_TRUE(JsonToCheckResultStorage(
        storetest::ReadText(store->GetFilePath()),
        [&](const CheckResult&, CheckResultReportState, std::uint32_t) { ++inFile; }, [](const boost::uuids::uuid&) {},
        [](const std::pair<boost::uuids::uuid, std::int32_t>&) {}));
    EXPECT_EQ(inFile, 250u);
}

// A stop that comes while the loader reads a file of tens of thousands of
// results (weeks without the main daemon) does not wait for the rest of
// them: nothing waits to be kept with them, so the load ends at the next
// result and the file stays as it is, for the next start to load.
// The load's first line (the leftover of a killed write it clears) says it
// runs.
TEST_F(CheckResultStoreTest, AStopDuringALongLoadEndsItAndKeepsTheFile)
{
    constexpr int kResults = 20000;
    std::string text = "{\n\t\"CheckResults\" : \n\t[\n";
    for (int i = 0; i < kResults; ++i)
    {
        char id[40];
        std::snprintf(id, sizeof(id), "%08x-0000-4000-8000-%012x", i + 1, i + 1);
        text += std::string(i == 0 ? "" : ",\n") + "\t\t{\n\t\t\t\"CheckResultID\" : \"{" + id +
                "}\",\n\t\t\t\"CheckState\" : " + std::to_string(1 + i % 2) +
                ",\n\t\t\t\"CreatedAt\" : \"20261201T080000.000000\",\n"
                "\t\t\t\"PolicyCheckID\" : \"{11111111-2222-4333-8444-000000000009}\",\n"
                "\t\t\t\"PolicyVersionID\" : \"{aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa}\",\n"
                "\t\t\t\"ReportState\" : 0,\n\t\t\t\"Sequence\" : " +
                std::to_string(i + 1) + "\n\t\t}";
    }
    text += "\n\t]\n}\n";
    const boost::filesystem::path file = folder.Path() / kCheckResultStorageFileName;
    std::ofstream(file.string(), std::ios::binary) << text;
    // A writer's temporary file of a process that cannot exist.
    const boost::filesystem::path leftover = file.string() + ".tmp.2147483646.1";
    std::ofstream(leftover.string()) << "{";

    qvtesting::CapturingLogSink log;
    const auto loader = std::make_shared<storetest::ManualDispatcher>();
    Make(true, {}, kDefaultBackgroundSaveFrom, loader);
    std::atomic<bool> loadEnded{false};
    std::thread loading([&] {
        loader->RunAll();
        loadEnded = true;
    });
    // Comes, unless the load ended without it.
    while (!log.Contains(L"left by an earlier run") && !loadEnded)
    {
        std::this_thread::yield();
    }
    ASSERT_TRUE(log.Contains(L"left by an earlier run")) << log.Dump();
    store->Shutdown();
    EXPECT_TRUE(store->GetStoredResults().empty()) << "the stop waited for the whole load";
    loading.join();
    EXPECT_TRUE(log.Contains(L"the stop came while")) << log.Dump();
    dispatcher->RunAll();
    EXPECT_TRUE(sender->sent.empty());
    EXPECT_EQ(storetest::ReadText(file), text);
    for (const auto& entry : boost::filesystem::directory_iterator(folder.Path()))
    {
        EXPECT_EQ(entry.path().filename(), file.filename()) << "nothing set aside or left beside the store";
    }
}

// A result dated past the end of the calendar (a clock at its end, advanced)
// cannot be written or sent as it is: it is stored, saved and reported with
// the local time instead, and the results after it go out as usual.
TEST_F(CheckResultStoreTest, AResultFromAClockAtTheEndOfTimeBlocksNothing)
{
    Make(true);
    const pt::ptime beyond = pt::ptime(boost::date_time::max_date_time) + pt::microseconds(1);
    store->HandleCheckResult(CheckResult(Uuid(1, 1), {}, 1, beyond, Uuid(7, 2), Uuid(1, 3), pt::ptime(), 0, {}), false,
                             0);
    ASSERT_NO_THROW(dispatcher->RunAll());
    ASSERT_EQ(sender->sent.size(), 1u);
    EXPECT_NO_THROW(sender->AnswerNext({}));
    store->HandleCheckResult(Result(2, 7, 2), false, 0);
    ASSERT_NO_THROW(dispatcher->RunAll());
    ASSERT_EQ(sender->sent.size(), 2u);
    ASSERT_TRUE(Stored(1));
    EXPECT_LT(Stored(1)->result.GetCreated(), pt::ptime(boost::gregorian::date(9000, 1, 1)));
    EXPECT_EQ(Stored(1)->reportState, CheckResultReported);
    EXPECT_NE(storetest::ReadText(store->GetFilePath()).find("\"ReportState\" : 1"), std::string::npos);
    ASSERT_NO_THROW(store->Shutdown());
}

}  // namespace
