#include "foundation/qvsystem/CrashHandler.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvsystem/CoreDumpWriter.h"
#include "foundation/qvsystem/SignalHandler.h"
#include "foundation/tests/OsTestSupport.h"

// The crash path ends the process, so every case crashes a forked child
// with the real handler installed and looks at what it left behind with the
// real tools (readelf, gdb, bzip2).

// Exported, not inlined: the stack dump and the debugger must name them.
// Kept out of interprocedural analysis too: an optimizing GCC proves the
// null store undefined and drops the call along with the crash.
#if defined(__clang__)
#define QV_CRASH_TEST_FUNCTION noinline, optnone, visibility("default")
#else
#define QV_CRASH_TEST_FUNCTION noipa, visibility("default")
#endif

extern "C" __attribute__((QV_CRASH_TEST_FUNCTION, no_sanitize("undefined"))) void QvCrashTestSegvHere()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// Code after the call keeps the return address inside this function. A
// call the compiler knows does not return may be the function's last
// instruction (an optimizing GCC moves the code after it ahead), and its
// return address then lies past the function's end, where the stack dump
// names nothing: abort is called through a pointer the compiler cannot see
// through.
extern "C" __attribute__((QV_CRASH_TEST_FUNCTION)) void QvCrashTestAbortHere()
{
    static void (*volatile abortHere)() = &std::abort;
    static volatile bool crash = true;
    if (crash)
    {
        abortHere();
    }
    crash = true;
}

extern "C" __attribute__((QV_CRASH_TEST_FUNCTION, no_sanitize("undefined"))) int QvCrashTestFpeHere(int divisor)
{
    volatile int dividend = 7;
    return dividend / divisor;
}

// Present in sanitizer builds: hands freed and quarantined memory back, so a
// child forked late in a long test run does not dump the run's garbage.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace
{

using qvostest::ReadText;
using qvostest::TempDir;
using qvsystem::CrashHandler;

// Only catches a writer that hangs: compressing the core of a sanitized
// child takes minutes on a loaded machine.
constexpr auto kChildTimeout = std::chrono::seconds(400);

struct CrashOutcome
{
    int status = -1;
    bool timedOut = false;

    bool KilledBy(int signalNumber) const { return WIFSIGNALED(status) && WTERMSIG(status) == signalNumber; }
};

// The crash handler's settings and the log file whose descriptor the
// child hands over, as the process's logger does.
struct CrashSetup : CrashHandler::Settings
{
    std::string logFile;
};

// Forks, runs body in the child with the crash handler prepared, and waits
// with a time-out (the child is killed when it runs out).
CrashOutcome CrashInChild(const CrashSetup& settings, const std::function<void()>& body,
                          std::chrono::seconds timeout = kChildTimeout)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0)
    {
        // The kernel's own core handling is not under test.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (__sanitizer_purge_allocator != nullptr)
        {
            __sanitizer_purge_allocator();
        }
        if (!CrashHandler::Prepare(settings))
        {
            ::_exit(90);
        }
        if (!settings.logFile.empty())
        {
            const int log = ::open(settings.logFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            CrashHandler::SetLogDescriptor(log);
            ::close(log);
        }
        qvsystem::SignalHandler::Install(&CrashHandler::OnFatalSignal);
        body();
        ::_exit(91);
    }
    CrashOutcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const pid_t done = ::waitpid(child, &outcome.status, WNOHANG);
        if (done == child)
        {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, &outcome.status, 0);
            outcome.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return outcome;
}

