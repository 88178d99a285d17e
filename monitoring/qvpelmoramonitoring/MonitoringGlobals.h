#pragma once

// The process-wide objects of the service that many components reach: the
// settings object (set once by the start callback, never cleared) and the
// IPC object (set by the start callback, cleared by the stop callback).
// Both are written on the main thread only, before the components that
// read them run and after they stopped.

#include <memory>

#include "settings/qvsettings/ISettings.h"

namespace qvsettings
{
class SettingsAccessAdapter;
}

namespace qvpelmoramonitoring
{

class InterProcessMonitoring;

extern std::shared_ptr<qvsettings::ISettings> g_Settings;
// The same settings object seen through the narrow reading seams of the
// lower layers (IPC settings reader, logging settings).
extern std::shared_ptr<qvsettings::SettingsAccessAdapter> g_SettingsAccess;
extern std::shared_ptr<InterProcessMonitoring> g_InterProcess;

}  // namespace qvpelmoramonitoring
