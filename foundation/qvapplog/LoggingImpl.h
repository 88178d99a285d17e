#pragma once

#include <sys/types.h>

// The one logger of the process: turns every line handed to the logging
// front end into a line of the log file.
//
// A line reads: local time, the process id in 5 columns, the thread id in 10
// columns, the process tag, the prefix, the three-character level marker,
// the text and, for lines of level 300 and above written while errno was not
// 0, ", Errorcode=" and errno. The text handed in takes one line whatever it
// holds: its control characters are escaped and it is cut at
// kMaxLogLineCharacters (LogText.h). A line of a call site whose earlier
// lines were left out by its budget ends with "-- N previous log entries
// omitted --"; the budget itself is the site's (qvlogging::LogSite), read
// by this logger's clock.
//
// Modes: 2 (initial) keeps every line until logging is decided; 1 writes
// lines of at least the current level; 0 drops them. A held decision keeps
// mode 2 until the hold ends. While paused (and
// while a size rotation renames the file) lines are kept as well. The kept
// lines are bounded (LogSettingsBlock::maxBufferedLines / maxBufferedBytes);
// past the bound the oldest go and the next flush says how many.
//
// Files: the current name in the directory, then the second name, then the
// current name in the fallback directory. When none opens, lines are dropped
// and an open is retried at most every 300000 ms; the first time, standard
// error says so, with the paths tried. A line the open file does
// not take (a full disk) even after a reopen is counted; the next line that
// goes in is preceded by "<N> lines lost".
//
// Size rotation (with the size check on and the logger owned by a shared
// pointer): a written line that takes the file past the maximum asks the
// I/O pool to check; there the maximum is read from the settings and the
// file is renamed to the old name (or, when something there cannot be
// replaced, to the old name in the log's own folder, see PrivateLogFolder.h),
// and a new file begins with the start-up block. A failed rename is retried
// with back-off while logging goes on into the current file. The pool may be
// slow or busy (a flood of work that logs): a file that passes the maximum
// by a slack (an eighth, at least 1 MiB) is renamed by the writing thread
// itself, the start-up block following when the pool gets to it; if even
// that fails, lines past the bound are counted, not written, and the writing
// thread tries again once a second. Lines are never held up by a rotation,
// and a writing thread never calls the settings.
//
// Thread safety: every operation may be called from any thread. One
// recursive line mutex serialises lines, the kept lines and the file; the
// other members are grouped below by the mutex that guards them. The
// settings source and the start-up information provider are only called
// while this thread holds no line lock, and no lock of the logger is held
// while a listener or the settings observers run. The level test of a line
// below the current level takes no lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvapplog/ILogfile.h"
#include "foundation/qvapplog/ILoggingImpl.h"
#include "foundation/qvapplog/IProcessInformation.h"
#include "foundation/qvapplog/IProductInformation.h"
#include "foundation/qvapplog/ITimeInformation.h"
#include "foundation/qvapplog/LogLevelReset.h"
#include "foundation/qvasyncwrapper/IDeadlineTimer.h"
#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvstd/Signal.h"
#include "foundation/qvstd/SignalConnection.h"
#include "foundation/qvstd/ThreadAnnotations.h"

namespace qvapplog
{

class LoggingImpl : public ILoggingImpl
{
public:
    static constexpr std::uint64_t kReopenRetryMs = 300000;
    static constexpr std::uint64_t kFirstRotationRetryMs = 100;
    static constexpr std::uint64_t kMaxRotationRetryMs = 300000;
    // How long a maximum file size read from the settings is trusted.
    static constexpr std::uint64_t kMaxSizeRereadMs = 60000;
    // How far past the maximum a file may grow while the rotation waits for
    // the pool: beyond it the writing thread rotates. Only once the pool
    // has read the maximum: until then no bound is known, and a rotation on
    // a guess would move aside a file the configured maximum still allows.
    static constexpr std::int64_t kMinRotationSlackBytes = 1048576;
    // How often a writing thread tries again when that rotation failed
    // (meanwhile lines past the bound are counted, not written).
    static constexpr std::uint64_t kInlineRotationRetryMs = 1000;

    LoggingImpl(std::unique_ptr<ILogfile> file, std::unique_ptr<IProductInformation> product,
                std::unique_ptr<IProcessInformation> process, std::unique_ptr<ITimeInformation> time);
    ~LoggingImpl() override;

