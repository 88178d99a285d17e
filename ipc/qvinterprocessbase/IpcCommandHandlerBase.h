#pragma once

// Base of IPC command handlers that declare the (class, priority, types)
// sets they want and register them in one call. A derived handler is always
// owned by a std::shared_ptr.
//
// Thread safety: RegisterForCommands may be called from any thread; the
// handler's HandleIpcCommand runs on the IPC client's strands.

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "ipc/qvinterprocessbase/IInterProcessBase.h"
#include "ipc/qvinterprocessbase/IIpcCommandHandler.h"

namespace qvinterprocessbase
{

class IpcCommandHandlerBase : public IIpcCommandHandler, public std::enable_shared_from_this<IpcCommandHandlerBase>
{
public:
    // command class -> priority -> command types
    using CommandsToRegister = std::map<std::uint8_t, std::map<std::int32_t, std::set<std::uint8_t>>>;

    virtual void GetCommandsToRegister(CommandsToRegister& commands) = 0;

    // Registers `self` for everything GetCommandsToRegister lists, class by
    // class and priority by priority in ascending order. Nothing (and a log
    // line) without an IPC object or an owning shared pointer.
    static void RegisterForCommands(const std::shared_ptr<IpcCommandHandlerBase>& self,
                                    const std::shared_ptr<IInterProcessBase>& ipc);
    // The same for this handler, through its owning shared pointer (none yet:
    // nothing is registered).
    void RegisterForCommands(const std::shared_ptr<IInterProcessBase>& ipc)
    {
        RegisterForCommands(weak_from_this().lock(), ipc);
    }
};

}  // namespace qvinterprocessbase
