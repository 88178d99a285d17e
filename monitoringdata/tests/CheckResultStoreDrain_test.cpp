// A backlog drained while the main daemon answers one report after the
// other: what the file says meanwhile, read with jsoncpp as any other reader
// would, and what a store started from a copy of it (a kill -9 at that
// moment) sends again.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/qvpelmoramonitoring/ReportCheckResultFactory.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
using qvproviderapi::MonitoringData::CheckResult;
namespace pt = boost::posix_time;

boost::uuids::uuid Id(std::uint32_t n, unsigned char kind)
{
    boost::uuids::uuid id{};
    id.data[0] = kind;
    id.data[6] = 0x40;
    id.data[8] = 0x80;
    id.data[12] = static_cast<unsigned char>(n >> 24);
    id.data[13] = static_cast<unsigned char>(n >> 16);
    id.data[14] = static_cast<unsigned char>(n >> 8);
    id.data[15] = static_cast<unsigned char>(n);
    return id;
}

// The id text as the file spells it: braced, lower case.
std::string FileId(const boost::uuids::uuid& id)
{
    return "{" + boost::uuids::to_string(id) + "}";
}

// "ReportState" of each result in the file, by id text.
std::map<std::string, int> ReportStatesInFile(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::map<std::string, int> states;
    if (!in || !Json::parseFromStream(builder, in, &root, &errors))
    {
        ADD_FAILURE() << path << " does not parse: " << errors;
        return states;
    }
    for (const auto& element : root["CheckResults"])
    {
        states[element["CheckResultID"].asString()] = element["ReportState"].asInt();
    }
    return states;
}

// The check result a report frame carries.
boost::uuids::uuid ReportedResultId(const qvbcommand::BCommand& report)
{
    qvbcommand::BCommand inner;
    EXPECT_TRUE(inner.TryDeserialize(report.GetParamByteArray(1)));
    return inner.GetParamUuid(1).second;
}

// One store on a folder with its own strand, main daemon stand-in and
// timers.
struct Station
{
    Station(const boost::filesystem::path& folder, bool registered, OutcomeSaveBounds bounds)
    {
        settings = storetest::MakeRegistrationSettings(registered);
        auto factory =
            std::make_shared<ReportCheckResultFactory>(ReportRequestContext{sender, requestTimers, pt::minutes(3)});
        store = std::make_shared<CheckResultStorage>(dispatcher, factory, settings, folder.wstring(), timers,
                                                     pt::minutes(5), kDefaultBackgroundSaveFrom, bounds);
        dispatcher->Post([this] { store->Initialize(pt::hours(30 * 24), pt::hours(100 * 24)); });
        dispatcher->RunAll();
    }
    ~Station()
    {
        store->Shutdown();
        dispatcher->RunAll();
        requestTimers->CancelAll();
        timers->CancelAll();
        // Unanswered callbacks hold their requests, which hold the sender.
        sender->sent.clear();
    }

    void SetRegistered(bool value)
    {
        settings->SetValue(kMonitoringServiceRegisteredKey, value);
        dispatcher->RunAll();
    }

    // What the strand does between two answers: the posted saves hand their
    // snapshots to the writer.
    void Turn() { dispatcher->RunAll(); }

    // Lets every write given to the writer end and the strand take in their
    // completions (a chain waiting for a write goes on).
    void Settle()
    {
        dispatcher->RunAll();
        store->Flush();
        dispatcher->RunAll();
    }

    std::optional<boost::uuids::uuid> InFlight() const
    {
        if (sender->Unanswered() == 0)
        {
            return std::nullopt;
        }
        return ReportedResultId(sender->sent.at(sender->answered).command);
    }

    // Fires the one-second save timer (not the slow retry tick).
    std::size_t FireOutcomeSave()
    {
        std::size_t fired = 0;
        auto all = timers->m_timers;
        for (auto& weak : all)
        {
            if (auto timer = weak.lock(); timer && timer->Duration() < pt::minutes(1) && timer->Fire())
            {
                ++fired;
            }
        }
        return fired;
    }

