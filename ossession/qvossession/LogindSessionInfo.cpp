/*
 * Keeps the properties of a logind session in memory and derives user, active flag and state from
 * them. Create returns the cached object for an id or builds one, and Initialize finds the bus
 * path, subscribes and then reads all properties. Later news arrives through OnPropertiesChanged,
 * or through RefreshAndNotify when a caller wants a fresh read; both end by emitting m_changed,
 * the latter only after a counted change. The typed getters read the property map under m_mutex.
 * At the end, UpdateSessionFromLogindInfo carries the values over into a session of the model.
 */
#include "ossession/qvossession/LogindSessionInfo.h"

#include <map>

#include <boost/format.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "ossession/qvossession/SessionSourceOptions.h"
#include "ossession/qvx11client/XClient.h"

namespace qvossession
{

namespace
{

// Recursive because an object whose Initialize failed is destroyed inside Create, and its
// destructor takes this lock again.
std::recursive_mutex g_cacheMutex;
std::map<std::string, std::weak_ptr<LogindSessionInfo>>& Cache()
{
    // Keyed by session id, not by path as the seats are, because callers often know the id alone.
    // The entries are weak and do not keep a session alive.
    static std::map<std::string, std::weak_ptr<LogindSessionInfo>> cache;
    return cache;
}

// Refresh refuses an answer that lacks one of these, so the code after its check may count on them
// being there.
const std::vector<std::string> kRequired = {"User", "TTY",    "Display", "Service", "Type",
                                            "VTNr", "Active", "Seat",    "State",   "Class"};

const qvdbus::VariantMap& Optional()
{
    static const qvdbus::VariantMap optional = {
        {"Audit", qvdbus::Variant(std::uint32_t{0})},
        {"DefaultControlGroup", qvdbus::Variant(std::string())},
        {"RemoteHost", qvdbus::Variant(std::string())},
        {"RemoteUser", qvdbus::Variant(std::string())},
        {"KillProcesses", qvdbus::Variant(false)},
        {"Leader", qvdbus::Variant(std::uint32_t{0})},
        {"Timestamp", qvdbus::Variant(std::uint64_t{0})},
        {"IdleSinceHint", qvdbus::Variant(std::uint64_t{0})},
        {"IdleHint", qvdbus::Variant(false)},
        {"Remote", qvdbus::Variant(false)},
    };
    return optional;
}

// The properties whose change is a change of the session.
const std::vector<std::string> kCounted = {"TTY",        "Display",    "Service",
                                           "Type",       "VTNr",       "State",
                                           "Class",      "Audit",      "DefaultControlGroup",
                                           "RemoteHost", "RemoteUser", "KillProcesses",
                                           "Leader",     "Timestamp",  "IdleSinceHint",
                                           "IdleHint",   "Remote"};

std::string CanonicalText(const qvdbus::Variant& value);

// Writes a value as text so that values of different shape can be compared as strings. The
// prefixes keep types apart: the string "1" becomes "s:1" and the number 1 becomes "n:1", while a
// list of "a" and "b" becomes "[s:a,s:b,]". Integers of different width with the same value give
// the same text, and true equals 1.
std::string CanonicalText(const qvdbus::Variant& value)
{
    return std::visit(
        [](const auto& held) -> std::string {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, qvdbus::ObjectPath> ||
                          std::is_same_v<T, qvdbus::Signature>)
            {
                return "s:" + std::string(held);
            }
            else if constexpr (std::is_same_v<T, std::shared_ptr<qvdbus::VariantList>>)
            {
                std::string text = "[";
                for (const auto& item : *held)
                {
                    text += CanonicalText(item) + ",";
                }
                return text + "]";
            }
            else if constexpr (std::is_same_v<T, std::shared_ptr<qvdbus::VariantPair>>)
            {
                return "(" + held->first + "=" + CanonicalText(held->second) + ")";
            }
            else if constexpr (std::is_same_v<T, std::shared_ptr<qvdbus::VariantMap>>)
            {
                std::string text = "{";
                for (const auto& [key, item] : *held)
                {
                    text += key + "=" + CanonicalText(item) + ",";
                }
                return text + "}";
            }
            else
            {
                return "n:" + std::to_string(held);
            }
        },
        value.GetHeld());
}

// Gives the id from the (id, path) structure in Seat. A missing property, a short structure or a
// value of another type all give an empty id, so such sessions count as having no seat.
std::string SeatIdOf(const qvdbus::VariantMap& properties)
{
    const auto found = properties.find("Seat");
    if (found == properties.end())
    {
        return {};
    }
    try
    {
        const auto& fields = qvdbus::VariantCast<qvdbus::VariantList>(found->second);
        if (fields.size() >= 2)
        {
            return qvdbus::VariantCast<std::string>(fields[0]);
        }
    }
    catch (const qvdbus::DBusException&)
    {
    }
    return {};
}

bool SameCounted(const qvdbus::VariantMap& stored, const qvdbus::VariantMap& fresh)
{
    // Nothing is stored before the first read, so the first usable answer always counts as a
    // change.
    if (stored.empty())
    {
        return fresh.empty();
    }
    for (const std::string& name : kCounted)
    {
        const auto a = stored.find(name);
        const auto b = fresh.find(name);
        // A property present on one side only is a difference. Past this test both sides have it
        // or both lack it, so the next one needs to look at one iterator only.
        if ((a == stored.end()) != (b == fresh.end()))
        {
            return false;
        }
        if (a != stored.end() && CanonicalText(a->second) != CanonicalText(b->second))
        {
            return false;
        }
    }
    // Seat is compared by its id alone. Active and User are not compared at all; a switch of the
    // active session shows because logind moves State between "active" and "online".
    return SeatIdOf(stored) == SeatIdOf(fresh);
}

}  // namespace

