/*
 * Mirrors the sessions and the active session of one ConsoleKit seat and passes session changes on
 * to the providers. Create hands out one shared object per path; a new one subscribes to the bus
 * signals first and then reads the current state, so signals and first reading both end in
 * AddSession. The signal handlers change the same list and active path later, under m_mutex. That
 * mutex is not recursive and is released before calls to the bus, a provider or
 * ConsoleKitSessionInfo::Create, which is why the methods copy what they need and then loop over
 * the copy.
 */
#include "ossession/qvossession/ConsoleKitSeat.h"

#include <algorithm>
#include <map>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/SystemBus.h"
#include "foundation/qvstd/StringConversion.h"
#include "ossession/qvossession/ConsoleKitSessionInfoProvider.h"

namespace qvossession
{

namespace
{

// GetActiveSession answers with this error name when the seat has no active session; Initialize
// takes that as a normal, empty result.
constexpr const char* kNoActiveSessionError = "org.freedesktop.DBus.GLib.UnmappedError.CkSeatError.Code0";

// Held for the whole of Create, so two threads asking for the same path cannot build two seats.
std::mutex g_consoleKitSeatCacheMutex;
std::map<std::string, std::weak_ptr<ConsoleKitSeat>>& ConsoleKitSeatCache()
{
    // Built on first use, so it does not depend on the order in which static objects of different
    // files are initialised.
    static std::map<std::string, std::weak_ptr<ConsoleKitSeat>> cache;
    return cache;
}

std::vector<std::string> ObjectPaths(const qvdbus::Variant& value)
{
    std::vector<std::string> paths;
    for (const qvdbus::Variant& item : qvdbus::VariantCast<qvdbus::VariantList>(value))
    {
        paths.push_back(qvdbus::VariantCast<qvdbus::ObjectPath>(item));
    }
    return paths;
}

}  // namespace

// Returns null for a null provider or when the seat cannot be initialised. The cache mutex stays
// locked while sessions are announced, so a provider's AddSessionInfo must not call back into
// Create on the same thread.
std::shared_ptr<ConsoleKitSeat> ConsoleKitSeat::Create(const std::shared_ptr<ConsoleKitSessionInfoProvider>& provider,
                                                       const std::string& path)
{
    if (!provider)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_consoleKitSeatCacheMutex);
    auto& cache = ConsoleKitSeatCache();
    if (const auto found = cache.find(path); found != cache.end())
    {
        // An entry whose seat is gone fails to lock; the code then falls through and builds a new
        // seat that overwrites the entry.
        if (auto live = found->second.lock())
        {
            live->AddProvider(provider);
            return live;
        }
    }
    // The seat must be owned by a shared_ptr before Initialize runs, because weak_from_this() is
    // empty until then.
    auto seat = std::make_shared<ConsoleKitSeat>(ConsoleKitBus(), provider, path);
    if (!seat->Initialize())
    {
        // A failed seat is not cached, so the next call tries again; its destructor detaches
        // whatever was already attached.
        return nullptr;
    }
    cache[path] = seat;
    return seat;
}

// Makes no bus calls. The first provider is stored here because AddSession, reached from
// Initialize, does nothing without a live provider.
ConsoleKitSeat::ConsoleKitSeat(std::shared_ptr<qvdbus::SystemBus> bus,
                               std::weak_ptr<ConsoleKitSessionInfoProvider> provider, std::string path)
    : m_bus(std::move(bus)), m_path(std::move(path)), m_providers{std::move(provider)}
{
}

std::vector<std::shared_ptr<ConsoleKitSessionInfoProvider>> ConsoleKitSeat::LiveProviders()
{
    // Turning the weak references into shared ones keeps the providers alive while the caller uses
    // them without the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<ConsoleKitSessionInfoProvider>> live;
    for (const auto& provider : m_providers)
    {
        if (auto locked = provider.lock())
        {
            live.push_back(std::move(locked));
        }
    }
    return live;
}

