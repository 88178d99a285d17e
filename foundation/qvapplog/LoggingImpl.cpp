#include "foundation/qvapplog/LoggingImpl.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <cstdio>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include "foundation/qvapplog/LogFormat.h"
#include "foundation/qvapplog/LogText.h"
#include "foundation/qvapplog/PrivateLogFolder.h"
#include "foundation/qvasyncwrapper/AsioDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvpaths/RuntimePaths.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/CrashHandler.h"

namespace qvapplog
{
namespace
{

std::atomic<ILoggingImpl*> g_globalLogger{nullptr};

// The process-wide loggers stay alive until the process ends; the list is
// never destroyed, so no logger dies under a thread that still logs at exit.
std::mutex& KeepMutex()
{
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<std::shared_ptr<ILoggingImpl>>& KeptLoggers()
{
    static auto* loggers = new std::vector<std::shared_ptr<ILoggingImpl>>;
    return *loggers;
}

void HookWriteLine(const std::wstring& text, int level)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->Write(level, text, std::wstring(), false, 0);
    }
}

void HookWriteLineWithTime(const std::wstring& text, int level, const std::wstring& timeText, std::uint64_t threadId)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->Write(level, text, timeText, false, threadId);
    }
}

void HookWriteSiteLine(int level, const qvlogging::LogSite& site, std::uint64_t leftOut, const std::wstring& text)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->WriteFromSite(level, site, leftOut, text);
    }
}

bool HookTakeLogBudget(qvlogging::LogSite& site, std::uint64_t& leftOut)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        return logger->TakeBudget(site, leftOut);
    }
    leftOut = 0;
    return true;
}

void HookSetLoggingEnabled(bool enabled)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->SetLoggingEnabled(enabled);
    }
}

void HookSetLogLevel(int level)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->SetLogLevel(level);
    }
}

int HookGetLogLevel()
{
    ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire);
    return logger != nullptr ? logger->GetLogLevel() : 0;
}

std::wstring HookGetLogDirectory()
{
    ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire);
    return logger != nullptr ? logger->GetSettings().directory : std::wstring();
}

std::wstring HookGetCurrentLogFilePath()
{
    ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire);
    return logger != nullptr ? logger->GetCurrentLogFilePath() : std::wstring();
}

void HookSetLogDirectory(const std::wstring& directory)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->SetLogDirectory(directory);
    }
}

void HookSetProcessTag(wchar_t tag)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->SetProcessTag(tag);
    }
}

void HookSetLoggingPaused(bool paused)
{
    if (ILoggingImpl* logger = g_globalLogger.load(std::memory_order_acquire))
    {
        logger->SetPaused(paused);
    }
}

// Every log path is joined here: a folder with or without its trailing "/"
// (or with more than one) names the file with a single "/" between, as
// the lines that show the path say it.
std::wstring JoinPath(const std::wstring& directory, const std::wstring& name)
{
    return qvstd::Utf8ToWide(qvpaths::AsFolder(qvstd::WideToUtf8(directory))) + name;
}

// Nothing of the run may reach a log now, not even why: said where
// whoever started the process may see it.
void SayNoLogFileOpens(const std::vector<std::pair<std::wstring, bool>>& candidates, bool endingSoon)
{
    std::vector<std::wstring> tried;
    for (const auto& candidate : candidates)
    {
        // The fallback folder is often the folder itself.
        if (std::find(tried.begin(), tried.end(), candidate.first) == tried.end())
        {
            tried.push_back(candidate.first);
        }
    }
    std::string text;
    for (const std::wstring& path : tried)
    {
        text += (text.empty() ? "" : ", ") + qvstd::WideToUtf8(path);
    }
    const std::string paths = text.empty() ? "none: no log folder" : text;
    const std::string head = std::string(program_invocation_short_name) + ": cannot open a log file (tried " + paths;
    if (endingSoon)
    {
        // A process on its way out tries no more.
        WriteStderrLine(head + "); this process ends without one");
    }
    else
    {
        WriteStderrLine(head + "); no log until one opens, tried again every " +
                        std::to_string(LoggingImpl::kReopenRetryMs / 1000) + " s");
    }
}

// What errno says, thread-safe (unlike strerror).
std::string ErrnoText()
{
    return std::error_code(errno, std::generic_category()).message();
}

// As JoinPath.
std::string JoinUtf8(const std::string& directory, const std::string& name)
{
    return qvpaths::AsFolder(directory) + name;
}

void AppendRightAligned(std::wstring& out, const std::wstring& value, int width)
{
    if (static_cast<int>(value.size()) < width)
    {
        out.append(static_cast<std::size_t>(width) - value.size(), L' ');
    }
    out += value;
}

}  // namespace

