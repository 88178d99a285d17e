/*
 * Reads one number from a runtime file, but only after the open file has passed two checks: its
 * type, owner and permissions, then a lock held by another process. Each failed step is logged and
 * gives the file's default value, so callers see no difference between a missing file, a refused
 * one and a stopped daemon.
 */
#include "ipc/qvdaemonruntime/DaemonRuntimeInfoReader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "foundation/qvapplog/Log.h"
#include "foundation/qvpaths/RuntimePaths.h"
#include "foundation/qvstd/StringConversion.h"
#include "foundation/qvsystem/File.h"

namespace qvdaemonruntime::DaemonRuntimeInfo
{

Reader::Reader(RuntimeFile pidFile, RuntimeFile ipcFile, uid_t trustedOwner)
    : m_pidFile(std::move(pidFile)), m_ipcFile(std::move(ipcFile)), m_trustedOwner(trustedOwner)
{
}

std::uint32_t Reader::Read(const RuntimeFile& file) const
{
    const std::wstring path = qvstd::Utf8ToWide(file.path);
    // Mode 0 without flags: close-on-exec.
    qvsystem::File stream(file.path, qvsystem::File::ModeRead);
    if (!stream.IsOpen())
    {
        QV_LOG(qvapplog::LogLevel::Error, L"DaemonRuntimeInfo::Reader: error opening \"%1%\"", path);
        return file.defaultValue;
    }
    // The descriptor belongs to the stream and is closed with it.
    const int descriptor = fileno(stream.GetHandle());

    // Checked on the open descriptor, so the file cannot be swapped between
    // the check and the read.
    struct stat status
    {
    };
    // Mode 0644 passes, since it has no write bit for group or others; 0664 is refused for its
    // group bit.
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != m_trustedOwner ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"DaemonRuntimeInfo::Reader: \"%1%\" is not a regular file of the daemon's user that only it may "
               L"write, ignoring it",
               path);
        return file.defaultValue;
    }

    struct flock lock
    {
    };
    // A write lock conflicts with both read and write locks, and start 0 with length 0 covers the
    // whole file, so a lock of either kind on any part is found. F_GETLK only asks and sets no
    // lock. It does not report locks of the calling process itself.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    bool locked = false;
    if (fcntl(descriptor, F_GETLK, &lock) != 0)
    {
        QV_LOG(qvapplog::LogLevel::Critical, L"DaemonRuntimeInfo::Reader: unable to check lock (%1%) - %2%", errno,
               path);
    }
    else
    {
        // The call overwrites the structure with a conflicting lock, or sets F_UNLCK when there is
        // none.
        locked = lock.l_type != F_UNLCK;
    }
    if (!locked)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"DaemonRuntimeInfo::Reader: no lock for \"%1%\" set, assuming daemon is not running", path);
        return file.defaultValue;
    }

    unsigned int value = 0;
    // Leading white space is skipped and reading stops at the first non-digit, so "4711\n" gives
    // 4711. An empty file or plain text fails here.
    if (std::fscanf(stream.GetHandle(), "%u", &value) != 1)
    {
        QV_LOG(qvapplog::LogLevel::Error,
               L"DaemonRuntimeInfo::Reader: error reading from \"%1%\", assuming daemon is not running", path);
        return file.defaultValue;
    }
    return value;
}

std::shared_ptr<Reader> CreateReader(bool systemPaths, std::uint16_t defaultIpcValue)
{
    // The pid default must stay 0, because IsDaemonRunning takes any other pid as a running
    // daemon.
    return std::make_shared<Reader>(Reader::RuntimeFile{qvpaths::GetPidFilePath(systemPaths), 0},
                                    Reader::RuntimeFile{qvpaths::GetIpcFilePath(systemPaths), defaultIpcValue});
}

}  // namespace qvdaemonruntime::DaemonRuntimeInfo
