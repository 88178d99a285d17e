/*
 * Gives the service's shared pointers their one definition; they are constant-initialised to null,
 * before any dynamic initialiser in the process runs.
 */
#include "monitoring/qvpelmoramonitoring/MonitoringGlobals.h"

#include "monitoring/qvpelmoramonitoring/InterProcessMonitoring.h"
#include "settings/qvsettings/SettingsAccessAdapter.h"

namespace qvpelmoramonitoring
{

std::shared_ptr<qvsettings::ISettings> g_Settings;
std::shared_ptr<qvsettings::SettingsAccessAdapter> g_SettingsAccess;
std::shared_ptr<InterProcessMonitoring> g_InterProcess;

}  // namespace qvpelmoramonitoring
