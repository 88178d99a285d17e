#pragma once

#include <boost/uuid/uuid.hpp>
#include <memory>
#include <optional>

#include "ipc/qvbcommand/BCommand.h"
#include "settings/qvhelper/SettingsDeliveryProtocol.h"

namespace qvhelper
{

// Applies the settings and policy commands of the main daemon to a
// settings object.
class ISettingsIPCReception
{
public:
    virtual ~ISettingsIPCReception() = default;
    // True when the command was one of the reception's and the settings
    // object still exists.
    virtual bool HandleCommand(const std::shared_ptr<qvbcommand::BCommand>& command) = 0;

    // What became of a command: whether it was the reception's, and for a
    // policy that was not taken, why and its id (nil when unreadable).
    struct Outcome
    {
        bool handled = false;
        std::optional<settings_delivery::PolicyRefusal> refused;
        boost::uuids::uuid policy{};
    };
    virtual Outcome Receive(const std::shared_ptr<qvbcommand::BCommand>& command)
    {
        return Outcome{HandleCommand(command), std::nullopt, {}};
    }
};

}  // namespace qvhelper
