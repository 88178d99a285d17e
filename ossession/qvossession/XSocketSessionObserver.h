#pragma once

// Makes an X11 session for every socket in the X socket folder and follows
// the folder with inotify: a new socket replaces the session of its display,
// a deleted one removes it. Runs only while logind cannot be trusted.
//
// A session enters the table at once; its VT is asked of its X server on
// the observer's thread afterwards, the servers of all new sessions side by
// side within one lookup deadline, and a session whose VT became known is
// announced as updated.
//
// Thread safety: its own thread is the only one touching its fields; it
// reaches the manager through the queueing calls and ForEachSession.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvsystem/INotify.h"
#include "ossession/qvossession/SysSessionObserver.h"
#include "ossession/qvossession/XSession.h"

namespace qvossession
{

class XSocketSessionObserver : public SysSessionObserver
{
public:
    explicit XSocketSessionObserver(std::weak_ptr<ISysSessionInfoManager> manager,
                                    std::string socketFolder = kXSocketFolder);
    ~XSocketSessionObserver() override;
    XSocketSessionObserver(const XSocketSessionObserver&) = delete;
    XSocketSessionObserver& operator=(const XSocketSessionObserver&) = delete;

    int GetSessionIdOfProcess(int) override { return -1; }
    bool Initialize() override;
    void Run() override;
    // From any thread: ends the wait between rounds at once.
    void Stop() override;

    // One round of the loop, without waiting; false when the loop must end.
    bool Poll();
    // The interval of the timed waits: while the folder is not watched,
    // and after a round that left sessions waiting for their VT.
    int GetPollIntervalMs() const { return m_pollMs; }
    // How long the next wait may last: -1 (until the folder changes or a
    // stop) when neither of those holds.
    int NextWaitMs() const;
    // The manager's first X11 session of the display, empty when none.
    std::shared_ptr<SysSession> FindMatchingSession(int display);

private:
    bool HandleEvent(ISysSessionInfoManager& manager, const qvsystem::INotify::Event& event);
    // Queues the removal of the display's session: the one this observer
    // announced (its add may not have reached the table yet) and the one
    // the table holds.
    void RemoveDisplay(ISysSessionInfoManager& manager, int display, bool obsolete);
    // Adds the session; its VT is learned by the next LearnPendingVTs.
    void Announce(ISysSessionInfoManager& manager, const std::shared_ptr<XSession>& session);
    // Asks the servers of the announced sessions whose VT is pending; false
    // once the manager is gone.
    bool LearnPendingVTs();
    bool AnyVTPending() const;
    // Sleeps until the watch has events, Stop is called, or `timeoutMs`
    // (-1: no limit) has passed.
    void WaitForChange(int timeoutMs);

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_started{false};
    int m_failures = 0;
    qvsystem::INotify m_watch;
    std::vector<qvsystem::INotify::Event> m_events;
    int m_pollMs = 250;
    const std::string m_socketFolder;
    const std::string m_procRoot;
    // An eventfd that Stop writes; -1 when none could be made (the wait
    // then wakes every poll interval to see the stop).
    const int m_wake;
    // The sessions this observer added, by display.
    std::map<int, std::shared_ptr<XSession>> m_announced;
};

}  // namespace qvossession