    std::shared_ptr<storetest::ManualDispatcher> dispatcher = std::make_shared<storetest::ManualDispatcher>();
    std::shared_ptr<storetest::CapturingSender> sender = std::make_shared<storetest::CapturingSender>();
    std::shared_ptr<storetest::FakeTimerFactory> requestTimers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<storetest::FakeTimerFactory> timers = std::make_shared<storetest::FakeTimerFactory>();
    std::shared_ptr<qvsettings::Settings> settings;
    std::shared_ptr<CheckResultStorage> store;
};

class CheckResultStoreDrainTest : public testing::Test
{
protected:
    // Results the main daemon has not had yet, a second apart; forced, so
    // none is dropped as unchanged.
    std::vector<boost::uuids::uuid> StoreBacklog(Station& station, std::uint32_t count)
    {
        std::vector<boost::uuids::uuid> ids;
        ids.reserve(count);
        for (std::uint32_t n = 0; n < count; ++n)
        {
            const CheckResult result(Id(n, 1), {}, n % 3 + 1, m_start + pt::seconds(n), Id(n % 200, 2), Id(1, 3),
                                     pt::ptime(), 0, qvstd::ByteArray());
            station.store->HandleCheckResult(result, true, 0);
            ids.push_back(result.GetCheckResultID());
        }
        station.Settle();
        return ids;
    }

    // Starts a store on a copy of `file` (what a restart after a kill -9
    // finds) and answers its reports while they are results the first store
    // had already had answered; returns how many it sent again.
    std::size_t SentAgainFromCopy(const boost::filesystem::path& file, const std::set<boost::uuids::uuid>& answered,
                                  std::size_t limit)
    {
        storetest::TempFolder restart(m_root);
        boost::filesystem::copy_file(file, restart.Path() / kCheckResultStorageFileName);
        return SentAgainFrom(restart.Path(), answered, limit);
    }

    // The same for a store started on `folder` as a kill left it.
    std::size_t SentAgainFrom(const boost::filesystem::path& folder, const std::set<boost::uuids::uuid>& answered,
                              std::size_t limit)
    {
        Station second(folder, true, OutcomeSaveBounds{});
        std::size_t again = 0;
        while (again <= limit)
        {
            if (!second.InFlight())
            {
                second.Settle();
            }
            const auto next = second.InFlight();
            if (!next || !answered.count(*next))
            {
                break;
            }
            ++again;
            second.sender->AnswerNext({});
            second.Turn();
        }
        return again;
    }

    const pt::ptime m_start = pt::second_clock::universal_time() - pt::hours(24 * 20);
    // Writes of several megabytes each: a memory file system spares the
    // disk's syncs, and a kill -9 loses nothing a memory file system holds.
    const boost::filesystem::path m_root = boost::filesystem::is_directory("/dev/shm")
                                               ? boost::filesystem::path("/dev/shm")
                                               : boost::filesystem::temp_directory_path();
    storetest::TempFolder m_folder{m_root};
};

