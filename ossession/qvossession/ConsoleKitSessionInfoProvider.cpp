/*
 * Supplies user, terminal, activity and greeter state for X11 sessions from what ConsoleKit
 * publishes on the system bus. Start checks the bus, attaches the SeatAdded and SeatRemoved
 * handlers and then adds the seats that already exist. Session information is handed in through
 * AddSessionInfo, stored by key and announced to registered callbacks; ApplySessionInformation
 * finds the stored entry that matches a given session and copies its values over. The bus pointer,
 * the seats and the sessions have a mutex each, and once ReleaseSignalHandlers has taken the bus
 * pointer the provider stays unavailable.
 */
#include "ossession/qvossession/ConsoleKitSessionInfoProvider.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/DBusException.h"
#include "foundation/qvdbus/SystemBus.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/UnixVT.h"
#include "ossession/qvossession/SessionSourceOptions.h"

namespace qvossession
{

namespace
{

constexpr const char* kGdmService = "org.gnome.DisplayManager";
constexpr const char* kGdmManagerPath = "/org/gnome/DisplayManager/Manager";
constexpr const char* kGdmManagerInterface = "org.gnome.DisplayManager.Manager";

// Also turns away the empty string that FirstSignalArgumentAsPath returns for a signal without a
// usable argument.
bool IsSeatPath(const std::string& path)
{
    return !path.empty() && path[0] == '/';
}

// The VT of a display device "/dev/tty<n>"; none for any other text.
std::optional<std::uint32_t> VTOfDevice(const std::string& device)
{
    unsigned int vt = 0;
    int consumed = 0;
    // %n stores the number of characters read and is not counted in the result, so a full match
    // needs both tests: "/dev/tty7" gives 7 with 9 of 9 characters consumed, while "/dev/tty7x"
    // also converts 7 but stops at 9 of 10 and yields no VT.
    if (std::sscanf(device.c_str(), "/dev/tty%u%n", &vt, &consumed) == 1 &&
        static_cast<std::size_t>(consumed) == device.size())
    {
        return vt;
    }
    return std::nullopt;
}

int ActiveVT()
{
    const SessionSourceOptions options = GetSessionSourceOptions();
    return qvsystem::UnixVT(options.activeTtyFile, options.consoleDevice, options.ttyDevicePrefix).GetActiveVT(false);
}

}  // namespace

ConsoleKitSessionInfoProvider::ConsoleKitSessionInfoProvider() : m_bus(ConsoleKitBus()) {}

ConsoleKitSessionInfoProvider::~ConsoleKitSessionInfoProvider()
{
    ReleaseSignalHandlers();
    // Declared outside the locked blocks, so the references taken from m_sessions are dropped only
    // after both mutexes are released.
    std::map<std::string, std::shared_ptr<ConsoleKitSessionInfo>> sessions;
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionsMutex);
        m_changeSubscriptions.clear();
        sessions.swap(m_sessions);
    }
    std::lock_guard<std::mutex> lock(m_seatsMutex);
    m_seats.clear();
}

// Hands out a counted reference, so a caller can finish its bus calls even if
// ReleaseSignalHandlers clears m_bus meanwhile.
std::shared_ptr<qvdbus::SystemBus> ConsoleKitSessionInfoProvider::Bus()
{
    std::lock_guard<std::mutex> lock(m_busMutex);
    return m_bus;
}

bool ConsoleKitSessionInfoProvider::IsAvailable()
{
    const auto bus = Bus();
    return bus && bus->IsConnected();
}

bool ConsoleKitSessionInfoProvider::IsReliable()
{
    return !m_gdm3 && IsAvailable();
}

