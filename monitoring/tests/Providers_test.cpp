// The Linux data providers on literal text and fake trees in a temporary
// folder: "/proc/stat" first lines, meminfo variants, process folders with
// exe links and cmdline files, an fstab listing temporary folders; the
// process walk also on a recorded script's entry and on real processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/qvapplog/Log.h"
#include "foundation/testing/CapturingLogSink.h"
#include "foundation/tests/OsTestSupport.h"
#include "monitoring/qvpelmoramonitoring/CPUDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/DiskSpaceDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/MemoryDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/ProcessDataProviderLin.h"
#include "monitoring/tests/CheckTestSupport.h"

namespace
{

using namespace qvpelmoramonitoring;
using checktest::TempDir;
namespace fs = std::filesystem;

// ---- /proc/stat ------------------------------------------------------------------------------

struct StatCase
{
    const char* name;
    std::string line;
    bool valid;
    // The sum of the first eight counters after "cpu"; further columns do not enter it. For "cpu 1
    // 2 3 4 5 6 7 8 900 900" that is 1 + 2 + ... + 8 = 36.
    std::uint64_t total;
    // The fourth counter plus the fifth, so waiting for I/O counts as idle: 4 + 5 = 9 in the
    // second row, 40 + 50 = 90 in the third.
    std::uint64_t idle;
    // Part of a message the parser must log, or null when the row makes no claim about the log.
    const wchar_t* logged;
};

TEST(CPUDataProvider, ParsesTheAggregateLine)
{
    // The rows fix both edges of the format. Eight counters are the least that is accepted, and a
    // label such as "cpu0" is refused as a wrong format. A line of the right shape with a bad
    // counter is refused with a message of its own that quotes the counter.
    const StatCase cases[] = {
        {"ten counters with guest columns", "cpu  100 0 100 800 0 0 0 0 0 0", true, 1000, 800, nullptr},
        {"steal counted, guest ignored", "cpu 1 2 3 4 5 6 7 8 900 900", true, 36, 9, nullptr},
        {"exactly eight counters", "cpu 10 20 30 40 50 60 70 80", true, 360, 90, nullptr},
        {"tabs and runs of blanks", "cpu\t 1  1 1\t\t1 1 1 1 1", true, 8, 2, nullptr},
        {"plus sign allowed", "cpu +1 1 1 1 1 1 1 1", true, 8, 2, nullptr},
        {"only seven counters", "cpu 1 2 3 4 5 6 7", false, 0, 0, L"Line does not match required format"},
        {"per-cpu line", "cpu0 1 2 3 4 5 6 7 8 9", false, 0, 0, L"Line does not match required format"},
        {"counter not a number", "cpu 1 2 x 4 5 6 7 8", false, 0, 0, L"Failed to convert value: x"},
        {"counter beyond 64 bits", "cpu 1 2 3 99999999999999999999 5 6 7 8", false, 0, 0,
         L"Failed to convert value: 99999999999999999999"},
        {"empty", "", false, 0, 0, L"Line does not match required format"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new sink for each row, so that a message from an earlier row cannot satisfy the check
        // of a later one.
        qvtesting::CapturingLogSink log;
        const auto snapshot = CPUDataProviderLin::ParseStatLine(c.line);
        // ASSERT rather than EXPECT, because the lines below dereference the snapshot. It leaves
        // the whole test at the first mismatch, so the rows after it are not run.
        ASSERT_EQ(snapshot.has_value(), c.valid);
        if (c.valid)
        {
            EXPECT_EQ(snapshot->TotalTime, c.total);
            EXPECT_EQ(snapshot->IdleTime, c.idle);
        }
        if (c.logged)
        {
            EXPECT_TRUE(log.Contains(300, c.logged)) << log.Dump();
        }
    }
}

TEST(CPUDataProvider, ReadsOnlyTheFirstLineOfTheFile)
{
    TempDir dir;
    // The "cpu0" line has its own sums, 500 and 400. A reader that took the last matching line or
    // added the lines up would miss the expected 1000 and 800.
    const auto path = dir.Write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0 0 0\nintr 1\n");
    const auto snapshot = CPUDataProviderLin(path.string()).CreateSystemSnapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->TotalTime, 1000u);
    EXPECT_EQ(snapshot->IdleTime, 800u);
}

TEST(CPUDataProvider, MissingOrEmptyFileGivesNoSnapshot)
{
    TempDir dir;
    qvtesting::CapturingLogSink log;
    EXPECT_FALSE(CPUDataProviderLin((dir.Path() / "none").string()).CreateSystemSnapshot());
    EXPECT_TRUE(log.Contains(300, L"Process stat file (")) << log.Dump();
    // The file has text, but its first line is empty. The provider must not go on to the second
    // line in search of counters, and it reports this with another message than a file that does
    // not exist.
    const auto empty = dir.Write("stat", "\nsecond line\n");
    EXPECT_FALSE(CPUDataProviderLin(empty.string()).CreateSystemSnapshot());
    EXPECT_TRUE(log.Contains(300, L"First line of process stat file was empty"));
}

// ---- meminfo -----------------------------------------------------------------------------------

struct MeminfoCase
{
    const char* name;
    std::string text;
    // Whether ReadFromMeminfo itself returns statistics. It needs both values; one alone gives no
    // result, and the message names the one it lacks.
    bool fromMeminfo;
    // In bytes, like the field below: a "kB" value is multiplied by 1024, a value with another
    // unit or none is taken as it stands.
    std::uint64_t total;
    std::uint64_t available;
    const wchar_t* logged;
};

TEST(MemoryDataProvider, ReadsMeminfoVariants)
{
    // The last two rows sit on the edge of signed 64 bits. 9223372036854775808 is 2^63, one more
    // than fits. 9007199254740992 is 2^53 and fits as read, but times 1024 it is 2^63 again. In
    // the garbage row "MemTotal 3 kB" has no colon and "x" is no number, so the valid lines after
    // them supply 4096 and 1024.
    const MeminfoCase cases[] = {
        {"usual order", "MemTotal:       16318504 kB\nMemFree:         1000 kB\nMemAvailable:    8021012 kB\n", true,
         16318504ull * 1024, 8021012ull * 1024, nullptr},
        {"MemAvailable first", "MemAvailable: 2 kB\n\nMemTotal: 4 kB\n", true, 4096, 2048, nullptr},
        {"no unit is bytes", "MemTotal: 5000\nMemAvailable: 10 kB\n", true, 5000, 10240, L"Unknown unit '' found!"},
        {"other unit is bytes", "MemTotal: 7 MB\nMemAvailable: 1 kB\n", true, 7, 1024, L"Unknown unit 'MB' found!"},
        {"garbage lines skipped", "junk\nMemTotal 3 kB\nMemTotal: 4 kB\nMemAvailable: x kB\nMemAvailable: 1 kB\n", true,
         4096, 1024, nullptr},
        {"no MemAvailable (old kernel)", "MemTotal: 4 kB\nMemFree: 1 kB\n", false, 0, 0,
         L"Missing 'MemAvailable' in /proc/meminfo!"},
        {"no MemTotal", "MemAvailable: 4 kB\n", false, 0, 0, L"Missing 'MemTotal' in /proc/meminfo!"},
        {"value beyond signed 64 bits counts as missing", "MemTotal: 9223372036854775808\nMemAvailable: 1 kB\n", false,
         0, 0, L"Missing 'MemTotal'"},
        {"kB value overflowing on multiplication counts as missing",
         "MemTotal: 9007199254740992 kB\nMemAvailable: 1 kB\n", false, 0, 0, L"Missing 'MemTotal'"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        qvtesting::CapturingLogSink log;
        const auto path = dir.Write("meminfo", c.text);
        const auto statistics = ReadFromMeminfo(path.string());
        // Guards the dereferences below; the log is added because it tells which of the two values
        // was not found.
        ASSERT_EQ(statistics.has_value(), c.fromMeminfo) << log.Dump();
        if (c.fromMeminfo)
        {
            EXPECT_EQ(statistics->TotalMemory, c.total);
            EXPECT_EQ(statistics->AvailableMemory, c.available);
        }
        if (c.logged)
        {
            EXPECT_TRUE(log.Contains(200, c.logged)) << log.Dump();
        }
    }
}

// One meminfo line as a whole: a name without white space or colon, the
// colon, the decimal value and an optional unit that ends the line.
TEST(MemoryDataProvider, ParsesMeminfoLines)
{
    struct Case
    {
        std::string line;
        // The expected name and the value already converted to bytes, or nullopt when the line as
        // a whole is refused.
        std::optional<MeminfoLine> parsed;
    };
    // Some rows differ by one character. "4 " is accepted with an empty unit, but "4 kB " is
    // refused because nothing may follow the unit. "12kB" needs no blank before the unit. In "1 2"
    // the "2" is read as an unknown unit, so the value stays 1. The largest accepted kB value is
    // 9007199254740991, one below the value whose product with 1024 overflows.
    const Case cases[] = {
        {"MemTotal:       16318504 kB", MeminfoLine{"MemTotal", 16318504ll * 1024}},
        {"MemTotal:16 kB", MeminfoLine{"MemTotal", 16 * 1024}},
        {"Hugepagesize:\t2048 kB", MeminfoLine{"Hugepagesize", 2048 * 1024}},
        {"HugePages_Total:       0", MeminfoLine{"HugePages_Total", 0}},
        {"MemTotal: 4 ", MeminfoLine{"MemTotal", 4}},
        {"MemTotal:\v4\fkB", MeminfoLine{"MemTotal", 4096}},
        {"MemTotal: 7 MB", MeminfoLine{"MemTotal", 7}},
        {"MemTotal: 12kB", MeminfoLine{"MemTotal", 12 * 1024}},
        {"MemTotal: 1 2", MeminfoLine{"MemTotal", 1}},
        {"MemTotal: 4:kB", MeminfoLine{"MemTotal", 4}},
        {"MemTotal: 007 kB", MeminfoLine{"MemTotal", 7 * 1024}},
        {"M\xc3\xa9m-(x):\t1 kB", MeminfoLine{"M\xc3\xa9m-(x)", 1024}},
        {"MemTotal: 9223372036854775807", MeminfoLine{"MemTotal", std::numeric_limits<std::int64_t>::max()}},
        {"MemTotal: 9007199254740991 kB", MeminfoLine{"MemTotal", 9007199254740991ll * 1024}},
        {"MemTotal: 9223372036854775808", std::nullopt},
        {"MemTotal: 9007199254740992 kB", std::nullopt},
        {"MemTotal: 4 kB ", std::nullopt},
        {"MemTotal: 4 kB x", std::nullopt},
        {"MemTotal: 4 kB\n", std::nullopt},
        {" MemTotal: 4 kB", std::nullopt},
        {"Mem Total: 4 kB", std::nullopt},
        {": 4 kB", std::nullopt},
        {"MemTotal 4 kB", std::nullopt},
        {"MemTotal:: 4 kB", std::nullopt},
        {"MemTotal: kB", std::nullopt},
        {"MemTotal:", std::nullopt},
        {"MemTotal: -4 kB", std::nullopt},
        {"MemTotal: +4 kB", std::nullopt},
        {"MemTotal: x4 kB", std::nullopt},
        {"", std::nullopt},
    };
    // One sink for the whole table, since the two messages are checked once after the loop and not
    // per row.
    qvtesting::CapturingLogSink log;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        const auto parsed = ParseMeminfoLine(c.line);
        // Compares the presence of both results first; only when they agree may the block below
        // dereference both.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed)
        {
            EXPECT_EQ(parsed->Name, c.parsed->Name);
            EXPECT_EQ(parsed->Value, c.parsed->Value);
        }
    }
    // The empty unit comes from rows such as "MemTotal: 4 ", the unit ":kB" from "MemTotal: 4:kB".
    // Both lines are still accepted, with the number taken as bytes.
    EXPECT_TRUE(log.Contains(200, L"Unknown unit '' found!"));
    EXPECT_TRUE(log.Contains(200, L"Unknown unit ':kB' found!"));
}

// Lines no kernel writes, with runs long enough to exhaust the stack of a
// matcher that recurses per character: read the same way as short ones.
TEST(MemoryDataProvider, ParsesMeminfoLinesOfAnyLength)
{
    // The length of the long runs. The rows below put such a run in turn into the name, the
    // blanks, the digits and the unit, both in lines that are accepted and in lines that are
    // refused only after the run.
    const std::size_t n = 100000;
    const std::string name(n, 'M');
    const std::string spaces(n, ' ');
    struct Case
    {
        std::string line;
        std::optional<MeminfoLine> parsed;
    };
    // Leading zeros do not count towards overflow: 100000 zeros and a 4 are still 4 kB, or 4096
    // bytes, while 100000 nines are refused.
    const Case cases[] = {
        {name + ": 4 kB", MeminfoLine{name, 4096}},
        {"MemTotal:" + spaces + "4 kB", MeminfoLine{"MemTotal", 4096}},
        {"MemTotal: 4" + spaces + "kB", MeminfoLine{"MemTotal", 4096}},
        {"MemTotal: 4" + spaces, MeminfoLine{"MemTotal", 4}},
        {"MemTotal: " + std::string(n, '0') + "4 kB", MeminfoLine{"MemTotal", 4096}},
        {"MemTotal: 4 " + std::string(n, 'k'), MeminfoLine{"MemTotal", 4}},
        {"MemTotal: " + std::string(n, '9') + " kB", std::nullopt},
        {"MemTotal: 4 kB" + spaces + "x", std::nullopt},
        {"MemTotal:" + spaces, std::nullopt},
        {name, std::nullopt},
        {name + " : 4 kB", std::nullopt},
    };
    qvtesting::CapturingLogSink log;
    for (const auto& c : cases)
    {
        // Only the start of the line goes into the trace; otherwise a failure would print 100000
        // characters.
        SCOPED_TRACE(c.line.substr(0, 24));
        const auto parsed = ParseMeminfoLine(c.line);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed)
        {
            EXPECT_EQ(parsed->Name, c.parsed->Name);
            EXPECT_EQ(parsed->Value, c.parsed->Value);
        }
    }

