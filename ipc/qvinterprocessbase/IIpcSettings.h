#pragma once

// What the IPC client needs to know to reach the main daemon: its port, the
// shared-memory switches (never used on this platform) and the constants of
// the mutual authentication.
//
// Thread safety: implementations are immutable once made, except that the
// port may be read afresh from the main daemon's runtime information.

#include <cstdint>

#include "ipc/qvinterprocessbase/IpcAuthSettings.h"

namespace qvinterprocessbase
{

class IIpcSettings
{
public:
    virtual ~IIpcSettings() = default;

    virtual std::uint16_t GetPort() const = 0;
    virtual bool UseSharedMemoryIpc() const = 0;
    virtual bool UseSharedMemoryIpcFallback() const = 0;
    virtual IpcAuthSettings GetAuthSettings() const = 0;
};

}  // namespace qvinterprocessbase
