#pragma once

// Disk-space check (type 2): free space of a mount point against Space in
// "MB", "GB" or "%". Never gated.
//
// The reading (mount table and statvfs) runs on a thread of its own with a
// bounded wait (BoundedReading.h): a dead network mount can hang statvfs for
// ever, and that must cost only this check. While it is out the check stays
// busy (later starts are skipped); a reading that outlives a stop of the
// check ends its run without a result.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitoring/qvpelmoramonitoring/BoundedReading.h"
#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoring/qvpelmoramonitoring/IDiskSpaceDataProvider.h"

namespace qvpelmoramonitoring
{

class DiskSpaceCheck : public ExecutableCheck
{
public:
    enum Unit : std::uint32_t
    {
        Invalid = 0,
        MB = 1,
        GB = 2,
        Percent = 3,
    };

    DiskSpaceCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                   CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                   std::shared_ptr<IDiskSpaceDataProvider> provider,
                   std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr, ReaderLauncher launcher = nullptr,
                   std::chrono::milliseconds readWait = kDefaultReadWait);

    void ExecuteInternal(const Run& run) override;
    void StopExecution(bool removed) override;

    static Unit ToUnit(const std::string& unit);

private:
    void Evaluate(const Run& run, const qvmonitoringlayer::DiskspaceCheckDefinition& definition,
                  const DiskSpaceProperties& properties);

    const std::shared_ptr<IDiskSpaceDataProvider> m_provider;
    const ReaderLauncher m_launcher;
    const std::chrono::milliseconds m_readWait;
    // A reading still out keeps the check busy even through StopExecution,
    // so a hung statvfs never gets a second thread.
    std::atomic<bool> m_readingOut{false};
};

}  // namespace qvpelmoramonitoring
