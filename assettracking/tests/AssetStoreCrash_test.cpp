// The three inventory files survive a kill at any moment: a forked child
// stores changed records of every kind and confirms each saved entry
// through a pipe; the parent kills it with SIGKILL at a random moment and
// loads the files, which must be usable and hold every confirmed entry.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>

#include "assettracking/tests/AssetTestSupport.h"

namespace
{

using namespace qvassettracking;

constexpr int kRounds = 30;
constexpr int kRecordsPerChild = 6;

[[noreturn]] void RunChild(assettest::StoreRig& rig, int confirmFd, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < kRecordsPerChild; ++i)
    {
        rig.now = boost::posix_time::microsec_clock::universal_time();
        const std::string text = std::to_string(seed) + "-" + std::to_string(i);
        switch (rng() % 3)
        {
            case 0:
            {
                qvmonitoringlayer::SSystemInformation info;
                info.SystemName = text;
                rig.store->HandleSystemInfo(info);
                break;
            }
            case 1:
            {
                qvmonitoringlayer::SHardwareInformation info;
                info.Keyboards = std::vector<std::string>{text};
                rig.store->HandleHardwareInfo(info);
                break;
            }
            default:
            {
                qvmonitoringlayer::SSoftwareProducts products(50);
                for (std::size_t p = 0; p < products.size(); ++p)
                {
                    products[p].Name = "package" + std::to_string(p);
                    products[p].Version = text;
                }
                rig.store->HandleSoftwareProducts(products);
                break;
            }
        }
        rig.dispatcher->RunAll();  // the posted save: the file now holds the entry
        const std::string line = text + "\n";
        if (write(confirmFd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        {
            _exit(2);
        }
    }
    _exit(0);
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

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(fds[0]);
            RunChild(rig, fds[1], static_cast<unsigned>(round));
        }
        close(fds[1]);
        const int waitFor = static_cast<int>(rng() % kRecordsPerChild);
        std::string received;
        char buffer[512];
        while (std::count(received.begin(), received.end(), '\n') < waitFor)
        {
            const ssize_t n = read(fds[0], buffer, sizeof(buffer));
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
        for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
        {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        close(fds[0]);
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
