#pragma once

// A private bus with the fake logind on it (tests/data/fake_logind.py),
// the session sources pointed at it, and a control connection to drive it.

#include <memory>
#include <string>

#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/SystemBus.h"
#include "ossession/qvossession/LogindConnection.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/ManualTimerFactory.h"
#include "tests/support/dbus/PrivateBus.h"

namespace qvossessiontest
{

class FakeLogind
{
public:
    explicit FakeLogind(int sessions = 2) : m_sessions(sessions)
    {
        StartService();
        m_systemBus = qvdbus::SystemBus::Create(m_bus.Address());
        qvossession::SessionSourceOptions options;
        const std::shared_ptr<qvdbus::SystemBus> systemBus = m_systemBus;
        options.systemBus = [systemBus]() { return systemBus; };
        options.privateBusAddress = m_bus.Address();
        options.timerFactory = timers;
        console.Apply(options);
        m_control = qvdbus::Connection::Create();
        m_control->Open(m_bus.Address());
    }

    void StartService()
    {
        m_service = m_bus.StartService(std::string(QV_TEST_DATA_DIR) + "/fake_logind.py", {std::to_string(m_sessions)});
    }
    void StopService()
    {
        m_bus.Kill(m_service);
        m_service = -1;
    }

    // Calls a control method of the fake.
    void Control(const std::string& method, const qvdbus::VariantList& arguments)
    {
        qvdbus::Interface(qvstd::nn<std::shared_ptr<qvdbus::IConnection>>(m_control), qvossession::kLogindService,
                          qvossession::kLogindPath, "org.qvtest.FakeLogind")
            .Call(method, arguments, 5000);
    }
    void NewSession(const std::string& id, const std::string& type, std::uint32_t leader, std::uint32_t vt,
                    const std::string& tty, const std::string& display, bool active)
    {
        Control("NewSession", {qvdbus::Variant(id), qvdbus::Variant(type), qvdbus::Variant(leader), qvdbus::Variant(vt),
                               qvdbus::Variant(tty), qvdbus::Variant(display), qvdbus::Variant(active)});
    }

    // logind's own ActivateSession: what switching to the session's VT does.
    void Activate(const std::string& id)
    {
        qvdbus::Interface(qvstd::nn<std::shared_ptr<qvdbus::IConnection>>(m_control), qvossession::kLogindService,
                          qvossession::kLogindPath, "org.freedesktop.login1.Manager")
            .Call("ActivateSession", {qvdbus::Variant(id)}, 5000);
    }

    // The sources take the bus as the service takes the system bus: the
    // shared holder of the bus's socket, asked for whenever they connect,
    // so a restarted bus is found again.
    void ShareTheBusBySocket()
    {
        const std::string address = m_bus.SocketAddress();
        qvossession::SessionSourceOptions options = qvossession::GetSessionSourceOptions();
        options.systemBus = [address]() { return qvdbus::SystemBus::GetShared(address); };
        options.privateBusAddress = address;
        qvossession::SetSessionSourceOptions(options);
    }
    // The system bus stops (logind, as all its clients, loses it) ...
    void StopBus()
    {
        StopService();
        m_bus.KillDaemon();
        m_control.reset();
    }
    // ... and starts again on the same socket, logind back on it.
    void StartBus()
    {
        m_bus.RestartDaemon();
        StartService();
        m_control = qvdbus::Connection::Create();
        m_control->Open(m_bus.Address());
    }

    qvtesting::PrivateBus& Bus() { return m_bus; }

    ConsoleFixture console;
    std::shared_ptr<ManualTimerFactory> timers = std::make_shared<ManualTimerFactory>();

private:
    int m_sessions;
    qvtesting::PrivateBus m_bus;
    pid_t m_service = -1;
    std::shared_ptr<qvdbus::SystemBus> m_systemBus;
    std::shared_ptr<qvdbus::Connection> m_control;
};

}  // namespace qvossessiontest
