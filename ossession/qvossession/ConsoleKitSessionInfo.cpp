/*
 * Holds the properties of one ConsoleKit session, shared per object path through a cache of weak
 * references. Create builds the object and Initialize reads the properties over the bus once;
 * after that only the active state is refreshed, by the ActiveChanged signal, which also runs the
 * callbacks from RegisterChanged. The getters return copies taken under m_mutex. The two free
 * functions near the top, for the bus connection and for signal arguments, also serve the seat
 * code.
 */
#include "ossession/qvossession/ConsoleKitSessionInfo.h"

#include <cstdio>
#include <map>
#include <mutex>

#include <boost/format.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/SystemBus.h"
#include "foundation/qvstd/StringConversion.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvx11client/XClient.h"

namespace qvossession
{

namespace
{

// Held in Create during the bus calls too, so requests for other paths wait as well. Creating a
// seat locks the seat cache first and then this one; code running under this lock must not ask for
// a seat.
std::mutex g_infoCacheMutex;
std::map<std::string, std::weak_ptr<ConsoleKitSessionInfo>>& InfoCache()
{
    static std::map<std::string, std::weak_ptr<ConsoleKitSessionInfo>> cache;
    return cache;
}

const char* Flag(bool value)
{
    return value ? "1" : "0";
}

}  // namespace

// A bus factory set in the session source options takes precedence over the shared instance. Seats
// and sessions both get their connection here.
std::shared_ptr<qvdbus::SystemBus> ConsoleKitBus()
{
    const SessionSourceOptions options = GetSessionSourceOptions();
    return options.systemBus ? options.systemBus() : qvdbus::SystemBus::GetInstance();
}

// The held type must match exactly, so object path and plain string are tested separately. No
// argument or another type gives an empty string, which the seat's handlers ignore.
std::string FirstSignalArgumentAsPath(const qvdbus::VariantList& arguments)
{
    if (arguments.empty())
    {
        return {};
    }
    if (const auto* path = std::get_if<qvdbus::ObjectPath>(&arguments.front().GetHeld()))
    {
        return *path;
    }
    if (const auto* text = std::get_if<std::string>(&arguments.front().GetHeld()))
    {
        return *text;
    }
    return {};
}

// Returns the live object for the path or builds one; null for a bad path or a failed Initialize.
// D-Bus object paths start with a slash, so "/a/b" passes and "a/b" is logged and refused.
std::shared_ptr<ConsoleKitSessionInfo> ConsoleKitSessionInfo::Create(const std::string& path)
{
    if (path.empty() || path[0] != '/')
    {
        QV_LOG(qvapplog::LogLevel::Error, L"ConsoleKitSessionInfo: invalid path: %1%", qvstd::Utf8ToWide(path));
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_infoCacheMutex);
    auto& cache = InfoCache();
    if (const auto found = cache.find(path); found != cache.end())
    {
        if (auto live = found->second.lock())
        {
            // A cached object is returned as it is, without reading its properties again.
            return live;
        }
    }
    auto information = std::make_shared<ConsoleKitSessionInfo>(ConsoleKitBus(), path);
    if (!information->Initialize())
    {
        // Not cached, so a later call starts afresh.
        return nullptr;
    }
    cache[path] = information;
    return information;
}

// Makes no bus calls: the subscription in Initialize needs weak_from_this(), which is empty until
// a shared_ptr owns the object.
ConsoleKitSessionInfo::ConsoleKitSessionInfo(std::shared_ptr<qvdbus::SystemBus> bus, const std::string& path)
    : SysSessionInfo(path), m_bus(std::move(bus)), m_path(path)
{
}

ConsoleKitSessionInfo::~ConsoleKitSessionInfo()
{
    // The pointer is null if the signal was never attached. Exceptions are dropped below because
    // none may leave a destructor.
    if (m_activeChanged != nullptr && m_bus && m_bus->IsConnected())
    {
        try
        {
            m_bus->DetachSignal("ActiveChanged", m_activeChanged->GetInterface(), m_activeChanged);
        }
        catch (const qvdbus::DBusException&)
        {
        }
    }
}

// Fails without a connected bus or when a bad-connection exception gets this far. A single
// property that cannot be read does not fail it: the helpers turn a DBusException into an empty
// string or false.
bool ConsoleKitSessionInfo::Initialize()
{
    if (!m_bus || !m_bus->IsConnected())
    {
        return false;
    }
    try
    {
        const qvdbus::Interface session =
            m_bus->CreateInterface(kConsoleKitService, m_path, kConsoleKitSessionInterface);
        // Attached before IsActive is read, so a change after that reading still arrives as a
        // signal. The weak reference keeps the subscription from prolonging the session object's
        // life.
        auto subscription = std::make_unique<qvdbus::SignalFunctor<ConsoleKitSessionInfo, bool>>(
            session, "ActiveChanged", weak_from_this(), &ConsoleKitSessionInfo::OnActiveChanged);
        if (m_bus->AttachSignal(subscription.get()))
        {
            // The bus owns the subscription from here on; if it was refused, the unique_ptr frees
            // it and m_activeChanged stays null.
            m_activeChanged = subscription.release();
        }
        std::string creationTime = CallStringMethod(session, "GetCreationTime", false);
        std::string displayDevice = CallStringMethod(session, "GetDisplayDevice", false);
        std::string remoteHostName = CallStringMethod(session, "GetRemoteHostName", false);
        // The seat is the one property here that is read as an object path rather than a string,
        // hence the true.
        std::string seatId = CallStringMethod(session, "GetSeatId", true);
        std::string sessionType = CallStringMethod(session, "GetSessionType", false);
        std::string x11Display = CallStringMethod(session, "GetX11Display", false);
        std::string x11DisplayDevice = CallStringMethod(session, "GetX11DisplayDevice", false);
        std::string loginSessionId = CallStringMethod(session, "GetLoginSessionId", false);
        // Has its own try block so that a failed user lookup is only logged and the other
        // properties are still read.
        try
        {
            const qvdbus::Variant user = session.Call("GetUnixUser", {}, kConsoleKitCallTimeoutMs);
            if (const auto* unsignedUid = std::get_if<std::uint32_t>(&user.GetHeld()))
            {
                // The user id may arrive unsigned or signed, while SysUser is given a signed one:
                // 1000 stays 1000, 4294967295 becomes -1.
                SetUser(qvsystem::SysUser(static_cast<std::int32_t>(*unsignedUid)));
            }
            else if (const auto* signedUid = std::get_if<std::int32_t>(&user.GetHeld()))
            {
                SetUser(qvsystem::SysUser(*signedUid));
            }
            else
            {
                QV_LOG(qvapplog::LogLevel::Error,
                       L"ConsoleKitSessionInfo: unable to get session user information for session %1%",
                       qvstd::Utf8ToWide(m_path));
            }
        }
        catch (const qvdbus::DBusException& e)
        {
            QV_LOG(qvapplog::LogLevel::Error,
                   L"ConsoleKitSessionInfo: unable to get session user information for session %1% exception: %2%",
                   qvstd::Utf8ToWide(m_path), qvstd::Utf8ToWide(e.what()));
        }
        const bool idleHint = CallBoolMethod(session, "GetIdleHint");
        // No change callback is emitted here; Create has not handed the object out yet, so nobody
        // can have registered.
        SetActive(CallBoolMethod(session, "IsActive"));
        const bool local = CallBoolMethod(session, "IsLocal");
        {
            // The values were collected in locals so that the lock is not held during the slow bus
            // calls and the fields change together.
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_creationTime = std::move(creationTime);
            m_displayDevice = std::move(displayDevice);
            m_remoteHostName = std::move(remoteHostName);
            m_seatId = std::move(seatId);
            m_sessionType = std::move(sessionType);
            m_x11Display = std::move(x11Display);
            m_x11DisplayDevice = std::move(x11DisplayDevice);
            m_loginSessionId = std::move(loginSessionId);
            m_idleHint = idleHint;
            m_local = local;
        }
    }
    catch (const qvdbus::SystemDBusBadConnection&)
    {
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"ConsoleKitSessionInfo: New session %1%", qvstd::Utf8ToWide(ToString()));
    return true;
}

// The flag selects which type the reply is cast to. A failed call is logged and gives an empty
// string, so callers cannot tell it from an empty property.
std::string ConsoleKitSessionInfo::CallStringMethod(const qvdbus::Interface& session, const std::string& method,
                                                    bool objectPath)
{
    try
    {
        const qvdbus::Variant value = session.Call(method, {}, kConsoleKitCallTimeoutMs);
        return objectPath ? std::string(qvdbus::VariantCast<qvdbus::ObjectPath>(value))
                          : qvdbus::VariantCast<std::string>(value);
    }
    catch (const qvdbus::DBusException&)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"DBus: error calling %1%", qvstd::Utf8ToWide(method));
        return {};
    }
}

