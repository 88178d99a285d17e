#pragma once

// The D-Bus session bus of a desktop session (X11 or Wayland), found
// through the environment of the session's desktop processes. A bus is
// opened with the calling thread switched to the session's user, never as
// root, so the bus grants what that user may do and nothing more; signals
// on it are checked for their sender by the D-Bus client as on the system
// bus.

#include <memory>
#include <string>

namespace qvdbus
{
class Connection;
}

namespace qvossession
{

class SysSession;

struct SessionBus
{
    std::string address;
    // Empty when no bus could be opened.
    std::shared_ptr<qvdbus::Connection> connection;
};

SessionBus FindSessionBus(const SysSession& session, const std::string& procRoot = "/proc");

}  // namespace qvossession