    LoggingImpl(const LoggingImpl&) = delete;
    LoggingImpl& operator=(const LoggingImpl&) = delete;

    LogSettingsBlock GetSettings() override;
    void Shutdown() override;
    void SetLogSettings(std::shared_ptr<ILogSettings> settings) override;
    void SetStartupInfo(std::shared_ptr<qvlogging::IStartupInfo> startupInfo) override;
    void SetLoggingEnabled(bool enabled) override;
    bool IsLoggingEnabled() override;
    void SetDecisionHeld(bool held) override;
    void SetEndingSoon() override;
    void SetLogDirectory(const std::wstring& directory) override;
    void SetLogFileNames(const std::wstring& current, const std::wstring& second, const std::wstring& old) override;
    void SetLineFilter(LineFilter filter) override;
    void SetLogLevel(int level) override;
    int GetLogLevel() override;
    bool IsPaused() override;
    void SetPaused(bool paused) override;
    void SetProcessTag(wchar_t tag) override;
    void SetPrefix(const std::wstring& prefix) override;
    void Write(int level, const std::wstring& text, const std::wstring& timeText, bool skipFlush,
               std::uint64_t threadId) override;
    void WriteFromSite(int level, const qvlogging::LogSite& site, std::uint64_t leftOut,
                       const std::wstring& text) override;
    bool TakeBudget(qvlogging::LogSite& site, std::uint64_t& leftOut) override;
    // The block is written whatever the current level is.
    void WriteStartupInfo() override;
    std::wstring GetCurrentLogFilePath() override;
    void EnableSizeRotation() override;
    void StopRotation() override;
    void SetAppendFlag(bool flag) override;
    void ConnectListener(Listener listener) override;

    // Set-up of the record's fixed fields.
    void SetExecutablePath(const std::wstring& path);
    // Taken only while no fallback directory is set.
    void SetFallbackDirectory(const std::wstring& directory);
    void SetBufferLimits(std::size_t maxLines, std::size_t maxBytes);
    // Where size checks and rotation retries get their timers; the
    // process-wide I/O pool's when none is given.
    void SetTimerFactory(std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> factory);

    // Makes `logger` the process-wide logger (kept until the process ends)
    // and installs the front end's hook table.
    static void MakeGlobal(std::shared_ptr<ILoggingImpl> logger);
    // The process-wide logger, or null.
    static ILoggingImpl* GetGlobal();

private:
    struct Line
    {
        int level = 0;
        std::wstring text;
        std::wstring timeText;
        std::uint64_t threadId = 0;
        int errorCode = 0;
        // The start-up block and the notice of dropped lines.
        bool pastLevelTest = false;
    };

    // Holds the line mutex; the outermost holder of a thread starts a
    // rotation the held section asked for once the mutex is released.
    class LineLock
    {
    public:
        explicit LineLock(LoggingImpl& logger);
        ~LineLock();
        LineLock(const LineLock&) = delete;
        LineLock& operator=(const LineLock&) = delete;

    private:
        LoggingImpl& logger_;
    };

    void WriteWithError(int level, const std::wstring& text, const std::wstring& timeText, bool skipFlush,
                        std::uint64_t threadId, int errorCode, std::uint64_t leftOut);
    void WriteLine(Line line, bool skipFlush);
    void BufferLine(Line line, bool atFront);
    void WriteBufferedLines();
    std::wstring FormatLine(const Line& line);
    void Reopen();
    void DropBufferedLines();

    void CheckSize(std::int64_t size);
    // The size past which the writing thread rotates itself.
    std::int64_t HardBoundBytes() const;
    // Under the line mutex: whether the file is past its bound and no
    // rotation could be had (the line is then counted, not written).
    bool HoldsBackOverTheBound();
    // Under the line mutex: renames the file on this thread and opens the
    // next; the start-up block is left to the pool.
    void RotateOnThisThread();
    void ScheduleRotationCheckLocked(std::uint64_t delayMs) QV_REQUIRES(rotationMutex_);
    void RunRotationAttempt(const std::shared_ptr<ILogSettings>& settings, std::int64_t maxFileBytes);
    void ScheduleDueStartupBlockLocked() QV_REQUIRES(rotationMutex_);
    enum class RotateOutcome
    {
        Rotated,
        // The file at the log's name is within `pastBytes` (or gone):
        // another rotation came first, and what it made the old file stays.
        NotPast,
        Failed
    };
    RotateOutcome TryRotate(std::wstring& error, std::int64_t pastBytes);
    void PauseForRotation(bool paused, const std::shared_ptr<ILogSettings>& settings);
    void OnRotationTimer(std::uint64_t generation);
    void WriteStartupBlock(bool beforeKeptLines);

