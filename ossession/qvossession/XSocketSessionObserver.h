#pragma once

// Makes an X11 session for every socket in the X socket folder that a
// server listens on, and follows the folder by its path: a new socket
// replaces the session of its display, a deleted one removes it. The
// folder removed or renamed takes its sessions with it and is looked for
// again (on a timer as well as by its name); made again, or named anew (a
// link, another folder renamed in its place), it is listed again and the
// table reconciled with it, as after a queue overflow. In /tmp, which
// every user writes, its name is looked at every 10 s instead of watched
// (PathWatch): files anyone makes there do not wake the loop, nor do
// files in the folder that name no display. The events of one
// round are handled as one batch: one walk over the processes for all the
// servers it needs. A server gone without removing its socket (killed)
// ends its session: its exit wakes the loop (one process descriptor per
// server process, whatever number of displays it serves) and a socket
// that refuses connections is no display.
// What a local user's sockets may cost is bounded: root's sockets come
// first; the sockets of any other owner make at most kOwnerShare sessions
// at a time (the others wait until one of them ends), and at most one of
// that owner's servers is asked for its VT per round and per 250 ms,
// after root's, whether or not it held a session in between. A VT
// question that got no answer is asked again once its session's time to
// ask again has come (XSession::VTAskDelayMs).
// Churn in the folder, of whatever names and kinds, costs a few rounds a
// second: a round starts no sooner than kRoundGapMs (or twice what the
// round cost, up to MaxRoundGapMs) after the one before ended; what happens
// meanwhile waits for it (one listing for an overflowed queue, the last
// word per display), and a folder of other names costs reads only, spaced
// too.
// Without inotify (no instance or no watch left) the folder is looked at
// every 10 s instead, and listed only then.
// Runs only while logind cannot be trusted.
//
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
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

    // Sessions the sockets of one owner other than root make at a time.
    static constexpr std::size_t kOwnerShare = 8;
    // The least time (ms of the clock) from the end of a round to the start
    // of the next; after a costly round, kRoundCostTimes what it took, up
    // to kMaxRoundGapMs or, where a round may spend longer asking servers,
    // kRoundCostTimes the lookup time and a little: the thread rounds for a
    // third of the time at most.
    static constexpr int kRoundGapMs = 250;
    static constexpr std::uint64_t kRoundCostTimes = 2;
    static constexpr int kMaxRoundGapMs = 4000;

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
    // The rounds Poll has run so far: what the folder's changes cost.
    std::uint64_t GetRoundCount() const { return m_rounds; }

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
    // The sockets that may make sessions now: root's, then those of each
    // other owner within its share (the sessions it keeps count); the
    // others wait. Other files are none.
    std::vector<int> Admit(const std::vector<int>& displays);
    // Waiting displays whose owner has room again.
    std::vector<int> TakeWaiting();
    std::size_t HeldBy(uid_t owner) const;
    bool AnyWaitingWithRoom() const;
    // Ends the sessions whose socket nobody listens on any more; `all`:
    // every session, else those whose server process ended.
    void DropRefused(ISysSessionInfoManager& manager, bool all);
    // Keeps a process descriptor of each announced session's server, one
    // per process.
    void FollowServers();
    void CloseServer(int display);
    // Whether a wake of the watch brought anything a round must handle.
    bool Concerns(const qvfileutils::PathWatch::Notice& notice) const;
    // Queues the removal of the display's session: the one this observer
    // announced (its add may not have reached the table yet) and the one
    // the table holds.
    void RemoveDisplay(ISysSessionInfoManager& manager, int display, bool obsolete);
    // Adds the session; its VT is learned by the next LearnPendingVTs.
    void Announce(ISysSessionInfoManager& manager, const std::shared_ptr<XSession>& session);
    // Asks the servers of the announced sessions whose VT is pending; false
    // once the manager is gone.
    bool LearnPendingVTs();
    // Whether a pending VT may be asked now.
    bool AnyVTPending() const;
    // Ms until a pending VT that got no answer may be asked again; -1 when
    // none waits.
    int NextVTAskMs() const;
    static std::uint64_t MaxRoundGapMs();
    // Ms (of the clock) until the next round may start; 0: now.
    int RoundGapLeftMs() const;
    // Sleeps until the watch has events, Stop is called, or `timeoutMs`
    // (-1: no limit) has passed.
    void WaitForChange(int timeoutMs);

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_started{false};
    const std::shared_ptr<qvtimeutils::IDurationClock> m_clock;
    qvfileutils::PathWatch m_watch;
    std::size_t m_folder = 0;
    bool m_listed = false;
    // Read by a wait or a round, handled by the next round.
    std::vector<qvfileutils::PathWatch::Notice> m_notices;
    // Read between two rounds, for the next one; whether it holds
    // anything for it.
    std::unique_ptr<Round> m_pending;
    bool m_anyPending = false;
    // When the last round ended (clock ticks), and how many ran.
    std::uint64_t m_lastRoundMs = 0;
    // The gap after the last round (see kRoundGapMs).
    int m_roundGapMs = kRoundGapMs;
    std::atomic<std::uint64_t> m_rounds{0};
    int m_pollMs = 250;
    // When the sockets of servers not followed by a descriptor were last
    // knocked at (clock ticks); none yet.
    std::uint64_t m_lastKnockMs = 0;
    bool m_knocked = false;
    const std::string m_socketFolder;
    const std::string m_procRoot;
    // An eventfd that Stop writes; -1 when none could be made (the wait
    // then wakes every poll interval to see the stop).
    const int m_wake;
    // The sessions this observer added, by display.
    std::map<int, std::shared_ptr<XSession>> m_announced;
    // The owners of their sockets, and of the sockets that wait for room.
    std::map<int, uid_t> m_owners;
    std::map<int, uid_t> m_waiting;
    // Owners told to wait, logged once until none of theirs waits.
    std::set<uid_t> m_toldWaiting;
    // When a server of an owner other than root was last asked for its VT.
    std::map<uid_t, std::uint64_t> m_askedAt;
    // The server process of each followed display, and a process
    // descriptor per server process (readable once it ended).
    std::map<int, int> m_serverOfDisplay;
    std::map<int, int> m_processes;
    // Servers seen ending while a session of theirs stays: not followed
    // again (a process not reaped yet would wake the loop at once).
    std::set<int> m_ended;
};

}  // namespace qvossession