    // The reader goes on past such a line.
    TempDir dir;
    // The first line has a long name and a value far beyond 64 bits, so it is refused. The other
    // two must still be read: 8 × 1024 = 8192 and, after 100000 blanks, 2 × 1024 = 2048.
    const auto path =
        dir.Write("meminfo", name + ": " + std::string(n, '5') + "\nMemTotal: 8 kB\nMemAvailable:" + spaces + "2 kB\n");
    const auto statistics = ReadFromMeminfo(path.string());
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->TotalMemory, 8192u);
    EXPECT_EQ(statistics->AvailableMemory, 2048u);
}

TEST(MemoryDataProvider, FallsBackToSysinfo)
{
    TempDir dir;
    // MemTotal is valid here but MemAvailable is not listed, so the provider must drop the meminfo
    // result as a whole. If it kept the total, 4096 would show up below in place of the sysinfo
    // figure.
    const auto path = dir.Write("meminfo", "MemTotal: 4 kB\nMemFree: 1 kB\n");
    qvtesting::CapturingLogSink log;
    // Stands in for the system call, whose memory fields are counts of mem_unit bytes. The results
    // must therefore be 1000 × 4096 = 4096000 and 300 × 4096 = 1228800. Returning 0 means success,
    // as with the real call.
    MemoryDataProviderLin provider(path.string(), [](struct sysinfo* out) {
        out->totalram = 1000;
        out->freeram = 300;
        out->mem_unit = 4096;
        return 0;
    });
    const auto statistics = provider.GetMemoryStatistics();
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->TotalMemory, 1000u * 4096);
    // Free memory stands in for available memory here. It leaves out memory the kernel could
    // reclaim, which is why the message speaks of inaccurate values.
    EXPECT_EQ(statistics->AvailableMemory, 300u * 4096);
    EXPECT_TRUE(log.Contains(200, L"Falling back to sysinfo. This will result in inaccurate values."));

    // Neither source works: the file does not exist and the call returns -1. The provider must
    // then give no statistics rather than zeros.
    MemoryDataProviderLin failing((dir.Path() / "none").string(), [](struct sysinfo*) { return -1; });
    EXPECT_FALSE(failing.GetMemoryStatistics());
    EXPECT_TRUE(log.Contains(200, L"/proc/meminfo does not exist or is not a file!"));
}

