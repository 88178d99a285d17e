/*
 * Publishes the provider through a mutex-guarded weak reference, so its owner alone decides how
 * long it lives. The reader getters lock that reference first and throw once the provider is gone.
 */
#include "ipc/qvhelper/DaemonRuntimeInfo.h"

#include <mutex>

#include "foundation/qvstd/CException.h"

namespace qvhelper::DaemonRuntimeInfo
{

namespace
{

std::mutex g_providerMutex;
std::weak_ptr<Provider> g_provider;

std::shared_ptr<Provider> LiveProvider()
{
    std::shared_ptr<Provider> provider = GetProvider();
    if (!provider)
    {
        throw qvstd::CException("DaemonRuntimeInfo: no provider published");
    }
    return provider;
}

}  // namespace

void SetProvider(const std::shared_ptr<Provider>& provider)
{
    const std::lock_guard<std::mutex> lock(g_providerMutex);
    g_provider = provider;
}

std::shared_ptr<Provider> GetProvider()
{
    const std::lock_guard<std::mutex> lock(g_providerMutex);
    return g_provider.lock();
}

std::shared_ptr<IReader> GetPrimaryReader()
{
    // The temporary provider lives until the reader pointer is copied, so the reader stays valid
    // even if the provider is released next.
    return LiveProvider()->GetPrimaryReader();
}

std::shared_ptr<IReader> GetOverrideReader()
{
    return LiveProvider()->GetOverrideReader();
}

}  // namespace qvhelper::DaemonRuntimeInfo
