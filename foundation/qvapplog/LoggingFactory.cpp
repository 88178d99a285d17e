/*
 * Wires the POSIX log file and the product, process and time sources into a new logger, then gives
 * it its names and folders.
 */
#include "foundation/qvapplog/LoggingFactory.h"

#include "foundation/qvapplog/ApplicationLogPathsUnix.h"
#include "foundation/qvapplog/LogfilePosix.h"
#include "foundation/qvapplog/LoggingImpl.h"
#include "foundation/qvapplog/ProcessInformation.h"
#include "foundation/qvapplog/ProductInformation.h"
#include "foundation/qvapplog/TimeInfo.h"
#include "foundation/qvsystem/CurrentProcess.h"

namespace qvapplog
{

std::unique_ptr<ILoggingImpl> LoggingFactory::CreateLoggingInterfaceInstance()
{
    auto logger =
        std::make_unique<LoggingImpl>(std::make_unique<LogfilePosix>(), std::make_unique<ProductInformation>(),
                                      std::make_unique<ProcessInformation>(), std::make_unique<TimeInfo>());
    logger->SetExecutablePath(qvsystem::GetExecutablePathW());

    ApplicationLogPathsUnix paths;
    // This call and SetLogDirectory each run Reopen, which opens nothing while the mode is still
    // undecided (2).
    logger->SetLogFileNames(paths.GetCurrentLogFileName(), paths.GetSecondLogFileName(), paths.GetOldLogFileName());
    const std::wstring directory = paths.GetLogDirectory();
    logger->SetLogDirectory(directory);
    logger->SetFallbackDirectory(paths.GetFallbackLogDirectory());

    // The platform's debug output: nothing on this platform, and it never
    // swallows a line.
    logger->SetLineFilter([](const std::wstring&) { return false; });
    // For size rotation the caller has to move the logger into a shared_ptr:
    // ScheduleRotationCheckLocked starts no timer when weak_from_this() is expired.
    return logger;
}

}  // namespace qvapplog
