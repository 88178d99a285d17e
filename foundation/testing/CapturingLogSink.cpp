/*
 * Captures log lines in memory by replacing the process's logging hooks while a sink object lives.
 * The write hooks pass through Record, which appends to the sink in g_active; the setting hooks
 * store their values there for the accessors to return. The constructor saves the earlier hooks
 * and sink and the destructor puts them back, so sinks can nest and must be destroyed in reverse
 * order of construction.
 */
#include "foundation/testing/CapturingLogSink.h"

#include <pthread.h>

#include <boost/locale/encoding_utf.hpp>
#include <cerrno>
#include <mutex>

namespace qvtesting
{
namespace
{

// One lock for the active sink and its contents: the hooks are plain
// function pointers, so they reach the sink through this process-wide slot,
// and a line arriving while a sink goes away finds either it or its
// predecessor, never a destroyed one.
std::mutex g_mutex;
// Not owned. While it is null, Record drops lines and the getters answer with 0 or an empty
// string.
CapturingLogSink* g_active = nullptr;

}  // namespace

struct CapturingLogSinkHooks
{
    static void Record(int level, const std::wstring& text, int errorNumber, const qvlogging::LogSite* site)
    {
        std::lock_guard lock(g_mutex);
        // The threshold itself passes: at level 3 a line of level 2 is dropped and one of level 3
        // kept.
        if (g_active == nullptr || level < g_active->level_)
        {
            return;
        }
        // Record runs on the thread that logs, so the name and signal mask filled in below are
        // that thread's. With a null set, pthread_sigmask changes nothing and only reports the
        // mask.
        CapturedLogLine line{level, text, errorNumber, site, {}, {}};
        // Linux limits a thread name to 16 bytes including the terminator.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof(name));
        line.thread = name;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &line.blocked);
        g_active->lines_.push_back(std::move(line));
    }

    static void WriteLine(const std::wstring& text, int level)
    {
        // Read before anything else, since taking the lock or copying the text could change errno.
        const int errorNumber = errno;
        Record(level, text, errorNumber, nullptr);
    }

    static void WriteLineWithTime(const std::wstring& text, int level, const std::wstring&, std::uint64_t)
    {
        const int errorNumber = errno;
        Record(level, text, errorNumber, nullptr);
    }

    static void WriteSiteLine(int level, const qvlogging::LogSite& site, std::uint64_t, const std::wstring& text)
    {
        const int errorNumber = errno;
        // The site is kept only when it is limited or marks an outcome; a line from any other site
        // looks like one from WriteLine.
        Record(level, text, errorNumber, site.IsUnlimited() && !site.IsOutcome() ? nullptr : &site);
    }

    static void SetLoggingEnabled(bool enabled)
    {
        std::lock_guard lock(g_mutex);
        if (g_active != nullptr)
            g_active->enabled_ = enabled;
    }

    static void SetLogLevel(int level)
    {
        std::lock_guard lock(g_mutex);
        if (g_active != nullptr)
            g_active->level_ = level;
    }

    static int GetLogLevel()
    {
        std::lock_guard lock(g_mutex);
        return g_active != nullptr ? g_active->level_ : 0;
    }

    static std::wstring GetLogDirectory()
    {
        std::lock_guard lock(g_mutex);
        return g_active != nullptr ? g_active->directory_ : std::wstring();
    }

    // Lines go to memory, so there is no path to give.
    static std::wstring GetCurrentLogFilePath() { return {}; }

    static void SetLogDirectory(const std::wstring& directory)
    {
        std::lock_guard lock(g_mutex);
        if (g_active != nullptr)
            g_active->directory_ = directory;
    }

    static void SetProcessTag(wchar_t tag)
    {
        std::lock_guard lock(g_mutex);
        if (g_active != nullptr)
            g_active->processTag_ = tag;
    }

    static void SetLoggingPaused(bool paused)
    {
        std::lock_guard lock(g_mutex);
        if (g_active != nullptr)
            g_active->paused_ = paused;
    }

    static qvlogging::LoggingHookTable Table()
    {
        qvlogging::LoggingHookTable table;
        table.writeLine = &WriteLine;
        table.writeLineWithTime = &WriteLineWithTime;
        table.writeSiteLine = &WriteSiteLine;
        table.setLoggingEnabled = &SetLoggingEnabled;
        table.setLogLevel = &SetLogLevel;
        table.getLogLevel = &GetLogLevel;
        table.getLogDirectory = &GetLogDirectory;
        table.getCurrentLogFilePath = &GetCurrentLogFilePath;
        table.setLogDirectory = &SetLogDirectory;
        table.setProcessTag = &SetProcessTag;
        table.setLoggingPaused = &SetLoggingPaused;
        return table;
    }
};

