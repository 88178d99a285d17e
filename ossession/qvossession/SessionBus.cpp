#include "ossession/qvossession/SessionBus.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include <boost/filesystem/path.hpp>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvdbus/Connection.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/Environment.h"
#include "foundation/qvsystem/ProcessQueries.h"
#include "foundation/qvsystem/ScopedUserSwitch.h"
#include "ossession/qvossession/SysSession.h"

namespace qvossession
{

namespace
{

constexpr std::array<const char*, 14> kDesktopPrograms = {
    "plasmashell", "plasma-desktop",      "kwin_x11", "kwin_wayland",     "kwin",          "startplasma-wayland",
    "openbox",     "gnome-session",       "cinnamon", "cinnamon-session", "xfce4-session", "lxsession",
    "dbus-daemon", "gnome-session-binary"};

constexpr const char* kWantedName = "org.kde.StatusNotifierWatcher";

}  // namespace

SessionBus FindSessionBus(const SysSession& session, const std::string& procRoot)
{
    SessionBus result;
    int state = 0;
    const qvsystem::SysUser user = session.GetUser();
    const bool impersonate = ::geteuid() == 0 && static_cast<std::int64_t>(::geteuid()) != user.GetUid();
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
        std::optional<qvsystem::ScopedUserSwitch> userSwitch;
        if (impersonate)
        {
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
