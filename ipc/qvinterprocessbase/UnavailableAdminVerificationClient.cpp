/*
 * Answers every verification request with failure: it logs an error, then calls the completion, if
 * there is one, within the call, passing back the caller's process type with CommunicationError.
 */
#include "foundation/qvapplog/Log.h"
#include "ipc/qvinterprocessbase/IAdminVerificationClient.h"

namespace qvinterprocessbase::PrivilegeHandling
{

void UnavailableAdminVerificationClient::PerformVerification(const std::shared_ptr<IInterProcessBase>&,
                                                             std::uint32_t processType, Completion completion)
{
    QV_LOG(qvapplog::LogLevel::Error, L"AdminVerificationClient: CommunicationError: verification not available");
    if (completion)
    {
        completion(processType, CommunicationError);
    }
}

}  // namespace qvinterprocessbase::PrivilegeHandling