// A tool's standard output and error, killed after two minutes.
std::string RunTool(const std::string& command, int* exitCode = nullptr)
{
    const std::string line = "timeout -k 5 120 " + command + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string output;
    if (pipe == nullptr)
    {
        return output;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    {
        output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    if (exitCode != nullptr)
    {
        *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return output;
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    {
        ++count;
    }
    return count;
}

// The files in folder whose names end with suffix.
std::vector<std::string> FilesEndingWith(const std::string& folder, const std::string& suffix)
{
    std::vector<std::string> found;
    for (const auto& entry : boost::filesystem::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

std::string SelfExe()
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Threads that make a crash hard: one holds a mutex for ever, one keeps
// allocating, one just waits. Returns once all run.
void StartBusyThreads()
{
    static std::mutex held;
    static std::atomic<int> started{0};
    std::thread([] {
        held.lock();
        ++started;
        for (;;)
        {
            ::pause();
        }
    }).detach();
    std::thread([] {
        ++started;
        for (;;)
        {
            void* block = std::malloc(4096 + static_cast<std::size_t>(std::rand() % 4096));
            std::memset(block, 1, 64);
            std::free(block);
        }
    }).detach();
    std::thread([] {
        ++started;
        for (;;)
        {
            ::pause();
        }
    }).detach();
    while (started.load() < 3)
    {
        std::this_thread::yield();
    }
}

CrashSetup SettingsIn(const TempDir& dir, bool compress)
{
    CrashSetup settings;
    settings.folder = dir / "crash";
    settings.logFile = dir / "crash.log";
    settings.programName = "CrashTest";
    settings.compress = compress;
    qvostest::WriteText(settings.logFile, "");
    return settings;
}

class CrashHandlerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!qvostest::CommandExists("/usr/bin/readelf") || !qvostest::CommandExists("/usr/bin/gdb"))
        {
            GTEST_SKIP() << "readelf and gdb are installed by scripts/install-deps";
        }
    }
};

TEST_F(CrashHandlerTest, CoreOfAThreadedProcessNamesTheCrashingFunction)
{
    struct Case
    {
        const char* name;
        int signalNumber;
        const char* signalName;
        const char* function;
        void (*crash)();
    };
    const Case cases[] = {
        {"SIGSEGV", SIGSEGV, "SIGSEGV", "QvCrashTestSegvHere", [] { QvCrashTestSegvHere(); }},
        {"abort", SIGABRT, "SIGABRT", "QvCrashTestAbortHere", [] { QvCrashTestAbortHere(); }},
        {"SIGFPE", SIGFPE, "SIGFPE", "QvCrashTestFpeHere", [] { QvCrashTestFpeHere(0); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CrashSetup settings = SettingsIn(dir, false);
        // Sanitizer builds map some 200 MiB of their own; the cut at the
        // limit, which drops the stacks at the end, is the next test's.
        settings.maxCoreBytes = 1LL << 30;
        const CrashOutcome outcome = CrashInChild(settings, [&] {
            StartBusyThreads();
            c.crash();
        });
        ASSERT_FALSE(outcome.timedOut);
        EXPECT_TRUE(outcome.KilledBy(c.signalNumber)) << outcome.status;

        struct stat folder
        {
        };
        ASSERT_EQ(::stat(settings.folder.c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);

        const auto stacks = FilesEndingWith(settings.folder, ".stack");
        ASSERT_EQ(stacks.size(), 1u);
        EXPECT_NE(ReadText(stacks[0]).find(c.function), std::string::npos) << ReadText(stacks[0]);
        const auto cores = FilesEndingWith(settings.folder, ".core");
        ASSERT_EQ(cores.size(), 1u) << ReadText(settings.logFile);
        struct stat core
        {
        };
        ASSERT_EQ(::stat(cores[0].c_str(), &core), 0);
        EXPECT_EQ(core.st_mode & 07777, 0600u);

        const std::string log = ReadText(settings.logFile);
        EXPECT_NE(log.find("!!!Crash: stack dump has been written at '" + stacks[0] + "'"), std::string::npos) << log;
        EXPECT_NE(log.find("!!!Crash: Coredump has been written at '" + cores[0] + "'"), std::string::npos) << log;

        int readelfExit = -1;
        const std::string elf = RunTool("readelf -h -l -n '" + cores[0] + "'", &readelfExit);
        EXPECT_EQ(readelfExit, 0) << elf;
        EXPECT_NE(elf.find("ELF64"), std::string::npos) << elf;
        EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf;
        EXPECT_NE(elf.find("Advanced Micro Devices X86-64"), std::string::npos) << elf;
        EXPECT_NE(elf.find("NOTE"), std::string::npos) << elf;
        EXPECT_NE(elf.find("NT_PRPSINFO"), std::string::npos) << elf;
        EXPECT_NE(elf.find("NT_AUXV"), std::string::npos) << elf;
        // The crashing thread and the three busy ones.
        EXPECT_GE(Count(elf, "NT_PRSTATUS"), 4u) << elf;
        EXPECT_EQ(Count(elf, "NT_PRSTATUS"), Count(elf, "NT_FPREGSET")) << elf;

        const std::string gdb = RunTool("gdb -nx -batch -ex bt '" + SelfExe() + "' '" + cores[0] + "'");
        EXPECT_NE(gdb.find(c.function), std::string::npos) << gdb;
        const std::size_t generatedBy = gdb.find("Core was generated by `");
        ASSERT_NE(generatedBy, std::string::npos) << gdb;
        EXPECT_NE(gdb.substr(generatedBy, gdb.find('\n', generatedBy) - generatedBy).find("qv_foundation_tests"),
                  std::string::npos)
            << gdb;
        EXPECT_NE(gdb.find(std::string("terminated with signal ") + c.signalName), std::string::npos) << gdb;
    }
}

// More memory than the limit: the plain core is cut at exactly the limit
// and still parses (the headers and notes come first).
TEST_F(CrashHandlerTest, LargeProcessIsCutAtTheLimit)
{
    constexpr std::size_t kMapped = 192u << 20;
    TempDir dir;
    const CrashSetup settings = SettingsIn(dir, false);
    const CrashOutcome outcome = CrashInChild(settings, [&] {
        void* block = ::mmap(nullptr, kMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED)
        {
            ::_exit(92);
        }
        std::memset(block, 0x5a, kMapped);
        QvCrashTestSegvHere();
    });
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.KilledBy(SIGSEGV)) << outcome.status;
    const std::string log = ReadText(settings.logFile);
    const auto files = FilesEndingWith(settings.folder, ".core");
    ASSERT_EQ(files.size(), 1u) << log;
    EXPECT_NE(log.find("Crash: Coredump has been written at '" + files[0] + "'"), std::string::npos) << log;
    EXPECT_EQ(boost::filesystem::file_size(files[0]), 134217728u);

    const std::string elf = RunTool("readelf -h -l -n '" + files[0] + "'");
    EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NT_PRSTATUS"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NT_PRPSINFO"), std::string::npos) << elf;
    EXPECT_NE(elf.find(" LOAD "), std::string::npos) << elf;
}

// Through bzip2 (the first compressor found): a ".bz2" file that
// decompresses to a core that parses.
TEST_F(CrashHandlerTest, CompressedCoreDecompressesToACoreThatParses)
{
    if (!qvostest::CommandExists("/bin/bzip2") && !qvostest::CommandExists("/usr/bin/bzip2"))
    {
        GTEST_SKIP() << "bzip2 is installed by scripts/install-deps";
    }
    TempDir dir;
    const CrashSetup settings = SettingsIn(dir, true);
    const CrashOutcome outcome = CrashInChild(settings, [] { QvCrashTestSegvHere(); });
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.KilledBy(SIGSEGV)) << outcome.status;
    const std::string log = ReadText(settings.logFile);
    const auto files = FilesEndingWith(settings.folder, ".core.bz2");
    ASSERT_EQ(files.size(), 1u) << log;
    EXPECT_NE(log.find("Crash: Coredump has been written at '" + files[0] + "'"), std::string::npos) << log;
    struct stat info
    {
    };
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const std::string core = dir / "decompressed.core";
    int exitCode = -1;
    const std::string out = RunTool("sh -c \"bzip2 -dc '" + files[0] + "' > '" + core + "'\"", &exitCode);
    ASSERT_EQ(exitCode, 0) << out;
    int readelfExit = -1;
    const std::string elf = RunTool("readelf -h -l -n '" + core + "'", &readelfExit);
    EXPECT_EQ(readelfExit, 0) << elf;
    EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NT_PRSTATUS"), std::string::npos) << elf;
    EXPECT_NE(elf.find("NT_PRPSINFO"), std::string::npos) << elf;
}

// A seccomp filter that refuses ptrace, as a container's profile does.
bool RefusePtrace()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

TEST_F(CrashHandlerTest, RefusedPtraceStillWritesTheStackDumpAndDiesByTheSignal)
{
    TempDir dir;
    const CrashSetup settings = SettingsIn(dir, true);
    const CrashOutcome outcome = CrashInChild(settings, [] {
        if (!RefusePtrace())
        {
            ::_exit(93);
        }
        StartBusyThreads();
        QvCrashTestSegvHere();
    });
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.KilledBy(SIGSEGV)) << outcome.status;
    const auto stacks = FilesEndingWith(settings.folder, ".stack");
    ASSERT_EQ(stacks.size(), 1u);
    EXPECT_NE(ReadText(stacks[0]).find("QvCrashTestSegvHere"), std::string::npos);
    EXPECT_TRUE(FilesEndingWith(settings.folder, ".core").empty());
    EXPECT_TRUE(FilesEndingWith(settings.folder, ".bz2").empty());
    const std::string log = ReadText(settings.logFile);
    EXPECT_NE(log.find("' could not been written. Error 1, Errorcode=1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Crash: threads could not be stopped for the core dump (ptrace refused?)"), std::string::npos)
        << log;
}

