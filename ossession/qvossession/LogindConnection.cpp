/*
 * Decides once, in the constructor, whether logind can be used, and then hands out D-Bus
 * interfaces for its objects. m_bus is set only if the bus is connected and lists logind's name.
 * The other methods test IsConnected first, so without a bus they return false, do nothing or
 * throw.
 */
#include "ossession/qvossession/LogindConnection.h"

#include <algorithm>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/SystemBus.h"
#include "ossession/qvossession/SessionSourceOptions.h"

namespace qvossession
{

LogindConnection::LogindConnection()
{
    const SessionSourceOptions options = GetSessionSourceOptions();
    std::shared_ptr<qvdbus::SystemBus> bus = options.systemBus ? options.systemBus() : qvdbus::SystemBus::GetInstance();
    if (!bus || !bus->IsConnected())
    {
        QV_LOG(qvapplog::LogLevel::Info, L"systemd: DBus error, logind unavailable");
        return;
    }
    try
    {
        const std::vector<std::string> names = bus->ListNames();
        // The name must be on the bus at this moment. A logind that starts later is not noticed by
        // this object; it takes a new one.
        if (std::find(names.begin(), names.end(), kLogindService) != names.end())
        {
            QV_LOG(qvapplog::LogLevel::Info, L"systemd: logind service available");
            m_bus = std::move(bus);
        }
    }
    catch (const qvdbus::SystemDBusBadConnection&)
    {
    }
}

bool LogindConnection::IsConnected() const
{
    // The bus is asked at each call, so a true answer can turn false later, while an empty m_bus
    // stays empty.
    return m_bus && m_bus->IsConnected();
}

// On false the bus has not taken the functor, and the caller still owns it.
bool LogindConnection::AttachSignal(qvdbus::SignalFunctorBase* functor)
{
    return IsConnected() && m_bus->AttachSignal(functor);
}

void LogindConnection::DetachSignal(const std::string& member, const qvdbus::Interface& interface,
                                    qvdbus::SignalFunctorBase* functor)
{
    if (IsConnected())
    {
        m_bus->DetachSignal(member, interface, functor);
    }
}

qvdbus::Interface LogindConnection::Create(const std::string& path, const std::string& interface) const
{
    if (!IsConnected())
    {
        throw qvdbus::SystemDBusBadConnection("Failed to create interface: " + interface + " Path: " + path +
                                              " Service: " + kLogindService);
    }
    return m_bus->CreateInterface(kLogindService, path, interface);
}

qvdbus::Interface LogindConnection::CreateManagerInterface() const
{
    return Create(kLogindPath, kLogindManagerInterface);
}

qvdbus::Interface LogindConnection::CreateSeatInterface(const std::string& path) const
{
    return Create(path, kLogindSeatInterface);
}

qvdbus::Interface LogindConnection::CreateSessionInterface(const std::string& path) const
{
    return Create(path, kLogindSessionInterface);
}

qvdbus::Interface LogindConnection::CreatePropertiesInterface(const std::string& path) const
{
    return Create(path, qvdbus::kPropertiesInterface);
}

}  // namespace qvossession