void ConsoleKitSeat::AddProvider(const std::shared_ptr<ConsoleKitSessionInfoProvider>& provider)
{
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_providers.erase(
            std::remove_if(m_providers.begin(), m_providers.end(),
                           [](const std::weak_ptr<ConsoleKitSessionInfoProvider>& known) { return known.expired(); }),
            m_providers.end());
        for (const auto& known : m_providers)
        {
            if (known.lock() == provider)
            {
                // A provider that is already known is not told about the sessions a second time.
                return;
            }
        }
        m_providers.push_back(provider);
        paths = m_sessions;
    }
    for (const std::string& path : paths)
    {
        if (auto information = ConsoleKitSessionInfo::Create(path))
        {
            provider->AddSessionInfo(information);
        }
    }
}

ConsoleKitSeat::~ConsoleKitSeat()
{
    // Detaching needs a live connection.
    if (!m_bus || !m_bus->IsConnected())
    {
        return;
    }
    const std::pair<const char*, qvdbus::SignalFunctorBase*> subscriptions[] = {
        {"SessionAdded", m_sessionAdded},
        {"SessionRemoved", m_sessionRemoved},
        {"ActiveSessionChanged", m_activeSessionChanged}};
    for (const auto& [member, subscription] : subscriptions)
    {
        // A slot is null when its signal was never attached.
        if (subscription != nullptr)
        {
            try
            {
                m_bus->DetachSignal(member, subscription->GetInterface(), subscription);
            }
            catch (const qvdbus::DBusException&)
            {
            }
        }
    }
}

void ConsoleKitSeat::Subscribe(std::unique_ptr<qvdbus::SignalFunctorBase> subscription,
                               qvdbus::SignalFunctorBase*& slot)
{
    // Ownership passes to the bus only once it accepts the subscription. Otherwise the unique_ptr
    // frees it and the slot stays null, which the destructor relies on.
    if (m_bus->AttachSignal(subscription.get()))
    {
        slot = subscription.release();
    }
}

bool ConsoleKitSeat::Initialize()
{
    if (!m_bus || !m_bus->IsConnected())
    {
        return false;
    }
    try
    {
        const qvdbus::Interface seat = m_bus->CreateInterface(kConsoleKitService, m_path, kConsoleKitSeatInterface);
        // A weak reference, so that the subscriptions do not keep the seat alive; its destructor
        // is what detaches them.
        const std::weak_ptr<ConsoleKitSeat> self = weak_from_this();
        // Attached before GetSessions is called, so a session that appears in between is still
        // noticed. If both the signal and the reply name it, AddSession lists it once.
        Subscribe(std::make_unique<qvdbus::SignalFunctorMultiple<ConsoleKitSeat>>(seat, "SessionRemoved", self,
                                                                                  &ConsoleKitSeat::OnSessionRemoved),
                  m_sessionRemoved);
        Subscribe(std::make_unique<qvdbus::SignalFunctorMultiple<ConsoleKitSeat>>(seat, "SessionAdded", self,
                                                                                  &ConsoleKitSeat::OnSessionAdded),
                  m_sessionAdded);
        Subscribe(std::make_unique<qvdbus::SignalFunctor<ConsoleKitSeat, std::string>>(
                      seat, "ActiveSessionChanged", self, &ConsoleKitSeat::OnActiveSessionChanged),
                  m_activeSessionChanged);

        const bool canActivate =
            qvdbus::VariantCast<bool>(seat.Call("CanActivateSessions", {}, kConsoleKitCallTimeoutMs));
        std::string active;
        try
        {
            active =
                qvdbus::VariantCast<qvdbus::ObjectPath>(seat.Call("GetActiveSession", {}, kConsoleKitCallTimeoutMs));
        }
        catch (const qvdbus::MethodCallError& e)
        {
            // Only the "no active session" error is accepted, leaving the path empty; any other
            // method error fails the whole initialisation.
            if (e.GetName() != kNoActiveSessionError)
            {
                QV_LOG(qvapplog::LogLevel::Error, L"ConsoleKitSeat: error getting active session [%1%]",
                       qvstd::Utf8ToWide(e.what()));
                return false;
            }
        }
        {
            // Stored before the sessions are announced, so a provider can already read both
            // values. The block ends here because AddSession locks the same mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_canActivateSessions = canActivate;
            m_activeSession = active;
        }
        for (const std::string& path : ObjectPaths(seat.Call("GetSessions", {}, kConsoleKitCallTimeoutMs)))
        {
            // AddSession lists a path before its details are looked up, so an empty one has to be
            // stopped here.
            if (!path.empty())
            {
                AddSession(path);
            }
        }
        QV_LOG(qvapplog::LogLevel::Info, L"ConsoleKitSeat: New seat %1% [canActivateSession=%2%, activeSession='%3%']",
               qvstd::Utf8ToWide(m_path), canActivate, qvstd::Utf8ToWide(active));
        return true;
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"ConsoleKitSeat: error initialising seat [%1%]",
               qvstd::Utf8ToWide(e.what()));
        return false;
    }
}

