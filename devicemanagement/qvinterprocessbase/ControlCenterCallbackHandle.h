#pragma once

// The handle of one packet-callback registration of the control-center
// link. Releasing it drops the callback, removes its table entry and tells
// the main daemon (function 14); every release tells it again, and so does
// the destruction, released before or not.
//
// Thread safety: Release and the destructor may run on any thread.

#include <atomic>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvinterprocessbase/NetworkCallbackHandle.h"

namespace qvinterprocessbase
{

class ControlCenterCallbackHandle final : public NetworkCallbackHandleBase
{
public:
    using IpcAccessor = std::function<std::shared_ptr<IInterProcessBase>()>;
    // Removes the registration's table entry; may find the table gone.
    using EntryEraser = std::function<void()>;

    ControlCenterCallbackHandle(std::uint8_t commandClass, std::uint8_t commandType,
                                const boost::uuids::uuid& callbackId, qvstd::SignalConnection connection,
                                IpcAccessor ipc, EntryEraser eraseEntry);
    ~ControlCenterCallbackHandle() override;

    void Release() override;

    std::uint8_t GetCommandClass() const { return m_commandClass; }
    std::uint8_t GetCommandType() const { return m_commandType; }
    const boost::uuids::uuid& GetCallbackId() const { return m_callbackId; }

private:
    const std::uint8_t m_commandClass;
    const std::uint8_t m_commandType;
    const boost::uuids::uuid m_callbackId;
    const IpcAccessor m_ipc;
    const EntryEraser m_eraseEntry;
    std::atomic<bool> m_entryErased{false};
};

}  // namespace qvinterprocessbase