// ---- process folders ---------------------------------------------------------------------------

class FakeProc
{
public:
    // A process folder with an exe link (when `exe` is not empty) and a
    // cmdline file (when `cmdline` is given; NULs separate arguments).
    void AddProcess(const std::string& pid, const std::string& exe, const std::optional<std::string>& cmdline)
    {
        const fs::path dir = m_dir.Path() / pid;
        // Comes before the link and the cmdline file, which both lie in this folder. A process
        // with neither is still a valid entry.
        fs::create_directories(dir);
        if (!exe.empty())
        {
            // A link may point to a path that does not exist, so the tests can name programs that
            // are not installed on the machine.
            fs::create_symlink(exe, dir / "exe");
        }
        if (cmdline)
        {
            m_dir.Write(pid + "/cmdline", *cmdline);
        }
    }
    const fs::path& Root() const { return m_dir.Path(); }
    const TempDir& Dir() const { return m_dir; }

private:
    // The folder belongs to this object, so a FakeProc has to outlive the walks of a provider that
    // was given its Root().
    TempDir m_dir;
};

TEST(ProcessDataProvider, MatchesByExecutableOrFirstArgument)
{
    FakeProc proc;
    using namespace std::string_literals;
    // The "s" suffix keeps the NULs; as a plain literal the text would end at the first one. An
    // argument that starts with an octal digit must not follow "\0" directly in the literal,
    // because the digit would become part of the escape.
    proc.AddProcess("1", "/usr/lib/systemd/systemd", "/sbin/init\0splash\0"s);
    proc.AddProcess("42", "/usr/bin/python3.11", "/usr/bin/python3\0/opt/tools/backup.py\0--now\0"s);
    proc.AddProcess("77", "", "kworker/0:1"s);  // no exe link, cmdline without NUL
    // Gets no cmdline file at all, so "sshd" can be matched only through the exe link.
    proc.AddProcess("90", "/usr/sbin/sshd", std::nullopt);
    // Not process folders: never examined although they would match.
    fs::create_directories(proc.Root() / "self");
    // The link would match "hidden" if the folder were examined; the same goes for "12a", whose
    // name only begins with digits.
    fs::create_symlink("/usr/bin/hidden", proc.Root() / "self" / "exe");
    fs::create_directories(proc.Root() / "12a");
    fs::create_symlink("/usr/bin/hidden", proc.Root() / "12a" / "exe");
    // A numeric name alone does not make a process folder. The walk has to pass over this file and
    // still give an answer.
    proc.Dir().Write("123", "a plain file with a numeric name");

    struct Case
    {
        const char* name;
        const char* process;
        bool running;
    };
    // A name with a slash is compared as a full path, a bare name with the last path component.
    // "/usr/bin/systemd" therefore fails although its file name fits, and "ssh" fails because part
    // of "sshd" is not enough.
    const Case cases[] = {
        {"bare file name of the executable", "systemd", true},
        {"full executable path", "/usr/lib/systemd/systemd", true},
        {"full path that differs", "/usr/bin/systemd", false},
        {"first argument's full path", "/sbin/init", true},
        {"first argument's file name", "init", true},
        {"an argument with no sign that the program runs it", "backup.py", false},
        {"interpreter by first argument", "python3", true},
        {"no exe link, cmdline without NUL", "kworker/0:1", false},
        {"last component of a cmdline without NUL", "0:1", true},
        {"exe only, no cmdline", "sshd", true},
        {"folder named self is skipped", "hidden", false},
        {"partial file name", "ssh", false},
    };
    ProcessDataProviderLin provider(proc.Root());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto running = provider.IsProcessRunning(c.process);
        // "Not running" is an optional that holds false; an empty optional means that the walk
        // could not tell. The two must be kept apart before the value is compared.
        ASSERT_TRUE(running.has_value());
        EXPECT_EQ(*running, c.running);
    }
}