// The failure exits go through ReleaseSignalHandlers, which also drops the bus. After such a
// Start, IsAvailable is false and another Start stops at the first test, since only the
// constructor sets m_bus.
void ConsoleKitSessionInfoProvider::Start()
{
    const auto bus = Bus();
    if (!bus || !bus->IsConnected())
    {
        QV_LOG_RETRY(qvapplog::LogLevel::Error, L"ConsoleKitSessionInfoProvider: DBus error, ConsoleKit unavailable");
        ReleaseSignalHandlers();
        return;
    }
    // A bus that cannot list its names cannot serve either: unavailable,
    // instead of an exception in the manager's start.
    std::vector<std::string> names;
    try
    {
        names = bus->ListNames();
    }
    catch (const qvdbus::DBusException&)
    {
    }
    if (std::find(names.begin(), names.end(), kConsoleKitService) == names.end())
    {
        ReleaseSignalHandlers();
        return;
    }
    if (std::find(names.begin(), names.end(), kGdmService) != names.end())
    {
        // The flag is set only once the Version property has been read; a DBusException on the way
        // leaves it false and the start goes on.
        try
        {
            const qvdbus::Variant version =
                bus->CreateInterface(kGdmService, kGdmManagerPath, qvdbus::kPropertiesInterface)
                    .Call("Get", {qvdbus::Variant(kGdmManagerInterface), qvdbus::Variant("Version")},
                          kConsoleKitCallTimeoutMs);
            const std::string& text = qvdbus::VariantCast<std::string>(version);
            QV_LOG(qvapplog::LogLevel::Info,
                   L"ConsoleKitSessionInfoProvider: unsupported GDM3 (V%1%) detected, disabling connect to login "
                   L"screen",
                   qvstd::Utf8ToWide(text));
            // ConsoleKit is still followed from here on, but IsReliable turns false and sessions
            // are completed with their reliable flag cleared.
            m_gdm3 = true;
        }
        catch (const qvdbus::DBusException&)
        {
        }
    }
    // Attached before GetSeats is called, so a seat that appears in between is reported by the
    // signal instead of being missed. One reported both ways is stored once, because AddSeat skips
    // known paths.
    if (!InitializeSignalHandlers())
    {
        ReleaseSignalHandlers();
        return;
    }
    try
    {
        const qvdbus::Variant seats =
            bus->CreateInterface(kConsoleKitService, kConsoleKitManagerPath, kConsoleKitManagerInterface)
                .Call("GetSeats", {}, kConsoleKitCallTimeoutMs);
        // The reply is unpacked in full before the first AddSeat, so an exception while unpacking
        // leaves no seat half way through the list.
        std::vector<std::string> paths;
        for (const qvdbus::Variant& item : qvdbus::VariantCast<qvdbus::VariantList>(seats))
        {
            paths.push_back(qvdbus::VariantCast<qvdbus::ObjectPath>(item));
        }
        for (const std::string& path : paths)
        {
            AddSeat(path);
        }
    }
    catch (const qvdbus::DBusException& e)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"ConsoleKit: Error enumerating seats: %1%", qvstd::Utf8ToWide(e.what()));
        ReleaseSignalHandlers();
    }
}

bool ConsoleKitSessionInfoProvider::InitializeSignalHandlers()
{
    // A signal delivered during the set-up waits in AddSeat or RemoveSeat until both attachments
    // are done. Bus() takes the bus lock inside this one, so the order is seats, then bus.
    std::lock_guard<std::mutex> lock(m_seatsMutex);
    const auto bus = Bus();
    if (!bus)
    {
        return false;
    }
    try
    {
        const qvdbus::Interface manager =
            bus->CreateInterface(kConsoleKitService, kConsoleKitManagerPath, kConsoleKitManagerInterface);
        // Passed as a weak pointer so that a subscription need not keep the provider alive.
        // shared_from_this needs a shared_ptr that already owns the object, which rules out
        // attaching in the constructor.
        const std::weak_ptr<ConsoleKitSessionInfoProvider> self =
            std::static_pointer_cast<ConsoleKitSessionInfoProvider>(shared_from_this());
        auto removed = std::make_unique<qvdbus::SignalFunctorMultiple<ConsoleKitSessionInfoProvider>>(
            manager, "SeatRemoved", self, &ConsoleKitSessionInfoProvider::OnSeatRemoved);
        if (!bus->AttachSignal(removed.get()))
        {
            return false;
        }
        // The unique_ptr lets go only after a successful attach, when the bus connection owns the
        // functor; a refused one is freed here. The raw pointer stays for DetachSignal, also when
        // attaching SeatAdded fails next and Start cleans up.
        m_seatRemoved = removed.release();
        auto added = std::make_unique<qvdbus::SignalFunctorMultiple<ConsoleKitSessionInfoProvider>>(
            manager, "SeatAdded", self, &ConsoleKitSessionInfoProvider::OnSeatAdded);
        if (!bus->AttachSignal(added.get()))
        {
            return false;
        }
        m_seatAdded = added.release();
        return true;
    }
    catch (const qvdbus::SystemDBusBadConnection& e)
    {
        QV_LOG(qvapplog::LogLevel::Error, L"ConsoleKit: Initializing signal handlers failed. (%1%)",
               qvstd::Utf8ToWide(e.what()));
        return false;
    }
}

