/*
 * Mirrors logind's seats and sessions in two maps keyed by id and tells listeners when entries
 * come and go. Create builds the agent, then Start attaches the four signals before it asks for
 * the existing objects, so one that appears between the two steps is not missed. After that the
 * signal handlers edit the maps, each map under its own recursive mutex, and announce once they
 * have let go of it, while the first listing announces with the mutex held. GetSessionByPID asks
 * logind over a separate connection for an object path and looks that path up in the session map.
 */
#include "ossession/qvossession/LogindAgent.h"

#include <boost/thread/exceptions.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/Connection.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvstd/StringConversion.h"
#include "ossession/qvossession/SessionSourceOptions.h"

namespace qvossession
{

namespace
{
// Adds each entry of a ListSeats or ListSessions answer (id first, object
// path in field `pathField`) that is not known yet and whose object can be
// made, and announces it. An entry of another form is logged with
// `failure` and skipped.
template <typename Map, typename Signal, typename Create>
void AddListedObjects(const qvdbus::VariantList& entries, std::size_t pathField, const wchar_t* failure, Map& known,
                      Signal& added, const Create& create)
{
    for (const auto& entry : entries)
    {
        std::string id;
        std::string path;
        try
        {
            // Each entry is itself a list, and at() throws std::out_of_range when it is too short.
            // A session entry needs its path in field 4, so one with four fields ends in the
            // second handler below.
            const auto& fields = qvdbus::VariantCast<qvdbus::VariantList>(entry);
            id = qvdbus::VariantCast<std::string>(fields.at(0));
            path = qvdbus::VariantCast<qvdbus::ObjectPath>(fields.at(pathField));
        }
        catch (const qvdbus::DBusException& e)
        {
            QV_LOG(qvapplog::LogLevel::Error, failure, qvstd::Utf8ToWide(e.what()));
            continue;
        }
        catch (const std::out_of_range&)
        {
            QV_LOG(qvapplog::LogLevel::Error, failure, L"too few fields");
            continue;
        }
        // The signals are attached before the listing, so a New signal may have stored this id
        // already. Skipping it keeps the stored object and avoids announcing it a second time.
        if (path.empty() || path[0] != '/' || known.count(id) != 0)
        {
            continue;
        }
        if (auto object = create(id, path))
        {
            known[id] = object;
            // Initialize holds the map's mutex around this call. Since the mutex is recursive, a
            // listener that runs on this thread can still call back into the agent.
            added.Emit(object);
        }
    }
}

// Reads the id and object path that logind's SeatNew and SessionNew
// signals carry ("so"). A signal of another form is logged with `failure`
// and gives false.
bool ReadSignalIdAndPath(const qvdbus::VariantList& arguments, const wchar_t* failure, std::string& id,
                         std::string& path)
{
    // A signal with fewer than two arguments is dropped without a log line; the log below is for
    // arguments of the wrong type.
    if (arguments.size() < 2)
    {
        return false;
    }
    try
    {
        id = qvdbus::VariantCast<std::string>(arguments[0]);
        path = qvdbus::VariantCast<qvdbus::ObjectPath>(arguments[1]);
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, failure, qvstd::Utf8ToWide(e.what()));
        return false;
    }
    return true;
}

// Keeps the seat or session a New signal names (replacing one of that id)
// and announces it outside the lock, so a listener may call back in.
template <typename Map, typename Signal, typename Create>
void AddSignalled(const qvdbus::VariantList& arguments, const wchar_t* failure, const wchar_t* replacing,
                  std::recursive_mutex& mutex, Map& known, Signal& added, const Create& create)
{
    std::string id;
    std::string path;
    if (!ReadSignalIdAndPath(arguments, failure, id, path))
    {
        return;
    }
    typename Map::mapped_type object;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (known.count(id) != 0)
        {
            QV_LOG(qvapplog::LogLevel::Warning, replacing, qvstd::Utf8ToWide(id));
        }
        // Made under the lock but stored only on success: when creation fails, an older object of
        // this id stays in the map and nothing is announced.
        object = create(id, path);
        if (!object)
        {
            return;
        }
        known[id] = object;
    }
    added.Emit(object);
}

