/*
 * Builds the table of factories that turn a logind session into an X11, Wayland or terminal
 * session of the model. Each factory takes its data from the logind session it is handed, and the
 * caller owns the result.
 */
#include <memory>

#include "ossession/qvossession/LogindObserver.h"
#include "ossession/qvossession/LogindSessionInfo.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvossession/TerminalSession.h"
#include "ossession/qvossession/WaylandSession.h"
#include "ossession/qvossession/XSession.h"
#include "ossession/qvx11client/XLibraries.h"

namespace qvossession
{

// The sessions logind's sessions become; the logind observer keeps their
// information itself (infoSource 1).
LogindSessionKinds DefaultLogindSessionKinds()
{
    // The factories read procRoot when they run, not when the table is built.
    LogindSessionKinds kinds;
    kinds.x11 = [](const LogindSessionInfo& information, int display) -> std::shared_ptr<SysSession> {
        // Checked on every call; without Xlib the caller gets null and must handle it.
        if (!qvx11client::IsXlibAvailable())
        {
            return nullptr;
        }
        return std::make_shared<XSession>(information.GetInfoId(), display, 1, GetSessionSourceOptions().procRoot);
    };
    kinds.wayland = [](const LogindSessionInfo& information,
                       const std::weak_ptr<LogindAgent>& agent) -> std::shared_ptr<SysSession> {
        return std::make_shared<WaylandSession>(
            information.GetInfoId(),
            [agent](int pid, int id) {
                // Held weakly, so the session does not keep the agent alive; once the agent is
                // gone, the answer is false.
                const auto live = agent.lock();
                if (!live)
                {
                    return false;
                }
                const auto owner = live->GetSessionByPID(pid);
                // If pid 812 belongs to session 4, id 4 gives true and id 7 false; a pid without a
                // session gives false.
                return owner && owner->GetId() == id;
            },
            GetSessionSourceOptions().procRoot);
    };
    kinds.terminal = [](const LogindSessionInfo& information) -> std::shared_ptr<SysSession> {
        return std::make_shared<TerminalSession>(information.GetInfoId(), information.GetTTY(),
                                                 information.GetService(), 1);
    };
    return kinds;
}

}  // namespace qvossession
