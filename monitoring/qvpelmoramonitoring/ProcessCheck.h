#pragma once

// Process check (type 10): alerts when the named process runs, or when it
// does not, as AlertOnRunning says.
//
// The walk reads files other processes name (a script on a network mount),
// so it runs on a thread of its own with a bounded wait (BoundedReading.h),
// as the disk-space check's reading does. A walk that hangs keeps the check
// busy until it returns; a stop or a new definition does start a new walk at
// once (the old one's answer is dropped), as a policy change must take effect.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "monitoring/qvpelmoramonitoring/BoundedReading.h"
#include "monitoring/qvpelmoramonitoring/ExecutableCheck.h"
#include "monitoring/qvpelmoramonitoring/IProcessDataProvider.h"

namespace qvpelmoramonitoring
{

class ProcessCheck : public ExecutableCheck
{
public:
    ProcessCheck(std::shared_ptr<qvmonitoringlayer::Check> definition, const boost::uuids::uuid& policyVersionId,
                 CheckResultCallback resultCallback, CheckClock clock, bool newCheck,
                 std::shared_ptr<IProcessDataProvider> provider,
                 std::shared_ptr<qvasyncwrapper::IDispatcher> executor = nullptr, ReaderLauncher launcher = nullptr,
                 std::chrono::milliseconds readWait = kDefaultReadWait);

    void ExecuteInternal(const Run& run) override;
    void StopExecution(bool removed) override;

private:
    void Evaluate(const Run& run, const std::string& name, bool alertOnRunning, std::optional<bool> running);

    const std::shared_ptr<IProcessDataProvider> m_provider;
    const ReaderLauncher m_launcher;
    const std::chrono::milliseconds m_readWait;
};

}  // namespace qvpelmoramonitoring
