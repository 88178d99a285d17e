#pragma once

// Where the session sources look: the system bus, the console files, the
// framebuffer device, /proc, the X socket folder, and the timers. The defaults are the
// machine's; tests point them at a private bus and at files of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qvasyncwrapper
{
class IRecurringTimerFactory;
}
namespace qvdbus
{
class SystemBus;
}
namespace qvtimeutils
{
class IDurationClock;
}

namespace qvossession
{

struct SessionSourceOptions
{
    // Empty: qvdbus::SystemBus::GetInstance.
    std::function<std::shared_ptr<qvdbus::SystemBus>()> systemBus;
    // Address for the private connections of single calls; empty: the
    // system bus.
    std::string privateBusAddress;
    // Empty: the process-wide pool's timers.
    std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timerFactory;
    // The ticks that loops waiting on their own measure time by (the X
    // socket observer's looks and knocks); empty: the machine's.
    std::shared_ptr<qvtimeutils::IDurationClock> clock;
    std::string activeTtyFile = "/sys/devices/virtual/tty/tty0/active";
    std::string consoleDevice = "/dev/console";
    std::string ttyDevicePrefix = "/dev/tty";
    // The device actually opened; the session's key stays "/dev/fb0".
    std::string framebufferDevice = "/dev/fb0";
    // Reads the colour depth (bits per pixel) of the device; empty: the
    // framebuffer ioctl. No value when it cannot be read.
    std::function<std::optional<int>(const std::string&)> framebufferDepth;
    std::string procRoot = "/proc";
    // The folder of the X servers' sockets.
    std::string xSocketFolder = "/tmp/.X11-unix";
    // Poll interval of the virtual-terminal and framebuffer loops where the
    // console files cannot be watched (otherwise they wait for a change),
    // in milliseconds.
    int vtPollMs = 2000;
    int framebufferPollMs = 250;
    // How long one question to an X server (a child process) may take
    // before the child is killed and the answer counts as a failure.
    int xProbeTimeoutMs = 5000;
    // How long one whole lookup of an X session (an XAuthority file that
    // opens the display, the server's VT) may spend asking X servers, over
    // all the files it tries.
    int xLookupMs = 5000;
    // How long a display that let a question time out is not asked again.
    int xBackoffMs = 60000;
    // How long a stop waits for the session worker to finish what it is
    // doing before leaving it behind.
    int workerJoinMs = 5000;
};

// The options in force for sources created from now on.
SessionSourceOptions GetSessionSourceOptions();
void SetSessionSourceOptions(SessionSourceOptions options);

// The timer factory of the options in force, else the process-wide pool's.
std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> SessionTimerFactory();

}  // namespace qvossession
