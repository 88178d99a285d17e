/*
 * Turns a check definition into the matching executable check by switching on its check type. Each
 * check is built with its own new data provider, except the machine-online check, which gets the
 * registration object instead. Paths, system calls and executors come from the environment held
 * since construction, which Create only reads. The caller must test the result, since a missing
 * definition and an unhandled type both give null.
 */
#include "monitoring/qvpelmoramonitoring/ExecutableCheckFactoryLin.h"

#include "foundation/qvapplog/Log.h"
#include "foundation/qvasyncwrapper/AsioStrand.h"
#include "foundation/qvasyncwrapper/IOService.h"
#include "foundation/qvasyncwrapper/RecurringTimerFactory.h"
#include "monitoring/qvpelmoramonitoring/CPUCheck.h"
#include "monitoring/qvpelmoramonitoring/CPUDataProviderLin.h"
#include "monitoring/qvpelmoramonitoring/MachineOnlineCheck.h"
#include "monitoring/qvpelmoramonitoring/MemoryCheck.h"
#include "monitoring/qvpelmoramonitoring/ProcessCheck.h"
#include "monitoring/qvpelmoramonitoring/ProcessDataProviderLin.h"
#include "monitoringdata/qvproviderapi/RMMonitoringCommands.h"

namespace qvpelmoramonitoring
{

namespace EnumTypes = qvproviderapi::RMMonitoringCommands::EnumTypes;

ExecutableCheckFactoryLin::ExecutableCheckFactoryLin(std::shared_ptr<qvsettings::ISettings> settings,
                                                     std::weak_ptr<MachineOnlineRegistration> registration,
                                                     LinuxCheckEnvironment environment)
    : m_settings(std::move(settings)), m_registration(std::move(registration)), m_environment(std::move(environment))
{
}

std::shared_ptr<ExecutableCheck> ExecutableCheckFactoryLin::Create(
    const std::shared_ptr<qvmonitoringlayer::Check>& definition, const boost::uuids::uuid& policyVersionId,
    const CheckResultCallback& resultCallback, const CheckClock& clock, bool newCheck)
{
    // This has to come before the switch, which dereferences the definition. Unlike an unhandled
    // type, a missing definition is not logged.
    if (!definition)
    {
        return nullptr;
    }
    const auto& env = m_environment;
    switch (definition->CheckType)
    {
        case EnumTypes::HP_Diskspace:
            return std::make_shared<DiskSpaceCheck>(
                definition, policyVersionId, resultCallback, clock, newCheck,
                std::make_shared<DiskSpaceDataProviderLin>(env.fstabPath, env.statvfs), env.executor,
                env.readerLauncher, env.readWait);
        case EnumTypes::HP_CPU:
        {
            // The fallback strand is made inside the call, so two CPU checks never share one. Both
            // it and the timer factory are resolved here, whereas a null executor is handed on to
            // the check as it is.
            std::shared_ptr<qvasyncwrapper::IStrand> strand =
                env.strandFactory ? env.strandFactory()
                                  : std::make_shared<qvasyncwrapper::AsioStrand>(*qvasyncwrapper::GetIOService());
            std::shared_ptr<qvasyncwrapper::IRecurringTimerFactory> timers =
                env.recurringTimerFactory ? env.recurringTimerFactory
                                          : std::make_shared<qvasyncwrapper::RecurringTimerFactory>();
            // With the default root "/proc" the provider reads "/proc/stat"; another procRoot
            // moves this file, the memory check's "meminfo" and the process listing together.
            return std::make_shared<CPUCheck>(definition, policyVersionId, resultCallback, clock, newCheck,
                                              std::make_shared<CPUDataProviderLin>((env.procRoot / "stat").string()),
                                              std::move(strand), std::move(timers), env.executor);
        }
        case EnumTypes::HP_MemoryUsage:
            return std::make_shared<MemoryCheck>(
                definition, policyVersionId, resultCallback, clock, newCheck,
                std::make_shared<MemoryDataProviderLin>((env.procRoot / "meminfo").string(), env.sysinfo),
                env.executor);
        case EnumTypes::HP_Process:
            return std::make_shared<ProcessCheck>(definition, policyVersionId, resultCallback, clock, newCheck,
                                                  std::make_shared<ProcessDataProviderLin>(env.procRoot), env.executor,
                                                  env.readerLauncher, env.readWait);
        case EnumTypes::HP_MachineOnline:
            // The factory holds the registration only weakly, so it does not keep it alive. If it
            // is already gone, lock() gives null and the check is still created, with a null
            // registration.
            return std::make_shared<MachineOnlineCheck>(definition, policyVersionId, resultCallback, clock, newCheck,
                                                        m_registration.lock(), env.executor);
        default:
            QV_LOG_FN(qvapplog::LogLevel::Error,
                      L"CheckType %1% is unhandled. Either the service needs an update or "
                      L"the check is not supported on the current operating system.",
                      definition->CheckType);
            return nullptr;
    }
}

}  // namespace qvpelmoramonitoring
