/*
 * Holds the process-wide access points of the IPC layer: the current IPC object, the configuration
 * hub factory and the shared shutdown state. The first two are each guarded by their own mutex and
 * handed out as copies, so callers use them with no lock held.
 */
#include "ipc/qvinterprocessbase/IInterProcessBase.h"

#include <mutex>

#include "ipc/qvinterprocessbase/IIpcConfigurationHub.h"
#include "ipc/qvinterprocessbase/IpcShutdownState.h"

namespace qvinterprocessbase
{

namespace
{

std::mutex g_processIpcMutex;
std::weak_ptr<IInterProcessBase> g_processIpc;

std::mutex g_hubFactoryMutex;
ConfigurationHubFactory g_hubFactory;

}  // namespace

std::wstring DisconnectReasonName(std::uint32_t reason)
{
    static const wchar_t* const kNames[] = {
        L"Invalid",
        L"UserEnd",
        L"Logoff",
        L"SystemShutdown",
        L"TerminatedByNetwork",
        L"ConnectionClosed",
        L"ReadFailed",
        L"ExternalAPITooOld",
        L"IncompatibleVersion",
        L"ExternalAPITooNew",
        L"Maintenance",
        L"AuthentificationFailed",
        L"OtherGUIProcessRunning",
    };
    // The table is indexed by the reason value, so its order must match DisconnectReason: 12 gives
    // the last name, 13 an empty string.
    if (reason < sizeof(kNames) / sizeof(kNames[0]))
    {
        return kNames[reason];
    }
    return {};
}

void SetProcessIpc(const std::shared_ptr<IInterProcessBase>& ipc)
{
    const std::lock_guard<std::mutex> lock(g_processIpcMutex);
    g_processIpc = ipc;
}

std::shared_ptr<IInterProcessBase> GetProcessIpc()
{
    const std::lock_guard<std::mutex> lock(g_processIpcMutex);
    return g_processIpc.lock();
}

void ShutdownIpc(std::uint32_t reason, bool final)
{
    // The strong pointer keeps the object alive until ShutDown returns, even if its owner lets go
    // meanwhile.
    if (const std::shared_ptr<IInterProcessBase> ipc = GetProcessIpc())
    {
        ipc->ShutDown(reason, final);
    }
}

void SetConfigurationHubFactory(ConfigurationHubFactory factory)
{
    const std::lock_guard<std::mutex> lock(g_hubFactoryMutex);
    g_hubFactory = std::move(factory);
}

ConfigurationHubFactory GetConfigurationHubFactory()
{
    const std::lock_guard<std::mutex> lock(g_hubFactoryMutex);
    return g_hubFactory;
}

const std::shared_ptr<IpcShutdownState>& IpcShutdownState::ProcessWide()
{
    // Created on first use, with initialization that is thread-safe by the language.
    static const std::shared_ptr<IpcShutdownState> state = std::make_shared<IpcShutdownState>();
    return state;
}

}  // namespace qvinterprocessbase
