#include "foundation/qvsystem/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CoreDumpWriter.h"

namespace qvsystem
{
namespace
{

constexpr std::size_t kPathSize = 4104;
constexpr std::size_t kStampLength = 17;  // "%Y-%m-%d-%H%M%S"
constexpr int kMaxFrames = 200;

struct CrashState
{
    bool ready = false;
    // The folder, held open; the paths below are its name and the files'
    // names in it (from nameOffset on), for the log lines.
    int folderFd = -1;
    std::int64_t nameOffset = 0;
    char stackPath[kPathSize] = {};
    std::int64_t stackStampOffset = -1;
    char corePath[kPathSize] = {};
    std::int64_t coreStampOffset = -1;
    long utcOffsetSeconds = 0;
    bool compress = true;
    long long maxCoreBytes = 134217728;
};

// Prepare fills the slot that is not published and then publishes it, so a
// crash while the daemon prepares again (once the log files are named)
// finds the previous complete state instead of a half-written one. The
// crash path copies the published slot into g_crash and works on the copy.
constinit CrashState g_prepared[2]{};
std::atomic<int> g_published{-1};
// The thread whose crash is being handled; 0 while none is.
std::atomic<long> g_crashingThread{0};
constinit CrashState g_crash{};

// The descriptors the crash path uses are never closed: each keeps its
// number for good and dup3 points it at a new file or folder in one step,
// so a crash at any moment never finds a number closed or reused for
// something else. One folder descriptor per preparation slot.
std::mutex g_descriptorMutex;
int g_logCopy = -1;
constinit int g_folderCopy[2] = {-1, -1};
std::atomic<int> g_logFd{-1};

// `fd` into the descriptor `*copy` (made on first use); false when that
// fails (the copy then still refers to what it did before).
bool CopyInto(int fd, int* copy)
{
    if (*copy < 0)
    {
        *copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        return *copy >= 0;
    }
    if (fd == *copy)
    {
        return true;
    }
    int result = -1;
    do
    {
        result = ::dup3(fd, *copy, O_CLOEXEC);
    } while (result < 0 && (errno == EINTR || errno == EBUSY));
    return result >= 0;
}

// --- async-signal-safe formatting into fixed buffers

struct Text
{
    char* at;
    char* end;