LoggingImpl::LineLock::LineLock(LoggingImpl& logger) : logger_(logger)
{
    logger_.lineMutex_.lock();
    ++logger_.lineDepth_;
}

LoggingImpl::LineLock::~LineLock()
{
    std::int64_t size = -1;
    if (--logger_.lineDepth_ == 0)
    {
        size = std::exchange(logger_.sizeToCheck_, -1);
    }
    logger_.lineMutex_.unlock();
    if (size >= 0)
    {
        // The size check takes the rotation mutex and may start a timer: not
        // under the line mutex, and nothing may throw out of here.
        try
        {
            logger_.CheckSize(size);
        }
        catch (...)
        {
        }
    }
}

LoggingImpl::LoggingImpl(std::unique_ptr<ILogfile> file, std::unique_ptr<IProductInformation> product,
                         std::unique_ptr<IProcessInformation> process, std::unique_ptr<ITimeInformation> time)
    : file_(std::move(file)),
      product_(std::move(product)),
      process_(std::move(process)),
      time_(std::move(time)),
      levelReset_([this](int level, const std::wstring& text) {
          WriteLine(Line{level, text, {}, 0, 0, false}, false);
      })
{
}

LoggingImpl::~LoggingImpl()
{
    StopRotation();
}

LogSettingsBlock LoggingImpl::GetSettings()
{
    LineLock lock(*this);
    return settings_;
}

void LoggingImpl::Shutdown()
{
    StopRotation();
    qvstd::MutexLock lock(sourcesMutex_);
    startupInfo_.reset();
}

void LoggingImpl::SetLogSettings(std::shared_ptr<ILogSettings> settings)
{
    {
        qvstd::MutexLock lock(sourcesMutex_);
        settingsSource_ = std::move(settings);
    }
    maxFileBytes_.store(0);
}

void LoggingImpl::SetStartupInfo(std::shared_ptr<qvlogging::IStartupInfo> startupInfo)
{
    const bool present = startupInfo != nullptr;
    {
        qvstd::MutexLock lock(sourcesMutex_);
        startupInfo_ = std::move(startupInfo);
    }
    if (present)
    {
        EnableSizeRotation();
    }
}

void LoggingImpl::SetLoggingEnabled(bool enabled)
{
    LineLock lock(*this);
    if (decisionHeld_)
    {
        heldMode_ = enabled ? 1 : 0;
        return;
    }
    mode_.store(enabled ? 1 : 0);
    Reopen();
}

void LoggingImpl::SetDecisionHeld(bool held)
{
    LineLock lock(*this);
    decisionHeld_ = held;
    if (!held && heldMode_ >= 0)
    {
        SetLoggingEnabled(std::exchange(heldMode_, -1) == 1);
    }
}

bool LoggingImpl::IsLoggingEnabled()
{
    return mode_.load() == 1;
}

void LoggingImpl::SetLogDirectory(const std::wstring& directory)
{
    LineLock lock(*this);
    settings_.directory = directory;
    Reopen();
}

void LoggingImpl::SetLogFileNames(const std::wstring& current, const std::wstring& second, const std::wstring& old)
{
    LineLock lock(*this);
    settings_.currentFileName = current;
    settings_.secondFileName = second;
    settings_.oldFileName = old;
    Reopen();
}

void LoggingImpl::SetLineFilter(LineFilter filter)
{
    LineLock lock(*this);
    lineFilter_ = std::move(filter);
}

void LoggingImpl::SetLogLevel(int level)
{
    LineLock lock(*this);
    if (level_.load() != level)
    {
        level_.store(level);
        Reopen();
    }
}

int LoggingImpl::GetLogLevel()
{
    return level_.load(std::memory_order_relaxed);
}

bool LoggingImpl::IsPaused()
{
    return paused_.load();
}

void LoggingImpl::SetPaused(bool paused)
{
    LineLock lock(*this);
    paused_.store(paused);
    // A resume with logging on opens the file and writes the kept lines.
    Reopen();
}

void LoggingImpl::SetProcessTag(wchar_t tag)
{
    LineLock lock(*this);
    settings_.processTag = tag;
}

void LoggingImpl::SetPrefix(const std::wstring& prefix)
{
    LineLock lock(*this);
    settings_.prefix = prefix;
}

void LoggingImpl::SetExecutablePath(const std::wstring& path)
{
    LineLock lock(*this);
    settings_.executablePath = path;
}

void LoggingImpl::SetFallbackDirectory(const std::wstring& directory)
{
    LineLock lock(*this);
    if (settings_.fallbackDirectory.empty())
    {
        settings_.fallbackDirectory = directory;
    }
}

void LoggingImpl::SetBufferLimits(std::size_t maxLines, std::size_t maxBytes)
{
    LineLock lock(*this);
    settings_.maxBufferedLines = std::max<std::size_t>(maxLines, 1);
    settings_.maxBufferedBytes = maxBytes;
}