// Symlinks planted at every name the next seconds could give: neither the
// stack dump nor the core file follows one, the targets stay absent.
TEST_F(CrashHandlerTest, PlantedSymlinksAreNotFollowed)
{
    TempDir dir;
    const CrashSetup settings = SettingsIn(dir, false);
    ASSERT_EQ(::mkdir(settings.folder.c_str(), 0700), 0);
    const std::string target = dir / "target";
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 1; second < now + 60; ++second)
    {
        std::tm local{};
        ::localtime_r(&second, &local);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d-%H%M%S", &local);
        for (const char* suffix : {".stack", ".core"})
        {
            const std::string link = settings.folder + "/CrashTest_" + stamp + suffix;
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
        }
    }
    const CrashOutcome outcome = CrashInChild(settings, [] { QvCrashTestSegvHere(); });
    ASSERT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.KilledBy(SIGSEGV)) << outcome.status;
    EXPECT_FALSE(boost::filesystem::exists(boost::filesystem::symlink_status(target)));
    const std::string log = ReadText(settings.logFile);
    EXPECT_NE(log.find("Crash: stack dump '" + settings.folder + "/CrashTest_"), std::string::npos) << log;
    EXPECT_NE(log.find(".stack' could not been written. Error 17, Errorcode=17"), std::string::npos) << log;
    EXPECT_NE(log.find(".core' could not been written. Error 17, Errorcode=17"), std::string::npos) << log;
}

