#pragma once

// Completes the answer callback of a command that the main daemon refused
// (control command 146, parameter 1 = the refused command's number) with
// the access-denied result.
//
// Thread safety: as the callback container; runs on the IPC client's
// receiving strand.

#include <cstdint>
#include <memory>

#include "ipc/qvclientbase/TimedBCommandCallbackContainer.h"
#include "ipc/qvinterprocessbase/IIpcCommandHandler.h"
#include "ipc/qvinterprocessbase/IpcControlProtocol.h"

namespace qvinterprocessbase::PrivilegeHandling
{

class AccessDeniedHandler final : public IIpcCommandHandler
{
public:
    static constexpr std::uint8_t kCommandClass = ipc_control::kCommandClass;
    static constexpr std::uint8_t kCommandType = ipc_control::ToByte(ipc_control::ControlType::kAccessDenied);
    static constexpr std::uint8_t kParamCommandNumber = ipc_control::access_denied::kCommandNumber;

    // The container must outlive the handler (both belong to the IPC client).
    explicit AccessDeniedHandler(qvclientbase::TimedBCommandCallbackContainer* callbacks) : m_callbacks(callbacks) {}

    // True for every access-denied command, also a malformed one; false for
    // anything else.
    bool HandleIpcCommand(const std::shared_ptr<qvbcommand::BCommand>& command) override;

private:
    qvclientbase::TimedBCommandCallbackContainer* const m_callbacks;
};

}  // namespace qvinterprocessbase::PrivilegeHandling
