#pragma once

// What the service does between the frame's start and its stop: the start
// callback brings up settings, log files, the monitoring controller, the IPC
// object with its remote-settings handler, the link to the main daemon, the
// controller's initialisation and the update check, in that order; the stop
// callback ends them in order and waits (bounded) for the controller's
// shutdown so its last saves are done before the I/O service stops.
//
// Thread safety: both callbacks run on the main thread.

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/qvfileutils/InstanceLock.h"
#include "foundation/qvversion/BuildVersion.h"
#include "main/qvpelmoraservicebase/ServiceWrapper.h"
#include "main/qvpelmorasetup/PelmoraLogging.h"

namespace qvpelmoramonitoring
{

// Bounds the stop callback's wait for the controller's shutdown, well
// inside the frame's ten-second watchdog.
inline constexpr std::chrono::seconds kControllerShutdownWait{4};

// In the store folder: held by the running instance for its whole life, so
// that a second one never writes the same stores and log.
inline constexpr const char* kInstanceLockFileName = "PelmoraMonitoring.lock";

// Takes the instance lock into `lock` before anything touches the stores or
// the settings file. False when another instance holds it: the reason is
// then on standard error and in the log (set up from a read-only view of
// the settings), and the process must end. A lock that cannot be taken for
// another reason (no store folder, a read-only disk) is logged and the
// service runs without it, as it did before there was one.
bool LockOutOtherInstances(qvpelmorasetup::PelmoraLogging& logging, const qvversion::BuildVersion& version,
                           std::unique_ptr<qvfileutils::InstanceLock>& lock);

std::function<void()> MakeStartCallback(qvpelmorasetup::PelmoraLogging* logging,
                                        std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame,
                                        const qvversion::BuildVersion& version);
std::function<void()> MakeStopCallback(qvpelmorasetup::PelmoraLogging* logging);
std::function<void()> MakeRestartCallback(std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame);

}  // namespace qvpelmoramonitoring