    void Add(const char* text)
    {
        while (*text != '\0' && at + 1 < end)
        {
            *at++ = *text++;
        }
        *at = '\0';
    }
    void AddNumber(unsigned long long value, int width = 0, char fill = ' ')
    {
        char digits[24];
        int n = 0;
        do
        {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int pad = width - n; pad > 0 && at + 1 < end; --pad)
        {
            *at++ = fill;
        }
        while (n > 0 && at + 1 < end)
        {
            *at++ = digits[--n];
        }
        *at = '\0';
    }
};

struct CivilTime
{
    long long year;
    unsigned month, day, hour, minute, second, millisecond;
};

// Local time without localtime_r (which may take the time-zone lock): the
// UTC offset is taken when preparing, the date computed from days since the
// epoch (H. Hinnant's civil_from_days).
CivilTime LocalNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = static_cast<long long>(now.tv_sec) + g_crash.utcOffsetSeconds;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    CivilTime time{};
    time.day = dayOfYear - (153 * mp + 2) / 5 + 1;
    time.month = mp < 10 ? mp + 3 : mp - 9;
    time.year = static_cast<long long>(yearOfEra) + era * 400 + (time.month <= 2 ? 1 : 0);
    time.hour = static_cast<unsigned>(rest / 3600);
    time.minute = static_cast<unsigned>(rest % 3600 / 60);
    time.second = static_cast<unsigned>(rest % 60);
    time.millisecond = static_cast<unsigned>(now.tv_nsec / 1000000);
    return time;
}

// Writes "%Y-%m-%d-%H%M%S" into the path's slot, only when it is exactly
// 17 characters and the path is not empty.
void StampPath(char* path, std::int64_t offset)
{
    if (path[0] == '\0' || offset < 0)
    {
        return;
    }
    const CivilTime now = LocalNow();
    if (now.year < 0 || now.year > 9999)
    {
        return;
    }
    char stamp[kStampLength + 1];
    Text text{stamp, stamp + sizeof(stamp)};
    text.AddNumber(static_cast<unsigned long long>(now.year), 4, '0');
    text.Add("-");
    text.AddNumber(now.month, 2, '0');
    text.Add("-");
    text.AddNumber(now.day, 2, '0');
    text.Add("-");
    text.AddNumber(now.hour, 2, '0');
    text.AddNumber(now.minute, 2, '0');
    text.AddNumber(now.second, 2, '0');
    if (static_cast<std::size_t>(text.at - stamp) == kStampLength)
    {
        std::memcpy(path + offset, stamp, kStampLength);
    }
}

// One critical line in the log file's format, appended with one write.
void LogCrashLine(const char* first, const char* path, const char* second, int errorNumber, const char* third = nullptr)
{
    const int logFd = g_logFd.load(std::memory_order_acquire);
    if (logFd < 0)
    {
        return;
    }
    char line[kPathSize + 512];
    Text text{line, line + sizeof(line)};
    const CivilTime now = LocalNow();
    text.AddNumber(static_cast<unsigned long long>(now.year), 4, '0');
    text.Add("/");
    text.AddNumber(now.month, 2, '0');
    text.Add("/");
    text.AddNumber(now.day, 2, '0');
    text.Add(" ");
    text.AddNumber(now.hour, 2, '0');
    text.Add(":");
    text.AddNumber(now.minute, 2, '0');
    text.Add(":");
    text.AddNumber(now.second, 2, '0');
    text.Add(".");
    text.AddNumber(now.millisecond, 3, '0');
    text.Add(" ");
    text.AddNumber(static_cast<unsigned long long>(::getpid()), 5);
    text.Add(" ");
    text.AddNumber(static_cast<unsigned long long>(::pthread_self()), 10);
    text.Add("  !!!");
    text.Add(first);
    if (path != nullptr)
    {
        text.Add(path);
    }
    if (second != nullptr)
    {
        text.Add(second);
    }
    if (third != nullptr)
    {
        text.Add(third);
    }
    if (errorNumber != 0)
    {
        text.Add(", Errorcode=");
        text.AddNumber(static_cast<unsigned>(errorNumber));
    }
    text.Add("\n");
    [[maybe_unused]] const ssize_t written = ::write(logFd, line, static_cast<std::size_t>(text.at - line));
}

void NumberText(char* buffer, std::size_t size, int value)
{
    Text text{buffer, buffer + size};
    text.AddNumber(static_cast<unsigned>(value));
}

const char* StageReason(CoreDumpStage stage)
{
    switch (stage)
    {
        case CoreDumpStage::Tracer:
            return "Crash: the core writer's tracer process could not run";
        case CoreDumpStage::StopThreads:
            return "Crash: threads could not be stopped for the core dump (ptrace refused?); the kernel's core "
                   "handling applies";
        case CoreDumpStage::ReadRegisters:
            return "Crash: the registers of a thread could not be read for the core dump";
        case CoreDumpStage::ReadMaps:
            return "Crash: the memory map could not be read for the core dump";
        case CoreDumpStage::OpenFile:
            return "Crash: the core file could not be created";
        case CoreDumpStage::WriteFile:
            return "Crash: writing the core file failed";
        case CoreDumpStage::TimedOut:
            return "Crash: the core writer made no progress and was stopped";
        case CoreDumpStage::TracerCrashed:
            return "Crash: the core writer's tracer process crashed";
        case CoreDumpStage::None:
            break;
    }
    return nullptr;
}

// Ends the process by the signal at its default action. For a fault the
// instruction would fault again on return; a sent signal would not, so it is
// raised again here for every kind.
[[noreturn]] void DieBy(int signalNumber)
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signalNumber, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signalNumber);
    // A signal that is ignored by default (none of the fatal ones) or a
    // masked one must still end the process.
    ::_exit(128 + signalNumber);
}

// The folder, held open: whatever becomes of its name later, the crash
// files go into this folder or nowhere. -1 when it is no folder of this
// user's that only this user may write.
int OpenSafeFolder(const std::string& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"CrashHandler: cannot create the crash folder %1%",
               qvstd::Utf8ToWide(folder));
        return -1;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        if (fd >= 0)
        {
            ::close(fd);
        }
        QV_LOG(qvapplog::LogLevel::Error,
               L"CrashHandler: the crash folder %1% is not a folder that only this user may write; no crash files",
               qvstd::Utf8ToWide(folder));
        return -1;
    }
    return fd;
}

bool FillPath(char* buffer, std::int64_t* stampOffset, const std::string& folder, const std::string& name,
              const char* suffix)
{
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
    {
        path += '/';
    }
    path += name + "_";
    const std::size_t offset = path.size();
    path += std::string(kStampLength, '0') + suffix;
    if (path.size() + 8 >= kPathSize)
    {
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    *stampOffset = static_cast<std::int64_t>(offset);
    return true;
}

}  // namespace

void CrashHandler::SetLogDescriptor(int fd)
{
    const std::lock_guard<std::mutex> lock(g_descriptorMutex);
    if (fd < 0 || !CopyInto(fd, &g_logCopy))
    {
        g_logFd.store(-1, std::memory_order_release);
        return;
    }
    g_logFd.store(g_logCopy, std::memory_order_release);
}

