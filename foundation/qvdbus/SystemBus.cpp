#include "foundation/qvdbus/SystemBus.h"

#include <iterator>
#include <map>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/IOServiceCallbackPolicy.h"
#include "foundation/qvsystem/CThread.h"

namespace qvdbus
{

namespace
{

// Held while a holder is built.
std::mutex g_creationMutex;
// Guards g_current alone, so a caller finding a live holder never waits
// for a creation.
std::mutex g_currentMutex;
// The shared holder of each address asked for (one in the service).
std::map<std::string, std::weak_ptr<SystemBus>> g_current;

// The address's holder while it is alive and connected. The reference is
// taken outside the lock: a holder whose last user just let go may be
// destroyed here, which joins its threads.
std::shared_ptr<SystemBus> Current(const std::string& address)
{
    std::weak_ptr<SystemBus> weak;
    {
        const std::lock_guard<std::mutex> lock(g_currentMutex);
        const auto found = g_current.find(address);
        if (found == g_current.end())
        {
            return nullptr;
        }
        weak = found->second;
    }
    auto current = weak.lock();
    return current && current->IsConnected() ? current : nullptr;
}

}  // namespace

std::shared_ptr<SystemBus> SystemBus::GetInstance()
{
    return GetShared(kSystemBusAddress);
}

std::shared_ptr<SystemBus> SystemBus::GetShared(const std::string& address)
{
    if (auto current = Current(address))
    {
        return current;
    }
    const std::lock_guard<std::mutex> lock(g_creationMutex);
    if (auto current = Current(address))
    {
        return current;
    }
    // A holder whose bus hung up stays with those who hold it (their
    // subscriptions and calls end there); from now on callers get a new
    // connection. One that could not connect is not kept either, so the
    // next request tries the bus again.
    auto created = Create(address);
    {
        const std::lock_guard<std::mutex> currentLock(g_currentMutex);
        for (auto it = g_current.begin(); it != g_current.end();)
        {
            it = it->second.expired() ? g_current.erase(it) : std::next(it);
        }
        g_current[address] = created;
    }
    return created;
}

std::shared_ptr<SystemBus> SystemBus::Create(const std::string& address)
{
    std::shared_ptr<SystemBus> bus(new SystemBus());
    bus->Initialize(address);
    return bus;
}

void SystemBus::Initialize(const std::string& address)
{
    std::shared_ptr<qvasyncwrapper::IIOServiceImpl> pool = qvasyncwrapper::CreateIOService(
        2, [](std::uint64_t index) { qvsystem::SetCurrentThreadName(L"SystemBusIO" + std::to_wstring(index)); });
    m_connection = Connection::Create(std::make_unique<IOServiceCallbackPolicy>(std::move(pool)));
    if (m_connection && m_connection->Open(address))
    {
        m_handler = std::make_unique<IOHandler>(qvstd::nn<std::shared_ptr<Connection>>(m_connection));
        return;
    }
    QV_LOG(qvapplog::LogLevel::Error, L"SystemBus: Initializing System DBus failed");
    m_connection.reset();
}

SystemBus::~SystemBus()
{
    if (m_handler)
    {
        m_handler->Stop();
        m_handler.reset();
    }
    if (m_connection)
    {
        m_connection->DetachAllSignals();
    }
    m_connection.reset();
}

bool SystemBus::IsConnected() const
{
    return m_connection && m_connection->IsConnected();
}

bool SystemBus::AttachSignal(SignalFunctorBase* functor)
{
    return m_connection && m_connection->AttachSignal(functor);
}

bool SystemBus::DetachSignal(const std::string& member, const Interface& interface, SignalFunctorBase* functor)
{
    return m_connection &&
           interface.GetConnection()->DetachSignal(member, interface.GetPath(), interface.GetInterface(), functor);
}

std::vector<std::string> SystemBus::ListNames()
{
    if (!m_connection)
    {
        throw SystemDBusBadConnection("SystemBus: Failed to retrieve services");
    }
    return m_connection->ListNames();
}

Interface SystemBus::CreateInterface(const std::string& service, const std::string& path, const std::string& interface)
{
    if (!m_connection)
    {
        throw SystemDBusBadConnection("SystemBus: Failed to create interface: " + interface + " Path: " + path +
                                      " Service: " + service);
    }
    return Interface(qvstd::nn<std::shared_ptr<IConnection>>(m_connection), service, path, interface);
}

}  // namespace qvdbus