void LoggingImpl::SetTimerFactory(std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> factory)
{
    qvstd::MutexLock lock(rotationMutex_);
    timerFactory_ = std::move(factory);
}

void LoggingImpl::SetAppendFlag(bool flag)
{
    LineLock lock(*this);
    appendFlag_ = flag;
}

void LoggingImpl::ConnectListener(Listener listener)
{
    qvstd::MutexLock lock(listenerMutex_);
    listenerConnections_.push_back(listenerSignal_.Connect(std::move(listener)));
}

std::wstring LoggingImpl::GetCurrentLogFilePath()
{
    LineLock lock(*this);
    return settings_.currentFilePath;
}

void LoggingImpl::Write(int level, const std::wstring& text, const std::wstring& timeText, bool skipFlush,
                        std::uint64_t threadId)
{
    // errno first: it belongs to the failure the line reports.
    WriteWithError(level, text, timeText, skipFlush, threadId, process_->GetLastError(), 0);
}

void LoggingImpl::WriteFromSite(int level, const qvlogging::LogSite&, std::uint64_t leftOut, const std::wstring& text)
{
    WriteWithError(level, text, std::wstring(), false, 0, process_->GetLastError(), leftOut);
}

bool LoggingImpl::TakeBudget(qvlogging::LogSite& site, std::uint64_t& leftOut)
{
    return site.Take(time_->GetTickCountMs(), leftOut);
}

void LoggingImpl::WriteWithError(int level, const std::wstring& text, const std::wstring& timeText, bool skipFlush,
                                 std::uint64_t threadId, int errorCode, std::uint64_t leftOut)
{
    // With logging on, a line below the level costs no lock.
    if (level < level_.load(std::memory_order_relaxed) && mode_.load(std::memory_order_relaxed) == 1 &&
        !paused_.load(std::memory_order_relaxed) && !retry_.load(std::memory_order_relaxed))
    {
        return;
    }

    if (retry_.load())
    {
        const std::uint64_t now = time_->GetTickCountMs();
        std::uint64_t last = lastAttemptTick_.load();
        const std::uint64_t elapsed = now > last ? now - last : last - now;
        // One thread makes the attempt.
        if (elapsed >= kReopenRetryMs && lastAttemptTick_.compare_exchange_strong(last, now))
        {
            Reopen();
        }
    }

    // Whoever wrote the text, it takes one line of bounded length; the
    // count of a site's left-out lines comes after the cut, so it stays.
    std::wstring line = SafeLogText(text, kMaxLogLineCharacters);
    if (leftOut > 0)
    {
        line += L" -- " + std::to_wstring(leftOut) + L" previous log entries omitted --";
    }
    WriteLine(Line{level, std::move(line), timeText, threadId, errorCode, false}, skipFlush);
}

void LoggingImpl::WriteLine(Line line, bool skipFlush)
{
    LineLock lock(*this);
    if (lineFilter_ && lineFilter_(line.text))
    {
        return;
    }
    if (paused_.load() || mode_.load() == 2)
    {
        if (line.timeText.empty())
        {
            line.timeText = time_->GetLocalTimeText();
        }
        if (line.threadId == 0)
        {
            line.threadId = process_->GetCurrentThreadId();
        }
        BufferLine(std::move(line), false);
        return;
    }
    if (mode_.load() != 1 || retry_.load() || (!line.pastLevelTest && line.level < level_.load()))
    {
        return;
    }
    if (!skipFlush)
    {
        WriteBufferedLines();
        // Writing the kept lines may have failed into the retry state.
        if (mode_.load() != 1 || retry_.load() || paused_.load())
        {
            return;
        }
    }

    if (sizeCheck_.load() && HoldsBackOverTheBound())
    {
        return;
    }
    if (lostLines_ > 0)
    {
        // Space is back once this notice goes in; until then it costs one
        // failing write per line.
        const std::wstring notice =
            FormatLine(Line{LogLevel::Warning,
                            (boost::wformat(L"LoggingImpl::WriteLine(): %1% lines lost") % lostLines_).str(),
                            {},
                            0,
                            0,
                            true});
        if (file_->WriteLine(notice))
        {
            lostLines_ = 0;
        }
    }
    const std::wstring text = FormatLine(line);
    if (!file_->WriteLine(text))
    {
        file_->Close();
        Reopen();
        // A file that cannot be opened at all is the retry state, which
        // reports its gap itself; a line the open file did not take is
        // counted and reported once lines go in again.
        if (mode_.load() == 1 && !retry_.load() && !file_->WriteLine(text))
        {
            ++lostLines_;
        }
        return;
    }
    if (sizeCheck_.load())
    {
        // Below 1 MiB no setting can ask for a rotation.
        const std::int64_t size = file_->GetSize();
        if (size > 1048576 && size > sizeToCheck_)
        {
            sizeToCheck_ = size;
        }
        const std::int64_t bound = HardBoundBytes();
        if (bound > 0 && size > bound)
        {
            RotateOnThisThread();
        }
    }
}

