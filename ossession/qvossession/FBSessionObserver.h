#pragma once

// Follows the framebuffer console: while /dev/fb0 has a usable colour depth
// it is a session in the manager's table, active while a text VT in
// automatic mode (no X server on it) is in front. It looks when the device
// appears, goes or was written, when the active VT changes and when the
// manager's table changes (a program taking over a VT sets its mode, which
// tells nobody, and usually comes with a session); between those it waits
// without cost. Where the files cannot be watched it polls instead.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/qvsystem/UnixVT.h"
#include "ossession/qvossession/ConsoleWatch.h"
#include "ossession/qvossession/FBSession.h"
#include "ossession/qvossession/SysSessionObserver.h"

namespace qvossession
{

class FBSessionObserver : public SysSessionObserver
{
public:
    explicit FBSessionObserver(std::weak_ptr<ISysSessionInfoManager> manager);

    int GetSessionIdOfProcess(int) override { return -1; }
    bool Initialize() override;
    void Run() override;
    void Stop() override;

    // One round of the loop; false when the manager is gone.
    bool Poll();

    // The colour depth from the FBIOGET_VSCREENINFO request, the device
    // opened read-only; no value when it cannot be read.
    static std::optional<int> ReadFramebufferDepth(const std::string& devicePath);

private:
    bool CheckDepth();
    void RefreshGraphicalVTs(ISysSessionInfoManager& manager);
    bool ApplyConsoleState(FBSession& session, int activeVT, int mode);
    void CreateSession(ISysSessionInfoManager& manager, int activeVT, int mode);
    void UpdateSession(ISysSessionInfoManager& manager, int activeVT, int mode);
    void RemoveSession(ISysSessionInfoManager& manager);

    std::atomic<bool> m_running{true};
    std::atomic<bool> m_started{false};
    std::weak_ptr<FBSession> m_session;
    int m_pollMs;
    int m_lastVT = -1;
    int m_lastVTMode = 255;
    int m_lastDepth = 0;
    std::vector<int> m_graphicalVTs;
    const std::string m_devicePath;
    const std::function<std::optional<int>(const std::string&)> m_readDepth;
    const std::string m_procRoot;
    const qvsystem::UnixVT m_vt;
    // Shared with the manager's callbacks, which may outlive the loop.
    const std::shared_ptr<ConsoleWatch> m_watch;
};

}  // namespace qvossession
