/*
 * Makes logind seats and mirrors their bus properties in memory. Create looks in a process-wide
 * cache keyed by bus path and otherwise builds a seat, whose Initialize subscribes to
 * PropertiesChanged and then reads the properties once. That first read and the later signals both
 * go through UpdateProperty, which stores a value and reports whether it differed. A switch of the
 * active session also refreshes the old and new session objects, as far as they are cached
 * already. The stored values are read and written under m_mutex, while the cache has a lock of its
 * own.
 */
#include "ossession/qvossession/LogindSeat.h"

#include <map>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvstd/StringConversion.h"

namespace qvossession
{

namespace
{

// Recursive because the destructor takes it too: when Initialize fails inside Create, the new seat
// is destroyed while Create still holds this lock.
std::recursive_mutex g_logindSeatCacheMutex;
std::map<std::string, std::weak_ptr<LogindSeat>>& LogindSeatCache()
{
    // Weak entries, so the cache does not keep a seat alive; a seat lives as long as somebody
    // outside holds it.
    static std::map<std::string, std::weak_ptr<LogindSeat>> cache;
    return cache;
}

// Takes the id out of an (id, path) structure, the form logind uses for ActiveSession: ("2", path)
// gives "2". Fewer than two fields give an empty id, which stands for no session.
std::string FirstField(const qvdbus::Variant& value)
{
    const auto& fields = qvdbus::VariantCast<qvdbus::VariantList>(value);
    return fields.size() >= 2 ? qvdbus::VariantCast<std::string>(fields[0]) : std::string();
}

}  // namespace

std::shared_ptr<LogindSeat> LogindSeat::Create(const std::shared_ptr<LogindConnection>& connection,
                                               const std::string& id, const std::string& path)
{
    if (id.empty() || !connection || !connection->IsConnected())
    {
        return nullptr;
    }
    // Held over lookup, construction and insertion, so two threads asking for the same path cannot
    // end up with two seats and two subscriptions.
    std::lock_guard<std::recursive_mutex> lock(g_logindSeatCacheMutex);
    auto& cache = LogindSeatCache();
    if (const auto found = cache.find(path); found != cache.end())
    {
        if (auto live = found->second.lock())
        {
            // A live seat is returned as it is; the connection and id passed in matter only when a
            // new seat has to be built.
            return live;
        }
        cache.erase(found);
    }
    auto seat = std::make_shared<LogindSeat>(connection, id, path);
    if (!seat->Initialize())
    {
        return nullptr;
    }
    cache[path] = seat;
    return seat;
}

LogindSeat::LogindSeat(std::shared_ptr<LogindConnection> connection, std::string id, std::string path)
    : m_connection(std::move(connection)), m_id(std::move(id)), m_path(std::move(path))
{
    // Only logs, since a constructor has no result to give; Initialize refuses such a path and
    // Create then returns null.
    if (!m_path.empty() && m_path[0] != '/')
    {
        QV_LOG(qvapplog::LogLevel::Error, L"LogindSeat: invalid path: %1%", qvstd::Utf8ToWide(m_path));
    }
}

LogindSeat::~LogindSeat()
{
    // m_subscription is null unless the attach succeeded, and a connection that is gone has
    // nothing left to detach from. Exceptions of the bus stop here because a destructor must not
    // let them out.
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
    std::lock_guard<std::recursive_mutex> lock(g_logindSeatCacheMutex);
    const auto found = LogindSeatCache().find(m_path);
    // The weak entry of this seat has already expired when its destructor runs. An entry that is
    // still live belongs to a newer seat, made for the same path in the meantime, and has to stay.
    if (found != LogindSeatCache().end() && found->second.expired())
    {
        LogindSeatCache().erase(found);
    }
}

bool LogindSeat::Initialize()
{
    if (!m_connection || !m_connection->IsConnected() || m_path.empty() || m_path[0] != '/')
    {
        return false;
    }
    try
    {
        // Subscribes before the first read, so a change that falls between the two is not lost.
        // weak_from_this needs an owning shared_ptr, which is why this is not done in the
        // constructor.
        auto subscription = std::make_unique<qvdbus::PropertyChangeFunctor<LogindSeat>>(
            m_connection->CreateSeatInterface(m_path), weak_from_this(), &LogindSeat::OnPropertiesChanged);
        if (m_connection->AttachSignal(subscription.get()))
        {
            // Ownership is given up only after a successful attach; otherwise the unique_ptr frees
            // the functor and m_subscription stays null.
            m_subscription = subscription.release();
        }
        Refresh();
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        QV_LOG(qvapplog::LogLevel::Info,
               L"systemd: New seat %1% [path=%2%, activeSession='%3%', canGraphical=%4%, canTTY=%5%, "
               L"canMultiSession=%6%]",
               qvstd::Utf8ToWide(m_id), qvstd::Utf8ToWide(m_path), qvstd::Utf8ToWide(m_activeSession), m_canGraphical,
               m_canTTY, m_canMultiSession);
        return true;
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"systemd: Unable to fetch seat information %1%, %2%",
               qvstd::Utf8ToWide(m_path), qvstd::Utf8ToWide(e.what()));
        return false;
    }
}