std::int64_t LoggingImpl::HardBoundBytes() const
{
    const std::int64_t maxBytes = maxFileBytes_.load();
    if (maxBytes <= 0)
    {
        return 0;
    }
    return maxBytes + std::max<std::int64_t>(maxBytes / 8, kMinRotationSlackBytes);
}

bool LoggingImpl::HoldsBackOverTheBound()
{
    if (!overBound_)
    {
        return false;
    }
    const std::uint64_t now = time_->GetTickCountMs();
    if (now - lastInlineAttemptTick_ >= kInlineRotationRetryMs)
    {
        RotateOnThisThread();
    }
    if (overBound_)
    {
        // Counted, and said by the first line that goes in again.
        ++lostLines_;
    }
    return overBound_;
}

void LoggingImpl::RotateOnThisThread()
{
    LineLock lock(*this);
    // A reopen in progress (writing the kept lines) cannot open the new
    // file: the next line past the bound rotates.
    if (reopening_)
    {
        return;
    }
    // The maximum is no longer known (the settings were set again): the
    // pool reads it before anything is rotated.
    const std::int64_t bound = HardBoundBytes();
    if (bound <= 0)
    {
        overBound_ = false;
        return;
    }
    lastInlineAttemptTick_ = time_->GetTickCountMs();
    std::wstring error;
    const RotateOutcome outcome = TryRotate(error, bound);
    if (outcome == RotateOutcome::NotPast)
    {
        // The file this thread wrote past the bound is no longer the one at
        // the log's name (another rotation, or moved aside or removed by
        // someone else): the lines go on at the name, not into it.
        Reopen();
        overBound_ = false;
        return;
    }
    const bool rotated = outcome == RotateOutcome::Rotated;
    Reopen();
    overBound_ = !rotated;
    if (!rotated)
    {
        return;
    }
    // The pool writes the start-up block once it gets to it.
    startupBlockDue_.store(true);
    sizeToCheck_ = std::max<std::int64_t>(sizeToCheck_, 0);
    WriteLine(Line{LogLevel::Warning,
                   L"LoggingImpl::RotateLogFile(): the log file passed its maximum before the rotation could run; "
                   L"rotated at once, the start-up block follows",
                   {},
                   0,
                   0,
                   true},
              true);
}

std::wstring LoggingImpl::FormatLine(const Line& line)
{
    std::wstring out;
    out.reserve(48 + settings_.prefix.size() + line.text.size());
    out += line.timeText.empty() ? time_->GetLocalTimeText() : line.timeText;
    out += L' ';
    AppendRightAligned(out, std::to_wstring(process_->GetProcessId()), settings_.processIdWidth);
    out += L' ';
    const std::uint64_t threadId = line.threadId != 0 ? line.threadId : process_->GetCurrentThreadId();
    AppendRightAligned(out, std::to_wstring(threadId), settings_.threadIdWidth);
    out += L' ';
    out += settings_.processTag;
    out += settings_.prefix;
    out += LogLevelMarker(line.level);
    out += line.text;
    out += ErrorCodeSuffix(line.level, line.errorCode);
    out += L'\n';
    return out;
}

void LoggingImpl::BufferLine(Line line, bool atFront)
{
    bufferedBytes_ += (line.text.size() + line.timeText.size()) * sizeof(wchar_t) + sizeof(Line);
    if (atFront)
    {
        buffer_.push_front(std::move(line));
    }
    else
    {
        buffer_.push_back(std::move(line));
    }
    while (buffer_.size() > 1 &&
           (buffer_.size() > settings_.maxBufferedLines || bufferedBytes_ > settings_.maxBufferedBytes))
    {
        // The oldest ordinary line goes; a start-up block stays at the top.
        auto victim = std::find_if(buffer_.begin(), buffer_.end(), [](const Line& l) { return !l.pastLevelTest; });
        if (victim == buffer_.end())
        {
            victim = buffer_.begin();
        }
        bufferedBytes_ -= (victim->text.size() + victim->timeText.size()) * sizeof(wchar_t) + sizeof(Line);
        buffer_.erase(victim);
        ++droppedLines_;
    }
}

void LoggingImpl::DropBufferedLines()
{
    buffer_.clear();
    bufferedBytes_ = 0;
    droppedLines_ = 0;
}

