#pragma once

// The Linux checks: disk space (2), CPU (5), memory (9), process (10) and
// machine online (11). Every system path and system call the checks use
// comes from the environment; its defaults are the real ones.
//
// Thread-safe: Create may be called from any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "foundation/qvasyncwrapper/IRecurringTimerFactory.h"
#include "foundation/qvasyncwrapper/IStrand.h"
#include "monitoring/qvpelmoramonitoring/DiskSpaceCheck.h"
#include "monitoring/qvpelmoramonitoring/DiskSpaceDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/IExecutableCheckFactory.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineRegistration.h"
#include "monitoring/qvpelmoramonitoring/MemoryDataProviderLin.h"
#include "settings/qvsettings/ISettings.h"

namespace qvpelmoramonitoring
{

struct LinuxCheckEnvironment
{
    std::filesystem::path procRoot = "/proc";
    std::string fstabPath = "/etc/fstab";
    DiskSpaceDataProviderLin::StatvfsFunction statvfs;  // null: ::statvfs
    MemoryDataProviderLin::SysinfoFunction sysinfo;     // null: ::sysinfo
    // Where runs go; null: the process-wide I/O worker pool.
    std::shared_ptr<qvasyncwrapper::IDispatcher> executor;
    // Each CPU check's own strand; null: a strand on the process-wide pool.
    std::function<std::shared_ptr<qvasyncwrapper::IStrand>()> strandFactory;
    // The CPU check's wait timers; null: the process-wide recurring timers.
    std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> recurringTimerFactory;
    // Where the disk-space and process checks read what may hang (a dead
    // mount), and how long a run waits for it; null: a detached thread.
    ReaderLauncher readerLauncher;
    std::chrono::milliseconds readWait = kDefaultReadWait;
};

class ExecutableCheckFactoryLin final : public IExecutableCheckFactory
{
public:
    ExecutableCheckFactoryLin(std::shared_ptr<qvsettings::ISettings> settings,
                              std::weak_ptr<MachineOnlineRegistration> registration,
                              LinuxCheckEnvironment environment = {});

    std::shared_ptr<ExecutableCheck> Create(const std::shared_ptr<qvmonitoringlayer::Check>& definition,
                                            const boost::uuids::uuid& policyVersionId,
                                            const CheckResultCallback& resultCallback, const CheckClock& clock,
                                            bool newCheck) override;

private:
    const std::shared_ptr<qvsettings::ISettings> m_settings;
    const std::weak_ptr<MachineOnlineRegistration> m_registration;
    LinuxCheckEnvironment m_environment;
};

}  // namespace qvpelmoramonitoring