bool LogindSeat::Refresh()
{
    qvdbus::VariantMap properties = m_connection->CreateSeatInterface(m_path).GetAllProperties(1000);
    static const qvdbus::VariantMap kOptional = {{"CanGraphical", qvdbus::Variant(false)},
                                                 {"CanTTY", qvdbus::Variant(false)},
                                                 {"CanMultiSession", qvdbus::Variant(false)},
                                                 {"IdleHint", qvdbus::Variant(false)},
                                                 {"IdleSinceHint", qvdbus::Variant(std::uint64_t{0})}};
    // Only ActiveSession and Sessions are demanded. Without them the stored values stay untouched
    // and the answer is false, the same as for no change.
    if (!qvdbus::CheckProperties(properties, {"ActiveSession", "Sessions"}, kOptional))
    {
        return false;
    }
    bool changed = false;
    for (const auto& [name, value] : properties)
    {
        // The call stands left of the || on purpose: the other way round, the first change would
        // keep the remaining properties from being stored.
        changed = UpdateProperty(name, value) || changed;
    }
    return changed;
}

bool LogindSeat::UpdateProperty(const std::string& name, const qvdbus::Variant& value)
{
    if (name == "ActiveSession")
    {
        const std::string newId = FirstField(value);
        std::string oldId;
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            oldId = m_activeSession;
        }
        // Runs without m_mutex, because it makes bus calls and notifies listeners of the sessions.
        // The new id is stored afterwards, so GetActiveSessionId still gives the old one during
        // those notifications.
        OnActiveSessionChanged(oldId, newId);
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const bool changed = newId != m_activeSession;
        m_activeSession = newId;
        return changed;
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto setFlag = [&](bool& field) {
        const bool fresh = qvdbus::VariantCast<bool>(value);
        const bool changed = fresh != field;
        field = fresh;
        return changed;
    };
    if (name == "CanGraphical")
    {
        return setFlag(m_canGraphical);
    }
    if (name == "CanMultiSession")
    {
        return setFlag(m_canMultiSession);
    }
    if (name == "CanTTY")
    {
        return setFlag(m_canTTY);
    }
    if (name == "IdleHint")
    {
        return setFlag(m_idleHint);
    }
    if (name == "IdleSinceHint")
    {
        const std::uint64_t fresh = qvdbus::VariantCast<std::uint64_t>(value);
        const bool changed = fresh != m_idleSinceHint;
        m_idleSinceHint = fresh;
        return changed;
    }
    if (name == "Sessions")
    {
        std::vector<std::string> ids;
        for (const auto& entry : qvdbus::VariantCast<qvdbus::VariantList>(value))
        {
            ids.push_back(qvdbus::VariantCast<std::string>(qvdbus::VariantCast<qvdbus::VariantList>(entry).at(0)));
        }
        // The order counts as well: {"1", "2"} followed by {"2", "1"} is a change.
        const bool changed = ids != m_sessions;
        m_sessions = std::move(ids);
        return changed;
    }
    return false;
}

