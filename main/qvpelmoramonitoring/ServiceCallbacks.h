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

#include "foundation/qvversion/BuildVersion.h"
#include "main/qvpelmoraservicebase/ServiceWrapper.h"
#include "main/qvpelmorasetup/PelmoraLogging.h"

namespace qvpelmoramonitoring
{

// Bounds the stop callback's wait for the controller's shutdown, well
// inside the frame's ten-second watchdog.
inline constexpr std::chrono::seconds kControllerShutdownWait{4};

std::function<void()> MakeStartCallback(qvpelmorasetup::PelmoraLogging* logging,
                                        std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame,
                                        const qvversion::BuildVersion& version);
std::function<void()> MakeStopCallback(qvpelmorasetup::PelmoraLogging* logging);
std::function<void()> MakeRestartCallback(std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame);

}  // namespace qvpelmoramonitoring
