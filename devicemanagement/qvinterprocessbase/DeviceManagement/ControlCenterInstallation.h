#pragma once

// Puts the control-center link in place of the IPC layer's stand-in, which
// fails every packet at once. The service start-up calls InstallControlCenter
// before the IPC link starts, and CompleteSendCallbacksOnLinkDrop with its
// IPC object.
//
// Thread safety: all functions may be called from any thread.

#include <memory>

#include "devicemanagement/qvinterprocessbase/DeviceManagement/ControlCenterIPCImplementation.h"
#include "ipc/qvinterprocessbase/ControlCenterIPC.h"
#include "ipc/qvinterprocessbase/InterProcessBase.h"

namespace qvinterprocessbase::DeviceManagement
{

// The process-wide link, created on first use; it lives until the process
// ends and sends through the process's IPC object.
std::shared_ptr<ControlCenterIPCImplementation> GetControlCenterImplementation();

// The IPC layer's view of a link.
std::shared_ptr<IControlCenter> MakeControlCenterChannel(std::shared_ptr<ControlCenterIPCImplementation> link);

// Hands the process-wide link to the IPC layer (ControlCenterIPC handles and
// the IPC client's dispatch of control-center commands).
void InstallControlCenter();

// Outcomes of packets and answers of requests sent before a drop of the
// link cannot arrive any more: their send callbacks and waiting requests
// complete with "IPC not available" when `ipc` reports the drop. Null
// `link`: the process-wide one.
void CompleteSendCallbacksOnLinkDrop(InterProcessBase& ipc,
                                     std::shared_ptr<ControlCenterIPCImplementation> link = nullptr);

}  // namespace qvinterprocessbase::DeviceManagement
