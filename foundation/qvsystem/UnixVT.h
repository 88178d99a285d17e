#pragma once

// The active virtual terminal of the console and its switching mode.
//
// Thread safety: holds only its paths; may be used from any thread.

#include <string>

namespace qvsystem
{

class UnixVT
{
public:
    explicit UnixVT(std::string activeTtyFile = "/sys/devices/virtual/tty/tty0/active",
                    std::string consoleDevice = "/dev/console", std::string ttyDevicePrefix = "/dev/tty");

    // The number of the active virtual terminal; 0 when it cannot be found.
    // Pollers pass false and report failures at their own pace.
    int GetActiveVT(bool logFailure = true) const;
    // 0 automatic, 1 process-controlled, 2 acknowledge-acquire; 255 when it
    // cannot be read.
    int GetActiveVTMode(bool logFailure = true) const;

    // A descriptor (close-on-exec) of the device when it is a console
    // terminal; -1 when it is no terminal or cannot be opened, -2 when it is
    // a terminal but not a console. The caller closes it.
    static int OpenConsole(const std::string& devicePath);

private:
    const std::string activeTtyFile_;
    const std::string consoleDevice_;
    const std::string ttyDevicePrefix_;
};

}  // namespace qvsystem
