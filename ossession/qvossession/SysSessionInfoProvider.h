#pragma once

// A source of session information, with the thread its loop runs on.

#include <functional>
#include <memory>

#include "foundation/qvstd/Signal.h"
#include "foundation/qvsystem/CThread.h"
#include "ossession/qvossession/SysSessionInfo.h"

namespace qvossession
{

class SysSessionInfoProvider : public std::enable_shared_from_this<SysSessionInfoProvider>
{
public:
    using InfoPtr = std::shared_ptr<SysSessionInfo>;
    using InfoCallback = std::function<void(const InfoPtr&)>;

    virtual ~SysSessionInfoProvider();

    virtual bool IsAvailable() = 0;
    virtual bool IsReliable() = 0;
    // 0 not served, 1 served without change, 2 served and changed.
    virtual int ApplySessionInformation(const std::shared_ptr<SysSession>& session) = 0;
    virtual qvstd::SignalConnection RegisterSessionInformationAvailable(InfoCallback callback, bool replay);
    virtual void Start() = 0;
    virtual void Run() = 0;
    virtual void Stop() = 0;

    qvstd::SignalConnection RegisterSessionInformationRemoved(InfoCallback callback);
    // Throws std::bad_weak_ptr when the provider is not held by a
    // shared pointer, boost::thread_resource_error without a thread.
    void StartThread();
    // Stops, interrupts and joins for at most 5 seconds, then detaches.
    // From the provider's own thread it detaches at once.
    void StopThread();

protected:
    qvstd::DirectSignal<void(const InfoPtr&)> m_infoAvailable;
    qvstd::DirectSignal<void(const InfoPtr&)> m_infoRemoved;

private:
    std::unique_ptr<qvsystem::CThread> m_thread;
};

// Stops the thread of a source: Interrupt, a join bounded to 5 seconds,
// detach on time-out (logged with `timeoutText`) or on its own thread.
void StopSourceThread(std::unique_ptr<qvsystem::CThread>& thread, const wchar_t* timeoutText);

}  // namespace qvossession