std::shared_ptr<LogindSessionInfo> LogindSessionInfo::FindCached(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(g_cacheMutex);
    const auto found = Cache().find(id);
    // The weak pointer may have expired while its entry is still there; lock then gives null, the
    // same as for an unknown id.
    return found != Cache().end() ? found->second.lock() : nullptr;
}

std::shared_ptr<LogindSessionInfo> LogindSessionInfo::Create(const std::shared_ptr<LogindConnection>& connection,
                                                             const std::string& id, const std::string& path)
{
    if (id.empty() || !connection || !connection->IsConnected())
    {
        return nullptr;
    }
    // Stays locked through Initialize and its bus calls, so a second caller for the same id waits
    // and gets the finished object instead of building another. FindCached waits on the same lock.
    std::lock_guard<std::recursive_mutex> lock(g_cacheMutex);
    auto& cache = Cache();
    if (const auto found = cache.find(id); found != cache.end())
    {
        if (auto live = found->second.lock())
        {
            return live;
        }
        cache.erase(found);
    }
    auto information = std::make_shared<LogindSessionInfo>(connection, id, path);
    if (!information->Initialize())
    {
        return nullptr;
    }
    // Entered only after Initialize succeeded, so a session that could not be read is not found by
    // later lookups and the next Create tries again.
    cache[id] = information;
    return information;
}

// The base class is initialised before the members, so it gets its copy of id before id is moved
// into m_sessionId.
LogindSessionInfo::LogindSessionInfo(std::shared_ptr<LogindConnection> connection, std::string id, std::string path)
    : SysSessionInfo(id), m_connection(std::move(connection)), m_sessionId(std::move(id)), m_path(std::move(path))
{
    // Reliable from the start; UpdateState withdraws this when it meets a class it does not know.
    SetReliable(true);
}

