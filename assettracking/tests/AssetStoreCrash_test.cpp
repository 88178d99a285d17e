// The three inventory files survive a kill at any moment: a writer process
// (tests/writer) stores changed records of every kind and confirms each
// saved entry through a pipe; the test kills it with SIGKILL at a random
// moment and loads the files, which must be usable and hold every confirmed
// entry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "assettracking/tests/AssetTestSupport.h"

namespace
{

using namespace qvassettracking;

constexpr int kRounds = 30;
// As many as the writer stores.
constexpr int kRecordsPerChild = 6;

// Starts the writer on `folder`; its confirmations come through the pipe
// whose read end `confirmations` receives, which ends when the writer does.
pid_t StartWriter(const boost::filesystem::path& folder, unsigned seed, int& confirmations)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        return -1;
    }
    // Away from descriptor 3, where the writer expects it: a dup2 onto the
    // same number would leave it closed on exec.
    const int writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    close(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, 3);
    const std::string folderArg = folder.string();
    const std::string seedArg = std::to_string(seed);
    char* const argv[] = {const_cast<char*>(QV_ASSET_STORE_WRITER), const_cast<char*>(folderArg.c_str()),
                          const_cast<char*>(seedArg.c_str()), nullptr};
    pid_t child = -1;
    const int error =
        writeEnd < 0 ? EBADF : posix_spawn(&child, QV_ASSET_STORE_WRITER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(writeEnd);
    if (error != 0)
    {
        close(confirmations);
        return -1;
    }
    confirmations = fds[0];
    return child;
}

std::set<std::string> StoredTexts(const assettest::StoreRig& rig)
{
    std::set<std::string> texts;
    for (const auto& entry : rig.store->GetSystemEntries())
    {
        texts.insert(entry.Data.SystemName.value_or(""));
    }
    for (const auto& entry : rig.store->GetHardwareEntries())
    {
        texts.insert(entry.Data.Keyboards ? entry.Data.Keyboards->at(0) : "");
    }
    for (const auto& entry : rig.store->GetSoftwareEntries())
    {
        if (!entry.Data.empty())
        {
            texts.insert(entry.Data[0].Version);
        }
    }
    return texts;
}

TEST(AssetStoreCrashTest, EveryConfirmedEntrySurvivesAKill)
{
    // A process kill loses nothing that reached the page cache, so a memory
    // file system shows the same as a disk, without the cost of its syncs.
    const boost::filesystem::path shm("/dev/shm");
    storetest::TempFolder folder(boost::filesystem::is_directory(shm) ? shm : boost::filesystem::temp_directory_path());
    std::mt19937 rng(20261214);
    std::set<std::string> confirmed;
    for (int round = 0; round < kRounds && !testing::Test::HasFailure(); ++round)
    {
        assettest::StoreRig rig(folder.Path(), false, boost::posix_time::hours(24 * 365),
                                boost::posix_time::hours(24 * 365));
        const auto stored = StoredTexts(rig);
        for (const auto& text : confirmed)
        {
            EXPECT_TRUE(stored.count(text)) << "round " << round << ": confirmed entry " << text << " was lost";
        }
        for (const auto& name : folder.Entries())
        {
            EXPECT_EQ(name.find(".corrupt."), std::string::npos) << "round " << round << ": unusable " << name;
        }

        // The writer's confirmations end when it does: the test holds no
        // write end of the pipe.
        int confirmations = -1;
        const pid_t child = StartWriter(folder.Path(), static_cast<unsigned>(round), confirmations);
        ASSERT_GT(child, 0) << "cannot start " << QV_ASSET_STORE_WRITER;
        const int waitFor = static_cast<int>(rng() % kRecordsPerChild);
        std::string received;
        char buffer[512];
        while (std::count(received.begin(), received.end(), '\n') < waitFor)
        {
            const ssize_t n = read(confirmations, buffer, sizeof(buffer));
            if (n <= 0)
            {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        usleep(static_cast<useconds_t>(rng() % 3000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        for (ssize_t n; (n = read(confirmations, buffer, sizeof(buffer))) > 0;)
        {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        close(confirmations);
        std::size_t start = 0;
        for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1)
        {
            confirmed.insert(received.substr(start, end - start));
        }
    }
    assettest::StoreRig last(folder.Path(), false);
    const auto stored = StoredTexts(last);
    for (const auto& text : confirmed)
    {
        EXPECT_TRUE(stored.count(text)) << "confirmed entry " << text << " was lost";
    }
    EXPECT_GT(confirmed.size(), static_cast<std::size_t>(kRounds)) << "the children got to save something";
}

}  // namespace