void ConsoleKitSessionInfoProvider::ReleaseSignalHandlers()
{
    std::shared_ptr<qvdbus::SystemBus> bus;
    {
        std::lock_guard<std::mutex> lock(m_busMutex);
        // Only one caller can swap the bus out, so a repeated call, such as the destructor's after
        // a failed Start, detaches nothing twice.
        bus.swap(m_bus);
    }
    if (bus && bus->IsConnected())
    {
        const std::pair<const char*, qvdbus::SignalFunctorBase*> subscriptions[] = {{"SeatAdded", m_seatAdded},
                                                                                    {"SeatRemoved", m_seatRemoved}};
        for (const auto& [member, subscription] : subscriptions)
        {
            if (subscription != nullptr)
            {
                try
                {
                    bus->DetachSignal(member, subscription->GetInterface(), subscription);
                }
                catch (const qvdbus::SystemDBusBadConnection&)
                {
                }
            }
        }
    }
    // Forgotten, not deleted: the functors belong to the bus connection.
    m_seatAdded = nullptr;
    m_seatRemoved = nullptr;
}

void ConsoleKitSessionInfoProvider::AddSeat(const std::string& path)
{
    if (!IsSeatPath(path))
    {
        return;
    }
    // Held while the seat is created, so two reports of one path cannot both create it. The mutex
    // is not recursive: ConsoleKitSeat::Create must not come back to AddSeat, RemoveSeat or
    // GetSeatPaths on this thread.
    std::lock_guard<std::mutex> lock(m_seatsMutex);
    if (m_seats.count(path) != 0)
    {
        return;
    }
    const auto self = std::static_pointer_cast<ConsoleKitSessionInfoProvider>(shared_from_this());
    // A seat that could not be created is not stored, so a later report of the same path tries
    // again.
    if (auto seat = ConsoleKitSeat::Create(self, path))
    {
        m_seats[path] = std::move(seat);
    }
}

void ConsoleKitSessionInfoProvider::RemoveSeat(const std::string& path)
{
    if (!IsSeatPath(path))
    {
        return;
    }
    std::shared_ptr<ConsoleKitSeat> removed;
    {
        std::lock_guard<std::mutex> lock(m_seatsMutex);
        const auto found = m_seats.find(path);
        if (found == m_seats.end())
        {
            return;
        }
        removed = std::move(found->second);
        m_seats.erase(found);
    }
    // The seat detaches its signals as it goes, outside the seats lock.
}

void ConsoleKitSessionInfoProvider::OnSeatAdded(const qvdbus::VariantList& arguments)
{
    AddSeat(FirstSignalArgumentAsPath(arguments));
}

void ConsoleKitSessionInfoProvider::OnSeatRemoved(const qvdbus::VariantList& arguments)
{
    RemoveSeat(FirstSignalArgumentAsPath(arguments));
}

void ConsoleKitSessionInfoProvider::AddSessionInfo(const std::shared_ptr<ConsoleKitSessionInfo>& information)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionsMutex);
        const std::weak_ptr<ConsoleKitSessionInfoProvider> weakSelf =
            std::static_pointer_cast<ConsoleKitSessionInfoProvider>(shared_from_this());
        // The callback is registered with the information itself; a strong pointer to it in the
        // capture would be a reference cycle. Once either object is gone the callback does
        // nothing.
        const std::weak_ptr<ConsoleKitSessionInfo> weakInformation = information;
        qvstd::SignalConnection connection = information->RegisterChanged([weakSelf, weakInformation]() {
            const auto self = weakSelf.lock();
            const auto changed = weakInformation.lock();
            if (self && changed)
            {
                self->m_infoAvailable.Emit(changed);
            }
        });
        if (connection.IsConnected())
        {
            m_changeSubscriptions[information.get()] = std::move(connection);
        }
        auto& kept = m_sessions[information->GetKey()];
        // Another object under the same key replaces the old one, whose change subscription must
        // go too, or its changes would still be announced. Adding the same object again keeps the
        // subscription just made.
        if (kept && kept != information)
        {
            m_changeSubscriptions.erase(kept.get());
        }
        kept = information;
    }
    // Emitted after the entry is stored and the lock released, so callbacks already find it in
    // GetSessionInfos and do not run under the sessions lock held here.
    m_infoAvailable.Emit(information);
}

