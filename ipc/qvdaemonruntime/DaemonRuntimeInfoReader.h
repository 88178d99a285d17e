#pragma once

// Reads the main daemon's runtime files: each holds one unsigned decimal
// number that counts only while another process holds a lock on the file
// that conflicts with a whole-file write lock. Nothing is cached.
//
// A file is trusted only when it is a regular file owned by the expected
// user (root) and not writable by group or others; otherwise anybody able
// to plant it could steer the service to a port of their choosing.
//
// Thread safety: immutable; every call reads the file again.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/qvhelper/DaemonRuntimeInfo.h"

namespace qvdaemonruntime::DaemonRuntimeInfo
{

class Reader final : public qvhelper::DaemonRuntimeInfo::IReader
{
public:
    struct RuntimeFile
    {
        std::string path;
        std::uint32_t defaultValue = 0;
    };

    Reader(RuntimeFile pidFile, RuntimeFile ipcFile, uid_t trustedOwner = 0);

    std::string GetPidFilePath() const override { return m_pidFile.path; }
    std::string GetIpcFilePath() const override { return m_ipcFile.path; }
    std::uint32_t GetPid() const override { return Read(m_pidFile); }
    std::uint32_t GetIpcValue() const override { return Read(m_ipcFile); }
    bool IsDaemonRunning() const override { return GetPid() != 0; }

private:
    std::uint32_t Read(const RuntimeFile& file) const;

    const RuntimeFile m_pidFile;
    const RuntimeFile m_ipcFile;
    const uid_t m_trustedOwner;
};

// A reader of the pid file and the IPC file of the runtime paths ("/var/run/"
// with systemPaths set); the pid file defaults to 0, the IPC file to
// defaultIpcValue.
std::shared_ptr<Reader> CreateReader(bool systemPaths, std::uint16_t defaultIpcValue);

}  // namespace qvdaemonruntime::DaemonRuntimeInfo
