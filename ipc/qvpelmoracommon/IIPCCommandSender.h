#pragma once

// Hands one command to a remote provider and its unwrapped answer to a
// callback; see IPCCommandSender.

#include "ipc/qvbcommand/BCommand.h"
#include "ipc/qvbrumletid/MagicBrumletID.h"
#include "ipc/qvpelmoracommon/AckUnwrapper.h"

namespace qvpelmoracommon::InterProcess
{

class IIPCCommandSender
{
public:
    virtual ~IIPCCommandSender() = default;

    // The outcome reaches the callback only (an empty callback wants none).
    virtual void SendBCommandToProvider(const qvbrumletid::MagicBrumletID& destination,
                                        const qvbcommand::BCommand& command, const AnswerCallback& callback) = 0;
};

}  // namespace qvpelmoracommon::InterProcess
