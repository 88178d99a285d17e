/*
 * Finds which virtual terminal is in front and how it switches. The number comes from a text file
 * first and, for root only, from an ioctl on the console device. The mode query builds on the
 * number query: it opens the terminal of that number and asks it. Failures come back as special
 * values, and each descriptor opened along the way is closed before these queries return.
 */
#include "foundation/qvsystem/UnixVT.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvsystem/CurrentProcess.h"

namespace qvsystem
{

UnixVT::UnixVT(std::string activeTtyFile, std::string consoleDevice, std::string ttyDevicePrefix)
    : activeTtyFile_(std::move(activeTtyFile)),
      consoleDevice_(std::move(consoleDevice)),
      ttyDevicePrefix_(std::move(ttyDevicePrefix))
{
}

int UnixVT::OpenConsole(const std::string& devicePath)
{
    int fd = ::open(devicePath.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        // The ioctls need a descriptor but no read access, so a device that permits only writing
        // still serves.
        fd = ::open(devicePath.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0)
    {
        return -1;
    }
    if (::isatty(fd) == 0)
    {
        ::close(fd);
        return -1;
    }
    char keyboardType = 0;
    // Only success matters; the type itself is dropped. A pseudo-terminal passes isatty but fails
    // here.
    if (::ioctl(fd, KDGKBTYPE, &keyboardType) != 0)
    {
        ::close(fd);
        return -2;
    }
    return fd;
}

int UnixVT::GetActiveVT(bool logFailure) const
{
    int sysError = 0;
    if (std::FILE* file = std::fopen(activeTtyFile_.c_str(), "re"); file != nullptr)
    {
        int number = 0;
        // "tty2" gives 2; an empty file or other text matches nothing and is reported as EINVAL.
        const int matched = std::fscanf(file, "tty%d", &number);
        std::fclose(file);
        if (matched == 1)
        {
            return number;
        }
        sysError = EINVAL;
    }
    else
    {
        sysError = errno;
    }

    int consoleError = 0;
    // Stays -3 in the log when the console was not tried, apart from OpenConsole's -1 and -2.
    int consoleFd = -3;
    if (IsRootUser())
    {
        consoleFd = OpenConsole(consoleDevice_);
        if (consoleFd >= 0)
        {
            struct vt_stat state
            {
            };
            if (::ioctl(consoleFd, VT_GETSTATE, &state) == 0)
            {
                ::close(consoleFd);
                return state.v_active;
            }
            // Saved before close, which may change errno.
            consoleError = errno;
            ::close(consoleFd);
        }
        else
        {
            consoleError = errno;
        }
    }
    if (logFailure)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"ioctl: error=%1% consoleFD=%2%, sys: error=%3%", consoleError,
                       consoleFd, sysError);
    }
    return 0;
}

int UnixVT::GetActiveVTMode(bool logFailure) const
{
    const int fd = OpenConsole(ttyDevicePrefix_ + std::to_string(GetActiveVT(logFailure)));
    int error = fd < 0 ? errno : 0;
    bool queryFailed = false;
    if (fd >= 0)
    {
        struct vt_mode mode
        {
        };
        queryFailed = ::ioctl(fd, VT_GETMODE, &mode) != 0;
        error = queryFailed ? errno : 0;
        ::close(fd);
        // Unsigned, so a negative char cannot pass the range check as a small mode.
        const auto value = static_cast<unsigned char>(mode.mode);
        if (!queryFailed && value <= 2)
        {
            return value;
        }
    }
    // For other users a console that cannot be opened goes unlogged here; a failed query is logged
    // for anyone.
    if (logFailure && (IsRootUser() || queryFailed))
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"error=%1%  fd=%2%", error, fd);
    }
    return 255;
}

}  // namespace qvsystem
