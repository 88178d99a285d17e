/*
 * Writes an x86-64 ELF core image of the running process, to a file or into a socket whose reading
 * end the caller receives. Run fills the static g_state and clones Tracer, a separate process on
 * the same memory, then polls its progress counter. Tracer stops the other threads, reads
 * registers and the memory map, and either writes the image while they stay stopped or forks
 * StreamWriter and lets them run on. Small pieces gather in Stage, memory goes straight to Emit,
 * and both end in the output or a compressor child. Failures come back through g_state and the
 * exit status.
 */
#include "foundation/qvsystem/CoreDumpWriter.h"

#include <asm/prctl.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

// Code that runs in the tracer or the compressor child shares the crashing
// process's memory but not its thread: sanitizer bookkeeping would touch
// state that belongs to the stopped threads, so it is left out there.
#define QV_RAW __attribute__((no_sanitize("address", "undefined"), noinline))

namespace qvsystem
{

// Order is preference: the first program that execve accepts wins, which is why each name appears
// under two folders. The entry with the empty program means uncompressed and ends the attempts,
// and the null entry ends the table. StartCompressor returns pointers into such a table, so a
// table must outlive the dump and the use of the selected entry.
const CoreCompressor kCoreCompressors[] = {
    {"/bin/bzip2", "bzip2", ".bz2"},
    {"/usr/bin/bzip2", "bzip2", ".bz2"},
    {"/bin/gzip", "gzip", ".gz"},
    {"/usr/bin/gzip", "gzip", ".gz"},
    {"/bin/compress", "compress", ".Z"},
    {"/usr/bin/compress", "compress", ".Z"},
    {"", "", ""},
    {nullptr, nullptr, nullptr},
};

// Stands in for a caller's table when none is given, so a selected entry with an empty suffix
// exists in that case too and index 0 can be sent over the control socket.
const CoreCompressor kCoreUncompressed[] = {
    {"", "", ""},
    {nullptr, nullptr, nullptr},
};

namespace
{

// Room for threads started while the list is filled; also what the list
// grows by when it runs full.
constexpr std::size_t kSpareThreads = 100;
// Bounds the static segment array; FinishEntry leaves out mappings beyond it. With at most 16 vDSO
// headers and one note header the image has at most 16384 + 16 + 1 = 16401 program headers, well
// below the 0xffff that e_phnum can hold.
constexpr std::size_t kMaxSegments = 16384;
constexpr std::size_t kRegsSize = sizeof(user_regs_struct);
constexpr std::size_t kFpRegsSize = sizeof(user_fpregs_struct);
// The note layouts below place these structures at fixed offsets, so a platform header with other
// sizes has to stop the build instead of shifting the fields that follow.
static_assert(kRegsSize == 216 && kFpRegsSize == 512);
// FillPrStatus puts the registers at 112, so they end at 112 + 216 = 328. A 4-byte value follows
// there, and padding to a multiple of 8 gives 336.
constexpr std::size_t kPrStatusSize = 336;
// The file name field starts at 40 and takes 16 bytes, the argument text starts at 56 and takes
// 80, which together end at 136.
constexpr std::size_t kPrPsInfoSize = 136;
constexpr std::size_t kUserAreaSize = 928;
constexpr std::size_t kIoPiece = 4096;
constexpr std::size_t kTracerStackSize = 256 * 1024;
constexpr std::size_t kChildStackSize = 64 * 1024;
constexpr std::size_t kAuxvSize = 4096;
constexpr std::size_t kTracerAltStackSize = 6144;
// The tracer's exit status: it ran to its end (the outcome is in the shared
// state), or its own fatal-signal handler ended it after an abort (the
// threads were killed) or another fault (the threads run on).
constexpr int kTracerExitRan = 0;
constexpr int kTracerExitAborted = 1;
constexpr int kTracerExitCrashed = 2;

// One readable mapping and its future PT_LOAD header. The address range is kept whole even when
// fileSize is 0; such a segment shows that the memory existed but contributes no bytes to the
// image.
struct Segment
{
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t offset;
    std::uint64_t fileSize;
    std::uint32_t flags;
};

struct ThreadState
{
    // The entry with attached == false is the dumping thread at index 0. It is never ptraced,
    // because it only waits in Run, and its registers come from crashRegs instead.
    pid_t tid;
    bool attached;
    user_regs_struct regs;
    user_fpregs_struct fpregs;
};

// Everything the tracer needs lives here, filled before it starts or by it.
struct DumpState
{
    // Null selects the path-less mode in Run. The pointer is kept, not the text, which is enough
    // because Run does not return before the tracer has ended.
    const char* path;
    // The folder path is taken in: AT_FDCWD, or a folder held open.
    int folderFd;
    // The file the tracer created, so that a failed dump that wrote nothing
    // into it does not leave it behind.
    char outputPath[4200];
    // Stored only after the device and inode below are filled, and read by RemoveEmptyOutput to
    // decide whether there is a file that this dump made.
    std::atomic<bool> outputCreated;
    dev_t outputDevice;
    ino_t outputInode;
    CoreDumpParameters parameters;
    int signalNumber;
    pid_t pid;
    pid_t dumpingTid;
    user_regs_struct crashRegs;
    user_fpregs_struct crashFpRegs;
    bool haveCrashFpRegs;

    // Mapped by the tracer, sized from the task folder's link count.
    ThreadState* threads;
    std::size_t threadCapacity;
    std::size_t threadCount;

    Segment segments[kMaxSegments];
    std::size_t segmentCount;
    Elf64_Phdr vdsoHeaders[16];
    std::size_t vdsoHeaderCount;

    unsigned char auxv[kAuxvSize];
    std::size_t auxvSize;
    unsigned char prpsinfo[kPrPsInfoSize];
    unsigned char userArea[kUserAreaSize];
    std::uint64_t clockTicks;
    std::uint64_t pageSize;

    int fileFd;
    // Doubles as the switch for the whole output path: a value of 0 or more sends image bytes to
    // the compressor, and -1 sends them to fileFd directly.
    int compressorIn;
    int compressorOut;
    // Atomic because three parties look at it: the tracer's normal path, its signal handler, and
    // Run, which kills a compressor left behind by a stalled tracer. It goes back to 0 once the
    // child has been reaped, so a reused process number is not signalled.
    std::atomic<pid_t> compressorPid;
    std::uint64_t written;  // bytes in the file
    // Once set, Emit takes no more data and DrainCompressor drops what it reads. It is not a
    // failure: a core cut at the limit is reported as success.
    bool limitReached;

    // Collects headers and notes, which are many small pieces, so that they reach the output in
    // writes of up to 64 KiB. Segment memory bypasses it, so it has to be flushed before the first
    // segment is emitted.
    unsigned char staging[64 * 1024];
    std::size_t stagingUsed;
    char io[kIoPiece];
    char lineBuffer[64 * 1024];

    // Written by the tracer, read by the waiting thread.
    std::atomic<std::uint64_t> progress;
    // Holds the errno of the first failure. Fail stores it before failedStage, because a nonzero
    // stage is what marks the pair as filled.
    std::atomic<int> failedErrno;
    std::atomic<int> failedStage;
    int reportPipe;