void LogindSeat::OnActiveSessionChanged(const std::string& oldId, const std::string& newId)
{
    // At the first read the stored id is still empty, so filling a new seat does not count as a
    // switch.
    if (oldId.empty() || oldId == newId)
    {
        return;
    }
    // Looks in the cache only: a session that nobody holds has no listeners to tell, so none is
    // created for it.
    const auto oldSession = LogindSessionInfo::FindCached(oldId);
    std::shared_ptr<LogindSessionInfo> newSession;
    if (!newId.empty() && m_connection->IsConnected())
    {
        newSession = LogindSessionInfo::FindCached(newId);
    }
    QV_LOG(qvapplog::LogLevel::Info, L"systemd: ActiveSession: activatedSessionId=%1% deactivatedSessionId=%2%",
           qvstd::Utf8ToWide(newId), qvstd::Utf8ToWide(oldId));
    // The session left behind goes first. On a switch from "2" to "5", listeners of "2" are told
    // before those of "5".
    if (oldSession)
    {
        oldSession->RefreshAndNotify();
    }
    if (newSession)
    {
        newSession->RefreshAndNotify();
    }
}

void LogindSeat::OnPropertiesChanged(const qvdbus::VariantList& arguments)
{
    // The standard signal carries the interface name, a map of changed values and a list of
    // invalidated names.
    if (arguments.size() < 3)
    {
        return;
    }
    bool changed = false;
    try
    {
        const auto& properties = qvdbus::VariantCast<qvdbus::VariantMap>(arguments[1]);
        const auto& invalidated = qvdbus::VariantCast<qvdbus::VariantList>(arguments[2]);
        for (const auto& [name, value] : properties)
        {
            changed = UpdateProperty(name, value) || changed;
        }
        // Invalidated properties come by name alone, so the current value has to be fetched from
        // the bus.
        for (const auto& entry : invalidated)
        {
            const std::string name = qvdbus::VariantCast<std::string>(entry);
            try
            {
                changed =
                    UpdateProperty(name, m_connection->CreateSeatInterface(m_path).GetProperty(name, 1000)) || changed;
            }
            catch (const qvdbus::SystemDBusBadConnection&)
            {
                // With the connection gone the remaining reads would fail too; what was stored so
                // far is still announced below.
                break;
            }
            catch (const qvdbus::DBusException& e)
            {
                QV_LOG(qvapplog::LogLevel::Error, L"systemd: unable to get property %1% [%2%]", qvstd::Utf8ToWide(name),
                       qvstd::Utf8ToWide(e.what()));
            }
        }
    }
    catch (const qvdbus::DBusException&)
    {
        return;
    }
    if (changed)
    {
        m_changed.Emit();
    }
}

std::shared_ptr<LogindSessionInfo> LogindSeat::GetActiveSession()
{
    const std::string id = GetActiveSessionId();
    // The empty path makes a session that is not cached ask logind for its path, so this call can
    // go to the bus.
    return id.empty() ? nullptr : LogindSessionInfo::Create(m_connection, id, "");
}

std::vector<std::shared_ptr<LogindSessionInfo>> LogindSeat::GetSessions()
{
    std::vector<std::shared_ptr<LogindSessionInfo>> sessions;
    // Works on a copy of the ids, so m_mutex is not held while sessions are created. Those that
    // cannot be made are left out, and the result can be shorter than GetSessionIds.
    for (const auto& id : GetSessionIds())
    {
        if (auto session = LogindSessionInfo::Create(m_connection, id, ""))
        {
            sessions.push_back(std::move(session));
        }
    }
    return sessions;
}

std::string LogindSeat::GetActiveSessionId() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_activeSession;
}

std::vector<std::string> LogindSeat::GetSessionIds() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sessions;
}

bool LogindSeat::CanGraphical() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_canGraphical;
}

}  // namespace qvossession