// A binary removed or replaced by a package upgrade while its process runs:
// the kernel reads the "exe" link as "<path> (deleted)". The command lines
// are titles such daemons set themselves, no path.
TEST(ProcessDataProvider, ABinaryReplacedWhileItRunsCountsAsItsPath)
{
    FakeProc proc;
    using namespace std::string_literals;
    // The last component of the first argument is "cron: idle", which is not "cron". A match can
    // come only from the exe link once the " (deleted)" mark is taken off.
    proc.AddProcess("300", "/usr/sbin/cron (deleted)", "cron: idle\0"s);
    proc.AddProcess("301", "/opt/app/bin/agent (deleted)", "agent-worker\0--serve\0"s);
    struct Case
    {
        const char* name;
        const char* process;
        bool running;
    };
    const Case cases[] = {
        {"path of the replaced binary", "/usr/sbin/cron", true},
        {"file name of the replaced binary", "cron", true},
        {"file name in another folder", "agent", true},
        {"same file name in another folder", "/usr/bin/cron", false},
        {"the mark is no name", "(deleted)", false},
        {"partial file name", "cro", false},
    };
    ProcessDataProviderLin provider(proc.Root());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Comparing whole optionals also fails on an empty answer, so no separate has_value check
        // is needed here.
        EXPECT_EQ(provider.IsProcessRunning(c.process), std::optional<bool>(c.running));
    }
}

TEST(ProcessDataProvider, ScriptFoundByItsPathAsFirstArgument)
{
    FakeProc proc;
    using namespace std::string_literals;
    // The executable is bash and the script's path stands in the first argument, so both
    // expectations below rest on the command line alone.
    proc.AddProcess("5", "/bin/bash", "/opt/tools/run.sh\0-x\0"s);
    ProcessDataProviderLin provider(proc.Root());
    EXPECT_EQ(provider.IsProcessRunning("/opt/tools/run.sh"), std::optional<bool>(true));
    EXPECT_EQ(provider.IsProcessRunning("run.sh"), std::optional<bool>(true));
}

