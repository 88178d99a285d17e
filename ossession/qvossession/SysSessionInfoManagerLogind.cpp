/*
 * Ties the manager to logind through an observer, which reports the reliable flag, and an
 * information provider. StartLogind creates the observer, subscribes to its flag and takes over
 * the current value, and each real change of the flag leads to Restart. MakeLogindProvider builds
 * the provider on the observer's agent where there is one, so that both work on the same agent.
 */
#include "ossession/qvossession/LogindObserver.h"
#include "ossession/qvossession/LogindSessionInfoProvider.h"
#include "ossession/qvossession/SysSessionInfoManager.h"

namespace qvossession
{

namespace
{
// The caller must keep the returned pointer: `stored` is only a weak reference, so once the last
// holder lets go, the next call creates another agent.
std::shared_ptr<LogindAgent> LiveOrNewAgent(std::weak_ptr<LogindAgent>& stored)
{
    if (auto agent = stored.lock())
    {
        return agent;
    }
    auto agent = LogindAgent::Create();
    stored = agent;
    return agent;
}
}  // namespace

void SysSessionInfoManager::StartLogind()
{
    std::lock_guard<std::recursive_mutex> providerLock(m_providerMutex);
    const auto agent = LiveOrNewAgent(m_logindAgent);
    auto observer = LogindObserver::Create(agent, m_self);
    m_logindObserver = observer;
    const std::weak_ptr<SysSessionInfoManager> weakSelf = m_self;
    // The callback holds the manager weakly, because the manager itself keeps the observer and the
    // subscription; a strong reference would close a cycle.
    m_reliableSubscription = observer->Reliable().Observe(
        [weakSelf](const bool& oldValue, const bool& newValue) {
            if (oldValue == newValue)
            {
                return;
            }
            if (const auto self = weakSelf.lock())
            {
                self->Restart(newValue);
            }
        },
        false);
    // Read after subscribing, so that a change between the two steps still reaches the callback.
    m_reliable = observer->Reliable().Get();
}

std::shared_ptr<SysSessionInfoProvider> SysSessionInfoManager::MakeLogindProvider()
{
    // The observer's agent, which it replaces when the bus connection is
    // lost, and which the provider keeps following; the first one
    // otherwise.
    std::shared_ptr<LogindAgent> agent;
    const auto observer = std::dynamic_pointer_cast<LogindObserver>(m_logindObserver);
    if (observer)
    {
        agent = observer->Agent();
    }
    if (agent)
    {
        m_logindAgent = agent;
    }
    else
    {
        agent = LiveOrNewAgent(m_logindAgent);
    }
    // Weak, so the provider does not keep the observer alive; without an observer the function
    // returns null.
    const std::weak_ptr<LogindObserver> weakObserver = observer;
    return std::make_shared<LogindSessionInfoProvider>(agent, [weakObserver]() -> std::shared_ptr<LogindAgent> {
        const auto followed = weakObserver.lock();
        return followed ? followed->Agent() : nullptr;
    });
}

}  // namespace qvossession
