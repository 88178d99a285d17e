#pragma once

// Fakes for the store and report tests: a dispatcher the test drains, timers
// the test fires, a command sender that captures each command with its
// answer callback, the registration setting and temporary folders.
//
// Not thread-safe unless stated: tests drive everything from one thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qvasyncwrapper/IDeadlineTimerFactory.h"
#include "foundation/qvasyncwrapper/IDispatcher.h"
#include "ipc/qvpelmoracommon/IIPCCommandSender.h"
#include "settings/qvsettings/PropertyFlags.h"
#include "settings/qvsettings/Settings.h"

namespace storetest
{

// Handlers may be posted from any thread (a store's writer posts its
// completions from its own); the test runs them on its thread.
class ManualDispatcher final : public qvasyncwrapper::IDispatcher
{
public:
    void Post(Handler&& handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(handler));
    }
    void Post(const Handler& handler) override
    {
        Handler copy = handler;
        Post(std::move(copy));
    }
    void Dispatch(Handler&& handler) override
    {
        if (RunningInThisThread())
        {
            handler();
        }
        else
        {
            Post(std::move(handler));
        }
    }
    void Dispatch(const Handler& handler) override
    {
        Handler copy = handler;
        Dispatch(std::move(copy));
    }
    bool RunningInThisThread() const override { return m_runner.load() == std::this_thread::get_id(); }

    // Runs queued handlers (and those they queue) until none is left;
    // returns how many ran.
    std::size_t RunAll()
    {
        std::size_t count = 0;
        for (;;)
        {
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_queue.empty())
                {
                    return count;
                }
                handler = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_runner = std::this_thread::get_id();
            handler();
            m_runner = std::thread::id();
            ++count;
        }
    }
    std::size_t Pending() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Handler> m_queue;
    std::atomic<std::thread::id> m_runner{};
};

// A deadline timer whose wait the test completes.
class FakeTimer final : public qvasyncwrapper::IDeadlineTimer
{
public:
    boost::posix_time::time_duration ExpiresFromNow() const override { return m_duration; }
    std::uint64_t ExpiresFromNow(const boost::posix_time::time_duration& duration) override
    {
        m_duration = duration;
        return CancelPending();
    }
    boost::posix_time::ptime ExpiresAt() const override { return {}; }
    std::uint64_t ExpiresAt(const boost::posix_time::ptime&) override { return CancelPending(); }
    void AsyncWait(WaitHandler handler) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending.push_back(std::move(handler));
    }
    std::uint64_t Cancel(boost::system::error_code& error) override
    {
        error = {};
        return CancelPending();
    }
    std::uint64_t Cancel() override { return CancelPending(); }

    bool IsPending() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_pending.empty();
    }
    // Completes the pending waits with success.
    bool Fire()
    {
        std::vector<WaitHandler> handlers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handlers.swap(m_pending);
        }
        for (auto& handler : handlers)
        {
            handler(boost::system::error_code());
        }
        return !handlers.empty();
    }
    const boost::posix_time::time_duration& Duration() const { return m_duration; }

private:
    // Cancelled handlers are dropped without running: no code under test
    // acts on an aborted wait except to ignore it.
    std::uint64_t CancelPending()
    {
        std::vector<WaitHandler> handlers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handlers.swap(m_pending);
        }
        return handlers.size();
    }

    mutable std::mutex m_mutex;
    std::vector<WaitHandler> m_pending;
    boost::posix_time::time_duration m_duration;
};

class FakeTimerFactory final : public qvasyncwrapper::IDeadlineTimerFactory
{
public:
    ~FakeTimerFactory() override { CancelAll(); }

    // Drops every pending wait. A pending wait may hold what owns its timer
    // (a request waits for its time-out that way), so tests that end with
    // waits pending call this to let them go.
    void CancelAll()
    {
        auto timers = m_timers;
        for (auto& weak : timers)
        {
            if (auto timer = weak.lock())
            {
                timer->Cancel();
            }
        }
    }

    std::unique_ptr<IDeadlineTimerFactory> Clone() const override { return nullptr; }
    std::shared_ptr<qvasyncwrapper::IDeadlineTimer> CreateSharedTimer() override
    {
        auto timer = std::make_shared<FakeTimer>();
        m_timers.push_back(timer);
        return timer;
    }
    std::unique_ptr<qvasyncwrapper::IDeadlineTimer> CreateTimer() override { return std::make_unique<FakeTimer>(); }

    // Fires every pending wait of every live timer; returns how many timers
    // had one.
    std::size_t FireAll()
    {
        std::size_t fired = 0;
        auto timers = m_timers;
        for (auto& weak : timers)
        {
            if (auto timer = weak.lock(); timer && timer->Fire())
            {
                ++fired;
            }
        }
        return fired;
    }
    std::size_t PendingCount() const
    {
        std::size_t count = 0;
        for (const auto& weak : m_timers)
        {
            if (auto timer = weak.lock(); timer && timer->IsPending())
            {
                ++count;
            }
        }
        return count;
    }
    std::vector<std::weak_ptr<FakeTimer>> m_timers;
};

