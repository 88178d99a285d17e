/*
 * Gives session information sources their signals and the start and bounded stop of their threads.
 * StartThread runs the subclass's Run on a new thread, and StopThread calls Stop before it
 * interrupts and joins that thread. The joining part is a free function, so that a source which is
 * not a provider can use it too.
 */
#include "ossession/qvossession/SysSessionInfoProvider.h"

#include <boost/chrono.hpp>

#include "foundation/qvapplog/Log.h"

namespace qvossession
{

void StopSourceThread(std::unique_ptr<qvsystem::CThread>& thread, const wchar_t* timeoutText)
{
    if (!thread)
    {
        return;
    }
    boost::thread& handle = thread->GetThread();
    if (handle.get_id() == boost::this_thread::get_id())
    {
        // Joining ourselves would deadlock; the body ends after the caller.
        handle.detach();
    }
    else if (handle.joinable())
    {
        thread->Interrupt();
        if (!qvsystem::JoinUninterrupted(handle, boost::chrono::steady_clock::now() + boost::chrono::seconds(5)))
        {
            QV_LOG(qvapplog::LogLevel::Error, timeoutText);
            handle.detach();
        }
    }
    // The handle is joined, detached or was never joinable here, so dropping it does not wait for
    // the thread.
    thread.reset();
}

SysSessionInfoProvider::~SysSessionInfoProvider() = default;

qvstd::SignalConnection SysSessionInfoProvider::RegisterSessionInformationAvailable(InfoCallback callback, bool)
{
    return m_infoAvailable.Connect(std::move(callback));
}

qvstd::SignalConnection SysSessionInfoProvider::RegisterSessionInformationRemoved(InfoCallback callback)
{
    return m_infoRemoved.Connect(std::move(callback));
}

void SysSessionInfoProvider::StartThread()
{
    std::shared_ptr<SysSessionInfoProvider> self = shared_from_this();
    // The body owns a strong reference, so the provider cannot be destroyed while Run is still
    // executing, even after a detach.
    auto thread = std::make_unique<qvsystem::CThread>([self]() { self->Run(); });
    m_thread = std::move(thread);
    m_thread->RunThread();
}

void SysSessionInfoProvider::StopThread()
{
    if (!m_thread)
    {
        return;
    }
    Stop();
    StopSourceThread(m_thread, L"SysSessionInfoProvider: Failed to join observer thread in time");
}

}  // namespace qvossession
