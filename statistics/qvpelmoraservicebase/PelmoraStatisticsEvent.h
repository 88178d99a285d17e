#pragma once

// The statistics event names of this product line (library "PMR") and the
// fixed names of the service, registered in this order on first use.

#include <string>

#include "statistics/qvprotobufstatistics/StatisticsEvent.h"

namespace qvpelmoraservicebase
{

class PelmoraStatisticsEvent : public qvprotobufstatistics::StatisticsEvent
{
public:
    // Throws qvstd::CException "Unexpected library <subLibrary>" for a
    // sub-library outside "ALL", "BKP", "AM", "EP", "MON", "PM".
    PelmoraStatisticsEvent(const std::string& subLibrary, const std::string& group, const std::string& event);
};

struct PelmoraStatisticsEvents
{
    PelmoraStatisticsEvent crashData{"ALL", "CRASH", "DATA"};
    PelmoraStatisticsEvent backupStart{"BKP", "STRT", "STAT"};
    PelmoraStatisticsEvent assetManagementStart{"AM", "STRT", "STAT"};
    PelmoraStatisticsEvent endpointProtection{"EP", "EP", "STAT"};
    PelmoraStatisticsEvent monitoringStart{"MON", "STRT", "STAT"};
    PelmoraStatisticsEvent backupRestore{"BKP", "RST", "STAT"};
    PelmoraStatisticsEvent backupBackup{"BKP", "BKP", "STAT"};
    PelmoraStatisticsEvent patchManagementStart{"PM", "STRT", "STAT"};
    PelmoraStatisticsEvent monitoringRemoteManagementStart{"MON", "RMRSE", "STAT"};
};

// The fixed names, built on the first call (thread-safe) and kept for the
// life of the process.
const PelmoraStatisticsEvents& GetPelmoraStatisticsEvents();

}  // namespace qvpelmoraservicebase
