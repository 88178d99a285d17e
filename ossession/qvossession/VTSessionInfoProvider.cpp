/*
 * Finds the active virtual terminal by polling and marks X11 sessions as active or inactive by
 * comparing it with their own VT number. The loop in Run stores the number in one shared
 * VTSessionInfo and emits a signal when it changes. ApplySessionInformation reads that same
 * object, so its answer is as recent as the last poll.
 */
#include "ossession/qvossession/VTSessionInfoProvider.h"

#include <chrono>
#include <string>

#include <boost/thread/thread.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvstd/StringConversion.h"
#include "ossession/qvossession/SessionSourceOptions.h"

namespace qvossession
{

namespace
{
qvsystem::UnixVT MakeUnixVT()
{
    const SessionSourceOptions options = GetSessionSourceOptions();
    return qvsystem::UnixVT(options.activeTtyFile, options.consoleDevice, options.ttyDevicePrefix);
}
}  // namespace

VTSessionInfo::VTSessionInfo() : SysSessionInfo("VTSessionInfo::activeVT") {}

bool VTSessionInfo::Matches(const SysSession& session) const
{
    // Reliable sessions never match, just as ApplySessionInformation refuses to serve them.
    return !session.IsReliable() && session.GetVT() == GetActiveVT();
}

std::uint32_t VTSessionInfo::GetActiveVT() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_activeVT;
}

void VTSessionInfo::SetActiveVT(std::uint32_t vt)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_activeVT = vt;
}

VTSessionInfoProvider::VTSessionInfoProvider()
    : m_info(std::make_shared<VTSessionInfo>()),
      m_vt(MakeUnixVT()),
      m_pollMs(GetSessionSourceOptions().vtPollMs),
      m_watch(std::make_unique<ConsoleWatch>(GetSessionSourceOptions().activeTtyFile, std::string()))
{
}

void VTSessionInfoProvider::Stop()
{
    // The flag is cleared before the wake-up, so that the loop finds it false when its wait ends.
    m_running = false;
    m_watch->Wake();
}

void VTSessionInfoProvider::Poll()
{
    // VT 0 is no terminal: the active VT is then unknown. A console that
    // cannot be read stays so for a while; say it once, then now and then.
    const int active = m_vt.GetActiveVT(false);
    if (active <= 0)
    {
        // exchange returns the previous value: the first failure takes this branch, later ones the
        // other, until a successful read resets the flag.
        if (!m_failureLogged.exchange(true))
        {
            QV_LOG(qvapplog::LogLevel::Error, L"VTSessionInfoProvider: cannot read the active virtual terminal");
        }
        else
        {
            QV_LOG_RETRY(qvapplog::LogLevel::Error, L"VTSessionInfoProvider: cannot read the active virtual terminal");
        }
    }
    else
    {
        m_failureLogged = false;
    }
    const std::uint32_t vt = active > 0 ? static_cast<std::uint32_t>(active) : kNoVT;
    // Emits on changes only: reads of 2, 2, 3 after an unknown start emit twice, and a failure
    // after that emits once more with kNoVT. The value is stored first, so that receivers read the
    // new one from m_info.
    if (vt != m_info->GetActiveVT())
    {
        m_info->SetActiveVT(vt);
        m_infoAvailable.Emit(m_info);
    }
}

void VTSessionInfoProvider::Run()
{
    // A second Run while the first is still looping returns at once, leaving a single polling
    // loop.
    if (m_started.exchange(true))
    {
        return;
    }
    qvsystem::SetCurrentThreadName(L"VTInfo");
    try
    {
        while (m_running)
        {
            // Armed before the read, so that a switch coming between the read and the wait falls
            // into the watched period.
            m_watch->Arm();
            Poll();
            m_watch->Wait(std::chrono::milliseconds(m_pollMs));
            // Lets the interrupt from StopSourceThread end the loop even when the wait returned
            // normally.
            boost::this_thread::interruption_point();
        }
    }
    catch (const boost::thread_interrupted&)
    {
        m_running = false;
    }
    m_started = false;
}

int VTSessionInfoProvider::ApplySessionInformation(const std::shared_ptr<SysSession>& session)
{
    if (!session || session->IsReliable())
    {
        return 0;
    }
    // Kept from before any change, as the result at the end compares against them.
    const std::uint32_t oldVT = session->GetVT();
    const bool oldActive = session->IsActive();
    const bool oldHasInfo = session->HasInfo();
    if (!session->IsType(kSessionTypeX11))
    {
        return 0;
    }
    if (oldVT == kNoVT)
    {
        // Asked only while the session has no number; once SetVT has stored one, later calls skip
        // the query.
        const std::uint32_t vt = session->QueryVT();
        if (vt == kNoVT)
        {
            QV_LOG(qvapplog::LogLevel::Warning,
                   L"VTSessionInfoProvider: Failed setting VT for session %2% on display '%1%'",
                   qvstd::Utf8ToWide(session->GetDisplayName()), session->GetUnsignedId());
            return 0;
        }
        session->SetVT(vt);
    }
    const std::uint32_t vt = session->GetVT();
    if (vt == kNoVT)
    {
        return 0;
    }
    const bool isActive = vt == m_info->GetActiveVT();
    // The HasInfo test matters for a session that is rightly inactive already: it still has to be
    // marked as described.
    if (isActive != session->IsActive() || !session->HasInfo())
    {
        session->SetActive(isActive);
        session->SetHasInfo(true);
    }
    // Example: an X11 session without a number or information is found on VT 2 while VT 2 is
    // active. The number, the active flag and HasInfo are set, giving 2; an identical second call
    // changes nothing and gives 1.
    const bool changed =
        session->GetVT() != oldVT || session->IsActive() != oldActive || session->HasInfo() != oldHasInfo;
    return changed ? 2 : 1;
}

}  // namespace qvossession