void LoggingImpl::WriteBufferedLines()
{
    LineLock lock(*this);
    if (buffer_.empty() && droppedLines_ == 0)
    {
        return;
    }
    std::deque<Line> lines;
    lines.swap(buffer_);
    bufferedBytes_ = 0;
    const std::uint64_t dropped = std::exchange(droppedLines_, 0);

    if (dropped > 0)
    {
        WriteLine(Line{LogLevel::Warning,
                       (boost::wformat(L"LoggingImpl::WriteBufferedLines(): %1% earlier log lines were dropped "
                                       L"because too many lines waited for the log file") %
                        dropped)
                           .str(),
                       {},
                       0,
                       0,
                       true},
                  true);
    }
    while (!lines.empty())
    {
        if (paused_.load() || mode_.load() == 2)
        {
            // Kept again, ahead of whatever arrived meanwhile.
            for (Line& later : buffer_)
            {
                lines.push_back(std::move(later));
            }
            const std::uint64_t droppedMeanwhile = droppedLines_;
            DropBufferedLines();
            droppedLines_ = droppedMeanwhile;
            for (Line& line : lines)
            {
                BufferLine(std::move(line), false);
            }
            return;
        }
        if (mode_.load() != 1 || retry_.load())
        {
            // A reopen failed or logging was switched off: the rest is gone.
            return;
        }
        Line line = std::move(lines.front());
        lines.pop_front();
        WriteLine(std::move(line), true);
    }
}

void LoggingImpl::Reopen()
{
    LineLock lock(*this);
    if (reopening_)
    {
        return;
    }
    reopening_ = true;
    struct ResetFlag
    {
        bool& flag;
        ~ResetFlag() { flag = false; }
    } resetFlag{reopening_};

    const int mode = mode_.load();
    if (mode == 2)
    {
        return;
    }
    if (paused_.load())
    {
        file_->Close();
        return;
    }
    if (mode == 1)
    {
        file_->Close();
        std::vector<std::pair<std::wstring, bool>> candidates;  // path, in the fallback folder
        if (!settings_.directory.empty())
        {
            candidates.emplace_back(JoinPath(settings_.directory, settings_.currentFileName), false);
            candidates.emplace_back(JoinPath(settings_.directory, settings_.secondFileName), false);
        }
        if (!settings_.fallbackDirectory.empty())
        {
            candidates.emplace_back(JoinPath(settings_.fallbackDirectory, settings_.currentFileName), true);
        }
        auto opened = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const auto& candidate) { return file_->Open(candidate.first, appendFlag_); });
        std::wstring privateFolder;
        if (opened == candidates.end())
        {
            // Where others may write, the fixed names can be taken first by
            // anyone: a folder of this user's own there cannot, and the log
            // goes on in it (its rotation too).
            const std::size_t fixedNames = candidates.size();
            std::vector<std::string> folders;
            for (std::size_t i = 0; i < fixedNames && opened == candidates.end(); ++i)
            {
                const boost::filesystem::path folder =
                    boost::filesystem::path(qvstd::WideToUtf8(candidates[i].first)).parent_path();
                if (std::find(folders.begin(), folders.end(), folder.string()) != folders.end() ||
                    !IsFolderOpenToOthers(folder.string()))
                {
                    continue;
                }
                folders.push_back(folder.string());
                const std::string made = MakePrivateLogFolder(
                    folder.string(),
                    boost::filesystem::path(qvstd::WideToUtf8(settings_.currentFileName)).stem().string());
                if (made.empty())
                {
                    continue;
                }
                privateFolder = qvstd::Utf8ToWide(made) + L"/";
                candidates.emplace_back(JoinPath(privateFolder, settings_.currentFileName), true);
                if (file_->Open(candidates.back().first, appendFlag_))
                {
                    opened = candidates.end() - 1;
                }
            }
        }
        if (opened == candidates.end())
        {
            retry_.store(true);
            lastAttemptTick_.store(time_->GetTickCountMs());
            settings_.currentFilePath.clear();
            if (!toldNoFile_)
            {
                toldNoFile_ = true;
                SayNoLogFileOpens(candidates, endingSoon_.load());
            }
        }
        else
        {
            if (!privateFolder.empty())
            {
                settings_.directory = privateFolder;
            }
            else if (opened->second)
            {
                settings_.directory = settings_.fallbackDirectory;
            }
            settings_.currentFilePath = opened->first;
            file_->OnOpened();
            struct stat held
            {
            };
            const int descriptor = file_->GetDescriptor();
            openedKnown_ = descriptor >= 0 && ::fstat(descriptor, &held) == 0;
            openedDevice_ = held.st_dev;
            openedInode_ = held.st_ino;
            // The crash lines follow the process's log into every file it
            // opens, by descriptor: at a crash no name is opened again.
            if (IsGlobalLogger())
            {
                qvsystem::CrashHandler::SetLogDescriptor(file_->GetDescriptor());
            }
            const bool wasRetrying = retry_.exchange(false);
            const std::wstring since = std::exchange(lastOpenText_, time_->GetLocalTimeText());
            WriteBufferedLines();
            if (wasRetrying)
            {
                WriteLine(Line{LogLevel::Warning, L"Couldn't access Log-File since " + since, {}, 0, 0, false}, true);
            }
        }
    }
    if (retry_.load() || mode == 0)
    {
        file_->Close();
        if (IsGlobalLogger())
        {
            qvsystem::CrashHandler::SetLogDescriptor(-1);
        }
        DropBufferedLines();
    }
}