std::shared_ptr<ConsoleKitSessionInfo> ConsoleKitSeat::GetActiveSession()
{
    // Null means either that no session is active or that its details could not be read.
    const std::string path = GetActiveSessionPath();
    return path.empty() ? nullptr : ConsoleKitSessionInfo::Create(path);
}

std::vector<std::shared_ptr<ConsoleKitSessionInfo>> ConsoleKitSeat::GetSessions()
{
    std::vector<std::shared_ptr<ConsoleKitSessionInfo>> sessions;
    for (const std::string& path : GetSessionPaths())
    {
        // Sessions without readable details are left out, so the result can be shorter than
        // GetSessionPaths().
        if (auto information = ConsoleKitSessionInfo::Create(path))
        {
            sessions.push_back(std::move(information));
        }
    }
    return sessions;
}

bool ConsoleKitSeat::CanActivateSessions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_canActivateSessions;
}

std::string ConsoleKitSeat::GetActiveSessionPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_activeSession;
}

std::vector<std::string> ConsoleKitSeat::GetSessionPaths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions;
}

// Lists the path and announces the session to the live providers. Without a live provider it
// returns null and leaves the list unchanged.
std::shared_ptr<ConsoleKitSessionInfo> ConsoleKitSeat::AddSession(const std::string& path)
{
    const auto providers = LiveProviders();
    if (providers.empty())
    {
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A repeated path is not listed twice, but the session is announced again.
        if (std::find(m_sessions.begin(), m_sessions.end(), path) == m_sessions.end())
        {
            m_sessions.push_back(path);
        }
    }
    auto information = ConsoleKitSessionInfo::Create(path);
    // If the details cannot be read, nobody is told and null is returned, yet the path stays
    // listed.
    if (information)
    {
        for (const auto& provider : providers)
        {
            provider->AddSessionInfo(information);
        }
    }
    return information;
}

void ConsoleKitSeat::RemoveSession(const std::string& path)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::find(m_sessions.begin(), m_sessions.end(), path) == m_sessions.end())
        {
            // Paths not in the list are ignored, so providers hear only of removals of listed
            // sessions.
            return;
        }
    }
    for (const auto& provider : LiveProviders())
    {
        provider->RemoveSessionInfo(path);
    }
    // The lock was free during the provider calls, so the path is searched for again; if another
    // call has erased it meanwhile, this does nothing.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), path), m_sessions.end());
}

void ConsoleKitSeat::OnSessionAdded(const qvdbus::VariantList& arguments)
{
    const std::string path = FirstSignalArgumentAsPath(arguments);
    if (!path.empty())
    {
        AddSession(path);
    }
}

void ConsoleKitSeat::OnSessionRemoved(const qvdbus::VariantList& arguments)
{
    const std::string path = FirstSignalArgumentAsPath(arguments);
    if (!path.empty())
    {
        RemoveSession(path);
    }
}

void ConsoleKitSeat::OnActiveSessionChanged(const std::string& path)
{
    // Only the stored path changes; providers are not called. An empty path makes
    // GetActiveSession() return null.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activeSession = path;
}

}  // namespace qvossession
