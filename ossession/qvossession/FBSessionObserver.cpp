/*
 * Keeps a framebuffer console session registered with the session manager while the device reports
 * an accepted colour depth, and marks it active while a text VT is in front. Run arms the watch,
 * lets Poll create, update or remove the session, then waits for the next change. The observer
 * holds the session only weakly, so an expired m_session means that it has to be created. The last
 * VT and mode are remembered to skip updates that would change nothing.
 */
#include "ossession/qvossession/FBSessionObserver.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/thread/thread.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvencrypt/Crc32.h"
#include "foundation/qvstd/StringConversion.h"
#include "ossession/qvossession/ProcessScans.h"
#include "ossession/qvossession/SessionSourceOptions.h"

namespace qvossession
{

FBSessionObserver::FBSessionObserver(std::weak_ptr<ISysSessionInfoManager> manager)
    : SysSessionObserver(std::move(manager)),
      m_pollMs(GetSessionSourceOptions().framebufferPollMs),
      m_devicePath(GetSessionSourceOptions().framebufferDevice),
      m_readDepth(GetSessionSourceOptions().framebufferDepth),
      m_procRoot(GetSessionSourceOptions().procRoot),
      m_vt(GetSessionSourceOptions().activeTtyFile, GetSessionSourceOptions().consoleDevice,
           GetSessionSourceOptions().ttyDevicePrefix),
      m_watch(std::make_shared<ConsoleWatch>(GetSessionSourceOptions().activeTtyFile, m_devicePath))
{
}

void FBSessionObserver::Stop()
{
    // Cleared before the wake-up; the other way round the loop could wake, still see true and go
    // back to waiting.
    m_running = false;
    m_watch->Wake();
}

std::optional<int> FBSessionObserver::ReadFramebufferDepth(const std::string& devicePath)
{
    // Reading the screen information needs no write access, and the
    // device is nothing this service should be able to draw on.
    const int fd = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        return std::nullopt;
    }
    fb_var_screeninfo info{};
    // The result is kept so that the descriptor is closed on success and failure alike.
    const int result = ::ioctl(fd, FBIOGET_VSCREENINFO, &info);
    ::close(fd);
    if (result != 0)
    {
        return std::nullopt;
    }
    return static_cast<int>(info.bits_per_pixel);
}

bool FBSessionObserver::CheckDepth()
{
    // A depth reader from the options replaces the ioctl when one is set.
    const std::optional<int> depth = m_readDepth ? m_readDepth(m_devicePath) : ReadFramebufferDepth(m_devicePath);
    if (!depth)
    {
        return false;
    }
    const bool accepted = *depth == 16 || *depth == 24 || *depth == 32;
    // The depth is judged on each call but logged only when it changes, so a device that stays at
    // 8 bits does not fill the log at every poll.
    if (*depth != m_lastDepth)
    {
        m_lastDepth = *depth;
        if (!accepted)
        {
            QV_LOG(qvapplog::LogLevel::Info,
                   L"FBSessionObserver: Framebuffer device %1% has %2%bit depth. Only 32bit and 16bit are supported.",
                   qvstd::Utf8ToWide(kFramebufferDevice), *depth);
        }
    }
    return accepted;
}

void FBSessionObserver::RefreshGraphicalVTs(ISysSessionInfoManager& manager)
{
    m_graphicalVTs = GetXorgVTs(m_procRoot);
    for (const auto& session : manager.GetSessions())
    {
        // Framebuffer sessions are left out because their VT is set to the active one: counted as
        // graphical, the console would mark itself inactive. Duplicates with the Xorg list do no
        // harm, as only membership is tested.
        if (session->GetType() != kSessionTypeFramebuffer && session->GetVT() != kNoVT)
        {
            m_graphicalVTs.push_back(static_cast<int>(session->GetVT()));
        }
    }
}

// With VT 7 graphical, VT 3 in front and mode 0 the session becomes active on VT 3; a switch to VT
// 7 makes it inactive there.
bool FBSessionObserver::ApplyConsoleState(FBSession& session, int activeVT, int mode)
{
    const bool inGraphics = std::find(m_graphicalVTs.begin(), m_graphicalVTs.end(), activeVT) != m_graphicalVTs.end();
    // VT 0 is no terminal: the console then shows nobody's session.
    const bool activeChanged = session.SetActive(activeVT > 0 && mode == 0 && !inGraphics);
    // Both setters run before their results are combined; inside the || a changed active flag
    // would skip the VT.
    const bool vtChanged = session.SetVT(activeVT > 0 ? static_cast<std::uint32_t>(activeVT) : kNoVT);
    return activeChanged || vtChanged;
}

