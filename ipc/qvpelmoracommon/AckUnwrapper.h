#pragma once

// The acknowledgement unwrapping that every answer of the command sender
// passes through. It belongs to the monitoring-data layer, which sits above
// IPC and installs it at start-up (RemoteManagementHelper::RegisterIpcHooks).
//
// Thread safety: all functions may be called from any thread.

#include <boost/system/error_code.hpp>
#include <functional>

#include "ipc/qvbcommand/BCommand.h"

namespace qvpelmoracommon::InterProcess
{

// What a caller of the command sender gets: the outcome and the answer.
using AnswerCallback = std::function<void(const boost::system::error_code&, const qvbcommand::BCommand&)>;

// Calls `callback` exactly once (nothing when it is empty) with the unwrapped
// outcome and command of (error, answer).
using AckUnwrapper = std::function<void(const AnswerCallback& callback, const boost::system::error_code& error,
                                        const qvbcommand::BCommand& answer)>;

// Installs the process-wide unwrapper; an empty function withdraws it.
void SetAckUnwrapper(AckUnwrapper unwrapper);
// The installed unwrapper; without one, answers pass through unchanged.
AckUnwrapper GetAckUnwrapper();

}  // namespace qvpelmoracommon::InterProcess