LogindSessionInfo::~LogindSessionInfo()
{
    // Detaches only what was really attached and only while the bus is there; an exception must
    // not leave the destructor.
    if (m_subscription && m_connection && m_connection->IsConnected())
    {
        try
        {
            m_connection->DetachSignal("PropertiesChanged", m_subscription->GetInterface(), m_subscription);
        }
        catch (const qvdbus::DBusException&)
        {
        }
    }
    // Expired entries go with their object, so the cache holds only live
    // sessions however many come and go.
    std::lock_guard<std::recursive_mutex> lock(g_cacheMutex);
    const auto found = Cache().find(m_sessionId);
    // An entry that has not expired belongs to a newer object with the same id and must not be
    // erased.
    if (found != Cache().end() && found->second.expired())
    {
        Cache().erase(found);
    }
}

bool LogindSessionInfo::Initialize()
{
    if (!m_connection || !m_connection->IsConnected())
    {
        return false;
    }
    // A caller that knows only the id passes an empty path. Every D-Bus object path starts with
    // '/', so anything else is looked up through the manager as well.
    if (m_path.empty() || m_path[0] != '/')
    {
        try
        {
            const qvdbus::Variant answer =
                m_connection->CreateManagerInterface().Call("GetSession", {qvdbus::Variant(m_sessionId)}, 1000);
            // A failed lookup leaves m_path as it was; the check that follows reports it. From
            // here on the path no longer changes, so the signal handler, attached later, sees the
            // final one.
            m_path = qvdbus::VariantCast<qvdbus::ObjectPath>(answer);
        }
        catch (const qvdbus::DBusException&)
        {
        }
    }
    if (m_path.empty() || m_path[0] != '/')
    {
        QV_LOG(qvapplog::LogLevel::Error, L"LogindSessionInfo: Unable to get session path for session %1%",
               qvstd::Utf8ToWide(m_sessionId));
        return false;
    }
    try
    {
        // Attached before the first read, so that no change falls in between. The functor holds a
        // weak reference, which requires that a shared_ptr already owns this object.
        auto subscription = std::make_unique<qvdbus::PropertyChangeFunctor<LogindSessionInfo>>(
            m_connection->CreateSessionInterface(m_path), weak_from_this(), &LogindSessionInfo::OnPropertiesChanged);
        if (m_connection->AttachSignal(subscription.get()))
        {
            // Ownership leaves the unique_ptr only once the attach succeeded. If the read below
            // fails, the destructor detaches the functor again.
            m_subscription = subscription.release();
        }
        // The result is no sign of success, because false means both no change and an incomplete
        // answer. Whether m_properties was filled is what tells them apart below.
        Refresh();
    }
    catch (const qvdbus::SystemDBusBadConnection&)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"LogindSessionInfo: failure to retrieve session data for session: Bad System DBus connection");
        return false;
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"LogindSessionInfo: failure to retrieve session data for session %1% (%2%)",
               qvstd::Utf8ToWide(m_sessionId), qvstd::Utf8ToWide(e.what()));
        return false;
    }
    {
        // A session whose properties could not be read says nothing
        // anybody could act on; it is not made.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_properties.empty())
        {
            QV_LOG(qvapplog::LogLevel::Error, L"LogindSessionInfo: Unable to get session properties for session %1%",
                   qvstd::Utf8ToWide(m_sessionId));
            return false;
        }
    }
    QV_LOG(qvapplog::LogLevel::Info, L"LogindSessionInfo: New session %1%", qvstd::Utf8ToWide(ToString()));
    return true;
}