// A failed call counts as false. For IsLocal this means that IsRemote() then returns true.
bool ConsoleKitSessionInfo::CallBoolMethod(const qvdbus::Interface& session, const std::string& method)
{
    try
    {
        return qvdbus::VariantCast<bool>(session.Call(method, {}, kConsoleKitCallTimeoutMs));
    }
    catch (const qvdbus::DBusException&)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"DBus: error calling %1%", qvstd::Utf8ToWide(method));
        return false;
    }
}

std::string ConsoleKitSessionInfo::ToString() const
{
    // Held throughout so that the fields printed belong together. The mutex is recursive, so a
    // call below that locks it again on this thread does not deadlock.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const qvsystem::SysUser user = GetUser();
    // The placeholders are numbered by argument, not by position in the text: the path is printed
    // second but is argument 14, so it must stay last in the chain. Boost.Format throws if the
    // number of arguments does not fit.
    return (boost::format("ConsoleKitSessionInfo [%1%] [path=%14% created=%2% display=%3% remotehost=%4% seat=%5% "
                          "type=%6% x11display=%7% x11tty=%8% loginid=%9% uid=%10% idle=%11% active=%12% "
                          "local=%13%]") %
            SysSessionInfo::ToString() % m_creationTime % m_displayDevice % m_remoteHostName % m_seatId %
            m_sessionType % m_x11Display % m_x11DisplayDevice % m_loginSessionId % user.GetUid() % Flag(m_idleHint) %
            Flag(IsActive()) % Flag(m_local) % m_path)
        .str();
}

