/*
 * Checks UnixVT, which finds the active virtual terminal, and ProcessorInfo, which reads processor
 * data, with both pointed at files in a temporary directory. The terminal number is expected from
 * the `active` file first; when that is missing, root goes on to ask the console and an ordinary
 * user does not. Where a test has to be an ordinary user, it gives up root in a child process, so
 * the test process keeps its rights. The processor tests build a small cpu tree and a cpuinfo
 * text, which must be in place before the getter that reads them is called.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include "foundation/qvsystem/ProcessorInfo.h"
#include "foundation/qvsystem/UnixVT.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"

namespace
{

using qvostest::ChildResult;
using qvostest::Report;
using qvostest::RunInChild;
using qvostest::TempDir;
using qvostest::WriteText;
using qvsystem::ProcessorInfo;
using qvsystem::UnixVT;

TEST(UnixVTTest, ActiveTerminalComesFromSysfs)
{
    TempDir dir;
    // The number is accepted with and without the newline that ends the file.
    const std::pair<const char*, int> cases[] = {{"tty3\n", 3}, {"tty12", 12}, {"tty0\n", 0}};
    for (const auto& [content, number] : cases)
    {
        WriteText(dir / "active", content);
        qvtesting::CapturingLogSink sink;
        EXPECT_EQ(number, UnixVT(dir / "active", dir / "console").GetActiveVT()) << content;
        // tty0 gives 0, which is also the result when nothing could be found out. The empty log
        // tells the two apart.
        EXPECT_EQ(0u, sink.Size()) << sink.Dump();
    }
}

TEST(UnixVTTest, WithoutSysfsAnOrdinaryUserDoesNotTryTheConsole)
{
    TempDir dir;
    // Once all three uids are given up there is no way back to root, so this happens in a child.
    const ChildResult child = RunInChild([&](int reportFd) {
        // A child that is not root is already an ordinary user. Exit status 3 marks a failed
        // change of ids and makes the check for status 0 fail.
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0)
        {
            return 3;
        }
        qvtesting::CapturingLogSink sink;
        const int vt = UnixVT(dir / "missing", dir / "console").GetActiveVT();
        Report(reportFd, std::to_string(vt) + "|" + sink.Dump());
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    // consoleFD=-3 means that the console was not tried, unlike the -1 and -2 of OpenConsole, and
    // so the ioctl error is 0. Error 2 is ENOENT, from the missing `active` file.
    EXPECT_EQ("0|300 UnixVT::GetActiveVT: ioctl: error=0 consoleFD=-3, sys: error=2\n", child.report);
}

TEST(UnixVTTest, WithoutSysfsRootAsksTheConsoleAndLogsWhenItIsNone)
{
    if (!qvostest::IsRoot())
    {
        GTEST_SKIP() << "only root asks the console";
    }
    TempDir dir;
    // The file opens but is no terminal, so the console gives no answer either.
    WriteText(dir / "console", "not a terminal");
    qvtesting::CapturingLogSink sink;
    EXPECT_EQ(0, UnixVT(dir / "missing", dir / "console").GetActiveVT());
    // Only the start of the message is compared, so the errno of the console attempt is left open;
    // the part after it is checked next.
    EXPECT_TRUE(sink.Contains(300, L"UnixVT::GetActiveVT: ioctl: error=")) << sink.Dump();
    EXPECT_TRUE(sink.Contains(L"consoleFD=-1, sys: error=2")) << sink.Dump();
}

TEST(UnixVTTest, OpenConsoleTellsTerminalsThatAreNotConsolesApart)
{
    TempDir dir;
    WriteText(dir / "file", "");
    // -1 covers a path that does not exist, a regular file, and a device that is no terminal.
    EXPECT_EQ(-1, UnixVT::OpenConsole(dir / "missing"));
    EXPECT_EQ(-1, UnixVT::OpenConsole(dir / "file"));
    EXPECT_EQ(-1, UnixVT::OpenConsole("/dev/null"));

    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    // The slave side can be opened only after grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    {
        GTEST_SKIP() << "no pseudo terminals";
    }
    const char* slave = ::ptsname(master);
    ASSERT_NE(nullptr, slave);
    // A pseudo terminal is a terminal but not a virtual console, and -2 is kept for this case.
    EXPECT_EQ(-2, UnixVT::OpenConsole(slave));
    ::close(master);
}

TEST(UnixVTTest, ModeIsUnknownWhenTheTerminalIsNoConsole)
{
    TempDir dir;
    WriteText(dir / "active", "tty4\n");
    // A regular file takes the place of the terminal that `active` names, so asking it for its
    // mode has to fail.
    WriteText(dir / "tty4", "");
    qvtesting::CapturingLogSink sink;
    // 255 stands for an unknown mode.
    EXPECT_EQ(255, UnixVT(dir / "active", dir / "console", dir / "tty").GetActiveVTMode());
    // Only root expects to be able to open it, and only root logs.
    EXPECT_EQ(qvostest::IsRoot(), sink.Contains(300, L"UnixVT::GetActiveVTMode: error=")) << sink.Dump();
}

// Gives each test its own temporary directory, with helpers to build a cpu tree in it. Nothing
// exists there at first, so a test creates just the processors and files it needs.
class ProcessorInfoTest : public ::testing::Test
{
protected:
    std::string Cpu(const std::string& name) const { return dir_ / ("cpu/" + name); }
    void MakeCpu(const std::string& name) const { boost::filesystem::create_directories(Cpu(name)); }
    // Creates the directories on the way, so MakeCpu need not have run. The text is in kHz, as
    // 3400000 is read as 3400 MHz, and may be unreadable on purpose.
    void SetMaxFrequency(const std::string& name, const std::string& text) const
    {
        boost::filesystem::create_directories(Cpu(name) + "/cpufreq");
        WriteText(Cpu(name) + "/cpufreq/cpuinfo_max_freq", text);
    }
    // Returns a new object on each call, so a frequency remembered by an earlier one is not
    // carried over.
    ProcessorInfo Make() const { return ProcessorInfo(dir_ / "cpu", dir_ / "cpuinfo"); }

    TempDir dir_;
};

TEST_F(ProcessorInfoTest, KeepsOnlyNumberedProcessorDirectories)
{
    // cpufreq, cpuidle and the bare cpu share the prefix but have no number after it. cpu17 shows
    // that gaps and several digits are fine.
    for (const char* name : {"cpu0", "cpu1", "cpu17", "cpufreq", "cpuidle", "cpu", "online"})
    {
        MakeCpu(name);
    }
    std::vector<std::string> names;
    for (const std::string& path : Make().GetProcessorDirectories())
    {
        names.push_back(boost::filesystem::path(path).filename().string());
    }
    // Directory entries come in no fixed order, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"cpu0", "cpu1", "cpu17"}), names);

    // A missing directory gives an empty list, not an exception.
    EXPECT_TRUE(ProcessorInfo(dir_ / "missing", dir_ / "cpuinfo").GetProcessorDirectories().empty());
}

TEST_F(ProcessorInfoTest, FrequencyFromTheFirstReadableMaximumElseFromCpuinfo)
{
    struct Case
    {
        const char* name;
        const char* maxFrequency;  // of cpu0; nullptr: no file
        const char* cpuinfo;
        unsigned int mhz;
    };
    // The sysfs value is divided by 1000, so 3400000 gives 3400, while 999 gives 0 and counts as
    // unknown. The cpuinfo value is cut, not rounded: 1800.999 gives 1800. Of several "cpu MHz"
    // lines the first one counts, so the 1.0 is ignored.
    const Case cases[] = {
        {"sysfs", "3400000\n", "cpu MHz\t\t: 2394.454\n", 3400},
        {"sysfs below one MHz falls back", "999\n", "cpu MHz\t\t: 2394.454\n", 2394},
        {"unparsable sysfs falls back", "fast\n", "processor\t: 0\ncpu MHz\t\t: 1800.999\n", 1800},
        {"no sysfs", nullptr, "model name\t: x\ncpu MHz\t\t: 2394.454\ncpu MHz\t\t: 1.0\n", 2394},
        {"nothing", nullptr, "processor\t: 0\n", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removes the frequency file of the case before; otherwise the cases without sysfs would
        // still find it.
        boost::filesystem::remove_all(dir_ / "cpu");
        MakeCpu("cpu0");
        MakeCpu("cpu1");
        if (c.maxFrequency != nullptr)
        {
            SetMaxFrequency("cpu0", c.maxFrequency);
        }
        WriteText(dir_ / "cpuinfo", c.cpuinfo);
        EXPECT_EQ(c.mhz, Make().GetFrequencyMHz());
    }
}

TEST_F(ProcessorInfoTest, UnknownFrequencyIsTriedAgainAndAKnownOneIsKept)
{
    MakeCpu("cpu0");
    WriteText(dir_ / "cpuinfo", "processor\t: 0\n");
    // The three calls must share this object, because the known value is remembered in it. A fresh
    // one would read 3000 at the end.
    ProcessorInfo info = Make();
    // The 0 is not remembered, so the next call looks again and finds 2000000 kHz, which is 2000
    // MHz.
    EXPECT_EQ(0u, info.GetFrequencyMHz());
    SetMaxFrequency("cpu0", "2000000\n");
    EXPECT_EQ(2000u, info.GetFrequencyMHz());
    SetMaxFrequency("cpu0", "3000000\n");
    EXPECT_EQ(2000u, info.GetFrequencyMHz());
}

TEST_F(ProcessorInfoTest, ModelNameFromCpuinfo)
{
    // Longer than the 119 characters that are kept of a model name.
    const std::string longName(150, 'M');
    struct Case
    {
        std::string cpuinfo;
        std::string model;
    };
    // The first "model name" line wins, and the blanks inside the name stay.
    const Case cases[] = {
        {"processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nmodel name\t: other\n",
         "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {"model name\t: " + longName + "\n", longName.substr(0, 119)},
        {"processor\t: 0\n", ""},
    };
    for (const Case& c : cases)
    {
        WriteText(dir_ / "cpuinfo", c.cpuinfo);
        EXPECT_EQ(c.model, Make().GetModelName()) << c.cpuinfo;
    }
}

TEST_F(ProcessorInfoTest, FixedAnswersOfThisPlatform)
{
    ProcessorInfo info = Make();
    EXPECT_EQ(2, info.GetArchitectureCode());
    // No cpu directory was made here, so the count must come from the system and not from the
    // tree.
    EXPECT_EQ(static_cast<unsigned int>(::sysconf(_SC_NPROCESSORS_ONLN)), info.GetProcessorCount());
    // A default-constructed object reads the machine's own data. The count differs between
    // machines, so it only has to be above 0.
    EXPECT_GT(ProcessorInfo().GetPhysicalCoreCount(), 0u);
    EXPECT_EQ(0u, info.GetFamily());
    EXPECT_EQ(0u, info.GetFeatureBits());
}

}  // namespace
