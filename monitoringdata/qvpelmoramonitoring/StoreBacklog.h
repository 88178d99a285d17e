#pragma once

// What a store's file lacks of what the store holds: the stop's exit status
// and the shutdown watchdog's report are made from it.

#include <cstddef>

namespace qvpelmoramonitoring
{

struct StoreBacklog
{
    // The last write of the file failed or has not ended, or the file lacks
    // results the store took. A change not written yet for want of a turn
    // (a save scheduled) is not counted here: after the final save, this
    // says that save failed.
    bool fileBehind = false;
    // The results not reported yet that the file lacks (or may lack): lost
    // should the process end now.
    std::size_t pendingResults = 0;
};

}  // namespace qvpelmoramonitoring
