/*
 * Asks a handler which commands it wants and registers it with the IPC object, one call for each
 * pair of class and priority.
 */
#include "ipc/qvinterprocessbase/IpcCommandHandlerBase.h"

#include "foundation/qvapplog/Log.h"

namespace qvinterprocessbase
{

void IpcCommandHandlerBase::RegisterForCommands(const std::shared_ptr<IpcCommandHandlerBase>& self,
                                                const std::shared_ptr<IInterProcessBase>& ipc)
{
    if (!ipc || !self)
    {
        QV_LOG_FN_BARE(qvapplog::LogLevel::Error, L"IPC was not initalized");
        return;
    }
    CommandsToRegister commands;
    self->GetCommandsToRegister(commands);
    for (const auto& [commandClass, byPriority] : commands)
    {
        for (const auto& [priority, types] : byPriority)
        {
            // A list of {1: {5: {45, 46}}} leads to one call with class 1, types 45 and 46 and
            // priority 5.
            ipc->RegisterHandlerForCommand(
                commandClass, types,
                IpcPrioritizedHandler(std::static_pointer_cast<IIpcCommandHandler>(self), priority));
        }
    }
}

}  // namespace qvinterprocessbase
