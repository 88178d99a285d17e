#pragma once

// Makes an X11 session for every socket in the X socket folder that a
// server listens on, and follows the folder by its path: a new socket
// replaces the session of its display, a deleted one removes it. The
// folder removed or renamed takes its sessions with it and is looked for
// again (on a timer as well as by its name); made again, or named anew (a
// link, another folder renamed in its place), it is listed again and the
// table reconciled with it, as after a queue overflow. The events of one
// round are handled as one batch: one walk over the processes for all the
// servers it needs. A server gone without removing its socket (killed)
// ends its session: its exit wakes the loop (a process descriptor) and a
// socket that refuses connections is no display.
// Runs only while logind cannot be trusted.
//
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/qvfileutils/PathWatch.h"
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
    // What one round read: the events folded per display, or a new look.
    struct Round;
    void Fold(const std::vector<qvfileutils::PathWatch::Notice>& notices, Round& round) const;
    // The folder is gone: every session of it goes.
    void RemoveAll(ISysSessionInfoManager& manager);
    // Lists the folder and makes the table hold what it lists.
    void Reconcile(ISysSessionInfoManager& manager);
    // Adds sessions for displays whose socket appeared, replacing theirs.
    void AddDisplays(ISysSessionInfoManager& manager, const std::vector<int>& displays, bool replace);
    // Ends the sessions whose socket nobody listens on any more; `all`:
    // every session, else those whose server process ended.
    void DropRefused(ISysSessionInfoManager& manager, bool all);
    // Keeps a process descriptor of each announced session's server.
    void FollowServers();
    void CloseServer(int display);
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
    qvfileutils::PathWatch m_watch;
    std::size_t m_folder = 0;
    bool m_listed = false;
    std::vector<qvfileutils::PathWatch::Notice> m_notices;
    int m_pollMs = 250;
    // When the folder was last looked for, and the sockets of servers not
    // followed by a descriptor last knocked at.
    std::chrono::steady_clock::time_point m_lastLook{};
    std::chrono::steady_clock::time_point m_lastKnock{};
    const std::string m_socketFolder;
    const std::string m_procRoot;
    // An eventfd that Stop writes; -1 when none could be made (the wait
    // then wakes every poll interval to see the stop).
    const int m_wake;
    // The sessions this observer added, by display.
    std::map<int, std::shared_ptr<XSession>> m_announced;
    // Process descriptors of their servers (readable once a server ended).
    std::map<int, int> m_servers;
};

}  // namespace qvossession