void LoggingImpl::WriteStartupInfo()
{
    WriteStartupBlock(false);
}

void LoggingImpl::WriteStartupBlock(bool beforeKeptLines)
{
    const std::shared_ptr<qvlogging::IStartupInfo> provider = GetStartupInfoProvider();
    if (!provider)
    {
        return;
    }
    levelReset_.Initialize(level_.load(), GetSettingsSource(), time_->GetLocalTime());

    qvlogging::IStartupInfo::Entries entries;
    provider->GetStartupInfo(entries);
    std::wstring text = L"\n";
    for (const auto& [key, value] : entries)
    {
        text += key;
        if (key.size() < 20)
        {
            text.append(20 - key.size(), L' ');
        }
        text += value;
        text += L'\n';
    }

    // Written whatever the current level is, without touching the level
    // other threads test.
    Line line{LogLevel::Info, std::move(text), {}, 0, 0, true};
    LineLock lock(*this);
    if (beforeKeptLines && (paused_.load() || mode_.load() == 2))
    {
        // A new file after a rotation begins with the block, ahead of the
        // lines that waited for it.
        line.timeText = time_->GetLocalTimeText();
        line.threadId = process_->GetCurrentThreadId();
        BufferLine(std::move(line), true);
        return;
    }
    WriteLine(std::move(line), false);
}

void LoggingImpl::SetEndingSoon()
{
    endingSoon_.store(true);
    StopRotation();
}

void LoggingImpl::EnableSizeRotation()
{
    qvstd::MutexLock lock(rotationMutex_);
    // A process that does not start may share the file with the instance
    // that runs: it adds its lines and leaves the file where it is.
    if (endingSoon_.load())
    {
        return;
    }
    sizeCheck_.store(true);
    maxFileBytes_.store(0);
}

void LoggingImpl::StopRotation()
{
    qvstd::MutexLock lock(rotationMutex_);
    sizeCheck_.store(false);
    if (pendingTimer_)
    {
        boost::system::error_code ignored;
        pendingTimer_->Cancel(ignored);
        pendingTimer_.reset();
    }
    ++timerGeneration_;
    rotationFailures_ = 0;
}

void LoggingImpl::CheckSize(std::int64_t size)
{
    // Runs on the writing thread, which may hold locks of its own (the
    // settings object logs under its lock): the maximum is only compared
    // here; reading it and rotating happen on the I/O pool.
    if (!sizeCheck_.load())
    {
        return;
    }
    const std::int64_t maxBytes = maxFileBytes_.load();
    if (!startupBlockDue_.load() && maxBytes != 0 && size <= maxBytes &&
        time_->GetTickCountMs() - maxReadTick_.load() < kMaxSizeRereadMs)
    {
        return;
    }
    qvstd::MutexLock lock(rotationMutex_);
    if (!sizeCheck_.load() || rotating_ || pendingTimer_)
    {
        return;
    }
    ScheduleRotationCheckLocked(0);
}

void LoggingImpl::ScheduleRotationCheckLocked(std::uint64_t delayMs)
{
    const std::weak_ptr<ILoggingImpl> self = weak_from_this();
    if (self.expired())
    {
        // Not owned by a shared pointer: no size rotation.
        return;
    }
    try
    {
        std::shared_ptr<qvasyncwrapper::IDeadlineTimerFactory> factory = timerFactory_;
        if (!factory)
        {
            // Made per use: the pool may be gone at the end of the service.
            factory = std::make_shared<qvasyncwrapper::AsioDeadlineTimerFactory>(qvasyncwrapper::GetIOContext());
        }
        std::shared_ptr<qvasyncwrapper::IDeadlineTimer> timer = factory->CreateSharedTimer();
        timer->ExpiresFromNow(boost::posix_time::milliseconds(static_cast<long>(delayMs)));
        const std::uint64_t generation = ++timerGeneration_;
        timer->AsyncWait([self, generation](const boost::system::error_code& ec) {
            if (ec)
            {
                return;
            }
            if (const std::shared_ptr<ILoggingImpl> logger = self.lock())
            {
                static_cast<LoggingImpl*>(logger.get())->OnRotationTimer(generation);
            }
        });
        pendingTimer_ = std::move(timer);
    }
    catch (const std::exception&)
    {
        // No I/O pool (any more): a later line asks again.
    }
}

