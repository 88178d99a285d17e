// A store killed at any moment keeps every result it had saved: a forked
// child stores results and confirms each saved one through a pipe; the
// parent kills it with SIGKILL at a random moment and loads the file. Once
// with the file written on the strand, once on the writer's thread (as
// with a long backlog), where the kill also meets writes in progress and
// snapshots waiting for one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <random>
#include <set>

#include "monitoringdata/qvpelmoramonitoring/CheckResultStorage.h"
#include "monitoringdata/tests/StoreTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
namespace pt = boost::posix_time;

constexpr int kRounds = 200;
constexpr int kRoundsPerFolder = 25;
constexpr int kResultsPerChild = 6;

struct Mode
{
    std::size_t backgroundSaveFrom;
    // Results stored between two confirmations (each after the file is
    // known to hold them).
    int resultsPerConfirmation;
};

std::shared_ptr<CheckResultStorage> OpenStore(const boost::filesystem::path& folder,
                                              const std::shared_ptr<storetest::ManualDispatcher>& dispatcher,
                                              const Mode& mode)
{
    static const auto settings = storetest::MakeRegistrationSettings(false);
    auto store = std::make_shared<CheckResultStorage>(dispatcher, nullptr, settings, folder.wstring(), nullptr,
                                                      kDefaultStoreRetryInterval, mode.backgroundSaveFrom);
    store->Initialize(pt::hours(24), pt::hours(24));
    dispatcher->RunAll();
    return store;
}

// Each round's parent loads the store from the file left by the killed child
// of the round before and checks it; the next child goes on from exactly
// that loaded store, as a restarted service would.
[[noreturn]] void RunChild(const std::shared_ptr<CheckResultStorage>& store,
                           const std::shared_ptr<storetest::ManualDispatcher>& dispatcher, int confirmFd, unsigned seed,
                           const Mode& mode)
{
    std::mt19937 rng(seed);
    std::vector<boost::uuids::uuid> unconfirmed;
    for (int i = 0; i < kResultsPerChild; ++i)
    {
        boost::uuids::uuid check{};
        check.data[0] = static_cast<unsigned char>(rng() % 4 + 1);
        const auto result = qvproviderapi::MonitoringData::CreateCheckResult(
            rng() % 3 + 1, pt::microsec_clock::universal_time(), check, check, qvstd::ByteArray());
        store->HandleCheckResult(result, true, 0);
        dispatcher->RunAll();  // the posted save
        unconfirmed.push_back(result.GetCheckResultID());
        if (static_cast<int>(unconfirmed.size()) < mode.resultsPerConfirmation)
        {
            continue;
        }
        store->Flush();  // the file now holds the results
        for (const auto& id : unconfirmed)
        {
            if (write(confirmFd, id.data, 16) != 16)
            {
                _exit(2);
            }
        }
        unconfirmed.clear();
    }
    _exit(0);
}

// The loaded store, after checking it holds every confirmed result and that
// its file was usable.
std::shared_ptr<CheckResultStorage> LoadAndCheck(const boost::filesystem::path& folder,
                                                 const std::shared_ptr<storetest::ManualDispatcher>& dispatcher,
                                                 const std::set<boost::uuids::uuid>& confirmed, int round,
                                                 const Mode& mode)
{
    auto store = OpenStore(folder, dispatcher, mode);
    std::set<boost::uuids::uuid> stored;
    for (const auto& entry : store->GetStoredResults())
    {
        stored.insert(entry.result.GetCheckResultID());
    }
    for (const auto& id : confirmed)
    {
        EXPECT_TRUE(stored.count(id)) << "round " << round << ": a confirmed result was lost";
    }
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
    {
        EXPECT_EQ(entry.path().filename().string().find(".corrupt."), std::string::npos)
            << "round " << round << ": the file was unusable";
    }
    return store;
}

class CheckResultStoreCrashTest : public testing::TestWithParam<Mode>
{
};

TEST_P(CheckResultStoreCrashTest, EveryConfirmedResultSurvivesAKill)
{
    const Mode mode = GetParam();
    // A process kill loses nothing that reached the page cache, so a memory
    // file system shows the same as a disk, without the cost of its syncs.
    const boost::filesystem::path shm("/dev/shm");
    storetest::TempFolder root(boost::filesystem::is_directory(shm) ? shm : boost::filesystem::temp_directory_path());
    std::mt19937 rng(20261214);
    std::set<boost::uuids::uuid> confirmed;
    boost::filesystem::path folder;
    std::size_t totalConfirmed = 0;
    for (int round = 0; round < kRounds && !testing::Test::HasFailure(); ++round)
    {
        if (round % kRoundsPerFolder == 0)
        {
            folder = root.Path() / std::to_string(round);
            boost::filesystem::create_directories(folder);
            confirmed.clear();
        }
        auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
        auto store = LoadAndCheck(folder, dispatcher, confirmed, round, mode);

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(fds[0]);
            RunChild(store, dispatcher, fds[1], static_cast<unsigned>(round), mode);
        }
        close(fds[1]);

        // Let it confirm a random number of saves, then kill it somewhere in
        // the middle of the next ones.
        const int waitFor = static_cast<int>(rng() % kResultsPerChild);
        std::vector<unsigned char> bytes;
        unsigned char buffer[16 * kResultsPerChild];
        while (static_cast<int>(bytes.size() / 16) < waitFor)
        {
            const ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n <= 0)
            {
                break;
            }
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        usleep(static_cast<useconds_t>(rng() % 2000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
        {
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        close(fds[0]);
        for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16)
        {
            boost::uuids::uuid id{};
            std::copy(bytes.begin() + at, bytes.begin() + at + 16, id.data);
            confirmed.insert(id);
            ++totalConfirmed;
        }
    }
    auto dispatcher = std::make_shared<storetest::ManualDispatcher>();
    LoadAndCheck(folder, dispatcher, confirmed, kRounds, mode);
    EXPECT_GT(totalConfirmed, static_cast<std::size_t>(kRounds)) << "the children got to save something";
}

INSTANTIATE_TEST_SUITE_P(Writes, CheckResultStoreCrashTest,
                         testing::Values(Mode{kDefaultBackgroundSaveFrom, 1}, Mode{1, 2}),
                         [](const testing::TestParamInfo<Mode>& info) {
                             return info.param.backgroundSaveFrom == 1 ? std::string("OffTheStrand")
                                                                       : std::string("OnTheStrand");
                         });

}  // namespace