// Copied from a real "#!/bin/sh" script started as "timeout 120
// ./backupjob.sh" in /tmp/w24jobs: the kernel runs the interpreter with the
// script as its second argument and names the process after the script.
TEST(ProcessDataProvider, ScriptStartedByTheKernelIsFoundByItsPath)
{
    // This tree is read from the test data folder set by the build, not built in a temporary one,
    // so the expectations below depend on the recorded files staying as they are.
    const fs::path recorded = fs::path(QV_TEST_DATA_DIR) / "proc-script";
    struct Case
    {
        const char* name;
        const char* process;
        bool running;
    };
    // The recorded command line holds a relative script path. The row with
    // "/tmp/w24jobs/backupjob.sh" therefore needs the recorded working folder as well, and
    // "/srv/backupjob.sh" shows that the file name alone does not make a path match.
    const Case cases[] = {
        {"script's file name", "backupjob.sh", true},
        {"script's path, resolved against the working folder", "/tmp/w24jobs/backupjob.sh", true},
        {"script's path in another folder", "/srv/backupjob.sh", false},
        {"relative path is not a name", "./backupjob.sh", false},
        {"interpreter by its first argument", "sh", true},
        {"interpreter by its executable", "/usr/bin/dash", true},
        {"a wrapper's argument is not the program it runs", "120", false},
        {"partial file name", "job.sh", false},
    };
    ProcessDataProviderLin provider(recorded);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(provider.IsProcessRunning(c.process), std::optional<bool>(c.running));
    }
}

// A real process started in a temporary folder; killed at the end.
class LiveProcess
{
public:
    // Takes argv by value because execvp wants writable character pointers, which data() gives on
    // these copies. The constructor returns once the child has written something, its output has
    // ended or ten seconds have passed; Started() tells whether there was output.
    LiveProcess(const fs::path& folder, std::vector<std::string> argv)
    {
        int output[2];
        // With O_CLOEXEC the exec closes both pipe ends in the child. The copy that dup2 puts on
        // standard output does not inherit the flag and stays open for the program.
        if (::pipe2(output, O_CLOEXEC) != 0)
        {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::vector<char*> args;
        for (auto& arg : argv)
        {
            args.push_back(arg.data());
        }
        // execvp finds the end of the arguments by this null pointer. The list is complete before
        // the fork, so the child need not allocate memory between fork and exec.
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::dup2(output[1], STDOUT_FILENO);
            // Changes the folder in the child only, so the test's own working folder stays as it
            // is. Relative script names are then resolved in the given folder. If this or the exec
            // fails, the child leaves with 127 and has written nothing.
            if (::chdir(folder.c_str()) == 0)
            {
                ::execvp(args[0], args.data());
            }
            ::_exit(127);
        }
        ::close(output[1]);
        // The first output byte comes after the exec: the entry is then final.
        pollfd ready{output[0], POLLIN, 0};
        char byte = 0;
        // When the child ends without output, or the fork failed, the pipe reaches its end: poll
        // reports it at once, read returns 0 and the process counts as not started.
        m_started = ::poll(&ready, 1, 10000) == 1 && ::read(output[0], &byte, 1) == 1;
        ::close(output[0]);
    }
    ~LiveProcess() { Kill(); }
    void Kill()
    {
        // Keeps a failed fork out of the calls below: kill with a pid of -1 would signal all
        // processes the user may signal.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // Makes a second call, such as the one from the destructor, do nothing. After waitpid
            // the number may already belong to another process.
            m_pid = -1;
        }
    }
    bool Started() const { return m_started; }

private:
    pid_t m_pid = -1;
    bool m_started = false;
};

TEST(ProcessDataProvider, RealScriptsAreFoundWhileTheirInterpreterRunsThem)
{
    TempDir dir;
    // The walk covers the machine's real processes, so the names carry this test's pid to keep
    // them apart from those of another run.
    const std::string tag = "qvjob" + std::to_string(::getpid());
    // The echo gives the byte that LiveProcess waits for; the sleep keeps the interpreter alive
    // while the provider looks for it.
    const std::string script = "#!/bin/sh\necho ready\nsleep 30\n";
    for (const char* kind : {"-direct.sh", "-sh.sh", "-viewed.sh"})
    {
        // The viewed script gets the same text and the same execute right as the others, so only
        // the way it is used sets it apart.
        fs::permissions(dir.Write(tag + kind, script), fs::perms::owner_all);
    }
    // Here the kernel starts env, and env then replaces itself with sh. The "ready" line is
    // printed by sh, so waiting for output also covers this second exec.
    fs::permissions(dir.Write(tag + "-env.sh", "#!/usr/bin/env sh\necho ready\nsleep 30\n"), fs::perms::owner_all);

    LiveProcess direct(dir.Path(), {"./" + tag + "-direct.sh"});
    LiveProcess shell(dir.Path(), {"sh", tag + "-sh.sh"});
    LiveProcess viewer(dir.Path(), {"tail", "-f", tag + "-viewed.sh"});
    LiveProcess env(dir.Path(), {"./" + tag + "-env.sh"});
    ASSERT_TRUE(direct.Started() && shell.Started() && viewer.Started() && env.Started());

    struct Case
    {
        std::string process;
        bool running;
    };
    // The process "sh" was given only a relative name, so finding its full path takes the
    // process's working folder. The viewed script has to be false although it is an argument of a
    // running process: tail is not the interpreter its first line names.
    const Case cases[] = {
        {tag + "-direct.sh", true},   {(dir.Path() / (tag + "-direct.sh")).string(), true},
        {tag + "-sh.sh", true},       {(dir.Path() / (tag + "-sh.sh")).string(), true},
        {tag + "-viewed.sh", false},  {tag + "-env.sh", true},
        {tag + "-missing.sh", false},
    };
    ProcessDataProviderLin provider;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.process);
        EXPECT_EQ(provider.IsProcessRunning(c.process), std::optional<bool>(c.running));
    }
    direct.Kill();
    // Kill has also waited for the child. Without that wait a zombie would keep its folder in
    // /proc at the time of this walk.
    EXPECT_EQ(provider.IsProcessRunning(tag + "-direct.sh"), std::optional<bool>(false));
}