// As another user (nobody), in a child: whether `plant` returned 0.
bool PlantAsNobody(const std::function<int()>& plant)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        const gid_t none[1] = {65534};
        if (::setgroups(1, none) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        {
            ::_exit(2);
        }
        ::_exit(plant());
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The log and the crash folder in a folder anyone may write (as /tmp is,
// where the log goes without its "logfiles/" folder). After the start,
// their names change under the daemon: a cleaner removes the log or the
// empty crash folder and another user puts a FIFO, a link or a folder of
// their own at the name; or the log rotates. The crash ends the process all
// the same (a FIFO at the log's name must not hold it), its lines go to the
// log file in use, its files to the folder chosen at the start or nowhere,
// and nothing reaches what the other user planted.
TEST(CrashHandlerPlantTest, CrashOutputGoesOnlyWhereItWasChosenWhateverAnotherUserPlantsLater)
{
    if (::geteuid() != 0)
    {
        GTEST_SKIP() << "planting as another user needs root";
    }
    enum class Files
    {
        InTheFolder,  // the crash files are in the folder chosen at the start
        Nowhere,      // that folder is gone: none are written
    };
    struct Case
    {
        const char* name;
        // What happens after the start: "" nothing, "log-fifo", "log-link",
        // "log-rotated", "folder-link", "folder-theirs".
        std::string change;
        Files files;
    };
    const Case cases[] = {
        {"nothing planted", "", Files::InTheFolder},
        {"another user's FIFO at the removed log's name", "log-fifo", Files::InTheFolder},
        {"another user's link at the removed log's name", "log-link", Files::InTheFolder},
        {"the log rotated: its new file handed over", "log-rotated", Files::InTheFolder},
        {"another user's link at the removed crash folder's name", "folder-link", Files::Nowhere},
        {"another user's folder at the removed crash folder's name", "folder-theirs", Files::Nowhere},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        const std::string open = dir / "open";
        ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
        const std::string victim = dir / "root-only";
        qvostest::WriteText(victim, "root's\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
        const std::string theirs = open + "/theirs";
        ASSERT_TRUE(PlantAsNobody(
            [&] { return ::mkdir(theirs.c_str(), 0777) == 0 && ::chmod(theirs.c_str(), 0777) == 0 ? 0 : 3; }));

        CrashSetup settings;
        settings.folder = open + "/CrashTest.uid0";
        settings.logFile = open + "/CrashTest.log";
        settings.programName = "CrashTest";
        settings.compress = false;
        settings.maxCoreBytes = 4 * 1048576;
        qvostest::WriteText(settings.logFile, "");
        ASSERT_EQ(::chmod(settings.logFile.c_str(), 0600), 0);
        // The file the log's descriptor refers to, whatever becomes of its name.
        const std::string logKept = dir / "log-kept";
        ASSERT_EQ(::link(settings.logFile.c_str(), logKept.c_str()), 0);
        const std::string rotated = dir / "log-rotated";

        const CrashOutcome outcome = CrashInChild(
            settings,
            [&] {
                const std::string& log = settings.logFile;
                bool planted = true;
                if (c.change == "log-fifo" || c.change == "log-link")
                {
                    planted = ::unlink(log.c_str()) == 0 && PlantAsNobody([&] {
                                  return (c.change == "log-fifo" ? ::mkfifo(log.c_str(), 0666)
                                                                 : ::symlink(victim.c_str(), log.c_str())) == 0
                                             ? 0
                                             : 3;
                              });
                }
                else if (c.change == "log-rotated")
                {
                    planted = ::rename(log.c_str(), (log + ".old").c_str()) == 0;
                    const int fresh = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    planted = planted && fresh >= 0 && ::link(log.c_str(), rotated.c_str()) == 0;
                    CrashHandler::SetLogDescriptor(fresh);
                    ::close(fresh);
                }
                else if (c.change == "folder-link" || c.change == "folder-theirs")
                {
                    const std::string& folder = settings.folder;
                    planted = ::rmdir(folder.c_str()) == 0 && PlantAsNobody([&] {
                                  return (c.change == "folder-link" ? ::symlink(theirs.c_str(), folder.c_str())
                                                                    : ::mkdir(folder.c_str(), 0777)) == 0
                                             ? 0
                                             : 3;
                              });
                }
                if (!planted)
                {
                    ::_exit(94);
                }
                QvCrashTestSegvHere();
            },
            std::chrono::seconds(120));
        ASSERT_FALSE(outcome.timedOut) << "the crash did not end the process";
        EXPECT_TRUE(outcome.KilledBy(SIGSEGV)) << outcome.status;

        // The crash lines are in the log file in use at the crash.
        const std::string lines = ReadText(c.change == "log-rotated" ? rotated : logKept);
        if (c.change == "log-rotated")
        {
            EXPECT_EQ(ReadText(logKept).find("Crash:"), std::string::npos) << "lines in the rotated file";
        }
        EXPECT_EQ(ReadText(victim), "root's\n");
        EXPECT_TRUE(boost::filesystem::is_empty(theirs)) << "crash output in another user's folder";
        if (c.files == Files::InTheFolder)
        {
            EXPECT_NE(lines.find("Crash: stack dump has been written at '" + settings.folder + "/CrashTest_"),
                      std::string::npos)
                << lines;
            EXPECT_NE(lines.find("Crash: Coredump has been written at '" + settings.folder + "/CrashTest_"),
                      std::string::npos)
                << lines;
            const auto stacks = FilesEndingWith(settings.folder, ".stack");
            const auto cores = FilesEndingWith(settings.folder, ".core");
            ASSERT_EQ(stacks.size(), 1u);
            ASSERT_EQ(cores.size(), 1u);
            for (const std::string& file : {stacks[0], cores[0]})
            {
                struct stat info
                {
                };
                ASSERT_EQ(::lstat(file.c_str(), &info), 0);
                EXPECT_EQ(info.st_uid, 0u);
                EXPECT_EQ(info.st_mode & 07777, 0600u);
            }
        }
        else
        {
            EXPECT_NE(lines.find(".stack' could not been written. Error 2"), std::string::npos) << lines;
            EXPECT_NE(lines.find(".core' could not been written. Error 2"), std::string::npos) << lines;
            if (c.change == "folder-theirs")
            {
                EXPECT_TRUE(boost::filesystem::is_empty(settings.folder)) << "crash output in another user's folder";
            }
        }
        if (c.change == "log-fifo")
        {
            struct stat info
            {
            };
            ASSERT_EQ(::lstat(settings.logFile.c_str(), &info), 0);
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        }
    }
}

TEST(CrashHandlerFolderTest, OnlyAFolderThatOthersCannotWriteIsUsed)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> plant;
        bool usable;
    };
    const Case cases[] = {
        {"missing, created 0700", [](const std::string&) {}, true},
        {"existing 0700", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, true},
        {"writable by all",
         [](const std::string& path) {
             ::mkdir(path.c_str(), 0700);
             ::chmod(path.c_str(), 0777);
         },
         false},
        {"symlink to a folder",
         [&](const std::string& path) {
             ::mkdir((dir / "elsewhere").c_str(), 0700);
             ::symlink((dir / "elsewhere").c_str(), path.c_str());
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = dir / ("f" + std::to_string(n++));
        c.plant(folder);
        CrashHandler::Settings settings;
        settings.folder = folder;
        EXPECT_EQ(CrashHandler::Prepare(settings), c.usable);
        if (c.usable)
        {
            struct stat info
            {
            };
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0700u);
        }
    }
    CrashHandler::Prepare(CrashHandler::Settings{});
}

}  // namespace

namespace
{

// A path-less dump of this process, cut at maxLength, through the first
// compressor of `table` that starts.
int OpenPathlessDump(std::int64_t maxLength, const qvsystem::CoreCompressor* table,
                     const qvsystem::CoreCompressor** selected, qvsystem::CoreDumpStage* stage)
{
    qvsystem::CoreDumpParameters parameters;
    qvsystem::CoreDumpWriter::ClearParameters(&parameters, sizeof(parameters));
    qvsystem::CoreDumpWriter::SetLimited(&parameters, maxLength);
    qvsystem::CoreDumpWriter::SetCompressed(&parameters, table, selected);
    return qvsystem::CoreDumpWriter::Open(parameters, nullptr, SIGSEGV, stage);
}

// The stat line of a process (pid as its pid file holds it) once it is gone
// (empty) or a zombie: a killed process takes a moment to die. The bound
// only ends a failing test.
std::string StatOnceEnded(const std::string& pidText)
{
    const std::string path = "/proc/" + pidText.substr(0, pidText.find('\n')) + "/stat";
    std::string stat = ReadText(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stat.empty() && stat.find(") Z ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stat = ReadText(path);
    }
    return stat;
}

// A compressor that never reads its input: the tracer stalls and is killed
// after the writer's bound, the dump fails with ETIMEDOUT, and the caller
// goes on (and the stalled compressor does not outlive it).
TEST(CoreDumpWriterTest, StalledTracerIsKilled)
{
    TempDir dir;
    const std::string script = dir / "stall";
    const std::string pidFile = dir / "stall.pid";
    qvostest::WriteText(script, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 60\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    const qvsystem::CoreCompressor table[] = {
        {script.c_str(), "stall", ".stall"},
        {"", "", ""},
        {nullptr, nullptr, nullptr},
    };
    const std::string path = dir / "core";
    const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
        qvsystem::CoreDumpParameters parameters;
        qvsystem::CoreDumpWriter::ClearParameters(&parameters, sizeof(parameters));
        qvsystem::CoreDumpWriter::SetLimited(&parameters, 134217728);
        const qvsystem::CoreCompressor* selected = nullptr;
        qvsystem::CoreDumpWriter::SetCompressed(&parameters, table, &selected);
        qvsystem::CoreDumpStage stage = qvsystem::CoreDumpStage::None;
        const int written = qvsystem::CoreDumpWriter::Write(path.c_str(), parameters, nullptr, SIGSEGV, &stage);
        const int error = errno;
        qvostest::Report(reportFd, std::to_string(written) + " " + std::to_string(error) + " " +
                                       std::to_string(static_cast<int>(stage)));
        return 0;
    });
    EXPECT_TRUE(result.Exited(0)) << result.Describe();
    EXPECT_EQ(result.report, "-1 " + std::to_string(ETIMEDOUT) + " " +
                                 std::to_string(static_cast<int>(qvsystem::CoreDumpStage::TimedOut)));
    // Gone, or a zombie waiting for whoever adopted it.
    const std::string compressor = ReadText(pidFile);
    ASSERT_FALSE(compressor.empty());
    const std::string stat = StatOnceEnded(compressor);
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

// Faults injected into the tracer once every thread is stopped. They run in
// the tracer, where only raw system calls are safe.
// The file the compressor writes its pid to; the fault waits for it, so the
// compressor surely runs when the tracer fails.
char g_compressorPidFile[4096];

__attribute__((noinline, no_sanitize("address", "undefined"))) void FaultInTracer()
{
    for (int tries = 0; tries < 1000000; ++tries)
    {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, g_compressorPidFile, O_RDONLY);
        char text[32];
        const long n = fd >= 0 ? ::syscall(SYS_read, fd, text, sizeof(text)) : 0;
        if (fd >= 0)
        {
            ::syscall(SYS_close, fd);
        }
        if (n > 0 && text[n - 1] == '\n')
        {
            break;
        }
        ::syscall(SYS_sched_yield);
    }
    *static_cast<volatile int*>(nullptr) = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void AbortInTracer()
{
    ::syscall(SYS_kill, ::syscall(SYS_getpid), SIGABRT);
}

std::size_t OpenDescriptorCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd"))
    {
        ++count;
    }
    return count;
}

qvsystem::CoreDumpParameters PlainParameters(std::int64_t maxLength)
{
    qvsystem::CoreDumpParameters parameters;
    qvsystem::CoreDumpWriter::ClearParameters(&parameters, sizeof(parameters));
    qvsystem::CoreDumpWriter::SetLimited(&parameters, maxLength);
    qvsystem::CoreDumpWriter::SetCompressed(&parameters, qvsystem::kCoreUncompressed, nullptr);
    return parameters;
}

// A fault of the tracer itself while it writes through a compressor: after
// SIGSEGV the stopped threads run on, the tracer's descriptors are closed,
// its compressor ends and the dump fails with EFAULT; after SIGABRT the
// process is killed through its stopped threads.
TEST(CoreDumpWriterTest, FaultInTheTracerResumesOrKillsTheThreads)
{
    TempDir dir;
    const std::string path = dir / "core";
    {
        SCOPED_TRACE("SIGSEGV in the tracer");
        const std::string script = dir / "copy";
        const std::string pidFile = dir / "copy.pid";
        std::snprintf(g_compressorPidFile, sizeof(g_compressorPidFile), "%s", pidFile.c_str());
        qvostest::WriteText(script, "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec cat\n");
        ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
        const qvsystem::CoreCompressor table[] = {
            {script.c_str(), "copy", ".copy"},
            {"", "", ""},
            {nullptr, nullptr, nullptr},
        };
        const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
            static std::atomic<std::uint64_t> ticks{0};
            std::thread([] {
                for (;;)
                {
                    ++ticks;
                }
            }).detach();
            while (ticks.load() == 0)
            {
                std::this_thread::yield();
            }
            const std::size_t descriptors = OpenDescriptorCount();
            qvsystem::CoreDumpParameters parameters = PlainParameters(134217728);
            qvsystem::CoreDumpWriter::SetCompressed(&parameters, table, nullptr);
            qvsystem::CoreDumpStage stage = qvsystem::CoreDumpStage::None;
            const int written =
                qvsystem::CoreDumpWriter::Write(path.c_str(), parameters, nullptr, SIGSEGV, &stage, &FaultInTracer);
            const int error = errno;
            qvostest::Report(reportFd, std::to_string(written) + " " + std::to_string(error) + " " +
                                           std::to_string(static_cast<int>(stage)) + "\n");
            qvostest::Report(reportFd, "descriptors " + std::to_string(OpenDescriptorCount() - descriptors) + "\n");
            // The counting thread runs again (a stopped one never would:
            // the bound below only ends a failing test).
            const std::uint64_t before = ticks.load();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (ticks.load() == before && std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::yield();
            }
            qvostest::Report(reportFd, ticks.load() != before ? "running\n" : "stopped\n");
            // The compressor was running; it ends (gone, or a zombie waiting
            // for whoever adopted it) instead of waiting for input for ever.
            const std::string compressor = ReadText(pidFile);
            const std::string stat = StatOnceEnded(compressor);
            qvostest::Report(reportFd, compressor.empty() ? "no compressor"
                                       : stat.empty() || stat.find(") Z ") != std::string::npos
                                           ? "compressor ended"
                                           : "compressor runs: " + stat);
            return 0;
        });
        EXPECT_TRUE(result.Exited(0)) << result.Describe();
        EXPECT_EQ(result.report, "-1 " + std::to_string(EFAULT) + " " +
                                     std::to_string(static_cast<int>(qvsystem::CoreDumpStage::TracerCrashed)) +
                                     "\ndescriptors 0\nrunning\ncompressor ended");
    }
    {
        SCOPED_TRACE("SIGABRT in the tracer");
        const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
            StartBusyThreads();
            const int written = qvsystem::CoreDumpWriter::Write(path.c_str(), PlainParameters(134217728), nullptr,
                                                                SIGABRT, nullptr, &AbortInTracer);
            qvostest::Report(reportFd, "returned " + std::to_string(written));
            return 0;
        });
        EXPECT_TRUE(result.KilledBy(SIGKILL)) << result.Describe();
        EXPECT_EQ(result.report, "");
    }
}