void LoggingImpl::OnRotationTimer(std::uint64_t generation)
{
    const std::shared_ptr<ILogSettings> settings = GetSettingsSource();
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> fired;
    {
        qvstd::MutexLock lock(rotationMutex_);
        if (generation != timerGeneration_ || !pendingTimer_ || rotating_)
        {
            return;
        }
        fired = std::move(pendingTimer_);
        if (!settings || !sizeCheck_.load())
        {
            return;
        }
        rotating_ = true;
    }

    bool over = false;
    // As read here: the member goes back to "not read" when the settings
    // are set again meanwhile.
    std::int64_t maxFileBytes = 0;
    try
    {
        if (startupBlockDue_.exchange(false))
        {
            WriteStartupBlock(false);
        }
        std::int64_t maxMegabytes = settings->GetMaxLogFileSize();
        if (maxMegabytes <= 0)
        {
            maxMegabytes = 1;
        }
        maxFileBytes = maxMegabytes * 1048576;
        maxFileBytes_.store(maxFileBytes);
        maxReadTick_.store(time_->GetTickCountMs());
        std::int64_t size = 0;
        {
            LineLock lock(*this);
            size = file_->GetSize();
        }
        over = size != -1 && size > maxFileBytes;
    }
    catch (const std::exception&)
    {
    }
    if (!over)
    {
        qvstd::MutexLock lock(rotationMutex_);
        rotating_ = false;
        rotationFailures_ = 0;
        ScheduleDueStartupBlockLocked();
        return;
    }
    RunRotationAttempt(settings, maxFileBytes);
}

void LoggingImpl::ScheduleDueStartupBlockLocked()
{
    // A writer that rotated while this check ran found it under way and
    // left its start-up block to it; the check may have begun before.
    if (startupBlockDue_.load() && sizeCheck_.load() && !pendingTimer_)
    {
        ScheduleRotationCheckLocked(0);
    }
}

void LoggingImpl::RunRotationAttempt(const std::shared_ptr<ILogSettings>& settings, std::int64_t maxFileBytes)
{
    bool rotated = false;
    std::wstring error;
    try
    {
        PauseForRotation(true, settings);
        const RotateOutcome outcome = TryRotate(error, maxFileBytes);
        rotated = outcome != RotateOutcome::Failed;
        if (outcome == RotateOutcome::Rotated)
        {
            WriteStartupBlock(true);
        }
    }
    catch (const std::exception& e)
    {
        error = qvstd::Utf8ToWide(e.what());
    }
    // Logging goes on either way: after a failed rename into the current
    // file, which then grows past the maximum until a retry succeeds.
    try
    {
        PauseForRotation(false, settings);
    }
    catch (const std::exception&)
    {
    }

    std::uint64_t delay = 0;
    {
        qvstd::MutexLock lock(rotationMutex_);
        if (rotated)
        {
            rotationFailures_ = 0;
        }
        else
        {
            const unsigned shift = std::min(rotationFailures_, 20u);
            delay = std::min(kFirstRotationRetryMs << shift, kMaxRotationRetryMs);
            ++rotationFailures_;
        }
    }
    if (!rotated)
    {
        WriteLine(Line{LogLevel::Error,
                       (boost::wformat(L"LoggingImpl::RotateLogFile(): rotating the log file failed: %1%; next try in "
                                       L"%2% ms") %
                        error % delay)
                           .str(),
                       {},
                       0,
                       0,
                       false},
                  false);
    }

    qvstd::MutexLock lock(rotationMutex_);
    rotating_ = false;
    if (!rotated && sizeCheck_.load())
    {
        ScheduleRotationCheckLocked(delay);
        return;
    }
    ScheduleDueStartupBlockLocked();
}