// A copy of /bin/sleep started under a title of its own (as daemons set
// theirs), so that only its "exe" link names it; killed at the end.
class TitledProcess
{
public:
    // The program to run and the title shown as its first argument are separate here, unlike in
    // LiveProcess. The default argument is the number of seconds for sleep, long enough to outlast
    // the checks.
    TitledProcess(const fs::path& program, const std::string& title, std::string argument = "300")
    {
        // Closed by the exec: end of file says the exec has happened.
        int exec[2];
        if (::pipe2(exec, O_CLOEXEC) != 0)
        {
            ADD_FAILURE() << "pipe";
            return;
        }
        std::string titleArg = title;
        char* const args[] = {titleArg.data(), argument.data(), nullptr};
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::execv(program.c_str(), args);
            // Reached only when execv has failed. The byte makes the parent's read return 1
            // instead of the 0 that stands for a successful exec.
            const char failed = 1;
            [[maybe_unused]] const auto ignored = ::write(exec[1], &failed, 1);
            ::_exit(127);
        }
        ::close(exec[1]);
        // poll also reports the closing of the other end, which need not be asked for, so it wakes
        // both for the byte and for the end of file.
        pollfd ready{exec[0], POLLIN, 0};
        char byte = 0;
        // Here 0 bytes read is the good result, the reverse of LiveProcess. The check of m_pid is
        // needed because after a failed fork the parent closes the only write end, and the end of
        // file would look like a successful exec.
        m_started = m_pid > 0 && ::poll(&ready, 1, 10000) == 1 && ::read(exec[0], &byte, 1) == 0;
        ::close(exec[0]);
    }
    ~TitledProcess() { Kill(); }
    void Kill()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    bool Started() const { return m_started; }
    // Is -1 once Kill has run, so a path below /proc has to be built before that.
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    bool m_started = false;
};

// A daemon whose binary a package upgrade removed or replaced while it
// runs, on the real /proc.
TEST(ProcessDataProvider, ARealProcessWhoseBinaryWasReplacedIsFound)
{
    TempDir dir;
    const std::string name = "qvupgraded" + std::to_string(::getpid());
    const fs::path program = dir.Path() / name;
    for (const char* how : {"removed", "replaced by a new copy"})
    {
        SCOPED_TRACE(how);
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        // The title does not contain the program's name, so only the exe link can lead to a match.
        TitledProcess process(program, "qv-worker: idle");
        ASSERT_TRUE(process.Started());
        if (std::string(how) == "removed")
        {
            fs::remove(program);
        }
        else
        {
            // The new copy is written under another name and moved over the old one. Writing into
            // the running binary would be refused, and it would keep the same file; the rename
            // leaves the running one without a name, which is what gives the link its mark.
            const fs::path next = dir.Path() / (name + ".new");
            fs::copy_file("/bin/sleep", next, fs::copy_options::overwrite_existing);
            fs::permissions(next, fs::perms::owner_all);
            fs::rename(next, program);
        }
        // The kernel's form of the link, as the provider reads it.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(process.Pid()) + "/exe").string(),
                  program.string() + " (deleted)");

        ProcessDataProviderLin provider;
        EXPECT_EQ(provider.IsProcessRunning(program.string()), std::optional<bool>(true));
        EXPECT_EQ(provider.IsProcessRunning(name), std::optional<bool>(true));
        process.Kill();
        // In the second round a file still stands at this path. The answer must be false all the
        // same, since it depends on a running process and not on the file.
        EXPECT_EQ(provider.IsProcessRunning(program.string()), std::optional<bool>(false));
        EXPECT_EQ(provider.IsProcessRunning(name), std::optional<bool>(false));
    }
}

// A user without rights on other users' processes cannot read their "exe"
// links, and would read that on every walk: it is said once per process.
TEST(ProcessDataProviderDeathTest, UnreadableProcessesAreLoggedOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, so the changed ids do not reach the other tests. The
    // group goes first, because after giving up the user id the process may no longer change it.
    // If the ids cannot be changed, "dropped" is false and the child exits with 1; the line on
    // stderr shows which condition failed.
    EXPECT_EXIT(
        {
            const bool dropped = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
            qvtesting::CapturingLogSink log;
            ProcessDataProviderLin provider;
            const auto first = provider.IsProcessRunning("qv-no-such-process");
            const std::size_t firstWarnings = log.Count(L"Failed to get executable from PID dir");
            const auto second = provider.IsProcessRunning("qv-no-such-process");
            // Processes started meanwhile may be said once; none twice.
            std::vector<std::wstring> warnings;
            for (const auto& text : log.Texts())
            {
                // Gathers the warnings of both walks. With five of them and four distinct texts,
                // "repeated" is 1 and the test fails, so the count relies on the text differing
                // from process to process. The condition firstWarnings > 0 keeps the test from
                // passing when there was nothing to warn about.
                if (text.find(L"Failed to get executable from PID dir") != std::wstring::npos)
                {
                    warnings.push_back(text);
                }
            }
            const std::set<std::wstring> distinct(warnings.begin(), warnings.end());
            const std::size_t repeated = warnings.size() - distinct.size();
            std::fprintf(stderr, "dropped=%d first=%zu repeated=%zu\n", dropped, firstWarnings, repeated);
            std::exit(dropped && first == std::optional<bool>(false) && second == std::optional<bool>(false) &&
                              firstWarnings > 0 && repeated == 0
                          ? 0
                          : 1);
        },
        testing::ExitedWithCode(0), "");
}