// A dump that fails before anything reached its file leaves no empty core
// behind.
TEST(CoreDumpWriterTest, AFailedDumpRemovesItsEmptyFile)
{
    TempDir dir;
    const std::string path = dir / "core";
    const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
        qvsystem::CoreDumpStage stage = qvsystem::CoreDumpStage::None;
        const int written = qvsystem::CoreDumpWriter::Write(path.c_str(), PlainParameters(134217728), nullptr, SIGSEGV,
                                                            &stage, &FaultInTracer);
        // The tracer crashed, or on a loaded machine was given up first.
        qvostest::Report(reportFd, std::to_string(written) + (stage != qvsystem::CoreDumpStage::None ? " failed" : ""));
        return 0;
    });
    EXPECT_TRUE(result.Exited(0)) << result.Describe();
    EXPECT_EQ(result.report, "-1 failed");
    EXPECT_FALSE(boost::filesystem::exists(path));
    EXPECT_TRUE(boost::filesystem::is_empty(dir.Path()));
}

// Threads waiting on a barrier, more than the 1,024 a fixed list held: every
// one of them, and the dumping thread, has its status and register notes.
TEST(CoreDumpWriterTest, ProcessWithMoreThan1024ThreadsIsDumpedWhole)
{
    if (!qvostest::CommandExists("/usr/bin/readelf"))
    {
        GTEST_SKIP() << "readelf is installed by scripts/install-deps";
    }
    constexpr unsigned kThreads = 1100;
    TempDir dir;
    const std::string path = dir / "core";
    const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
        pthread_barrier_t barrier;
        ::pthread_barrier_init(&barrier, nullptr, kThreads + 1);
        pthread_attr_t attributes;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_setstacksize(&attributes, 256 * 1024);
        static std::atomic<unsigned> started{0};
        std::vector<pthread_t> threads(kThreads);
        for (pthread_t& thread : threads)
        {
            const int created = ::pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                    ++started;
                    ::pthread_barrier_wait(static_cast<pthread_barrier_t*>(argument));
                    return nullptr;
                },
                &barrier);
            if (created != 0)
            {
                return 92;
            }
        }
        while (started.load() < kThreads)
        {
            std::this_thread::yield();
        }
        std::size_t tasks = 0;
        for ([[maybe_unused]] const auto& entry : boost::filesystem::directory_iterator("/proc/self/task"))
        {
            ++tasks;
        }
        // The notes come first; the cut keeps the thread stacks' bulk out.
        qvsystem::CoreDumpStage stage = qvsystem::CoreDumpStage::None;
        const int written =
            qvsystem::CoreDumpWriter::Write(path.c_str(), PlainParameters(32 << 20), nullptr, SIGSEGV, &stage);
        const int error = errno;
        ::pthread_barrier_wait(&barrier);
        for (pthread_t thread : threads)
        {
            ::pthread_join(thread, nullptr);
        }
        qvostest::Report(reportFd, std::to_string(written) + " " + std::to_string(error) + " " +
                                       std::to_string(static_cast<int>(stage)) + " " + std::to_string(tasks));
        return 0;
    });
    ASSERT_TRUE(result.Exited(0)) << result.Describe();
    std::istringstream report(result.report);
    int written = -2;
    int error = 0;
    int stage = 0;
    std::size_t tasks = 0;
    report >> written >> error >> stage >> tasks;
    ASSERT_EQ(written, 0) << result.report;
    EXPECT_GT(tasks, kThreads);
    int readelfExit = -1;
    const std::string elf = RunTool("readelf -h -n '" + path + "'", &readelfExit);
    EXPECT_EQ(readelfExit, 0) << elf.substr(0, 2000);
    EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf.substr(0, 2000);
    EXPECT_EQ(Count(elf, "NT_PRSTATUS"), tasks);
    EXPECT_EQ(Count(elf, "NT_FPREGSET"), tasks);
}

