// The memory, disk-space and process checks once on this machine's real
// /proc and root file system, compared with what `free` and `df` say.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "monitoring/qvpelmoramonitoring/DiskSpaceCheck.h"
#include "monitoring/qvpelmoramonitoring/DiskSpaceDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/MemoryCheck.h"
#include "monitoring/qvpelmoramonitoring/MemoryDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/ProcessCheck.h"
#include "monitoring/qvpelmoramonitoring/ProcessDataProviderLin.h"
#include "monitoring/tests/CheckTestSupport.h"
#include "monitoringdata/qvproviderapi/CheckResultData.h"

namespace
{

using namespace qvpelmoramonitoring;
using namespace checktest;
namespace MD = qvproviderapi::MonitoringData;

// Runs a command through the shell and returns what it wrote to standard output. If the pipe can't
// be opened the result is empty, the same as for a command that printed nothing, so callers must
// check the parsed values before they compare anything.
std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
    {
        return output;
    }
    std::array<char, 256> buffer{};
    // A line longer than 255 characters arrives in several pieces. Appending each piece restores
    // it, since fgets keeps the newline and ends each piece with a null.
    while (std::fgets(buffer.data(), buffer.size(), pipe))
    {
        output += buffer.data();
    }
    ::pclose(pipe);
    return output;
}

// Within `fraction` of `reference`.
void ExpectNear(double value, double reference, double fraction, const char* what)
{
    // The tolerance is relative: a reference of 8000000000 with fraction 0.1 allows a difference
    // of 800000000. A reference of zero leaves no tolerance at all.
    EXPECT_NEAR(value, reference, reference * fraction) << what;
}

// googletest builds a new fixture for each test, so the recorder starts empty and a size of 1
// counts just the check that the test itself started.
class RealSystem : public testing::Test
{
protected:
    FakeClock clock;
    ResultRecorder results;
    std::shared_ptr<ManualDispatcher> executor = std::make_shared<ManualDispatcher>();
};

TEST_F(RealSystem, MemoryAgreesWithFree)
{
    const std::string free = RunCommand("free -b 2>/dev/null");
    // Skips the column headings by starting at the "Mem:" row. When the row is missing the text is
    // taken from position 0, because substr with npos would throw. The label then reads as
    // something else, or stays empty, and the test is skipped.
    std::istringstream in(free.substr(free.find("Mem:") == std::string::npos ? 0 : free.find("Mem:")));
    std::string label;
    double total = 0, used = 0, freeRam = 0, shared = 0, cache = 0, available = 0;
    in >> label >> total >> used >> freeRam >> shared >> cache >> available;
    if (label != "Mem:")
    {
        GTEST_SKIP() << "no usable `free` output";
    }
    const auto statistics = MemoryDataProviderLin().GetMemoryStatistics();
    ASSERT_TRUE(statistics);
    ExpectNear(static_cast<double>(statistics->TotalMemory), total, 0.001, "total");
    // Available memory moves while the test runs.
    ExpectNear(static_cast<double>(statistics->AvailableMemory), available, 0.1, "available");

    auto definition = std::make_shared<qvmonitoringlayer::MemoryCheckDefinition>();
    definition->CheckType = 9;
    // The threshold is as low as it can be without being zero, so the Ok state expected below
    // doesn't depend on how busy the machine is.
    definition->MinimumAvailable = 1;
    auto check = std::make_shared<MemoryCheck>(definition, boost::uuids::uuid{}, results.Callback(), clock.Function(),
                                               false, std::make_shared<MemoryDataProviderLin>(), executor);
    check->Start();
    executor->RunAll();
    ASSERT_EQ(results.Size(), 1u);
    EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Ok);
    MD::MemoryCheckResultData data;
    MD::FromByteArray(results.Last().result.GetAdditionalData(), data);
    // `free -b` reports bytes while the check data counts in units of 2^20 bytes, so 8589934592
    // bytes correspond to 8192.
    ExpectNear(static_cast<double>(data.TotalMemory), total / (1 << 20), 0.001, "total MB");
    EXPECT_LE(data.AvailableMemory, data.TotalMemory);
}

TEST_F(RealSystem, RootFileSystemAgreesWithDf)
{
    std::istringstream in(RunCommand("df -B1 --output=size,avail / 2>/dev/null"));
    std::string header1, header2;
    double size = 0, avail = 0;
    in >> header1 >> header2 >> size >> avail;
    // The two headings are read as words before the numbers. If df fails or prints something else,
    // the extraction fails, size is not positive and the test is skipped.
    if (size <= 0)
    {
        GTEST_SKIP() << "no usable `df` output";
    }
    TempDir dir;
    // A private fstab that lists just the root keeps the test independent of the entries in the
    // machine's own table.
    const auto fstab = dir.Write("fstab", "rootfs / auto defaults 0 1\n");
    auto provider = std::make_shared<DiskSpaceDataProviderLin>(fstab.string());
    const auto properties = provider->GetDiskSpaceProperties("/");
    ASSERT_EQ(properties.Status, DiskSpaceProperties::Measured);
    // The size must match to the byte because it doesn't change while the test runs. Free space
    // gets 2 percent, since other processes may write in the meantime.
    EXPECT_EQ(static_cast<double>(properties.Capacity), size);
    ExpectNear(static_cast<double>(properties.FreeSpace), avail, 0.02, "available");

    auto definition = std::make_shared<qvmonitoringlayer::DiskspaceCheckDefinition>();
    definition->CheckType = 2;
    definition->Drive = "/";
    definition->Unit = "%";
    // With a limit of 0 percent, even a nearly full disk leaves the check in the Ok state.
    definition->Space = 0;
    auto check = std::make_shared<DiskSpaceCheck>(definition, boost::uuids::uuid{}, results.Callback(),
                                                  clock.Function(), false, provider, executor);
    check->Start();
    executor->RunAll();
    ASSERT_EQ(results.Size(), 1u);
    EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Ok);
    MD::DiskspaceCheckResultData data;
    MD::FromByteArray(results.Last().result.GetAdditionalData(), data);
    // The shift drops any partial unit: 10738000000 bytes give 10240, the same as 10737418240
    // bytes.
    EXPECT_EQ(data.Capacity, static_cast<std::uint64_t>(size) >> 20);
}

TEST_F(RealSystem, FindsThisTestProcess)
{
    // The link holds the full path of the running test binary. The provider has to find the
    // process both by this path and by the bare file name.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    ProcessDataProviderLin provider;
    EXPECT_EQ(provider.IsProcessRunning(self.string()), std::optional<bool>(true));
    EXPECT_EQ(provider.IsProcessRunning(self.filename().string()), std::optional<bool>(true));
    // The process id makes a clash with a real name unlikely. Comparing with a filled optional
    // demands a definite "not running"; an empty optional would fail here.
    EXPECT_EQ(provider.IsProcessRunning("no-such-process-qv-" + std::to_string(::getpid())),
              std::optional<bool>(false));

    auto definition = std::make_shared<qvmonitoringlayer::ProcessCheckDefinition>();
    definition->CheckType = 10;
    definition->Process = self.filename().string();
    // The alert is for a process that is missing, so the running test binary must give Ok.
    definition->AlertOnRunning = false;
    auto check = std::make_shared<ProcessCheck>(definition, boost::uuids::uuid{}, results.Callback(), clock.Function(),
                                                false, std::make_shared<ProcessDataProviderLin>(), executor);
    check->Start();
    executor->RunAll();
    ASSERT_EQ(results.Size(), 1u);
    EXPECT_EQ(results.Last().result.GetState(), MD::CheckResultState::Ok);
}

}  // namespace