// 20,000 pending, answered one after another as fast as the store sends
// them: at points across the drain the file lacks at most `holdAt` of the
// answered outcomes (counting the report in flight), nothing of the backlog
// is missing, and a store restarted on a copy of the file sends at most
// that many again.
TEST_F(CheckResultStoreDrainTest, AKillDuringALongDrainRepeatsAtMostTheBound)
{
    constexpr std::uint32_t kBacklog = 20000;
    const OutcomeSaveBounds bounds;
    Station station(m_folder.Path(), false, bounds);
    StoreBacklog(station, kBacklog);
    const auto file = station.store->GetFilePath();
    ASSERT_EQ(ReportStatesInFile(file).size(), kBacklog);

    station.SetRegistered(true);
    std::set<boost::uuids::uuid> answered;
    std::size_t waits = 0;
    std::size_t checks = 0;
    std::size_t worst = 0;
    // Kill points: irregular, so that they fall at every phase of the
    // writes and waits.
    std::uint32_t nextCheck = 1777;
    while (answered.size() < kBacklog)
    {
        auto inFlight = station.InFlight();
        if (!inFlight)
        {
            // The chain waits for a write: it goes on once the write is in.
            ++waits;
            station.Settle();
            inFlight = station.InFlight();
            ASSERT_TRUE(inFlight) << "the drain stopped after " << answered.size() << " answers";
        }
        station.sender->AnswerNext({});
        answered.insert(*inFlight);
        station.Turn();

        if (answered.size() == nextCheck)
        {
            nextCheck += 2903;
            ++checks;
            // The file as a kill -9 would leave it now (the writer's thread
            // may be writing meanwhile; the rename keeps it whole).
            storetest::TempFolder copy(m_root);
            const auto copied = copy.Path() / kCheckResultStorageFileName;
            boost::filesystem::copy_file(file, copied);
            const auto states = ReportStatesInFile(copied);
            ASSERT_EQ(states.size(), kBacklog) << "results went missing";
            std::size_t again = 0;
            for (const auto& id : answered)
            {
                again += states.at(FileId(id)) != CheckResultReported ? 1 : 0;
            }
            const auto sending = station.InFlight();
            again += sending && states.at(FileId(*sending)) != CheckResultReported ? 1 : 0;
            worst = std::max(worst, again);
            EXPECT_LE(again, bounds.holdAt) << "after " << answered.size() << " answers";

            if (checks == 4)
            {
                std::set<boost::uuids::uuid> had = answered;
                if (sending)
                {
                    had.insert(*sending);
                }
                EXPECT_LE(SentAgainFromCopy(copied, had, bounds.holdAt), bounds.holdAt)
                    << "restarted after " << answered.size() << " answers";
            }
        }
    }
    EXPECT_GE(checks, 6u);
    RecordProperty("waits_for_a_write", static_cast<int>(waits));
    RecordProperty("most_outcomes_not_in_the_file", static_cast<int>(worst));

    // At the end of the chain every outcome is written.
    station.Settle();
    for (const auto& [id, state] : ReportStatesInFile(file))
    {
        ASSERT_EQ(state, CheckResultReported) << id;
    }
}

// The store's folder as a kill -9 during a drain leaves it, at points
// across the drain: the outcome record beside the store file holds every
// answered outcome the file lacks, and a store restarted on the folder sends
// again at most the report that was in flight. The same folder without the
// record shows what the batched saves alone would send again.
TEST_F(CheckResultStoreDrainTest, AKillDuringADrainRepeatsAtMostTheReportInFlight)
{
    constexpr std::uint32_t kBacklog = 6000;
    Station station(m_folder.Path(), false, OutcomeSaveBounds{});
    StoreBacklog(station, kBacklog);
    const auto file = station.store->GetFilePath();
    const auto record = file.parent_path() / kCheckResultOutcomesFileName;

    station.SetRegistered(true);
    std::set<boost::uuids::uuid> answered;
    std::size_t checks = 0;
    std::size_t worst = 0;
    std::size_t worstWithoutRecord = 0;
    std::uint32_t nextCheck = 577;
    while (answered.size() < kBacklog)
    {
        auto inFlight = station.InFlight();
        if (!inFlight)
        {
            station.Settle();
            inFlight = station.InFlight();
            ASSERT_TRUE(inFlight) << "the drain stopped after " << answered.size() << " answers";
        }
        station.sender->AnswerNext({});
        answered.insert(*inFlight);
        station.Turn();

        if (answered.size() == nextCheck)
        {
            nextCheck += 1201;
            ++checks;
            std::set<boost::uuids::uuid> had = answered;
            const auto sending = station.InFlight();
            if (sending)
            {
                had.insert(*sending);
            }
            // Both files as they are at this moment: the record first, as
            // only a save that ended shortens it, and the store file only
            // grows in what it holds.
            storetest::TempFolder killed(m_root);
            ASSERT_TRUE(boost::filesystem::exists(record));
            boost::filesystem::copy_file(record, killed.Path() / kCheckResultOutcomesFileName);
            boost::filesystem::copy_file(file, killed.Path() / kCheckResultStorageFileName);
            storetest::TempFolder withoutRecord(m_root);
            boost::filesystem::copy_file(killed.Path() / kCheckResultStorageFileName,
                                         withoutRecord.Path() / kCheckResultStorageFileName);

            const std::size_t again = SentAgainFrom(killed.Path(), had, 1000);
            EXPECT_LE(again, 1u) << "after " << answered.size() << " answers";
            worst = std::max(worst, again);
            worstWithoutRecord = std::max(worstWithoutRecord, SentAgainFrom(withoutRecord.Path(), had, 1000));
        }
    }
    EXPECT_GE(checks, 4u);
    RecordProperty("most_sent_again", static_cast<int>(worst));
    RecordProperty("most_sent_again_without_the_record", static_cast<int>(worstWithoutRecord));

    // At the end of the chain every outcome is in the file, and the record
    // holds none.
    station.Settle();
    for (const auto& [id, state] : ReportStatesInFile(file))
    {
        ASSERT_EQ(state, CheckResultReported) << id;
    }
    EXPECT_EQ(boost::filesystem::file_size(record), 0u);
}