// Waits in a vfork child until its pipe delivers a byte: the parent thread
// meanwhile sleeps where a stop signal does not reach it.
__attribute__((noinline, no_sanitize("address", "undefined"))) int HoldVforkParent(void* pipeReadEnd)
{
    char byte = 0;
    ::syscall(SYS_read, *static_cast<int*>(pipeReadEnd), &byte, 1);
    ::syscall(SYS_exit, 0);
    return 0;
}

// Threads that appear while the tracer stops the others, more than the list
// has room for: the tracer waits for a thread held in vfork while another
// one starts 150 threads, so the list runs full; every thread runs on, the
// scan starts over with more room, and the dump holds every thread.
TEST(CoreDumpWriterTest, ThreadsStartedDuringTheScanOverflowTheListAndAreDumped)
{
    if (!qvostest::CommandExists("/usr/bin/readelf"))
    {
        GTEST_SKIP() << "readelf is installed by scripts/install-deps";
    }
    static constexpr unsigned kLate = 150;
    TempDir dir;
    const std::string path = dir / "core";
    const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
        static pthread_barrier_t barrier;
        ::pthread_barrier_init(&barrier, nullptr, kLate + 3);
        static int hold[2];
        if (::pipe(hold) != 0)
        {
            return 92;
        }
        static std::atomic<pid_t> heldTid{0};
        static std::atomic<bool> spawning{false};
        std::thread held([] {
            heldTid = static_cast<pid_t>(::syscall(SYS_gettid));
            static unsigned char stack[64 * 1024];
            const int child =
                ::clone(&HoldVforkParent, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &hold[0]);
            ::waitpid(child, nullptr, 0);
            ::pthread_barrier_wait(&barrier);
        });
        std::thread spawner([] {
            // Once the tracer has attached the held thread (and waits for it
            // to stop), the late threads start.
            const std::string status = "/proc/self/task/" + std::to_string(heldTid.load()) + "/status";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (ReadText(status).find("TracerPid:\t0\n") != std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
            {
                std::this_thread::yield();
            }
            spawning = ReadText(status).find("TracerPid:\t0\n") == std::string::npos;
            std::vector<std::thread> late;
            for (unsigned i = 0; i < kLate; ++i)
            {
                late.emplace_back([] { ::pthread_barrier_wait(&barrier); });
            }
            [[maybe_unused]] const ssize_t released = ::write(hold[1], "x", 1);
            ::pthread_barrier_wait(&barrier);
            for (std::thread& thread : late)
            {
                thread.join();
            }
        });
        while (heldTid.load() == 0 ||
               ReadText("/proc/self/task/" + std::to_string(heldTid.load()) + "/stat").find(") D ") ==
                   std::string::npos)
        {
            std::this_thread::yield();
        }
        qvsystem::CoreDumpStage stage = qvsystem::CoreDumpStage::None;
        const int written =
            qvsystem::CoreDumpWriter::Write(path.c_str(), PlainParameters(32 << 20), nullptr, SIGSEGV, &stage);
        const int error = errno;
        std::size_t tasks = 0;
        for ([[maybe_unused]] const auto& entry : boost::filesystem::directory_iterator("/proc/self/task"))
        {
            ++tasks;
        }
        ::pthread_barrier_wait(&barrier);
        held.join();
        spawner.join();
        qvostest::Report(reportFd, std::to_string(written) + " " + std::to_string(error) + " " +
                                       std::to_string(static_cast<int>(stage)) + " " + std::to_string(tasks) + " " +
                                       (spawning.load() ? "traced" : "untraced"));
        return 0;
    });
    ASSERT_TRUE(result.Exited(0)) << result.Describe();
    std::istringstream report(result.report);
    int written = -2;
    int error = 0;
    int stage = 0;
    std::size_t tasks = 0;
    report >> written >> error >> stage >> tasks;
    ASSERT_EQ(written, 0) << result.report;
    // The late threads started while the tracer had the held one attached.
    EXPECT_NE(result.report.find(" traced"), std::string::npos) << result.report;
    EXPECT_EQ(tasks, kLate + 3) << result.report;
    int readelfExit = -1;
    const std::string elf = RunTool("readelf -h -n '" + path + "'", &readelfExit);
    EXPECT_EQ(readelfExit, 0) << elf.substr(0, 2000);
    EXPECT_EQ(Count(elf, "NT_PRSTATUS"), tasks);
    EXPECT_EQ(Count(elf, "NT_FPREGSET"), tasks);
}

