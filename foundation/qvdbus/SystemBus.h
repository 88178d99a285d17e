#pragma once

// The shared holder of the system-bus connection, with its watch thread and
// its two "SystemBusIO" answer threads. It is built when asked for while
// none is alive and lives while some caller holds it; a later request builds
// a new connection with new threads. A holder whose connection is lost (the
// bus restarted) or never came up is not handed out again: the next request
// builds a new one, while those still holding the old one keep it.
//
// Thread safety: all operations from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/IOHandler.h"
#include "foundation/qvdbus/Interface.h"

namespace qvdbus
{

class SystemBus
{
public:
    // The process-wide holder on the system bus; never empty.
    static std::shared_ptr<SystemBus> GetInstance();
    // The process-wide holder on the bus at `address`, shared as
    // GetInstance shares the system bus's (tests point it at a private bus).
    static std::shared_ptr<SystemBus> GetShared(const std::string& address);
    // A holder of its own on another bus (tests point it at a private bus).
    static std::shared_ptr<SystemBus> Create(const std::string& address);

    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool IsConnected() const;
    bool AttachSignal(SignalFunctorBase* functor);
    bool DetachSignal(const std::string& member, const Interface& interface, SignalFunctorBase* functor);
    // Throw SystemDBusBadConnection without a connection.
    std::vector<std::string> ListNames();
    Interface CreateInterface(const std::string& service, const std::string& path, const std::string& interface);

    std::shared_ptr<Connection> GetConnection() const { return m_connection; }

private:
    SystemBus() = default;
    void Initialize(const std::string& address);

    std::shared_ptr<Connection> m_connection;
    std::unique_ptr<IOHandler> m_handler;
};

}  // namespace qvdbus