std::string ConsoleKitSessionInfo::GetSeat() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_seatId;
}

std::string ConsoleKitSessionInfo::GetSessionType() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sessionType;
}

bool ConsoleKitSessionInfo::IsIdle() const
{
    // The hint dates from Initialize; no signal handler here updates it.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_idleHint;
}

bool ConsoleKitSessionInfo::IsRemote() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return !m_local;
}

std::string ConsoleKitSessionInfo::GetX11Display() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_x11Display;
}

std::string ConsoleKitSessionInfo::GetX11DisplayDevice() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_x11DisplayDevice;
}

// Compares display numbers, and only for X11 sessions. If the display name yields 1, a session
// with display number 1 matches.
bool ConsoleKitSessionInfo::Matches(const SysSession& session) const
{
    if (!session.IsType(kSessionTypeX11))
    {
        return false;
    }
    const int display = qvx11client::DisplayNumberFromName(GetX11Display());
    // -1 stands for a name without a usable number; without this test it would match a session
    // whose own number is -1.
    return display != -1 && display == session.GetDisplayNumber();
}

// The callback gets no arguments and has to query the object for the new state.
qvstd::SignalConnection ConsoleKitSessionInfo::RegisterChanged(std::function<void()> callback)
{
    return m_changed.Connect(std::move(callback));
}

void ConsoleKitSessionInfo::OnActiveChanged(const bool& active)
{
    // Set before the callbacks run, so that they see the new state. They run for each signal, with
    // no comparison to the old value and without m_mutex being taken here.
    SetActive(active);
    m_changed.Emit();
}

}  // namespace qvossession