// Drops the seat or session a Removed signal names and announces it
// outside the lock; an unknown id is ignored. Only the id is read, from a
// signal of at least `needed` arguments.
template <typename Map, typename Signal>
void RemoveSignalled(const qvdbus::VariantList& arguments, std::size_t needed, const wchar_t* failure,
                     std::recursive_mutex& mutex, Map& known, Signal& removed)
{
    // The separate empty() test keeps arguments[0] valid even for a `needed` of 0.
    if (arguments.size() < needed || arguments.empty())
    {
        return;
    }
    std::string id;
    try
    {
        id = qvdbus::VariantCast<std::string>(arguments[0]);
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, failure, qvstd::Utf8ToWide(e.what()));
        return;
    }
    typename Map::mapped_type object;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        const auto found = known.find(id);
        if (found == known.end())
        {
            return;
        }
        // This copy keeps the object alive past the erase. Listeners get a weak_ptr, which they
        // could not lock if the map had held the last owner.
        object = found->second;
        known.erase(found);
    }
    removed.Emit(object);
}
}  // namespace

// m_self can be set only once a shared_ptr owns the agent, and it must be set before Start, which
// passes it to the signal functors. The result is not null even without logind, so callers have to
// ask IsAvailable.
std::shared_ptr<LogindAgent> LogindAgent::Create()
{
    std::shared_ptr<LogindAgent> agent(new LogindAgent());
    agent->m_self = agent;
    agent->Start();
    return agent;
}

LogindAgent::LogindAgent() : m_connection(std::make_shared<LogindConnection>()) {}

LogindAgent::~LogindAgent()
{
    ReleaseSignalHandlers();
}

// Stays false once ReleaseSignalHandlers has dropped the connection, as nothing sets it again. A
// failed Initialize ends that way, so a half-started agent looks the same as one without logind.
bool LogindAgent::IsAvailable() const
{
    return m_connection && m_connection->IsConnected();
}

void LogindAgent::Start()
{
    if (IsAvailable())
    {
        Initialize();
    }
}

// Fetches both lists before it adds from either, so a failing call, or an answer that is not a
// list, gives up the signals and the connection without announcing part of the listing.
void LogindAgent::Initialize()
{
    if (!InitializeSignalHandlers())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"logind: failed to initialize, session handling is disabled");
        ReleaseSignalHandlers();
        return;
    }
    qvdbus::VariantList seats;
    qvdbus::VariantList sessions;
    try
    {
        const qvdbus::Interface manager = m_connection->CreateManagerInterface();
        seats = qvdbus::VariantCast<qvdbus::VariantList>(manager.Call("ListSeats", {}, 1000));
        sessions = qvdbus::VariantCast<qvdbus::VariantList>(manager.Call("ListSessions", {}, 1000));
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"logind: failed to fetch seat/session info (%1%)",
               qvstd::Utf8ToWide(e.what()));
        ReleaseSignalHandlers();
        return;
    }
    {
        // The block ends the seat lock before the session lock is taken. InitializeSignalHandlers
        // takes the session lock first and then the seat lock, so holding both here would reverse
        // that order and could deadlock.
        std::lock_guard<std::recursive_mutex> lock(m_seatMutex);
        AddListedObjects(seats, 1, L"logind: failed to parse seat info (%1%)", m_seats, m_seatAdded,
                         [this](const std::string& id, const std::string& path) {
                             return LogindSeat::Create(m_connection, id, path);
                         });
    }
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    AddListedObjects(sessions, 4, L"logind: failed to parse session info (%1%)", m_sessions, m_sessionAdded,
                     [this](const std::string& id, const std::string& path) {
                         return LogindSessionInfo::Create(m_connection, id, path);
                     });
}