bool CrashHandler::Prepare(const Settings& settings)
{
    const int published = g_published.load(std::memory_order_acquire);
    const int slot = published == 0 ? 1 : 0;
    CrashState& state = g_prepared[slot];
    state.ready = false;

    // The first call loads the unwinder (it allocates); later calls from the
    // handler do not.
    void* frames[4];
    ::backtrace(frames, 4);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    state.utcOffsetSeconds = local.tm_gmtoff;
    state.compress = settings.compress;
    state.maxCoreBytes = settings.maxCoreBytes;

    state.stackPath[0] = '\0';
    state.corePath[0] = '\0';
    const int folder = settings.folder.empty() ? -1 : OpenSafeFolder(settings.folder);
    bool copied = false;
    if (folder >= 0)
    {
        const std::lock_guard<std::mutex> lock(g_descriptorMutex);
        copied = CopyInto(folder, &g_folderCopy[slot]);
        ::close(folder);
    }
    if (!copied || settings.programName.find('/') != std::string::npos ||
        !FillPath(state.stackPath, &state.stackStampOffset, settings.folder, settings.programName, ".stack") ||
        !FillPath(state.corePath, &state.coreStampOffset, settings.folder, settings.programName, ".core"))
    {
        state.stackPath[0] = '\0';
        state.corePath[0] = '\0';
    }
    else
    {
        state.folderFd = g_folderCopy[slot];
        // Both names start where the folder's path ends.
        state.nameOffset = state.stackStampOffset - static_cast<std::int64_t>(settings.programName.size() + 1);
        state.ready = true;
    }
    // Published either way: a folder that is no longer safe must stop the
    // crash files, while the process still ends by the signal.
    g_published.store(&state == &g_prepared[0] ? 0 : 1, std::memory_order_release);
    return state.ready;
}

bool CrashHandler::WriteStackDump()
{
    if (g_crash.stackPath[0] == '\0')
    {
        return false;
    }
    StampPath(g_crash.stackPath, g_crash.stackStampOffset);
    const int fd = ::openat(g_crash.folderFd, g_crash.stackPath + g_crash.nameOffset,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        char number[16];
        NumberText(number, sizeof(number), errno);
        const int error = errno;
        LogCrashLine("Crash: stack dump '", g_crash.stackPath, "' could not been written. Error ", error, number);
        return false;
    }
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    ::backtrace_symbols_fd(frames, count, fd);
    ::close(fd);
    LogCrashLine("Crash: stack dump has been written at '", g_crash.stackPath, "'", 0);
    return true;
}

bool CrashHandler::TriggerCoreDump(int signalNumber, void* context)
{
    if (g_crash.corePath[0] == '\0')
    {
        return false;
    }
    StampPath(g_crash.corePath, g_crash.coreStampOffset);
    // Lets the tracer attach under a restricted ptrace policy.
    ::prctl(PR_SET_PTRACER, ::getpid(), 0, 0, 0);

    CoreDumpParameters parameters;
    CoreDumpWriter::ClearParameters(&parameters, sizeof(parameters));
    CoreDumpWriter::SetLimited(&parameters, g_crash.maxCoreBytes);
    static const CoreCompressor* selected = nullptr;
    CoreDumpWriter::SetCompressed(&parameters, g_crash.compress ? kCoreCompressors : kCoreUncompressed, &selected);
    CoreDumpStage stage = CoreDumpStage::None;
    const int result = CoreDumpWriter::WriteAt(g_crash.folderFd, g_crash.corePath + g_crash.nameOffset, parameters,
                                               static_cast<const ucontext_t*>(context), signalNumber, &stage);
    const int error = errno;
    // The file name as written, with the compressor's suffix.
    char written[kPathSize + 8];
    Text name{written, written + sizeof(written)};
    name.Add(g_crash.corePath);
    if (result == 0 && selected != nullptr && selected->suffix != nullptr)
    {
        name.Add(selected->suffix);
    }
    if (result == 0)
    {
        LogCrashLine("Crash: Coredump has been written at '", written, "'", 0);
        return true;
    }
    char number[16];
    NumberText(number, sizeof(number), error);
    LogCrashLine("Crash: Coredump '", written, "' could not been written. Error ", error, number);
    if (const char* reason = StageReason(stage))
    {
        LogCrashLine(reason, nullptr, nullptr, error);
    }
    return false;
}

bool CrashHandler::Handling()
{
    return g_crashingThread.load() != 0;
}

void CrashHandler::OnFatalSignal(int signalNumber, siginfo_t*, void* context)
{
    // One crash is handled at a time. A fault inside the crash path itself
    // ends the process at once; another thread that crashes meanwhile waits
    // for the first one to end the process (the writer's waits are bounded).
    const long self = ::syscall(SYS_gettid);
    long expected = 0;
    if (!g_crashingThread.compare_exchange_strong(expected, self))
    {
        if (expected == self)
        {
            DieBy(signalNumber);
        }
        for (;;)
        {
            const timespec wait{1, 0};
            ::nanosleep(&wait, nullptr);
        }
    }
    const int published = g_published.load(std::memory_order_acquire);
    if (published >= 0)
    {
        std::memcpy(&g_crash, &g_prepared[published], sizeof(g_crash));
    }
    if (g_crash.ready)
    {
        WriteStackDump();
        TriggerCoreDump(signalNumber, context);
    }
    DieBy(signalNumber);
}

}  // namespace qvsystem
