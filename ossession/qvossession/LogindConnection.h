#pragma once

// The system-bus state that the logind agent shares with every seat and
// session information it creates: present only when logind owned its name
// on the bus when the agent was built.

#include <memory>
#include <string>

#include "foundation/qvdbus/Interface.h"
#include "foundation/qvdbus/SignalFunctor.h"

namespace qvdbus
{
class SystemBus;
}

namespace qvossession
{

inline constexpr const char* kLogindService = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManagerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* kLogindSeatInterface = "org.freedesktop.login1.Seat";
inline constexpr const char* kLogindSessionInterface = "org.freedesktop.login1.Session";

class LogindConnection
{
public:
    // Runs the availability test.
    LogindConnection();

    bool IsConnected() const;
    bool AttachSignal(qvdbus::SignalFunctorBase* functor);
    void DetachSignal(const std::string& member, const qvdbus::Interface& interface,
                      qvdbus::SignalFunctorBase* functor);
    // Throw qvdbus::SystemDBusBadConnection when not connected.
    qvdbus::Interface CreateManagerInterface() const;
    qvdbus::Interface CreateSeatInterface(const std::string& path) const;
    qvdbus::Interface CreateSessionInterface(const std::string& path) const;
    qvdbus::Interface CreatePropertiesInterface(const std::string& path) const;

private:
    qvdbus::Interface Create(const std::string& path, const std::string& interface) const;

    std::shared_ptr<qvdbus::SystemBus> m_bus;
};

}  // namespace qvossession