// Captures every command and its answer callback; the test answers.
class CapturingSender final : public qvpelmoracommon::InterProcess::IIPCCommandSender
{
public:
    struct Sent
    {
        qvbrumletid::MagicBrumletID destination{};
        qvbcommand::BCommand command;
        qvpelmoracommon::InterProcess::AnswerCallback callback;
    };

    void SendBCommandToProvider(const qvbrumletid::MagicBrumletID& destination, const qvbcommand::BCommand& command,
                                const qvpelmoracommon::InterProcess::AnswerCallback& callback) override
    {
        sent.push_back({destination, command, callback});
    }

    // Answers the oldest unanswered command.
    void AnswerNext(const boost::system::error_code& error, const qvbcommand::BCommand& answer = qvbcommand::BCommand())
    {
        auto callback = std::move(sent.at(answered).callback);
        ++answered;
        callback(error, answer);
    }
    std::size_t Unanswered() const { return sent.size() - answered; }

    std::vector<Sent> sent;
    std::size_t answered = 0;
};

// A settings object holding the one setting the stores read.
inline std::shared_ptr<qvsettings::Settings> MakeRegistrationSettings(bool registered)
{
    auto settings = std::make_shared<qvsettings::Settings>(L"1.0.0", qvsettings::PropertyFlag::ScopeMachine,
                                                           qvsettings::Settings::ConverterList{}, false, 0, nullptr);
    settings->RegisterProperty(L"MonitoringServiceRegistered", false,
                               qvsettings::PropertyFlag::TypeBool | qvsettings::PropertyFlag::ScopeMachine);
    settings->SetValue(L"MonitoringServiceRegistered", registered);
    return settings;
}

inline std::string ReadText(const boost::filesystem::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempFolder
{
public:
    explicit TempFolder(const boost::filesystem::path& base = boost::filesystem::temp_directory_path())
        : m_path(base / boost::filesystem::unique_path("qv-stores-%%%%-%%%%-%%%%"))
    {
        boost::filesystem::create_directories(m_path);
    }
    ~TempFolder()
    {
        boost::system::error_code ignored;
        boost::filesystem::permissions(m_path, boost::filesystem::owner_all, ignored);
        boost::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& Path() const { return m_path; }
    std::wstring WPath() const { return m_path.wstring(); }

    // Names of the entries in the folder.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(m_path))
        {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    boost::filesystem::path m_path;
};

// Writes `head` and then blanks up to `size` bytes in all.
inline void WriteWithBlanks(const boost::filesystem::path& path, const std::string& head, std::size_t size)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << head;
    const std::string blanks(1 << 20, ' ');
    for (std::size_t left = size - head.size(); left > 0;)
    {
        const std::size_t chunk = std::min(left, blanks.size());
        out.write(blanks.data(), static_cast<std::streamsize>(chunk));
        left -= chunk;
    }
}

// What may sit at a store's path for a store whose bound is `bound`: all but
// the last are no store file (the store sets the path aside once and starts
// empty); the last, `valid` padded with blanks to exactly the bound, loads.
struct StoreFileCase
{
    std::string name;
    std::function<void(const boost::filesystem::path&)> plant;
    bool setAside;
};

inline std::vector<StoreFileCase> StoreFileCases(std::size_t bound, const std::string& valid)
{
    return {
        {"a sparse file of a terabyte",
         [](const boost::filesystem::path& path) {
             const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(0, ::ftruncate(fd, off_t{1} << 40));
             ::close(fd);
         },
         true},
        {"blanks one byte beyond the bound",
         [bound](const boost::filesystem::path& path) { WriteWithBlanks(path, "", bound + 1); }, true},
        {"a FIFO", [](const boost::filesystem::path& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }, true},
        {"a link to /dev/zero",
         [](const boost::filesystem::path& path) { ASSERT_EQ(0, ::symlink("/dev/zero", path.c_str())); }, true},
        {"a valid store of exactly the bound",
         [bound, valid](const boost::filesystem::path& path) { WriteWithBlanks(path, valid, bound); }, false},
    };
}

// The inode at `path` (not through a link); 0 when there is nothing.
inline ino_t InodeAt(const boost::filesystem::path& path)
{
    struct stat status
    {
    };
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// What `file` was set aside as: the entries "<name>.corrupt.<stamp>" beside it.
inline std::vector<boost::filesystem::path> SetAsideCopies(const boost::filesystem::path& file)
{
    std::vector<boost::filesystem::path> copies;
    const std::string prefix = file.filename().string() + ".corrupt.";
    for (const auto& entry : boost::filesystem::directory_iterator(file.parent_path()))
    {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
        {
            copies.push_back(entry.path());
        }
    }
    return copies;
}

}  // namespace storetest
