#pragma once

// A source that creates and removes sessions, with the thread its loop
// runs on and the reliable flag that the manager follows.

#include <memory>

#include "foundation/qvobservables/ObservablePropertyAtomic.h"
#include "foundation/qvsystem/CThread.h"
#include "ossession/qvossession/ISysSessionInfoManager.h"

namespace qvossession
{

class SysSessionObserver : public std::enable_shared_from_this<SysSessionObserver>
{
public:
    explicit SysSessionObserver(std::weak_ptr<ISysSessionInfoManager> manager);
    virtual ~SysSessionObserver();

    // -1 when this source does not know the process.
    virtual int GetSessionIdOfProcess(int pid) = 0;
    // false: the source is unusable and no thread is started.
    virtual bool Initialize() = 0;
    virtual void Run() = 0;
    virtual void Stop() = 0;

    // Initialize, then the thread when it returned true.
    void StartThread();
    void StopThread();

    qvobservables::ObservablePropertyAtomic<bool>& Reliable() { return m_reliable; }

protected:
    std::shared_ptr<ISysSessionInfoManager> LockManager() const { return m_manager.lock(); }

    qvobservables::ObservablePropertyAtomic<bool> m_reliable{false};

private:
    const std::weak_ptr<ISysSessionInfoManager> m_manager;
    std::unique_ptr<qvsystem::CThread> m_thread;
};

}  // namespace qvossession
