/*
 * Construction runs in a fixed order: the fake service is started on the bus, the session sources
 * get options that carry this bus, its address and the manual timers, and last the control
 * connection opens. A test then changes the fake's sessions through Control and AddSession and
 * moves time on through `timers`. The sources and the control calls use separate connection
 * objects to the same bus.
 */
#pragma once

// A private bus with the fake ConsoleKit on it (tests/data/fake_consolekit.py),
// the session sources pointed at it, and a control connection to drive it.

#include <memory>
#include <string>
#include <vector>

#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/SystemBus.h"
#include "ossession/qvossession/ConsoleKitSessionInfo.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/testing/ConsoleFixture.h"
#include "ossession/testing/ManualTimerFactory.h"
#include "tests/support/dbus/PrivateBus.h"

namespace qvossessiontest
{

class FakeConsoleKit
{
public:
    // `arguments`: those of the fake ("--gdm <version>"); `start` false: a
    // bus without ConsoleKit.
    explicit FakeConsoleKit(const std::vector<std::string>& arguments = {}, bool start = true)
    {
        // Without the fake the rest still runs, so the sources get a bus on which this class has
        // started no ConsoleKit.
        if (start)
        {
            m_service = m_bus.StartService(std::string(QV_TEST_DATA_DIR) + "/fake_consolekit.py", arguments);
        }
        m_systemBus = qvdbus::SystemBus::Create(m_bus.Address());
        qvossession::SessionSourceOptions options;
        // The lambda holds this local pointer and not `this`, so a copy of the options that
        // outlives the fixture still returns a live object.
        const std::shared_ptr<qvdbus::SystemBus> systemBus = m_systemBus;
        options.systemBus = [systemBus]() { return systemBus; };
        options.privateBusAddress = m_bus.Address();
        options.timerFactory = timers;
        console.Apply(options);
        m_control = qvdbus::Connection::Create();
        m_control->Open(m_bus.Address());
    }

    void Control(const std::string& method, const qvdbus::VariantList& arguments)
    {
        qvdbus::Interface(qvstd::nn<std::shared_ptr<qvdbus::IConnection>>(m_control), qvossession::kConsoleKitService,
                          qvossession::kConsoleKitManagerPath, "org.qvtest.FakeConsoleKit")
            .Call(method, arguments, 5000);
    }
    void AddSession(const std::string& seat, const std::string& name, const std::string& type,
                    const std::string& display, const std::string& device, std::uint32_t uid, bool active)
    {
        Control("AddSession",
                {qvdbus::Variant(seat), qvdbus::Variant(name), qvdbus::Variant(type), qvdbus::Variant(display),
                 qvdbus::Variant(device), qvdbus::Variant(uid), qvdbus::Variant(active)});
    }

    // The name is appended as it is: "Session1" gives "/org/freedesktop/ConsoleKit/Session1".
    // D-Bus allows letters, digits and underscores in a path element.
    static std::string PathOf(const std::string& name) { return "/org/freedesktop/ConsoleKit/" + name; }

    qvtesting::PrivateBus& Bus() { return m_bus; }

    ConsoleFixture console;
    std::shared_ptr<ManualTimerFactory> timers = std::make_shared<ManualTimerFactory>();

private:
    qvtesting::PrivateBus m_bus;
    // Stays -1 when the fake was not started.
    pid_t m_service = -1;
    std::shared_ptr<qvdbus::SystemBus> m_systemBus;
    std::shared_ptr<qvdbus::Connection> m_control;
};

}  // namespace qvossessiontest