// The path has to equal the key AddSessionInfo stored the entry under; an unknown one is ignored
// without a notification.
void ConsoleKitSessionInfoProvider::RemoveSessionInfo(const std::string& path)
{
    std::shared_ptr<ConsoleKitSessionInfo> removed;
    {
        std::lock_guard<std::recursive_mutex> lock(m_sessionsMutex);
        const auto found = m_sessions.find(path);
        if (found == m_sessions.end())
        {
            return;
        }
        removed = std::move(found->second);
        m_sessions.erase(found);
        m_changeSubscriptions.erase(removed.get());
    }
    m_infoRemoved.Emit(removed);
}

qvstd::SignalConnection ConsoleKitSessionInfoProvider::RegisterSessionInformationAvailable(InfoCallback callback,
                                                                                           bool replay)
{
    // Replay and connection happen under one lock, so an entry added concurrently is either
    // replayed or emitted afterwards, possibly both, but not missed. The mutex is recursive, so a
    // replayed callback may call back into this provider's session methods.
    std::lock_guard<std::recursive_mutex> lock(m_sessionsMutex);
    if (replay)
    {
        for (const auto& [path, information] : m_sessions)
        {
            callback(information);
        }
    }
    return m_infoAvailable.Connect(std::move(callback));
}

// Takes no lock itself: the caller must hold m_sessionsMutex. With several matches the first in
// key order wins.
std::shared_ptr<ConsoleKitSessionInfo> ConsoleKitSessionInfoProvider::FindMatchingSessionInfo(const SysSession& session)
{
    if (!session.IsType(kSessionTypeX11))
    {
        return nullptr;
    }
    for (const auto& [path, information] : m_sessions)
    {
        if (information->Matches(session))
        {
            return information;
        }
    }
    return nullptr;
}

// Returns 0 and leaves the session untouched when it is null, not X11 or without a match.
int ConsoleKitSessionInfoProvider::ApplySessionInformation(const std::shared_ptr<SysSession>& session)
{
    if (!session)
    {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(m_sessionsMutex);
    const auto information = FindMatchingSessionInfo(*session);
    if (!information)
    {
        return 0;
    }
    session->SetKey(information->GetKey());
    session->SetUser(information->GetUser());
    const std::string device = information->GetX11DisplayDevice();
    session->SetTty(device);
    // A device without a VT number leaves the VT the session already had, and that one is compared
    // below.
    if (const auto vt = VTOfDevice(device))
    {
        session->SetVT(*vt);
    }
    const std::uint32_t vt = session->GetVT();
    // Either source is enough: with VT 7 on the session and VT 7 in front it is active even if
    // ConsoleKit's flag is false. The kNoVT test keeps an unknown VT from being compared at all.
    session->SetActive((vt != kNoVT && static_cast<int>(vt) == ActiveVT()) || information->IsActive());
    session->SetState(information->GetSessionType() == "LoginWindow" ? kSessionStateGreeter : kSessionStateUser);
    session->SetReliable(!m_gdm3);
    session->SetHasInfo(true);
    return 2;
}

std::vector<std::string> ConsoleKitSessionInfoProvider::GetSeatPaths()
{
    std::lock_guard<std::mutex> lock(m_seatsMutex);
    std::vector<std::string> paths;
    for (const auto& [path, seat] : m_seats)
    {
        paths.push_back(path);
    }
    return paths;
}

// The list is a snapshot that can be walked without the lock, but its elements are the shared
// objects themselves, not copies.
std::vector<std::shared_ptr<ConsoleKitSessionInfo>> ConsoleKitSessionInfoProvider::GetSessionInfos()
{
    std::lock_guard<std::recursive_mutex> lock(m_sessionsMutex);
    std::vector<std::shared_ptr<ConsoleKitSessionInfo>> sessions;
    for (const auto& [path, information] : m_sessions)
    {
        sessions.push_back(information);
    }
    return sessions;
}

}  // namespace qvossession