// The path-less mode: the image arrives through the descriptor handed back,
// while the process runs on, plain or through a compressor; readelf parses
// it and the memory it holds is the process's.
TEST(CoreDumpWriterTest, PathlessModeStreamsACoreThatParses)
{
    if (!qvostest::CommandExists("/usr/bin/readelf"))
    {
        GTEST_SKIP() << "readelf is installed by scripts/install-deps";
    }
    const qvsystem::CoreCompressor gzipOnly[] = {
        {"/bin/gzip", "gzip", ".gz"},
        {"/usr/bin/gzip", "gzip", ".gz"},
        {"", "", ""},
        {nullptr, nullptr, nullptr},
    };
    struct Case
    {
        const char* name;
        const qvsystem::CoreCompressor* table;
        const char* suffix;
        const char* decompress;
        std::int64_t maxLength;
    };
    // The plain image is cut early (the marker and the notes come first);
    // the compressed one must stay whole to decompress.
    const Case cases[] = {
        {"plain", qvsystem::kCoreUncompressed, "", nullptr, 16 << 20},
        {"gzip", gzipOnly, ".gz", "gzip -dc", 134217728},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.decompress != nullptr && !qvostest::CommandExists("/bin/gzip") &&
            !qvostest::CommandExists("/usr/bin/gzip"))
        {
            continue;
        }
        TempDir dir;
        const std::string stream = dir / "stream";
        const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
            StartBusyThreads();
            // Written at run time into a page mapped below everything else,
            // so the first segment's data carries it, well before the cut.
            void* page = ::mmap(reinterpret_cast<void*>(0x10000000), 4096, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (page == MAP_FAILED)
            {
                return 92;
            }
            char* marker = static_cast<char*>(page);
            std::snprintf(marker, 64, "QvStreamMarker-%d-%s", static_cast<int>(::getpid()), c.name);
            const qvsystem::CoreCompressor* selected = nullptr;
            qvsystem::CoreDumpStage stage = qvsystem::CoreDumpStage::None;
            const int fd = OpenPathlessDump(c.maxLength, c.table, &selected, &stage);
            if (fd < 0)
            {
                qvostest::Report(reportFd,
                                 "failed " + std::to_string(errno) + " " + std::to_string(static_cast<int>(stage)));
                return 0;
            }
            const bool closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
            FILE* out = std::fopen(stream.c_str(), "w");
            char buffer[65536];
            ssize_t got = 0;
            while ((got = ::read(fd, buffer, sizeof(buffer))) > 0)
            {
                std::fwrite(buffer, 1, static_cast<std::size_t>(got), out);
            }
            std::fclose(out);
            ::close(fd);
            std::size_t tasks = 0;
            for ([[maybe_unused]] const auto& entry : boost::filesystem::directory_iterator("/proc/self/task"))
            {
                ++tasks;
            }
            qvostest::Report(reportFd, std::string(marker) + " " + (selected != nullptr ? selected->suffix : "null") +
                                           "| " + (closeOnExec ? "cloexec " : "inherited ") + std::to_string(tasks));
            return 0;
        });
        ASSERT_TRUE(result.Exited(0)) << result.Describe();
        std::istringstream report(result.report);
        std::string marker;
        std::string suffix;
        std::string inheritance;
        std::size_t tasks = 0;
        report >> marker;
        report.ignore(1);
        std::getline(report, suffix, '|');
        report >> inheritance >> tasks;
        ASSERT_EQ(marker.rfind("QvStreamMarker-", 0), 0u) << result.report;
        EXPECT_EQ(suffix, c.suffix);
        EXPECT_EQ(inheritance, "cloexec");

        std::string core = stream;
        if (c.decompress != nullptr)
        {
            core = dir / "decompressed";
            int exitCode = -1;
            const std::string out =
                RunTool("sh -c \"" + std::string(c.decompress) + " '" + stream + "' > '" + core + "'\"", &exitCode);
            ASSERT_EQ(exitCode, 0) << out;
        }
        int readelfExit = -1;
        const std::string elf = RunTool("readelf -h -l -n '" + core + "'", &readelfExit);
        EXPECT_EQ(readelfExit, 0) << elf;
        EXPECT_NE(elf.find("CORE (Core file)"), std::string::npos) << elf;
        EXPECT_NE(elf.find(" LOAD "), std::string::npos) << elf;
        EXPECT_NE(elf.find("NT_PRPSINFO"), std::string::npos) << elf;
        EXPECT_NE(elf.find("NT_AUXV"), std::string::npos) << elf;
        // The dumping thread and the three busy ones.
        EXPECT_EQ(Count(elf, "NT_PRSTATUS"), tasks) << elf;
        EXPECT_EQ(Count(elf, "NT_FPREGSET"), tasks) << elf;
        EXPECT_NE(elf.find("0x0000000010000000"), std::string::npos) << elf;
        EXPECT_NE(ReadText(core).find(marker), std::string::npos);
    }
}

// A caller that takes the image's reading end and then never reads it, or
// reads a little now and then, must not keep the copy of the process (its
// memory, keys and all) alive for ever: the writer gives up once the reader
// falls behind, and the reader later finds a short image.
TEST(CoreDumpWriterTest, PathlessWriterEndsWhenTheReaderStallsOrTrickles)
{
    struct Case
    {
        const char* name;
        std::size_t bytesPerHalfSecond;
    };
    const Case cases[] = {
        {"never reads", 0},
        // Some 8 KiB a second: the 64 MiB image would take over two hours.
        {"reads a page now and then", 4096},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
            // The writer's parent ends first; the writer comes to us.
            if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
            {
                return 92;
            }
            // Far more than a socket's buffers hold.
            const int fd = OpenPathlessDump(64 << 20, qvsystem::kCoreUncompressed, nullptr, nullptr);
            if (fd < 0)
            {
                qvostest::Report(reportFd, "failed " + std::to_string(errno));
                return 0;
            }
            std::size_t total = 0;
            std::vector<char> buffer(65536);
            int status = 0;
            pid_t ended = 0;
            // Far beyond the stall time; the writer that never gives up
            // reports as still running.
            for (int round = 0; round < 240 && ended == 0; ++round)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                std::size_t want = c.bytesPerHalfSecond;
                while (want > 0)
                {
                    const ssize_t got = ::read(fd, buffer.data(), want);
                    if (got <= 0)
                    {
                        break;
                    }
                    total += static_cast<std::size_t>(got);
                    want -= static_cast<std::size_t>(got);
                }
                do
                {
                    ended = ::waitpid(-1, &status, __WALL | WNOHANG);
                } while (ended < 0 && errno == EINTR);
            }
            if (ended == 0)
            {
                qvostest::Report(reportFd, "still running after " + std::to_string(total) + " bytes");
                return 0;
            }
            ssize_t got = 0;
            while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
            {
                total += static_cast<std::size_t>(got);
            }
            ::close(fd);
            qvostest::Report(reportFd, std::string(ended > 0 && WIFEXITED(status) ? "exited " : "other ") +
                                           std::to_string(WEXITSTATUS(status)) + " " +
                                           (total > 0 && total < (64u << 20) ? "short" : std::to_string(total)));
            return 0;
        });
        EXPECT_TRUE(result.Exited(0)) << result.Describe();
        EXPECT_EQ(result.report, "exited 1 short");
    }
}

