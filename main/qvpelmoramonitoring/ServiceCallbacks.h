#pragma once

// What the service does between the frame's start and its stop. The start
// callback creates the service's objects and wires them, handing each its
// settings, IPC object and controller: settings, log files, the monitoring
// controller, the IPC object with its remote-settings handler, the link to
// the main daemon, the controller's initialisation, the update check and the
// statistics, in that order; the link's attempts run on its own thread, so
// the start never waits for the main daemon. The stop callback first stops
// taking received commands (waiting, bounded, for a handler that runs), then
// has the controller's stores make their final saves and waits for them (only
// the frame's watchdog bounds that, and its report counts what is not
// saved), then ends the rest (bounded), and lets the objects go before the
// I/O service stops, so their timers end on a running pool. A final save
// that failed makes the stop report a failure, which the frame turns into
// the exit status.
//
// Thread safety: both callbacks run on the main thread, the only one that
// touches ServiceObjects.

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/qvfileutils/InstanceLock.h"
#include "foundation/qvversion/BuildVersion.h"
#include "main/qvpelmoraservicebase/ServiceWrapper.h"
#include "main/qvpelmorasetup/PelmoraLogging.h"
#include "ossession/qvossession/OwnSessionCache.h"
#include "statistics/qvprotobufstatistics/Statistics.h"

namespace qvsettings
{
class Settings;
class SettingsAccessAdapter;
}  // namespace qvsettings

namespace qvpelmoramonitoring
{

class InterProcessMonitoring;
class MonitoringController;
class MonitoringSettings;
class PelmoraUpdate;

// The service's objects, one each, from the start callback to the stop
// callback.
struct ServiceObjects
{
    std::shared_ptr<MonitoringSettings> settings;
    // The same settings object seen through the narrow reading seams of the
    // lower layers (IPC settings reader, logging settings).
    std::shared_ptr<qvsettings::SettingsAccessAdapter> settingsAccess;
    std::shared_ptr<MonitoringController> controller;
    std::shared_ptr<InterProcessMonitoring> interProcess;
    std::shared_ptr<PelmoraUpdate> update;
    qvprotobufstatistics::StatisticsHandles statistics;
    // The OS session of the service, found in the background.
    std::shared_ptr<qvossession::OwnSessionCache> sessions;
};

// Bounds the first connection attempt's wait (on the link's own thread) for
// the first answer of the session lookup, so the registration names the
// session when the session sources answer in time; past it the service
// registers without one (the lookup goes on in the background).
inline constexpr std::chrono::seconds kFirstSessionWait{3};

// The stop waits for the stores' final saves as long as they take (only the
// frame's watchdog bounds it), logging each time this much has passed.
inline constexpr std::chrono::seconds kFinalSaveNotice{2};

// Should the watchdog expire while the final saves are under way (a store
// of many results on a slow disk), it lets them end for up to this long
// before it ends the process: a save cut short loses all that it held.
inline constexpr std::chrono::seconds kFinalSaveGrace{20};

// Bounds the stop's wait for a handler of a received command that runs as
// the stop begins (a policy taken, a settings change saved).
inline constexpr std::chrono::seconds kReceivedCommandWait{5};

// Bounds the stop callback's wait for the part of the controller's stop
// that follows the final saves.
inline constexpr std::chrono::seconds kControllerShutdownWait{2};

// In the store folder: held by the running instance for its whole life, so
// that a second one never writes the same stores and log.
inline constexpr const char* kInstanceLockFileName = "PelmoraMonitoring.lock";

// How often the running instance looks whether its lock still stands at
// its name (a restore or a removal of the store folder takes it away).
inline constexpr std::chrono::seconds kInstanceLockCheck{2};

// Raises the soft limit of open descriptors to the hard limit and logs it
// (kept until logging is set up, as every early line is).
void RaiseDescriptorLimit();

// Makes the store folder and takes the instance lock in it into `lock`
// before anything touches the stores or the settings file. False when
// another instance holds the lock, or when the store folder cannot be made
// (a user other than root without a home of its own): the reason is then on
// standard error and, where the log can be written, in the log (set up from
// a read-only view of the settings), and the process must end. A lock that
// cannot be taken for another reason (a read-only disk) is logged and the
// service runs without it, as it did before there was one. A daemon that
// detaches afterwards names itself in the lock (NameThisProcess).
bool LockOutOtherInstances(qvpelmorasetup::PelmoraLogging& logging, const qvversion::BuildVersion& version,
                           std::unique_ptr<qvfileutils::InstanceLock>& lock);

// From the detached process on (the keeping runs on the I/O pool): every
// kInstanceLockCheck the lock is looked at and put back at its name when it
// no longer stands there, which is logged; should another process hold the
// lock at the name by then, the service stops, saying why.
void KeepInstanceLock(qvfileutils::InstanceLock& lock);

// What a policy may set for the service's keys: a check list that can be
// read (JSON with a "Checks" array) of no more checks than one policy may
// hold. A policy beyond it is refused as a whole and the checks that run
// go on.
void InstallPolicyValueBounds(qvsettings::Settings& settings);

std::function<void()> MakeStartCallback(qvpelmorasetup::PelmoraLogging* logging,
                                        std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame,
                                        const qvversion::BuildVersion& version,
                                        std::shared_ptr<ServiceObjects> objects);
qvpelmoraservicebase::ServiceWrapper::StopCallback MakeStopCallback(qvpelmorasetup::PelmoraLogging* logging,
                                                                    std::shared_ptr<ServiceObjects> objects);
// The stop callback but for the logger's shutdown: ends the objects, the
// controller's final saves first, and lets them go. False when a store's
// final save left its file without something it held.
bool StopServiceObjects(ServiceObjects& objects);
std::function<void()> MakeRestartCallback(std::weak_ptr<qvpelmoraservicebase::ServiceWrapper> frame);

}  // namespace qvpelmoramonitoring
