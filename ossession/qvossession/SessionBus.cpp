#include "ossession/qvossession/SessionBus.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/Connection.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/ScopedUserSwitch.h"
#include "ossession/qvossession/SysSession.h"
#include "ossession/qvx11client/XClient.h"

namespace qvossession
{

namespace
{

constexpr std::array<const char*, 14> kDesktopPrograms = {
    "plasmashell", "plasma-desktop",      "kwin_x11", "kwin_wayland",     "kwin",          "startplasma-wayland",
    "openbox",     "gnome-session",       "cinnamon", "cinnamon-session", "xfce4-session", "lxsession",
    "dbus-daemon", "gnome-session-binary"};

constexpr const char* kWantedName = "org.kde.StatusNotifierWatcher";

// The calling thread's supplementary groups are the user's while it lives
// (the raw system call: glibc's wrapper changes every thread), the thread's
// own again afterwards. Made while the thread is root, and ended after it
// is root again: the effective uid switch alone leaves the service's
// groups in force, with which a bus address of the user's choice could
// reach a socket only those groups may.
class ScopedThreadGroups
{
public:
    explicit ScopedThreadGroups(const std::vector<gid_t>& groups)
    {
        const int count = ::getgroups(0, nullptr);
        if (count < 0)
        {
            return;
        }
        m_own.resize(static_cast<std::size_t>(count));
        if (::getgroups(count, m_own.data()) != count)
        {
            return;
        }
        m_switched = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
    }
    ~ScopedThreadGroups()
    {
        if (m_switched)
        {
            ::syscall(SYS_setgroups, m_own.size(), m_own.data());
        }
    }
    ScopedThreadGroups(const ScopedThreadGroups&) = delete;
    ScopedThreadGroups& operator=(const ScopedThreadGroups&) = delete;

    bool Succeeded() const { return m_switched; }

private:
    std::vector<gid_t> m_own;
    bool m_switched = false;
};

}  // namespace

SessionBus FindSessionBus(const SysSession& session, const std::string& procRoot)
{
    SessionBus result;
    int state = 0;
    const qvsystem::SysUser user = session.GetUser();
    const bool impersonate = ::geteuid() == 0 && static_cast<std::int64_t>(::geteuid()) != user.GetUid();
    // Looked up once, before any switch.
    const std::vector<gid_t> userGroups =
        impersonate ? qvx11client::AuthorityReader::Of(user).groups : std::vector<gid_t>();
    for (const int pid : session.GetSessionProcesses(user))
    {
        qvsystem::Environment environment;
        environment.ReadFromProcess(pid, true, procRoot);
        const std::string address = environment.Get("DBUS_SESSION_BUS_ADDRESS");
        if (address.empty() || address == result.address)
        {
            continue;
        }
        bool deleted = false;
        const std::string name =
            boost::filesystem::path(qvsystem::GetProcessExecutablePath(pid, nullptr, &deleted, procRoot))
                .filename()
                .string();
        if (std::find(kDesktopPrograms.begin(), kDesktopPrograms.end(), name) == kDesktopPrograms.end())
        {
            continue;
        }
        if (deleted)
        {
            QV_LOG(qvapplog::LogLevel::Warning, L"FindSessionBus: Matched as \"%1%\" (process image was deleted)",
                   qvstd::Utf8ToWide(name));
        }
        std::optional<ScopedThreadGroups> groups;
        std::optional<qvsystem::ScopedUserSwitch> userSwitch;
        if (impersonate)
        {
            groups.emplace(userGroups);
            if (!groups->Succeeded())
            {
                QV_LOG(qvapplog::LogLevel::Error, L"FindSessionBus: impersonate error");
                break;
            }
            // Only this thread becomes the user: the bus authenticates the
            // connecting thread's identity.
            userSwitch.emplace(user, static_cast<std::uint16_t>(qvsystem::UserSwitch::Effective |
                                                                qvsystem::UserSwitch::Uid | qvsystem::UserSwitch::Gid));
            if (!userSwitch->Succeeded())
            {
                QV_LOG(qvapplog::LogLevel::Error, L"FindSessionBus: impersonate error");
                break;
            }
        }
        if (!user.IsValid() && ::geteuid() == 0)
        {
            // Nobody to open it as: a root connection to a user's bus is
            // what this search must never make.
            continue;
        }
        auto connection = qvdbus::Connection::Create();
        if (!connection->Open(address))
        {
            continue;
        }
        int probeState = 1;
        const std::vector<std::string> names = connection->ListNames();
        if (std::find(names.begin(), names.end(), kWantedName) != names.end())
        {
            probeState = 2;
        }
        result.address = address;
        result.connection = std::move(connection);
        state = probeState;
        if (state == 2)
        {
            break;
        }
    }
    if (state == 1)
    {
        QV_LOG(qvapplog::LogLevel::Warning, L"FindSessionBus: available but not matching");
    }
    return result;
}

}  // namespace qvossession
