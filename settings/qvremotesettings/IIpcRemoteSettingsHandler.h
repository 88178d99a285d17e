#pragma once

#include <cstdint>
#include <memory>

#include "ipc/qvbcommand/BCommand.h"

namespace qvremotesettings
{

// A component's own handler of one policy, chosen by the 32-bit id in
// parameter 2 of an add, update or remove command. True: it took the
// command, nobody else sees it and no answer is sent.
class IRemoteSettingsPolicyHandler
{
public:
    virtual ~IRemoteSettingsPolicyHandler() = default;
    virtual bool HandleAdd(const std::shared_ptr<qvbcommand::BCommand>& command, std::uint32_t id) = 0;
    virtual bool HandleUpdate(const std::shared_ptr<qvbcommand::BCommand>& command, std::uint32_t id) = 0;
    virtual bool HandleRemove(const std::shared_ptr<qvbcommand::BCommand>& command, std::uint32_t id) = 0;
};

class IIpcRemoteSettingsHandler
{
public:
    virtual ~IIpcRemoteSettingsHandler() = default;
    virtual void ClearRegistrations() = 0;
    // An id already registered keeps its first handler.
    virtual void Register(std::uint32_t id, std::shared_ptr<IRemoteSettingsPolicyHandler> handler) = 0;
    // A command that reached no handler because it was above the limit of
    // its kind: a policy's add or update is answered as refused.
    virtual void RefuseAboveItsLimit(const qvbcommand::BCommand& /*command*/) {}
};

}  // namespace qvremotesettings