bool LogindSessionInfo::Refresh()
{
    // Held over the bus call and the store, so two refreshes cannot overlap and an older answer
    // cannot replace a newer one. It is not recursive: nothing called from here may refresh the
    // same session again.
    std::lock_guard<std::mutex> refreshLock(m_refreshMutex);
    // Asked without m_mutex, so the getters are not blocked while the answer is under way.
    qvdbus::VariantMap fresh = m_connection->CreateSessionInterface(GetObjectPath()).GetAllProperties(1000);
    if (!qvdbus::CheckProperties(fresh, kRequired, Optional()))
    {
        return false;
    }
    bool changed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Has to come before the move, which replaces the old values and empties the fresh map.
        changed = !SameCounted(m_properties, fresh);
        m_properties = std::move(fresh);
    }
    try
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // User is the structure (uid, path), so ("1000", path) with a numeric uid becomes
        // SysUser(1000). at() relies on the check above having demanded the property. If the value
        // has another form, the user set before stays.
        const auto& user = qvdbus::VariantCast<qvdbus::VariantList>(m_properties.at("User"));
        if (user.size() >= 2)
        {
            SetUser(qvsystem::SysUser(static_cast<std::int32_t>(qvdbus::VariantCast<std::uint32_t>(user[0]))));
        }
    }
    catch (const qvdbus::DBusException&)
    {
    }
    // Both steps read m_properties and therefore follow the store. They run even when nothing
    // counted has changed, so the active flag is current although Active is not compared.
    SetActive(GetBool("Active"));
    UpdateState();
    return changed;
}

// Answers true only when a counted property changed and the listeners were told; a failed read and
// an unchanged session both give false.
bool LogindSessionInfo::RefreshAndNotify()
{
    try
    {
        if (!Refresh())
        {
            return false;
        }
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"systemd: Unable to fetch session information %1%, %2%",
               qvstd::Utf8ToWide(GetObjectPath()), qvstd::Utf8ToWide(e.what()));
        return false;
    }
    QV_LOG(qvapplog::LogLevel::Info, L"LogindSessionInfo: Changed session %1%", qvstd::Utf8ToWide(ToString()));
    // Emitted after Refresh has released its locks, so a listener may read this object or refresh
    // it again.
    m_changed.Emit();
    return true;
}

void LogindSessionInfo::OnPropertiesChanged(const qvdbus::VariantList& arguments)
{
    if (arguments.size() < 3)
    {
        return;
    }
    qvdbus::VariantMap changed;
    std::vector<std::string> invalidated;
    try
    {
        // Both lists are converted in full before anything is stored, so a malformed signal leaves
        // the properties as they were.
        changed = qvdbus::VariantCast<qvdbus::VariantMap>(arguments[1]);
        for (const auto& name : qvdbus::VariantCast<qvdbus::VariantList>(arguments[2]))
        {
            invalidated.push_back(qvdbus::VariantCast<std::string>(name));
        }
    }
    catch (const qvdbus::DBusException&)
    {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (auto& [name, value] : changed)
        {
            m_properties[name] = value;
        }
    }
    for (const std::string& name : invalidated)
    {
        try
        {
            // The value is fetched before the lock is taken, so a slow bus does not hold up the
            // getters. If a single property cannot be read, its old value stays.
            const qvdbus::Variant value = m_connection->CreateSessionInterface(GetObjectPath()).GetProperty(name, 1000);
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_properties[name] = value;
        }
        catch (const qvdbus::SystemDBusBadConnection&)
        {
            break;
        }
        catch (const qvdbus::DBusException&)
        {
        }
    }
    SetActive(GetBool("Active"));
    UpdateState();
    // Unlike RefreshAndNotify, this compares nothing: a readable signal is announced even if it
    // repeats the stored values.
    m_changed.Emit();
}