LoggingImpl::RotateOutcome LoggingImpl::TryRotate(std::wstring& error, std::int64_t pastBytes)
{
    LineLock lock(*this);
    const std::wstring current = settings_.currentFilePath;
    const std::string currentPath = qvstd::WideToUtf8(current);
    // The size that asked for this rotation was read before the line lock
    // was taken here; a rotation on another thread may have come between.
    // The file on disk is asked, since a paused logger has closed its own:
    // renaming the new, short file would replace the old one it made.
    // Nothing at the name (removed by someone else) is within any bound:
    // the reopen that follows makes the new file.
    struct stat entry
    {
    };
    if (endingSoon_.load())
    {
        return RotateOutcome::NotPast;
    }
    if (!current.empty())
    {
        const int found = ::lstat(currentPath.c_str(), &entry);
        if ((found != 0 && errno == ENOENT) || (found == 0 && S_ISREG(entry.st_mode) && entry.st_size <= pastBytes))
        {
            return RotateOutcome::NotPast;
        }
        // What stands at the name now is not the file this log wrote (moved
        // away or removed, and another's file, FIFO or link put there): it
        // is not ours to rename over our old log; the lines go on at the
        // name, where the open judges it as at the start.
        if (found == 0 && (!S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid() ||
                           (openedKnown_ && (entry.st_dev != openedDevice_ || entry.st_ino != openedInode_))))
        {
            return RotateOutcome::NotPast;
        }
    }
    file_->Close();
    if (current.empty())
    {
        error = L"no log file is in use";
        return RotateOutcome::Failed;
    }
    // Never following a link at the old name; where others may write, only
    // a file of this user's there is replaced.
    const std::string oldPath = qvstd::WideToUtf8(JoinPath(settings_.directory, settings_.oldFileName));
    if (RenameOverOwnFile(currentPath, oldPath))
    {
        overBound_ = false;
        return RotateOutcome::Rotated;
    }
    error = qvstd::Utf8ToWide(oldPath + ": " + ErrnoText());
    // Whatever stands at the old name and may not be replaced (a folder,
    // another user's entry where others may write) does not stop the
    // rotation: the old file goes to the log's own folder there, which no
    // one else can take first. The same one each time while it stays so:
    // should its fixed name be taken, a new one at every rotation would
    // keep an old file each.
    const std::string folder = boost::filesystem::path(currentPath).parent_path().string();
    if (rotationFolder_.empty() || boost::filesystem::path(rotationFolder_).parent_path().string() != folder ||
        !IsOwnClosedFolder(rotationFolder_))
    {
        rotationFolder_ = MakePrivateLogFolder(
            folder, boost::filesystem::path(qvstd::WideToUtf8(settings_.currentFileName)).stem().string());
    }
    if (rotationFolder_.empty())
    {
        error += qvstd::Utf8ToWide("; no folder of its own: " + ErrnoText());
        return RotateOutcome::Failed;
    }
    const std::string ownOldPath = JoinUtf8(rotationFolder_, qvstd::WideToUtf8(settings_.oldFileName));
    if (ownOldPath != oldPath &&
        RenameIntoOwnClosedFolder(currentPath, rotationFolder_, qvstd::WideToUtf8(settings_.oldFileName)))
    {
        overBound_ = false;
        return RotateOutcome::Rotated;
    }
    error += qvstd::Utf8ToWide("; " + ownOldPath + ": " + ErrnoText());
    return RotateOutcome::Failed;
}

void LoggingImpl::PauseForRotation(bool paused, const std::shared_ptr<ILogSettings>& settings)
{
    // The logger pauses itself; the setting only learns of it, and outside
    // the line mutex, since the settings object may log under its own lock.
    SetPaused(paused);
    if (IsGlobalLogger())
    {
        settings->SetLoggingPaused(paused);
    }
}

std::shared_ptr<ILogSettings> LoggingImpl::GetSettingsSource()
{
    qvstd::MutexLock lock(sourcesMutex_);
    return settingsSource_;
}

std::shared_ptr<qvlogging::IStartupInfo> LoggingImpl::GetStartupInfoProvider()
{
    qvstd::MutexLock lock(sourcesMutex_);
    return startupInfo_;
}

bool LoggingImpl::IsGlobalLogger() const
{
    return g_globalLogger.load(std::memory_order_acquire) == static_cast<const ILoggingImpl*>(this);
}

ILoggingImpl* LoggingImpl::GetGlobal()
{
    return g_globalLogger.load(std::memory_order_acquire);
}

void LoggingImpl::MakeGlobal(std::shared_ptr<ILoggingImpl> logger)
{
    if (!logger)
    {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(KeepMutex());
        KeptLoggers().push_back(logger);
    }
    g_globalLogger.store(logger.get(), std::memory_order_release);

    qvlogging::LoggingHookTable table;
    table.writeLine = &HookWriteLine;
    table.writeLineWithTime = &HookWriteLineWithTime;
    table.writeSiteLine = &HookWriteSiteLine;
    table.takeLogBudget = &HookTakeLogBudget;
    table.setLoggingEnabled = &HookSetLoggingEnabled;
    table.setLogLevel = &HookSetLogLevel;
    table.getLogLevel = &HookGetLogLevel;
    table.getLogDirectory = &HookGetLogDirectory;
    table.getCurrentLogFilePath = &HookGetCurrentLogFilePath;
    table.setLogDirectory = &HookSetLogDirectory;
    table.setProcessTag = &HookSetProcessTag;
    table.setLoggingPaused = &HookSetLoggingPaused;
    qvlogging::InstallLoggingHooks(table);

    if (qvlogging::GetLogLevel() <= LogLevel::Info)
    {
        qvlogging::WriteLogLine(L"Logger started.", LogLevel::Info);
    }
}

}  // namespace qvapplog
