#pragma once

// Writes an ELF64 core file of the whole running process from inside a
// signal handler. Everything runs on raw system calls and static storage: no
// heap, no locks, no buffered standard I/O, no C++ exceptions, because the
// crashing process may hold the allocator's or any other lock.
//
// A tracer process that shares the address space (clone with CLONE_VM)
// stops every other thread with ptrace, collects their registers and streams
// the image into the file, optionally through a compressor started by its
// absolute path. The tracer handles its own fatal signals on an alternate
// stack, so a fault in it never leaves the process stopped. The calling
// thread waits for it with a bound: a tracer that makes no progress for a
// few seconds is killed.
//
// Thread safety: one dump per process at a time (the crash path runs once).

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace qvsystem
{

// One entry of a compressor table: program path, argv[0] and file suffix.
// The entry with an empty program means "write uncompressed"; a table ends
// with the entry of null pointers.
struct CoreCompressor
{
    const char* program;
    const char* argument;
    const char* suffix;
};

// bzip2, gzip, compress by absolute path, then uncompressed. A root daemon
// must not run whatever its environment's PATH names.
extern const CoreCompressor kCoreCompressors[];
// Only the uncompressed entry.
extern const CoreCompressor kCoreUncompressed[];

struct CoreDumpParameters
{
    static constexpr std::uint32_t kLimited = 1;
    static constexpr std::uint32_t kLimitedByPriority = 2;

    std::uint64_t size;
    std::uint32_t flags;
    std::int64_t maxLength;
    const CoreCompressor* compressors;
    const CoreCompressor** selectedCompressor;
    const void* extraNotes;
    std::uint64_t extraNoteCount;
};
static_assert(sizeof(CoreDumpParameters) == 56);

// Why a dump failed, for the crash log.
enum class CoreDumpStage : int
{
    None = 0,
    Tracer,         // the tracer process could not be started
    StopThreads,    // ptrace refused or a thread could not be stopped
    ReadRegisters,  // a stopped thread's registers could not be read
    ReadMaps,       // the memory map could not be read
    OpenFile,       // the core file could not be created
    WriteFile,      // writing the image failed
    TimedOut,       // the tracer stopped making progress and was killed
    TracerCrashed,  // the tracer took a fatal signal of its own
};

class CoreDumpWriter
{
public:
    static int ClearParameters(CoreDumpParameters* parameters, std::uint64_t size);
    // Sets the maximum file length; fails with EINVAL when a limit is set.
    static int SetLimited(CoreDumpParameters* parameters, std::int64_t maxLength);
    static int SetCompressed(CoreDumpParameters* parameters, const CoreCompressor* table,
                             const CoreCompressor** selected);

    // Writes the core of the calling process to path + the selected
    // compressor's suffix (created 0600, never following or replacing an
    // existing name). crashContext is the signal handler's context: the
    // calling thread's registers are taken from it, so the core shows the
    // faulting instruction; null takes them at entry. signalNumber goes into
    // the dumping thread's status note. Returns 0, or -1 with errno set and
    // the failing stage in *stage (when given).
    //
    // whileStopped, when given, runs in the tracer once every other thread
    // is stopped and the output is open (the compressor started), right
    // before the image is written; in the path-less mode before the copy
    // that writes it is made.
    // It runs on the tracer's stack in a process that shares this one's
    // memory, so it may use raw system calls only. A fatal signal it takes
    // ends the tracer as any of its own faults: after SIGABRT the process's
    // threads are killed, after any other signal they run on and the dump
    // fails with EFAULT (stage TracerCrashed).
    static int Write(const char* path, const CoreDumpParameters& parameters, const ucontext_t* crashContext,
                     int signalNumber, CoreDumpStage* stage, void (*whileStopped)() = nullptr);
    // Write with the file `name` (no slash) created in the folder held by
    // the descriptor `folder`: whatever has become of the folder's name
    // since it was opened, the core lands in that folder or nowhere.
    static int WriteAt(int folder, const char* name, const CoreDumpParameters& parameters,
                       const ucontext_t* crashContext, int signalNumber, CoreDumpStage* stage,
                       void (*whileStopped)() = nullptr);

    // The path-less form: returns a descriptor (close-on-exec) to read the
    // image from, or -1 with errno set. A copy of the process taken while
    // its threads were stopped streams the image into a socket pair, through
    // the selected compressor when one runs, and hands the reading end back
    // over a socket; the process runs on meanwhile. The stream ends early
    // when the copy fails (the reader sees a short image), when the reader
    // takes less than kStreamWindowBytes in kStallMilliseconds, or at the
    // maximum length. The caller reads to the end and closes it.
    static int Open(const CoreDumpParameters& parameters, const ucontext_t* crashContext, int signalNumber,
                    CoreDumpStage* stage, void (*whileStopped)() = nullptr);

    // How long the tracer may go without progress before it is killed.
    static constexpr int kStallMilliseconds = 5000;
    // What a path-less reader must take within each kStallMilliseconds: one
    // that keeps up with a local disk takes it many times over.
    static constexpr std::uint64_t kStreamWindowBytes = 1024 * 1024;
};

}  // namespace qvsystem