void FBSessionObserver::CreateSession(ISysSessionInfoManager& manager, int activeVT, int mode)
{
    if (!m_session.expired())
    {
        return;
    }
    // The id is computed from a constant name, so a session created again after a removal gets the
    // same id.
    const auto session = std::make_shared<FBSession>(qvencrypt::ComputeCrc32(kFramebufferDevice), kFramebufferDevice);
    m_session = session;
    RefreshGraphicalVTs(manager);
    // Applied before AddSession, so the manager receives the session with its VT and active flag
    // already set.
    ApplyConsoleState(*session, activeVT, mode);
    manager.AddSession(session);
    m_lastVT = activeVT;
    m_lastVTMode = mode;
}

void FBSessionObserver::UpdateSession(ISysSessionInfoManager& manager, int activeVT, int mode)
{
    if (const auto session = m_session.lock())
    {
        RefreshGraphicalVTs(manager);
        if (ApplyConsoleState(*session, activeVT, mode))
        {
            manager.UpdateSession(session);
        }
    }
    // Recorded even when nothing was reported, so Poll does not repeat the work for the same VT
    // and mode.
    m_lastVT = activeVT;
    m_lastVTMode = mode;
}

void FBSessionObserver::RemoveSession(ISysSessionInfoManager& manager)
{
    if (const auto session = m_session.lock())
    {
        // The local pointer keeps the session alive through the manager's call, while m_session
        // already reads as expired and lets a later Poll create a new one.
        m_session.reset();
        manager.RemoveSession(session);
        m_lastVT = -1;
        m_lastVTMode = 255;
    }
}

bool FBSessionObserver::Initialize()
{
    if (CheckDepth())
    {
        if (const auto manager = LockManager())
        {
            const int activeVT = m_vt.GetActiveVT(false);
            CreateSession(*manager, activeVT, m_vt.GetActiveVTMode(false));
        }
    }
    else
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"FrameBuffer: Cannot access %1%, frame buffer support unavailable",
               qvstd::Utf8ToWide(kFramebufferDevice));
    }
    // A refused depth is no failure: Poll checks again and creates the session once the depth is
    // accepted.
    return true;
}

// Returns false only when the manager is gone, which ends the loop in Run.
bool FBSessionObserver::Poll()
{
    if (CheckDepth())
    {
        const int activeVT = m_vt.GetActiveVT(false);
        const int mode = m_vt.GetActiveVTMode(false);
        const auto manager = LockManager();
        if (!manager)
        {
            return false;
        }
        if (m_session.expired())
        {
            CreateSession(*manager, activeVT, mode);
        }
        else if (activeVT != m_lastVT || mode != m_lastVTMode)
        {
            UpdateSession(*manager, activeVT, mode);
        }
    }
    else
    {
        const auto manager = LockManager();
        if (!manager)
        {
            return false;
        }
        RemoveSession(*manager);
    }
    return true;
}

void FBSessionObserver::Run()
{
    // One run per observer: a second call returns at once, also after the first has ended.
    if (m_started.exchange(true))
    {
        return;
    }
    qvsystem::SetCurrentThreadName(L"FBSession");
    std::array<qvstd::SignalConnection, 4> connections;
    if (const auto manager = LockManager())
    {
        // Weak, so that callbacks held by the manager do not keep the watch alive after the
        // observer.
        const std::weak_ptr<ConsoleWatch> watch = m_watch;
        const auto wake = [watch](unsigned int) {
            if (const auto live = watch.lock())
            {
                live->Wake();
            }
        };
        connections = manager->RegisterSessionCallbacks(wake, wake, wake, [wake] { wake(0); });
    }
    else
    {
        // Not set back to true: a Stop before the loop began stays a stop.
        m_running = false;
    }
    try
    {
        while (m_running)
        {
            // Arming comes before the reading in Poll, so a change made while Poll runs still ends
            // the following Wait.
            m_watch->Arm();
            if (!Poll())
            {
                break;
            }
            // The active VT matters only while there is a session to mark.
            m_watch->Wait(std::chrono::milliseconds(m_pollMs), !m_session.expired());
            // The wait blocks in the system's poll, which Boost cannot interrupt; an interruption
            // requested meanwhile is thrown here.
            boost::this_thread::interruption_point();
        }
    }
    catch (const boost::thread_interrupted&)
    {
        QV_LOG(qvapplog::LogLevel::Verbose, L"FBSessionObserver: thread_interrupted");
    }
    // Reached after a stop, a lost manager or an interruption, so the manager's callbacks are
    // disconnected in each of these cases.
    for (auto& connection : connections)
    {
        connection.Disconnect();
    }
    m_running = false;
}

}  // namespace qvossession