// "cat <FIFO>" names the FIFO as its script argument; the walk looks at the
// file to see whether cat is its interpreter. The open must not wait for a
// writer (the check would give no result again), and the FIFO is no script.
TEST(ProcessDataProvider, AFifoNamedOnACommandLineDoesNotHoldTheWalk)
{
    TempDir dir;
    const std::string name = "qvwatched" + std::to_string(::getpid());
    const fs::path fifo = dir.Path() / name;
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    // cat itself waits in its open for a writer, its command line set.
    TitledProcess reader("/bin/cat", "cat", fifo.string());
    ASSERT_TRUE(reader.Started());

    for (const std::string& asked : {name, fifo.string()})
    {
        SCOPED_TRACE(asked);
        // Runs on a thread of its own so that the test can stop waiting. The name is captured by
        // copy, so the thread does not depend on the loop variable.
        auto walk =
            std::async(std::launch::async, [asked] { return ProcessDataProviderLin().IsProcessRunning(asked); });
        // The future of std::async waits for its task when it is destroyed. Failing here without
        // first letting the walk go on would therefore hang the test at the end of the loop body;
        // opening the FIFO for writing ends the wait of its readers.
        if (walk.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        {
            // Let both the walk and cat go on, then fail.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            ::close(writer);
            ADD_FAILURE() << "the walk waited on the FIFO";
            walk.wait();
            continue;
        }
        EXPECT_EQ(walk.get(), std::optional<bool>(false));
    }
}

// With no descriptor to spare the walk cannot read the command lines; it
// does not say that a process does not run. One it finds by its executable
// alone is still found.
TEST(ProcessDataProvider, AWalkShortOfDescriptorsGivesNoAnswerRatherThanNotRunning)
{
    // The test program itself is a process sure to be running. The child asks for its file name
    // later and can match it through the exe link, without opening a command line.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // With descriptors to spare the same walk knows the answer. (Also the
    // sanitizer's first type check of the provider needs a pipe, for which
    // the child below has no descriptors.)
    ProcessDataProviderLin provider;
    ASSERT_EQ(provider.IsProcessRunning("qv-no-such-process"), std::optional<bool>(false));
    // The descriptor limit is set in a child process, as the lowered hard limit could not be
    // raised again without special rights and would stay for the later tests.
    const qvostest::ChildResult child = qvostest::RunInChild([&](int reportFd) {
        // The sanitizer's first type check of a formatting stream needs a
        // pipe: one line of the walk's kinds of argument first.
        {
            qvtesting::CapturingLogSink warmUp;
            QV_LOG(qvapplog::LogLevel::Error, L"%1% %2%", std::size_t{1}, std::wstring(L"x"));
        }
        // Every descriptor in use but one: the walk's listing of /proc takes it.
        const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // base is the lowest free number, so the limit leaves at most seven more. With base 5 the
        // limit is 13, the highest usable descriptor is 12, and the loop below can take 6 to 12.
        const rlimit limit{static_cast<rlim_t>(base) + 8, static_cast<rlim_t>(base) + 8};
        if (base < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        {
            // The return values 2 and 3 tell a failed preparation from a wrong answer of the walk;
            // the parent accepts only 0.
            return 2;
        }
        std::vector<int> taken;
        for (int fd = ::dup(base); fd >= 0; fd = ::dup(base))
        {
            taken.push_back(fd);
        }
        // The loop must have ended because the limit was reached, not for another reason, and at
        // least one copy must exist that can be given back for the walk.
        if (taken.empty() || errno != EMFILE)
        {
            return 3;
        }
        ::close(taken.back());
        qvtesting::CapturingLogSink log;
        const auto absent = provider.IsProcessRunning("qv-no-such-process");
        const auto present = provider.IsProcessRunning(self.filename().string());
        auto text = [](const std::optional<bool>& answer) {
            // Three outcomes are kept apart: an empty answer becomes "unknown", which must not be
            // mixed up with "not running".
            return answer ? (*answer ? std::string("running") : std::string("not running")) : std::string("unknown");
        };
        // Writes to a descriptor that was open before the limit was set, so the report needs no
        // new one.
        qvostest::Report(reportFd, text(absent) + " " + text(present) +
                                       (log.Contains(300, L"Too many open files") ? " logged" : " silent"));
        return 0;
    });
    ASSERT_TRUE(child.Exited(0)) << child.Describe();
    EXPECT_EQ("unknown running logged", child.report);
}

TEST(ProcessDataProvider, NoAnswerForEmptyNameOrMissingRoot)
{
    FakeProc proc;
    qvtesting::CapturingLogSink log;
    EXPECT_FALSE(ProcessDataProviderLin(proc.Root()).IsProcessRunning(""));
    // A root that does not exist gives no answer instead of "not running", since nothing could be
    // examined.
    EXPECT_FALSE(ProcessDataProviderLin(proc.Root() / "none").IsProcessRunning("x"));
    EXPECT_TRUE(log.Contains(300, L"is not a directory!")) << log.Dump();
}

TEST(ProcessDataProvider, ExeThatIsNotALinkIsLoggedAndCmdlineStillUsed)
{
    FakeProc proc;
    using namespace std::string_literals;
    proc.AddProcess("8", "", "/usr/bin/thing\0"s);
    // Puts a plain file where the link should be. Reading it as a link fails, and the first
    // argument "/usr/bin/thing" still has to lead to the match.
    proc.Dir().Write("8/exe", "not a link");
    qvtesting::CapturingLogSink log;
    EXPECT_EQ(ProcessDataProviderLin(proc.Root()).IsProcessRunning("thing"), std::optional<bool>(true));
    EXPECT_TRUE(log.Contains(300, L"is not a symlink!")) << log.Dump();
}

TEST(ProcessDataProvider, CmdlineReadStopsAtTheFirstNul)
{
    TempDir dir;
    using namespace std::string_literals;
    // 200 bytes of program name across two chunks, then a NUL.
    const std::string name(200, 'a');
    const auto path = dir.Write("cmdline", name + "\0tail"s);
    EXPECT_EQ(ProcessDataProviderLin::ReadCmdlineFile(path), std::optional<std::string>(name));
    // No first argument can be taken from an empty file, nor from one that starts with a NUL. Both
    // give nullopt, not an empty string that a caller might compare with a name.
    EXPECT_FALSE(ProcessDataProviderLin::ReadCmdlineFile(dir.Write("empty", "")));
    EXPECT_FALSE(ProcessDataProviderLin::ReadCmdlineFile(dir.Write("leading-nul", "\0x"s)));

    // A huge argument without NUL is given up once it cannot be a path.
    const auto huge = dir.Write("huge", std::string(ProcessDataProviderLin::kMaxFirstArgument + 1000, 'b'));
    EXPECT_FALSE(ProcessDataProviderLin::ReadCmdlineFile(huge));

    qvtesting::CapturingLogSink log;
    EXPECT_FALSE(ProcessDataProviderLin::ReadCmdlineFile(dir.Path() / "missing"));
    EXPECT_TRUE(log.Contains(100, L"does not exist.")) << log.Dump();
}

// ---- fstab and statvfs -------------------------------------------------------------------------

TEST(DiskSpaceDataProvider, FindsListedMountPointsOnly)
{
    TempDir dir;
    // Only this folder is created. The backup folder is listed in the table but does not exist,
    // like a disk that is not mounted.
    const std::string data = (dir.Path() / "data").string();
    const std::string backup = (dir.Path() / "backup").string();
    fs::create_directories(data);
    const auto fstab = dir.Write("fstab",
                                 "# comment\n"
                                 "UUID=1 / ext4 defaults 0 1\n"
                                 "/dev/sdb1 " +
                                     data +
                                     " ext4 defaults 0 2\n"
                                     "/dev/sdc1 " +
                                     backup + " ext4 noauto 0 0\n");
    int calls = 0;
    // Replaces statvfs and counts its calls. Block size and fragment size differ on purpose:
    // counted in blocks of 4096 the capacity would come out as 4096000 instead of 1024000.
    DiskSpaceDataProviderLin provider(fstab.string(), [&](const char* path, struct statvfs* out) {
        ++calls;
        if (std::string(path) == backup)
        {
            return -1;  // listed (noauto) but not there
        }
        *out = {};
        out->f_bsize = 4096;
        out->f_frsize = 1024;
        out->f_blocks = 1000;
        out->f_bavail = 250;
        return 0;
    });
    // Comments are left out, the order of the file is kept, and an entry marked "noauto" is listed
    // like the others.
    EXPECT_EQ(provider.ReadMountPoints(), (std::vector<std::string>{"/", data, backup}));

    const auto measured = provider.GetDiskSpaceProperties(data);
    EXPECT_EQ(measured.Status, DiskSpaceProperties::Measured);
    EXPECT_TRUE(measured.Present);
    // Fragments, not blocks: 1000 × 1024, 250 × 1024.
    EXPECT_EQ(measured.Capacity, 1024000u);
    EXPECT_EQ(measured.FreeSpace, 256000u);

    qvtesting::CapturingLogSink log;
    const auto noauto = provider.GetDiskSpaceProperties(backup);
    EXPECT_EQ(noauto.Status, DiskSpaceProperties::StatvfsFailed);
    EXPECT_TRUE(log.Contains(300, L"Failed to execute statvfs for"));

    // Mount points are compared as text, so the added slash makes it another name although it
    // means the same folder.
    const auto trailingSlash = provider.GetDiskSpaceProperties(data + "/");
    EXPECT_EQ(trailingSlash.Status, DiskSpaceProperties::NotAMountPoint);
    EXPECT_FALSE(trailingSlash.Present);
    EXPECT_TRUE(log.Contains(300, L"Could not find mount point"));
    // One call for the data folder and one for the backup folder. The path with the slash was
    // turned down by the table before statvfs was asked.
    EXPECT_EQ(calls, 2);
}

TEST(DiskSpaceDataProvider, EmptyOrMissingTableHasNoMountPoints)
{
    TempDir dir;
    const auto empty = dir.Write("fstab", "# nothing\n");
    EXPECT_EQ(DiskSpaceDataProviderLin(empty.string()).GetDiskSpaceProperties("/").Status,
              DiskSpaceProperties::NoMountPoints);
    // A table that does not exist ends in the same status as one without entries.
    EXPECT_EQ(DiskSpaceDataProviderLin((dir.Path() / "none").string()).GetDiskSpaceProperties("/").Status,
              DiskSpaceProperties::NoMountPoints);
}

TEST(DiskSpaceDataProvider, RealStatvfsOnATemporaryFolder)
{
    TempDir dir;
    const std::string mount = dir.Path().string();
    // The folder is no mount point of its own. The provider goes by the table, and the real
    // statvfs answers for the file system that holds the folder.
    const auto fstab = dir.Write("fstab", "tmpfs " + mount + " tmpfs defaults 0 0\n");
    const auto properties = DiskSpaceDataProviderLin(fstab.string()).GetDiskSpaceProperties(mount);
    ASSERT_EQ(properties.Status, DiskSpaceProperties::Measured);
    // The real sizes depend on the machine, so only what holds on a usable file system is checked.
    EXPECT_GT(properties.Capacity, 0u);
    EXPECT_LE(properties.FreeSpace, properties.Capacity);
}

TEST(DiskSpaceDataProvider, SizesFallBackToBlockSizeWithoutFragmentSize)
{
    // The keyword is needed because a function has the same name, and the empty braces set the
    // fields to zero before four of them are filled in.
    struct statvfs st
    {
    };
    st.f_bsize = 512;
    // With a fragment size of 0 the block size takes over: 3 × 512 = 1536 free and 10 × 512 = 5120
    // in total.
    st.f_frsize = 0;
    st.f_blocks = 10;
    st.f_bavail = 3;
    std::uint64_t freeSpace = 0;
    std::uint64_t capacity = 0;
    // Free space comes before capacity. Both are of the same type, so swapped arguments would
    // still compile.
    DiskSpaceDataProviderLin::SizesFromStatvfs(st, freeSpace, capacity);
    EXPECT_EQ(freeSpace, 1536u);
    EXPECT_EQ(capacity, 5120u);
}

}  // namespace