// Holds both mutexes while attaching, so a handler that fires early on another thread waits at its
// map until the attempt is over. After a false return the functors attached so far are still in
// their slots, and Initialize calls ReleaseSignalHandlers to detach them.
bool LogindAgent::InitializeSignalHandlers()
{
    std::lock_guard<std::recursive_mutex> sessionLock(m_sessionMutex);
    std::lock_guard<std::recursive_mutex> seatLock(m_seatMutex);
    try
    {
        const qvdbus::Interface manager = m_connection->CreateManagerInterface();
        const struct
        {
            const char* member;
            void (LogindAgent::*handler)(const qvdbus::VariantList&);
            qvdbus::SignalFunctorBase** slot;
        } signals[] = {{"SessionNew", &LogindAgent::OnSessionNew, &m_sessionNew},
                       {"SessionRemoved", &LogindAgent::OnSessionRemoved, &m_sessionRemovedSignal},
                       {"SeatNew", &LogindAgent::OnSeatNew, &m_seatNew},
                       {"SeatRemoved", &LogindAgent::OnSeatRemoved, &m_seatRemovedSignal}};
        for (const auto& signal : signals)
        {
            auto functor = std::make_unique<qvdbus::SignalFunctorMultiple<LogindAgent>>(manager, signal.member, m_self,
                                                                                        signal.handler);
            // The unique_ptr owns the functor until the bus accepts it. On refusal it is freed on
            // return; on success release() gives up ownership, and the slot keeps the raw pointer
            // for detaching later.
            if (!m_connection->AttachSignal(functor.get()))
            {
                *signal.slot = nullptr;
                return false;
            }
            *signal.slot = functor.release();
        }
        return true;
    }
    catch (const qvdbus::SystemDBusBadConnection& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"logind: Initializing signal handlers failed. (%1%)",
               qvstd::Utf8ToWide(e.what()));
        return false;
    }
}

// May run twice, as when the destructor follows a failed Initialize: by then the slots are null
// and the connection is gone, so nothing is detached again.
void LogindAgent::ReleaseSignalHandlers()
{
    qvdbus::SignalFunctorBase** slots[] = {&m_sessionNew, &m_sessionRemovedSignal, &m_seatNew, &m_seatRemovedSignal};
    if (m_connection && m_connection->IsConnected())
    {
        try
        {
            const qvdbus::Interface manager = m_connection->CreateManagerInterface();
            for (auto* slot : slots)
            {
                // A slot is null when attaching failed at or before its signal.
                if (*slot != nullptr)
                {
                    m_connection->DetachSignal((*slot)->GetMember(), manager, *slot);
                    *slot = nullptr;
                }
            }
        }
        catch (const qvdbus::SystemDBusBadConnection&)
        {
        }
        m_connection.reset();
    }
    // Reached with filled slots when the connection was lost. The pointers are then just
    // forgotten, not deleted, because the agent does not own attached functors.
    for (auto* slot : slots)
    {
        *slot = nullptr;
    }
    m_connection.reset();
}

void LogindAgent::OnSeatNew(const qvdbus::VariantList& arguments)
{
    AddSignalled(arguments, L"logind: failed to add seat (%1%)", L"logind: replacing seat %1%", m_seatMutex, m_seats,
                 m_seatAdded, [this](const std::string& id, const std::string& path) {
                     return LogindSeat::Create(m_connection, id, path);
                 });
}

void LogindAgent::OnSessionNew(const qvdbus::VariantList& arguments)
{
    AddSignalled(arguments, L"logind: failed to add session (%1%)", L"logind: replacing session %1%", m_sessionMutex,
                 m_sessions, m_sessionAdded, [this](const std::string& id, const std::string& path) {
                     return LogindSessionInfo::Create(m_connection, id, path);
                 });
}

void LogindAgent::OnSeatRemoved(const qvdbus::VariantList& arguments)
{
    RemoveSignalled(arguments, 1, L"logind: failed to remove seat (%1%)", m_seatMutex, m_seats, m_seatRemoved);
}

void LogindAgent::OnSessionRemoved(const qvdbus::VariantList& arguments)
{
    // Two arguments are required although the id alone is used, so a SessionRemoved with one
    // argument is ignored, while SeatRemoved is accepted with one.
    RemoveSignalled(arguments, 2, L"logind: failed to remove session (%1%)", m_sessionMutex, m_sessions,
                    m_sessionRemoved);
}