void LogindSessionInfo::UpdateState()
{
    const std::string sessionClass = GetClass();
    // The greeter of LightDM can appear with class "user", so its service name decides. This has
    // to come before the table, which would make it a user session.
    if (sessionClass == "user" && GetService() == "lightdm-greeter")
    {
        SetState(kSessionStateGreeter);
        return;
    }
    // The state comes from logind's Class, not from its State property, which GetLogindState
    // returns. Class "user" with another service gives the user state.
    static const std::map<std::string, SysSessionState> kStates = {{"greeter", kSessionStateGreeter},
                                                                   {"user", kSessionStateUser},
                                                                   {"lock-screen", kSessionStateLock},
                                                                   {"background", kSessionStateBackground}};
    const auto found = kStates.find(sessionClass);
    if (found != kStates.end())
    {
        SetState(found->second);
        return;
    }
    QV_LOG(qvapplog::LogLevel::Warning, L"systemd: Unkown state '%1%' in session '%2%', session marked as unreliable",
           qvstd::Utf8ToWide(sessionClass), qvstd::Utf8ToWide(m_sessionId));
    // A class outside the table, such as "manager", costs the session its reliable flag;
    // UpdateSessionFromLogindInfo hands that on to the model.
    SetReliable(false);
    SetState(kSessionStateUnknown);
}

std::string LogindSessionInfo::GetObjectPath() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_path;
}

// A missing property and one of another type both give an empty string, so callers need no
// handling of bus exceptions. The other typed getters follow the same rule with false or 0.
std::string LogindSessionInfo::GetString(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_properties.find(name);
    if (found == m_properties.end())
    {
        return {};
    }
    try
    {
        return qvdbus::VariantCast<std::string>(found->second);
    }
    catch (const qvdbus::DBusException&)
    {
        return {};
    }
}

bool LogindSessionInfo::GetBool(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_properties.find(name);
    if (found == m_properties.end())
    {
        return false;
    }
    try
    {
        return qvdbus::VariantCast<bool>(found->second);
    }
    catch (const qvdbus::DBusException&)
    {
        return false;
    }
}

std::uint32_t LogindSessionInfo::GetUInt32(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_properties.find(name);
    if (found == m_properties.end())
    {
        return 0;
    }
    try
    {
        return qvdbus::VariantCast<std::uint32_t>(found->second);
    }
    catch (const qvdbus::DBusException&)
    {
        return 0;
    }
}

std::uint64_t LogindSessionInfo::GetUInt64(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_properties.find(name);
    if (found == m_properties.end())
    {
        return 0;
    }
    try
    {
        return qvdbus::VariantCast<std::uint64_t>(found->second);
    }
    catch (const qvdbus::DBusException&)
    {
        return 0;
    }
}

int LogindSessionInfo::GetVTNr() const
{
    const std::uint32_t vt = GetUInt32("VTNr");
    // logind reports 0 for a session without a virtual terminal. That becomes -1, while VTNr 2
    // stays 2.
    return vt == 0 ? -1 : static_cast<int>(vt);
}

std::string LogindSessionInfo::GetSeat() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return SeatIdOf(m_properties);
}

bool LogindSessionInfo::IsStale() const
{
    // Both conditions are needed: logind keeps a session in "closing" while processes of it
    // remain, so one whose leader still runs is not stale yet.
    return GetLogindState() == "closing" &&
           !qvsystem::IsProcessRunning(static_cast<pid_t>(GetLeader()), GetSessionSourceOptions().procRoot);
}

bool LogindSessionInfo::Matches(const SysSession& session) const
{
    if (session.IsType(kSessionTypeX11))
    {
        // When the X11 session knows its terminal, that alone decides and the display is not
        // consulted. A session on VT 7 does not match information with VTNr 0, since 7 is compared
        // with -1.
        if (session.GetVT() != kNoVT)
        {
            return static_cast<int>(session.GetVT()) == GetVTNr();
        }
        // The test for -1 keeps an unknown display from matching another unknown one.
        return session.GetDisplayNumber() != -1 &&
               session.GetDisplayNumber() == qvx11client::DisplayNumberFromName(GetDisplay());
    }
    if (session.IsType(kSessionTypeTerminal))
    {
        // A tty can be used by one login after another, so the service has to agree as well. Kinds
        // other than X11 and terminal, Wayland included, never match here.
        return session.GetTty() == GetTTY() && session.GetServiceName() == GetService();
    }
    return false;
}

