#include "foundation/qvapplog/Log.h"
#include "ipc/qvinterprocessbase/IAdminVerificationClient.h"

namespace qvinterprocessbase::PrivilegeHandling
{

void UnavailableAdminVerificationClient::PerformVerification(const std::shared_ptr<IInterProcessBase>&,
                                                             std::uint32_t processType, Completion completion)
{
    QV_LOG_FN(qvapplog::LogLevel::Error, L"CommunicationError: verification not available");
    if (completion)
    {
        completion(processType, CommunicationError);
    }
}

}  // namespace qvinterprocessbase::PrivilegeHandling