// A reader that takes all there is must not lose the image when the
// compressor is what holds the stream back: bzip2 emits nothing until a
// whole block of a well-compressing image is done, as this one emits nothing
// for longer than the stall time and then everything at once.
TEST(CoreDumpWriterTest, PathlessWriterWaitsForACompressorWhileTheReaderKeepsUp)
{
    TempDir dir;
    const std::string script = dir / "hold";
    qvostest::WriteText(
        script,
        "#!/bin/sh\nsleep " + std::to_string(qvsystem::CoreDumpWriter::kStallMilliseconds / 1000 + 2) + "\nexec cat\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    const qvsystem::CoreCompressor table[] = {
        {script.c_str(), "hold", ".hold"},
        {"", "", ""},
        {nullptr, nullptr, nullptr},
    };
    constexpr std::int64_t kMaxLength = 8 << 20;
    const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        {
            return 92;
        }
        const qvsystem::CoreCompressor* selected = nullptr;
        const int fd = OpenPathlessDump(kMaxLength, table, &selected, nullptr);
        if (fd < 0)
        {
            qvostest::Report(reportFd, "failed " + std::to_string(errno));
            return 0;
        }
        std::size_t total = 0;
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof(buffer))) > 0)
        {
            total += static_cast<std::size_t>(got);
        }
        ::close(fd);
        int status = 0;
        pid_t ended = 0;
        do
        {
            ended = ::waitpid(-1, &status, __WALL);
        } while (ended < 0 && errno == EINTR);
        qvostest::Report(reportFd, std::string(ended > 0 && WIFEXITED(status) ? "exited " : "other ") +
                                       std::to_string(WEXITSTATUS(status)) + " " + std::to_string(total) + " " +
                                       (selected != nullptr ? selected->suffix : "null"));
        return 0;
    });
    EXPECT_TRUE(result.Exited(0)) << result.Describe();
    EXPECT_EQ(result.report, "exited 0 " + std::to_string(kMaxLength) + " .hold");
}

// Threads that end while the tracer stops them (a thread attached just as it
// exits, a group leader that left by pthread_exit and stays a zombie until
// the process ends) are no reason to fail the dump: they have nothing to show.
TEST(CoreDumpWriterTest, ThreadsThatEndDuringTheScanDoNotFailTheDump)
{
    struct Case
    {
        const char* name;
        bool leaderGone;
        int dumps;
    };
    const Case cases[] = {
        {"threads come and go", false, 40},
        {"leader ended", true, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.Path();
        const qvostest::ChildResult result = qvostest::RunInChild([&](int reportFd) {
            static std::atomic<bool> stop{false};
            for (int i = 0; i < 4; ++i)
            {
                std::thread([] {
                    while (!stop.load())
                    {
                        std::thread([] {}).join();
                    }
                }).detach();
            }
            const auto dumpAll = [&c, &folder, reportFd] {
                std::string failures;
                for (int i = 0; i < c.dumps; ++i)
                {
                    qvsystem::CoreDumpParameters parameters;
                    qvsystem::CoreDumpWriter::ClearParameters(&parameters, sizeof(parameters));
                    qvsystem::CoreDumpWriter::SetLimited(&parameters, 1 << 20);
                    qvsystem::CoreDumpWriter::SetCompressed(&parameters, qvsystem::kCoreUncompressed, nullptr);
                    qvsystem::CoreDumpStage stage = qvsystem::CoreDumpStage::None;
                    const std::string path = folder + "/core" + std::to_string(i);
                    if (qvsystem::CoreDumpWriter::Write(path.c_str(), parameters, nullptr, SIGSEGV, &stage) != 0)
                    {
                        failures += " stage " + std::to_string(static_cast<int>(stage)) + " errno " +
                                    std::to_string(errno) + ";";
                    }
                }
                stop.store(true);
                qvostest::Report(reportFd, "failures:" + failures);
            };
            if (!c.leaderGone)
            {
                dumpAll();
                return 0;
            }
            std::thread([dumpAll] {
                // Once the leader is a zombie.
                for (;;)
                {
                    const std::string stat = ReadText("/proc/" + std::to_string(::getpid()) + "/stat");
                    const auto close = stat.rfind(')');
                    if (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0)
                    {
                        break;
                    }
                    std::this_thread::yield();
                }
                dumpAll();
                ::_exit(0);
            }).detach();
            // The leader alone ends, without unwinding the test runner.
            ::syscall(SYS_exit, 0);
            return 0;
        });
        EXPECT_TRUE(result.Exited(0)) << result.Describe();
        EXPECT_EQ(result.report, "failures:");
    }
}

// Taking the limit twice is a misuse the parameters refuse.
TEST(CoreDumpWriterTest, ParametersRefuseASecondLimit)
{
    qvsystem::CoreDumpParameters parameters;
    EXPECT_EQ(qvsystem::CoreDumpWriter::ClearParameters(&parameters, 8), -1);
    ASSERT_EQ(qvsystem::CoreDumpWriter::ClearParameters(&parameters, sizeof(parameters)), 0);
    EXPECT_EQ(parameters.maxLength, -1);
    EXPECT_EQ(qvsystem::CoreDumpWriter::SetLimited(&parameters, 4096), 0);
    errno = 0;
    EXPECT_EQ(qvsystem::CoreDumpWriter::SetLimited(&parameters, 8192), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(parameters.maxLength, 4096);
}

}  // namespace
