#pragma once

// Disk-space check (type 2): free space of a mount point against Space in
// "MB", "GB" or "%". Never gated.
//
// The reading (mount table and statvfs) runs on a thread of its own: a dead
// network mount can hang statvfs for ever, and that must cost only this
// check. The worker waits a bounded time for the reading; when it does not
// come, the worker goes back to the pool, the check stays busy (later starts
// are skipped) and the reading thread finishes the run once statvfs
// returns; a reading that outlives a stop of the check ends its run without
// a result.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

    // Runs a job somewhere it may block; the default starts a detached thread.
    using ReaderLauncher = std::function<void(std::function<void()>)>;
    static constexpr std::chrono::seconds kDefaultReadWait{10};

    DiskSpaceCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                   CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                   std::shared_ptr<IDiskSpaceDataProvider> provider,
                   std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr, ReaderLauncher launcher = nullptr,
                   std::chrono::milliseconds readWait = kDefaultReadWait);

    void ExecuteInternal(const Run& run) override;
    void StopExecution(bool removed) override;

    static Unit ToUnit(const std::string& unit);

private:
    void Evaluate(const Run& run, const qvmonitoringlayer::DiskspaceCheck& definition,
                  const DiskSpaceProperties& properties);

    const std::shared_ptr<IDiskSpaceDataProvider> m_provider;
    const ReaderLauncher m_launcher;
    const std::chrono::milliseconds m_readWait;
    // A reading still out keeps the check busy even through StopExecution,
    // so a hung statvfs never gets a second thread.
    std::atomic<bool> m_readingOut{false};
};

}  // namespace qvpelmoramonitoring