qvstd::SignalConnection LogindSessionInfo::RegisterChanged(std::function<void()> callback)
{
    return m_changed.Connect(std::move(callback));
}

std::string LogindSessionInfo::ToString() const
{
    // The placeholders are numbered by the order of the arguments, not by their place in the text:
    // %5% is GetTTY although it is printed third. Boost throws when the counts differ, so a new
    // field needs both a placeholder and an argument.
    return (boost::format("LogindSessionInfo [%1%] [path=%2% TTY=%5% seat=%6% display=%7% vtnr=%8% owner=[%10%] "
                          "idle=%11%(%21%) active=%12% type=%16% class=%17% state=%18% timestamp=%3% service=%19% "
                          "defaultCG=%4% leader=%9% audit=%20% remote=%13% rHost=%14% rUser=%15% killProc=%22%]") %
            SysSessionInfo::ToString() % GetObjectPath() % GetTimestamp() % GetDefaultControlGroup() % GetTTY() %
            GetSeat() % GetDisplay() % GetVTNr() % GetLeader() % qvstd::WideToUtf8(GetUser().ToString()) % IsIdle() %
            IsActive() % IsRemote() % GetRemoteHost() % GetRemoteUser() % GetSessionType() % GetClass() %
            GetLogindState() % GetService() % GetAudit() % GetIdleSinceHint() % GetKillProcesses())
        .str();
}

// Returns whether the session changed. False also covers the cases where it was left alone: no
// session, a kind other than these three, or a leader that is gone.
bool UpdateSessionFromLogindInfo(const std::shared_ptr<SysSession>& session, const LogindSessionInfo& information)
{
    if (!session || !(session->IsType(kSessionTypeX11) || session->IsType(kSessionTypeWayland) ||
                      session->IsType(kSessionTypeTerminal)))
    {
        return false;
    }
    const std::uint32_t leader = information.GetLeader();
    // logind may still list a session whose leader has ended; its values must not overwrite those
    // of the model.
    if (!qvsystem::IsProcessRunning(static_cast<pid_t>(leader), GetSessionSourceOptions().procRoot))
    {
        QV_LOG(qvapplog::LogLevel::Info,
               L"systemd: skipping update for '%1%' with '%2%' as session leader (pid = %3%) seems to be gone already",
               session->GetUnsignedId(), qvstd::Utf8ToWide(information.GetSessionId()), leader);
        return false;
    }
    // A session without information or not yet reliable counts as changed whatever the setters
    // say. This is read first because SetReliable and SetHasInfo below overwrite both flags.
    bool changed = !session->IsReliable() || !session->HasInfo();
    // As in the lines that follow, the setter stands left of the ||, so it runs even when a change
    // has already been found.
    changed = session->SetKey(information.GetSessionId()) || changed;
    const int vt = information.GetVTNr();
    // The two sides mark a missing terminal differently: -1 from GetVTNr becomes kNoVT, since a
    // plain cast would give a huge terminal number.
    changed = session->SetVT(vt == -1 ? kNoVT : static_cast<std::uint32_t>(vt)) || changed;
    changed = session->SetActive(information.IsActive()) || changed;
    changed = session->SetState(information.GetState()) || changed;
    const bool userChanged = session->SetUser(information.GetUser());
    changed = userChanged || changed;
    session->SetReliable(information.IsReliable());
    if (session->IsType(kSessionTypeX11))
    {
        // Asked before SetTty replaces the value, so a session that had a pseudo terminal counts
        // as changed even if the setter reports nothing new.
        changed = session->IsPseudoTty() || changed;
        changed = session->SetTty(information.GetTTY()) || changed;
        if (userChanged)
        {
            // The X authority data held so far was for the previous user, so it is dropped with
            // the change of user.
            session->ClearXAuth();
        }
    }
    session->SetHasInfo(true);
    return changed;
}

}  // namespace qvossession
