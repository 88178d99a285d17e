/*
 * Runs a session source's loop on its own thread once Initialize has accepted the source, and
 * stops it through the helper shared with the information providers.
 */
#include "ossession/qvossession/SysSessionObserver.h"

#include "ossession/qvossession/SysSessionInfoProvider.h"

namespace qvossession
{

SysSessionObserver::SysSessionObserver(std::weak_ptr<ISysSessionInfoManager> manager) : m_manager(std::move(manager)) {}

SysSessionObserver::~SysSessionObserver() = default;

void SysSessionObserver::StartThread()
{
    if (!Initialize())
    {
        return;
    }
    std::shared_ptr<SysSessionObserver> self = shared_from_this();
    m_thread = std::make_unique<qvsystem::CThread>([self]() { self->Run(); });
    m_thread->RunThread();
}

void SysSessionObserver::StopThread()
{
    // Also the case after a failed Initialize: Stop is then not called.
    if (!m_thread)
    {
        return;
    }
    Stop();
    StopSourceThread(m_thread, L"SysSessionObserver: Failed to join observer thread in time");
}

}  // namespace qvossession