    std::shared_ptr<ILogSettings> GetSettingsSource();
    std::shared_ptr<qvlogging::IStartupInfo> GetStartupInfoProvider();
    bool IsGlobalLogger() const;

    const std::unique_ptr<ILogfile> file_;
    const std::unique_ptr<IProductInformation> product_;
    const std::unique_ptr<IProcessInformation> process_;
    const std::unique_ptr<ITimeInformation> time_;

    // Read without the line mutex.
    std::atomic<int> mode_{2};
    std::atomic<int> level_{0};
    std::atomic<bool> paused_{false};
    std::atomic<bool> retry_{false};
    std::atomic<std::uint64_t> lastAttemptTick_{0};
    std::atomic<bool> sizeCheck_{false};
    // The maximum file size in bytes as last read (0: not read yet) and the
    // tick of that read.
    std::atomic<std::int64_t> maxFileBytes_{0};
    std::atomic<std::uint64_t> maxReadTick_{0};

    // Guarded by the line mutex (taken through LineLock). Recursive, which
    // clang's analysis does not model, so this group is not annotated.
    std::recursive_mutex lineMutex_;
    int lineDepth_ = 0;
    std::int64_t sizeToCheck_ = -1;
    bool reopening_ = false;
    // Whether standard error was told that no log file opens.
    bool toldNoFile_ = false;
    std::atomic<bool> endingSoon_{false};
    bool appendFlag_ = false;
    bool decisionHeld_ = false;
    // The mode SetLoggingEnabled asked for while the decision was held; -1
    // when it was not called.
    int heldMode_ = -1;
    LogSettingsBlock settings_;
    std::wstring lastOpenText_ = L"startup";
    LineFilter lineFilter_;
    std::deque<Line> buffer_;
    std::size_t bufferedBytes_ = 0;
    std::uint64_t droppedLines_ = 0;
    // Lines the open file did not take (a full disk, or past its bound
    // with no rotation to be had), not yet reported.
    std::uint64_t lostLines_ = 0;
    // The file is past its bound and the writing thread's rotation failed.
    bool overBound_ = false;
    // The log's own folder a rotation last used, when something stood at
    // the old name.
    std::string rotationFolder_;
    // The file the log writes into, as opened: a rotation renames only that
    // file, never what someone else put at its name since.
    bool openedKnown_ = false;
    dev_t openedDevice_ = 0;
    ino_t openedInode_ = 0;
    std::uint64_t lastInlineAttemptTick_ = 0;
    // A rotation on a writing thread left the new file without its
    // start-up block.
    std::atomic<bool> startupBlockDue_{false};

    LogLevelReset levelReset_;

    qvstd::Mutex sourcesMutex_;
    std::shared_ptr<ILogSettings> settingsSource_ QV_GUARDED_BY(sourcesMutex_);
    std::shared_ptr<qvlogging::IStartupInfo> startupInfo_ QV_GUARDED_BY(sourcesMutex_);

    // Never held while the line mutex is taken.
    qvstd::Mutex rotationMutex_;
    bool rotating_ QV_GUARDED_BY(rotationMutex_) = false;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> pendingTimer_ QV_GUARDED_BY(rotationMutex_);
    std::uint64_t timerGeneration_ QV_GUARDED_BY(rotationMutex_) = 0;
    unsigned rotationFailures_ QV_GUARDED_BY(rotationMutex_) = 0;
    std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> timerFactory_ QV_GUARDED_BY(rotationMutex_);

    qvstd::DirectSignal<void(const qvlogging::LoggingData&)> listenerSignal_;
    qvstd::Mutex listenerMutex_;
    std::vector<qvstd::SignalConnection> listenerConnections_ QV_GUARDED_BY(listenerMutex_);
};

}  // namespace qvapplog