    // Path-less mode: the tracer's end of the socket that hands back the
    // image's reading end; -1 when writing a file.
    int controlSocket;
    // Path-less mode, in the stream writer: the reader must have taken the
    // current window of the image by the deadline (monotonic milliseconds).
    bool streaming;
    std::int64_t streamDeadline;
    std::uint64_t streamWindowTaken;
    void (*whileStopped)();
};

// Static and constant-initialised, so a dump needs no heap and no constructor at a time when the
// process may already be damaged. It and the stacks below serve one dump at a time, since Run
// overwrites them at its start.
constinit DumpState g_state{};
alignas(16) unsigned char g_tracerStack[kTracerStackSize];
alignas(16) unsigned char g_childStack[kChildStackSize];
alignas(16) unsigned char g_tracerAltStack[kTracerAltStackSize];
const unsigned char g_zeroPage[4096] = {};

// --- raw system calls: errno is set by syscall() but never relied upon from
// another thread; results come back as -errno instead.

// All six arguments always go to the kernel: one left out would be whatever
// its register happens to hold.
QV_RAW long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    long result = ::syscall(number, a, b, c, d, e, f);
    return result < 0 ? -errno : result;
}

// Repeats a call that a signal interrupted. It passes on only four arguments, so calls that need a
// fifth or sixth, such as mmap or setsockopt, go through Sys.
QV_RAW long SysRetry(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long result;
    do
    {
        result = Sys(number, a, b, c, d);
    } while (result == -EINTR);
    return result;
}

QV_RAW std::size_t Length(const char* text)
{
    std::size_t n = 0;
    while (text[n] != '\0')
    {
        ++n;
    }
    return n;
}

// The volatile destination keeps the compiler from turning the loop into a call to memcpy, which
// could be a sanitizer's instrumented version and would defeat QV_RAW. Regions must not overlap
// with the destination behind the source, because bytes are copied from low to high addresses.
QV_RAW void Copy(void* to, const void* from, std::size_t n)
{
    auto* d = static_cast<volatile unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    for (std::size_t i = 0; i < n; ++i)
    {
        d[i] = s[i];
    }
}

QV_RAW void Zero(void* to, std::size_t n)
{
    auto* d = static_cast<volatile unsigned char*>(to);
    for (std::size_t i = 0; i < n; ++i)
    {
        d[i] = 0;
    }
}

QV_RAW bool RawStartsWith(const char* text, const char* prefix)
{
    while (*prefix != '\0')
    {
        if (*text++ != *prefix++)
        {
            return false;
        }
    }
    return true;
}

// Appends text to buffer (capacity includes the NUL); returns the new end.
QV_RAW char* Append(char* at, char* end, const char* text)
{
    while (*text != '\0' && at + 1 < end)
    {
        *at++ = *text++;
    }
    *at = '\0';
    return at;
}

// Digits come out lowest first and are then written in reverse: 407 fills digits with 7, 0, 4 and
// appends "407". The do loop makes 0 appear as "0", and 24 places are enough for the 20 digits of
// the largest 64-bit value.
QV_RAW char* AppendNumber(char* at, char* end, std::uint64_t value)
{
    char digits[24];
    int n = 0;
    do
    {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && at + 1 < end)
    {
        *at++ = digits[--n];
    }
    *at = '\0';
    return at;
}

// A tid of 0 selects the process's own folder. Process 1234 with leaf "/smaps" gives
// /proc/1234/smaps, while tid 1240 with leaf "/stat" gives /proc/1234/task/1240/stat. The leaf
// must bring its own slash.
QV_RAW void RawProcPath(char* buffer, std::size_t size, pid_t pid, pid_t tid, const char* leaf)
{
    char* end = buffer + size;
    char* at = Append(buffer, end, "/proc/");
    at = AppendNumber(at, end, static_cast<std::uint64_t>(pid));
    if (tid != 0)
    {
        at = Append(at, end, "/task/");
        at = AppendNumber(at, end, static_cast<std::uint64_t>(tid));
    }
    Append(at, end, leaf);
}

// Reads a whole small file; returns its length or -errno.
QV_RAW long ReadSmallFile(const char* path, void* buffer, std::size_t size)
{
    const long fd = SysRetry(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return fd;
    }
    std::size_t total = 0;
    while (total < size)
    {
        const long n = SysRetry(SYS_read, fd, reinterpret_cast<long>(static_cast<char*>(buffer) + total),
                                static_cast<long>(size - total));
        // A read error ends the loop just like end of file, so only a failed open gives a negative
        // result. A thread that vanishes between open and read therefore shows up as length 0,
        // which ThreadEnded relies on.
        if (n <= 0)
        {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    Sys(SYS_close, fd);
    return static_cast<long>(total);
}

// Keeps the first failure only, so later calls made while unwinding cannot hide the cause. A value
// that is not a negative errno is recorded as EIO, which keeps the stored number nonzero.
QV_RAW void Fail(CoreDumpStage stage, long negativeErrno)
{
    if (g_state.failedStage.load() == 0)
    {
        g_state.failedErrno.store(static_cast<int>(negativeErrno < 0 ? -negativeErrno : EIO));
        g_state.failedStage.store(static_cast<int>(stage));
    }
}

// The sign of life that Run polls. A step that can take long has to call this now and then, or Run
// kills the tracer once kStallMilliseconds have passed without a change.
QV_RAW void Progress()
{
    g_state.progress.fetch_add(1, std::memory_order_relaxed);
}

// --- threads

QV_RAW void ResumeThreads()
{
    // Detaching goes in reverse order of attaching, and clearing attached makes a second call do
    // nothing. That matters because this runs on the normal path, when the list is full, and from
    // the fatal-signal handler.
    for (std::size_t i = g_state.threadCount; i-- > 0;)
    {
        ThreadState& thread = g_state.threads[i];
        if (thread.attached)
        {
            Sys(SYS_ptrace, PTRACE_DETACH, thread.tid, 0, 0);
            // The attach stopped the thread with a SIGSTOP. The SIGCONT after the detach removes a
            // stop that is still pending or in force, so the thread does not stay halted once the
            // tracer has let go.
            Sys(SYS_tgkill, g_state.pid, thread.tid, SIGCONT);
            thread.attached = false;
        }
    }
}

QV_RAW bool KnownThread(pid_t tid)
{
    for (std::size_t i = 0; i < g_state.threadCount; ++i)
    {
        if (g_state.threads[i].tid == tid)
        {
            return true;
        }
    }
    return false;
}

// Unmaps the list without detaching anybody, so ResumeThreads has to come first while entries are
// still attached; otherwise the thread numbers needed for detaching are lost.
QV_RAW void ReleaseThreadList()
{
    // Emptied first: the tracer's signal handler walks the list.
    g_state.threadCount = 0;
    if (g_state.threads != nullptr)
    {
        Sys(SYS_munmap, reinterpret_cast<long>(g_state.threads),
            static_cast<long>(g_state.threadCapacity * sizeof(ThreadState)));
        g_state.threads = nullptr;
    }
}

// A fresh list with room for capacity threads, the dumping one first.
QV_RAW bool MapThreadList(std::size_t capacity)
{
    ReleaseThreadList();
    const long mapped = Sys(SYS_mmap, 0, static_cast<long>(capacity * sizeof(ThreadState)), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The kernel reports errors as -4095 to -1, and this range check is what tells them from a
    // mapped address.
    if (mapped < 0 && mapped > -4096)
    {
        Fail(CoreDumpStage::StopThreads, mapped);
        return false;
    }
    g_state.threads = reinterpret_cast<ThreadState*>(mapped);
    g_state.threadCapacity = capacity;
    // Listing the dumping thread first has two effects: KnownThread makes the passes skip it, so
    // it is not attached, and its notes come first in the image. Anonymous memory starts zeroed,
    // so its floating-point registers stay zero when no context supplied them.
    g_state.threads[0].tid = g_state.dumpingTid;
    g_state.threads[0].attached = false;
    g_state.threadCount = 1;
    return true;
}

// True when a thread has ended: gone from the task folder, or a zombie (a
// group leader that left by pthread_exit stays one until the process ends,
// and ptrace refuses it).
QV_RAW bool ThreadEnded(pid_t tid)
{
    char path[64];
    RawProcPath(path, sizeof(path), g_state.pid, tid, "/stat");
    char text[1024];
    const long n = ReadSmallFile(path, text, sizeof(text) - 1);
    // The open fails with ENOENT once the task folder is gone, and a read that fails after a
    // successful open arrives as length 0. Both mean that the thread has left.
    if (n == -ENOENT || n == -ESRCH || n == 0)
    {
        return true;
    }
    if (n < 0)
    {
        return false;
    }
    text[n] = '\0';
    const char* state = nullptr;
    for (const char* at = text; *at != '\0'; ++at)
    {
        // The name in parentheses may itself contain spaces or a ')', so the last ')' in the line
        // is the one that counts. For "12 (a) b) S 1" the state begins after the second one.
        if (*at == ')')
        {
            state = at + 1;
        }
    }
    if (state == nullptr || state[0] != ' ')
    {
        return false;
    }
    return state[1] == 'Z' || state[1] == 'X' || state[1] == 'x';
}

enum class Pass
{
    Done,      // no thread it had not seen
    FoundNew,  // stopped threads it had not seen
    Full,      // the list ran out of room
    Failed,
};

// One pass over the task folder: stops every thread not yet in the list.
QV_RAW Pass StopThreadsPass(long dir)
{
    // The descriptor is reused for each pass, so it is rewound first; without this a second pass
    // would start at the end of the folder and report that nothing new exists.
    Sys(SYS_lseek, dir, 0, SEEK_SET);
    Pass result = Pass::Done;
    for (;;)
    {
        const long n =
            SysRetry(SYS_getdents64, dir, reinterpret_cast<long>(g_state.lineBuffer), sizeof(g_state.lineBuffer));
        if (n <= 0)
        {
            return result;
        }
        for (long at = 0; at < n;)
        {
            const auto* entry = reinterpret_cast<const struct dirent64*>(g_state.lineBuffer + at);
            at += entry->d_reclen;
            pid_t tid = 0;
            const char* name = entry->d_name;
            if (*name < '0' || *name > '9')
            {
                continue;
            }
            for (; *name >= '0' && *name <= '9'; ++name)
            {
                tid = tid * 10 + (*name - '0');
            }
            // Covers the dumping thread as well as those stopped in earlier passes. The tracer
            // needs no exception, because it was cloned without CLONE_THREAD and so has no entry
            // in this process's task folder.
            if (KnownThread(tid))
            {
                continue;
            }
            if (g_state.threadCount == g_state.threadCapacity)
            {
                return Pass::Full;
            }
            // PTRACE_ATTACH only requests the stop. The wait4 below is what ensures that the
            // thread has really stopped before its registers are read, and __WALL is needed
            // because a thread is not a child that reports with SIGCHLD.
            const long attached = Sys(SYS_ptrace, PTRACE_ATTACH, tid, 0, 0);
            if (attached < 0)
            {
                if (attached == -ESRCH || (attached == -EPERM && ThreadEnded(tid)))
                {
                    continue;  // it ended meanwhile, or had before
                }
                Fail(CoreDumpStage::StopThreads, attached);
                return Pass::Failed;
            }
            // Entered into the list before the wait, so that a failure or fatal signal from here
            // on still finds the thread in ResumeThreads and detaches it.
            ThreadState& thread = g_state.threads[g_state.threadCount++];
            thread.tid = tid;
            thread.attached = true;
            int status = 0;
            const long waited = SysRetry(SYS_wait4, tid, reinterpret_cast<long>(&status), __WALL, 0);
            if (waited < 0)
            {
                Fail(CoreDumpStage::StopThreads, waited);
                return Pass::Failed;
            }
            if (!WIFSTOPPED(status))
            {
                // It exited before it stopped: nothing of it is left to show.
                --g_state.threadCount;
                continue;
            }
            Progress();
            result = Pass::FoundNew;
        }
    }
}

// Stops every thread of the process but the dumping one; passes repeat until
// one finds no thread it had not seen, so threads started meanwhile are
// caught as well. A list that runs full is given up: every thread runs on
// and the scan starts over with more room.
QV_RAW bool StopThreads()
{
    char path[64];
    RawProcPath(path, sizeof(path), g_state.pid, 0, "/task");
    const long dir = SysRetry(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
    {
        Fail(CoreDumpStage::StopThreads, dir);
        return false;
    }
    std::size_t capacity = 0;
    for (;;)
    {
        struct stat folder
        {
        };
        const std::size_t links =
            Sys(SYS_fstat, dir, reinterpret_cast<long>(&folder)) == 0 ? static_cast<std::size_t>(folder.st_nlink) : 0;
        // The link count of the task folder serves as an estimate of the thread count. With 12
        // links the first list has room for 112 threads; if that runs full and the links are
        // unchanged, the next has 112 + 100 = 212. Growing by at least kSpareThreads each time
        // makes the retries progress.
        const std::size_t fromLinks = links + kSpareThreads;
        capacity = capacity + kSpareThreads > fromLinks ? capacity + kSpareThreads : fromLinks;
        if (!MapThreadList(capacity))
        {
            Sys(SYS_close, dir);
            return false;
        }
        Pass pass = Pass::FoundNew;
        while (pass == Pass::FoundNew)
        {
            pass = StopThreadsPass(dir);
        }
        if (pass != Pass::Full)
        {
            Sys(SYS_close, dir);
            return pass == Pass::Done;
        }
        // Detaching must happen before the loop maps a new list, since MapThreadList discards the
        // entries. The threads run on briefly and are stopped again by the following passes.
        ResumeThreads();
    }
}

// Fills regs and fpregs of each listed thread, then builds the user area note. The dumping thread
// is taken from what Run saved, because it is not stopped by ptrace and its current registers
// would only show it waiting for the tracer.
QV_RAW bool ReadRegisters()
{
    for (std::size_t i = 0; i < g_state.threadCount; ++i)
    {
        ThreadState& thread = g_state.threads[i];
        if (!thread.attached)
        {
            thread.regs = g_state.crashRegs;
            if (g_state.haveCrashFpRegs)
            {
                thread.fpregs = g_state.crashFpRegs;
            }
            continue;
        }
        long result = Sys(SYS_ptrace, PTRACE_GETREGS, thread.tid, 0, reinterpret_cast<long>(&thread.regs));
        if (result >= 0)
        {
            result = Sys(SYS_ptrace, PTRACE_GETFPREGS, thread.tid, 0, reinterpret_cast<long>(&thread.fpregs));
        }
        if (result < 0)
        {
            Fail(CoreDumpStage::ReadRegisters, result);
            return false;
        }
    }
    // The user area of the first stopped thread; the dumping thread's
    // registers alone when no other thread exists.
    Zero(g_state.userArea, sizeof(g_state.userArea));
    for (std::size_t i = 0; i < g_state.threadCount; ++i)
    {
        if (!g_state.threads[i].attached)
        {
            continue;
        }
        for (std::size_t offset = 0; offset + 8 <= kUserAreaSize; offset += 8)
        {
            long word = 0;
            // The raw system call stores the word through the data pointer and returns only a
            // status, unlike the C library's ptrace, which returns the word. A place that cannot
            // be read stays zero from the Zero call above.
            if (Sys(SYS_ptrace, PTRACE_PEEKUSER, g_state.threads[i].tid, static_cast<long>(offset),
                    reinterpret_cast<long>(&word)) >= 0)
            {
                Copy(g_state.userArea + offset, &word, 8);
            }
        }
        // The registers lie at the start of the user area, so the set already fetched with
        // PTRACE_GETREGS is laid over the first 216 bytes.
        Copy(g_state.userArea, &g_state.threads[i].regs, kRegsSize);
        return true;
    }
    Copy(g_state.userArea, &g_state.crashRegs, kRegsSize);
    return true;
}

// --- process information

QV_RAW const char* SkipFields(const char* at, int count)
{
    // Skips count blank-separated fields and the blanks after them, leaving at on the next field
    // or on the final NUL. From " S 1 100" a count of 1 arrives at "1 100". Running past the last
    // field is harmless, because both loops stop at the NUL.
    while (count > 0 && *at != '\0')
    {
        while (*at == ' ')
        {
            ++at;
        }
        while (*at != ' ' && *at != '\0')
        {
            ++at;
        }
        --count;
    }
    while (*at == ' ')
    {
        ++at;
    }
    return at;
}

QV_RAW std::int64_t ParseSigned(const char* at)
{
    bool negative = false;
    if (*at == '-')
    {
        negative = true;
        ++at;
    }
    std::int64_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
    {
        value = value * 10 + (*at - '0');
    }
    return negative ? -value : value;
}

// Fields 4 to 6 and 14 to 17 and 31 of a stat line (1-based, as proc(5)).
struct StatFields
{
    std::int64_t ppid, pgrp, session;
    std::int64_t times[4];
    std::uint64_t pending;
};

// Returns false, with fields untouched, when the file cannot be read or has no name in it. Both
// callers pass a zeroed structure and ignore the result, so a thread that has gone gets zeros in
// its note.
QV_RAW bool ReadStat(pid_t tid, StatFields* fields)
{
    char path[64];
    RawProcPath(path, sizeof(path), g_state.pid, tid, "/stat");
    char text[1024];
    const long n = ReadSmallFile(path, text, sizeof(text) - 1);
    if (n <= 0)
    {
        return false;
    }
    text[n] = '\0';
    const char* afterName = nullptr;
    for (const char* at = text; *at != '\0'; ++at)
    {
        if (*at == ')')
        {
            afterName = at + 1;
        }
    }
    if (afterName == nullptr)
    {
        return false;
    }
    // afterName points before field 3.
    const char* field4 = SkipFields(afterName, 1);
    fields->ppid = ParseSigned(field4);
    fields->pgrp = ParseSigned(SkipFields(field4, 1));
    fields->session = ParseSigned(SkipFields(field4, 2));
    // Fields are counted from field 4: ten further on is 14, where the four times begin, and 27
    // further on is 31. An index changed here has to be counted from field 4, not from the start
    // of the line.
    const char* field14 = SkipFields(field4, 10);
    for (int i = 0; i < 4; ++i)
    {
        fields->times[i] = ParseSigned(SkipFields(field14, i));
    }
    fields->pending = static_cast<std::uint64_t>(ParseSigned(SkipFields(field4, 27)));
    return true;
}

template <class T>
QV_RAW void Put(unsigned char* to, std::size_t offset, T value)
{
    Copy(to + offset, &value, sizeof(T));
}

// Fills the one process-wide note at fixed byte offsets, mostly from /proc. It runs in the tracer,
// which is a process of its own, so the process's identity is taken from g_state and the stat line
// and not from calls about the caller.
QV_RAW void FillPrPsInfo()
{
    unsigned char* info = g_state.prpsinfo;
    Zero(info, kPrPsInfoSize);
    StatFields stat{};
    ReadStat(0, &stat);
    long nice = Sys(SYS_getpriority, PRIO_PROCESS, 0);
    info[1] = 'R';
    info[3] = static_cast<unsigned char>(nice < 0 ? 255 : nice);
    Put<std::uint32_t>(info, 16, static_cast<std::uint32_t>(Sys(SYS_geteuid)));
    Put<std::uint32_t>(info, 20, static_cast<std::uint32_t>(Sys(SYS_getegid)));
    Put<std::int32_t>(info, 24, g_state.dumpingTid);
    Put<std::int32_t>(info, 28, static_cast<std::int32_t>(stat.ppid));
    Put<std::int32_t>(info, 32, static_cast<std::int32_t>(stat.pgrp));
    Put<std::int32_t>(info, 36, static_cast<std::int32_t>(stat.session));

    char path[64];
    RawProcPath(path, sizeof(path), g_state.pid, 0, "/exe");
    char exe[4096];
    const long n =
        Sys(SYS_readlinkat, AT_FDCWD, reinterpret_cast<long>(path), reinterpret_cast<long>(exe), sizeof(exe) - 1);
    if (n > 0)
    {
        exe[n] = '\0';
        const char* base = exe;
        for (const char* at = exe; *at != '\0'; ++at)
        {
            if (*at == '/')
            {
                base = at + 1;
            }
        }
        std::size_t length = Length(base);
        // The field holds 16 bytes and gets no terminator when the base name has 16 characters or
        // more; a shorter name is ended by the zeros already there.
        Copy(info + 40, base, length < 16 ? length : 16);
    }
    RawProcPath(path, sizeof(path), g_state.pid, 0, "/cmdline");
    char args[80];
    const long argsLength = ReadSmallFile(path, args, sizeof(args));
    for (long i = 0; i < argsLength; ++i)
    {
        // The arguments are separated by NULs in cmdline, which would hide everything behind the
        // first one. The 8 bytes "prog", NUL, "-v", NUL become "prog -v " and the check below
        // turns the last blank back into a NUL. A text that fills all 80 bytes is left without
        // one.
        info[56 + i] = args[i] == '\0' ? ' ' : static_cast<unsigned char>(args[i]);
    }
    if (argsLength > 0 && argsLength < 80 && info[56 + argsLength - 1] == ' ')
    {
        info[56 + argsLength - 1] = '\0';
    }
}

// Every thread's note carries the signal, as the kernel's own cores do;
// debuggers take it from whichever note they read last.
QV_RAW void FillPrStatus(unsigned char* status, const ThreadState& thread)
{
    Zero(status, kPrStatusSize);
    StatFields stat{};
    ReadStat(thread.tid, &stat);
    Put<std::int32_t>(status, 0, g_state.signalNumber);
    Put<std::int16_t>(status, 12, static_cast<std::int16_t>(g_state.signalNumber));
    Put<std::uint64_t>(status, 16, stat.pending);
    Put<std::int32_t>(status, 32, thread.tid);
    Put<std::int32_t>(status, 36, static_cast<std::int32_t>(stat.ppid));
    Put<std::int32_t>(status, 40, static_cast<std::int32_t>(stat.pgrp));
    Put<std::int32_t>(status, 44, static_cast<std::int32_t>(stat.session));
    const std::uint64_t ticks = g_state.clockTicks;
    for (int i = 0; i < 4; ++i)
    {
        const std::uint64_t value = static_cast<std::uint64_t>(stat.times[i]);
        // Splits clock ticks into seconds and microseconds. With 100 ticks a second, 250 ticks
        // give 2 s and 50 * 1000000 / 100 = 500000 us. ReadAuxv must have run before, because it
        // makes clockTicks nonzero.
        Put<std::int64_t>(status, 48 + 16 * i, static_cast<std::int64_t>(value / ticks));
        Put<std::int64_t>(status, 56 + 16 * i, static_cast<std::int64_t>((value % ticks) * 1000000 / ticks));
    }
    // The register block fills bytes 112 to 327, and the value at 328 tells readers that a
    // floating-point note goes with this one; WriteImage writes that NT_PRFPREG note directly
    // after it.
    Copy(status + 112, &thread.regs, kRegsSize);
    Put<std::int32_t>(status, 328, 1);
}

QV_RAW void ReadAuxv()
{
    char path[64];
    RawProcPath(path, sizeof(path), g_state.pid, 0, "/auxv");
    const long n = ReadSmallFile(path, g_state.auxv, sizeof(g_state.auxv));
    // The size is rebuilt from the whole 16-byte pairs that were parsed, up to and including the
    // AT_NULL pair, so trailing bytes do not get into the NT_AUXV note. If the file cannot be read
    // it stays 0 and that note is left out.
    g_state.auxvSize = 0;
    g_state.clockTicks = 100;
    for (long at = 0; at + 16 <= n; at += 16)
    {
        std::uint64_t type = 0;
        std::uint64_t value = 0;
        Copy(&type, g_state.auxv + at, 8);
        Copy(&value, g_state.auxv + at + 8, 8);
        g_state.auxvSize = static_cast<std::size_t>(at + 16);
        if (type == AT_CLKTCK && value != 0)
        {
            g_state.clockTicks = value;
        }
        if (type == AT_NULL)
        {
            break;
        }
    }
}

// Gives 0 both for a missing type and for one whose value is 0; callers treat the two alike.
// ReadAuxv must have filled the vector first.
QV_RAW std::uint64_t AuxvValue(std::uint64_t wanted)
{
    for (std::size_t at = 0; at + 16 <= g_state.auxvSize; at += 16)
    {
        std::uint64_t type = 0;
        std::uint64_t value = 0;
        Copy(&type, g_state.auxv + at, 8);
        Copy(&value, g_state.auxv + at + 8, 8);
        if (type == wanted)
        {
            return value;
        }
    }
    return 0;
}

// --- memory map

QV_RAW std::uint64_t ParseHex(const char*& at)
{
    std::uint64_t value = 0;
    for (;; ++at)
    {
        const char c = *at;
        if (c >= '0' && c <= '9')
        {
            value = value * 16 + static_cast<std::uint64_t>(c - '0');
        }
        else if (c >= 'a' && c <= 'f')
        {
            value = value * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
        }
        else
        {
            return value;
        }
    }
}

struct MapEntry
{
    bool open;
    std::uint64_t start, end, offset;
    std::uint32_t flags;
    bool writable, device, noPath, bracketPath, anonymous, dontDump;
};

// Turns a completed entry into a segment. Entries that are not open, not readable, of a device or
// of no length are passed over; reading device memory could have side effects. Called when the
// next mapping's line arrives and once more at the end of the file.
QV_RAW void FinishEntry(const MapEntry& entry)
{
    if (!entry.open || (entry.flags & PF_R) == 0 || entry.device || entry.end <= entry.start)
    {
        return;
    }
    if (g_state.segmentCount == kMaxSegments)
    {
        return;
    }
    Segment& segment = g_state.segments[g_state.segmentCount++];
    segment.start = entry.start;
    segment.end = entry.end;
    segment.offset = entry.offset;
    segment.flags = entry.flags;
    const bool content = entry.noPath || entry.bracketPath || entry.anonymous || entry.writable;
    // A mapping marked as not to be dumped still gets a segment, but with no bytes in the file, as
    // does one for which none of the content conditions holds.
    segment.fileSize = (!entry.dontDump && content) ? entry.end - entry.start : 0;
}

QV_RAW void ParseMapLine(const char* line, MapEntry& entry)
{
    const char first = line[0];
    // A mapping's own line starts with a lower-case hexadecimal address, while the detail lines
    // below it start with a capital letter, as in "Size:" or "VmFlags:". Since those details
    // follow the line they describe, the earlier entry can be finished only here.
    if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f'))
    {
        FinishEntry(entry);
        entry = MapEntry{};
        entry.open = true;
        const char* at = line;
        entry.start = ParseHex(at);
        ++at;  // '-'
        entry.end = ParseHex(at);
        ++at;
        entry.flags = (at[0] == 'r' ? PF_R : 0) | (at[1] == 'w' ? PF_W : 0) | (at[2] == 'x' ? PF_X : 0);
        entry.writable = at[1] == 'w';
        at = SkipFields(at, 1);
        entry.offset = ParseHex(at);
        at = SkipFields(at, 3);  // offset, device, inode
        entry.noPath = *at == '\0';
        entry.bracketPath = *at == '[';
        entry.device = RawStartsWith(at, "/dev/") && !RawStartsWith(at, "/dev/zero");
        return;
    }
    if (RawStartsWith(line, "Anonymous:"))
    {
        const char* at = SkipFields(line, 1);
        entry.anonymous = ParseSigned(at) != 0;
    }
    else if (RawStartsWith(line, "VmFlags:"))
    {
        for (const char* at = line + 8; *at != '\0'; ++at)
        {
            // Looks for the two-letter flag as a word of its own: in "VmFlags: rd wr dd" the blank
            // before and the blank or end after it must match. Starting behind the colon keeps
            // at[-1] inside the line.
            if (at[0] == 'd' && at[1] == 'd' && at[-1] == ' ' && (at[2] == ' ' || at[2] == '\0'))
            {
                entry.dontDump = true;
            }
        }
    }
}

QV_RAW bool ReadMaps()
{
    char path[64];
    RawProcPath(path, sizeof(path), g_state.pid, 0, "/smaps");
    const long fd = SysRetry(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        Fail(CoreDumpStage::ReadMaps, fd);
        return false;
    }
    g_state.segmentCount = 0;
    MapEntry entry{};
    char* buffer = g_state.lineBuffer;
    // One byte is held back so that a last line without a newline can still be terminated at
    // buffer[used].
    const std::size_t capacity = sizeof(g_state.lineBuffer) - 1;
    std::size_t used = 0;
    for (;;)
    {
        const long n =
            SysRetry(SYS_read, fd, reinterpret_cast<long>(buffer + used), static_cast<long>(capacity - used));
        if (n < 0)
        {
            Sys(SYS_close, fd);
            Fail(CoreDumpStage::ReadMaps, n);
            return false;
        }
        used += static_cast<std::size_t>(n);
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < used; ++i)
        {
            if (buffer[i] == '\n')
            {
                buffer[i] = '\0';
                ParseMapLine(buffer + lineStart, entry);
                lineStart = i + 1;
            }
        }
        if (n == 0)
        {
            if (lineStart < used)
            {
                buffer[used] = '\0';
                ParseMapLine(buffer + lineStart, entry);
            }
            break;
        }
        // Keep the unfinished line; an overlong one is dropped.
        const std::size_t rest = used - lineStart;
        // A full buffer without a newline would leave no room, and a read of 0 bytes would look
        // like the end of the file and cut the list of mappings short. Dropping the content lets
        // reading go on.
        if (rest == capacity)
        {
            used = 0;
            continue;
        }
        for (std::size_t i = 0; i < rest; ++i)
        {
            buffer[i] = buffer[lineStart + i];
        }
        used = rest;
    }
    // The last mapping has no following header line to complete it, so it is added here.
    FinishEntry(entry);
    Sys(SYS_close, fd);
    Progress();
    return true;
}

// The vDSO's program headers other than PT_LOAD, when its image checks out.
QV_RAW void ReadVdsoHeaders()
{
    g_state.vdsoHeaderCount = 0;
    const std::uint64_t base = AuxvValue(AT_SYSINFO_EHDR);
    if (base == 0 || base % 8 != 0)
    {
        return;
    }
    const Segment* mapping = nullptr;
    for (std::size_t i = 0; i < g_state.segmentCount; ++i)
    {
        if (g_state.segments[i].start <= base && base < g_state.segments[i].end)
        {
            mapping = &g_state.segments[i];
        }
    }
    if (mapping == nullptr || base + sizeof(Elf64_Ehdr) > mapping->end)
    {
        return;
    }
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
    if (header->e_ident[EI_MAG0] != ELFMAG0 || header->e_ident[EI_MAG1] != ELFMAG1 ||
        header->e_ident[EI_MAG2] != ELFMAG2 || header->e_ident[EI_MAG3] != ELFMAG3 ||
        header->e_phentsize != sizeof(Elf64_Phdr) || header->e_phnum == 0 ||
        base + header->e_phoff + header->e_phnum * sizeof(Elf64_Phdr) > mapping->end)
    {
        return;
    }
    const auto* headers = reinterpret_cast<const Elf64_Phdr*>(base + header->e_phoff);
    if (headers[0].p_type != PT_LOAD || headers[0].p_vaddr + base - headers[0].p_vaddr != mapping->start)
    {
        return;
    }
    // The distance between the addresses the vDSO was linked for and those it has in memory.
    // Linked at 0 and mapped at 0x7fff0000, a header for 0x3a0 becomes 0x7fff03a0; the range check
    // afterwards drops headers whose data would lie outside the mapping.
    const std::uint64_t bias = base - headers[0].p_vaddr;
    for (std::size_t i = 0; i < header->e_phnum; ++i)
    {
        if (headers[i].p_type == PT_LOAD || g_state.vdsoHeaderCount == 16)
        {
            continue;
        }
        Elf64_Phdr copy = headers[i];
        copy.p_vaddr += bias;
        copy.p_paddr = 0;
        if (copy.p_vaddr < mapping->start || copy.p_vaddr + copy.p_filesz > mapping->end)
        {
            continue;
        }
        g_state.vdsoHeaders[g_state.vdsoHeaderCount++] = copy;
    }
}

// --- output

QV_RAW std::int64_t MonotonicMilliseconds()
{
    timespec now{};
    Sys(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Writes to a descriptor of the output. In the path-less mode the reader
// must take each window of the image within the stall time: a write timeout
// alone starts again with every partial write, so a reader that takes a few
// bytes now and then would keep this copy of the process (its memory, keys
// and all) alive for as long as it likes. A reader that has taken all there
// is waits for the image (a compressor that emits a block at a time), not
// the other way round: its window starts anew.
QV_RAW long WriteOutput(int fd, const void* data, std::size_t size)
{
    // Files, and the pipe to a compressor, take the plain path. The pipe is non-blocking, so its
    // -EAGAIN has to reach Emit, which then drains the other side; retrying here instead could
    // wait for ever.
    if (!g_state.streaming || fd != g_state.fileFd)
    {
        return SysRetry(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
    }
    int unread = -1;
    if (Sys(SYS_ioctl, fd, SIOCOUTQ, reinterpret_cast<long>(&unread)) == 0 && unread == 0)
    {
        g_state.streamWindowTaken = 0;
        g_state.streamDeadline = MonotonicMilliseconds() + CoreDumpWriter::kStallMilliseconds;
    }
    for (;;)
    {
        const std::int64_t left = g_state.streamDeadline - MonotonicMilliseconds();
        if (left <= 0)
        {
            return -ETIMEDOUT;
        }
        // The send timeout is only what is left of the window: 1500 ms become 1 s and 500000 us.
        // It is set anew for each attempt, and left is at least 1 here, which matters because a
        // timeout of zero would mean waiting without limit.
        const timeval wait{left / 1000, (left % 1000) * 1000};
        Sys(SYS_setsockopt, fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<long>(&wait), sizeof(wait));
        const long n = Sys(SYS_write, fd, reinterpret_cast<long>(data), static_cast<long>(size));
        if (n == -EINTR || n == -EAGAIN)
        {
            continue;
        }
        if (n > 0)
        {
            g_state.streamWindowTaken += static_cast<std::uint64_t>(n);
            if (g_state.streamWindowTaken >= CoreDumpWriter::kStreamWindowBytes)
            {
                g_state.streamWindowTaken = 0;
                g_state.streamDeadline = MonotonicMilliseconds() + CoreDumpWriter::kStallMilliseconds;
            }
        }
        return n;
    }
}

// Writes size bytes to the output and applies the length limit there. For compressed dumps the
// limit therefore counts compressed bytes. With a limit of 10000 and 8192 written, a piece of 4096
// is cut to 1808, and the next round sets limitReached and returns true.
QV_RAW bool WriteToFile(const void* data, std::size_t size)
{
    const auto* at = static_cast<const char*>(data);
    while (size > 0)
    {
        const std::uint64_t max = static_cast<std::uint64_t>(g_state.parameters.maxLength);
        std::size_t piece = size;
        if ((g_state.parameters.flags & CoreDumpParameters::kLimited) != 0)
        {
            if (g_state.written >= max)
            {
                g_state.limitReached = true;
                return true;
            }
            if (piece > max - g_state.written)
            {
                piece = static_cast<std::size_t>(max - g_state.written);
            }
        }
        const long n = WriteOutput(g_state.fileFd, at, piece);
        if (n <= 0)
        {
            Fail(CoreDumpStage::WriteFile, n == 0 ? -EIO : n);
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
        g_state.written += static_cast<std::uint64_t>(n);
        Progress();
    }
    return true;
}

// Moves what the compressor has produced into the file; false on failure.
// Output beyond the limit is read and dropped so the compressor never blocks.
QV_RAW bool DrainCompressor(bool* ended)
{
    for (;;)
    {
        const long n = SysRetry(SYS_read, g_state.compressorOut, reinterpret_cast<long>(g_state.io), kIoPiece);
        // Nothing to read at the moment, which ends the call while the pipe is non-blocking.
        // FinishCompressor makes the pipe blocking first, so there the loop goes on to the end of
        // the output.
        if (n == -EAGAIN)
        {
            return true;
        }
        if (n < 0)
        {
            Fail(CoreDumpStage::WriteFile, n);
            return false;
        }
        if (n == 0)
        {
            *ended = true;
            return true;
        }
        if (!g_state.limitReached && !WriteToFile(g_state.io, static_cast<std::size_t>(n)))
        {
            return false;
        }
        Progress();
    }
}

// Writes data of the image (memory of the process or tracer buffers). A
// page that cannot be read is written as zeros.
QV_RAW bool Emit(const void* data, std::size_t size)
{
    const auto* at = static_cast<const char*>(data);
    while (size > 0 && !g_state.limitReached)
    {
        const int target = g_state.compressorIn >= 0 ? g_state.compressorIn : g_state.fileFd;
        std::size_t piece = size;
        if (g_state.compressorIn < 0 && (g_state.parameters.flags & CoreDumpParameters::kLimited) != 0)
        {
            const std::uint64_t max = static_cast<std::uint64_t>(g_state.parameters.maxLength);
            if (g_state.written >= max)
            {
                g_state.limitReached = true;
                return true;
            }
            if (piece > max - g_state.written)
            {
                piece = static_cast<std::size_t>(max - g_state.written);
            }
        }
        // Smaller pieces make Progress move during a large mapping, so that a slow disk is not
        // taken for a stall.
        if (piece > 1024 * 1024)
        {
            piece = 1024 * 1024;
        }
        long n = WriteOutput(target, at, piece);
        if (n == -EFAULT)
        {
            const std::uint64_t address = reinterpret_cast<std::uint64_t>(at);
            // Replaces only the rest of the unreadable page, so that the following bytes keep
            // their file offsets. At address 0x1ff0 with 4096-byte pages that is 16 zeros, after
            // which writing resumes at 0x2000 with the process's memory. The length is also held
            // to the piece and to the size of g_zeroPage.
            std::size_t toPage = static_cast<std::size_t>(g_state.pageSize - address % g_state.pageSize);
            if (toPage > piece)
            {
                toPage = piece;
            }
            if (toPage > sizeof(g_zeroPage))
            {
                toPage = sizeof(g_zeroPage);
            }
            n = WriteOutput(target, g_zeroPage, toPage);
        }
        if (n == -EAGAIN)
        {
            // The compressor's input is full, often because its own output pipe is full as well.
            // Waiting for either side and then draining its output resolves that; waiting for room
            // in the input alone could block both processes. The one-second limit only leads to
            // another attempt.
            pollfd fds[2] = {{g_state.compressorIn, POLLOUT, 0}, {g_state.compressorOut, POLLIN, 0}};
            const long ready = SysRetry(SYS_poll, reinterpret_cast<long>(fds), 2, 1000);
            if (ready < 0)
            {
                Fail(CoreDumpStage::WriteFile, ready);
                return false;
            }
            bool ended = false;
            if (!DrainCompressor(&ended))
            {
                return false;
            }
            if (ended)
            {
                Fail(CoreDumpStage::WriteFile, -EPIPE);
                return false;
            }
            continue;
        }
        if (n <= 0)
        {
            Fail(CoreDumpStage::WriteFile, n == 0 ? -EIO : n);
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
        if (g_state.compressorIn < 0)
        {
            g_state.written += static_cast<std::uint64_t>(n);
        }
        else
        {
            bool ended = false;
            // Drained after successful writes too, so that the compressor's output does not pile
            // up until it blocks.
            if (!DrainCompressor(&ended))
            {
                return false;
            }
        }
        Progress();
    }
    return true;
}

QV_RAW bool FlushStaging()
{
    const std::size_t used = g_state.stagingUsed;
    // Reset before the write, so a failed flush does not leave the same bytes to be sent a second
    // time.
    g_state.stagingUsed = 0;
    return used == 0 || Emit(g_state.staging, used);
}

// Copies data into the staging buffer and flushes only when it is full and more is to come. The
// last part thus stays in the buffer until WriteImage calls FlushStaging.
QV_RAW bool Stage(const void* data, std::size_t size)
{
    const auto* at = static_cast<const unsigned char*>(data);
    while (size > 0)
    {
        if (g_state.stagingUsed == sizeof(g_state.staging) && !FlushStaging())
        {
            return false;
        }
        std::size_t piece = sizeof(g_state.staging) - g_state.stagingUsed;
        if (piece > size)
        {
            piece = size;
        }
        Copy(g_state.staging + g_state.stagingUsed, at, piece);
        g_state.stagingUsed += piece;
        at += piece;
        size -= piece;
    }
    return true;
}

QV_RAW bool StageNote(std::uint32_t type, const void* descriptor, std::size_t size)
{
    // The name length is 5, "CORE" with its NUL, while the name occupies 8 bytes because note
    // fields are padded to multiples of 4. The padding after the descriptor works the same way: 5
    // bytes get 3 more, and 8 get none.
    const std::uint32_t header[3] = {5, static_cast<std::uint32_t>(size), type};
    const char name[8] = {'C', 'O', 'R', 'E', 0, 0, 0, 0};
    static const unsigned char padding[4] = {};
    return Stage(header, sizeof(header)) && Stage(name, sizeof(name)) && Stage(descriptor, size) &&
           Stage(padding, (4 - size % 4) % 4);
}

// Must give exactly what StageNote writes: 12 bytes of header, 8 of name and the descriptor
// rounded up to 4. A 336-byte status takes 356 bytes. A difference between the two would shift the
// segment data away from the offsets in the headers.
constexpr std::size_t NoteSize(std::size_t descriptor)
{
    return 12 + 8 + ((descriptor + 3) & ~std::size_t{3});
}

// Writes the image strictly front to back, since neither a pipe nor a socket can seek: ELF header,
// program headers, notes, zeros up to a page boundary, then segment memory and vDSO data. Sizes
// and offsets are therefore worked out before the first byte goes out, and the later loops must
// write in the same order as the headers were laid out.
QV_RAW bool WriteImage()
{
    // The copied vDSO headers point behind all segment data. When the limit
    // cuts the file before that, readers would reject headers (a PT_NOTE
    // among them) whose data is missing, so they are left out.
    if ((g_state.parameters.flags & CoreDumpParameters::kLimited) != 0 && g_state.compressorIn < 0 &&
        g_state.vdsoHeaderCount > 0)
    {
        std::uint64_t total =
            sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * (g_state.segmentCount + 1 + g_state.vdsoHeaderCount);
        // A generous estimate for notes and padding. A thread's two notes take 356 + 532 = 888
        // bytes, so 1024 a thread is enough, and the 16 KiB cover the process-wide notes.
        total += 2 * g_state.pageSize + 16 * 1024 + g_state.threadCount * 1024 + g_state.auxvSize;
        for (std::size_t i = 0; i < g_state.segmentCount; ++i)
        {
            total += g_state.segments[i].fileSize;
        }
        for (std::size_t i = 0; i < g_state.vdsoHeaderCount; ++i)
        {
            total += g_state.vdsoHeaders[i].p_filesz;
        }
        if (total > static_cast<std::uint64_t>(g_state.parameters.maxLength))
        {
            g_state.vdsoHeaderCount = 0;
        }
    }
    const std::size_t phnum = g_state.segmentCount + g_state.vdsoHeaderCount + 1;
    std::size_t notesSize = NoteSize(kPrPsInfoSize) + NoteSize(kUserAreaSize) +
                            g_state.threadCount * (NoteSize(kPrStatusSize) + NoteSize(kFpRegsSize));
    if (g_state.auxvSize > 0)
    {
        notesSize += NoteSize(g_state.auxvSize);
    }
    const std::uint64_t headersEnd = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) * phnum;
    const std::uint64_t page = g_state.pageSize;
    // Rounds up to the next page boundary. With 40 program headers the headers end at 64 + 40 * 56
    // = 2304; notes of 3220 bytes bring that to 5524, so with 4096-byte pages the data starts at
    // 8192.
    const std::uint64_t dataStart = (headersEnd + notesSize + page - 1) / page * page;

    Elf64_Ehdr header{};
    header.e_ident[EI_MAG0] = ELFMAG0;
    header.e_ident[EI_MAG1] = ELFMAG1;
    header.e_ident[EI_MAG2] = ELFMAG2;
    header.e_ident[EI_MAG3] = ELFMAG3;
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_CORE;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<Elf64_Half>(phnum > 0xffff ? 0xffff : phnum);
    header.e_shentsize = sizeof(Elf64_Shdr);
    if (!Stage(&header, sizeof(header)))
    {
        return false;
    }
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = headersEnd;
    note.p_filesz = notesSize;
    if (!Stage(&note, sizeof(note)))
    {
        return false;
    }
    std::uint64_t offset = dataStart;
    for (std::size_t i = 0; i < g_state.segmentCount; ++i)
    {
        const Segment& segment = g_state.segments[i];
        Elf64_Phdr load{};
        load.p_type = PT_LOAD;
        load.p_flags = segment.flags;
        load.p_offset = offset;
        load.p_vaddr = segment.start;
        load.p_filesz = segment.fileSize;
        load.p_memsz = segment.end - segment.start;
        load.p_align = page;
        // Offsets advance by the bytes actually stored, so a segment without content shares its
        // offset with the one after it. The running offset then carries on into the vDSO headers.
        offset += segment.fileSize;
        if (!Stage(&load, sizeof(load)))
        {
            return false;
        }
    }
    for (std::size_t i = 0; i < g_state.vdsoHeaderCount; ++i)
    {
        Elf64_Phdr copy = g_state.vdsoHeaders[i];
        copy.p_offset = offset;
        offset += copy.p_filesz;
        if (!Stage(&copy, sizeof(copy)))
        {
            return false;
        }
    }

    // Static to spare the tracer's fixed stack, and refilled for each thread. StageNote copies it
    // before the next FillPrStatus overwrites it.
    static unsigned char status[kPrStatusSize];
    if (!StageNote(NT_PRPSINFO, g_state.prpsinfo, kPrPsInfoSize) ||
        !StageNote(NT_TASKSTRUCT, g_state.userArea, kUserAreaSize) ||
        (g_state.auxvSize > 0 && !StageNote(NT_AUXV, g_state.auxv, g_state.auxvSize)))
    {
        return false;
    }
    // The dumping thread first, so debuggers show it as the current one.
    FillPrStatus(status, g_state.threads[0]);
    if (!StageNote(NT_PRSTATUS, status, kPrStatusSize) ||
        !StageNote(NT_PRFPREG, &g_state.threads[0].fpregs, kFpRegsSize))
    {
        return false;
    }
    for (std::size_t i = g_state.threadCount; i-- > 1;)
    {
        FillPrStatus(status, g_state.threads[i]);
        if (!StageNote(NT_PRSTATUS, status, kPrStatusSize) ||
            !StageNote(NT_PRFPREG, &g_state.threads[i].fpregs, kFpRegsSize))
        {
            return false;
        }
    }
    for (std::uint64_t at = headersEnd + notesSize; at < dataStart;)
    {
        const std::uint64_t piece = dataStart - at < sizeof(g_zeroPage) ? dataStart - at : sizeof(g_zeroPage);
        if (!Stage(g_zeroPage, piece))
        {
            return false;
        }
        at += piece;
    }
    // Segment data goes out through Emit without the staging buffer, so what is still staged has
    // to be written first or the headers would land behind the memory they describe.
    if (!FlushStaging())
    {
        return false;
    }
    for (std::size_t i = 0; i < g_state.segmentCount && !g_state.limitReached; ++i)
    {
        const Segment& segment = g_state.segments[i];
        if (segment.fileSize > 0 &&
            !Emit(reinterpret_cast<const void*>(segment.start), static_cast<std::size_t>(segment.fileSize)))
        {
            return false;
        }
    }
    for (std::size_t i = 0; i < g_state.vdsoHeaderCount && !g_state.limitReached; ++i)
    {
        const Elf64_Phdr& copy = g_state.vdsoHeaders[i];
        if (!Emit(reinterpret_cast<const void*>(copy.p_vaddr), static_cast<std::size_t>(copy.p_filesz)))
        {
            return false;
        }
    }
    return true;
}

// --- compressor

struct ChildArguments
{
    int input;
    int output;
    int report;
    long maxDescriptor;
    const CoreCompressor* table;
};
// Handed over in static memory, which the child sees because it is cloned with CLONE_VM.
// StartCompressor leaves it alone until the child has replaced itself or exited.
ChildArguments g_child;

// Runs on the shared memory but with its own descriptor table, as CLONE_FILES is not set. It
// connects the pipes to 0 and 1, closes the rest and tries the table's programs in order. The
// index goes to the report pipe before each attempt, so the last one the tracer reads belongs to
// the program that started.
QV_RAW int CompressorChild(void*)
{
    // Out of the way of 0, 1 and 2 first, in case a pipe end landed there.
    const long input = Sys(SYS_fcntl, g_child.input, F_DUPFD, 10);
    const long output = Sys(SYS_fcntl, g_child.output, F_DUPFD, 10);
    if (input < 0 || output < 0 || Sys(SYS_dup2, input, 0) < 0 || Sys(SYS_dup2, output, 1) < 0)
    {
        Sys(SYS_exit, 0);
    }
    const long null = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR);
    if (null >= 0 && null != 2)
    {
        Sys(SYS_dup2, null, 2);
    }
    // This also closes the child's copies of the tracer's pipe ends. If it kept the writing end of
    // its own input, the compressor would never see the end of the data and FinishCompressor would
    // wait in vain.
    for (long fd = 3; fd < g_child.maxDescriptor; ++fd)
    {
        if (fd != g_child.report)
        {
            Sys(SYS_close, fd);
        }
    }
    static char* const environment[] = {nullptr};
    for (const CoreCompressor* entry = g_child.table; entry->program != nullptr; ++entry)
    {
        const long index = entry - g_child.table;
        if (entry->program[0] == '\0')
        {
            SysRetry(SYS_write, g_child.report, reinterpret_cast<long>(&index), sizeof(index));
            break;
        }
        bool absolute = entry->program[0] == '/';
        if (!absolute)
        {
            continue;  // never searched along an untrusted PATH
        }
        SysRetry(SYS_write, g_child.report, reinterpret_cast<long>(&index), sizeof(index));
        char* const argv[] = {const_cast<char*>(entry->argument), nullptr};
        // Returns only on failure, and then the loop goes on to the next entry. On success the
        // report pipe closes by O_CLOEXEC, which tells the tracer that the choice is final, while
        // 0 and 1 stay open because dup2 does not carry that flag over.
        Sys(SYS_execve, reinterpret_cast<long>(entry->program), reinterpret_cast<long>(argv),
            reinterpret_cast<long>(environment));
    }
    Sys(SYS_exit, 0);
    return 0;
}

QV_RAW void CloseFd(int& fd)
{
    if (fd >= 0)
    {
        Sys(SYS_close, fd);
        fd = -1;
    }
}

// Starts the first compressor of the table that runs; returns its table
// entry, or the uncompressed entry.
QV_RAW const CoreCompressor* StartCompressor(long maxDescriptor)
{
    const CoreCompressor* table = g_state.parameters.compressors;
    const CoreCompressor* plain = table;
    while (plain->program != nullptr && plain->program[0] != '\0')
    {
        ++plain;
    }
    int in[2];
    int out[2];
    int report[2];
    if (Sys(SYS_pipe2, reinterpret_cast<long>(in), O_CLOEXEC) < 0)
    {
        // Trouble with starting a compressor is not a failure of the dump: this and the later
        // exits return the uncompressed entry, and the image is written plainly.
        return plain;
    }
    if (Sys(SYS_pipe2, reinterpret_cast<long>(out), O_CLOEXEC) < 0)
    {
        Sys(SYS_close, in[0]);
        Sys(SYS_close, in[1]);
        return plain;
    }
    if (Sys(SYS_pipe2, reinterpret_cast<long>(report), O_CLOEXEC) < 0)
    {
        Sys(SYS_close, in[0]);
        Sys(SYS_close, in[1]);
        Sys(SYS_close, out[0]);
        Sys(SYS_close, out[1]);
        return plain;
    }
    g_child = ChildArguments{in[0], out[1], report[1], maxDescriptor, table};
    // The stack grows downwards, so its end is passed. SIGCHLD is the child's exit signal, and
    // without CLONE_FILES the closing of descriptors in the child leaves those of the process
    // alone.
    const int child =
        ::clone(&CompressorChild, g_childStack + kChildStackSize, CLONE_VM | CLONE_UNTRACED | SIGCHLD, nullptr);
    Sys(SYS_close, in[0]);
    Sys(SYS_close, out[1]);
    // The tracer must give up its own writing end, or the read loop below would never come to the
    // end of the pipe.
    Sys(SYS_close, report[1]);
    if (child < 0)
    {
        Sys(SYS_close, in[1]);
        Sys(SYS_close, out[0]);
        Sys(SYS_close, report[0]);
        return plain;
    }
    long last = -1;
    for (;;)
    {
        long index = -1;
        const long n = SysRetry(SYS_read, report[0], reinterpret_cast<long>(&index), sizeof(index));
        if (n != sizeof(index))
        {
            break;
        }
        last = index;
    }
    Sys(SYS_close, report[0]);
    const CoreCompressor* selected = last >= 0 ? table + last : plain;
    if (selected->program == nullptr || selected->program[0] == '\0')
    {
        Sys(SYS_close, in[1]);
        Sys(SYS_close, out[0]);
        int status = 0;
        SysRetry(SYS_wait4, child, reinterpret_cast<long>(&status), __WALL, 0);
        return plain;
    }
    g_state.compressorIn = in[1];
    g_state.compressorOut = out[0];
    g_state.compressorPid = child;
    // Only the tracer's ends become non-blocking. The child's ends are separate open files, so the
    // compressor reads and writes as it normally would.
    Sys(SYS_fcntl, in[1], F_SETFL, O_NONBLOCK);
    Sys(SYS_fcntl, out[0], F_SETFL, O_NONBLOCK);
    return selected;
}

// The order matters: closing the input lets the compressor finish, then its remaining output is
// read, and only then is it waited for. Waiting first could block for ever on a full output pipe.
// Once done, the descriptors are -1 and the pid is 0, so a further call does nothing and returns
// true.
QV_RAW bool FinishCompressor()
{
    bool ok = true;
    CloseFd(g_state.compressorIn);
    if (g_state.compressorOut >= 0)
    {
        Sys(SYS_fcntl, g_state.compressorOut, F_SETFL, 0);
        bool ended = false;
        while (ok && !ended)
        {
            ok = DrainCompressor(&ended);
        }
        CloseFd(g_state.compressorOut);
    }
    if (g_state.compressorPid > 0)
    {
        int status = 0;
        SysRetry(SYS_wait4, g_state.compressorPid, reinterpret_cast<long>(&status), __WALL, 0);
        g_state.compressorPid = 0;
        // A compressor that exits with an error or dies by a signal makes the dump fail even if
        // its output was read to the end, since the file may then be incomplete.
        if (ok && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        {
            Fail(CoreDumpStage::WriteFile, -ECHILD);
            ok = false;
        }
    }
    return ok;
}

// Needs the compressor to be selected already, because its suffix is part of the file name. O_EXCL
// and O_NOFOLLOW refuse a name that exists, link or not, and mode 0600 keeps the memory contents
// readable by the owner only.
QV_RAW bool OpenOutput(const CoreCompressor* selected)
{
    char* path = g_state.outputPath;
    char* end = path + sizeof(g_state.outputPath);
    char* at = Append(path, end, g_state.path);
    Append(at, end, selected->suffix != nullptr ? selected->suffix : "");
    const long flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_TRUNC;
    long fd = SysRetry(SYS_openat, g_state.folderFd, reinterpret_cast<long>(path), flags | O_LARGEFILE, 0600);
    if (fd == -EINVAL)
    {
        fd = SysRetry(SYS_openat, g_state.folderFd, reinterpret_cast<long>(path), flags, 0600);
    }
    if (fd < 0)
    {
        Fail(CoreDumpStage::OpenFile, fd);
        return false;
    }
    g_state.fileFd = static_cast<int>(fd);
    struct stat created
    {
    };
    // Device and inode identify the file itself, so that a later removal can tell whether the name
    // still refers to it.
    if (Sys(SYS_fstat, fd, reinterpret_cast<long>(&created)) == 0)
    {
        g_state.outputDevice = created.st_dev;
        g_state.outputInode = created.st_ino;
        g_state.outputCreated.store(true);
    }
    return true;
}

// Returns from the tracer's signal handler. Never used (the handler ends
// the tracer), but the kernel builds no signal frame without it.
extern "C" void QvCoreDumpSignalReturn();
asm(".pushsection .text\n"
    ".globl QvCoreDumpSignalReturn\n"
    ".hidden QvCoreDumpSignalReturn\n"
    ".type QvCoreDumpSignalReturn, @function\n"
    "QvCoreDumpSignalReturn:\n"
    "    mov $15, %eax\n"  // rt_sigreturn
    "    syscall\n"
    "    hlt\n"
    ".size QvCoreDumpSignalReturn, .-QvCoreDumpSignalReturn\n"
    ".popsection\n");

// The kernel's form of struct sigaction on x86-64.
struct KernelSigaction
{
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
constexpr unsigned long kSaRestorer = 0x04000000;
constexpr int kTracerFatalSignals[] = {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGXCPU, SIGXFSZ};

QV_RAW void SetSignalAction(int signalNumber, void (*handler)(int), unsigned long flags)
{
    const KernelSigaction action{handler, flags | kSaRestorer, &QvCoreDumpSignalReturn, ~std::uint64_t{0}};
    // The size given is that of the mask alone, as the kernel interface expects. The full mask
    // blocks other signals during the handler. The tracer was cloned without CLONE_SIGHAND, so the
    // process's own handlers are unaffected.
    Sys(SYS_rt_sigaction, signalNumber, reinterpret_cast<long>(&action), 0, sizeof(action.mask));
}

// A fault of the tracer itself must not leave the process stopped: after an
// abort the process is beyond saving and its threads are killed, after any
// other fault they run on. What the tracer opened is closed, because the
// descriptor table is the process's own.
QV_RAW void TracerFatalSignal(int signalNumber)
{
    const pid_t compressor = g_state.compressorPid;
    if (compressor > 0)
    {
        Sys(SYS_kill, compressor, SIGKILL);
    }
    CloseFd(g_state.compressorIn);
    CloseFd(g_state.compressorOut);
    CloseFd(g_state.fileFd);
    if (signalNumber == SIGABRT)
    {
        for (std::size_t i = g_state.threadCount; i-- > 0;)
        {
            if (g_state.threads[i].attached)
            {
                Sys(SYS_ptrace, PTRACE_KILL, g_state.threads[i].tid, 0, 0);
            }
        }
    }
    else
    {
        ResumeThreads();
    }
    Sys(SYS_exit, signalNumber == SIGABRT ? kTracerExitAborted : kTracerExitCrashed);
}

QV_RAW void InstallTracerSignalHandler()
{
    // A separate stack lets the handler run even when the fault was an overflow of the tracer's
    // own stack.
    const stack_t alternate{g_tracerAltStack, 0, kTracerAltStackSize};
    Sys(SYS_sigaltstack, reinterpret_cast<long>(&alternate), 0);
    for (const int signalNumber : kTracerFatalSignals)
    {
        SetSignalAction(signalNumber, &TracerFatalSignal, SA_ONSTACK);
    }
}

QV_RAW long MaxDescriptor()
{
    rlimit files{};
    // Gives the upper end for the loops that close descriptors. A limit of 1024 is used as it is;
    // one of 65536 or more is replaced by 8192, so that the loops do not make millions of calls.
    return Sys(SYS_getrlimit, RLIMIT_NOFILE, reinterpret_cast<long>(&files)) == 0 && files.rlim_cur < 65536
               ? static_cast<long>(files.rlim_cur)
               : 8192;
}

QV_RAW const CoreCompressor* SelectCompressor(long maxDescriptor)
{
    return g_state.parameters.compressors != nullptr ? StartCompressor(maxDescriptor) : kCoreUncompressed;
}

// Writes the image into g_state.fileFd, through the compressor when one runs.
QV_RAW bool WriteThroughCompressor()
{
    bool ok = WriteImage();
    // Called even after WriteImage failed, because the compressor has to be closed down and reaped
    // in either case. Closing the output afterwards gives a reader of the stream its end of file.
    if (!FinishCompressor())
    {
        ok = false;
    }
    CloseFd(g_state.fileFd);
    return ok;
}

// Hands descriptor and the selected compressor's table index over socket.
QV_RAW bool SendDescriptor(int socket, int descriptor, long index)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The index doubles as the ordinary data that has to go along, since a stream socket delivers
    // a descriptor only together with at least one byte.
    iovec data{&index, sizeof(index)};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    Copy(CMSG_DATA(header), &descriptor, sizeof(int));
    return SysRetry(SYS_sendmsg, socket, reinterpret_cast<long>(&message), MSG_NOSIGNAL) ==
           static_cast<long>(sizeof(index));
}

// Path-less mode, in a forked copy of the stopped process: its memory stays
// as it was at the fork while the process runs on. It streams the image
// into a socket pair whose reading end goes to the caller.
[[noreturn]] QV_RAW void StreamWriter(long maxDescriptor)
{
    for (const int signalNumber : kTracerFatalSignals)
    {
        // The inherited handler acts on the threads that the tracer had stopped, which is not this
        // copy's business, so the default actions are restored.
        SetSignalAction(signalNumber, SIG_DFL, 0);
    }
    // A reader that stops reading ends the stream, not this process.
    SetSignalAction(SIGPIPE, SIG_IGN, 0);
    // Nothing of the process's own descriptors stays open here.
    for (long fd = 0; fd < maxDescriptor; ++fd)
    {
        if (fd != g_state.controlSocket)
        {
            Sys(SYS_close, fd);
        }
    }
    int pair[2];
    const long made = Sys(SYS_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reinterpret_cast<long>(pair));
    if (made < 0)
    {
        Sys(SYS_exit, 1);
    }
    const CoreCompressor* selected = SelectCompressor(maxDescriptor);
    const long index =
        selected - (g_state.parameters.compressors != nullptr ? g_state.parameters.compressors : kCoreUncompressed);
    // The reading end is sent before the image is written: a socket holds only a limited amount,
    // so the caller must be able to read while this process writes. Its own copy is closed next,
    // so that a reader that goes away causes a write error.
    const bool sent = SendDescriptor(g_state.controlSocket, pair[0], index);
    Sys(SYS_close, pair[0]);
    CloseFd(g_state.controlSocket);
    g_state.fileFd = pair[1];
    // A reader that takes the image slowly or not at all must not keep this
    // copy of the process alive for ever.
    g_state.streaming = true;
    g_state.streamWindowTaken = 0;
    g_state.streamDeadline = MonotonicMilliseconds() + CoreDumpWriter::kStallMilliseconds;
    // From the fork on g_state is a private copy, so a failure recorded here does not reach Run.
    // The reader notices it only as an image that ends early.
    const bool ok = sent && WriteThroughCompressor();
    Sys(SYS_exit_group, ok ? 0 : 1);
    __builtin_unreachable();
}

QV_RAW void RunWhileStopped()
{
    if (g_state.whileStopped != nullptr)
    {
        g_state.whileStopped();
    }
}

// The order is fixed: threads are stopped before anything is read, and the auxiliary vector and
// memory map come before the vDSO headers that depend on them. Whatever fails, control reaches the
// end, where descriptors are closed and the threads resumed before the list is released. The reset
// at the top is needed because g_state still holds the previous dump.
QV_RAW int Tracer(void*)
{
    g_state.fileFd = -1;
    g_state.compressorIn = -1;
    g_state.compressorOut = -1;
    g_state.compressorPid = 0;
    g_state.written = 0;
    g_state.limitReached = false;
    g_state.stagingUsed = 0;
    g_state.threads = nullptr;
    g_state.threadCapacity = 0;
    g_state.threadCount = 0;
    g_state.streaming = false;
    InstallTracerSignalHandler();

    bool ok = StopThreads() && ReadRegisters();
    if (ok)
    {
        FillPrPsInfo();
        ReadAuxv();
        g_state.pageSize = AuxvValue(AT_PAGESZ) != 0 ? AuxvValue(AT_PAGESZ) : 4096;
        ok = ReadMaps();
    }
    if (ok)
    {
        ReadVdsoHeaders();
        const long maxDescriptor = MaxDescriptor();
        if (g_state.controlSocket >= 0)
        {
            // Called before the fork, while the other threads are still stopped, so what it
            // changes in memory is part of the copied image.
            RunWhileStopped();
            const long writer = Sys(SYS_fork);
            if (writer == 0)
            {
                StreamWriter(maxDescriptor);
            }
            if (writer < 0)
            {
                Fail(CoreDumpStage::Tracer, writer);
                ok = false;
            }
        }
        else
        {
            const CoreCompressor* selected = SelectCompressor(maxDescriptor);
            if (g_state.parameters.selectedCompressor != nullptr)
            {
                *g_state.parameters.selectedCompressor = selected;
            }
            ok = OpenOutput(selected);
            if (ok)
            {
                RunWhileStopped();
                ok = WriteThroughCompressor();
            }
            if (!ok)
            {
                // Needed when OpenOutput failed and a compressor is already running; after
                // WriteThroughCompressor it finds nothing left to do.
                FinishCompressor();
            }
        }
    }
    if (!ok)
    {
        Fail(CoreDumpStage::WriteFile, -EIO);  // keeps the first failure's stage
    }
    CloseFd(g_state.compressorIn);
    CloseFd(g_state.compressorOut);
    CloseFd(g_state.fileFd);
    ResumeThreads();
    ReleaseThreadList();
    // Ends the tracer by the raw call, so no exit handlers or stream flushes run on the memory it
    // shares with the process.
    Sys(SYS_exit, kTracerExitRan);
    return 0;
}

void RegistersFromContext(const ucontext_t* context, user_regs_struct* regs)
{
    const greg_t* g = context->uc_mcontext.gregs;
    regs->r15 = static_cast<unsigned long>(g[REG_R15]);
    regs->r14 = static_cast<unsigned long>(g[REG_R14]);
    regs->r13 = static_cast<unsigned long>(g[REG_R13]);
    regs->r12 = static_cast<unsigned long>(g[REG_R12]);
    regs->rbp = static_cast<unsigned long>(g[REG_RBP]);
    regs->rbx = static_cast<unsigned long>(g[REG_RBX]);
    regs->r11 = static_cast<unsigned long>(g[REG_R11]);
    regs->r10 = static_cast<unsigned long>(g[REG_R10]);
    regs->r9 = static_cast<unsigned long>(g[REG_R9]);
    regs->r8 = static_cast<unsigned long>(g[REG_R8]);
    regs->rax = static_cast<unsigned long>(g[REG_RAX]);
    regs->rcx = static_cast<unsigned long>(g[REG_RCX]);
    regs->rdx = static_cast<unsigned long>(g[REG_RDX]);
    regs->rsi = static_cast<unsigned long>(g[REG_RSI]);
    regs->rdi = static_cast<unsigned long>(g[REG_RDI]);
    // All ones means that the thread was not inside a system call, so a debugger does not try to
    // restart one.
    regs->orig_rax = ~0UL;
    regs->rip = static_cast<unsigned long>(g[REG_RIP]);
    const auto segments = static_cast<unsigned long>(g[REG_CSGSFS]);
    // The context packs several selectors into one 64-bit word, with cs in the lowest 16 bits and
    // ss in the highest. 0x002b000000000033 gives cs 0x33 and ss 0x2b; an empty top part falls
    // back to 0x2b.
    regs->cs = segments & 0xffff;
    regs->ss = (segments >> 48) != 0 ? (segments >> 48) : 0x2b;
    regs->eflags = static_cast<unsigned long>(g[REG_EFL]);
    regs->rsp = static_cast<unsigned long>(g[REG_RSP]);
}

// The calling thread's registers at this point, for a dump without a signal
// context. Only what a debugger needs to unwind from here.
__attribute__((noinline)) void RegistersHere(user_regs_struct* regs)
{
    regs->rip = reinterpret_cast<unsigned long>(__builtin_return_address(0));
    // The frame holds the saved rbp and the return address, 8 bytes each, so the caller's stack
    // pointer after the return is 16 above it. Together with rip and the saved rbp this describes
    // the caller, which holds only while the function is not inlined.
    regs->rsp = reinterpret_cast<unsigned long>(__builtin_frame_address(0)) + 16;
    regs->rbp = *static_cast<unsigned long*>(__builtin_frame_address(0));
    regs->cs = 0x33;
    regs->ss = 0x2b;
    regs->orig_rax = ~0UL;
}

}  // namespace

// Compares the caller's idea of the structure size with the one compiled here, so a caller built
// with another layout is refused. The stored size is checked again by Write, WriteAt and Open,
// which makes this call the required first step.
int CoreDumpWriter::ClearParameters(CoreDumpParameters* parameters, std::uint64_t size)
{
    if (parameters == nullptr || size != sizeof(CoreDumpParameters))
    {
        errno = EINVAL;
        return -1;
    }
    *parameters = CoreDumpParameters{};
    parameters->size = size;
    parameters->maxLength = -1;
    return 0;
}

// Accepts one limit per parameter block: a second call, or one on a block limited by priority,
// fails with EINVAL and leaves the earlier limit in place.
int CoreDumpWriter::SetLimited(CoreDumpParameters* parameters, std::int64_t maxLength)
{
    if (parameters == nullptr ||
        (parameters->flags & (CoreDumpParameters::kLimited | CoreDumpParameters::kLimitedByPriority)) != 0)
    {
        errno = EINVAL;
        return -1;
    }
    parameters->flags |= CoreDumpParameters::kLimited;
    parameters->maxLength = maxLength;
    return 0;
}

// Stores both pointers without copying, so the table and the place for the selection must stay
// valid until the dump has returned. A null table means an uncompressed image.
int CoreDumpWriter::SetCompressed(CoreDumpParameters* parameters, const CoreCompressor* table,
                                  const CoreCompressor** selected)
{
    if (parameters == nullptr)
    {
        errno = EINVAL;
        return -1;
    }
    parameters->compressors = table;
    parameters->selectedCompressor = selected;
    return 0;
}

namespace
{

// Receives the image's reading end and the selected compressor's index from
// the stream writer; -1 (errno set) when it ended or stalled without one.
int ReceiveDescriptor(int socket, long* index)
{
    pollfd ready{socket, POLLIN, 0};
    int polled = 0;
    do
    {
        // Also wakes when the stream writer dies, because its end of the socket then closes;
        // recvmsg returns 0 in that case, which becomes EPIPE below.
        polled = ::poll(&ready, 1, CoreDumpWriter::kStallMilliseconds);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0)
    {
        errno = ETIMEDOUT;
        return -1;
    }
    if (polled < 0)
    {
        return -1;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec data{index, sizeof(*index)};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got = 0;
    do
    {
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (got != static_cast<ssize_t>(sizeof(*index)) || header == nullptr || header->cmsg_level != SOL_SOCKET ||
        header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int)))
    {
        errno = got < 0 ? errno : EPIPE;
        return -1;
    }
    int descriptor = -1;
    std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
    return descriptor;
}

// A failed dump's file that holds nothing is no core: removed, when the name
// still is the file the tracer created.
void RemoveEmptyOutput()
{
    if (!g_state.outputCreated.load())
    {
        return;
    }
    struct stat now
    {
    };
    // A file that already holds some data is kept even though the dump failed, since part of a
    // core can still be useful.
    if (::fstatat(g_state.folderFd, g_state.outputPath, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
        now.st_size == 0 && now.st_dev == g_state.outputDevice && now.st_ino == g_state.outputInode)
    {
        ::unlinkat(g_state.folderFd, g_state.outputPath, 0);
    }
}

// The dump in either mode: path names the file, or null for the path-less
// mode, where *descriptor receives the reading end.
int Run(int folderFd, const char* path, const CoreDumpParameters& parameters, const ucontext_t* crashContext,
        int signalNumber, CoreDumpStage* stage, void (*whileStopped)(), int* descriptor)
{
    // Kept so that a successful dump leaves errno as the caller had it, which matters inside a
    // signal handler.
    const int savedErrno = errno;
    if (stage != nullptr)
    {
        *stage = CoreDumpStage::None;
    }
    g_state.path = path;
    g_state.folderFd = folderFd;
    g_state.parameters = parameters;
    g_state.signalNumber = signalNumber;
    g_state.whileStopped = whileStopped;
    g_state.pid = static_cast<pid_t>(::syscall(SYS_getpid));
    g_state.dumpingTid = static_cast<pid_t>(::syscall(SYS_gettid));
    g_state.crashRegs = user_regs_struct{};
    g_state.haveCrashFpRegs = false;
    if (crashContext != nullptr)
    {
        RegistersFromContext(crashContext, &g_state.crashRegs);
        if (crashContext->uc_mcontext.fpregs != nullptr)
        {
            std::memcpy(&g_state.crashFpRegs, crashContext->uc_mcontext.fpregs, kFpRegsSize);
            g_state.haveCrashFpRegs = true;
        }
    }
    else
    {
        RegistersHere(&g_state.crashRegs);
    }
    unsigned long base = 0;
    // The base addresses of fs and gs are not part of a signal context. They are asked for on the
    // dumping thread itself, since debuggers need fs_base to find thread-local data.
    if (::syscall(SYS_arch_prctl, ARCH_GET_FS, &base) == 0)
    {
        g_state.crashRegs.fs_base = base;
    }
    if (::syscall(SYS_arch_prctl, ARCH_GET_GS, &base) == 0)
    {
        g_state.crashRegs.gs_base = base;
    }
    g_state.progress.store(0);
    g_state.failedErrno.store(0);
    g_state.failedStage.store(0);
    g_state.outputCreated.store(false);

    int control[2] = {-1, -1};
    if (path == nullptr && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
    {
        if (stage != nullptr)
        {
            *stage = CoreDumpStage::OpenFile;
        }
        return -1;
    }
    g_state.controlSocket = control[1];

    // The kernel refuses ptrace and much of /proc to an unprivileged tracer while a process is not
    // dumpable.
    if (::prctl(PR_GET_DUMPABLE) != 1)
    {
        ::prctl(PR_SET_DUMPABLE, 1);
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // The tracer inherits this mask from the clone, so signals other than these are blocked in it
    // and a closed pipe shows up as a write error. These stay open because its own handler has to
    // catch them.
    for (const int fatal : {SIGABRT, SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGXCPU, SIGXFSZ})
    {
        sigdelset(&all, fatal);
    }
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // Without CLONE_THREAD the tracer is a process of its own, which it must be because ptrace
    // cannot attach within one thread group. It shares memory and descriptors. No exit signal is
    // named, so the process gets no SIGCHLD, and the waits need __WALL.
    const int tracer =
        ::clone(&Tracer, g_tracerStack + kTracerStackSize, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_UNTRACED, nullptr);
    const int cloneErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (tracer < 0)
    {
        if (stage != nullptr)
        {
            *stage = CoreDumpStage::Tracer;
        }
        if (control[0] >= 0)
        {
            ::close(control[0]);
            ::close(control[1]);
        }
        errno = cloneErrno;
        return -1;
    }

    // Bounded wait: the tracer reports progress; one that stalls (a thread
    // in uninterruptible sleep, a compressor that hangs) is killed.
    std::uint64_t lastProgress = g_state.progress.load();
    int stalled = 0;
    int status = 0;
    bool timedOut = false;
    for (;;)
    {
        // WNOHANG keeps this thread in control, so a tracer that hangs can be noticed. The loop
        // looks again every 10 ms, and a limit of 5000 ms would be reached after 500 looks without
        // progress.
        const long waited = ::syscall(SYS_wait4, tracer, &status, WNOHANG | __WALL, nullptr);
        if (waited == tracer)
        {
            break;
        }
        if (waited < 0 && errno != EINTR)
        {
            status = -1;
            break;
        }
        const timespec tick{0, 10 * 1000 * 1000};
        ::nanosleep(&tick, nullptr);
        const std::uint64_t now = g_state.progress.load();
        if (now != lastProgress)
        {
            lastProgress = now;
            stalled = 0;
        }
        else if (++stalled * 10 >= CoreDumpWriter::kStallMilliseconds)
        {
            ::syscall(SYS_kill, tracer, SIGKILL);
            ::syscall(SYS_wait4, tracer, &status, __WALL, nullptr);
            // Its compressor would otherwise outlive it; the kernel detached
            // the threads it had stopped.
            const pid_t compressor = g_state.compressorPid;
            if (compressor > 0)
            {
                ::syscall(SYS_kill, compressor, SIGKILL);
            }
            timedOut = true;
            break;
        }
    }

    int result = 0;
    int resultErrno = savedErrno;
    CoreDumpStage failedStage = CoreDumpStage::None;
    // The checks go from the outside in: a timeout first, then how the tracer ended, and only for
    // a tracer that ran to its end the failure it recorded in g_state.
    if (timedOut)
    {
        result = -1;
        resultErrno = ETIMEDOUT;
        failedStage = CoreDumpStage::TimedOut;
    }
    else if (status == -1 || !WIFEXITED(status))
    {
        result = -1;
        resultErrno = EFAULT;
        failedStage = CoreDumpStage::Tracer;
    }
    else if (WEXITSTATUS(status) == kTracerExitCrashed || WEXITSTATUS(status) == kTracerExitAborted)
    {
        result = -1;
        resultErrno = WEXITSTATUS(status) == kTracerExitCrashed ? EFAULT : ECHILD;
        failedStage = CoreDumpStage::TracerCrashed;
    }
    else if (WEXITSTATUS(status) != kTracerExitRan)
    {
        result = -1;
        resultErrno = ECHILD;
        failedStage = CoreDumpStage::Tracer;
    }
    else if (g_state.failedStage.load() != 0)
    {
        result = -1;
        resultErrno = g_state.failedErrno.load() != 0 ? g_state.failedErrno.load() : ECHILD;
        failedStage = static_cast<CoreDumpStage>(g_state.failedStage.load());
    }
    if (result != 0)
    {
        RemoveEmptyOutput();
    }
    if (control[0] >= 0)
    {
        // Only the stream writer holds the other end now: its message, or
        // the end of the socket when it failed.
        ::close(control[1]);
        if (result == 0)
        {
            // The index counts from the start of the table that was in use, which is why the same
            // choice between the caller's table and kCoreUncompressed is made here as in
            // StreamWriter.
            long index = 0;
            *descriptor = ReceiveDescriptor(control[0], &index);
            if (*descriptor < 0)
            {
                result = -1;
                resultErrno = errno;
                failedStage = CoreDumpStage::WriteFile;
            }
            else if (parameters.selectedCompressor != nullptr)
            {
                *parameters.selectedCompressor =
                    (parameters.compressors != nullptr ? parameters.compressors : kCoreUncompressed) + index;
            }
        }
        ::close(control[0]);
    }
    if (stage != nullptr)
    {
        *stage = failedStage;
    }
    errno = resultErrno;
    return result;
}

}  // namespace

int CoreDumpWriter::Write(const char* path, const CoreDumpParameters& parameters, const ucontext_t* crashContext,
                          int signalNumber, CoreDumpStage* stage, void (*whileStopped)())
{
    // Wrong arguments are refused before anything is stopped. The stage is None then, so a caller
    // tells this case from a failed dump by EINVAL together with None.
    if (path == nullptr || path[0] == '\0' || parameters.size != sizeof(CoreDumpParameters))
    {
        errno = EINVAL;
        if (stage != nullptr)
        {
            *stage = CoreDumpStage::None;
        }
        return -1;
    }
    return Run(AT_FDCWD, path, parameters, crashContext, signalNumber, stage, whileStopped, nullptr);
}

int CoreDumpWriter::WriteAt(int folder, const char* name, const CoreDumpParameters& parameters,
                            const ucontext_t* crashContext, int signalNumber, CoreDumpStage* stage,
                            void (*whileStopped)())
{
    // A slash is refused so that the file is created directly in the given folder; the later check
    // and removal in RemoveEmptyOutput go through the same descriptor, which must therefore stay
    // open during the call.
    if (folder < 0 || name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
        parameters.size != sizeof(CoreDumpParameters))
    {
        errno = EINVAL;
        if (stage != nullptr)
        {
            *stage = CoreDumpStage::None;
        }
        return -1;
    }
    return Run(folder, name, parameters, crashContext, signalNumber, stage, whileStopped, nullptr);
}

// Returns a descriptor that belongs to the caller, who reads the image from it and closes it. The
// process is already running again by then. The image has to be read without long pauses, because
// the stream writer gives up when a window is not taken in time.
int CoreDumpWriter::Open(const CoreDumpParameters& parameters, const ucontext_t* crashContext, int signalNumber,
                         CoreDumpStage* stage, void (*whileStopped)())
{
    if (parameters.size != sizeof(CoreDumpParameters))
    {
        errno = EINVAL;
        if (stage != nullptr)
        {
            *stage = CoreDumpStage::None;
        }
        return -1;
    }
    int descriptor = -1;
    return Run(AT_FDCWD, nullptr, parameters, crashContext, signalNumber, stage, whileStopped, &descriptor) == 0
               ? descriptor
               : -1;
}

}  // namespace qvsystem

#undef QV_RAW
