#pragma once

// The machine-online registration's road to the main daemon: whether the
// keepalive connection stands (connected and logged in) and the sending of
// one provider registration command with its answer.

#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvclientbase/BCommandCallback.h"

namespace qvpelmoramonitoring
{

class IKeepaliveLink
{
public:
    virtual ~IKeepaliveLink() = default;
    virtual bool HasKeepaliveConnection() = 0;
    // The callback completes exactly once (answer, time-out, cancel, access
    // denied), possibly inside the call.
    virtual void SendRegistrationCommand(qvbcommand::BCommand& command,
                                         qvclientbase::BCommandCallback::Function callback) = 0;
};

}  // namespace qvpelmoramonitoring
