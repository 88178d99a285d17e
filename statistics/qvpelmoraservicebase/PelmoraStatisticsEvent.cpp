/*
 * Names events under the library "PMR", admitting six sub-libraries, and builds the service's
 * fixed events as one shared object on first use.
 */
#include "statistics/qvpelmoraservicebase/PelmoraStatisticsEvent.h"

#include <algorithm>
#include <array>

#include "foundation/qvstd/CException.h"

namespace qvpelmoraservicebase
{

namespace
{

constexpr std::array<const char*, 6> kSubLibraries = {"ALL", "BKP", "AM", "EP", "MON", "PM"};

}  // namespace

PelmoraStatisticsEvent::PelmoraStatisticsEvent(const std::string& subLibrary, const std::string& group,
                                               const std::string& event)
    : StatisticsEvent("PMR", subLibrary, group, event)
{
    // Compares by content and case, so "BKP" passes while "bkp" throws; the base constructor has
    // already run by then.
    if (std::find(kSubLibraries.begin(), kSubLibraries.end(), subLibrary) == kSubLibraries.end())
    {
        throw qvstd::CException("Unexpected library " + subLibrary);
    }
}

const PelmoraStatisticsEvents& GetPelmoraStatisticsEvents()
{
    static const PelmoraStatisticsEvents* const events = new PelmoraStatisticsEvents;
    return *events;
}

}  // namespace qvpelmoraservicebase