CapturingLogSink::CapturingLogSink(int level) : level_(level), previousHooks_(qvlogging::GetLoggingHooks())
{
    {
        std::lock_guard lock(g_mutex);
        previousSink_ = g_active;
        // The slot is filled before the hooks are installed, so the first line through them
        // already finds this sink. The lock ends with the block and is not held during the
        // install.
        g_active = this;
    }
    qvlogging::InstallLoggingHooks(CapturingLogSinkHooks::Table());
}

CapturingLogSink::~CapturingLogSink()
{
    // New lines go to the earlier hooks from here on. A call already inside one of these hooks
    // takes the lock either before the slot changes, and still finds this sink alive, or after,
    // and finds the previous one.
    qvlogging::InstallLoggingHooks(previousHooks_);
    std::lock_guard lock(g_mutex);
    if (g_active == this)
    {
        g_active = previousSink_;
    }
}

void CapturingLogSink::SetLevel(int level)
{
    std::lock_guard lock(g_mutex);
    // The SetLogLevel hook writes the same field, so logging code can later replace this level.
    level_ = level;
}

int CapturingLogSink::Level() const
{
    std::lock_guard lock(g_mutex);
    return level_;
}

std::vector<CapturedLogLine> CapturingLogSink::Lines() const
{
    std::lock_guard lock(g_mutex);
    // A copy, so the caller can walk it while other threads go on logging.
    return lines_;
}

std::vector<std::wstring> CapturingLogSink::Texts() const
{
    std::lock_guard lock(g_mutex);
    std::vector<std::wstring> texts;
    texts.reserve(lines_.size());
    for (const auto& line : lines_) texts.push_back(line.text);
    return texts;
}

std::size_t CapturingLogSink::Size() const
{
    std::lock_guard lock(g_mutex);
    return lines_.size();
}

void CapturingLogSink::Clear()
{
    std::lock_guard lock(g_mutex);
    // Only the lines go; level, directory and the other recorded settings stay.
    lines_.clear();
}

bool CapturingLogSink::Contains(std::wstring_view fragment) const
{
    // Takes no lock here: Find locks g_mutex itself, and a std::mutex must not be locked twice by
    // one thread.
    return Find(fragment).has_value();
}

bool CapturingLogSink::Contains(int level, std::wstring_view fragment) const
{
    std::lock_guard lock(g_mutex);
    for (const auto& line : lines_)
    {
        // The level must be equal, not merely at least as high.
        if (line.level == level && line.text.find(fragment) != std::wstring::npos)
            return true;
    }
    return false;
}

std::size_t CapturingLogSink::Count(std::wstring_view fragment) const
{
    std::lock_guard lock(g_mutex);
    std::size_t count = 0;
    for (const auto& line : lines_)
    {
        // Counts lines, not occurrences: a line holding the fragment twice adds one. An empty
        // fragment matches every line.
        if (line.text.find(fragment) != std::wstring::npos)
            ++count;
    }
    return count;
}

std::optional<CapturedLogLine> CapturingLogSink::Find(std::wstring_view fragment) const
{
    std::lock_guard lock(g_mutex);
    for (const auto& line : lines_)
    {
        // Lines are kept in the order recorded, so the earliest match wins.
        if (line.text.find(fragment) != std::wstring::npos)
            return line;
    }
    return std::nullopt;
}

std::optional<bool> CapturingLogSink::LoggingEnabled() const
{
    std::lock_guard lock(g_mutex);
    return enabled_;
}

std::optional<bool> CapturingLogSink::LoggingPaused() const
{
    std::lock_guard lock(g_mutex);
    return paused_;
}

std::optional<wchar_t> CapturingLogSink::ProcessTag() const
{
    std::lock_guard lock(g_mutex);
    return processTag_;
}

std::wstring CapturingLogSink::Directory() const
{
    std::lock_guard lock(g_mutex);
    return directory_;
}

std::string CapturingLogSink::Dump() const
{
    std::lock_guard lock(g_mutex);
    std::string out;
    for (const auto& line : lines_)
    {
        out += std::to_string(line.level);
        out += ' ';
        // Characters that cannot be converted are left out instead of raising an error, so one bad
        // line does not spoil the dump.
        out += boost::locale::conv::utf_to_utf<char>(line.text, boost::locale::conv::skip);
        out += '\n';
    }
    return out;
}

}  // namespace qvtesting
