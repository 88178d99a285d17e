#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/OsTestSupport.h"
#include "ossession/qvossession/ConsoleWatch.h"
#include "ossession/qvossession/XSocketSessionObserver.h"
#include "ossession/qvx11client/XLibraries.h"
#include "ossession/testing/RecordingSessionManager.h"
#include "ossession/testing/WaitFor.h"
#include "ossession/testing/XSocketFile.h"

namespace qvossession
{
namespace
{

using qvossessiontest::RecordingSessionManager;
using qvossessiontest::WaitFor;

int QueueLimit()
{
    return std::stoi(qvostest::ReadText("/proc/sys/fs/inotify/max_queued_events"));
}

// Ends a ConsoleWatch's Wait after a generous bound, so a wait that nothing
// ends fails the test instead of hanging it.
class Watchdog
{
public:
    explicit Watchdog(ConsoleWatch& watch)
        : m_thread([this, &watch] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_done.wait_for(lock, std::chrono::seconds(30), [this] { return m_stop; }))
              {
                  m_fired = true;
                  watch.Wake();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    bool Fired() const { return m_fired; }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_stop = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

// One watch of the service as its owner drives it, without its thread.
class Instance
{
public:
    virtual ~Instance() = default;
    // Makes the watched thing at `path` as generation `generation`.
    virtual void Make(const std::string& path, int generation) = 0;
    // Starts watching `path` (the thing is there, generation 1).
    virtual void Begin(const std::string& path) = 0;
    // A change of the thing's content, which the owner must see.
    virtual void Touch(const std::string& path) = 0;
    // Runs the owner's rounds until it knows the thing as `generation` (0:
    // no thing); false when it never does.
    virtual bool Knows(int generation) = 0;
    // Knows the thing as first made.
    virtual bool Ready() { return Knows(1); }
};

// The X socket folder: a generation is a listening socket X<generation>;
// the observer knows it when its session, alone, is in the table.
class XSocketFolder : public Instance
{
public:
    ~XSocketFolder() override
    {
        for (const int fd : m_sockets)
        {
            ::close(fd);
        }
    }
    void Make(const std::string& path, int generation) override
    {
        ::mkdir(path.c_str(), 01777);
        const int fd = qvossessiontest::BindSocket(path + "/X" + std::to_string(generation));
        ASSERT_GE(fd, 0);
        m_sockets.push_back(fd);
    }
    void Begin(const std::string& path) override
    {
        m_path = path;
        m_observer = std::make_shared<XSocketSessionObserver>(m_manager, path);
        ASSERT_TRUE(m_observer->Initialize());
    }
    void Touch(const std::string& path) override
    {
        // A file made and removed: two events, no display.
        qvostest::WriteText(path + "/churn", "");
        ::unlink((path + "/churn").c_str());
    }
    bool Knows(int generation) override
    {
        return WaitFor([&] {
            m_observer->Poll();
            std::vector<int> displays;
            for (const auto& session : m_manager->GetSessions())
            {
                displays.push_back(session->GetDisplayNumber());
            }
            return generation == 0 ? displays.empty()
                                   : std::find(displays.begin(), displays.end(), generation) != displays.end();
        });
    }

private:
    std::vector<int> m_sockets;
    std::string m_path;
    std::shared_ptr<RecordingSessionManager> m_manager = std::make_shared<RecordingSessionManager>();
    std::shared_ptr<XSocketSessionObserver> m_observer;
};

// A console file (the framebuffer device, the active-VT attribute): the
// owner arms the watch, reads, and waits. It knows the thing when the
// wait ended on the change and the thing the path names now is watched:
// a change of it ends the next wait too.
class ConsoleFile : public Instance
{
public:
    explicit ConsoleFile(bool device) : m_device(device) {}
    void Make(const std::string& path, int generation) override
    {
        qvostest::WriteText(path, m_device ? std::string(static_cast<std::size_t>(generation), 'x')
                                           : "tty" + std::to_string(generation) + "\n");
    }
    void Begin(const std::string& path) override
    {
        m_path = path;
        m_watch = m_device ? std::make_unique<ConsoleWatch>("", path) : std::make_unique<ConsoleWatch>(path, "");
        m_watch->Arm();
        EXPECT_TRUE(m_watch->Watching());
    }
    void Touch(const std::string& path) override
    {
        // Appended: a descriptor open for writing closes.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(::write(fd, "y", 1), 1);
        ::close(fd);
    }
    bool Ready() override { return m_watch->Watching(); }
    bool Knows(int generation) override
    {
        if (!WaitOnce())
        {
            return false;
        }
        m_watch->Arm();
        if (generation == 0)
        {
            // Gone: its coming is watched, or (the attribute: the active VT
            // is then read from the console device, which tells nobody)
            // looked for on the owner's interval.
            return true;
        }
        if (!m_watch->Watching())
        {
            return false;
        }
        Touch(m_path);
        if (!WaitOnce())
        {
            return false;
        }
        m_watch->Arm();
        return true;
    }

private:
    bool WaitOnce()
    {
        const Watchdog watchdog(*m_watch);
        const bool ended = m_watch->Wait(std::chrono::seconds(30));
        return ended && !watchdog.Fired();
    }

    const bool m_device;
    std::string m_path;
    std::unique_ptr<ConsoleWatch> m_watch;
};

// Every watch of the service, for every change of what its path names: it
// sees the change and follows the thing the path names afterwards.
TEST(EveryWatch, FollowsItsPathThroughRemovalRecreationRenameLinkAndOverflow)
{
    if (!qvx11client::IsXlibAvailable())
    {
        GTEST_SKIP() << "libX11 is not installed (scripts/install-deps installs it)";
    }
    struct Kind
    {
        const char* what;
        std::function<std::unique_ptr<Instance>()> make;
    };
    const Kind kinds[] = {
        {"X socket folder", [] { return std::make_unique<XSocketFolder>(); }},
        {"framebuffer device", [] { return std::make_unique<ConsoleFile>(true); }},
        {"active-VT attribute", [] { return std::make_unique<ConsoleFile>(false); }},
    };
    struct Case
    {
        const char* what;
        // Changes the thing at `path`; `spare` is a free path beside it.
        std::function<void(Instance&, const std::string& path, const std::string& spare)> change;
        // The generation the owner knows afterwards (0: none, then it is
        // made again as generation 3).
        int after;
    };
    const Case cases[] = {
        {"removed",
         [](Instance&, const std::string& path, const std::string&) {
             ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
         },
         0},
        {"removed and made again",
         [](Instance& instance, const std::string& path, const std::string&) {
             ASSERT_EQ(std::system(("rm -rf '" + path + "'").c_str()), 0);
             instance.Make(path, 2);
         },
         2},
        {"renamed away",
         [](Instance&, const std::string& path, const std::string& spare) {
             ASSERT_EQ(::rename(path.c_str(), spare.c_str()), 0);
         },
         0},
        {"replaced by a link",
         [](Instance& instance, const std::string& path, const std::string& spare) {
             instance.Make(spare, 2);
             ASSERT_EQ(::rename(path.c_str(), (spare + ".old").c_str()), 0);
             ASSERT_EQ(::symlink(spare.c_str(), path.c_str()), 0);
         },
         2},
        {"queue overflow",
         [](Instance& instance, const std::string& path, const std::string&) {
             // Nobody reads meanwhile: the thing's own events overflow the
             // queue, and the change comes after.
             for (int round = 0; round <= QueueLimit() / 2 + 16; ++round)
             {
                 instance.Touch(path);
             }
             instance.Make(path, 2);
         },
         2},
    };
    for (const Kind& kind : kinds)
    {
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(kind.what) + ": " + c.what);
            qvostest::TempDir dir;
            const std::string path = dir / "thing";
            auto instance = kind.make();
            instance->Make(path, 1);
            instance->Begin(path);
            ASSERT_TRUE(instance->Ready());
            c.change(*instance, path, dir / "spare");
            EXPECT_TRUE(instance->Knows(c.after));
            if (c.after == 0)
            {
                instance->Make(path, 3);
                EXPECT_TRUE(instance->Knows(3)) << "the thing made again is followed";
            }
        }
    }
}

}  // namespace
}  // namespace qvossession