// Uses a connection of its own for each call instead of m_connection. Null means a pid of 0 or
// less, a bus failure, or a session that logind knows but the map does not hold.
LogindAgent::SessionPtr LogindAgent::GetSessionByPID(int pid)
{
    if (pid <= 0)
    {
        return nullptr;
    }
    std::string path;
    try
    {
        const std::shared_ptr<qvdbus::Connection> connection = qvdbus::Connection::Create();
        if (!connection)
        {
            return nullptr;
        }
        const std::string address = GetSessionSourceOptions().privateBusAddress;
        const bool opened = address.empty() ? connection->ConnectSystemBus() : connection->Open(address);
        if (!opened || !connection->IsConnected())
        {
            return nullptr;
        }
        const qvdbus::Interface manager(qvstd::nn<std::shared_ptr<qvdbus::IConnection>>(connection), kLogindService,
                                        kLogindPath, kLogindManagerInterface);
        // The D-Bus method takes an unsigned 32-bit pid, so the variant must hold that type. The
        // check above has ruled out negative values, which the cast would turn into large ones.
        path = qvdbus::VariantCast<qvdbus::ObjectPath>(
            manager.Call("GetSessionByPID", {qvdbus::Variant(static_cast<std::uint32_t>(pid))}, 2000));
    }
    catch (const qvdbus::DBusException&)
    {
        path.clear();
    }
    catch (const boost::thread_interrupted&)
    {
        // An interruption of the thread counts as no answer and goes no further: the caller gets
        // null and the thread runs on.
        path.clear();
    }
    if (path.empty())
    {
        return nullptr;
    }
    // Locked after the bus call, so this method does not itself hold up the signal handlers while
    // it waits. A caller may hold the mutex already.
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    for (const auto& [id, session] : m_sessions)
    {
        // logind answers with an object path while the map is keyed by id, hence the search
        // through the values.
        if (session->GetObjectPath() == path)
        {
            return session;
        }
    }
    return nullptr;
}

// Connecting and replaying under one lock leaves no gap: a session stored earlier is replayed, one
// stored later is emitted to the new connection. One that is stored but not yet emitted when the
// lock is taken arrives both ways, so a callback must cope with a repeat.
qvstd::SignalConnection LogindAgent::RegisterSessionAdded(SessionCallback callback, bool replay)
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    qvstd::SignalConnection connection = m_sessionAdded.Connect(callback);
    if (replay)
    {
        for (const auto& [id, session] : m_sessions)
        {
            callback(session);
        }
    }
    return connection;
}

qvstd::SignalConnection LogindAgent::RegisterSessionRemoved(SessionCallback callback)
{
    return m_sessionRemoved.Connect(std::move(callback));
}

// The predicate runs with the session mutex held and sees the sessions in no particular order. An
// empty table gives true; a missing predicate gives false.
bool LogindAgent::ForEachSession(const std::function<bool(const SessionPtr&)>& predicate)
{
    if (!predicate)
    {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    for (const auto& [id, session] : m_sessions)
    {
        if (!predicate(session))
        {
            return false;
        }
    }
    return true;
}

// The comparator decides identity as well as order: of sessions that it ranks equal, the first one
// inserted is kept. Comparing by user alone, for example, would turn three sessions of one user
// into a single entry. Without a filter every session is offered to the set.
LogindAgent::SessionSet LogindAgent::FindSessions(const Comparator& comparator,
                                                  const std::function<bool(const SessionPtr&)>& filter)
{
    SessionSet found(comparator);
    std::lock_guard<std::recursive_mutex> lock(m_sessionMutex);
    for (const auto& [id, session] : m_sessions)
    {
        if (!filter || filter(session))
        {
            found.insert(session);
        }
    }
    return found;
}

std::size_t LogindAgent::SeatCount()
{
    std::lock_guard<std::recursive_mutex> lock(m_seatMutex);
    return m_seats.size();
}

}  // namespace qvossession
