#pragma once

// One ConsoleKit session with the properties read when it was first seen,
// kept active through its ActiveChanged signal. Objects are shared through a
// process-wide cache of weak references by object path.
//
// Thread safety: fields are guarded by the base's lock; the signal handler
// runs on the bus's delivery thread.

#include <memory>
#include <string>

#include "foundation/qvdbus/SignalFunctor.h"
#include "foundation/qvstd/Signal.h"
#include "ossession/qvossession/SysSessionInfo.h"

namespace qvdbus
{
class SystemBus;
}

namespace qvossession
{

inline constexpr const char* kConsoleKitService = "org.freedesktop.ConsoleKit";
inline constexpr const char* kConsoleKitManagerPath = "/org/freedesktop/ConsoleKit/Manager";
inline constexpr const char* kConsoleKitManagerInterface = "org.freedesktop.ConsoleKit.Manager";
inline constexpr const char* kConsoleKitSeatInterface = "org.freedesktop.ConsoleKit.Seat";
inline constexpr const char* kConsoleKitSessionInterface = "org.freedesktop.ConsoleKit.Session";
inline constexpr int kConsoleKitCallTimeoutMs = 1000;

// The system bus the ConsoleKit objects talk to (the sources' options).
std::shared_ptr<qvdbus::SystemBus> ConsoleKitBus();
// The first argument of a signal as an object path, else as a string;
// empty without one of either type.
std::string FirstSignalArgumentAsPath(const qvdbus::VariantList& arguments);

class ConsoleKitSessionInfo : public SysSessionInfo, public std::enable_shared_from_this<ConsoleKitSessionInfo>
{
public:
    // None for an invalid path or when it cannot be initialised.
    static std::shared_ptr<ConsoleKitSessionInfo> Create(const std::string& path);

    ConsoleKitSessionInfo(std::shared_ptr<qvdbus::SystemBus> bus, const std::string& path);
    ~ConsoleKitSessionInfo() override;

    std::string ToString() const override;
    std::string GetSeat() const override;
    std::string GetSessionType() const override;
    bool IsIdle() const override;
    bool IsRemote() const override;
    // X11 sessions whose display number its X11 display names.
    bool Matches(const SysSession& session) const override;

    std::string GetX11Display() const;
    std::string GetX11DisplayDevice() const;
    const std::string& GetPath() const { return m_path; }

    qvstd::SignalConnection RegisterChanged(std::function<void()> callback);
    void OnActiveChanged(const bool& active);

private:
    bool Initialize();
    std::string CallStringMethod(const qvdbus::Interface& session, const std::string& method, bool objectPath);
    bool CallBoolMethod(const qvdbus::Interface& session, const std::string& method);

    std::shared_ptr<qvdbus::SystemBus> m_bus;
    const std::string m_path;
    std::string m_creationTime;
    std::string m_displayDevice;
    std::string m_loginSessionId;
    std::string m_remoteHostName;
    std::string m_seatId;
    std::string m_sessionType;
    std::string m_x11Display;
    std::string m_x11DisplayDevice;
    bool m_idleHint = false;
    bool m_local = false;
    qvstd::DirectSignal<void()> m_changed;
    // Owned by the bus connection once attached.
    qvdbus::SignalFunctorBase* m_activeChanged = nullptr;
};

}  // namespace qvossession