// A main daemon that answers a few reports and then takes its time: the
// answered outcomes are written when the save timer fires, without waiting
// for the chain to stop; a result made meanwhile is in the next write.
TEST_F(CheckResultStoreDrainTest, OutcomesOfASlowDrainAreWrittenWithinTheSaveInterval)
{
    Station station(m_folder.Path(), false, OutcomeSaveBounds{});
    const auto backlog = StoreBacklog(station, 60);
    station.SetRegistered(true);
    for (int i = 0; i < 10; ++i)
    {
        ASSERT_TRUE(station.InFlight());
        station.sender->AnswerNext({});
        station.Turn();
    }
    ASSERT_TRUE(station.InFlight()) << "the eleventh report waits for its answer";

    EXPECT_EQ(station.FireOutcomeSave(), 1u) << "no save timer was armed";
    station.Settle();
    auto states = ReportStatesInFile(station.store->GetFilePath());
    for (int i = 0; i < 10; ++i)
    {
        EXPECT_EQ(states.at(FileId(backlog[i])), CheckResultReported) << i;
    }
    EXPECT_EQ(states.at(FileId(backlog[10])), CheckResultPending);

    // A result of a check, made while the report is still out.
    const CheckResult made(Id(1, 4), {}, 2, pt::microsec_clock::universal_time(), Id(999, 2), Id(1, 3), pt::ptime(), 0,
                           qvstd::ByteArray());
    station.store->HandleCheckResult(made, false, 0);
    station.Settle();
    states = ReportStatesInFile(station.store->GetFilePath());
    ASSERT_EQ(states.count(FileId(made.GetCheckResultID())), 1u) << "the new result waits for the drain";
    EXPECT_EQ(states.at(FileId(made.GetCheckResultID())), CheckResultPending);
    EXPECT_TRUE(station.InFlight());
}

// The folder of the store goes away in the middle of a drain (the disk
// fails): no write can hold the outcomes, and the drain goes on rather than
// waiting for one; once writes succeed again the file catches up.
TEST_F(CheckResultStoreDrainTest, AFailingDiskDoesNotStopTheDrain)
{
    constexpr std::uint32_t kBacklog = 300;
    const OutcomeSaveBounds bounds{5, 10, pt::seconds(1)};
    const auto folder = m_folder.Path() / "store";
    boost::filesystem::create_directories(folder);
    Station station(folder, false, bounds);
    StoreBacklog(station, kBacklog);
    station.SetRegistered(true);

    std::size_t answered = 0;
    const auto answerUntil = [&](std::size_t until) {
        while (answered < until)
        {
            if (!station.InFlight())
            {
                station.Settle();
            }
            ASSERT_TRUE(station.InFlight()) << "the drain stopped after " << answered << " answers";
            station.sender->AnswerNext({});
            station.Turn();
            ++answered;
        }
    };
    answerUntil(100);
    boost::filesystem::remove_all(folder);
    answerUntil(200);
    boost::filesystem::create_directories(folder);
    answerUntil(kBacklog);
    station.Settle();
    const auto states = ReportStatesInFile(station.store->GetFilePath());
    ASSERT_EQ(states.size(), kBacklog);
    for (const auto& [id, state] : states)
    {
        EXPECT_EQ(state, CheckResultReported) << id;
    }
}

}  // namespace
